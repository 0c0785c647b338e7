// MongoDB document store in raw form (the controller's inventory collections)
// against the in-process mongo stand-in with authentication: records inserted
// and found per second. The controller loads its four inventory collections
// whole at start-up, so ListAll over 10k records is the baseline for that load;
// single inserts and finds by a unique key are what every inventory change costs.
// The figures include the wire round trip over loopback, the stand-in's own work
// and the record codec; compare them with docdb_bench (file backend).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_standin.h"
#include "modules/db/docdb/collection.h"
#include "modules/db/docdb/mongo.h"

namespace zerra::docdb {
namespace {

struct Node {
  std::string ID{};
  std::string Name{};
  std::string RootID{};
  int64_t State = 0;
  std::vector<std::string> Services{};
  std::map<std::string, std::string> Labels{};
  Time Created{};
  friend constexpr auto DocFields(const Node*) {
    return std::tuple{Field("ID", "id", &Node::ID),
                      Field("Name", "name", &Node::Name),
                      Field("RootID", "rootid", &Node::RootID),
                      Field("State", "state", &Node::State),
                      Field("Services", "services", &Node::Services),
                      Field("Labels", "labels", &Node::Labels),
                      Field("Created", "created", &Node::Created)};
  }
};

Node MakeNode(int64_t i) {
  const std::string id = "node-" + std::to_string(i);
  return {.ID = id,
          .Name = "n" + std::to_string(i),
          .RootID = "root-1",
          .State = i % 3,
          .Services = {"dns", "dhcp"},
          .Labels = {{"rack", std::to_string(i % 40)}, {"site", "a"}},
          .Created = Time::Date(2026, 1, 1)};
}

// One stand-in for the program; a fresh collection of `size` records per benchmark.
class Fixture {
 public:
  explicit Fixture(int64_t size) {
    static int seq = 0;
    const std::string name = "bench" + std::to_string(seq++);
    if (Err e = InitFromDBConf(bench::BenchMongoConf(name))) throw std::runtime_error(e.Message());
    db_ = InitDatabase(name, false).value();
    CollOptions options{.Indexes = {{"id", {.Unique = true}}}, .UseRawFormat = true};
    coll_ = FindOrCreateCollection<Node>(db_, "Node", &options).value();
    std::vector<Node> nodes;
    for (int64_t i = 0; i < size; ++i) nodes.push_back(MakeNode(i));
    if (Err e = coll_->AddRecords(nodes)) throw std::runtime_error(e.Message());
  }
  ~Fixture() {
    (void)db_.Provider.handle->DropDB(db_.Name, false);
    db_.Destroy(false);
  }
  Collection<Node>& coll() { return *coll_; }

 private:
  Database db_;
  std::shared_ptr<Collection<Node>> coll_;
};

void BM_MongoRawInsert(benchmark::State& state) {
  Fixture f(0);
  int64_t next = 0;
  for (auto _ : state)
    if (Err e = f.coll().AddRecord(MakeNode(next++))) state.SkipWithError(e.Message().c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("records inserted one by one (one round trip each)");
}

void BM_MongoRawInsertBatch(benchmark::State& state) {
  Fixture f(0);
  int64_t next = 0;
  std::vector<Node> batch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (Node& n : batch) n = MakeNode(next++);
    if (Err e = f.coll().AddRecords(batch)) state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("records inserted in ordered batches");
}

void BM_MongoRawFindById(benchmark::State& state) {
  Fixture f(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    const std::string query = R"({"id":"node-)" + std::to_string(i++ % state.range(0)) + R"("})";
    auto found = f.coll().FindRecord(query);
    if (!found.record) state.SkipWithError("record not found");
  }
  state.SetItemsProcessed(state.iterations());
  // The stand-in scans its collections (no index use), so this grows with the size; a server would not.
  state.SetLabel("one record found by its unique id and decoded");
}

void BM_MongoRawListAll(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    auto all = f.coll().ListAllRecord();
    if (!all || all->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("incomplete list");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("whole collection read and decoded (start-up load)");
}

// Wall time: a round trip waits on the server, so CPU time would flatter the rates.
BENCHMARK(BM_MongoRawInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MongoRawInsertBatch)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MongoRawFindById)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MongoRawListAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zerra::docdb

BENCHMARK_MAIN();
