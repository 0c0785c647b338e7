// Node reads of the management service over 10,000 nodes: GetNodesByIds with
// 1,000 IDs and their links, and GetNodesOfNetwork of a subtree, each in
// process, over gRPC and over REST, as a manager whose right covers half of the
// fleet, so the list filter and the far-end filter both have work.
//
// Beside them, the bare core operations in the same run: the difference is the
// share of the filters, the conversion and the encoding. Counters: calls per
// second, latency percentiles and the answer's encoded size (answer_kb).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/latency.h"
#include "controller/server/server.h"
#include "testing/fixture/handlers.h"

namespace zerra::testing {
namespace {

namespace pb = ::zerra_management;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSubnetworks = 10, kPerNetwork = 1000, kIDs = 1000;

// Root R with A and B; A and B hold five networks of 1,000 nodes each, every node
// linked to the next one of its network. "manager" manages A.
HandlerSeed FleetSeed() {
  HandlerSeed seed = StandardSeed();
  seed.nodes.clear();
  seed.streams.clear();
  seed.networks = {SeedNetwork("R", "", "R"), SeedNetwork("A", "R", "R"), SeedNetwork("B", "R", "R")};
  seed.networks[0].SubNetworks = {"A", "B"};
  for (int s = 0; s < kSubnetworks; ++s) {
    const std::string parent = s % 2 == 0 ? "A" : "B";
    structs::Network net = SeedNetwork("s" + std::to_string(s), parent, "R");
    for (int i = 0; i < kPerNetwork; ++i) {
      structs::Node n = SeedNode("n" + std::to_string(s) + "-" + std::to_string(i), net.ID, "R");
      n.TopoInfo = structs::Info{.Interfaces = {{"eth0", {.Ip = "10.0.0.1", .Tags = {"data"}}}},
                                 .Ipmi = structs::Ipmi{.Ip = "10.9.0.1", .Username = "root", .Key = "k"}};
      net.SubNodes.push_back(n.ID);
      seed.nodes.push_back(std::move(n));
    }
    seed.networks[parent == "A" ? 1 : 2].SubNetworks.push_back(net.ID);
    seed.networks.push_back(std::move(net));
  }
  return seed;
}

// Node i of a network linked to node i+1; the last node of each A network also to B's.
std::vector<structs::Link> FleetLinks() {
  std::vector<structs::Link> links;
  for (int s = 0; s < kSubnetworks; ++s)
    for (int i = 0; i + 1 < kPerNetwork; ++i) {
      const std::string a = "n" + std::to_string(s) + "-",
                        id = "l" + std::to_string(s) + "-" + std::to_string(i);
      links.push_back({.ID = id,
                       .NodePair = {{{.NodeID = a + std::to_string(i), .Interface = "eth0"},
                                     {.NodeID = a + std::to_string(i + 1)}}}});
    }
  for (int s = 0; s + 1 < kSubnetworks; s += 2)
    links.push_back({.ID = "x" + std::to_string(s),
                     .NodePair = {{{.NodeID = "n" + std::to_string(s) + "-0"},
                                   {.NodeID = "n" + std::to_string(s + 1) + "-0"}}}});
  return links;
}

// One fleet for every benchmark; main stops it before statics go away.
std::unique_ptr<HandlerFixture> fleet;

HandlerFixture& Fleet() {
  if (!fleet) {
    fleet = std::make_unique<HandlerFixture>(FleetSeed());
    fleet->core.conf.Network.MaxTreeDepth = 10;  // rights on A reach the nodes of its sub-networks
    if (Err e = fleet->core.Seed(FleetLinks())) fprintf(stderr, "seed: %s\n", e.Message().c_str());
    if (Err e = fleet->Start()) fprintf(stderr, "start: %s\n", e.Message().c_str());
  }
  return *fleet;
}

// The first node IDs of the first network of A and of B, half each.
std::vector<std::string> ListedIDs(int count = kIDs) {
  std::vector<std::string> ids;
  for (int i = 0; i < count / 2; ++i) {
    ids.push_back("n0-" + std::to_string(i));
    ids.push_back("n1-" + std::to_string(i));
  }
  return ids;
}

// `call` answers a size, kept as counter `sizeName` (scaled by `scale`).
template <class Call>
void Measure(benchmark::State& state, const char* what, const char* sizeName, double scale, Call call) {
  std::vector<double> us;
  size_t size = 0;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    size = call();
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  bench::Report(state, what, us);
  state.counters[sizeName] = static_cast<double>(size) * scale;
}

void RunHandler(benchmark::State& state, const char* op, const google::protobuf::Message& req) {
  HandlerFixture& fx = Fleet();
  const Via via = static_cast<Via>(state.range(0));
  state.SetLabel(std::string(NameOf(via)));
  state.counters["ids"] =
      op == std::string_view("GetNodesByIds") ? static_cast<const pb::Node::GetReq&>(req).node_ids_size() : 0;
  Measure(state, op, "answer_kb", 1.0 / 1024, [&] {
    auto answer = fx.Run(via, "manager", op, req);
    if (!answer) {
      state.SkipWithError(answer.error().Message().c_str());
      return size_t{0};
    }
    return (*answer)->ByteSizeLong();
  });
}

void BM_GetNodesByIds(benchmark::State& state) {
  // A GET of 1,000 IDs passes the HTTP server's URI limit: REST asks for 400.
  pb::Node::GetReq req;
  for (const auto& id : ListedIDs(state.range(0) == int(Via::kRest) ? 400 : kIDs)) req.add_node_ids(id);
  req.set_include_links(true);
  RunHandler(state, "GetNodesByIds", req);
}
BENCHMARK(BM_GetNodesByIds)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_GetNodesOfNetwork(benchmark::State& state) {
  pb::Node::ListReq req;
  req.set_network_id("A");
  req.set_include_subnetwork(true);
  RunHandler(state, "GetNodesOfNetwork", req);
}
BENCHMARK(BM_GetNodesOfNetwork)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_BareGetNodesByIds(benchmark::State& state) {
  auto& srv = Fleet().srv();
  const auto ids = ListedIDs();
  Measure(state, "GetNodesByIds", "nodes", 1, [&] { return srv.GetNodesByIds(ids, true).nodes.size(); });
  state.SetLabel("core");
}
BENCHMARK(BM_BareGetNodesByIds)->Unit(benchmark::kMillisecond);

void BM_BareGetNodesOfNetwork(benchmark::State& state) {
  auto& srv = Fleet().srv();
  Measure(state, "GetNodesOfNetwork", "nodes", 1, [&] { return srv.GetNodesOfNetwork("A", true)->size(); });
  state.SetLabel("core");
}
BENCHMARK(BM_BareGetNodesOfNetwork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerra::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zerra::testing::fleet.reset();
  return 0;
}
