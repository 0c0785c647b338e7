/*
 * Checks the time-range rules against fixed answers: what validation accepts, which occurrence a
 * moment falls in or comes before, and how a walk over a window ends. Rules usually go through
 * Rule, so a query meets ranges that InitTimeControl has already converted to UTC and sorted. L
 * builds a time from a zone's wall clock and U one in UTC, and many tests repeat the same readings
 * in the zones of Zones to show that the answers do not hang on one offset. The last test calls
 * amendTime, nextAvailableMonth and formatTime directly, so a failing query can be told apart from
 * a failing calendar step.
 */
#include "modules/tbrc/control.h"

#include <functional>

#include <gtest/gtest.h>

#include "modules/tbrc/zone_fixture.h"

namespace zerra::tbrc {
namespace {

using testing::Zone;

// The label goes into SCOPED_TRACE, so a failure inside a zone loop says which zone it came from.
struct NamedZone {
  std::string label;
  Location loc;
};

// Zones without daylight saving and with it.
std::vector<NamedZone> Zones() {
  return {{"Asia/Shanghai", Zone("Asia/Shanghai")},
          {"+02:00", Location::Fixed(7200)},
          {"Europe/Berlin", Zone("Europe/Berlin")},
          {"America/New_York", Zone("America/New_York")}};
}

// The zone comes first here but last in Time::Date, so that the clock fields can be left off from
// the right.
Time L(Location z, int y, int mo, int d, int h, int mi = 0, int s = 0, int ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, z);
}

Time U(int y, int mo, int d, int h, int mi = 0) {
  return L(Location::UTC(), y, mo, d, h, mi);
}

// Builds a rule the way callers do, through InitTimeControl, with the end of repetition moved to
// the last place because few tests set it. A rejected rule is reported without stopping the test,
// and the empty rule handed back has no ranges, so its later queries fail validation instead of
// reading an absent value.
TimeControl Rule(std::vector<TimeRange> ranges, RepeatFrequency f, int64_t interval,
                 std::vector<int64_t> indexes = {}, bool floating = false, Time end = Time()) {
  auto tc = InitTimeControl(std::move(ranges), f, end, interval, std::move(indexes), floating);
  EXPECT_TRUE(tc.has_value()) << tc.error().Message();
  return tc.value_or(TimeControl{});
}

// Each range is followed by a space, the last one too, so the expected strings must end in a
// space.
std::string Texts(const std::vector<TimeRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) out += r.Start.String() + "/" + r.End.String() + " ";
  return out;
}

// ---- validation -----------------------------------------------------------------

TEST(TimeControl, Validation) {
  struct Case {
    std::string name;
    // A function of the zone rather than a fixed list, so one row can be rebuilt with the same
    // wall-clock readings in each zone.
    std::function<std::vector<TimeRange>(Location)> ranges;
    int64_t frequency, interval;
    std::vector<int64_t> indexes;
    bool floating;
    Err want;  // none: valid
  };
  // The end is on the full hour after h whatever mi is: only the start takes the minutes.
  auto day = [](int d, int h, int mi = 0) {
    return [=](Location z) {
      return std::vector<TimeRange>{{L(z, 2023, 5, d, h, mi), L(z, 2023, 5, d, h + 1)}};
    };
  };
  auto two = [](std::function<Time(Location)> a, std::function<Time(Location)> b) {
    return [=](Location z) {
      return std::vector<TimeRange>{{a(z), a(z).Add(kHour)}, {b(z), b(z).Add(kHour)}};
    };
  };
  // Range i starts at minute i past midnight and lasts 30 seconds. From i = 60 on the minute is
  // beyond the hour, so the row relies on Time::Date accepting such a value.
  auto many = [](int n) {
    return [=](Location z) {
      std::vector<TimeRange> v;
      for (int i = 0; i < n; ++i) v.push_back({L(z, 2023, 5, 1, 0, i), L(z, 2023, 5, 1, 0, i, 30)});
      return v;
    };
  };
  auto on = [](int y, int mo, int d, int h, int mi = 0) {
    return [=](Location z) { return L(z, y, mo, d, h, mi); };
  };
  // Several rows pin the order of the checks. Index dates are compared before the once-only exit,
  // so a once-only rule with an index and two dates fails; the interval is looked at before the
  // frequency, so frequency 4 with interval 0 reports the interval. The monthly rows pin a period
  // of 28 days: 1 February to 1 March 2023 is exactly 28 and passes, 1 January to 1 February is 31
  // and does not.
  const Case cases[] = {
      {"100 ranges", many(100), 0, 0, {}, false, {}},
      {"no range", many(0), 0, 0, {}, false, ErrEmptyTimeRanges},
      {"101 ranges", many(101), 0, 0, {}, false, ErrTimeRangesTooLong},
      {"daily, one period apart", two(on(2023, 5, 1, 9), on(2023, 5, 2, 9)), 1, 1, {}, false, {}},
      {"daily, a minute more",
       two(on(2023, 5, 1, 9), on(2023, 5, 2, 9, 1)),
       1,
       1,
       {},
       false,
       ErrMultipleTimeRange},
      {"monthly, 28 days apart", two(on(2023, 2, 1, 9), on(2023, 3, 1, 9)), 3, 1, {}, false, {}},
      {"monthly, 31 days apart",
       two(on(2023, 1, 1, 9), on(2023, 2, 1, 9)),
       3,
       1,
       {},
       false,
       ErrMultipleTimeRange},
      {"weekly indexes 0 and 6", day(1, 9), 2, 1, {6, 0}, false, {}},
      {"weekly index 7", day(1, 9), 2, 1, {7}, false, ErrIndexNotValid},
      {"weekly index -1", day(1, 9), 2, 1, {-1}, false, ErrIndexNotValid},
      {"monthly indexes 1 and 31", day(1, 9), 3, 1, {31, 1}, false, {}},
      {"monthly index 0", day(1, 9), 3, 1, {0}, false, ErrIndexNotValid},
      {"monthly index 32", day(1, 9), 3, 1, {32}, false, ErrIndexNotValid},
      {"indexes, two dates", two(on(2023, 5, 1, 9), on(2023, 5, 2, 9)), 1, 1, {1}, false, ErrIndexConflict},
      {"indexes, two dates, once only",
       two(on(2023, 5, 1, 9), on(2023, 5, 2, 9)),
       0,
       0,
       {1},
       false,
       ErrIndexConflict},
      {"once only, interval 0", day(1, 9), 0, 0, {}, false, {}},
      {"daily, interval 0", day(1, 9), 1, 0, {}, false, ErrIntervalNotValid},
      {"frequency 4, interval 1", day(1, 9), 4, 1, {}, false, ErrFrequencyNotValid},
      {"frequency 4, interval 0", day(1, 9), 4, 0, {}, false, ErrIntervalNotValid},
      {"start equals end",
       [](Location z) {
         // Only a start after the end is rejected, so a range of a single instant is valid.
         return std::vector<TimeRange>{{L(z, 2023, 5, 1, 9), L(z, 2023, 5, 1, 9)}};
       },
       0,
       0,
       {},
       false,
       {}},
      {"end before start",
       [](Location z) {
         return std::vector<TimeRange>{{L(z, 2023, 5, 1, 9), L(z, 2023, 5, 1, 8, 59)}};
       },
       0,
       0,
       {},
       false,
       ErrTimeRangeNotValid},
      {"unset start",
       [](Location z) {
         // TimeRange::IsValid accepts an unset start, so this row reaches the rule's own check
         // that each range has one.
         return std::vector<TimeRange>{{Time(), L(z, 2023, 5, 1, 9)}};
       },
       0,
       0,
       {},
       false,
       ErrTimeRangeNotValid},
  };
  // The spacing rows compare UTC instants, so their dates must not straddle a clock change in
  // these zones. An autumn change between the two starts would add an hour and push a pair that is
  // exactly one period apart over the limit.
  for (const NamedZone& z : Zones()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " in " + z.label);
      // The enum has a fixed underlying type of int64_t, so the cast of 4 is well defined and
      // reaches the default branch of the validation switch.
      auto tc = InitTimeControl(c.ranges(z.loc), static_cast<RepeatFrequency>(c.frequency), Time(),
                                c.interval, c.indexes, c.floating);
      // An Err is true when it holds a failure, so an empty want marks a row whose rule must be
      // accepted.
      if (!c.want) {
        EXPECT_TRUE(tc.has_value()) << tc.error().Message();
      } else {
        // This must be fatal: reading the error of a result that holds a value makes no sense. It
        // also ends the whole test, leaving the remaining rows unchecked.
        ASSERT_FALSE(tc.has_value());
        EXPECT_EQ(tc.error(), c.want) << tc.error().Message();
      }
    }
  }
  // The texts are pinned as well as the identities, because callers wrap them into their own
  // errors.
  EXPECT_EQ(ErrEmptyTimeRanges.Message(), "empty time ranges");
  EXPECT_EQ(ErrTimeRangesTooLong.Message(), "time ranges too long");
  EXPECT_EQ(ErrIndexConflict.Message(), "time range conflicts with repeat indexes");
  EXPECT_EQ(ErrTimeRangeNotValid.Message(), "tc time range not valid");
  EXPECT_EQ(ErrIntervalNotValid.Message(), "tc interval not valid");
  EXPECT_EQ(ErrIndexNotValid.Message(), "tc index not valid");
  EXPECT_EQ(ErrMultipleTimeRange.Message(), "multiple time range not valid");
  EXPECT_EQ(ErrFrequencyNotValid.Message(), "tc frequency not valid");
  EXPECT_EQ(ErrNoValidRange.Message(), "no valid range");
  EXPECT_EQ(ErrTimeNotInvolved.Message(), "time is not involved in the time control");
}

// The dates compared are those of the stored UTC times.
TEST(TimeControl, IndexDatesAreThoseOfTheStoredTimes) {
  const Location plus2 = Location::Fixed(7200);
  // At +02:00 both ranges start on 1 May. In UTC the first starts at 22:30 on 30 April and the
  // second at 21:30 on 1 May, so the absolute rule sees two dates.
  std::vector<TimeRange> ranges{{L(plus2, 2023, 5, 1, 0, 30), L(plus2, 2023, 5, 1, 1)},
                                {L(plus2, 2023, 5, 1, 23, 30), L(plus2, 2023, 5, 1, 23, 45)}};
  auto absolute = InitTimeControl(ranges, RepeatFrequencyWeekly, Time(), 1, {1}, false);
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error(), ErrIndexConflict);
  // A floating rule stores the readings 00:30 and 23:30 of 1 May unchanged, so the same ranges
  // share one date and pass.
  EXPECT_TRUE(InitTimeControl(ranges, RepeatFrequencyWeekly, Time(), 1, {1}, true).has_value());
}

TEST(TimeControl, ValidationSortsAndStoresInUTC) {
  const Location berlin = Zone("Europe/Berlin");
  // The ranges and the indexes are given out of order on purpose. Berlin is two hours ahead of UTC
  // in July, so 08:00 becomes 06:00Z and must come first; the end of repetition lies in winter and
  // moves by one hour only.
  TimeControl tc = Rule({{L(berlin, 2024, 7, 1, 9), L(berlin, 2024, 7, 1, 10)},
                         {L(berlin, 2024, 7, 1, 8), L(berlin, 2024, 7, 1, 8, 30)}},
                        RepeatFrequencyWeekly, 1, {3, 1, 2}, false, L(berlin, 2025, 1, 1, 0));
  EXPECT_EQ(tc.TimeRanges[0].Start.String(), "2024-07-01T06:00:00Z");
  EXPECT_EQ(tc.TimeRanges[1].Start.String(), "2024-07-01T07:00:00Z");
  EXPECT_EQ(tc.RepeatIndexes, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(tc.RepeatEndTime.String(), "2024-12-31T23:00:00Z");

  TimeControl floating = Rule({{L(berlin, 2024, 7, 1, 9), L(berlin, 2024, 7, 1, 10)}}, RepeatFrequencyDaily,
                              1, {}, true, L(berlin, 2025, 1, 1, 0));
  // The reading 09:00 is kept and merely relabelled as UTC, where the absolute rule above turned
  // the same reading into 07:00Z.
  EXPECT_EQ(floating.TimeRanges[0].Start.String(), "2024-07-01T09:00:00Z");
  EXPECT_EQ(floating.RepeatEndTime.String(), "2025-01-01T00:00:00Z");
  // SetEndTime has to convert as InitTimeControl does. Otherwise a floating rule would compare an
  // end shifted by the zone's offset with unshifted occurrences.
  floating.SetEndTime(L(berlin, 2025, 2, 1, 0));
  EXPECT_EQ(floating.RepeatEndTime.String(), "2025-02-01T00:00:00Z");
  tc.SetEndTime(L(berlin, 2025, 2, 1, 0));
  EXPECT_EQ(tc.RepeatEndTime.String(), "2025-01-31T23:00:00Z");

  // A rule filled field by field is sorted by its first query.
  TimeControl raw{{{U(2024, 7, 3, 9), U(2024, 7, 3, 10)}, {U(2024, 7, 1, 9), U(2024, 7, 1, 10)}},
                  RepeatFrequencyOnlyOnce,
                  Time(),
                  0,
                  {},
                  false};
  EXPECT_TRUE(raw.Contains(U(2024, 7, 1, 9, 30)));
  // Contains validates first, and validation sorts in place, so the query itself has moved 1 July
  // ahead of 3 July.
  EXPECT_EQ(raw.TimeRanges[0].Start, U(2024, 7, 1, 9));
}

// ---- evaluation -----------------------------------------------------------------

// Daily rules and a single instant, in every zone: both ends of an occurrence
// belong to it, and an occurrence over midnight holds on the next day.
TEST(TimeControl, ContainsInEveryZone) {
  // The trailing fields may be left out: from and to give only a day and an hour, and the rest, in
  // included, start as zero or false.
  struct At {
    int day, hour, minute, second, nanosecond;
    bool in;
  };
  struct Case {
    std::string name;
    At from, to;  // of January 2024
    int64_t frequency;
    std::vector<At> asked;
  };
  // In the row over midnight, 6 January 01:00 is found from the day before: amendTime steps in
  // whole days from 1 January 22:00 to 5 January 22:00, and that occurrence runs until 02:00 on
  // the 6th. 1 January 01:00 would need a period before the first range, which does not exist. The
  // 17:00 rows show the end is included and one nanosecond later is not.
  const Case cases[] = {
      {"09:00 to 17:00 daily",
       {1, 9},
       {1, 17},
       RepeatFrequencyDaily,
       {{5, 9, 0, 0, 0, true},
        {5, 17, 0, 0, 0, true},
        {5, 17, 0, 0, 1, false},
        {5, 8, 59, 59, 0, false},
        {1, 8, 0, 0, 0, false}}},
      {"22:00 to 02:00 daily",
       {1, 22},
       {2, 2},
       RepeatFrequencyDaily,
       {{2, 1, 0, 0, 0, true},
        {6, 1, 0, 0, 0, true},
        {6, 23, 0, 0, 0, true},
        {6, 2, 30, 0, 0, false},
        {1, 1, 0, 0, 0, false}}},
      {"an instant, once",
       {1, 9},
       {1, 9},
       RepeatFrequencyOnlyOnce,
       {{1, 9, 0, 0, 0, true}, {1, 9, 0, 0, 1, false}}},
  };
  for (const NamedZone& z : Zones()) {
    for (const Case& c : cases) {
      auto at = [&](const At& a) {
        return L(z.loc, 2024, 1, a.day, a.hour, a.minute, a.second, a.nanosecond);
      };
      TimeControl tc = Rule({{at(c.from), at(c.to)}}, static_cast<RepeatFrequency>(c.frequency), 1);
      for (const At& a : c.asked) {
        SCOPED_TRACE(c.name + " in " + z.label + " at " + at(a).String());
        EXPECT_EQ(tc.Contains(at(a)), a.in);
      }
    }
  }
}

TEST(TimeControl, FloatingRuleFollowsTheWallClockOfEveryZone) {
  // Berlin matters only while the rule is built: what is stored is 09:00 to 17:00 as a bare
  // reading. Contains relabels the time asked about in the same way, so the two clocks are
  // compared without any offset.
  TimeControl floating =
      Rule({{L(Zone("Europe/Berlin"), 2024, 1, 10, 9), L(Zone("Europe/Berlin"), 2024, 1, 10, 17)}},
           RepeatFrequencyDaily, 1, {}, true);
  for (const NamedZone& z : Zones()) {
    // One month in winter and one in summer, so zones with daylight saving are asked under both of
    // their offsets.
    for (int month : {1, 7}) {
      SCOPED_TRACE(z.label + " month " + std::to_string(month));
      EXPECT_TRUE(floating.Contains(L(z.loc, 2024, month, 15, 10)));
      EXPECT_FALSE(floating.Contains(L(z.loc, 2024, month, 15, 8, 30)));
      EXPECT_FALSE(floating.Contains(L(z.loc, 2024, month, 15, 17, 30)));
    }
  }
}

TEST(TimeControl, AbsoluteRuleKeepsItsInstantsAcrossSeasons) {
  struct Case {
    std::string zone;
    int made_in_month, asked_in_month;
    int from, to;  // local hours covered in the other season
  };
  // A rule made in Berlin in January at 09:00 is stored as 08:00Z, which a July clock shows as
  // 10:00. Made in July, 09:00 is 07:00Z, shown in January as 08:00. New York shifts by the same
  // hour.
  const Case cases[] = {
      {"Europe/Berlin", 1, 7, 10, 18},
      {"Europe/Berlin", 7, 1, 8, 16},
      {"America/New_York", 1, 7, 10, 18},
      {"America/New_York", 7, 1, 8, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " made in month " + std::to_string(c.made_in_month));
    const Location z = Zone(c.zone);
    TimeControl tc = Rule({{L(z, 2024, c.made_in_month, 10, 9), L(z, 2024, c.made_in_month, 10, 17)}},
                          RepeatFrequencyDaily, 1);
    const int m = c.asked_in_month;
    // The time asked about must lie after the first range, since nothing occurs before it. A rule
    // made in July 2024 is therefore asked in January 2025.
    const int y = m < c.made_in_month ? 2025 : 2024;
    // 09:30 tells the two directions apart: it is covered when the hours have moved to 8 to 16,
    // but not when they have moved to 10 to 18.
    EXPECT_TRUE(tc.Contains(L(z, y, m, 15, 9, 30)) == (c.from < 10));
    EXPECT_TRUE(tc.Contains(L(z, y, m, 15, c.from)));
    EXPECT_TRUE(tc.Contains(L(z, y, m, 15, c.to)));
    EXPECT_FALSE(tc.Contains(L(z, y, m, 15, c.from - 1, 59)));
    EXPECT_FALSE(tc.Contains(L(z, y, m, 15, c.to, 1)));
  }
}

// Indexes are matched against the weekdays of the stored UTC times.
TEST(TimeControl, AbsoluteWeeklyRuleUsesUTCWeekdays) {
  const Location plus2 = Location::Fixed(7200);
  const TimeRange monday{L(plus2, 2024, 7, 1, 0, 30), L(plus2, 2024, 7, 1, 1, 30)};  // Sunday 22:30 UTC
  TimeControl sunday = Rule({monday}, RepeatFrequencyWeekly, 1, {0});
  EXPECT_EQ(sunday.TimeRanges[0].Start.Weekday(), 0);
  // 8 July 00:45 at +02:00 is Sunday 7 July 22:45 in UTC, inside the occurrence from 22:30 to
  // 23:30. The same clock time a day later is a Monday in UTC, which is not listed.
  EXPECT_TRUE(sunday.Contains(L(plus2, 2024, 7, 8, 0, 45)));
  EXPECT_FALSE(sunday.Contains(L(plus2, 2024, 7, 9, 0, 45)));

  // Listed as Monday, the rule lands on Monday UTC: Tuesday at +02:00.
  TimeControl mondayUTC = Rule({monday}, RepeatFrequencyWeekly, 1, {1});
  // The anchor is Sunday 30 June 22:30Z. amendTime moves it one day on to the listed Monday and
  // then by whole weeks, so the occurrence near here starts on 8 July at 22:30Z, which is 9 July
  // 00:30 at +02:00.
  EXPECT_FALSE(mondayUTC.Contains(L(plus2, 2024, 7, 8, 0, 45)));
  EXPECT_TRUE(mondayUTC.Contains(L(plus2, 2024, 7, 9, 0, 45)));
}

// NextRange of floating calendar rules gives the same wall-clock answers in every zone.
TEST(TimeControl, MonthlySteps) {
  struct Case {
    std::string name;
    std::vector<int> start;  // y, m, d
    int64_t interval;
    std::vector<int64_t> indexes;
    // Each entry is six numbers: the date asked about, then the date expected.
    std::vector<std::vector<int>> asked_then_found;  // y, m, d (asked at 12:00), y, m, d (found at 10:00)
  };
  // From 31 January the step skips February, then April, as neither has a 31st. From 29 February,
  // twelve months at a time, 2025 to 2027 are tried and passed over before 2028. With 5 and 31
  // listed, the step from 5 April adds 26 days, and since April has 30 that gives 1 May. The list
  // {20, 5} relies on validation sorting it: after the 20th the search goes twelve months on to
  // the smallest day.
  const Case cases[] = {
      {"from 31 January", {2023, 1, 31}, 1, {}, {{2023, 1, 31, 2023, 3, 31}, {2023, 3, 31, 2023, 5, 31}}},
      {"from 29 February, every 12", {2024, 2, 29}, 12, {}, {{2024, 2, 29, 2028, 2, 29}}},
      {"indexes past December, every 12",
       {2024, 12, 5},
       12,
       {20, 5},
       {{2024, 12, 6, 2024, 12, 20}, {2024, 12, 21, 2025, 12, 5}, {2025, 12, 5, 2025, 12, 20}}},
      {"indexes, a day the month lacks rolls over", {2023, 4, 5}, 1, {5, 31}, {{2023, 4, 6, 2023, 5, 1}}},
  };
  for (const NamedZone& z : Zones()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " in " + z.label);
      const auto& s = c.start;
      TimeControl tc = Rule({{L(z.loc, s[0], s[1], s[2], 10), L(z.loc, s[0], s[1], s[2], 11)}},
                            RepeatFrequencyMonthly, c.interval, c.indexes, true);
      for (const auto& a : c.asked_then_found) {
        auto next = tc.NextRange(L(z.loc, a[0], a[1], a[2], 12));
        ASSERT_TRUE(next.has_value()) << next.error().Message();
        // The clock stays at 10:00 even where the step crosses a clock change, because a floating
        // rule is stepped in UTC readings and only relabelled with the zone at the end.
        EXPECT_EQ(next->Start, L(z.loc, a[3], a[4], a[5], 10));
        EXPECT_EQ(next->End, L(z.loc, a[3], a[4], a[5], 11));
        EXPECT_TRUE(next->Start.Loc() == z.loc);
      }
    }
  }
  // An absolute monthly rule steps in UTC: from 31 January 09:00 UTC (10:00 in
  // Berlin) to 31 March 09:00 UTC, 11:00 in Berlin summer time.
  const Location berlin = Zone("Europe/Berlin");
  TimeControl absolute =
      Rule({{L(berlin, 2023, 1, 31, 10), L(berlin, 2023, 1, 31, 11)}}, RepeatFrequencyMonthly, 1);
  auto next = absolute.NextRange(L(berlin, 2023, 2, 1, 0));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Start.String(), "2023-03-31T11:00:00+02:00");
}

TEST(TimeControl, NextRange) {
  for (const NamedZone& z : Zones()) {
    SCOPED_TRACE(z.label);
    TimeControl tc = Rule({{L(z.loc, 2024, 1, 1, 9), L(z.loc, 2024, 1, 1, 17)}}, RepeatFrequencyDaily, 1, {},
                          false, L(z.loc, 2024, 1, 10, 0));
    // At an occurrence's start: the one after it.
    auto next = tc.NextRange(L(z.loc, 2024, 1, 3, 9));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Start, L(z.loc, 2024, 1, 4, 9));
    EXPECT_EQ(next->End, L(z.loc, 2024, 1, 4, 17));
    // Before the first range: the first range.
    next = tc.NextRange(L(z.loc, 2023, 6, 1, 0));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Start, L(z.loc, 2024, 1, 1, 9));
    // The last occurrence starts before the end of repetition; then none.
    next = tc.NextRange(L(z.loc, 2024, 1, 8, 12));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Start, L(z.loc, 2024, 1, 9, 9));
    next = tc.NextRange(L(z.loc, 2024, 1, 9, 12));
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), ErrNoValidRange);
    // This fails at another point than the query above. There the walk reached 10 January 09:00,
    // which is not before the end of repetition; here the time asked about is itself past that
    // end, so no walk is started.
    next = tc.NextRange(L(z.loc, 2024, 2, 1, 0));
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), ErrNoValidRange);
    EXPECT_FALSE(tc.Contains(L(z.loc, 2024, 1, 11, 10)));
  }
  // A floating rule asked in a zone answers in that zone's wall clock.
  TimeControl floating = Rule({{U(2024, 1, 1, 9), U(2024, 1, 1, 17)}}, RepeatFrequencyDaily, 1, {}, true);
  const Location ny = Zone("America/New_York");
  auto next = floating.NextRange(L(ny, 2024, 7, 1, 12));
  ASSERT_TRUE(next.has_value());
  // The rule was written in January, yet the answer carries New York's summer offset: the offset
  // is picked for the reading 2 July 09:00 when the result is put into the zone.
  EXPECT_EQ(next->Start.String(), "2024-07-02T09:00:00-04:00");
  EXPECT_EQ(next->End.String(), "2024-07-02T17:00:00-04:00");
  EXPECT_TRUE(next->Start.Loc() == ny);
  // An absolute rule keeps its instants and shows them in the zone asked in.
  TimeControl absolute = Rule({{U(2024, 1, 1, 9), U(2024, 1, 1, 17)}}, RepeatFrequencyDaily, 1);
  next = absolute.NextRange(L(ny, 2024, 7, 1, 12));
  ASSERT_TRUE(next.has_value());
  // 09:00Z is 05:00 at New York's summer offset. The query time is 16:00Z on 1 July, past that
  // day's start, so the answer is on the 2nd.
  EXPECT_EQ(next->Start.String(), "2024-07-02T05:00:00-04:00");
}

TEST(TimeControl, OnceOnlyLookups) {
  TimeControl once =
      Rule({{U(2024, 1, 1, 9), U(2024, 1, 1, 10)}, {U(2024, 1, 3, 9), Time()}}, RepeatFrequencyOnlyOnce, 0);
  EXPECT_TRUE(once.Contains(U(2024, 1, 1, 10)));
  EXPECT_FALSE(once.Contains(U(2024, 1, 2, 10)));
  EXPECT_TRUE(once.Contains(U(2030, 1, 1, 0)));  // open end
  auto next = once.NextRange(U(2024, 1, 1, 9));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Start, U(2024, 1, 3, 9));
  EXPECT_TRUE(next->End.IsZero());
  next = once.NextRange(U(2024, 1, 3, 9));
  ASSERT_FALSE(next.has_value());
  // No range starts after this moment and there is no end of repetition to blame, so the lookup
  // goes on to NextBase. That has no next period for a once-only rule, which gives this error
  // rather than ErrNoValidRange.
  EXPECT_EQ(next.error(), ErrTimeNotInvolved);

  // Stored ranges are walked before the end of repetition is looked at; past
  // them, an end of repetition before the time gives "no valid range".
  TimeControl ended = Rule({{U(2024, 1, 1, 9), U(2024, 1, 1, 10)}, {U(2024, 1, 3, 9), U(2024, 1, 3, 10)}},
                           RepeatFrequencyOnlyOnce, 0, {}, false, U(2024, 1, 2, 0));
  next = ended.NextRange(U(2024, 1, 1, 12));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Start, U(2024, 1, 3, 9));
  EXPECT_TRUE(ended.Contains(U(2024, 1, 3, 9, 30)));
  next = ended.NextRange(U(2024, 1, 3, 9));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), ErrNoValidRange);
}

TEST(TimeControl, NothingBeforeTheFirstRange) {
  // Wednesday and Monday listed, first range on a Wednesday: the Monday before it is never an occurrence.
  TimeControl weekly = Rule({{U(2024, 7, 3, 9), U(2024, 7, 3, 10)}}, RepeatFrequencyWeekly, 1, {1, 3});
  // The first range's Wednesday is a listed day, so amendTime keeps it as the base for an earlier
  // time instead of going back to Monday. The next base is five days on, 8 July.
  EXPECT_FALSE(weekly.Contains(U(2024, 7, 1, 9, 30)));
  EXPECT_TRUE(weekly.Contains(U(2024, 7, 8, 9, 30)));
  auto next = weekly.NextRange(U(2024, 6, 30, 12));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Start, U(2024, 7, 3, 9));
  next = weekly.NextRange(U(2024, 7, 1, 12));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Start, U(2024, 7, 3, 9));
  // The first range is offered from the stored list and met again at the start of the walk. It
  // appears once because enumerate drops a start it already has.
  auto [all, full] = weekly.AllRanges(TimeRange{U(2024, 6, 1, 0), U(2024, 7, 11, 0)});
  EXPECT_EQ(Texts(all),
            "2024-07-03T09:00:00Z/2024-07-03T10:00:00Z 2024-07-08T09:00:00Z/2024-07-08T10:00:00Z "
            "2024-07-10T09:00:00Z/2024-07-10T10:00:00Z ");
  EXPECT_FALSE(full);

  // A long second range: the Monday occurrence that would reach past the first
  // range's start is not one either.
  TimeControl longer = Rule({{U(2024, 7, 3, 9), U(2024, 7, 3, 10)}, {U(2024, 7, 3, 20), U(2024, 7, 5, 20)}},
                            RepeatFrequencyWeekly, 1, {1, 3});
  // The base for this time is Monday 1 July, the first listed day of that week. Its second
  // occurrence would run from 1 July 20:00 to 3 July 20:00 and contain noon on the 3rd, but it
  // starts before the first range and is skipped.
  EXPECT_FALSE(longer.Contains(U(2024, 7, 3, 12)));
  // Found one step later: the walk moves from the Monday base to Wednesday 3 July, whose second
  // range starts at 20:00.
  EXPECT_TRUE(longer.Contains(U(2024, 7, 3, 21)));
  EXPECT_EQ(longer.AllRanges(TimeRange{U(2024, 7, 3, 11), U(2024, 7, 3, 13)}), RangeList{});

  TimeControl monthly = Rule({{U(2024, 7, 15, 9), U(2024, 7, 15, 10)}}, RepeatFrequencyMonthly, 1, {1, 15});
  EXPECT_FALSE(monthly.Contains(U(2024, 7, 1, 9, 30)));
  EXPECT_TRUE(monthly.Contains(U(2024, 8, 1, 9, 30)));
  auto [cut, _] = monthly.Intersects(TimeRange{U(2024, 6, 1, 0), U(2024, 8, 2, 0)});
  EXPECT_EQ(Texts(cut),
            "2024-07-15T09:00:00Z/2024-07-15T10:00:00Z 2024-08-01T09:00:00Z/2024-08-01T10:00:00Z ");
}

TEST(TimeControl, WindowFromInsideTwoRanges) {
  for (const NamedZone& z : Zones()) {
    SCOPED_TRACE(z.label);
    TimeControl tc = Rule({{L(z.loc, 2024, 1, 2, 9), L(z.loc, 2024, 1, 2, 10, 30)},
                           {L(z.loc, 2024, 1, 2, 9, 30), L(z.loc, 2024, 1, 2, 11)}},
                          RepeatFrequencyDaily, 1);
    const TimeRange window{L(z.loc, 2024, 1, 2, 10), L(z.loc, 2024, 1, 2, 12)};
    auto [cut, cut_full] = tc.Intersects(window);
    // Cut to the window, both ranges start at 10:00. The second then counts as a repeat of a known
    // start and is dropped, although it ends half an hour later.
    ASSERT_EQ(cut.size(), 1u) << Texts(cut);
    EXPECT_EQ(cut[0].Start, L(z.loc, 2024, 1, 2, 10));
    EXPECT_EQ(cut[0].End, L(z.loc, 2024, 1, 2, 10, 30));
    EXPECT_TRUE(cut[0].Start.Loc() == z.loc);
    EXPECT_FALSE(cut_full);
    auto [all, all_full] = tc.AllRanges(window);
    // Uncut, the ranges keep their starts of 09:00 and 09:30, so both are listed. The duplicate
    // check looks at what is returned, not at the occurrence behind it.
    ASSERT_EQ(all.size(), 2u) << Texts(all);
    EXPECT_EQ(all[0].Start, L(z.loc, 2024, 1, 2, 9));
    EXPECT_EQ(all[1].Start, L(z.loc, 2024, 1, 2, 9, 30));
    EXPECT_EQ(all[1].End, L(z.loc, 2024, 1, 2, 11));
    EXPECT_FALSE(all_full);
  }
  TimeControl tc = Rule({{U(2024, 1, 2, 9), U(2024, 1, 2, 10)}}, RepeatFrequencyDaily, 1);
  EXPECT_EQ(tc.Intersects(std::nullopt), RangeList{});
  EXPECT_EQ(tc.AllRanges(std::nullopt), RangeList{});
}

TEST(TimeControl, EnumerationStopsAtTheCapTheLimitOrTheEndOfRepetition) {
  for (const NamedZone& z : Zones()) {
    SCOPED_TRACE(z.label);
    const TimeRange first{L(z.loc, 2024, 1, 1, 9), L(z.loc, 2024, 1, 1, 10)};
    const TimeRange open{L(z.loc, 2024, 1, 1, 0), Time()};

    // No end anywhere: 100 occurrences and the flag.
    TimeControl daily = Rule({first}, RepeatFrequencyDaily, 1);
    auto [capped, full] = daily.AllRanges(open);
    ASSERT_EQ(capped.size(), 100u);
    EXPECT_TRUE(full);
    // Counted in spans rather than written as 9 April 09:00, since an absolute daily rule steps by
    // 24 hours: where a zone has changed its clocks by then, the local reading is 10:00.
    EXPECT_EQ(capped.back().Start, first.Start.Add(kDay * 99));

    // A window end.
    auto [windowed, windowed_full] = daily.Intersects(TimeRange{open.Start, L(z.loc, 2024, 1, 5, 9, 30)});
    // One occurrence for each day from the 1st to the 5th. The last starts at 09:00 and is cut at
    // the window's end, 09:30.
    ASSERT_EQ(windowed.size(), 5u) << Texts(windowed);
    EXPECT_EQ(windowed.back().End, L(z.loc, 2024, 1, 5, 9, 30).In(z.loc));
    EXPECT_FALSE(windowed_full);

    // The end of repetition ends a window without end at the period whose base
    // passes it; every occurrence of the period before is offered, also one that
    // starts after that end.
    TimeControl ended = Rule({first, {L(z.loc, 2024, 1, 1, 11), L(z.loc, 2024, 1, 1, 12)}},
                             RepeatFrequencyDaily, 1, {}, false, L(z.loc, 2024, 1, 10, 9, 30));
    auto [until, until_full] = ended.AllRanges(open);
    // Ten days of two ranges. On 10 January the base, 09:00, is not after the end at 09:30, so the
    // 11:00 range is still offered; the base of the 11th stops the walk.
    ASSERT_EQ(until.size(), 20u) << Texts(until);
    EXPECT_EQ(until.back().Start, L(z.loc, 2024, 1, 10, 11).In(z.loc));
    EXPECT_FALSE(until_full);
    auto next = ended.NextRange(L(z.loc, 2024, 1, 10, 10));
    // NextRange is stricter than the enumeration: it compares the start of each occurrence with
    // the end of repetition, so the 11:00 range listed above is refused here.
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), ErrNoValidRange);

    // A once-only rule hands back its ranges inside the window, without the flag.
    std::vector<TimeRange> hundred;
    // Exactly as many ranges as the cap allows. The flag stays false because only the walk over
    // periods sets it, and a once-only rule returns before that walk.
    for (int i = 0; i < 100; ++i)
      hundred.push_back({first.Start.Add(kHour * i), first.Start.Add(kHour * i + kMinute)});
    TimeControl once = Rule(hundred, RepeatFrequencyOnlyOnce, 0);
    auto [ranges, once_full] = once.Intersects(open);
    EXPECT_EQ(ranges.size(), 100u);
    EXPECT_FALSE(once_full);
  }
}

TEST(TimeControl, FloatingEnumerationAnswersInTheWindowsZone) {
  TimeControl floating = Rule({{U(2024, 3, 29, 9), U(2024, 3, 29, 17)}}, RepeatFrequencyDaily, 1, {}, true);
  const Location berlin = Zone("Europe/Berlin");
  auto [ranges, full] = floating.Intersects(TimeRange{L(berlin, 2024, 3, 29, 12), L(berlin, 2024, 4, 1, 10)});
  // The offset changes on 31 March while the readings stay 09:00 to 17:00. The first range is cut
  // at the window's start and the last at its end.
  EXPECT_EQ(Texts(ranges),
            "2024-03-29T12:00:00+01:00/2024-03-29T17:00:00+01:00 "
            "2024-03-30T09:00:00+01:00/2024-03-30T17:00:00+01:00 "
            "2024-03-31T09:00:00+02:00/2024-03-31T17:00:00+02:00 "
            "2024-04-01T09:00:00+02:00/2024-04-01T10:00:00+02:00 ");
  EXPECT_FALSE(full);
}

// A daily rule whose one range has no end, a window without end, no end of
// repetition: the stored range is offered, no later period offers one, and the
// walk gives up instead of running for ever.
TEST(TimeControl, OpenRangeWithoutAnyEndStillEnds) {
  TimeControl tc = Rule({{U(2024, 1, 1, 9), Time()}}, RepeatFrequencyDaily, 1);
  const TimeRange window{U(2024, 1, 5, 0), Time()};
  // With no end to stop at and no cap reached, only the idle limit ends the walk, after 100000
  // periods in a row that add nothing. The later AllRanges call takes the same long way.
  auto [cut, cut_full] = tc.Intersects(window);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Start, U(2024, 1, 5, 0));
  EXPECT_TRUE(cut[0].End.IsZero());
  EXPECT_FALSE(cut_full);
  auto [all, all_full] = tc.AllRanges(window);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Start, U(2024, 1, 1, 9));
  EXPECT_TRUE(all[0].End.IsZero());
  EXPECT_FALSE(all_full);
  // Later occurrences contain nothing.
  EXPECT_FALSE(tc.Contains(U(2024, 1, 2, 10)));
}

// A month search that fails ends the walk and drops what was collected.
TEST(TimeControl, FailedMonthSearch) {
  // 29 February every 25 years: within 12 steps only century years are leap candidates, none leap.
  TimeControl tc = Rule({{U(2000, 2, 29, 10), U(2000, 2, 29, 11)}}, RepeatFrequencyMonthly, 300, {29});
  // 300 months are 25 years, so the twelve tries run from 2025 to 2300. The multiples of four
  // among them are 2100, 2200 and 2300, which are not leap years. The listed day 29 is needed
  // here: without indexes the step would fall back to one month on instead of failing.
  EXPECT_TRUE(tc.Contains(U(2000, 2, 29, 10, 30)));
  auto next = tc.NextRange(U(2000, 3, 1, 0));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), ErrTimeNotInvolved);
  // The stored range lies in the window and was collected first, yet the result is empty: a step
  // without a next base discards the list.
  EXPECT_EQ(tc.AllRanges(TimeRange{U(2000, 1, 1, 0), Time()}), RangeList{});
}

TEST(TimeControl, HugeIntervalsNeitherOverflowNorHang) {
  // Large enough that multiplying it by a day or by a second month step would overflow without
  // saturation.
  const int64_t huge = int64_t{1} << 62;
  const TimeRange first{U(2024, 1, 1, 9), U(2024, 1, 1, 10)};
  for (int64_t f : {1, 2, 3}) {
    SCOPED_TRACE(f);
    TimeControl tc = Rule({first}, static_cast<RepeatFrequency>(f), huge, {});
    EXPECT_TRUE(tc.Contains(U(2024, 1, 1, 9, 30)));
    EXPECT_FALSE(tc.Contains(U(2030, 1, 2, 9, 30)));
    auto next = tc.NextRange(U(2024, 1, 1, 9));
    ASSERT_TRUE(next.has_value());
    // Only the direction is checked, because the loop covers month steps too, which do not land
    // where the saturated daily and weekly ones do.
    EXPECT_TRUE(next->Start.After(first.Start));
    auto [all, full] = tc.AllRanges(TimeRange{first.Start, Time()});
    EXPECT_FALSE(all.empty());
  }
  // Daily and weekly steps saturate at a span's bound: about 292 years on.
  TimeControl daily = Rule({first}, RepeatFrequencyDaily, huge);
  EXPECT_EQ(daily.NextRange(U(2024, 1, 1, 9))->Start, first.Start.Add(Span::Max()));
  // A far query is reached in one jump, however far.
  TimeControl every = Rule({first}, RepeatFrequencyDaily, 1);
  EXPECT_TRUE(every.Contains(U(9999, 12, 31, 9, 30)));
  EXPECT_EQ(every.NextRange(U(9999, 12, 30, 12))->Start, U(9999, 12, 31, 9));
  // At the end of time the base stops moving: the walks end instead of spinning.
  const Time end_of_time = Time::FromUnix(std::numeric_limits<int64_t>::max());
  auto none = every.NextRange(end_of_time);
  ASSERT_FALSE(none.has_value());
  // The lookup recognises the end of time by NextBase returning the base it was given. Without
  // that comparison it would repeat the same period endlessly.
  EXPECT_EQ(none.error(), ErrTimeNotInvolved);
  auto [last, last_full] = every.AllRanges(TimeRange{end_of_time.Add(kDay * -3), Time()});
  // The enumeration does not compare bases. Once the base stands still its occurrence has a known
  // start and adds nothing, so the idle limit ends the walk and the ranges found before are kept.
  EXPECT_FALSE(last.empty());
  EXPECT_FALSE(last_full);
}

TEST(TimeRange, IntersectAndContains) {
  const Time a = U(2024, 1, 1, 9), b = U(2024, 1, 1, 10), c = U(2024, 1, 1, 11), d = U(2024, 1, 1, 12);
  struct Case {
    TimeRange x, y;
    std::optional<TimeRange> want;
  };
  // Ranges that merely touch overlap in one instant, as both ends belong to a range: 09:00 to
  // 10:00 and 10:00 to 11:00 give 10:00 to 10:00. An open end yields to the other range's end.
  const Case cases[] = {
      {{a, c}, {b, d}, TimeRange{b, c}},           {{a, b}, {c, d}, std::nullopt},
      {{a, b}, {b, c}, TimeRange{b, b}},           {{a, Time()}, {b, c}, TimeRange{b, c}},
      {{a, c}, {b, Time()}, TimeRange{b, c}},      {{Time(), Time()}, {b, c}, TimeRange{b, c}},
      {{a, b}, {Time(), Time()}, TimeRange{a, b}},
  };
  for (const Case& k : cases) {
    auto got = k.x.Intersect(k.y);
    // Fatal, so the contents are compared only when both sides agree on whether there is an
    // overlap.
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (got) {
      EXPECT_EQ(got->Start, k.want->Start);
      EXPECT_EQ(got->End, k.want->End);
    }
  }
  EXPECT_TRUE((TimeRange{a, Time()}).Contains(U(3000, 1, 1, 0)));
  EXPECT_FALSE((TimeRange{a, b}).Contains(U(2024, 1, 1, 8)));
  EXPECT_TRUE((TimeRange{Time(), a}).IsValid());
  EXPECT_FALSE((TimeRange{b, a}).IsValid());
}

TEST(TimeControl, CalendarParts) {
  EXPECT_EQ(nextAvailableMonth(U(2023, 1, 31, 9), 1), U(2023, 3, 31, 9));
  EXPECT_EQ(nextAvailableMonth(U(2024, 2, 29, 9), 12), U(2028, 2, 29, 9));
  EXPECT_EQ(nextAvailableMonth(U(2024, 12, 15, 9), 1), U(2025, 1, 15, 9));
  // Twelve failures: one calendar month on, normalised.
  EXPECT_EQ(nextAvailableMonth(U(2000, 2, 29, 9), 300), U(2000, 3, 29, 9));

  // amendTime: the base of the period a target falls into.
  const Time anchor = U(2024, 1, 1, 9);
  // Bases lie three days apart: 1, 4, 7 and 10 January at 09:00. One minute before the last of
  // them still belongs to the 7th, and the exact moment belongs to the 10th.
  EXPECT_EQ(amendTime(anchor, U(2024, 1, 10, 8, 59), RepeatFrequencyDaily, 3, {}), U(2024, 1, 7, 9));
  EXPECT_EQ(amendTime(anchor, U(2024, 1, 10, 9), RepeatFrequencyDaily, 3, {}), U(2024, 1, 10, 9));
  EXPECT_EQ(amendTime(anchor, U(2023, 1, 1, 0), RepeatFrequencyDaily, 3, {}), anchor);
  // 2024-01-01 is a Monday; with Wednesday listed the week's base is that Wednesday.
  EXPECT_EQ(amendTime(anchor, U(2024, 1, 20, 0), RepeatFrequencyWeekly, 2, {3}), U(2024, 1, 17, 9));
  // A target before the anchor still moves the base when the anchor's own weekday is not listed.
  // In the next check Monday is listed, so the anchor is returned as it is.
  EXPECT_EQ(amendTime(anchor, U(2023, 1, 1, 0), RepeatFrequencyWeekly, 2, {3}), U(2024, 1, 3, 9));
  EXPECT_EQ(amendTime(anchor, U(2023, 1, 1, 0), RepeatFrequencyWeekly, 2, {1}), anchor);
  EXPECT_EQ(amendTime(anchor, U(2024, 5, 20, 0), RepeatFrequencyMonthly, 2, {}), U(2024, 5, 1, 9));
  // A month base equal to the target ends the walk one step early; the lookups step on from there.
  EXPECT_EQ(amendTime(anchor, U(2024, 5, 1, 9), RepeatFrequencyMonthly, 2, {}), U(2024, 3, 1, 9));
  EXPECT_EQ(amendTime(anchor, U(2024, 5, 20, 0), RepeatFrequencyOnlyOnce, 2, {}), anchor);

  std::vector<TimeRange> ranges{{U(2024, 3, 31, 2, 30), Time()}};
  // 02:30 does not exist in Berlin on this date, as the clock jumps from 02:00 to 03:00. The
  // reading is carried an hour forward to 03:30 summer time, which is 01:30Z, so a floating time
  // in the gap does not keep its clock reading.
  formatTime(ranges, Zone("Europe/Berlin"), true);
  EXPECT_EQ(ranges[0].Start.String(), "2024-03-31T03:30:00+02:00");
  EXPECT_TRUE(ranges[0].End.IsZero());
  // With ignore false the instant is kept and only its zone changes, so this does not bring back
  // the original 02:30.
  formatTime(ranges, Location::UTC(), false);
  EXPECT_EQ(ranges[0].Start.String(), "2024-03-31T01:30:00Z");
}

}  // namespace
}  // namespace zerra::tbrc
