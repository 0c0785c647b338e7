// The displayed topology and the visible forest, answered from memory.
//
// A root with 1,000 display networks (each "campus" with one "building" below it),
// 10,000 nodes spread over them and 20,000 links between random nodes.
// BM_NetworkByID/0 asks for the root without a tier (the 1,000 campuses are the
// display networks); BM_NetworkByID/1 cuts at "building" (the 1,000 buildings are).
// BM_NetworkTopoAll answers a caller with an access of service "zerra" (snapshots of
// every network and node). Each prints calls per second, p50/p90/p99 latency and
// the size of the answer (display links; nodes); the goal for a read is a p99 under
// 5 ms (5000 us).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using SteadyClock = std::chrono::steady_clock;
using structs::Network;

constexpr int kDisplay = 1000, kNodes = 10000, kLinks = 20000;

// A started server whose inventory is entered into memory as start-up would load it.
class Forest {
 public:
  Forest() {
    core_.conf.Network.MaxTreeDepth = 100;
    core_.conf.Network.DefaultRootNetwork = "";
    auto srv = core_.Start();
    if (!srv) {
      error_ = srv.error().Message();
      return;
    }
    srv_ = *srv;
    Build();
  }

  const std::string& error() const { return error_; }
  ZERRAServer& srv() { return *srv_; }
  static constexpr const char* kRoot = "root";

 private:
  void Build() {
    std::vector<Network> nets{{.ID = kRoot, .Name = "root", .RootID = kRoot}};
    for (int i = 0; i < kDisplay; ++i) {
      const std::string campus = "campus-" + std::to_string(i), building = "building-" + std::to_string(i);
      nets[0].SubNetworks.push_back(campus);
      nets.push_back({.ID = campus,
                      .Name = campus,
                      .ParentID = kRoot,
                      .RootID = kRoot,
                      .Location = structs::Location{.Tier = "campus", .Address = "a" + std::to_string(i)},
                      .SubNetworks = {building}});
      nets.push_back({.ID = building,
                      .Name = building,
                      .ParentID = campus,
                      .RootID = kRoot,
                      .Location = structs::Location{.Tier = "building"}});
    }
    std::vector<std::string> nodeIDs;
    for (int i = 0; i < kNodes; ++i) {
      // Half in the campuses, half in their buildings.
      Network& home = nets[1 + (i % (2 * kDisplay))];
      structs::Node n{.ID = "node-" + std::to_string(i),
                      .Name = "node" + std::to_string(i),
                      .Type = "server",
                      .NetworkID = home.ID,
                      .RootID = kRoot};
      home.SubNodes.push_back(n.ID);
      nodeIDs.push_back(n.ID);
      srv_->nodes.Set(n.ID, std::make_shared<const structs::Node>(n));
    }
    for (const Network& n : nets) srv_->networks.Set(n.ID, std::make_shared<const Network>(n));
    srv_->roots.store(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{kRoot}));

    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, nodeIDs.size() - 1);
    for (int made = 0; made < kLinks;) {
      const std::string& a = nodeIDs[pick(rng)];
      const std::string& b = nodeIDs[pick(rng)];
      auto peers = srv_->linkPairs.Get(a);
      if (a == b || (peers && (*peers)->Has(b))) continue;
      const std::string id = "link-" + std::to_string(made++);
      srv_->links.Set(id, std::make_shared<const structs::Link>(
                              structs::Link{.ID = id, .Bandwidth = 10, .NodePair = {{{a, ""}, {b, ""}}}}));
      utils::SetNestedCMap(srv_->linkPairs, a, b, id);
      utils::SetNestedCMap(srv_->linkPairs, b, a, id);
    }
  }

  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
  std::string error_;
};

// Built once by main for every benchmark, and finished before main returns.
Forest* shared = nullptr;

template <class F>
void Measure(benchmark::State& state, F&& call) {
  Forest& f = *shared;
  if (!f.error().empty()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  std::vector<double> us;
  size_t answered = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    answered = call(f.srv());
    benchmark::DoNotOptimize(answered);
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answer_entries"] = static_cast<double>(answered);
  bench::Report(state, "call", us);
}

void BM_NetworkByID(benchmark::State& state) {
  const std::string tier = state.range(0) ? "building" : "";
  Measure(state, [&](ZERRAServer& srv) {
    auto topo = srv.GetNetworkByID(Forest::kRoot, tier);
    return topo ? topo->links.size() : 0;
  });
  state.SetLabel(tier.empty() ? "no tier: 1k display networks; goal p99 < 5000 us"
                              : "tier building: 1k display networks; goal p99 < 5000 us");
}

void BM_NetworkTopoAll(benchmark::State& state) {
  structs::User caller;
  caller.Accesses.push_back({.Service = "zerra"});
  Measure(state, [&](ZERRAServer& srv) { return srv.GetNetworkTopo(caller).nodes.size(); });
  state.SetLabel("access of service zerra: snapshots of 2k networks, 10k nodes; goal p99 < 5000 us");
}

BENCHMARK(BM_NetworkByID)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NetworkTopoAll)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int RunWithForest() {
  Forest forest;
  shared = &forest;
  benchmark::RunSpecifiedBenchmarks();
  shared = nullptr;
  return 0;
}

}  // namespace zerra::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int rc = zerra::server::RunWithForest();
  benchmark::Shutdown();
  return rc;
}
