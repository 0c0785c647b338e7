// Times of the time-range rules: an instant to the nanosecond together with the
// zone its calendar fields are read in (UTC, a fixed offset, or a named zone of
// the system's zone database), and spans that saturate instead of overflowing.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/timeval.h"

namespace zerra::tbrc {

// A signed count of nanoseconds. Sums, differences and products saturate at the
// bounds of the count (about 292 years either way).
class Span {
 public:
  constexpr Span() = default;
  constexpr explicit Span(int64_t ns) : ns_(ns) {}
  static constexpr Span Max() { return Span(std::numeric_limits<int64_t>::max()); }
  static constexpr Span Min() { return Span(std::numeric_limits<int64_t>::min()); }

  constexpr int64_t Nanoseconds() const { return ns_; }

  friend constexpr Span operator+(Span a, Span b) {
    int64_t r;
    if (__builtin_add_overflow(a.ns_, b.ns_, &r)) return b.ns_ > 0 ? Max() : Min();
    return Span(r);
  }
  friend constexpr Span operator-(Span a, Span b) {
    int64_t r;
    if (__builtin_sub_overflow(a.ns_, b.ns_, &r)) return b.ns_ < 0 ? Max() : Min();
    return Span(r);
  }
  friend constexpr Span operator*(Span a, int64_t n) {
    int64_t r;
    if (__builtin_mul_overflow(a.ns_, n, &r)) return (a.ns_ < 0) != (n < 0) ? Min() : Max();
    return Span(r);
  }
  friend constexpr Span operator*(int64_t n, Span a) { return a * n; }
  friend constexpr auto operator<=>(Span, Span) = default;

 private:
  int64_t ns_ = 0;
};

inline constexpr Span kNanosecond{1};
inline constexpr Span kSecond{1000000000};
inline constexpr Span kMinute = kSecond * 60;
inline constexpr Span kHour = kMinute * 60;
inline constexpr Span kDay = kHour * 24;

struct Zone;

// The zone a time is read in. The default is UTC. Cheap to copy: a named zone is
// loaded once per process and kept.
class Location {
 public:
  constexpr Location() = default;
  static Location UTC() { return {}; }
  // A zone that is always `offset_sec` seconds east of UTC (what an RFC 3339 text gives).
  static Location Fixed(int offset_sec);
  // A named zone ("Europe/Berlin") of the zone directory; "" and "UTC" give UTC.
  static Result<Location> Load(std::string_view name);

  // "UTC", the zone's name, or "" for a fixed offset other than zero.
  std::string Name() const;

  // The offset in force at an instant and the period over which it holds, in Unix
  // seconds: start belongs to the period, end does not.
  struct Period {
    int offset;
    int64_t start;
    int64_t end;
  };
  Period Lookup(int64_t unix_sec) const;
  int OffsetAt(int64_t unix_sec) const { return zone_ ? Lookup(unix_sec).offset : offset_; }

  friend bool operator==(const Location& a, const Location& b) {
    return a.zone_ == b.zone_ && a.offset_ == b.offset_;
  }

 private:
  const Zone* zone_ = nullptr;  // null: a fixed offset
  int32_t offset_ = 0;
};

// The directory named zones are read from: the one set here, else $TZDIR, else
// /usr/share/zoneinfo. Zones already loaded stay as they were.
void SetZoneDir(std::string dir);
std::string ZoneDir();

// Calendar fields of a time in its own zone. Weekdays run from 0 (Sunday) to 6.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second, nanosecond, weekday;
};

// An instant and its zone. Equality and order compare instants only. The zero
// value (the first instant of year 1, UTC) means unset and is the earliest time
// in practice. Arithmetic saturates at the bounds of the type (about 146 billion
// years either side of 1970) rather than overflowing.
class Time {
 public:
  Time() = default;
  // The instant of `t`, read in `loc`.
  Time(const zerra::Time& t, Location loc);
  // The instant of `t` in a fixed zone with its offset (UTC for offset zero).
  explicit Time(const zerra::Time& t) : Time(t, Location::Fixed(t.Offset())) {}

  static Time FromUnix(int64_t sec, int64_t nsec = 0, Location loc = {});
  // The time with these calendar fields in `loc`. Fields out of range carry over
  // (31 April is 1 May). A reading that `loc` skips or passes twice (a daylight
  // saving change) is placed as ChangeLocation describes.
  static Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                   int64_t nsec, Location loc);
  // RFC 3339 text; the zone is the text's offset (UTC for "Z" and zero).
  static Result<Time> Parse(std::string_view text);

  // RFC 3339 text at the time's offset, without and with the fraction of a second.
  std::string RFC3339() const { return Instant().RFC3339(); }
  std::string String() const { return Instant().RFC3339Nano(); }

  // The instant shown at the offset in force in the time's zone.
  zerra::Time Instant() const { return zerra::Time::FromUnix(sec_, nsec_).In(offset_); }
  Location Loc() const { return loc_; }
  bool IsZero() const;
  int64_t Unix() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  int Offset() const { return offset_; }

  Civil Fields() const;
  int64_t Year() const { return Fields().year; }
  int Month() const { return Fields().month; }
  int Day() const { return Fields().day; }
  int Hour() const { return Fields().hour; }
  int Weekday() const;

  Time In(Location loc) const { return FromUnix(sec_, nsec_, loc); }
  Time UTC() const { return In(Location::UTC()); }
  Time Add(Span d) const;
  // `n` times `d` on, as one exact step: the product is not limited to a span's bounds.
  Time Add(Span d, int64_t n) const;
  Span Sub(const Time& earlier) const;
  // Calendar arithmetic in the time's zone: the same clock reading `years`, `months`
  // and `days` on, normalised (31 January plus one month is 3 March, or 2 March in
  // a leap year).
  Time AddDate(int64_t years, int64_t months, int64_t days) const;

  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // Normalises the nanoseconds into the seconds and saturates at the bounds.
  static Time Make(__int128 sec, int64_t nsec, Location loc);

  int64_t sec_ = -62135596800;  // Unix seconds; the default is 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // of loc_ at this instant
  Location loc_;
};

// The same wall-clock reading in another zone. An unset time stays unset; a time
// already in `location` is returned as it is. A reading that does not exist in
// `location` or exists twice is placed thus: o is the offset in force at the
// reading taken as UTC, v the reading minus o; when v lies outside the period in
// which o holds, the result is the reading minus the offset in force at v, else v.
Time ChangeLocation(const Time& curTime, Location location);

}  // namespace zerra::tbrc
