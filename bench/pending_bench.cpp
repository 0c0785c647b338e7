// Pending operation requests: replies delivered per second with 1, 8 and 32
// delivering threads over requests of 1, 100 and 20,000 nodes, against bare TrySend
// calls on a reply queue in the same run (BM_BareTrySend, the floor); the time from
// newOpsRequest to the close of a 20,000-node request answered at once, bare and
// through the whole fan-out (task pool, streams, replies); and the memory of one
// pending request and of one timer entry.
//
// Budget: a fan-out to 20,000 nodes on at most one core. BM_FanOut20k prints its
// CPU time as "core_share" of one core-second per fan-out (1.0 = the whole budget
// spent in one second).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench/temp_runtime_log.h"
#include "controller/server/node_stream.h"
#include "controller/server/pending.h"
#include "controller/server/server.h"

namespace zerra::server {
namespace {

constexpr int kFanOut = 20000;

std::vector<std::string> NodeIDs(int n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (int i = 0; i < n; ++i) ids.push_back("node-" + std::to_string(i) + "-0000-0000-0000-000000000000");
  return ids;
}

ZERRAServer& Server() {
  static ZERRAServer srv{std::make_shared<const config::Conf>(), Options{.TaskPoolSize = 8}};
  return srv;
}

// Each thread answers its own requests node by node; a finished request is
// replaced by a new one (its making counts, spread over its nodes).
void BM_DeliverReplies(benchmark::State& state) {
  ZERRAServer& srv = Server();
  const auto ids = NodeIDs(static_cast<int>(state.range(0)));
  opsRequest req = srv.newOpsRequest(ids);
  size_t next = 0;
  for (auto _ : state) {
    srv.deliverNodeReply(req.reqID, ids[next], "", "ok", "");
    if (++next == ids.size()) {
      next = 0;
      req = srv.newOpsRequest(ids);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(ids.size()) + " nodes a request, " + std::to_string(state.threads()) +
                 " threads");
}
BENCHMARK(BM_DeliverReplies)
    ->ArgsProduct({{1, 100, kFanOut}})
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();

// The floor: TrySend on a reply queue of 20,000 slots, emptied when full.
void BM_BareTrySend(benchmark::State& state) {
  auto q = capi::NewReplyQueue(kFanOut);
  const capi::OpsResponse answer{.NodeID = "node", .ServiceResponse = "ok"};
  for (auto _ : state) {
    if (q->TrySend(answer) != QueueStatus::kOk) q = capi::NewReplyQueue(kFanOut);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("bare TrySend, " + std::to_string(state.threads()) + " threads, a queue each");
}
BENCHMARK(BM_BareTrySend)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// newOpsRequest to close, every node answering at once on this thread.
void BM_RequestToClose20k(benchmark::State& state) {
  ZERRAServer& srv = Server();
  const auto ids = NodeIDs(kFanOut);
  for (auto _ : state) {
    const opsRequest req = srv.newOpsRequest(ids);
    for (const auto& id : ids) srv.deliverNodeReply(req.reqID, id, "", "ok", "");
    if (!req.ch.Closed()) state.SkipWithError("the request did not close");
  }
  state.SetItemsProcessed(state.iterations() * kFanOut);
  state.SetLabel("20000 nodes answered at once");
}
BENCHMARK(BM_RequestToClose20k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stream that answers every command at once.
class ReplyingStream final : public NodeStream {
 public:
  ReplyingStream(ZERRAServer& srv, std::string node) : srv_(srv), node_(std::move(node)) {}
  Err Send(const zerra::Payload& p, Duration) override {
    srv_.deliverNodeReply(p.notification().id(), node_, "", "ok", "");
    return {};
  }

 private:
  ZERRAServer& srv_;
  std::string node_;
};

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The whole fan-out: request, timeout, one pool task per node, the sends and the
// replies, until the queue closes.
void BM_FanOut20k(benchmark::State& state) {
  ZERRAServer& srv = Server();
  const auto ids = NodeIDs(kFanOut);
  for (const auto& id : ids)
    srv.addNodeStream(id, std::make_shared<serviceStream>(std::make_shared<ReplyingStream>(srv, id)));
  double cpu = 0;
  for (auto _ : state) {
    const double before = CPUSeconds();
    auto q = srv.publishForReplies("alpha", "OPERATIONS", "op", "{}", {}, ids, 10);
    size_t answers = 0;
    for ([[maybe_unused]] const auto& r : q) ++answers;
    cpu += CPUSeconds() - before;
    if (answers != ids.size()) state.SkipWithError("answers missing");
  }
  for (const auto& id : ids) srv.removeNodeStream(id);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / double(state.iterations()));
  state.counters["core_share"] = benchmark::Counter(cpu / double(state.iterations()));
  state.SetItemsProcessed(state.iterations() * kFanOut);
  state.SetLabel(
      "20000 nodes through the task pool; core_share = CPU s per fan-out of the 1 core-second budget");
}
BENCHMARK(BM_FanOut20k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

size_t HeapInUse() {
  return mallinfo2().uordblks;
}

// Bytes of one pending request of one node (entry, queue, handle) and of one timer entry.
void BM_Memory(benchmark::State& state) {
  constexpr int kCount = 10000;
  ZERRAServer srv{std::make_shared<const config::Conf>(), Options{.TaskPoolSize = 1}};
  const std::vector<std::string> one = {"node-0-0000-0000-0000-000000000000"};
  double perRequest = 0, perTimer = 0;
  for (auto _ : state) {
    std::vector<opsRequest> reqs;
    reqs.reserve(kCount);
    size_t before = HeapInUse();
    for (int i = 0; i < kCount; ++i) reqs.push_back(srv.newOpsRequest(one));
    perRequest = double(HeapInUse() - before) / kCount;
    before = HeapInUse();
    for (const auto& r : reqs) r.startTimeout(3600);
    perTimer = double(HeapInUse() - before) / kCount;
    state.PauseTiming();
    for (const auto& r : reqs) r.handleNodeError(one[0]);  // finishes and frees them
    state.ResumeTiming();
  }
  state.counters["bytes_per_request"] = perRequest;
  state.counters["bytes_per_timer"] = perTimer;
  state.SetLabel("1-node requests; the handle held here is counted with the request");
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerra::server

int main(int argc, char** argv) {
  // The unreachable answers of BM_Memory make error records: the runtime log goes to
  // a file of a temporary folder, removed at the end.
  zerra::bench::TempRuntimeLog log("pending-bench");
  if (!log) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
