#pragma once

#include <string>
#include <string_view>

namespace zerra {

// The programs' version, fixed at build time.
inline constexpr std::string_view ProgramVersion = ZERRA_VERSION;

}  // namespace zerra

namespace zerra {

// The processor architecture of the build, in the short form package names use.
#if defined(__x86_64__)
inline constexpr std::string_view BuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view BuildArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view BuildArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view BuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view BuildArch = "riscv64";
#else
inline constexpr std::string_view BuildArch = "unknown";
#endif

}  // namespace zerra
