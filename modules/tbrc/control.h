// Time-range rules: when an access rule is in force. A rule is a list of ranges
// that happen once or repeat every N days, weeks or months, optionally only on
// listed weekdays or days of the month and until an end of repetition, either at
// fixed instants (absolute rule) or at floating wall-clock times (IgnoreLoc).
//
// Validation, and so every query, sorts the rule's two lists in place: queries are
// not const, and one TimeControl must not be used by several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/err.h"
#include "modules/tbrc/time.h"

namespace zerra::tbrc {

enum RepeatFrequency : int64_t {
  RepeatFrequencyOnlyOnce = 0,
  RepeatFrequencyDaily = 1,
  RepeatFrequencyWeekly = 2,
  RepeatFrequencyMonthly = 3,
};

// The most occurrences Intersects and AllRanges return.
inline constexpr int maxTimeRangeResults = 100;

// Failures, as plain texts (callers wrap them into their own errors).
extern const Err ErrEmptyTimeRanges;    // "empty time ranges"
extern const Err ErrTimeRangesTooLong;  // "time ranges too long"
extern const Err ErrIndexConflict;      // "time range conflicts with repeat indexes"
extern const Err ErrTimeRangeNotValid;  // "tc time range not valid"
extern const Err ErrIntervalNotValid;   // "tc interval not valid"
extern const Err ErrIndexNotValid;      // "tc index not valid"
extern const Err ErrMultipleTimeRange;  // "multiple time range not valid"
extern const Err ErrFrequencyNotValid;  // "tc frequency not valid"
extern const Err ErrNoValidRange;       // "no valid range"
extern const Err ErrTimeNotInvolved;    // "time is not involved in the time control"

struct TimeRange {
  Time Start;
  Time End;  // unset: open end

  // True when either end is unset or Start is not after End.
  bool IsValid() const;
  // Both ends belong to the range.
  bool Contains(const Time& t) const;
  // The overlap of two ranges; a range with both ends unset stands for everything.
  std::optional<TimeRange> Intersect(const TimeRange& other) const;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// Occurrences and whether the list stopped at maxTimeRangeResults.
using RangeList = std::pair<std::vector<TimeRange>, bool>;

struct TimeControl {
  std::vector<TimeRange> TimeRanges;  // the first period's ranges, 1 to 100
  zerra::tbrc::RepeatFrequency RepeatFrequency = RepeatFrequencyOnlyOnce;
  Time RepeatEndTime;                  // unset: the repetition has no end
  int64_t RepeatInterval = 0;          // every N days, weeks or months; at least 1 when repeating
  std::vector<int64_t> RepeatIndexes;  // weekly: weekdays 0 to 6; monthly: days 1 to 31
  bool IgnoreLoc = false;              // floating: the rule applies to the wall clock of any zone

  // Sorts both lists, then checks the rule.
  Err IsValid();
  // Whether an occurrence contains t; false for an invalid rule and every error.
  bool Contains(const Time& t);
  // The first occurrence that starts after t, in t's zone.
  Result<TimeRange> NextRange(const Time& t);
  // The occurrences that meet the window, cut to it (Intersects) or whole (AllRanges),
  // in the zone of the window's start. Empty and false for an invalid rule or no window.
  RangeList Intersects(const std::optional<TimeRange>& t);
  RangeList AllRanges(const std::optional<TimeRange>& t);
  // Sets RepeatEndTime as InitTimeControl would convert it; nothing is validated.
  void SetEndTime(const Time& t);

 private:
  Result<TimeRange> getFirstRangeInOrAfterTime(const Time& t, bool next) const;
  RangeList enumerate(const std::optional<TimeRange>& window, bool whole);
};

// A validated rule with every time stored in UTC: an absolute rule keeps the
// instants, a floating one keeps the wall-clock readings (ChangeLocation to UTC).
Result<TimeControl> InitTimeControl(std::vector<TimeRange> times, RepeatFrequency repeatFrequency,
                                    const Time& repeatEndTime, int64_t repeatInterval,
                                    std::vector<int64_t> repeatIndexes, bool IgnoreLoc);

// ---- the parts the queries are made of ----------------------------------------

// The base of the period into which `target` falls, counted from `anchor` (the
// first range's start).
Time amendTime(const Time& anchor, const Time& target, RepeatFrequency frequency, int64_t interval,
               const std::vector<int64_t>& indexes);
// Re-expresses each range in `loc`: the same wall-clock reading when `ignore`, else
// the same instant. Changes the list in place and returns it.
std::vector<TimeRange>& formatTime(std::vector<TimeRange>& times, Location loc, bool ignore);
// The first of `date` plus interval, 2 x interval, ... 12 x interval months that
// keeps its day of the month; else `date` plus one month, normalised.
Time nextAvailableMonth(const Time& date, int64_t interval);

}  // namespace zerra::tbrc
