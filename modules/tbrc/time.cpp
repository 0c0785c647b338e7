/*
 * Builds times from Unix seconds, calendar fields or RFC 3339 text, and does arithmetic on them.
 * These paths end in Make, which stores the seconds, the nanoseconds and the zone's offset at that
 * instant. Fields and Weekday then use the stored offset without another zone lookup. AddDate and
 * ChangeLocation go the other way, splitting a time into fields and handing them back to Date,
 * which picks the offset anew.
 */
#include "modules/tbrc/time.h"

#include <algorithm>

#include "modules/tbrc/civil.h"

namespace zerra::tbrc {
namespace {

constexpr int64_t kNs = 1000000000;
// The bounds of a time, in Unix seconds: far enough inside the count that a day
// number, a zone offset or a period end added to them cannot overflow.
constexpr int64_t kMaxUnix = int64_t{1} << 62;
constexpr int64_t kMinUnix = -kMaxUnix;
// Years beyond this lie beyond the bounds above.
constexpr int64_t kMaxYear = 100000000000;
constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

// Rounds toward negative infinity where plain division truncates: -1 by 12 gives -1, not 0.
constexpr __int128 FloorDiv(__int128 a, __int128 b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

int64_t ClampSec(__int128 s) {
  return static_cast<int64_t>(std::clamp<__int128>(s, kMinUnix, kMaxUnix));
}

}  // namespace

Time Time::Make(__int128 sec, int64_t nsec, Location loc) {
  sec += civil::FloorDiv(nsec, kNs);
  nsec = civil::FloorMod(nsec, kNs);
  if (sec > kMaxUnix) {
    sec = kMaxUnix;
    nsec = kNs - 1;
  } else if (sec < kMinUnix) {
    sec = kMinUnix;
    nsec = 0;
  }
  Time t;
  t.sec_ = static_cast<int64_t>(sec);
  t.nsec_ = static_cast<int32_t>(nsec);
  t.loc_ = loc;
  // Looked up after the clamp, so the offset belongs to the instant stored.
  t.offset_ = loc.OffsetAt(t.sec_);
  return t;
}

Time::Time(const zerra::Time& t, Location loc) : Time(Make(t.Unix(), t.Nanosecond(), loc)) {}

Time Time::FromUnix(int64_t sec, int64_t nsec, Location loc) {
  return Make(sec, nsec, loc);
}

Time Time::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                int64_t nsec, Location loc) {
  const __int128 m0 = static_cast<__int128>(month) - 1;
  const __int128 y = year + FloorDiv(m0, 12);
  // One second past the bound makes Make saturate, nanoseconds included.
  if (y > kMaxYear) return Make(kMaxUnix + 1, 0, loc);
  if (y < -kMaxYear) return Make(kMinUnix - 1, 0, loc);
  // Month 0 gives m0 = -1, so the year drops by one and m is 12.
  const int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  const __int128 days = civil::DaysFromCivil(static_cast<int64_t>(y), m, 1) + static_cast<__int128>(day) - 1;
  const __int128 wall = days * civil::kSecondsPerDay + static_cast<__int128>(hour) * 3600 +
                        static_cast<__int128>(min) * 60 + sec + civil::FloorDiv(nsec, kNs);
  nsec = civil::FloorMod(nsec, kNs);
  // The reading taken as UTC, kept inside the bounds so that offsets can be subtracted.
  const int64_t r = ClampSec(wall);
  const Location::Period p = loc.Lookup(r);
  int64_t v = r - p.offset;
  // Say the offset goes from +1h to +2h at 01:00 UTC and the reading is 02:30. The lookup at 02:30
  // UTC gives +2h, so v is 00:30, before that period starts. The +1h in force at v gives 01:30
  // UTC, which shows as 03:30.
  if (v < p.start || v >= p.end) v = r - loc.OffsetAt(v);
  return Make(v, nsec, loc);
}

Result<Time> Time::Parse(std::string_view text) {
  auto t = zerra::Time::ParseRFC3339(text);
  if (!t) return Fail(t.error());
  return Time(*t);
}

bool Time::IsZero() const {
  return sec_ == kZeroUnix && nsec_ == 0;
}

Civil Time::Fields() const {
  const int64_t local = sec_ + offset_;
  // Flooring keeps rem within 0 to 86399 before 1970 too: local -1 is day -1, 23:59:59.
  const int64_t days = civil::FloorDiv(local, civil::kSecondsPerDay);
  const int64_t rem = local - days * civil::kSecondsPerDay;
  const civil::Date d = civil::CivilFromDays(days);
  return {d.year,
          d.month,
          d.day,
          static_cast<int>(rem / 3600),
          static_cast<int>(rem / 60 % 60),
          static_cast<int>(rem % 60),
          nsec_,
          civil::WeekdayOfDays(days)};
}

int Time::Weekday() const {
  return civil::WeekdayOfDays(civil::FloorDiv(sec_ + offset_, civil::kSecondsPerDay));
}

Time Time::Add(Span d) const {
  const int64_t ns = d.Nanoseconds();
  // A negative span leaves a negative remainder, which Make borrows from the seconds.
  return Make(static_cast<__int128>(sec_) + ns / kNs, nsec_ + ns % kNs, loc_);
}

Time Time::Add(Span d, int64_t n) const {
  const __int128 ns = static_cast<__int128>(d.Nanoseconds()) * n;
  return Make(sec_ + ns / kNs, nsec_ + static_cast<int64_t>(ns % kNs), loc_);
}

Span Time::Sub(const Time& earlier) const {
  // In 64 bits, seconds this far apart would overflow once scaled to nanoseconds.
  const __int128 ns = (static_cast<__int128>(sec_) - earlier.sec_) * kNs + (nsec_ - earlier.nsec_);
  if (ns > Span::Max().Nanoseconds()) return Span::Max();
  if (ns < Span::Min().Nanoseconds()) return Span::Min();
  return Span(static_cast<int64_t>(ns));
}

Time Time::AddDate(int64_t years, int64_t months, int64_t days) const {
  const Civil c = Fields();
  // The clock fields pass unchanged, so a day added across an offset change may not be 24 hours.
  return Date(civil::SatAdd(c.year, years), civil::SatAdd(c.month, months), civil::SatAdd(c.day, days),
              c.hour, c.minute, c.second, c.nanosecond, loc_);
}

Time ChangeLocation(const Time& curTime, Location location) {
  // Tested before the zones are compared, so an unset time comes back in UTC whatever its zone.
  if (curTime.IsZero()) return Time();
  if (curTime.Loc() == location) return curTime;
  const Civil c = curTime.Fields();
  return Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, location);
}

}  // namespace zerra::tbrc
