// Named zones read from the system's compiled zone files (TZif, versions 1 to 4):
// the table of offset changes, and the rule text at the file's end that carries
// the zone on past its last listed change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "modules/tbrc/time.h"

namespace zerra::tbrc {

// A zone file is a few kilobytes; anything much larger is not one.
inline constexpr size_t kMaxZoneFileBytes = 256 * 1024;

// A daylight-saving rule as the zone file's footer gives it ("CET-1CEST,M3.5.0,M10.5.0/3").
struct ZoneRule {
  // The day of a change: Jn (1 to 365, 29 February never counted), n (0 to 365),
  // or Mm.w.d (weekday d of week w, 5 meaning the last, of month m).
  struct Day {
    enum Kind { kJulian, kZeroBased, kMonthWeek } kind = kMonthWeek;
    int n = 0, month = 0, week = 0, weekday = 0;
    int32_t time = 2 * 3600;  // local clock seconds at which the change happens
  };
  int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int32_t dst_offset = 0;
  Day start, end;  // into and out of daylight saving time

  // The offset in force at `t`, with its period, from the changes of the
  // neighbouring years.
  Location::Period Lookup(int64_t t) const;
};

// Parses a rule text; none for one that does not follow the format.
std::optional<ZoneRule> ParseZoneRule(std::string_view text);

struct Zone {
  std::string name;
  std::vector<int64_t> when;     // changes, Unix seconds, ascending
  std::vector<int32_t> offset;   // the offset from when[i] on
  int32_t first_offset = 0;      // before the first change
  std::optional<ZoneRule> rule;  // after the last change

  Location::Period Lookup(int64_t t) const;
};

// Parses a zone file's contents. `name` is only used in errors.
Result<Zone> ParseZoneFile(std::string_view name, std::string_view data);

}  // namespace zerra::tbrc
