// Inventory look-ups at fleet size, on an unstarted server filled in memory:
//
// BM_NodeNameCheck/<nodes>: the name check of a node creation or rename in one root
// tree of 100,000 nodes (a free name, the worst case).
// BM_GroupLookupsOfPush/<members>: the group look-ups the configuration push after a
// group change makes, one per member, for a group of 10,000 members among 100
// further groups of 100 members; "ms_per_change" is the total for one change.
// BM_NetworkLookup/<networks>: the network look-up by id among 1,000 networks.
// BM_SubscribeStall/<nodes>: the longest wait of a broadcast for the registry of
// plug-in queues while a plug-in subscribes over 100,000 nodes ("stall_ms").
//
// Each figure is compared against the 5 ms p99 goal of a read; none grows with the
// fleet once the inventory keeps its indexes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller/server/node_stream.h"
#include "controller/server/server.h"

namespace zerra::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<ZERRAServer> Server() {
  auto conf = std::make_shared<config::Conf>();
  conf->ServiceNode.StateChangeBuffer = 100000;
  conf->Network.MaxTreeDepth = 100;
  return std::make_shared<ZERRAServer>(conf, Options{.TaskPoolSize = 2});
}

std::string NodeID(int i) { return "node-" + std::to_string(i) + "-0000-0000-0000-000000000000"; }

// Root "net-r" with sub-network "net-a" holding `n` nodes.
void Fill(ZERRAServer& srv, int n) {
  structs::Network root{.ID = "net-r", .Name = "R", .RootID = "net-r", .SubNetworks = {"net-a"}};
  structs::Network a{.ID = "net-a", .Name = "A", .ParentID = "net-r", .RootID = "net-r"};
  for (int i = 0; i < n; ++i) {
    structs::Node node{.ID = NodeID(i),
                       .Name = "name-" + std::to_string(i),
                       .Type = "server",
                       .NetworkID = "net-a",
                       .RootID = "net-r",
                       .ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline}};
    a.SubNodes.push_back(node.ID);
    srv.nodes.Set(a.SubNodes.back(), std::make_shared<const structs::Node>(std::move(node)));
  }
  srv.networks.Set("net-r", std::make_shared<const structs::Network>(std::move(root)));
  srv.networks.Set("net-a", std::make_shared<const structs::Network>(std::move(a)));
}

void BM_NodeNameCheck(benchmark::State& state) {
  auto srv = Server();
  Fill(*srv, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(srv->checkNodeNameExistsInNetwork("free-name", "net-r"));
  state.SetLabel(std::to_string(state.range(0)) + " nodes in one root tree");
}
BENCHMARK(BM_NodeNameCheck)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_GroupLookupsOfPush(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  constexpr int kOthers = 100, kOtherSize = 100;
  auto srv = Server();
  Fill(*srv, members + kOthers * kOtherSize);
  structs::NodeGroup big{.ID = "g-big", .NetworkID = "net-a", .Service = "alpha", .Name = "big"};
  for (int i = 0; i < members; ++i) big.Nodes.push_back(NodeID(i));
  srv->nodeGroups.Set(big.ID, std::make_shared<const structs::NodeGroup>(big));
  for (int g = 0; g < kOthers; ++g) {
    structs::NodeGroup other{.ID = "g-" + std::to_string(g), .NetworkID = "net-a", .Service = "beta"};
    for (int i = 0; i < kOtherSize; ++i) other.Nodes.push_back(NodeID(members + g * kOtherSize + i));
    const std::string id = other.ID;
    srv->nodeGroups.Set(id, std::make_shared<const structs::NodeGroup>(std::move(other)));
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    for (const std::string& id : big.Nodes) benchmark::DoNotOptimize(srv->getNodeGroupsUnderNode("", id));
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["ms_per_change"] = ms[ms.size() / 2];
  state.SetLabel(std::to_string(members) + "-member group, one look-up per member");
}
BENCHMARK(BM_GroupLookupsOfPush)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_NetworkLookup(benchmark::State& state) {
  auto srv = Server();
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    const std::string id = "net-" + std::to_string(i);
    srv->networks.Set(id, std::make_shared<const structs::Network>(
                              structs::Network{.ID = id, .Name = id, .RootID = id}));
  }
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(srv->getNetworkByID("net-" + std::to_string(i++ % n)));
  state.SetLabel(std::to_string(n) + " networks");
}
BENCHMARK(BM_NetworkLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SubscribeStall(benchmark::State& state) {
  auto srv = Server();
  Fill(*srv, static_cast<int>(state.range(0)));
  std::vector<double> stalls;
  for (auto _ : state) {
    std::atomic<bool> done{false}, started{false};
    double worst = 0;
    std::thread broadcaster([&] {
      started = true;
      while (!done) {
        const auto t0 = SteadyClock::now();
        { std::shared_lock g(srv->stateChannelsLock); }
        worst = std::max(worst, std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      }
    });
    while (!started) std::this_thread::yield();
    auto queue = srv->subscribeNodeStateChanges("alpha");
    done = true;
    broadcaster.join();
    benchmark::DoNotOptimize(queue);
    stalls.push_back(worst);
    std::unique_lock g(srv->stateChannelsLock);
    srv->stateChannels.erase("alpha");
  }
  std::sort(stalls.begin(), stalls.end());
  state.counters["stall_ms"] = stalls.back();
  state.SetLabel(std::to_string(state.range(0)) + " nodes; longest registry wait of a broadcast");
}
BENCHMARK(BM_SubscribeStall)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
