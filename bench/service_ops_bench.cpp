// A service driven on 20,000 nodes.
//
// BM_ApplyServiceOps20k: ApplyServiceOps on the 20,000 nodes of a network, each fake
// stream answering at once through the node-reply step, timed until the reply queue
// closes.
//
// BM_StartService20k: StartService with sub-networks over the same 20,000 nodes in
// 100 networks with 1,000 groups of the service (half the nodes with their own
// configuration, the others filled in from their group), timed until every "START"
// was written.
//
// Both print "core_share": CPU seconds per call against the project's budget of one
// core for 20,000 nodes (1.0 = one core-second spent on one call), and the peak
// thread count of the process ("peak_threads"), which the task pool bounds
// ("pool_threads").
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/temp_runtime_log.h"
#include "bench/thread_peak.h"
#include "controller/server/node_stream.h"
#include "controller/server/server.h"
#include "modules/locker/locker.h"

namespace zerra::server {
namespace {

constexpr int kNodes = 20'000;
constexpr int kNetworks = 100;
constexpr int kGroups = 1'000;

using SteadyClock = std::chrono::steady_clock;

std::string NodeID(int i) {
  return "node-" + std::to_string(i) + "-0000-0000-0000-000000000000";
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the "START" writes of one round and wakes the waiter after the last.
class StartCount {
 public:
  void Expect(int n) {
    std::lock_guard g(mu_);
    left_ = n;
  }
  void Written() {
    std::lock_guard g(mu_);
    if (--left_ == 0) done_.notify_all();
  }
  // False when a write is still missing after a minute.
  bool Wait() {
    std::unique_lock lk(mu_);
    return done_.wait_for(lk, std::chrono::minutes(1), [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int left_ = 0;
};

// Answers "OPERATIONS" at once; counts "START".
class BenchStream final : public NodeStream {
 public:
  BenchStream(ZERRAServer& srv, std::string node, StartCount& starts)
      : srv_(srv), node_(std::move(node)), starts_(starts) {}
  Err Send(const zerra::Payload& p, Duration) override {
    const auto& n = p.notification();
    if (n.zerra_command() == "OPERATIONS")
      srv_.deliverNodeReply(n.id(), node_, "", "ok", "");
    else if (n.zerra_command() == "START")
      starts_.Written();
    return {};
  }

 private:
  ZERRAServer& srv_;
  std::string node_;
  StartCount& starts_;
};

// Root "root" with kNetworks sub-networks of kNodes/kNetworks nodes each, all
// carrying "alpha", the even ones with a configuration of their own; groups of
// twenty nodes of "alpha" with a configuration each; every node connected.
struct Fleet {
  ZERRAServer srv{std::make_shared<const config::Conf>(), Options{.TaskPoolSize = 16}};
  StartCount starts;

  Fleet() {
    srv.ServiceMap.Set("alpha", std::make_shared<const Service>());
    structs::Network root{.ID = "root", .Name = "root", .RootID = "root"};
    const int perNetwork = kNodes / kNetworks;
    for (int n = 0; n < kNetworks; ++n) {
      structs::Network net{.ID = "net-" + std::to_string(n), .ParentID = "root", .RootID = "root"};
      for (int i = n * perNetwork; i < (n + 1) * perNetwork; ++i) {
        structs::Node node{.ID = NodeID(i), .NetworkID = net.ID};
        node.Services["alpha"].Config = i % 2 == 0 ? "own: " + std::to_string(i) : "";
        srv.nodes.Set(node.ID, std::make_shared<const structs::Node>(node));
        srv.addNodeStream(
            node.ID, std::make_shared<serviceStream>(std::make_shared<BenchStream>(srv, node.ID, starts)));
        net.SubNodes.push_back(node.ID);
      }
      root.SubNetworks.push_back(net.ID);
      srv.networks.Set(root.SubNetworks.back(), std::make_shared<const structs::Network>(std::move(net)));
    }
    srv.networks.Set("root", std::make_shared<const structs::Network>(std::move(root)));
    const int perGroup = kNodes / kGroups;
    for (int g = 0; g < kGroups; ++g) {
      structs::NodeGroup group{.ID = "group-" + std::to_string(g),
                               .NetworkID = "net-" + std::to_string(g * kNetworks / kGroups),
                               .Service = "alpha",
                               .Config = "group: " + std::to_string(g)};
      for (int m = 0; m < perGroup; ++m) group.Nodes.push_back(NodeID(g * perGroup + m));
      const std::string id = group.ID;
      srv.nodeGroups.Set(id, std::make_shared<const structs::NodeGroup>(std::move(group)));
    }
  }
};

std::unique_ptr<Fleet>& FleetHolder() {
  static std::unique_ptr<Fleet> fleet;
  return fleet;
}

Fleet& SharedFleet() {
  if (!FleetHolder()) FleetHolder() = std::make_unique<Fleet>();
  return *FleetHolder();
}

// Runs `call` once per iteration, timing it and its CPU, with the thread peak.
template <class F>
void Measure(benchmark::State& state, F&& call) {
  Fleet& fleet = SharedFleet();
  double cpu = 0;
  int peak = 0;
  for (auto _ : state) {
    bench::ThreadPeak threads;
    const double before = CPUSeconds();
    const auto start = SteadyClock::now();
    if (!call(fleet)) return state.SkipWithError("the call failed");
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    cpu += CPUSeconds() - before;
    peak = std::max(peak, threads.peak());
  }
  state.counters["core_share"] = cpu / double(state.iterations());
  state.counters["peak_threads"] = peak;
  state.counters["pool_threads"] = double(fleet.srv.options().TaskPoolSize);
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_ApplyServiceOps20k(benchmark::State& state) {
  Measure(state, [](Fleet& fleet) {
    auto q = fleet.srv.ApplyServiceOps("alpha", commonapi::ServiceScopeNetworkWithSubnetworks, {"root"}, "op",
                                       "{}");
    if (!q) return false;
    int answers = 0;
    for (const auto& r : *q) answers += r.FrameworkError ? 0 : 1;
    return answers == kNodes;
  });
  state.SetLabel("20000 nodes until the queue closed; core_share of the 1 core-second budget");
}
BENCHMARK(BM_ApplyServiceOps20k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_StartService20k(benchmark::State& state) {
  Measure(state, [](Fleet& fleet) {
    fleet.starts.Expect(kNodes);
    if (fleet.srv.StartService("alpha", commonapi::ServiceScopeNetworkWithSubnetworks, {"root"}))
      return false;
    return fleet.starts.Wait();
  });
  state.SetLabel(
      "20000 nodes, 1000 groups, until every START was written; core_share of the 1 core-second budget");
}
BENCHMARK(BM_StartService20k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

// The fleet's pool threads end before main returns.
void DropFleet() {
  FleetHolder().reset();
}

}  // namespace zerra::server

int main(int argc, char** argv) {
  // The runtime log goes to a file of a temporary folder, removed at the end.
  zerra::bench::TempRuntimeLog log("service-ops-bench");
  if (!log) return 1;
  if (zerra::Err e = zerra::locker::Init("standalone")) return 1;  // StartService takes node locks
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zerra::server::DropFleet();
  return 0;
}
