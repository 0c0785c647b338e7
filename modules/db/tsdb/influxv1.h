// The time-series backend of type "influxdbv1": databases, retention policies and
// measurements of an InfluxDB 1.x server, spoken to in InfluxQL over HTTP.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/err.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/tsdb/backend.h"
#include "modules/db/tsdb/http_client.h"

namespace zerra::tsdb {

// Makes the client ("http://" and Url; a 10 s limit on every request when
// useTimeout is set) and pings the server once. The observer, when given, sees
// every request of the provider.
Result<std::shared_ptr<dbProviderHandle>> initInfluxv1(bool useTimeout, const dbconfig::DBConf& conf,
                                                       http::Observer observer = nullptr);

// InfluxQL texts for names and values from callers.
namespace influxql {
// Between double quotes, `"` and `\` escaped.
std::string QuoteIdent(std::string_view s);
// Between single quotes, `'` and `\` escaped.
std::string QuoteString(std::string_view s);
// As it is when a plain identifier that is not a word of the language, otherwise QuoteIdent.
std::string Bare(std::string_view s);
// Between slashes. A backslash and the character after it stay one unit, so a
// value cannot end the literal early; a value ending in a lone backslash is refused.
Result<std::string> QuoteRegex(std::string_view s);
// Whole numbers each followed by ns, u, µ, ms, s, m, h, d or w ("1h30m"); INF when allowed.
Err CheckDuration(std::string_view what, std::string_view s, bool allowInf);
}  // namespace influxql

}  // namespace zerra::tsdb
