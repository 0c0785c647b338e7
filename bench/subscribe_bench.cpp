// A plug-in's node-state subscription: the time of a SubscribeNodeStateChanges call
// over 20,000 and 100,000 nodes (snapshot, queue and its filling; the registry's write
// lock is held only to register, see inventory_scale_bench's BM_SubscribeStall) with the memory
// of the filled queue, and node-state changes broadcast per second to 1, 2 and 5
// subscribed queues that reader threads drain.
//
// Goal: reads under load answer within 5 ms at the 99th percentile. BM_Subscribe
// prints the snapshot time as "ms_vs_5ms_goal": the stall a broadcast may see.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/temp_runtime_log.h"
#include "controller/server/node_stream.h"
#include "controller/server/server.h"

namespace zerra::server {
namespace {

std::shared_ptr<ZERRAServer> Server(int nodes) {
  auto conf = std::make_shared<config::Conf>();
  conf->ServiceNode.StateChangeBuffer = 100000;
  auto srv = std::make_shared<ZERRAServer>(conf, Options{.TaskPoolSize = 2});
  for (int i = 0; i < nodes; ++i) {
    structs::Node n;
    n.ID = "node-" + std::to_string(i) + "-0000-0000-0000-000000000000";
    n.Name = "name-" + std::to_string(i);
    n.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline};
    if (i % 2 == 0) n.Services["alpha"].State = commonapi::ServiceStateRunning;
    const std::string id = n.ID;
    srv->nodes.Set(id, std::make_shared<const structs::Node>(std::move(n)));
  }
  return srv;
}

void forget(ZERRAServer& srv, const std::string& service) {
  std::unique_lock g(srv.stateChannelsLock);
  srv.stateChannels.erase(service);
}

void BM_Subscribe(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  auto srv = Server(nodes);
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    forget(*srv, "alpha");
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto queue = srv->subscribeNodeStateChanges("alpha");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    bytes = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(queue);
    forget(*srv, "alpha");
    queue = {};
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["ms_vs_5ms_goal"] = p99;
  state.counters["queue_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_record"] = static_cast<double>(bytes) / nodes;
  state.SetLabel(std::to_string(nodes) + " nodes; p99 write-lock hold against the 5 ms read goal");
}
BENCHMARK(BM_Subscribe)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Broadcast(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  auto srv = Server(1);
  const structs::Node node = **srv->nodes.Get("node-0-0000-0000-0000-000000000000");
  std::vector<std::jthread> readers;
  for (int i = 0; i < queues; ++i) {
    auto q = srv->addStateChannel("service-" + std::to_string(i));
    readers.emplace_back([q](std::stop_token stop) {
      while (!stop.stop_requested())
        if (!q->Receive(stop)) return;
    });
  }
  capi::NodeStateChange change;
  change.NodeState = commonapi::NodeStateOnline;
  for (auto _ : state) srv->broadcastNodeStateChange(change, node);
  state.SetItemsProcessed(state.iterations() * queues);
  state.SetLabel(std::to_string(queues) + " subscribed queues; items = records pushed");
  for (auto& r : readers) r.request_stop();
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(2)->Arg(5)->UseRealTime();

}  // namespace
}  // namespace zerra::server

int main(int argc, char** argv) {
  // Broadcasts log at trace level: the runtime log goes to a temporary folder.
  zerra::bench::TempRuntimeLog log("subscribe-bench");
  if (!log) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
