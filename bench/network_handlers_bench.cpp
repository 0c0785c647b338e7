// DisplayNetworks and GetNetworkTopo as a client sees them: in process, over gRPC
// and over REST, beside the bare core operations they call (GetNetworkByID,
// GetNetworkTopo) in the same run, so the caller resolution and right check, the
// conversion and the encoding show as their own share.
//
// A root with 1,000 networks (each a "campus" below the root), 10,000 nodes spread
// over them and 10,000 links between random nodes, asked for by an administrator
// (controller-wide access). Each prints calls per second, p50/p90/p99 latency and
// the answer's size (protobuf bytes; display links or nodes for the core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "controller/server/server.h"
#include "testing/fixture/handlers.h"

namespace zerra::grpcapi {
namespace {

using SteadyClock = std::chrono::steady_clock;
using structs::Network;
using testing::HandlerFixture;
using testing::Via;

constexpr int kNetworks = 1000, kNodes = 10000, kLinks = 10000;
constexpr const char* kRoot = "root";

testing::HandlerSeed Seed() {
  testing::HandlerSeed seed;
  seed.callers = {{.name = "admin", .admin = true}};
  return seed;
}

// The forest is entered into memory as start-up would load it.
void Build(server::ZERRAServer& srv) {
  std::vector<Network> nets{{.ID = kRoot, .Name = "root", .RootID = kRoot}};
  for (int i = 0; i < kNetworks; ++i) {
    const std::string campus = "campus-" + std::to_string(i);
    nets[0].SubNetworks.push_back(campus);
    nets.push_back({.ID = campus,
                    .Name = campus,
                    .ParentID = kRoot,
                    .RootID = kRoot,
                    .Location = structs::Location{.Tier = "campus", .Address = "a" + std::to_string(i)}});
  }
  std::vector<std::string> nodeIDs;
  for (int i = 0; i < kNodes; ++i) {
    Network& home = nets[1 + (i % kNetworks)];
    structs::Node n{.ID = "node-" + std::to_string(i),
                    .Name = "node" + std::to_string(i),
                    .Type = "server",
                    .NetworkID = home.ID,
                    .RootID = kRoot};
    home.SubNodes.push_back(n.ID);
    nodeIDs.push_back(n.ID);
    srv.nodes.Set(n.ID, std::make_shared<const structs::Node>(n));
  }
  for (const Network& n : nets) srv.networks.Set(n.ID, std::make_shared<const Network>(n));
  srv.roots.store(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{kRoot}));

  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, nodeIDs.size() - 1);
  for (int made = 0; made < kLinks;) {
    const std::string& a = nodeIDs[pick(rng)];
    const std::string& b = nodeIDs[pick(rng)];
    auto peers = srv.linkPairs.Get(a);
    if (a == b || (peers && (*peers)->Has(b))) continue;
    const std::string id = "link-" + std::to_string(made++);
    srv.links.Set(id, std::make_shared<const structs::Link>(
                          structs::Link{.ID = id, .Bandwidth = 10, .NodePair = {{{a, ""}, {b, ""}}}}));
    utils::SetNestedCMap(srv.linkPairs, a, b, id);
    utils::SetNestedCMap(srv.linkPairs, b, a, id);
  }
}

// Built once by main for every benchmark, and stopped before main returns.
HandlerFixture* shared = nullptr;
std::string setupError;

template <class F>
void Measure(benchmark::State& state, F&& call) {
  if (!setupError.empty()) {
    state.SkipWithError(setupError.c_str());
    return;
  }
  std::vector<double> us;
  size_t answered = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    answered = call();
    benchmark::DoNotOptimize(answered);
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answer_size"] = static_cast<double>(answered);
  bench::Report(state, "call", us);
}

// The handler on one path; the answer's size in protobuf bytes, 0 for an error.
void Handler(benchmark::State& state, const char* op, const google::protobuf::Message& req) {
  const Via via = static_cast<Via>(state.range(0));
  Measure(state, [&] {
    auto reply = shared->Run(via, "admin", op, req);
    return reply ? (*reply)->ByteSizeLong() : 0;
  });
  state.SetLabel(std::string(testing::NameOf(via)));
}

void BM_DisplayNetworks(benchmark::State& state) {
  pb::Network::GetReq req;
  req.set_network_id(kRoot);
  Handler(state, "DisplayNetworks", req);
}

void BM_GetNetworkTopo(benchmark::State& state) {
  Handler(state, "GetNetworkTopo", pb::Empty());
}

void BM_CoreGetNetworkByID(benchmark::State& state) {
  Measure(state, [] {
    auto topo = shared->srv().GetNetworkByID(kRoot, "");
    return topo ? topo->links.size() : 0;
  });
  state.SetLabel("bare core: display links");
}

void BM_CoreGetNetworkTopo(benchmark::State& state) {
  structs::User caller;
  caller.Accesses.push_back({.Service = "zerra"});
  Measure(state, [&] { return shared->srv().GetNetworkTopo(caller).nodes.size(); });
  state.SetLabel("bare core: nodes");
}

void Paths(benchmark::internal::Benchmark* b) {
  for (Via via : {Via::kInProcess, Via::kGrpc, Via::kRest}) b->Arg(static_cast<int>(via));
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_CoreGetNetworkByID)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DisplayNetworks)->Apply(Paths);
BENCHMARK(BM_CoreGetNetworkTopo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetNetworkTopo)->Apply(Paths);

}  // namespace

int Run() {
  HandlerFixture fx(Seed());
  fx.core.conf.Network.MaxTreeDepth = 100;
  if (Err e = fx.Start())
    setupError = e.Message();
  else
    Build(fx.srv());
  shared = &fx;
  benchmark::RunSpecifiedBenchmarks();
  shared = nullptr;
  return 0;
}

}  // namespace zerra::grpcapi

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int rc = zerra::grpcapi::Run();
  benchmark::Shutdown();
  return rc;
}
