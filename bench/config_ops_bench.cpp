// Configuration operations of a node group at fleet size.
//
// BM_AddConfigOpsToNodeGroup: one operation added to a group of 1k and 10k connected
// members. "return_ms" is the caller's time until the reply queue comes back, which
// is how long "topology" and the group's lock are held; "store_ms" is one bare store
// write of a changed list of the group, for comparison: the difference is the
// controller's own share. The iteration time runs until every
// member was sent the command. Every member then replies, outside the timing, and the
// queue must yield one answer per member.
//
// Against the mongo stand-in the store write is nearly all of the caller's time and
// grows faster than the member count: the stand-in re-indexes the group's "nodes"
// array on every write of the record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/connected_nodes.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"

namespace zerra::server {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_AddConfigOpsToNodeGroup(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  bench::ConnectedNodes fleet;
  if (Err e = fleet.Start(members)) return state.SkipWithError(e.Message().c_str());
  auto& srv = fleet.srv;
  const auto& ids = fleet.ids;
  const auto& streams = fleet.streams;
  if (Err e = srv->CreateNodeGroup("g", fleet.networkID, "", "alpha", "", "", ids))
    return state.SkipWithError(e.Message().c_str());
  const std::string groupID = srv->ListNodeGroupsOfServices(fleet.networkID, "alpha").at(0);
  auto coll = srv->getNodeGroupColl();
  if (!coll) return state.SkipWithError("no collection");

  double returnMs = 0, storeMs = 0;
  size_t sent = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto q = srv->AddConfigOpsToNodeGroup(groupID, {"param-" + std::to_string(++sent)});
    if (!q) return state.SkipWithError(q.error().Message().c_str());
    returnMs += MsSince(start);
    test::WaitPoolIdle(*srv);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

    // A list that differs from the stored one, so the store does the same work.
    auto ops = srv->getNodeGroupByID(groupID)->ConfigOps;
    ops.push_back({.ID = "bare", .ConfigParam = "bare"});
    start = Clock::now();
    if ((*coll)->UpdateRecord(idQuery(groupID), oneField("configops", ops)).err)
      return state.SkipWithError("bare store write failed");
    storeMs += MsSince(start);

    const std::string requestID = streams[0]->Notifications().back().id();
    for (const std::string& id : ids) srv->deliverNodeReply(requestID, id, "", "ok", "");
    size_t answers = 0;
    for (const auto& r : *q) answers += r.ServiceResponse == "ok";
    if (answers != ids.size()) return state.SkipWithError("a member was not answered for");
  }
  const double n = double(state.iterations());
  state.counters["return_ms"] = returnMs / n;
  state.counters["store_ms"] = storeMs / n;
  state.SetItemsProcessed(state.iterations() * members);
  state.SetLabel("time until every member was sent the command");
}
BENCHMARK(BM_AddConfigOpsToNodeGroup)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
