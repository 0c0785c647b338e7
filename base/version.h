#pragma once

#include <string>
#include <string_view>

namespace zerra {

// The programs' version, fixed at build time.
inline constexpr std::string_view ProgramVersion = ZERRA_VERSION;

}  // namespace zerra
