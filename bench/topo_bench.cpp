// Topology files: reading (bounded YAML load plus records), checking and writing a
// file of N nodes in N/50 networks, against a bare yaml-cpp load of the same text as
// the floor. Start-up and import of a large fleet pay these costs once.
#include <benchmark/benchmark.h>

#include <string>

#include <yaml-cpp/yaml.h>

#include "controller/structs/topo.h"

namespace {

using namespace zerra::structs;

// Every 50 nodes form one site network beneath a single root, and the last site takes what
// remains: 120 nodes give site-0, site-50 and site-100, the last with 20 nodes. Nothing is random,
// so two benchmarks given the same count work on the same fleet.
Topo Fleet(int nodes) {
  Topo topo;
  topo.NetworkTiers = {"core", "edge"};
  TopoNetwork root{.Name = "root", .Tiers = {"core"}, .Location = Location{.Tier = "country"}};
  for (int n = 0; n < nodes; n += 50) {
    TopoNetwork site{.Name = "site-" + std::to_string(n), .Location = Location{.Tier = "campus"}};
    for (int i = n; i < n + 50 && i < nodes; ++i) {
      const std::string name = "node-" + std::to_string(i);
      site.Nodes.push_back(name);
      topo.Nodes[name] = TopoNode{
          .Type = "server",
          .Location =
              Location{.Tier = "rack", .Coordinates = Coordinates{.Latitude = 48.1, .Longitude = 11.5}},
          .Services = {"dns"},
          .Interfaces = {{"eth0", Interface{.Ip = "10.0.0.1", .Tags = {"data"}}}},
          .Info = DeviceInfo{.SerialNumber = "SN" + std::to_string(i), .Vendor = "v", .Model = "m"},
      };
      // Links form a star within a site: each node but the first is joined to the first. A full
      // site has 49 links, so 1,000 nodes give 20 sites and 980 links.
      if (i > n)
        topo.Links.push_back(TopoLink{.From = TopoLinkNode{.Node = name, .Interface = "eth0"},
                                      .To = TopoLinkNode{.Node = "node-" + std::to_string(n)},
                                      .Bandwidth = 1000});
    }
    // The site is moved in after its node list is complete, as nothing can be added through `site`
    // afterwards.
    root.Networks.push_back(std::move(site));
  }
  topo.Networks.push_back(std::move(root));
  return topo;
}

void BM_ParseAndValidate(benchmark::State& state) {
  // The text is made once before the loop, so neither building the fleet nor writing it is in the
  // time.
  const std::string text = MarshalTopo(Fleet(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto topo = ParseTopo(text);
    // The order matters: the result must hold a value and that value must be set before ValidTopo
    // may look at it. ValidTopo's answer counts as true when it found a fault, hence no negation.
    if (!topo || !*topo || ValidTopo(*topo)) state.SkipWithError("topology did not read back");
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel(std::to_string(state.range(0)) + " nodes, " + std::to_string(text.size() / 1024) + " KiB");
}
BENCHMARK(BM_ParseAndValidate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BareYamlLoad(benchmark::State& state) {
  // The same text as BM_ParseAndValidate gets for this size, so rows of equal size can be set
  // against each other.
  const std::string text = MarshalTopo(Fleet(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(text));
  state.SetBytesProcessed(state.iterations() * text.size());
  state.SetLabel("floor: yaml-cpp alone");
}
BENCHMARK(BM_BareYamlLoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Marshal(benchmark::State& state) {
  // The topology is built before the loop; the time is that of turning it into text.
  const Topo topo = Fleet(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MarshalTopo(topo));
}
BENCHMARK(BM_Marshal)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
