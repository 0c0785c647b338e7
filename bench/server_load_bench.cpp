// The controller's start-up read of its stored inventory (loadData) against the
// in-process mongo stand-in with authentication: 10k and 100k nodes with their
// services and interfaces, 1k networks, 1k node groups and as many links as nodes.
// Prints the time of one load, records per second, the process's peak resident
// memory, and what one load adds to the resident memory at its peak (load_peak_MB)
// and after it once freed memory is handed back (load_kept_MB, the published records). Goal: a start from
// 100k stored nodes in under 5 s. Compare the records per second with BM_MongoRawListAll of mongo_bench, the
// bare read of one collection.
//
// The sweep of orphaned records is part of loadData: BM_LoadData runs it on a
// consistent store, BM_LoadDataOrphans on one where 1% of the networks are gone
// (their nodes, 1% of all, their groups and the links to those nodes are swept and
// deleted in every iteration), and BM_LoadDataNoSweep reads and publishes without it.
// BM_DropOrphans times the sweep alone on records in memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The last 1% of the networks are the deleted ones in the store with orphans.
bool Orphaned(int64_t network) {
  return network >= kNetworks - kNetworks / 100;
}

struct Records {
  std::vector<structs::Network> networks;
  std::vector<structs::Node> nodes;
  std::vector<structs::Link> links;
  std::vector<structs::NodeGroup> groups;

  void StoreIn(const docdb::Database& db) const {
    Store(db, networks);
    Store(db, nodes);
    Store(db, links);
    Store(db, groups);
  }
  int64_t Count() const {
    return static_cast<int64_t>(networks.size() + nodes.size() + links.size() + groups.size());
  }
};

// The whole inventory (`orphans` false), or only the records the sweep deletes from
// the store with orphans (`orphans` true).
Records MakeRecords(int64_t nodes, bool orphans) {
  Records r;
  for (int64_t i = 0; i < kNetworks && !orphans; ++i)
    r.networks.push_back({.ID = Id("net", i),
                          .Name = "net" + std::to_string(i),
                          .ParentID = i == 0 ? "" : Id("net", 0),
                          .RootID = Id("net", 0)});
  auto orphan = [&](int64_t node) { return Orphaned(node % kNetworks); };
  for (int64_t i = 0; i < nodes; ++i) {
    if (orphan(i) || !orphans) r.nodes.push_back(MakeNode(i));
    const int64_t next = (i + 1) % nodes;
    if (orphan(i) || orphan(next) || !orphans)
      r.links.push_back({.ID = Id("link", i),
                         .Bandwidth = 10000,
                         .NodePair = {{{.NodeID = Id("node", i), .Interface = "eth0"},
                                       {.NodeID = Id("node", next), .Interface = "eth1"}}}});
  }
  for (int64_t i = 0; i < kGroups; ++i) {
    if (orphans && !Orphaned(i)) continue;
    structs::NodeGroup g{.ID = Id("group", i), .NetworkID = Id("net", i), .Service = "dns"};
    for (int64_t n = i; n < nodes; n += kGroups) g.Nodes.push_back(Id("node", n));
    r.groups.push_back(std::move(g));
  }
  return r;
}

// A database of the program's stand-in seeded once with `records`.
docdb::Database Seeded(const std::string& name, const Records& records) {
  static std::map<std::string, docdb::Database> seeded;
  if (auto it = seeded.find(name); it != seeded.end()) return it->second;
  if (Err e = docdb::InitFromDBConf(bench::BenchMongoConf(name))) throw std::runtime_error(e.Message());
  docdb::Database db = docdb::InitDatabase(name, false).value();
  records.StoreIn(db);
  seeded.emplace(name, db);
  return db;
}

// The same, or nothing after telling `state` why.
std::optional<docdb::Database> SeededOrSkip(benchmark::State& state, const std::string& name,
                                            const Records& records) {
  try {
    return Seeded(name, records);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return std::nullopt;
  }
}

int64_t PeakResidentMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// A line of /proc/self/status in MB ("VmRSS:" now, "VmHWM:" the peak since ResetPeak).
int64_t StatusMB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) / 1024;
  return 0;
}

// Hands freed memory back first, so that the figures count what a load touches.
int64_t ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusMB("VmRSS:");
}

// Times `load` on a new server over `db`; `after` runs untimed after each load.
template <class Load, class After>
void RunLoads(benchmark::State& state, const docdb::Database& db, int64_t stored, int64_t kept, Load load,
              After after) {
  auto newServer = [&] {
    auto srv = std::make_unique<ZERRAServer>(std::make_shared<const config::Conf>(), Options{});
    srv->docdbHandler = db;
    return srv;
  };
  // One load before timing: the first read of a freshly seeded store is slower, and
  // the benchmarks that share a store must not differ by who comes first.
  int64_t peakGrowth = 0, keptGrowth = 0;
  auto measure = [&](int64_t before) {
    peakGrowth = std::max(peakGrowth, StatusMB("VmHWM:") - before);
    malloc_trim(0);
    keptGrowth = std::max(keptGrowth, StatusMB("VmRSS:") - before);
  };
  {
    auto srv = newServer();
    const int64_t before = ResetPeak();
    if (Err e = load(*srv)) state.SkipWithError(e.Message().c_str());
    measure(before);
  }
  after();
  for (auto _ : state) {
    state.PauseTiming();
    auto srv = newServer();
    const int64_t before = ResetPeak();
    state.ResumeTiming();
    if (Err e = load(*srv)) state.SkipWithError(e.Message().c_str());
    state.PauseTiming();
    measure(before);
    if (static_cast<int64_t>(srv->nodes.Count()) != kept) state.SkipWithError("unexpected number of nodes");
    srv.reset();
    after();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * stored);
  state.counters["peak_rss_MB"] = static_cast<double>(PeakResidentMB());
  // What one load adds at its peak, and what stays published after it.
  state.counters["load_peak_MB"] = static_cast<double>(peakGrowth);
  state.counters["load_kept_MB"] = static_cast<double>(keptGrowth);
}

template <class Load>
void LoadConsistent(benchmark::State& state, Load load, const char* label) {
  const int64_t nodes = state.range(0);
  const Records all = MakeRecords(nodes, false);
  auto db = SeededOrSkip(state, "load" + std::to_string(nodes), all);
  if (!db) return;
  RunLoads(state, *db, all.Count(), nodes, load, [] {});
  state.SetLabel(label);
}

void BM_LoadData(benchmark::State& state) {
  LoadConsistent(
      state, [](ZERRAServer& s) { return s.loadData(); },
      "consistent store, with the sweep; goal: 100k nodes under 5 s");
}

void BM_LoadDataNoSweep(benchmark::State& state) {
  LoadConsistent(
      state,
      [](ZERRAServer& s) -> Err {
        auto inv = s.readInventory();
        if (!inv) return inv.error();
        s.publishInventory(std::move(*inv));
        return {};
      },
      "consistent store, without the sweep");
}

void BM_LoadDataOrphans(benchmark::State& state) {
  const int64_t nodes = state.range(0);
  Records all = MakeRecords(nodes, false);
  const Records orphans = MakeRecords(nodes, true);
  all.networks.resize(kNetworks - kNetworks / 100);  // the orphaned ones come last
  auto db = SeededOrSkip(state, "orphans" + std::to_string(nodes), all);
  if (!db) return;
  const int64_t kept = nodes - static_cast<int64_t>(orphans.nodes.size());
  // Put back what the sweep deleted, so that every iteration sweeps the same.
  auto reseed = [&] {
    try {
      Store(*db, orphans.nodes);
      Store(*db, orphans.links);
      Store(*db, orphans.groups);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  };
  RunLoads(
      state, *db, all.Count(), kept, [](ZERRAServer& s) { return s.loadData(); }, reseed);
  state.counters["orphaned_nodes"] = static_cast<double>(orphans.nodes.size());
  state.SetLabel("1% of the nodes orphaned, swept and deleted");
}

template <class T>
Inventory::Records<T> Shared(const std::vector<T>& records) {
  Inventory::Records<T> out;
  for (const T& r : records) out.push_back(std::make_shared<T>(r));
  return out;
}

// The sweep alone, on the records in memory (arg 1: with the 1% of orphans).
void BM_DropOrphans(benchmark::State& state) {
  const int64_t nodes = state.range(0);
  Records all = MakeRecords(nodes, false);
  if (state.range(1) != 0) all.networks.resize(kNetworks - kNetworks / 100);
  size_t dropped = 0;
  Inventory inv;  // outside the loop: freeing the last copy is not timed
  for (auto _ : state) {
    state.PauseTiming();
    inv = Inventory{Shared(all.networks), Shared(all.nodes), Shared(all.groups), Shared(all.links)};
    state.ResumeTiming();
    dropped = dropOrphans(inv).nodes.size();
  }
  state.counters["orphaned_nodes"] = static_cast<double>(dropped);
  state.SetLabel("the sweep of loadData alone, no store");
}

BENCHMARK(BM_LoadDataNoSweep)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LoadData)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadDataOrphans)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DropOrphans)->Args({100000, 0})->Args({100000, 1})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerra::server

BENCHMARK_MAIN();
