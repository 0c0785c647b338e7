// Time-range rule queries against the distance from the rule's first range to
// the query. Daily and weekly rules jump to the query's period in one step, so
// "anchor:30y" should cost about what "anchor:1d" does; monthly rules walk month
// by month from the first range, and the gap between their two figures is what
// that walk costs over 30 years.
#include <benchmark/benchmark.h>

#include <string>

#include "modules/tbrc/control.h"

namespace {

using namespace zerra::tbrc;

const Time kQuery = Time::Date(2024, 6, 12, 12, 0, 0, 0, Location::UTC());

// A rule of 09:00 to 17:00 first held a day or 30 years before the query.
TimeControl MakeRule(int64_t frequency, bool thirty_years) {
  const Time day = thirty_years ? kQuery.AddDate(-30, 0, 0) : kQuery.AddDate(0, 0, -1);
  const Civil c = day.Fields();
  const Time start = Time::Date(c.year, c.month, c.day, 9, 0, 0, 0, Location::UTC());
  std::vector<int64_t> indexes;
  if (frequency == RepeatFrequencyWeekly) indexes = {1, 3, 5};
  auto tc = InitTimeControl({{start, start.Add(kHour * 8)}}, static_cast<RepeatFrequency>(frequency), Time(),
                            1, indexes, false);
  return *tc;
}

void Label(benchmark::State& state) {
  static const char* kNames[] = {"", "daily", "weekly", "monthly"};
  state.SetLabel(std::string(kNames[state.range(0)]) + (state.range(1) ? " anchor:30y" : " anchor:1d"));
}

void BM_Contains(benchmark::State& state) {
  TimeControl tc = MakeRule(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(tc.Contains(kQuery));
  Label(state);
}

void BM_NextRange(benchmark::State& state) {
  TimeControl tc = MakeRule(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(tc.NextRange(kQuery));
  Label(state);
}

// A window of one week: 7 daily, 3 weekly or 1 monthly occurrence.
void BM_Intersects(benchmark::State& state) {
  TimeControl tc = MakeRule(state.range(0), state.range(1));
  const TimeRange week{kQuery, kQuery.Add(kDay * 7)};
  for (auto _ : state) benchmark::DoNotOptimize(tc.Intersects(week));
  Label(state);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t f : {1, 2, 3})
    for (int64_t far : {0, 1}) b->Args({f, far});
}

BENCHMARK(BM_Contains)->Apply(Args);
BENCHMARK(BM_NextRange)->Apply(Args);
BENCHMARK(BM_Intersects)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
