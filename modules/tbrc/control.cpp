#include "modules/tbrc/control.h"

#include <algorithm>
#include <set>

#include "modules/tbrc/civil.h"

namespace zerra::tbrc {

const Err ErrEmptyTimeRanges = Err::New("empty time ranges");
const Err ErrTimeRangesTooLong = Err::New("time ranges too long");
const Err ErrIndexConflict = Err::New("time range conflicts with repeat indexes");
const Err ErrTimeRangeNotValid = Err::New("tc time range not valid");
const Err ErrIntervalNotValid = Err::New("tc interval not valid");
const Err ErrIndexNotValid = Err::New("tc index not valid");
const Err ErrMultipleTimeRange = Err::New("multiple time range not valid");
const Err ErrFrequencyNotValid = Err::New("tc frequency not valid");
const Err ErrNoValidRange = Err::New("no valid range");
const Err ErrTimeNotInvolved = Err::New("time is not involved in the time control");

namespace {

// A rule whose ranges never end and no window end nor end of repetition would
// otherwise walk its periods for ever: after this many periods in a row that
// added nothing, the enumeration gives what it has.
constexpr int kIdlePeriods = 100000;

// Where range i lies relative to the first range's start, and how long it is.
struct Shape {
  Span offset, span;
};

std::vector<Shape> Shapes(const std::vector<TimeRange>& ranges) {
  std::vector<Shape> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back({r.Start.Sub(ranges.front().Start), r.End.Sub(r.Start)});
  return out;
}

TimeRange Occurrence(const Time& base, const Shape& s) {
  const Time start = base.Add(s.offset);
  return {start, start.Add(s.span)};
}

bool Listed(const std::vector<int64_t>& indexes, int64_t v) {
  return std::find(indexes.begin(), indexes.end(), v) != indexes.end();
}

// The first listed day after `current`, if any; `indexes` are ascending.
std::optional<int64_t> NextIndex(const std::vector<int64_t>& indexes, int64_t current) {
  auto it = std::upper_bound(indexes.begin(), indexes.end(), current);
  if (it == indexes.end()) return std::nullopt;
  return *it;
}

// From `from` (before `target`) on by whole periods, to the last period start not
// after `target`. Worked out exactly, however far apart the two are.
Time JumpPeriods(const Time& from, const Time& target, Span period) {
  if (period <= Span()) return from;
  const __int128 apart = (static_cast<__int128>(target.Unix()) - from.Unix()) * 1000000000 +
                         (target.Nanosecond() - from.Nanosecond());
  const auto n = static_cast<int64_t>(apart / period.Nanoseconds());
  return from.Add(period, n);
}

// The first attempt of `interval`, 2 x interval, ... 12 x interval months on that
// has day `day` at b's clock in b's zone; none when all twelve lack it.
std::optional<Time> MonthSearch(const Time& b, int64_t interval, int64_t day) {
  const Civil c = b.Fields();
  int64_t month = c.month;
  for (int k = 0; k < 12; ++k) {
    month = civil::SatAdd(month, interval);
    Time t = Time::Date(c.year, month, day, c.hour, c.minute, c.second, c.nanosecond, b.Loc());
    if (t.Day() == day) return t;
  }
  return std::nullopt;
}

// Moves a period base to the next period; none when the rule has no next period
// (once only, a failed month search, a frequency that does not repeat).
std::optional<Time> NextBase(const TimeControl& tc, const Time& b) {
  const auto& idx = tc.RepeatIndexes;
  switch (tc.RepeatFrequency) {
    case RepeatFrequencyDaily:
      return b.Add(kDay * tc.RepeatInterval);
    case RepeatFrequencyWeekly: {
      if (idx.empty()) return b.Add(kDay * 7 * tc.RepeatInterval);
      const int w = b.Weekday();
      if (auto next = NextIndex(idx, w)) return b.Add(kDay * (*next - w));
      // The first listed weekday of the week RepeatInterval weeks on.
      return b.Add(kDay * 7 * (tc.RepeatInterval - 1)).Add(kDay * (7 + idx.front() - w));
    }
    case RepeatFrequencyMonthly: {
      if (idx.empty()) return nextAvailableMonth(b, tc.RepeatInterval);
      const int d = b.Day();
      if (auto next = NextIndex(idx, d)) return b.Add(kDay * (*next - d));  // may roll into the next month
      return MonthSearch(b, tc.RepeatInterval, idx.front());
    }
    default:
      return std::nullopt;
  }
}

bool SameDate(const Time& a, const Time& b) {
  const Civil x = a.Fields(), y = b.Fields();
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

bool IndexesWithin(const std::vector<int64_t>& indexes, int64_t lo, int64_t hi) {
  return std::all_of(indexes.begin(), indexes.end(), [&](int64_t i) { return i >= lo && i <= hi; });
}

}  // namespace

// ---- ranges -------------------------------------------------------------------

bool TimeRange::IsValid() const {
  return Start.IsZero() || End.IsZero() || !Start.After(End);
}

bool TimeRange::Contains(const Time& t) const {
  if (t.Before(Start)) return false;
  return End.IsZero() || !t.After(End);
}

std::optional<TimeRange> TimeRange::Intersect(const TimeRange& other) const {
  if (Start.IsZero() && End.IsZero()) return other;
  if (other.Start.IsZero() && other.End.IsZero()) return *this;
  TimeRange r;
  r.Start = other.Start.After(Start) ? other.Start : Start;
  if (other.End.IsZero()) {
    r.End = End;
  } else if (End.IsZero()) {
    r.End = other.End;
  } else {
    r.End = other.End.Before(End) ? other.End : End;
  }
  if (!r.IsValid()) return std::nullopt;
  return r;
}

// ---- rules --------------------------------------------------------------------

Err TimeControl::IsValid() {
  if (TimeRanges.empty()) return ErrEmptyTimeRanges;
  if (TimeRanges.size() > maxTimeRangeResults) return ErrTimeRangesTooLong;
  std::sort(TimeRanges.begin(), TimeRanges.end(),
            [](const TimeRange& a, const TimeRange& b) { return a.Start.Before(b.Start); });
  if (!RepeatIndexes.empty()) {
    std::sort(RepeatIndexes.begin(), RepeatIndexes.end());
    for (size_t i = 1; i < TimeRanges.size(); ++i)
      if (!SameDate(TimeRanges[i - 1].Start, TimeRanges[i].Start)) return ErrIndexConflict;
  }
  for (const auto& r : TimeRanges)
    if (r.Start.IsZero() || !r.IsValid()) return ErrTimeRangeNotValid;
  if (RepeatFrequency == RepeatFrequencyOnlyOnce) return {};
  if (RepeatInterval < 1) return ErrIntervalNotValid;
  Span period;
  switch (RepeatFrequency) {
    case RepeatFrequencyDaily:
      period = kDay * RepeatInterval;
      break;
    case RepeatFrequencyWeekly:
      if (!IndexesWithin(RepeatIndexes, 0, 6)) return ErrIndexNotValid;
      period = kDay * 7 * RepeatInterval;
      break;
    case RepeatFrequencyMonthly:
      if (!IndexesWithin(RepeatIndexes, 1, 31)) return ErrIndexNotValid;
      period = kDay * 28 * RepeatInterval;  // the shortest month, not calendar months
      break;
    default:
      return ErrFrequencyNotValid;
  }
  // The last range may start exactly one period after the first, not later.
  if (TimeRanges.front().Start.Add(period).Before(TimeRanges.back().Start)) return ErrMultipleTimeRange;
  return {};
}

Result<TimeRange> TimeControl::getFirstRangeInOrAfterTime(const Time& t, bool next) const {
  const TimeRange& first = TimeRanges.front();
  if (RepeatFrequency == RepeatFrequencyOnlyOnce) {
    for (const auto& r : TimeRanges)
      if (next ? r.Start.After(t) : r.Contains(t)) return r;
  }
  const bool ends = !RepeatEndTime.IsZero();
  if (ends && RepeatEndTime.Before(t)) return Fail(ErrNoValidRange);
  const std::vector<Shape> shapes = Shapes(TimeRanges);
  Time b = amendTime(first.Start, t, RepeatFrequency, RepeatInterval, RepeatIndexes);
  for (;;) {
    for (const Shape& s : shapes) {
      TimeRange o = Occurrence(b, s);
      if (ends && !o.Start.Before(RepeatEndTime)) return Fail(ErrNoValidRange);
      if (o.Start.Before(first.Start)) continue;
      if (next ? o.Start.After(t) : o.Contains(t)) return o;
    }
    if (b.After(t) && b.After(first.Start)) return Fail(ErrNoValidRange);
    auto nb = NextBase(*this, b);
    // A base held at the end of time has no further period either.
    if (!nb || *nb == b) return Fail(ErrTimeNotInvolved);
    b = *nb;
  }
}

bool TimeControl::Contains(const Time& t) {
  if (IsValid()) return false;
  const Time q = IgnoreLoc ? ChangeLocation(t, Location::UTC()) : t;
  return getFirstRangeInOrAfterTime(q, false).has_value();
}

Result<TimeRange> TimeControl::NextRange(const Time& t) {
  if (Err e = IsValid()) return Fail(e);
  const Location z = t.Loc();
  const Time q = IgnoreLoc ? ChangeLocation(t, Location::UTC()) : t;
  auto o = getFirstRangeInOrAfterTime(q, true);
  if (!o) return o;
  std::vector<TimeRange> one{*o};
  return formatTime(one, z, IgnoreLoc).front();
}

RangeList TimeControl::Intersects(const std::optional<TimeRange>& t) {
  return enumerate(t, false);
}
RangeList TimeControl::AllRanges(const std::optional<TimeRange>& t) {
  return enumerate(t, true);
}

RangeList TimeControl::enumerate(const std::optional<TimeRange>& window, bool whole) {
  if (!window || IsValid()) return {};
  const Location z = window->Start.Loc();
  TimeRange w = *window;
  if (IgnoreLoc) {
    w.Start = ChangeLocation(w.Start, Location::UTC());
    w.End = ChangeLocation(w.End, Location::UTC());
  }
  Time limit = w.End;
  if (!RepeatEndTime.IsZero() && (w.End.IsZero() || w.End.After(RepeatEndTime))) limit = RepeatEndTime;

  std::vector<TimeRange> out;
  std::set<std::pair<int64_t, int>> starts;
  // Appends what the candidate offers, unless a range with that start is there already.
  auto offer = [&](const TimeRange& c) {
    auto cut = w.Intersect(c);
    if (!cut) return false;
    const TimeRange& r = whole ? c : *cut;
    if (!starts.emplace(r.Start.Unix(), r.Start.Nanosecond()).second) return false;
    out.push_back(r);
    return true;
  };
  auto done = [&](bool full) { return RangeList{std::move(formatTime(out, z, IgnoreLoc)), full}; };

  for (const auto& r : TimeRanges) offer(r);
  if (RepeatFrequency == RepeatFrequencyOnlyOnce) return done(false);

  const Time& first = TimeRanges.front().Start;
  const std::vector<Shape> shapes = Shapes(TimeRanges);
  Time b = amendTime(first, w.Start, RepeatFrequency, RepeatInterval, RepeatIndexes);
  for (int idle = 0;;) {
    bool added = false;
    for (const Shape& s : shapes) {
      if (out.size() >= maxTimeRangeResults) return done(true);
      // The limit holds for the period's base, not for each occurrence.
      if (!limit.IsZero() && b.After(limit)) return done(false);
      TimeRange o = Occurrence(b, s);
      if (o.Start.Before(first)) continue;
      added = offer(o) || added;
    }
    idle = added ? 0 : idle + 1;
    if (idle >= kIdlePeriods) return done(false);
    auto nb = NextBase(*this, b);
    if (!nb) return {};  // what was collected is dropped
    b = *nb;
  }
}

void TimeControl::SetEndTime(const Time& t) {
  RepeatEndTime = IgnoreLoc ? ChangeLocation(t, Location::UTC()) : t.UTC();
}

Result<TimeControl> InitTimeControl(std::vector<TimeRange> times, RepeatFrequency repeatFrequency,
                                    const Time& repeatEndTime, int64_t repeatInterval,
                                    std::vector<int64_t> repeatIndexes, bool IgnoreLoc) {
  TimeControl tc{std::move(times), repeatFrequency,          Time(),
                 repeatInterval,   std::move(repeatIndexes), IgnoreLoc};
  auto store = [&](const Time& t) { return IgnoreLoc ? ChangeLocation(t, Location::UTC()) : t.UTC(); };
  for (auto& r : tc.TimeRanges) {
    r.Start = store(r.Start);
    r.End = store(r.End);
  }
  tc.RepeatEndTime = store(repeatEndTime);
  if (Err e = tc.IsValid()) return Fail(e);
  return tc;
}

// ---- the parts ----------------------------------------------------------------

Time amendTime(const Time& anchor, const Time& target, RepeatFrequency frequency, int64_t interval,
               const std::vector<int64_t>& indexes) {
  if (!anchor.Before(target)) {
    if (indexes.empty()) return anchor;
    if (frequency == RepeatFrequencyWeekly) {
      if (Listed(indexes, anchor.Weekday())) return anchor;
    } else if (frequency == RepeatFrequencyMonthly) {
      if (Listed(indexes, anchor.Day())) return anchor;
    } else {
      return anchor;
    }
  }
  switch (frequency) {
    case RepeatFrequencyDaily:
      return JumpPeriods(anchor, target, kDay * interval);
    case RepeatFrequencyWeekly: {
      // To the first listed weekday of the anchor's Sunday-based week, which may be earlier.
      const Time moved = indexes.empty() ? anchor : anchor.Add(kDay * (indexes.front() - anchor.Weekday()));
      if (!target.After(moved)) return moved;
      return JumpPeriods(moved, target, kDay * 7 * interval);
    }
    case RepeatFrequencyMonthly: {
      Time moved = indexes.empty() ? anchor : anchor.Add(kDay * (indexes.front() - anchor.Day()));
      while (!moved.After(target)) {
        const Time c = nextAvailableMonth(moved, interval);
        if (!c.Before(target)) break;
        moved = c;
      }
      return moved;
    }
    default:
      return anchor;
  }
}

std::vector<TimeRange>& formatTime(std::vector<TimeRange>& times, Location loc, bool ignore) {
  for (auto& r : times) {
    r.Start = ignore ? ChangeLocation(r.Start, loc) : r.Start.In(loc);
    r.End = ignore ? ChangeLocation(r.End, loc) : r.End.In(loc);
  }
  return times;
}

Time nextAvailableMonth(const Time& date, int64_t interval) {
  const int day = date.Day();
  for (int64_t i = 1; i <= 12; ++i) {
    const Time c = date.AddDate(0, civil::SatMul(interval, i), 0);
    if (c.Day() == day) return c;
  }
  return date.AddDate(0, 1, 0);
}

}  // namespace zerra::tbrc
