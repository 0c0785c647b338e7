// Answers of the Prometheus query API: any body gives series or an error.
#include "base/json.h"
#include "fuzz/target.h"
#include "modules/db/tsdb/prometheus.h"

ZERRA_FUZZ_TARGET(prometheus_answer) {
  auto reply = zerra::json::Parse(data);
  if (!reply || !reply->is_object()) return;
  auto d = reply->find("data");
  if (d == reply->end()) return;
  auto series = zerra::tsdb::promql::ReadAnswer(*d);
  if (!series) ZERRA_FUZZ_CHECK(!series.error().Message().empty());
}
