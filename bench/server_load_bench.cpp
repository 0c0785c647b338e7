// The controller's start-up read of its stored inventory (loadData) against the
// in-process mongo stand-in with authentication: 10k and 100k nodes with their
// services and interfaces, 1k networks, 1k node groups and as many links as nodes.
// Prints the time of one load, records per second and the process's peak resident
// memory. Goal: a start from 100k stored nodes in under 5 s. Compare the records per
// second with BM_MongoRawListAll of mongo_bench, the bare read of one collection.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_standin.h"
#include "controller/server/server.h"
#include "controller/structs/collections.h"

namespace zerra::server {
namespace {

constexpr int64_t kNetworks = 1000;
constexpr int64_t kGroups = 1000;
constexpr size_t kBatch = 5000;

std::string Id(const char* kind, int64_t i) {
  return std::string(kind) + "-" + std::to_string(i) + "-0000-0000-0000-000000000000";
}

structs::Node MakeNode(int64_t i) {
  structs::Node n;
  n.ID = Id("node", i);
  n.Name = "node" + std::to_string(i);
  n.Type = "server";
  n.NetworkID = Id("net", i % kNetworks);
  n.RootID = Id("net", 0);
  n.Managed = true;
  n.Location = structs::Location{.Tier = "rack", .Address = "row 4"};
  n.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline, .Message = "ok"};
  n.TopoInfo = structs::Info{.Interfaces = {{"eth0", {.Ip = "10.0.0.1", .Tags = {"data"}}},
                                            {"eth1", {.Ip = "10.1.0.1", .Tags = {"control", "management"}}}},
                             .Management = structs::Management{.Hostname = n.Name, .Ip = "192.168.0.1"},
                             .DeviceInfo = structs::DeviceInfo{
                                 .SerialNumber = "SN" + std::to_string(i), .Vendor = "v", .Model = "m"}};
  structs::NodeService s;
  s.State = commonapi::ServiceStateRunning;
  s.Config = "listen: 53\n";
  s.Version = {.Major = 1, .Minor = 4};
  n.Services = {{"dns", s}, {"dhcp", s}};
  return n;
}

template <class T>
void Store(const docdb::Database& db, const std::vector<T>& records) {
  constexpr std::string_view name = structs::CollName<T>();
  const docdb::CollOptions options = structs::GetDocDBCollOptions(name);
  auto coll = docdb::FindOrCreateCollection<T>(db, name, &options);
  if (!coll) throw std::runtime_error(coll.error().Message());
  for (size_t at = 0; at < records.size(); at += kBatch) {
    const size_t n = std::min(kBatch, records.size() - at);
    if (Err e = (*coll)->AddRecords(std::span(records).subspan(at, n))) throw std::runtime_error(e.Message());
  }
}

// One stand-in for the program; a database seeded with `nodes` nodes per size.
docdb::Database Seeded(int64_t nodes) {
  const std::string name = "load" + std::to_string(nodes);
  if (Err e = docdb::InitFromDBConf(bench::BenchMongoConf(name))) throw std::runtime_error(e.Message());
  docdb::Database db = docdb::InitDatabase(name, false).value();

  std::vector<structs::Network> networks;
  for (int64_t i = 0; i < kNetworks; ++i)
    networks.push_back({.ID = Id("net", i),
                        .Name = "net" + std::to_string(i),
                        .ParentID = i == 0 ? "" : Id("net", 0),
                        .RootID = Id("net", 0)});
  std::vector<structs::Node> nodeRecords;
  std::vector<structs::Link> links;
  for (int64_t i = 0; i < nodes; ++i) {
    nodeRecords.push_back(MakeNode(i));
    links.push_back({.ID = Id("link", i),
                     .Bandwidth = 10000,
                     .NodePair = {{{.NodeID = Id("node", i), .Interface = "eth0"},
                                   {.NodeID = Id("node", (i + 1) % nodes), .Interface = "eth1"}}}});
  }
  std::vector<structs::NodeGroup> groups;
  for (int64_t i = 0; i < kGroups; ++i) {
    structs::NodeGroup g{.ID = Id("group", i), .NetworkID = Id("net", i), .Service = "dns"};
    for (int64_t n = i; n < nodes; n += kGroups) g.Nodes.push_back(Id("node", n));
    groups.push_back(std::move(g));
  }
  Store(db, networks);
  Store(db, nodeRecords);
  Store(db, links);
  Store(db, groups);
  return db;
}

int64_t PeakResidentMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void BM_LoadData(benchmark::State& state) {
  const int64_t nodes = state.range(0);
  docdb::Database db;
  try {
    db = Seeded(nodes);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto srv = std::make_unique<ZERRAServer>(std::make_shared<const config::Conf>(), Options{});
    srv->docdbHandler = db;
    state.ResumeTiming();
    if (Err e = srv->loadData()) state.SkipWithError(e.Message().c_str());
    state.PauseTiming();
    if (srv->nodes.Count() != static_cast<size_t>(nodes)) state.SkipWithError("not every node loaded");
    srv.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kNetworks + nodes + nodes + kGroups));
  state.counters["peak_rss_MB"] = static_cast<double>(PeakResidentMB());
  state.SetLabel("records loaded (networks, nodes, links, groups); goal: 100k nodes under 5 s");
}
BENCHMARK(BM_LoadData)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
