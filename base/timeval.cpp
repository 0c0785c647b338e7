/*
 * Converts between instants, calendar fields and text. An instant is whole seconds from year 1
 * plus nanoseconds kept in 0..999999999, and the factories all reach that form through FromUnix.
 * Date turns calendar fields into a day count and then seconds, and Format goes the other way
 * after adding the offset. ParseRFC3339 checks the text and hands its fields to Date. Spans and
 * Unix times in nanoseconds are held at the int64 limits.
 */
#include "base/timeval.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/printf.h"

namespace zerra {
namespace {

constexpr int64_t kUnixToAbs = 62135596800;  // seconds from year 1 to 1970
constexpr int64_t kNs = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day comes last and one formula gives the month
  // starts. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year. Day 0 becomes 719468: era 4, doe
// 135080, yoe 369, doy 306 and mp 10, so d and m are 1 and the last step moves year 1969 on to
// 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where plain division rounds toward zero: FloorDiv(-1, 86400) is -1, not 0. Times
// before 1970 need this to get a remainder that is not negative. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool DaysInMonthOk(int64_t y, unsigned m, unsigned d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // The carry is taken while nsec is still whole; with the two lines swapped it would be lost.
  // FromUnix(0, -1) gives second -1 and nsec 999999999.
  sec += FloorDiv(nsec, kNs);
  nsec -= FloorDiv(nsec, kNs) * kNs;
  Time t;
  t.sec_ = sec + kUnixToAbs;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offset_sec) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are wall-clock time at offset_sec, so the offset is taken off to get the instant:
  // 10:00 at offset 3600 is 09:00 UTC.
  Time t = FromUnix(days * 86400 + hour * 3600 + min * 60 + sec - offset_sec, nsec);
  t.offset_ = offset_sec;
  return t;
}

int64_t Time::Unix() const { return sec_ - kUnixToAbs; }
namespace {
// sec * 1e9 + nsec, held at the int64 limits: a time or span of more than about
// 292 years in nanoseconds does not fit.
int64_t NanosSaturated(int64_t sec, int64_t nsec) {
  int64_t ns;
  // The sign of sec tells which limit was passed: when the sum overflows, sec and nsec have the
  // same sign.
  if (__builtin_mul_overflow(sec, kNs, &ns) || __builtin_add_overflow(ns, nsec, &ns))
    return sec < 0 ? INT64_MIN : INT64_MAX;
  return ns;
}
}  // namespace

int64_t Time::UnixNano() const { return NanosSaturated(Unix(), nsec_); }
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  // The remainder has the sign of d, so ns can be negative or reach past a second. With nsec_ 0,
  // adding -1500ms gives ns -500000000, which moves sec_ by -2 and leaves nsec_ at 500000000.
  int64_t ns = t.nsec_ + d.count() % kNs;
  t.sec_ += d.count() / kNs + FloorDiv(ns, kNs);
  t.nsec_ = static_cast<int32_t>(ns - FloorDiv(ns, kNs) * kNs);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // Held at the largest span either way, e.g. from the zero time to now.
  int64_t sec;
  if (__builtin_sub_overflow(sec_, earlier.sec_, &sec)) sec = sec_ < earlier.sec_ ? INT64_MIN : INT64_MAX;
  return std::chrono::nanoseconds(NanosSaturated(sec, nsec_ - earlier.nsec_));
}

Time Time::In(int offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

Time Time::Local() const {
  const time_t secs = static_cast<time_t>(Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return *this;  // out of the host's range
  return In(static_cast<int>(tm.tm_gmtoff));
}

std::string Time::Format(bool nanos) const {
  // The offset is added before the split into days, so the date is the local one too. FloorDiv
  // keeps rem in 0..86399: local -1 is day -1 at 23:59:59.
  int64_t local = sec_ - kUnixToAbs + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                        static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                        static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  // A nonzero nsec_ has a digit other than 0, which ends the trimming loop before it reaches the
  // point: 500000000 becomes .5.
  if (nanos && nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::string Time::RFC3339() const { return Format(false); }
std::string Time::RFC3339Nano() const { return Format(true); }

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time %q: not RFC 3339", std::string(s))); };
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test comes before the first direct index into s; 20 is the length of the shortest
  // form, the one ending in Z. num checks its own bounds.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  if (!DaysInMonthOk(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) || h > 23 || mi > 59 || se > 59)
    return bad();
  size_t i = 19;
  int nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    // Digits past the ninth are read and dropped: the time is cut to whole nanoseconds.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nsec += static_cast<int>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (i != s.size()) return bad();
  return Date(y, mo, d, h, mi, se, nsec, offset);
}

std::string Time::LocalString() const {
  const time_t secs = static_cast<time_t>(Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return UTC().RFC3339Nano();  // out of the host's range
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nsec_));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long off = tm.tm_gmtoff;
  // Works on the size of the offset, with the sign written apart: 19800 seconds is 330 minutes,
  // shown as +0530.
  const long abs_min = (off < 0 ? -off : off) / 60;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", off < 0 ? '-' : '+', abs_min / 60, abs_min % 60,
                tm.tm_zone != nullptr ? tm.tm_zone : "");
  out += buf;
  return out;
}

}  // namespace zerra
