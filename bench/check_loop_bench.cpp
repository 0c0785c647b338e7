// The CHECK loop of the node endpoint at scale: 1,000 and 5,000 nodes of the node
// stand-in program (a child process, so its work is not counted here) connected over
// mutual TLS at keep_alive 1 s, for 30 s. Reports this process's CPU per CHECK
// (write plus heartbeat) and its thread count, beside a bare callback-API stream
// server that writes the same CHECK messages at the same rate to the same nodes.
//
//   build/bench/check_loop_bench
//
// Counters: checks (CHECKs the nodes received in the window), cpu_us_per_check
// (user + system CPU of this process per CHECK), threads (of this process at the end).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/standin_child.h"
#include "bench/thread_peak.h"
#include "controller/api/grpc/controller_server.h"
#include "controller/config/tls.h"
#include "controller/server/peer_cert.h"
#include "modules/log/log.h"
#include "testing/fixture/core.h"
#include "testing/fixture/tempdir.h"
#include "testing/node/fleet.h"
#include "testing/node/test_server.h"

namespace zerra::bench {
namespace {

using namespace std::chrono_literals;
namespace standin = testing::node;

constexpr auto kWindow = 30s;

struct Fleet {
  standin::TestPki pki;
  testing::TempDir dir{"check-loop-bench"};
  std::vector<standin::BundleEntry> nodes;
  std::string caFile, bundleFile;

  explicit Fleet(int n) {
    caFile = dir.path() + "/server-ca.pem";
    bundleFile = dir.path() + "/nodes.bundle";
    std::ofstream(caFile) << pki.server_ca_pem;
    std::ofstream bundle(bundleFile);
    for (int i = 0; i < n; ++i) {
      nodes.push_back(pki.Node("n" + std::to_string(i)));
      bundle << standin::BundleLine(nodes.back()) << "\n";
    }
  }
};

// Runs the window: `tick` once a second, CPU and CHECKs counted over it.
void Measure(benchmark::State& state, StandinChild& child, const std::function<void()>& tick) {
  child.Await("ready ");
  tick();  // one round before the window, so every node is past its first CHECK
  std::this_thread::sleep_for(1s);
  const uint64_t checksBefore = child.Stat("checks");
  const double cpuBefore = CpuSeconds();
  const auto end = std::chrono::steady_clock::now() + kWindow;
  for (auto next = std::chrono::steady_clock::now(); next < end; next += 1s) {
    std::this_thread::sleep_until(next);
    tick();
  }
  const double cpu = CpuSeconds() - cpuBefore;
  const uint64_t checks = child.Stat("checks") - checksBefore;
  state.counters["checks"] = double(checks);
  state.counters["cpu_us_per_check"] = checks ? cpu * 1e6 / double(checks) : 0;
  state.counters["threads"] = ProcessThreads();
}

void BM_ControllerCheckLoop(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    Fleet fleet(n);
    testing::CoreFixture core;
    QuietLogs(fleet.dir);
    auto& c = core.conf;
    c.API.GrpcControllerUrl = "127.0.0.1:0";
    c.ServiceNode.MTls.NodeCA.AppendCertsFromPEM(fleet.pki.node_ca_pem);
    c.ServiceNode.MTls.ServerCert =
        controller::config::X509KeyPair(fleet.pki.server_cert_pem, fleet.pki.server_key_pem).value();
    c.ServiceNode.KeepAlive = 1s;
    c.ServiceNode.MinimumVersion = commonapi::InitVersion("v1.0").value();
    c.Grpc.ServiceNode.MaxRecvMsgSize = c.Grpc.ServiceNode.MaxSendMsgSize = 1024 << 20;
    std::vector<structs::Node> records;
    for (const auto& e : fleet.nodes) {
      structs::Node node;
      node.ID = node.Name = e.id;
      node.Type = "server";
      node.CurrentCertSerial = server::GetClientSerialNumber(server::CallPeer{"ssl", e.cert_pem, ""}).value();
      node.CertNotAfter = core.clock.Now().Add(std::chrono::hours(24));
      records.push_back(std::move(node));
    }
    if (Err e = core.Seed(records)) throw std::runtime_error(e.Message());
    auto srv = core.Start();
    if (!srv) throw std::runtime_error(srv.error().Message());
    (*srv)->Version = commonapi::InitVersion("v1.2").value();
    auto running = grpcapi::StartControllerServer(core.conf, *srv);
    if (!running) throw std::runtime_error(running.error().Message());
    {
      StandinChild child(ZERRA_NODE_STANDIN_PROGRAM, "127.0.0.1:" + std::to_string((*running)->port()),
                         fleet.caFile, fleet.bundleFile, {"--connect-rate", "500"});
      // The keep-alive ticks run on the server's clock: one second of it per second.
      Measure(state, child, [&] { core.clock.Advance(1s); });
    }
    (*running)->Stop();
  }
}

void BM_BareStreamServer(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    Fleet fleet(n);
    standin::TestController bare(fleet.pki);
    if (!bare.ok()) throw std::runtime_error("the bare server did not start");
    StandinChild child(ZERRA_NODE_STANDIN_PROGRAM, bare.target(), fleet.caFile, fleet.bundleFile,
                       {"--connect-rate", "500"});
    Notification check;
    check.set_zerra_command("CHECK");
    size_t streams = 0;  // counted once, before the window
    Measure(state, child, [&] {
      if (streams == 0) streams = bare.seen().streams.size();
      for (size_t i = 0; i < streams; ++i) bare.Push(i, check);
    });
  }
}

BENCHMARK(BM_ControllerCheckLoop)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BareStreamServer)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zerra::bench

BENCHMARK_MAIN();
