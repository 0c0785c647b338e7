// The time-series backend of type "influxdbv2": a database is a bucket of the
// configured organisation, a collection a measurement in it, and the database's
// retention policy the bucket's one retention rule. Reads are Flux texts; the
// server is spoken to over its HTTP API with an access token.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/err.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/tsdb/backend.h"
#include "modules/db/tsdb/http_client.h"
#include "modules/db/tsdb/query.h"

namespace zerra::tsdb {

struct Influxv2Options {
  const Clock* clock = &Clock::Real();  // "now" of deleteCollection
  http::Observer observer{};            // sees every request of the provider
  // The deadlines of the ping and of the operations; tests shorten them.
  std::chrono::milliseconds pingDeadline{10000};
  std::chrono::milliseconds shortDeadline{10000};
  std::chrono::milliseconds longDeadline{15000};
};

// Makes the client ("http://" and Url, the token) and pings the server once
// under the ping deadline, whatever useTimeout says.
Result<std::shared_ptr<dbProviderHandle>> initInfluxv2(bool useTimeout, const dbconfig::DBConf& conf,
                                                       Influxv2Options options = {});

// Flux texts for names and values from callers.
namespace flux {
// Between double quotes; `"`, `\` and the `$` of `${` get a backslash.
std::string Quote(std::string_view s);
// Between slashes; backslash pairs stay one unit, a final lone backslash is refused.
Result<std::string> QuoteRegex(std::string_view s);
// RFC 3339 with up to nine fraction digits, in the offset the time carries.
std::string TimeText(const zerra::Time& t);
// The find text of a query on a measurement of a bucket.
Result<std::string> generateFluxForFind(const Query& q, std::string_view bucket, std::string_view measurement,
                                        bool regexp, bool pivot);
// The count text; the query must name a field.
Result<std::string> CountText(const Query& q, std::string_view bucket, std::string_view measurement);
// The text that lists the field names of a measurement in the query's range.
Result<std::string> FieldNamesText(const Query& q, std::string_view bucket, std::string_view measurement);
// The delete predicate of a measurement's points.
std::string DeletePredicate(std::string_view measurement);
}  // namespace flux

}  // namespace zerra::tsdb
