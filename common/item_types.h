// The kinds of item a permission check names; the management protocol numbers
// them the same way.
#pragma once

namespace zerra::common {

inline constexpr int ItemTypeNetwork = 1;
inline constexpr int ItemTypeNode = 2;
inline constexpr int ItemTypeNodeGroup = 3;
inline constexpr int ItemTypeLink = 4;

}  // namespace zerra::common
