// A point in time with nanoseconds and a fixed zone offset, that can also be the
// zero time (0001-01-01T00:00:00Z, what a default-constructed value holds), with
// its RFC 3339 text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/err.h"

namespace zerra {

class Time {
 public:
  Time() = default;  // the zero time

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // Civil time in UTC, then shown with the given offset (seconds east of UTC).
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int nsec = 0,
                   int offset_sec = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int Nanosecond() const { return nsec_; }
  int Offset() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;
  Time UTC() const { return In(0); }
  Time In(int offset_sec) const;  // the same instant shown at another offset
  // The same instant at the host's local offset for it (call tzset() after changing TZ).
  Time Local() const;
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05+01:00".
  std::string RFC3339() const;
  // As RFC3339 with the fraction of a second, trailing zeros dropped.
  std::string RFC3339Nano() const;
  std::string String() const { return RFC3339Nano(); }
  // "2006-01-02 15:04:05.5 -0700 MST": the instant in the host's local zone, with
  // up to nine fraction digits (none when zero), for log and error texts. After
  // changing TZ, call tzset() before relying on the new zone.
  std::string LocalString() const;

  // Accepts both forms above ("Z", "z" or a numeric offset; any number of fraction digits, those past
  // the ninth dropped).
  static Result<Time> ParseRFC3339(std::string_view text);

  // Compare instants; the offset is only how the time is shown.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  std::string Format(bool nanos) const;
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace zerra
