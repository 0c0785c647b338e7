// Version numbers of the programs, the node agent and plug-ins: "v1.0", "v1.0.1"
// or "v1.0.1-196912" (major, minor, build, suffix).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"

namespace zerra::commonapi {

struct Build {
  uint64_t Number = 0;
  uint64_t Suffix = 0;  // 0: no suffix
  friend bool operator==(const Build&, const Build&) = default;
};

// Results of Version::Compare.
inline constexpr int VersionCompareGreater = 1;  // the receiver is newer
inline constexpr int VersionCompareLess = 2;     // the target is newer
inline constexpr int VersionCompareEqual = 3;

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::optional<commonapi::Build> Build;  // present when the version has a third number

  // "v1.0", "v1.0.1", or "v1.0.1-2" (a zero suffix is not written).
  std::string ToString() const;
  std::string String() const { return ToString(); }
  // VersionCompareGreater, VersionCompareLess or VersionCompareEqual.
  int Compare(const Version& target) const;

  friend bool operator==(const Version&, const Version&) = default;
};

Result<Version> InitVersion(std::string_view text);

}  // namespace zerra::commonapi
