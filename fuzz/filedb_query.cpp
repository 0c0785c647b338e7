// The file store's query matcher, regex search, sorting, paging and field
// filters over records held in memory. Input parts: query, sorting, field
// filter ("a,-b": keep a, drop b), then records (those that are JSON objects,
// as the store only ever holds).
#include "base/json.h"
#include "fuzz/target.h"
#include "modules/db/docdb/filedb.h"

ZERRA_FUZZ_TARGET(filedb_query) {
  using namespace zerra;
  auto parts = fuzz::Split(data, 12);
  while (parts.size() < 3) parts.emplace_back();
  docdb::FieldFilter filter;
  std::string_view names = parts[2];
  while (!names.empty()) {
    size_t comma = std::min(names.find(','), names.size());
    std::string_view name = names.substr(0, comma);
    if (!name.empty()) filter[std::string(name.front() == '-' ? name.substr(1) : name)] = name.front() != '-';
    names.remove_prefix(std::min(comma + 1, names.size()));
  }
  std::vector<std::string> records;
  for (size_t i = 3; i < parts.size(); ++i) {
    auto v = json::Parse(parts[i]);
    if (v && v->is_object()) records.emplace_back(parts[i]);
  }
  const size_t stored = records.size();
  docdb::FileDBCollectionHandle coll("/nonexistent/fuzz.db", std::move(records));
  for (bool regex : {false, true}) {
    for (auto [page, num] : {std::pair<int64_t, int64_t>{0, 0}, {1, 2}}) {
      auto found = regex ? coll.findRecordsWithRegex(parts[0], page, num, parts[1], filter, false)
                         : coll.findRecords(parts[0], page, num, parts[1], filter, false);
      if (found) ZERRA_FUZZ_CHECK(found->size() <= stored);
    }
  }
}
