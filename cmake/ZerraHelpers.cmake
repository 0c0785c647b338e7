# zerra_test(<name> SOURCES ... [LIBS ...] [INTEGRATION] [CONCURRENCY] [E2E] [TIMEOUT s])
# One GoogleTest executable; its tests are discovered into ctest. INTEGRATION marks
# tests that start outside servers (label "integration"), CONCURRENCY tests that
# start threads (label "concurrency", run under the thread sanitizer by
# scripts/sanitize.sh; the target zerra_concurrency_tests builds just these), E2E the
# end-to-end suite of the real programs (label "e2e").
if(NOT TARGET zerra_concurrency_tests)
  add_custom_target(zerra_concurrency_tests)
endif()
function(zerra_test name)
  cmake_parse_arguments(T "INTEGRATION;CONCURRENCY;E2E" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zerra_testing zerra_test_log_dir GTest::gmock GTest::gtest_main)
  # Test sources are mostly GoogleTest/GoogleMock expansions: -O2 spends most of a
  # clean build's CPU time optimising them. -Og keeps the warnings that need data
  # flow; the code under test stays in the libraries, built as configured.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  set(labels unit)
  if(T_INTEGRATION)
    set(labels integration)
  endif()
  if(T_E2E)
    set(labels e2e)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${labels} TIMEOUT ${T_TIMEOUT})
  if(T_CONCURRENCY)
    # The second label, set once discovery has listed the tests (discovery keeps
    # only one value per property).
    set(extra ${CMAKE_CURRENT_BINARY_DIR}/${name}_concurrency.cmake)
    file(WRITE ${extra} "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels};concurrency\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${extra})
    add_dependencies(zerra_concurrency_tests ${name})
  endif()
endfunction()

# zerra_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, built but never run by ctest.
function(zerra_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# zerra_proto_library(<target> ROOT <include root> PROTOS <files relative to ROOT>
#                     [GRPC] [IMPORT_DIRS ...] [LIBS ...])
# Generates C++ (and gRPC stubs) into the build tree, keeping the descriptor names
# relative to ROOT. Each .proto becomes its own translation units so big schemas
# compile in parallel.
function(zerra_proto_library target)
  cmake_parse_arguments(P "GRPC;STATIC" "ROOT" "PROTOS;IMPORT_DIRS;LIBS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/gen/${target})
  set(srcs)
  set(import_flags -I${P_ROOT})
  foreach(d ${P_IMPORT_DIRS})
    list(APPEND import_flags -I${d})
  endforeach()
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(gen ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    set(args --cpp_out=${out})
    if(P_GRPC)
      list(APPEND gen ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${PROTOC} ${import_flags} ${args} ${P_ROOT}/${proto}
      DEPENDS ${P_ROOT}/${proto} ${PROTOC}
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${gen})
  endforeach()
  if(P_STATIC)
    add_library(${target} STATIC ${srcs})
  else()
    add_library(${target} SHARED ${srcs})
  endif()
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_compile_options(${target} PRIVATE -w)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_LIBS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
endfunction()

# zerra_core_link(<imported target> [STATIC <archive names, e.g. yaml-cpp>])
# For a library that modules in zerra_core use: its headers and definitions go to
# zerra_core, the shared library links the imported target, and the static core
# (zerractl) links the named static archives instead.
function(zerra_core_link target)
  cmake_parse_arguments(L "" "" "STATIC" ${ARGN})
  target_include_directories(zerra_core SYSTEM PUBLIC $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(zerra_core PUBLIC $<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>)
  target_link_libraries(zerra PUBLIC ${target})
  foreach(a ${L_STATIC})
    find_library(ZERRA_STATIC_${a} NAMES lib${a}.a REQUIRED)
    target_link_libraries(zerra_core_static PUBLIC ${ZERRA_STATIC_${a}})
  endforeach()
endfunction()

# zerra_static_program(<target>): links <target> as one self-contained binary.
# The address and leak sanitizers have no static runtime, so a build with them
# links the program dynamically instead (not as PIE: some of the static archives
# it takes are not position independent).
function(zerra_static_program target)
  if(ZERRA_SANITIZE AND NOT ZERRA_SANITIZE STREQUAL "undefined")
    target_link_options(${target} PRIVATE -no-pie)
  else()
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
