#pragma once

#include <string>
#include <string_view>

namespace zerra::common {

// The programs' version, fixed at build time.
inline constexpr std::string_view Version = ZERRA_VERSION;

}  // namespace zerra::common
