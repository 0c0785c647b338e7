// Enrollment tokens: findNodeByEnrollmentToken through the token-hash index at 1k
// and 20k live tokens, beside a scan that hashes the offered text once per node with
// a live token (BM_FindByTokenScan, the same answer without the index); mints per
// second through the store stand-in; one sweep pass over 100k nodes.
//
// Both look-ups print "enroll_20k_seconds": the CPU seconds of enrolling 20,000
// nodes one after the other, each fetch looking its token up among the tokens still
// live (the index: 20,000 look-ups; the scan: on average half the fleet per fetch).
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <string>

#include "controller/server/server.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;

constexpr double kEnrolled = 20000;

struct Fleet {
  FakeClock clock;
  std::shared_ptr<ZERRAServer> srv = std::make_shared<ZERRAServer>(
      std::make_shared<const config::Conf>(), Options{.clock = &clock, .TaskPoolSize = 1});
  std::vector<std::string> texts;
  explicit Fleet(int n) {
    for (int i = 0; i < n; ++i) {
      auto t = newEnrollmentToken(1h, "", clock.Now()).value();
      const std::string id = "node-" + std::to_string(i);
      structs::Node node;
      node.ID = id;
      node.EnrollmentToken = t.Record;
      node.EnrollmentState = commonapi::EnrollmentStateTokenIssued;
      srv->nodes.Set(id, std::make_shared<const structs::Node>(std::move(node)));
      texts.push_back(std::move(t.Text));
    }
  }
};

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_FindByTokenIndex(benchmark::State& state) {
  Fleet fleet(static_cast<int>(state.range(0)));
  const std::string text = fleet.texts[fleet.texts.size() / 2];
  const double cpu = ThreadCPUSeconds();
  for (auto _ : state) {
    auto node = fleet.srv->findNodeByEnrollmentToken(text);
    if (!node) state.SkipWithError("not found");
    benchmark::DoNotOptimize(node);
  }
  const double perLookUp = (ThreadCPUSeconds() - cpu) / double(state.iterations());
  state.counters["enroll_20k_seconds"] = perLookUp * kEnrolled;
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("one hash, token-hash index");
}
BENCHMARK(BM_FindByTokenIndex)->Arg(1000)->Arg(20000);

// Every node with a live token: hash the offered text and compare, first match wins.
void BM_FindByTokenScan(benchmark::State& state) {
  Fleet fleet(static_cast<int>(state.range(0)));
  const std::string text = fleet.texts[fleet.texts.size() / 2];
  const double cpu = ThreadCPUSeconds();
  for (auto _ : state) {
    const Time now = fleet.clock.Now();
    std::shared_ptr<const structs::Node> found;
    fleet.srv->nodes.ForEach([&](const std::string&, const std::shared_ptr<const structs::Node>& node) {
      if (!found && tokenMatches(node->EnrollmentToken, text, now)) found = node;
    });
    if (!found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
  // A full scan costs this at the current fleet size; a fetch during a sequential
  // enrollment of 20,000 nodes meets half of them still live on average.
  const double perScan = (ThreadCPUSeconds() - cpu) / double(state.iterations());
  const double perToken = perScan / double(state.range(0));
  state.counters["enroll_20k_seconds"] = perToken * kEnrolled * (kEnrolled + 1) / 2;
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("one hash per live token");
}
BENCHMARK(BM_FindByTokenScan)->Arg(1000)->Arg(20000);

// A mint with its store write on the in-process store stand-in.
void BM_Mint(benchmark::State& state) {
  testing::CoreFixture core;
  core.conf.ServiceNode.Enrollment.DefaultTokenTTL = 24h;
  structs::Node node;
  node.ID = "node-1";
  if (core.Seed(std::vector<structs::Node>{node})) state.SkipWithError("seed failed");
  auto srv = core.Start();
  if (!srv) {
    state.SkipWithError("start failed");
    return;
  }
  for (auto _ : state) {
    auto t = (*srv)->MintEnrollmentToken("node-1", 0s, "");
    if (!t) state.SkipWithError("mint failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("mints, each with its store write");
}
BENCHMARK(BM_Mint)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A pass over 100k nodes with live tokens: the candidate scan, nothing to lower.
void BM_SweepPass(benchmark::State& state) {
  Fleet fleet(static_cast<int>(state.range(0)));
  for (auto _ : state) fleet.srv->sweepEnrollmentExpiry();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("nodes scanned");
}
BENCHMARK(BM_SweepPass)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
