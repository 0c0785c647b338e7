// The annotated CSV of Flux answers: read whole or fed in two chunks (split
// where the first byte says), an answer gives the same records or the same
// refusal.
#include "modules/db/tsdb/flux_csv.h"
#include "base/json.h"
#include "fuzz/target.h"

namespace {

using namespace zerra::tsdb;

struct Outcome {
  std::vector<std::string> records;  // column names and values, as JSON
  bool failed = false;
};

fluxcsv::OnRecord Collect(Outcome& out) {
  return [&out](fluxcsv::Record&& r) -> zerra::Err {
    zerra::json::Value row = zerra::json::Value::array();
    for (size_t i = 0; i < r.values.size(); ++i) {
      row.push_back(r.table && i < r.table->columns.size() ? r.table->columns[i].name : "?");
      row.push_back(r.values[i]);
    }
    out.records.push_back(zerra::json::Marshal(row));
    return {};
  };
}

}  // namespace

ZERRA_FUZZ_TARGET(flux_csv) {
  if (data.empty()) return;
  const size_t cut = std::min<size_t>(static_cast<unsigned char>(data.front()), data.size() - 1);
  data.remove_prefix(1);
  Outcome whole, chunked;
  whole.failed = static_cast<bool>(fluxcsv::Read(data, Collect(whole)));
  fluxcsv::Reader reader(Collect(chunked));
  zerra::Err e = reader.Feed(data.substr(0, cut));
  if (!e) e = reader.Feed(data.substr(cut));
  if (!e) e = reader.Finish();
  chunked.failed = static_cast<bool>(e);
  ZERRA_FUZZ_CHECK(whole.failed == chunked.failed);
  if (!whole.failed) ZERRA_FUZZ_CHECK(whole.records == chunked.records);
}
