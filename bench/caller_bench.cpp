// Caller resolution per second against the in-process IAM stand-in over mutual
// TLS on loopback, at 1 and 8 threads:
// - GetCallerWithDeviceID with the token cached by the IAM client;
// - GetCallerByToken with token and caller cached, and with the caller cache off
//   for callers in 0, 1, 5 and 20 network groups (each with one rule);
// - IsUserAdmin cached and uncached.
// "Uncached" forgets the account before each request (one short lock), which is
// what a time to live of 0 does. Each row prints "calls_per_req", the stand-in's
// calls per request, and "x_bare_get", its time per request as a multiple of a
// bare Get of a node id in the node map measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/server/caller_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/iam/server.h"

namespace zerra::server {
namespace {

using Call = testing::IamStandin::Call;
constexpr int kGroupCounts[] = {0, 1, 5, 20};

struct Bench {
  testing::CoreFixture core;
  testing::IamStandin* iam = nullptr;
  std::shared_ptr<ZERRAServer> srv;
  std::vector<std::string> tokens;  // by index of kGroupCounts
  std::vector<uuid::UUID> ids;
  double bareGetNs = 0;

  Bench() {
    auto standin = core.UseIamStandin();
    if (!standin) throw std::runtime_error(standin.error().Message());
    iam = *standin;
    auto started = core.Start();
    if (!started) throw std::runtime_error(started.error().Message());
    srv = *started;
    iamdriver::Client& client = *srv->IamServer;
    for (int n : kGroupCounts) {
      const std::string name = "caller-" + std::to_string(n);
      auto id = iam->AddAccount({.username = name, .services = {"zerra"}});
      if (!id) throw std::runtime_error(id.error().Message());
      for (int g = 0; g < n; ++g) {
        const std::string group = name + "-g" + std::to_string(g);
        if (!client.GroupCreate("zerra", group, "", "", R"({"Type":2,"Remark":""})", nullptr) ||
            client.AccessCreate("zerra", group + "-access", "net-" + std::to_string(g), "view", nullptr) ||
            client.AccessGrantToGroup("zerra", group, {group + "-access"}) ||
            client.AccountJoinGroup("zerra", group, {*id}))
          throw std::runtime_error("the groups cannot be made");
      }
      auto pair = iam->IssueTokens({.service = "zerra", .account_id = *id, .device_id = "bench"});
      if (!pair) throw std::runtime_error(pair.error().Message());
      tokens.push_back(pair->access_token);
      ids.push_back(uuid::StringToUUID(*id).value());
    }
    srv->nodes.Set("node-1", std::make_shared<const structs::Node>(structs::Node{.ID = "node-1"}));
    bareGetNs = TimeBareGet();
  }

  double TimeBareGet() {
    constexpr int kRounds = 2'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(srv->nodes.Get("node-1"));
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           kRounds;
  }

  uint64_t StandinCalls() const {
    uint64_t n = 0;
    for (Call c : {Call::TokenVerify, Call::JwtKeySetGet, Call::AccountGet, Call::AccountGroupList,
                   Call::GroupAccessList, Call::AccountAccessList})
      n += iam->Calls(c);
    return n;
  }
};

}  // namespace

std::unique_ptr<Bench> bench;  // made by the first benchmark, ended before main returns

namespace {

Bench& B() {
  static std::once_flag once;
  std::call_once(once, [] { bench = std::make_unique<Bench>(); });
  return *bench;
}

// Runs `body` once an iteration and prints the rate, the stand-in's calls per
// request and the time per request against the bare Get.
template <class Body>
void Measure(benchmark::State& state, Body body) {
  Bench& b = B();
  body();  // warm: the token verified, the caller fetched once
  const uint64_t callsBefore = b.StandinCalls();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double requests = static_cast<double>(state.iterations());
  state.counters["per_s"] = benchmark::Counter(requests / seconds);
  if (state.thread_index() == 0) {
    state.counters["calls_per_req"] =
        static_cast<double>(b.StandinCalls() - callsBefore) / (requests * state.threads());
  }
  // Each thread's own time per request, averaged over the threads.
  state.counters["x_bare_get"] =
      benchmark::Counter(seconds * 1e9 / requests / b.bareGetNs, benchmark::Counter::kAvgThreads);
}

void BM_GetCallerWithDeviceID(benchmark::State& state) {
  const test::FakeCall call = test::FakeCall::WithToken(B().tokens[1]);
  Measure(state, [&] { benchmark::DoNotOptimize(B().srv->GetCallerWithDeviceID(call)); });
}
BENCHMARK(BM_GetCallerWithDeviceID)->Threads(1)->Threads(8)->UseRealTime();

// Arg: index of the group count; cached 1 or 0.
void BM_GetCallerByToken(benchmark::State& state) {
  const size_t which = static_cast<size_t>(state.range(0));
  const bool cached = state.range(1) != 0;
  const test::FakeCall call = test::FakeCall::WithToken(B().tokens[which]);
  state.SetLabel(std::to_string(kGroupCounts[which]) + " groups");
  Measure(state, [&] {
    if (!cached) B().srv->Forget(B().ids[which]);
    benchmark::DoNotOptimize(B().srv->GetCallerByToken(call));
  });
}
BENCHMARK(BM_GetCallerByToken)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"groups_at", "cached"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_IsUserAdmin(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const uuid::UUID id = B().ids[1];
  Measure(state, [&] {
    if (!cached) B().srv->Forget(id);
    benchmark::DoNotOptimize(B().srv->IsUserAdmin(id));
  });
}
BENCHMARK(BM_IsUserAdmin)->Arg(0)->Arg(1)->ArgName("cached")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

}  // namespace zerra::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  zerra::server::bench.reset();  // the server's and the IAM client's tasks end before the program does
  benchmark::Shutdown();
}
