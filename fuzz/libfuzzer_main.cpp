// The libFuzzer entry of a program built from one target file.
#include <cstddef>
#include <cstdint>

#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zerra::fuzz::Entry entry = zerra::fuzz::Targets().front().entry;
  entry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
