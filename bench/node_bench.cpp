// Node creation and deletion against the in-process mongo stand-in, through the
// whole operation: the "topology" lock, the checks, the network's list, the insert,
// the publish and the announcement to the plug-ins' state-change queues (deletion:
// the node record, the network's list, the groups and the "UNREGISTER" task).
//
// BM_CreateDeleteNode/<queues> creates a node and deletes it again in each
// iteration, so the network keeps its size, with 0, 1 and 5 subscribed queues that
// reader threads drain. It prints creations and deletions per second and the
// latency percentiles of each. BM_CreateDeleteNodeIn10k does the same in a network
// that already holds 10,000 nodes (one root tree; the name check walks it and the
// store appends to a list of 10,000 ids). Compare both with BM_RawNodeInsert, the
// stand-in's bare insert of one node record (the figure of BM_MongoRawInsert in
// mongo_bench), which is the floor of one store round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

using bench::Report;

// A started controller core with root "R" and its sub-network "A", and `queues`
// state-change queues drained by reader threads until the end of the object.
class Bench {
 public:
  Bench(int queues, int64_t seeded) {
    core_.conf.Network.MaxTreeDepth = 100;
    core_.conf.ServiceNode.StateChangeBuffer = 1024;
    if (seeded > 0) Seed(seeded);
    auto srv = core_.Start();
    if (!srv) {
      error_ = srv.error().Message();
      return;
    }
    srv_ = *srv;
    if (seeded == 0) {
      auto r = srv_->CreateNetwork("R", "", {}, "", std::nullopt, true);
      auto a = r ? srv_->CreateNetwork("A", "", {}, (*r)->ID, std::nullopt, true) : r;
      if (!a) {
        error_ = a.error().Message();
        return;
      }
      network_ = (*a)->ID;
    }
    for (int i = 0; i < queues; ++i) {
      auto queue = srv_->addStateChannel("svc" + std::to_string(i));
      readers_.emplace_back([queue](std::stop_token stop) {
        while (queue->Receive(stop)) {
        }
      });
    }
  }
  ~Bench() {
    for (auto& r : readers_) r.request_stop();
    readers_.clear();  // joined before the server goes
  }

  const std::string& error() const { return error_; }
  ZERRAServer& srv() { return *srv_; }
  const std::string& network() const { return network_; }

 private:
  // "R" > "A" with `n` nodes, stored before the start so the server loads them.
  void Seed(int64_t n) {
    network_ = "net-a";
    std::vector<structs::Network> networks{
        {.ID = "net-r", .Name = "R", .RootID = "net-r", .SubNetworks = {network_}},
        {.ID = network_, .Name = "A", .ParentID = "net-r", .RootID = "net-r"}};
    std::vector<structs::Node> nodes;
    for (int64_t i = 0; i < n; ++i) {
      structs::Node node{.ID = "seeded-" + std::to_string(i),
                         .Name = "seeded" + std::to_string(i),
                         .Type = "server",
                         .NetworkID = network_,
                         .RootID = "net-r",
                         .TopoInfo = structs::Info{},
                         .ServiceNode = structs::ServiceNode{}};
      networks[1].SubNodes.push_back(node.ID);
      nodes.push_back(std::move(node));
    }
    if (Err e = core_.Seed(networks)) error_ = e.Message();
    if (Err e = core_.Seed(nodes)) error_ = e.Message();
  }

  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
  std::string network_;
  std::string error_;
  std::vector<std::jthread> readers_;
};

void CreateDelete(benchmark::State& state, int queues, int64_t seeded) {
  Bench b(queues, seeded);
  if (!b.error().empty()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  std::vector<double> creates, deletes;
  int64_t next = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    auto node =
        b.srv().CreateNode("bench" + std::to_string(next++), "server", "", b.network(), false, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, {}, {{"svc0", ""}}, true);
    const auto t1 = SteadyClock::now();
    if (!node) {
      state.SkipWithError(node.error().Message().c_str());
      break;
    }
    if (Err e = b.srv().DeleteNode((*node)->ID)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    const auto t2 = SteadyClock::now();
    creates.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    deletes.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.SetItemsProcessed(state.iterations());
  Report(state, "create", creates);
  Report(state, "delete", deletes);
}

void BM_CreateDeleteNode(benchmark::State& state) {
  CreateDelete(state, static_cast<int>(state.range(0)), 0);
  state.SetLabel("one create and one delete per item; arg: subscribed state-change queues");
}

void BM_CreateDeleteNodeIn10k(benchmark::State& state) {
  CreateDelete(state, 1, 10000);
  state.SetLabel("the network holds 10,000 nodes; one subscribed queue");
}

void BM_RawNodeInsert(benchmark::State& state) {
  testing::CoreFixture core;
  auto coll = core.Collection<structs::Node>();
  if (!coll) {
    state.SkipWithError(coll.error().Message().c_str());
    return;
  }
  int64_t next = 0;
  for (auto _ : state) {
    structs::Node n{
        .ID = "raw-" + std::to_string(next), .Name = "raw" + std::to_string(next), .Type = "server"};
    ++next;
    if (Err e = (*coll)->AddRecord(n)) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("one node record inserted (as BM_MongoRawInsert): the store's floor");
}

// Wall time: the operations wait on the store.
BENCHMARK(BM_CreateDeleteNode)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateDeleteNodeIn10k)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawNodeInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
