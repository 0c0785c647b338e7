// The time-series backend of type "prometheus": every field of a point is a series
// of its own, pushed by remote write and read back through the query API.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/err.h"
#include "base/json.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/tsdb/backend.h"
#include "modules/db/tsdb/http_client.h"
#include "modules/db/tsdb/query.h"

namespace zerra::tsdb {

struct PromOptions {
  const Clock* clock = &Clock::Real();  // "now" of instant queries, writes and deletion
  http::Observer observer;              // sees every request of the provider
};

// Reads the server's configuration status once (10 s limit when useTimeout is set).
Result<std::shared_ptr<dbProviderHandle>> initProm(bool useTimeout, const dbconfig::DBConf& conf,
                                                   PromOptions options = {});

namespace promql {
// Between double quotes; the server reads back exactly `s`.
std::string Quote(std::string_view s);
// `field{tag="v",...}`; list values match exactly their texts.
Result<std::string> ExactSelector(const Query& q);
// `{tag=~"p",...,__name__=~"field"}`.
Result<std::string> PatternSelector(const Query& q);
// Checks the "data" member of a query answer as a read does: the number of
// series it holds, or why it cannot be read.
Result<size_t> ReadAnswer(const json::Value& data);
}  // namespace promql

}  // namespace zerra::tsdb
