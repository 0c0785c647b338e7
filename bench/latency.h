// Latency samples of a benchmark as counters: items per second and percentiles.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zerra::bench {

// Microseconds at the given share of the sorted samples.
inline double Percentile(std::vector<double>& us, double share) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, static_cast<size_t>(share * static_cast<double>(us.size())))];
}

inline void Report(benchmark::State& state, const char* what, std::vector<double>& us) {
  double total = 0;
  for (double v : us) total += v;
  const std::string w(what);
  state.counters[w + "_per_s"] = total > 0 ? static_cast<double>(us.size()) * 1e6 / total : 0;
  state.counters[w + "_p50_us"] = Percentile(us, 0.50);
  state.counters[w + "_p90_us"] = Percentile(us, 0.90);
  state.counters[w + "_p99_us"] = Percentile(us, 0.99);
}

}  // namespace zerra::bench
