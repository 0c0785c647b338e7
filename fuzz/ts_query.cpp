// Time-series queries in their JSON form, and what the backends build from a
// query that reads: tag conditions and PromQL selectors.
#include "fuzz/target.h"
#include "modules/db/tsdb/prometheus.h"
#include "modules/db/tsdb/query.h"

ZERRA_FUZZ_TARGET(ts_query) {
  using namespace zerra::tsdb;
  auto q = NewQueryFromJsonBytes(data);
  if (!q) return;
  ZERRA_FUZZ_CHECK(q->tagNames.size() == q->tagValues.size());
  (void)TagConditions(*q,
                      [](const std::string& name, const std::string& value) -> zerra::Result<std::string> {
                        return name + "=" + value;
                      });
  (void)promql::ExactSelector(*q);
  (void)promql::PatternSelector(*q);
}
