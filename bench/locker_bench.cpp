// Lock/unlock pairs per second of the in-process named-lock table, against a bare
// std::mutex as the floor. The 100000-name case runs past the table size at which
// unused entries are swept, so it includes the sweeps.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "modules/locker/providers.h"

namespace {

using zerra::locker::sLock;

std::vector<std::string> Names(int n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (int i = 0; i < n; i++) names.push_back("node-" + std::to_string(i));
  return names;
}

void BM_UncontendedPairs(benchmark::State& state) {
  const auto names = Names(static_cast<int>(state.range(0)));
  sLock locks;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& name = names[i++ % names.size()];
    locks.Lock(name, nullptr);
    locks.Unlock(name, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(names.size()) + " distinct names, one thread");
}
BENCHMARK(BM_UncontendedPairs)->Arg(1)->Arg(1000)->Arg(100000);

void BM_ContendedName(benchmark::State& state) {
  static sLock locks;
  for (auto _ : state) {
    locks.Lock("topology", nullptr);
    locks.Unlock("topology", nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("one name, " + std::to_string(state.threads()) + " threads");
}
BENCHMARK(BM_ContendedName)->Threads(1)->Threads(8)->UseRealTime();

// The floor to compare with: a plain mutex, which only its owner may unlock.
void BM_StdMutexBaseline(benchmark::State& state) {
  static std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    mu.unlock();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("std::mutex, " + std::to_string(state.threads()) + " threads");
}
BENCHMARK(BM_StdMutexBaseline)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
