// Token verifications per second at 1, 2 and 8 threads against the in-process IAM
// stand-in: a cached token (parse and RSA check, no call), a new token each time
// (one TokenVerify round trip), and no cached key set (a fetch and read of the key
// set each time), next to the parse alone. Each row's "x_parse" is its rate over
// the rate of the parse alone on one thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "iamdriver/tarnel.h"
#include "testing/iam/server.h"

namespace {

using namespace std::chrono_literals;
using zerra::iamdriver::Instance;
using zerra::testing::IamStandin;

struct Fixture {
  IamStandin iam{{.seed = {.services = {{"zerra", false, {}}},
                           .accounts = {{.username = "alice", .services = {"zerra"}}}}}};
  std::unique_ptr<Instance> cached, uncached;
  std::string account;
  std::string token;

  Fixture() {
    if (!iam.Start()) throw std::runtime_error("the IAM stand-in does not start");
    account = iam.realm().FindAccountByName("alice").value();
    token = Issue();
    zerra::iamdriver::structs::TLSConfig plain;
    auto a = zerra::iamdriver::NewInstance("127.0.0.1", static_cast<uint16_t>(iam.port()), &plain);
    auto b =
        zerra::iamdriver::NewInstance("127.0.0.1", static_cast<uint16_t>(iam.port()), &plain,
                                      {zerra::iamdriver::WithKeySetUpdateInterval(zerra::Duration::zero())});
    if (!a || !b) throw std::runtime_error("the IAM client does not connect");
    cached = std::move(*a);
    uncached = std::move(*b);
    if (!cached->TokenVerify("zerra", token)) throw std::runtime_error("the token does not verify");
  }
  std::string Issue() {
    return iam.IssueTokens({.service = "zerra", .account_id = account, .access_lifetime = 24h})
        .value()
        .access_token;
  }
};

std::unique_ptr<Fixture> fixture;  // made by the first benchmark, ended before main returns

Fixture& F() {
  static std::once_flag once;
  std::call_once(once, [] { fixture = std::make_unique<Fixture>(); });
  return *fixture;
}

struct UserClaimsReader final : zerra::jwks::Claims {
  zerra::iamdriver::UserClaims c;
  zerra::Err Decode(const zerra::json::Value& v) override { return c.Decode(v); }
  const zerra::jwks::RegisteredClaims& Registered() const override { return c.RegisteredClaims; }
};

// The parse alone on one thread, for the ratios.
double ParseRate() {
  static const double rate = [] {
    auto set = zerra::jwks::FromJSON(F().iam.KeySetText()).value();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRuns = 300;
    for (int i = 0; i < kRuns; ++i) {
      UserClaimsReader claims;
      benchmark::DoNotOptimize(set.ParseWithClaims(F().token, claims));
    }
    return kRuns / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }();
  return rate;
}

// Runs `body` once an iteration; sets the rate and its ratio to the parse alone
// (each thread's own rate, summed over the threads).
template <class Body>
void Measure(benchmark::State& state, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / seconds;
  state.counters["per_s"] = benchmark::Counter(rate);
  state.counters["x_parse"] = benchmark::Counter(rate / ParseRate());
}

void BM_ParseWithClaims(benchmark::State& state) {
  auto set = zerra::jwks::FromJSON(F().iam.KeySetText()).value();
  Measure(state, [&] {
    UserClaimsReader claims;
    benchmark::DoNotOptimize(set.ParseWithClaims(F().token, claims));
  });
}

void BM_VerifyCachedToken(benchmark::State& state) {
  Measure(state, [] { benchmark::DoNotOptimize(F().cached->TokenVerify("zerra", F().token)); });
}

// Each iteration a token the cache has not seen: tokens are made before timing.
constexpr int kNewTokens = 200;
void BM_VerifyNewToken(benchmark::State& state) {
  std::vector<std::string> tokens;
  for (int i = 0; i < kNewTokens; ++i) tokens.push_back(F().Issue());
  size_t next = 0;
  Measure(state, [&] {
    benchmark::DoNotOptimize(F().cached->TokenVerify("zerra", tokens[next++ % tokens.size()]));
  });
}

void BM_VerifyWithoutCachedKeys(benchmark::State& state) {
  Measure(state, [] { benchmark::DoNotOptimize(F().uncached->TokenVerify("zerra", F().token)); });
}

BENCHMARK(BM_ParseWithClaims)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_VerifyCachedToken)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_VerifyNewToken)->Iterations(kNewTokens)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_VerifyWithoutCachedKeys)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  fixture.reset();  // the client's tasks end before the program does
  benchmark::Shutdown();
}
