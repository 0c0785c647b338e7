// File-backed document store: the cost of add, update and find against the
// number of records in the collection (1k and 10k). Every change rewrites and
// syncs the whole file, so add and update grow with the collection's size; finds
// scan every record. Compare the 10k figures with the 1k ones.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "modules/db/docdb/collection.h"

namespace zerra::docdb {
namespace {

MapRecord Record(int64_t i) {
  return {{"id", i}, {"name", "node-" + std::to_string(i)}, {"tags", {"a", "b"}}, {"n", i % 97}};
}

// A fresh collection of `size` records in its own directory.
class Fixture {
 public:
  explicit Fixture(int64_t size) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/zerra-bench-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    static int seq = 0;
    const std::string name = "bench" + std::to_string(seq++);
    (void)InitFromDBConf({.DBType = "filedb", .DBName = name, .Url = dir_});
    db_ = InitDatabase(name, false).value();
    coll_ = FindOrCreateCollection<MapRecord>(db_, "c").value();
    std::vector<MapRecord> records;
    for (int64_t i = 0; i < size; ++i) records.push_back(Record(i));
    if (Err e = coll_->AddRecords(records)) throw std::runtime_error(e.Message());
  }
  ~Fixture() {
    db_.Destroy(false);
    std::filesystem::remove_all(dir_);
  }
  Collection<MapRecord>& coll() { return *coll_; }

 private:
  std::string dir_;
  Database db_;
  std::shared_ptr<Collection<MapRecord>> coll_;
};

void BM_FileDBAdd(benchmark::State& state) {
  Fixture f(state.range(0));
  int64_t next = state.range(0);
  for (auto _ : state) {
    if (Err e = f.coll().AddRecord(Record(next++))) state.SkipWithError(e.Message().c_str());
  }
  state.SetLabel("one record added: whole file rewritten and synced");
}

void BM_FileDBUpdate(benchmark::State& state) {
  Fixture f(state.range(0));
  int64_t value = 1000;
  const std::string query = R"({"id":)" + std::to_string(state.range(0) / 2) + "}";
  for (auto _ : state) {
    if (Err e = f.coll().UpdateRecords(query, R"({"n":)" + std::to_string(value++) + "}"))
      state.SkipWithError(e.Message().c_str());
  }
  state.SetLabel("one record updated by id: scan, rewrite, sync");
}

void BM_FileDBFind(benchmark::State& state) {
  Fixture f(state.range(0));
  const std::string query = R"({"id":)" + std::to_string(state.range(0) / 2) + "}";
  for (auto _ : state) benchmark::DoNotOptimize(f.coll().FindRecords(query, -1, 0));
  state.SetLabel("one record found by id: full scan");
}

void BM_FileDBFindRegexSortedPage(benchmark::State& state) {
  Fixture f(state.range(0));
  const std::string sorting = Sorting().Descending("n").Ascending("name").Build().value();
  for (auto _ : state)
    benchmark::DoNotOptimize(f.coll().FindRecordsWithRegex(R"({"name":"7$"})", 0, 20, sorting));
  state.SetLabel("regex match, sort by two fields, first page of 20");
}

BENCHMARK(BM_FileDBAdd)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileDBUpdate)->Arg(1000)->Arg(10000)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileDBFind)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileDBFindRegexSortedPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zerra::docdb

BENCHMARK_MAIN();
