// Node groups and subtree statistics at fleet size.
//
// BM_StatsOfNetwork, BM_NodeStats, BM_ServiceStats: the three statistics calls on a
// subtree of 10k nodes with 20k links and 1k groups, as calls per second and the p99
// of one call against the goal of a 5 ms p99 for a read ("p99_ms" vs "goal_p99_ms").
//
// BM_UpdateNodeGroup: a change of a group with 1k and 10k members, timed until every
// member was sent its configuration, with the peak number of threads of the process
// while it runs ("peak_threads"), which the task pool bounds whatever the member count
// ("pool_threads").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/thread_peak.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

constexpr int kNodes = 10'000;
constexpr int kNetworks = 100;
constexpr int kGroups = 1'000;
constexpr int kServices = 10;

using Clock = std::chrono::steady_clock;

std::string NodeID(int i) {
  return "node-" + std::to_string(i);
}

// Root "root" with kNetworks sub-networks of kNodes/kNetworks nodes each; every
// node linked to its next and its seventh neighbour; groups of ten nodes, spread
// over kServices services.
struct Fleet {
  FakeClock clock;
  std::shared_ptr<ZERRAServer> srv = std::make_shared<ZERRAServer>(
      std::make_shared<const config::Conf>(), Options{.clock = &clock, .TaskPoolSize = 1});

  Fleet() {
    structs::Network root{.ID = "root", .Name = "root"};
    for (int s = 0; s < kServices; ++s)
      srv->ServiceMap.Set("svc-" + std::to_string(s), std::make_shared<const Service>());
    const int perNetwork = kNodes / kNetworks;
    for (int n = 0; n < kNetworks; ++n) {
      structs::Network net{.ID = "net-" + std::to_string(n), .ParentID = "root", .RootID = "root"};
      for (int i = n * perNetwork; i < (n + 1) * perNetwork; ++i) {
        structs::Node node{.ID = NodeID(i), .Type = i % 9 == 0 ? "custom" : "server", .NetworkID = net.ID};
        node.ServiceNode = structs::ServiceNode{.State = commonapi::NodeState(i % 4)};
        node.Services["svc-" + std::to_string(i % kServices)].State = commonapi::ServiceState(i % 6);
        srv->nodes.Set(NodeID(i), std::make_shared<const structs::Node>(std::move(node)));
        net.SubNodes.push_back(NodeID(i));
      }
      root.SubNetworks.push_back(net.ID);
      srv->networks.Set(root.SubNetworks.back(), std::make_shared<const structs::Network>(std::move(net)));
    }
    srv->networks.Set("root", std::make_shared<const structs::Network>(std::move(root)));
    for (int i = 0; i < kNodes; ++i)
      for (int step : {1, 7}) {
        const std::string a = NodeID(i), b = NodeID((i + step) % kNodes), id = a + "/" + b;
        srv->links.Set(id, std::make_shared<const structs::Link>(
                               structs::Link{.ID = id, .NodePair = {{{.NodeID = a}, {.NodeID = b}}}}));
        utils::SetNestedCMap(srv->linkPairs, a, b, id);
        utils::SetNestedCMap(srv->linkPairs, b, a, id);
      }
    for (int g = 0; g < kGroups; ++g) {
      structs::NodeGroup group{.ID = "group-" + std::to_string(g),
                               .NetworkID = "net-" + std::to_string(g % kNetworks),
                               .Service = "svc-" + std::to_string(g % kServices)};
      for (int m = 0; m < 10; ++m) group.Nodes.push_back(NodeID(g * 10 + m));
      const std::string id = group.ID;
      srv->nodeGroups.Set(id, std::make_shared<const structs::NodeGroup>(std::move(group)));
    }
  }
};

Fleet& SharedFleet() {
  static Fleet fleet;
  return fleet;
}

// Times each call; prints calls per second and the p99 against the read goal.
template <class F>
void TimedCalls(benchmark::State& state, F&& call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!call()) state.SkipWithError("the call failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.SetItemsProcessed(state.iterations());
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["goal_p99_ms"] = 5;
  state.SetLabel("10k nodes, 20k links, 1k groups");
}

void BM_StatsOfNetwork(benchmark::State& state) {
  auto& srv = *SharedFleet().srv;
  Result<NetworkStats> stats;
  TimedCalls(state, [&] { return (stats = srv.GetStatsOfNetwork("root")).has_value(); });
  if (stats) {
    state.counters["nodes"] = double(stats->nodes);
    state.counters["links"] = double(stats->links);
    state.counters["groups"] = double(stats->groups);
  }
}
BENCHMARK(BM_StatsOfNetwork)->Unit(benchmark::kMillisecond);

void BM_NodeStats(benchmark::State& state) {
  auto& srv = *SharedFleet().srv;
  TimedCalls(state, [&] { return srv.GetNodeStatsUnderNetwork("root").has_value(); });
}
BENCHMARK(BM_NodeStats)->Unit(benchmark::kMillisecond);

void BM_ServiceStats(benchmark::State& state) {
  auto& srv = *SharedFleet().srv;
  TimedCalls(state, [&] { return srv.GetServiceStatsUnderNetwork("root", {}).has_value(); });
}
BENCHMARK(BM_ServiceStats)->Unit(benchmark::kMillisecond);

using bench::ThreadPeak;

void BM_UpdateNodeGroup(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  testing::CoreFixture core;
  core.AddService("alpha", nullptr);
  auto started = core.Start();
  if (!started) return state.SkipWithError(started.error().Message().c_str());
  auto srv = *started;
  auto network = srv->CreateNetwork("root", "", {}, "", std::nullopt, true);
  if (!network) return state.SkipWithError("no network");
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<testing::FakeNodeStream>> streams;
  for (int i = 0; i < members; ++i) {
    structs::Node node{.ID = NodeID(i), .NetworkID = (*network)->ID, .ServiceNode = structs::ServiceNode{}};
    srv->nodes.Set(node.ID, std::make_shared<const structs::Node>(node));
    ids.push_back(node.ID);
    streams.push_back(testing::FakeNodeStream::Connect(*srv, node.ID, core.clock));
  }
  if (Err e = srv->CreateNodeGroup("g", (*network)->ID, "", "alpha", "", "", {}))
    return state.SkipWithError(e.Message().c_str());
  const std::string groupID = srv->ListNodeGroupsOfServices((*network)->ID, "alpha").at(0);

  int peak = 0;
  int round = 0;
  for (auto _ : state) {
    ThreadPeak threads;
    const auto start = Clock::now();
    if (Err e = srv->UpdateNodeGroup(groupID, "g", "", "round: " + std::to_string(++round), ids))
      return state.SkipWithError(e.Message().c_str());
    test::WaitPoolIdle(*srv);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    peak = std::max(peak, threads.peak());
  }
  size_t sent = 0;
  for (const auto& s : streams) sent += s->Sent().size();
  if (sent != size_t(members) * state.iterations()) state.SkipWithError("a push was not sent");
  state.counters["peak_threads"] = peak;
  state.counters["pool_threads"] = double(srv->options().TaskPoolSize);
  state.SetItemsProcessed(state.iterations() * members);
  state.SetLabel("time until every member was sent its configuration");
}
BENCHMARK(BM_UpdateNodeGroup)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
