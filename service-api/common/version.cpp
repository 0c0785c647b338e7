/*
 * Parses, prints and compares version numbers. InitVersion eats its text from the left with the
 * two Take helpers, which drop from the view what they accept, and it demands that nothing is left
 * over. ToString writes text that InitVersion reads back to an equal value, and Compare ranks part
 * by part through Order.
 */
#include "service-api/common/version.h"

#include <charconv>

#include "base/printf.h"

namespace zerra::commonapi {
namespace {

// Reads a run of ASCII digits at the front of `s` into `out`; false when there is
// none or it does not fit in 64 bits.
bool TakeNumber(std::string_view& s, uint64_t& out) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  if (n == 0) return false;
  // A number above 18446744073709551615 is reported as out of range, and `s` is then left
  // unshortened.
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc()) return false;
  s.remove_prefix(n);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

int Order(uint64_t a, uint64_t b) {
  if (a > b) return VersionCompareGreater;
  if (a < b) return VersionCompareLess;
  return VersionCompareEqual;
}

}  // namespace

Result<Version> InitVersion(std::string_view text) {
  static const Err kInvalid = Err::New(
      "invalid version format, must be 'v.MAJOR.MINOR' or 'v.MAJOR.MINOR.BUILD', for example: v1.0, v1.0.1 "
      "or "
      "v1.0.1-196912");
  std::string_view s = text;
  Version v;
  if (!TakeChar(s, 'v') || !TakeNumber(s, v.Major) || !TakeChar(s, '.') || !TakeNumber(s, v.Minor))
    return Fail(kInvalid);
  if (TakeChar(s, '.')) {
    commonapi::Build b;
    if (!TakeNumber(s, b.Number)) return Fail(kInvalid);
    // Without a dash the suffix stays 0, the same value that "-0" gives; a dash with no digits
    // after it is refused.
    if (TakeChar(s, '-') && !TakeNumber(s, b.Suffix)) return Fail(kInvalid);
    v.Build = b;
  }
  // In "v1.0-5" the rest here is "-5", because a suffix is read only behind a build number.
  if (!s.empty()) return Fail(kInvalid);
  return v;
}

std::string Version::ToString() const {
  if (!Build) return Sprintf("v%d.%d", Major, Minor);
  if (Build->Suffix == 0) return Sprintf("v%d.%d.%d", Major, Minor, Build->Number);
  return Sprintf("v%d.%d.%d-%d", Major, Minor, Build->Number, Build->Suffix);
}

int Version::Compare(const Version& target) const {
  if (int o = Order(Major, target.Major); o != VersionCompareEqual) return o;
  if (int o = Order(Minor, target.Minor); o != VersionCompareEqual) return o;
  // A version with a build number ranks above one without, so v1.0.0 is greater than v1.0.
  if (Build.has_value() != target.Build.has_value())
    return Build ? VersionCompareGreater : VersionCompareLess;
  if (!Build) return VersionCompareEqual;
  if (int o = Order(Build->Number, target.Build->Number); o != VersionCompareEqual) return o;
  return Order(Build->Suffix, target.Build->Suffix);
}

}  // namespace zerra::commonapi
