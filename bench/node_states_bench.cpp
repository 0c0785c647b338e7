// Node sessions against the in-process mongo stand-in with fake node streams.
//
// BM_Register/<nodes> registers enrolled nodes one after the other with 1,000 and
// 20,000 stored nodes (registrations are serialised by "topology"). Beside the
// whole call it times its parts on their own: taking and releasing "topology"
// (lock), the effective configuration of the node (config) and one write of the
// node's record (store), so the share of each shows.
// BM_Heartbeat/<subscribers> is UpdateHeartbeat at 20,000 nodes with 0 and 2
// subscribed queues (drained by reader threads), against the 4,000 per second that
// 20,000 nodes at a 5 s keep-alive need (target_per_s).
// BM_CheckerPass is one pass of the configuring checker at 20,000 nodes, until the
// last node's task ran.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "controller/server/cert_test_util.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using SteadyClock = std::chrono::steady_clock;
using bench::Report;

double Micros(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A started core with `n` enrolled nodes (serials 1000 + i), each carrying "alpha",
// half of them in a group of "alpha", and `queues` drained state-change queues.
class Bench {
 public:
  Bench(int64_t n, int queues) {
    core_.conf.ServiceNode.MinimumVersion = commonapi::InitVersion("v1.0").value();
    core_.conf.ServiceNode.StateChangeBuffer = 1024;
    core_.conf.ServiceNode.HeartbeatInterval = std::chrono::hours(24);  // passes only when asked
    core_.conf.ServiceNode.MalfunctionTimeout = std::chrono::seconds(60);
    core_.AddService("alpha", nullptr);
    std::vector<structs::Node> nodes;
    structs::NodeGroup group{.ID = "g", .Service = "alpha", .Name = "g", .Config = "g: 1"};
    for (int64_t i = 0; i < n; ++i) {
      structs::Node node{.ID = Id(i), .Name = Id(i), .Type = "server"};
      node.CurrentCertSerial = std::to_string(1000 + i);
      node.CertNotAfter = core_.clock.Now().Add(std::chrono::hours(24));
      node.Services["alpha"] = {.State = commonapi::ServiceStateConfiguring, .Config = "own: 1"};
      if (i % 2 == 0) group.Nodes.push_back(node.ID);
      nodes.push_back(std::move(node));
    }
    if (Err e = core_.Seed(nodes)) error_ = e.Message();
    if (Err e = core_.Seed(std::vector<structs::NodeGroup>{group})) error_ = e.Message();
    auto srv = core_.Start();
    if (!srv) {
      error_ = srv.error().Message();
      return;
    }
    srv_ = *srv;
    srv_->Version = commonapi::InitVersion("v1.2").value();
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
    readers_.clear();
  }

  static std::string Id(int64_t i) { return "node-" + std::to_string(i); }
  const std::string& error() const { return error_; }
  ZERRAServer& srv() { return *srv_; }
  testing::CoreFixture& core() { return core_; }

 private:
  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
  std::string error_;
  std::vector<std::jthread> readers_;
};

void BM_Register(benchmark::State& state) {
  const int64_t n = state.range(0);
  Bench b(n, 0);
  if (!b.error().empty()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  // Certificates are costly to make: a few nodes take turns.
  constexpr int64_t kPeers = 64;
  test::TestPKI pki;
  std::vector<CallPeer> peers;
  for (int64_t i = 0; i < kPeers; ++i)
    peers.push_back(pki.Peer(std::to_string(1000 + i * (n / kPeers)), std::nullopt));
  auto coll = b.srv().getNodeColl();
  if (!coll) {
    state.SkipWithError(coll.error().Message().c_str());
    return;
  }
  std::vector<double> total, lock, config, store;
  int64_t next = 0;
  for (auto _ : state) {
    const int64_t k = next++ % kPeers;
    const std::string id = Bench::Id(k * (n / kPeers));
    const auto t0 = SteadyClock::now();
    auto r = b.srv().RegisterServiceNode(peers[k], id, "", "", "server", "v1.2", structs::Info{},
                                         {{"alpha", "v1.0"}});
    const auto t1 = SteadyClock::now();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    const auto l0 = SteadyClock::now();
    { auto g = b.srv().ScopedLock("topology"); }
    const auto l1 = SteadyClock::now();
    (void)b.srv().getNodeServiceConfigs(id, false);
    const auto l2 = SteadyClock::now();
    auto query = utils::JBuilder();
    query.Set("id", id);
    auto update = utils::JBuilder();
    update.Set("servicenode", (*b.srv().nodes.Get(id))->ServiceNode);
    (void)(*coll)->UpdateRecord(query.Build(), update.Build());
    const auto l3 = SteadyClock::now();
    state.ResumeTiming();
    total.push_back(Micros(t0, t1));
    lock.push_back(Micros(l0, l1));
    config.push_back(Micros(l1, l2));
    store.push_back(Micros(l2, l3));
  }
  state.SetItemsProcessed(state.iterations());
  Report(state, "register", total);
  Report(state, "lock", lock);
  Report(state, "config", config);
  Report(state, "store", store);
  state.SetLabel("arg: stored nodes; lock/config/store: the parts of one registration timed alone");
}

void BM_Heartbeat(benchmark::State& state) {
  constexpr int64_t kNodes = 20000;
  Bench b(kNodes, static_cast<int>(state.range(0)));
  if (!b.error().empty()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  std::vector<std::string> ids;
  for (int64_t i = 0; i < kNodes; ++i) ids.push_back(Bench::Id(i));
  // Online once, so the measured beats are the steady ones that change no state.
  for (const auto& id : ids)
    (void)b.srv().UpdateHeartbeat(id, b.core().clock.Now(), commonapi::NodeStateOnline);
  size_t next = 0;
  for (auto _ : state) {
    const std::string& id = ids[next++ % ids.size()];
    if (Err e = b.srv().UpdateHeartbeat(id, b.core().clock.Now(), commonapi::NodeStateOnline)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["target_per_s"] = 4000;
  state.SetLabel("20,000 nodes; arg: subscribed queues; target: 20,000 nodes at a 5 s keep-alive");
}

void BM_CheckerPass(benchmark::State& state) {
  constexpr int64_t kNodes = 20000;
  Bench b(kNodes, 0);
  if (!b.error().empty()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  for (auto _ : state) {
    b.srv().checkServiceNodeHeartbeat();
    while (b.srv().taskPool().Queued() != 0 || b.srv().taskPool().Busy() != 0) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.SetLabel("one pass over 20,000 nodes (none stuck), until every node's task ran");
}

// Wall time: registrations wait on the store, passes on the pool.
BENCHMARK(BM_Register)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Heartbeat)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CheckerPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
