// Node authentication: AuthenticateNodeBySerial calls per second at 1k, 20k and 100k
// nodes (serial index), against a plain scan of the node map for the serial in the
// same run (BM_ScanBySerial, what a lookup without the index costs); and
// IssueNodeCert calls per second with a P-256 and an RSA-2048 CA key.
//
// Budget: the replies of a fan-out to 20,000 nodes on at most one core. Each reply
// is authenticated once, so BM_Authenticate and BM_ScanBySerial print
// "fanout_core_share": CPU seconds of 20,000 look-ups as a share of one core-second.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <string>

#include "controller/server/cert_test_util.h"
#include "controller/server/server.h"

namespace zerra::server {
namespace {

constexpr double kFanOut = 20000;

struct Fleet {
  FakeClock clock;
  std::shared_ptr<ZERRAServer> srv = std::make_shared<ZERRAServer>(
      std::make_shared<const config::Conf>(), Options{.clock = &clock, .TaskPoolSize = 1});
  explicit Fleet(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "node-" + std::to_string(i);
      structs::Node node;
      node.ID = id;
      node.CurrentCertSerial = std::to_string(1'000'000'007LL * (i + 1));
      node.CertNotAfter = clock.Now().Add(std::chrono::hours(1));
      srv->nodes.Set(id, std::make_shared<const structs::Node>(std::move(node)));
    }
  }
};

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of 20,000 look-ups as a share of one core-second.
void FanOutShare(benchmark::State& state, double cpuSeconds) {
  state.counters["fanout_core_share"] = cpuSeconds / double(state.iterations()) * kFanOut;
}

void BM_Authenticate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fleet fleet(n);
  test::TestPKI pki;
  const auto peer = pki.Peer(std::to_string(1'000'000'007LL * (n / 2 + 1)), "node-" + std::to_string(n / 2));
  const double cpu = ThreadCPUSeconds();
  for (auto _ : state) {
    auto node = fleet.srv->AuthenticateNodeBySerial(peer);
    if (!node) state.SkipWithError("not authenticated");
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
  FanOutShare(state, ThreadCPUSeconds() - cpu);
  state.SetLabel("index look-up with the certificate's parse");
}
BENCHMARK(BM_Authenticate)->Arg(1000)->Arg(20000)->Arg(100000);

// The look-up alone by scanning every record (no certificate parse).
void BM_ScanBySerial(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fleet fleet(n);
  const std::string serial = std::to_string(1'000'000'007LL * (n / 2 + 1));
  const double cpu = ThreadCPUSeconds();
  for (auto _ : state) {
    std::shared_ptr<const structs::Node> found;
    fleet.srv->nodes.ForEach([&](const std::string&, const std::shared_ptr<const structs::Node>& node) {
      if (!found && node->CurrentCertSerial == serial) found = node;
    });
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  FanOutShare(state, ThreadCPUSeconds() - cpu);
  state.SetLabel("plain scan of the node map");
}
BENCHMARK(BM_ScanBySerial)->Arg(1000)->Arg(20000)->Arg(100000);

void BM_IssueNodeCert(benchmark::State& state, const char* keyKind) {
  FakeClock clock;
  config::Conf conf;
  auto key = test::tc::NewKey(keyKind);
  auto ca = test::tc::SelfSigned(key, "node CA");
  conf.ServiceNode.MTls.NodeCACert = config::Certificate(X509_dup(ca.get()));
  conf.ServiceNode.MTls.NodeCAKey = config::ParsePrivateKey(test::tc::KeyPKCS8PEM(key)).value();
  conf.ServiceNode.MTls.NodeCertTTL = std::chrono::hours(8760);
  ZERRAServer srv(std::make_shared<const config::Conf>(std::move(conf)),
                  Options{.clock = &clock, .TaskPoolSize = 1});
  for (auto _ : state) {
    auto c = srv.IssueNodeCert("node-1");
    if (!c) state.SkipWithError("issue failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_IssueNodeCert, P256, "EC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IssueNodeCert, RSA2048, "RSA")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
