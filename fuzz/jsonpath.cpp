// Path reads and updates on stored record texts. Input parts: a JSON text, a
// path, a JSON value. A written value reads back at its path, and the text
// stays JSON.
#include "modules/db/docdb/jsonpath.h"
#include "base/json.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(jsonpath) {
  using namespace zerra::docdb;
  auto parts = zerra::fuzz::Split(data, 3);
  while (parts.size() < 3) parts.emplace_back();
  jsonpath::Path path(parts[1]);
  auto raw = jsonpath::Get(parts[0], path);
  (void)jsonpath::TextOf(raw);
  (void)jsonpath::KindOf(raw);
  if (!zerra::json::Parse(parts[0]) || !zerra::json::Parse(parts[2])) return;
  auto value = jsonpath::ValueOf(parts[2]);
  auto written = jsonpath::Set(parts[0], path, parts[2]);
  if (!written) return;
  ZERRA_FUZZ_CHECK(zerra::json::Parse(*written).has_value());
  ZERRA_FUZZ_CHECK(jsonpath::Equal(value, jsonpath::Get(*written, path)));
}
