// Permission checks on a realistic tree filled straight into the maps (no store):
// 1,000 networks in 10 trees up to depth 6, 20,000 nodes, 500 node groups and
// 20,000 links. Callers: three network groups (rights on 30 networks at depth 2),
// a "zerra" access, and no matching right (every walk goes to the root).
//
// CanUserOperateItem per second for each item kind (random ids, permitted and
// refused), GetUserAuthedItems of 100 node ids, at 1 and 8 threads. The same run
// times a bare Get of a node id in the node map; each benchmark prints
// "x_bare_get", its time per check as a multiple of that look-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/item_types.h"
#include "controller/server/server.h"

namespace zerra::server {
namespace {

constexpr int kTrees = 10, kNetworks = 1000, kMaxDepth = 6, kNodes = 20000, kGroups = 500, kLinks = 20000;

struct Tree {
  std::shared_ptr<ZERRAServer> srv;
  std::vector<std::string> networkIDs, nodeIDs, groupIDs, linkIDs;
  structs::User groups, zerra, none;
  double bareGetNs = 0;

  Tree() {
    auto conf = std::make_shared<config::Conf>();
    conf->Network.MaxTreeDepth = 100;
    srv = std::make_shared<ZERRAServer>(conf, Options{.TaskPoolSize = 1});
    std::mt19937 rng(42);
    std::vector<int> depth;
    std::vector<std::string> atDepth2;
    for (int i = 0; i < kNetworks; ++i) {
      structs::Network n{.ID = "net-" + std::to_string(i)};
      int d = 0;
      if (i >= kTrees) {
        // A parent in the same tree that still has room below it.
        int parent;
        do {
          parent = static_cast<int>(rng() % i);
        } while (parent % kTrees != i % kTrees || depth[parent] >= kMaxDepth - 1);
        n.ParentID = networkIDs[parent];
        d = depth[parent] + 1;
      }
      if (d == 2) atDepth2.push_back(n.ID);
      depth.push_back(d);
      networkIDs.push_back(n.ID);
      srv->networks.Set(networkIDs.back(), std::make_shared<const structs::Network>(std::move(n)));
    }
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    for (int i = 0; i < kNodes; ++i) {
      structs::Node node;
      node.ID = "node-" + std::to_string(i);
      node.NetworkID = pick(networkIDs);
      nodeIDs.push_back(node.ID);
      srv->nodes.Set(nodeIDs.back(), std::make_shared<const structs::Node>(std::move(node)));
    }
    for (int i = 0; i < kGroups; ++i) {
      structs::NodeGroup g{.ID = "group-" + std::to_string(i), .NetworkID = pick(networkIDs)};
      groupIDs.push_back(g.ID);
      srv->nodeGroups.Set(groupIDs.back(), std::make_shared<const structs::NodeGroup>(std::move(g)));
    }
    for (int i = 0; i < kLinks; ++i) {
      structs::Link l{.ID = "link-" + std::to_string(i),
                      .NodePair = {structs::LinkNode{.NodeID = pick(nodeIDs)},
                                   structs::LinkNode{.NodeID = pick(nodeIDs)}}};
      linkIDs.push_back(l.ID);
      srv->links.Set(linkIDs.back(), std::make_shared<const structs::Link>(std::move(l)));
    }
    for (int g = 0; g < 3; ++g) {
      structs::Access a{.Operations = {"view", "manage"}};
      for (int i = 0; i < 10; ++i) a.Networks.push_back(atDepth2[(g * 10 + i) % atDepth2.size()]);
      groups.Accesses.push_back(std::move(a));
    }
    zerra.Accesses = {{.Service = "zerra", .Operations = {"view", "manage"}}};
    none.Accesses = {{.Networks = {"no-such-network"}, .Operations = {"view", "manage"}}};
    bareGetNs = TimeBareGet();
  }

  double TimeBareGet() {
    constexpr int kRounds = 2'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(srv->nodes.Get(nodeIDs[i % nodeIDs.size()]));
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           kRounds;
  }

  const std::vector<std::string>& IDs(int kind) const {
    switch (kind) {
      case common::ItemTypeNetwork:
        return networkIDs;
      case common::ItemTypeNode:
        return nodeIDs;
      case common::ItemTypeNodeGroup:
        return groupIDs;
      default:
        return linkIDs;
    }
  }
  const structs::User& Caller(int which) const { return which == 0 ? groups : which == 1 ? zerra : none; }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

const std::vector<std::string> kViewManage = {"view", "manage"};

void Report(benchmark::State& state, std::chrono::steady_clock::time_point start, double bareNs) {
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  state.counters["x_bare_get"] =
      benchmark::Counter(ns / double(state.iterations()) / bareNs, benchmark::Counter::kAvgThreads);
}

// Args: item kind, caller (0 three network groups, 1 "zerra", 2 no matching right).
void BM_CanUserOperateItem(benchmark::State& state) {
  Tree& t = TheTree();
  const int kind = static_cast<int>(state.range(0));
  const structs::User& user = t.Caller(static_cast<int>(state.range(1)));
  const auto& ids = t.IDs(kind);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  int64_t allowed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Err e = t.srv->CanUserOperateItem(user, kind, ids[rng() % ids.size()], kViewManage);
    allowed += !e;
    benchmark::DoNotOptimize(e);
  }
  Report(state, start, t.bareGetNs);
  state.counters["allowed_share"] =
      benchmark::Counter(double(allowed) / double(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CanUserOperateItem)
    ->ArgsProduct({{common::ItemTypeNetwork, common::ItemTypeNode, common::ItemTypeNodeGroup,
                    common::ItemTypeLink},
                   {0, 1, 2}})
    ->ArgNames({"kind", "caller"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// 100 random node ids per call. Arg: caller.
void BM_GetUserAuthedItems(benchmark::State& state) {
  Tree& t = TheTree();
  const structs::User& user = t.Caller(static_cast<int>(state.range(0)));
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::vector<std::string> ids(100);
  for (auto& id : ids) id = t.nodeIDs[rng() % t.nodeIDs.size()];
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(t.srv->GetUserAuthedItems(user, common::ItemTypeNode, ids, kViewManage));
  Report(state, start, t.bareGetNs);
}
BENCHMARK(BM_GetUserAuthedItems)
    ->ArgsProduct({{0, 1, 2}})
    ->ArgNames({"caller"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The reference: one Get of a node id in the node map.
void BM_BareNodeGet(benchmark::State& state) {
  Tree& t = TheTree();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(t.srv->nodes.Get(t.nodeIDs[rng() % t.nodeIDs.size()]));
  Report(state, start, t.bareGetNs);
}
BENCHMARK(BM_BareNodeGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
