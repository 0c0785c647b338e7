/*
 * Implements the database interfaces on the InfluxDB 1.x HTTP API. A provider handle connects to
 * databases, a database handle manages retention policies and measurements, and a collection
 * handle writes and reads one measurement; they share one influxClient. Reads build an InfluxQL
 * statement from a Query, quoting names and values, and turn the JSON reply into rows or into time
 * series grouped by tags. Writes are encoded as line protocol. The server can report errors inside
 * a reply that arrived normally, so each path that interprets a reply checks it first.
 */
#include "modules/db/tsdb/influxv1.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/printf.h"
#include "base/timeval.h"
#include "modules/db/tsdb/line_protocol.h"
#include "modules/db/tsdb/tsdb.h"

namespace zerra::tsdb {

namespace influxql {
namespace {

// Backslashes are escaped along with the quote, or a trailing one would escape the closing quote.
// With q as the double quote, a"b becomes "a\"b".
std::string quoted(std::string_view s, char q) {
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (char c : s) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

// Words of the language: a bare name spelled like one is read as the word.
bool isKeyword(std::string_view s) {
  static const std::set<std::string, std::less<>> kWords = {"ALL",
                                                            "ALTER",
                                                            "AND",
                                                            "ANALYZE",
                                                            "ANY",
                                                            "AS",
                                                            "ASC",
                                                            "BEGIN",
                                                            "BY",
                                                            "CARDINALITY",
                                                            "CONTINUOUS",
                                                            "CREATE",
                                                            "DATABASE",
                                                            "DATABASES",
                                                            "DEFAULT",
                                                            "DELETE",
                                                            "DESC",
                                                            "DESTINATIONS",
                                                            "DIAGNOSTICS",
                                                            "DISTINCT",
                                                            "DROP",
                                                            "DURATION",
                                                            "END",
                                                            "EVERY",
                                                            "EXACT",
                                                            "EXPLAIN",
                                                            "FALSE",
                                                            "FIELD",
                                                            "FOR",
                                                            "FROM",
                                                            "GRANT",
                                                            "GRANTS",
                                                            "GROUP",
                                                            "GROUPS",
                                                            "IN",
                                                            "INF",
                                                            "INSERT",
                                                            "INTO",
                                                            "KEY",
                                                            "KEYS",
                                                            "KILL",
                                                            "LIMIT",
                                                            "MEASUREMENT",
                                                            "MEASUREMENTS",
                                                            "NAME",
                                                            "OFFSET",
                                                            "ON",
                                                            "OR",
                                                            "ORDER",
                                                            "PASSWORD",
                                                            "POLICIES",
                                                            "POLICY",
                                                            "PRIVILEGES",
                                                            "QUERIES",
                                                            "QUERY",
                                                            "READ",
                                                            "REPLICATION",
                                                            "RESAMPLE",
                                                            "RETENTION",
                                                            "REVOKE",
                                                            "SELECT",
                                                            "SERIES",
                                                            "SET",
                                                            "SHARD",
                                                            "SHARDS",
                                                            "SHOW",
                                                            "SLIMIT",
                                                            "SOFFSET",
                                                            "STATS",
                                                            "SUBSCRIPTION",
                                                            "SUBSCRIPTIONS",
                                                            "TAG",
                                                            "TO",
                                                            "TRUE",
                                                            "USER",
                                                            "USERS",
                                                            "VALUES",
                                                            "WHERE",
                                                            "WITH",
                                                            "WRITE"};
  std::string upper(s);
  // The table holds capitals and the language ignores case in its words, so "Select" must match
  // "SELECT". The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kWords.contains(upper);
}

// Tells whether a name can stand in a statement without quotes: ASCII letters, digits and
// underscores, no digit in front, not a keyword. "cpu_load" passes; "1m", "cpu-load", "select" and
// the empty name do not.
bool isIdent(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return !isKeyword(s);
}

}  // namespace

std::string QuoteIdent(std::string_view s) {
  return quoted(s, '"');
}
std::string QuoteString(std::string_view s) {
  return quoted(s, '\'');
}
// Leaves plain names readable and quotes the others: cpu stays cpu, while cpu-load becomes
// "cpu-load".
std::string Bare(std::string_view s) {
  return isIdent(s) ? std::string(s) : QuoteIdent(s);
}

// Puts a pattern between slashes. A bare slash gets a backslash so that it does not end the
// literal: a/b becomes /a\/b/.
Result<std::string> QuoteRegex(std::string_view s) {
  std::string out = "/";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // A lone backslash at the end would escape the closing slash and let the literal run on into
      // the rest of the statement.
      if (i + 1 == s.size()) return Fail(Errorf("regular expression %q ends in a lone backslash", s));
      out += s[i];
      // A backslash and the character after it are copied as a pair, so a slash the caller has
      // already escaped does not get a second backslash.
      out += s[++i];
    } else {
      if (s[i] == '/') out += '\\';
      out += s[i];
    }
  }
  out += '/';
  return out;
}

// Accepts one or more pairs of digits and unit, with nothing between or after them. "1h30m" is
// read as 1 h, then 30 m; "10" fails for want of a unit and "1.5h" fails at the point. Callers
// paste the text unquoted into a statement, so a looser check would let other words of the
// language through.
Err CheckDuration(std::string_view what, std::string_view s, bool allowInf) {
  if (allowInf && (s == "INF" || s == "inf" || s == "Inf")) return {};
  // The first unit that matches is taken, so "ms" must stand before "m". Otherwise "5ms" would be
  // read as 5 m, and the remaining "s" would fail for lack of digits.
  static constexpr std::string_view kUnits[] = {"ns", "ms", "\xC2\xB5", "u", "s", "m", "h", "d", "w"};
  size_t i = 0;
  bool ok = !s.empty();
  while (ok && i < s.size()) {
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    ok = i > digits;
    if (!ok) break;
    ok = false;
    for (std::string_view u : kUnits) {
      if (s.substr(i, u.size()) == u) {
        i += u.size();
        ok = true;
        break;
      }
    }
  }
  if (!ok)
    return Errorf("invalid %s %q: want whole numbers each followed by ns, u, ms, s, m, h, d or w", what, s);
  return {};
}

}  // namespace influxql

namespace {

using namespace influxql;

// The InfluxDB 1.x HTTP API over the shared client.
class influxClient {
 public:
  explicit influxClient(std::shared_ptr<http::Client> c) : http_(std::move(c)) {}

  // The decoded reply; an error inside it is not a failure of the request.
  Result<json::Value> Query(const std::string& command, std::string_view database) {
    // The statement travels in the form body rather than the URL, so its length is not bound by
    // URL limits.
    http::Request req{.method = "POST", .path = "/query", .form = {{"q", command}}};
    if (!database.empty()) req.form.emplace_back("db", std::string(database));
    auto resp = http_->Do(req);
    if (!resp) return Fail(resp.error());
    // Parsed before the status is looked at, since a refused statement usually comes with a status
    // other than 200 and its reason in the JSON body.
    auto reply = json::Parse(resp->body);
    if (!reply) {
      return Fail(Errorf("unable to decode json: received status code %d err: %s", resp->status,
                         reply.error().Message()));
    }
    // A bad status whose body carries an error text is passed on as a reply, so the caller can
    // report the server's words. Callers therefore have to check the reply with ownError,
    // replyError or listSeries.
    if (resp->status != 200 && !hasError(*reply)) {
      return Fail(Errorf("received status code %d from server", resp->status));
    }
    return std::move(*reply);
  }

  Err Write(std::string_view database, std::string_view rp, std::string body) {
    http::Request req{.method = "POST", .path = "/write", .body = std::move(body)};
    req.params.emplace_back("db", std::string(database));
    // Without the rp parameter the server writes to the database's default retention policy.
    if (!rp.empty()) req.params.emplace_back("rp", std::string(rp));
    return failed(http_->Do(req));
  }

  Err Ping() {
    http::Request req{.method = "GET", .path = "/ping", .params = {{"wait_for_leader", "1ns"}}};
    return failed(http_->Do(req));
  }

  // Closes the HTTP client itself, so every handle that shares this object stops working.
  Err Close() { return http_->Close(); }

 private:
  static bool hasError(const json::Value& reply) {
    if (!reply.is_object()) return false;
    auto it = reply.find("error");
    return it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  }

  // Write and ping answer 204 and nothing else; anything else is the server's error.
  static Err failed(const Result<http::Response>& resp) {
    if (!resp) return resp.error();
    if (resp->status == 204) return {};
    // Takes the best explanation at hand: the error field of a JSON body, then the body as plain
    // text, then the bare status code.
    if (auto reply = json::Parse(resp->body); reply && hasError(*reply)) {
      return Err::New((*reply)["error"].get<std::string>());
    }
    if (!resp->body.empty()) return Err::New(resp->body);
    return Errorf("received status code %d from server", resp->status);
  }

  std::shared_ptr<http::Client> http_;
};

// Reading replies; a part that is missing or of another shape reads as empty.
const json::Value& emptyArray() {
  // Static, so the reference stays valid after the call and the readers below can return it in
  // place of a missing part.
  static const json::Value v = json::Value::array();
  return v;
}

// Gives a reference into v and not a copy, so the reply must outlive what is read from it.
const json::Value& arrayAt(const json::Value& v, const char* key) {
  if (!v.is_object()) return emptyArray();
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : emptyArray();
}

std::string textAt(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

const json::Value& results(const json::Value& reply) {
  return arrayAt(reply, "results");
}

// The first series of the first result, or null.
const json::Value* firstSeries(const json::Value& reply) {
  const auto& rs = results(reply);
  if (rs.empty()) return nullptr;
  const auto& series = arrayAt(rs[0], "series");
  return series.empty() ? nullptr : &series[0];
}

// The first series of a list reply; a first result that carries only an error
// (the server's answer for a database it does not have) answers that error.
Result<const json::Value*> listSeries(const json::Value& reply) {
  // A series wins over an error next to it. With neither, the answer is a null pointer without an
  // error, which callers read as an empty list.
  if (const json::Value* series = firstSeries(reply)) return series;
  const auto& rs = results(reply);
  if (!rs.empty()) {
    if (std::string e = textAt(rs[0], "error"); !e.empty()) return Fail(Err::New(std::move(e)));
  }
  return nullptr;
}

const json::Value& rows(const json::Value& series) {
  return arrayAt(series, "values");
}

// A row shorter than its column list reads as if the missing cells were null.
const json::Value& valueAt(const json::Value& row, size_t i) {
  static const json::Value null;
  return row.is_array() && i < row.size() ? row[i] : null;
}

std::vector<std::string> columns(const json::Value& series) {
  std::vector<std::string> out;
  // A column name that is not text keeps its place as an empty string, because cells are matched
  // to columns by position.
  for (const auto& c : arrayAt(series, "columns")) out.push_back(c.is_string() ? c.get<std::string>() : "");
  return out;
}

// Looks just at the top level of the reply. Callers that use it go on to listSeries, which finds
// an error in the first result.
Err ownError(const json::Value& reply) {
  std::string e = textAt(reply, "error");
  if (!e.empty()) return Errorf("query response contain error string(%s)", e);
  return {};
}

// Checks the top level and then each result, and gives the first error found. A failed statement
// leaves its error in its own result while the request as a whole succeeds.
Err replyError(const json::Value& reply) {
  std::string e = textAt(reply, "error");
  if (!e.empty()) return Err::New(std::move(e));
  for (const auto& r : results(reply)) {
    e = textAt(r, "error");
    if (!e.empty()) return Err::New(std::move(e));
  }
  return {};
}

std::string typeName(const json::Value& v) {
  return v.type_name();
}

std::string show(const json::Value& v) {
  return v.is_string() ? v.get<std::string>() : json::Marshal(v);
}

// Numbers that are whole become integers, the others floats; other values stay.
json::Value convert(const json::Value& v) {
  if (!v.is_number()) return v;
  const double d = v.get<double>();
  // The upper bound is 2^63, which an int64_t cannot hold, hence the strict comparison; casting a
  // value outside the range is undefined. 2.0 becomes the integer 2, while 2.5 does not survive
  // the round trip and stays a float.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    const auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) == d) return json::Value(i);
  }
  return json::Value(d);
}

std::string nanos(const zerra::Time& t) {
  return std::to_string(t.UnixNano());
}

// Builds the text after "where" from the tag conditions and the time range, without the word
// itself. An empty result means no conditions, and callers then leave "where" out. With regexp the
// tag values are patterns matched with =~ instead of strings compared with =.
Result<std::string> query2Statement(const Query& q, bool regexp) {
  // Makes the condition for one tag: host and a give "host" = 'a', or "host" =~ /a/ with regexp. A
  // pattern that QuoteRegex refuses fails the whole query.
  auto one = [&](const std::string& k, const std::string& v) -> Result<std::string> {
    if (!regexp) return QuoteIdent(k) + " = " + QuoteString(v);
    auto re = QuoteRegex(v);
    if (!re) return Fail(re.error());
    return QuoteIdent(k) + " =~ " + *re;
  };
  auto tags = TagConditions(q, one);
  if (!tags) return Fail(tags.error());
  std::vector<std::string> conds = std::move(*tags);
  // Keeps the three lowest bits, which say which parts of the time range are set.
  const auto bits = q.timeRange.bitmap % 8;
  if (bits & kStepSet) return Fail(Err::New("influxdbv1 do not support set step option in query"));
  // Both ends are inclusive. A plain integer compared with time counts nanoseconds since the
  // epoch, so one second after it is written as 1000000000.
  if (bits & QueryFromStart) conds.push_back("time >= " + nanos(q.timeRange.start));
  if (bits & QueryToEnd) conds.push_back("time <= " + nanos(q.timeRange.stop));
  std::string out;
  for (const auto& c : conds) {
    if (!out.empty()) out += " and ";
    out += c;
  }
  return out;
}

// The two names are quoted separately, because the dot between them must stay outside the quotes:
// 1h and cpu give "1h".cpu. Without a policy the server uses the default one.
std::string source(std::string_view rp, std::string_view measurement) {
  return rp.empty() ? Bare(measurement) : Bare(rp) + "." + Bare(measurement);
}

// Flattens the results into one map per row, keyed by column name. Time stays the text the server
// sent, since convert changes numbers alone.
PivotQueryResult toRows(const json::Value& reply) {
  PivotQueryResult out;
  for (const auto& r : results(reply)) {
    for (const auto& series : arrayAt(r, "series")) {
      const auto cols = columns(series);
      for (const auto& row : rows(series)) {
        std::map<std::string, json::Value> m;
        for (size_t c = 0; c < cols.size(); ++c) {
          const auto& v = valueAt(row, c);
          // A null cell leaves its key out of the map, so rows of one series may have different
          // keys.
          if (!v.is_null()) m[cols[c]] = convert(v);
        }
        out.push_back(std::move(m));
      }
    }
  }
  return out;
}

// Regroups rows into a matrix per field, with one series per distinct set of tags. It relies on
// the column order that selectRows asks for: time, then the fields, then the tags in the order of
// tagKeys.
Result<QueryResult> toResult(const json::Value& reply, const std::vector<std::string>& tagKeys) {
  QueryResult out;
  for (const auto& r : results(reply)) {
    for (const auto& series : arrayAt(r, "series")) {
      const auto cols = columns(series);
      // The tags are counted from the end, since a pattern can expand to several field columns.
      // With time, usage, host, region and two tag keys, n is 2: column 1 is a field, columns 2
      // and 3 are tags. With too few columns n is 0, which keeps c - n below within tagKeys.
      const size_t n = cols.size() > tagKeys.size() ? cols.size() - tagKeys.size() : 0;
      for (size_t c = 1; c < n; ++c) out.Results[cols[c]] = Matrix{};
      for (const auto& row : rows(series)) {
        const auto& tv = valueAt(row, 0);
        // Query asks for no epoch format, so the server sends times as RFC 3339 text; a number
        // here is an unexpected reply.
        if (!tv.is_string()) return Fail(Errorf("time value(%s) is not text", show(tv)));
        auto t = zerra::Time::ParseRFC3339(tv.get_ref<const std::string&>());
        if (!t) return Fail(t.error());
        // Results hold milliseconds, so finer parts of the time are dropped.
        const Time ms = t->UnixMilli();
        std::map<std::string, std::string> tags;
        for (size_t c = n; c < cols.size(); ++c) {
          const auto& v = valueAt(row, c);
          const std::string& key = tagKeys[c - n];
          // A point without this tag has null here; leaving the key out keeps it apart from points
          // that have the tag.
          if (v.is_null()) continue;
          if (!v.is_string()) {
            return Fail(
                Errorf("the value(%v) of tag(%s) not string type, type is(%s)", show(v), key, typeName(v)));
          }
          tags[key] = v.get<std::string>();
        }
        // The map is sorted by key, so equal tag sets give the same text whichever row they come
        // from, for example {"host":"a"}.
        const std::string seriesKey = json::Marshal(json::Value(tags));
        for (size_t c = 1; c < n; ++c) {
          const auto& v = valueAt(row, c);
          if (v.is_null()) continue;
          // The series is made at its first value that is not null, and the tags are stored just
          // then; later rows with the same tags append to it.
          auto [it, fresh] = out.Results[cols[c]].try_emplace(seriesKey);
          if (fresh) it->second.Tags = tags;
          it->second.Values.push_back({ms, convert(v)});
        }
      }
    }
  }
  // Drops the fields entered above whose cells were null in each row, so a field in the result has
  // at least one series.
  std::erase_if(out.Results, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

// Encodes the points into a single body and sends it in one request. If one point cannot be
// encoded, nothing is sent. With a measurement given, it overrides the one in the points; null
// means each point names its own.
Err writePoints(influxClient& client, const std::string& database, PointRefs pts,
                const std::string* measurement) {
  if (pts.empty()) return {};
  std::string body;
  for (const Point* p : pts) {
    const std::string& m = measurement ? *measurement : p->Measurement;
    if (Err e = lineproto::AppendPoint(body, m, p->Tags, p->Fields, p->Timestamp, lineproto::Dialect::V1)) {
      return e;
    }
  }
  // The retention policy is a parameter of the request and not of a line, so the first point's
  // policy applies to the whole batch. The check for an empty list above keeps pts[0] valid.
  return client.Write(database, pts[0]->RPName, std::move(body));
}

Result<PivotQueryResult> pivotBySyntax(influxClient& client, std::string_view database,
                                       std::string_view syntax) {
  auto reply = client.Query(std::string(syntax), database);
  if (!reply) return Fail(reply.error());
  // A statement the server refuses is a failure, not an empty answer.
  if (Err e = replyError(*reply)) return Fail(e);
  return toRows(*reply);
}

// Reads and writes one measurement of one database. It holds no connection of its own and no state
// that changes, so it is cheap to create; the unnamed bool arguments have no effect here.
class Influxv1CollectionHandle final : public queryFromJsonHandle {
 public:
  Influxv1CollectionHandle(std::shared_ptr<influxClient> c, std::string db, std::string m)
      : dbClient(std::move(c)), database(std::move(db)), measurement(std::move(m)) {}

  Err addDataPoint(const Point& pt, bool) override {
    // writePoints takes a list of pointers, so the single point is wrapped in an array that lives
    // until the write has returned.
    const Point* one[] = {&pt};
    return writePoints(*dbClient, database, one, &measurement);
  }
  Err addDataPoints(PointRefs pts, bool) override {
    return writePoints(*dbClient, database, pts, &measurement);
  }

  Result<uint64_t> countDataPoints(const Query& q, bool) override {
    if (q.field.empty()) return Fail(Err::New("must specify a field"));
    auto cond = query2Statement(q, false);
    if (!cond) return Fail(cond.error());
    std::string stmt = "select count(" + QuoteIdent(q.field) + ") from " + source(q.rpName, measurement);
    if (!cond->empty()) stmt += " where " + *cond;
    auto reply = dbClient->Query(stmt, database);
    if (!reply) return Fail(reply.error());
    if (Err e = replyError(*reply)) return Fail(e);
    const json::Value* series = firstSeries(*reply);
    // The server answers a count over no points without a series, and that means zero rather than
    // a failure.
    if (!series || rows(*series).empty()) return uint64_t{0};
    // A row holds the time first and the count after it, hence index 1.
    const json::Value& v = valueAt(rows(*series)[0], 1);
    if (!v.is_number()) return Fail(Errorf("query result(%v) is not %s type", show(v), "number"));
    const double d = v.get<double>();
    // Converting a negative double to an unsigned type is undefined, so anything not above zero
    // gives 0.
    return d > 0 ? static_cast<uint64_t>(d) : uint64_t{0};
  }

  Result<QueryResult> findDataPoints(const Query& q, bool) override { return find(q, false); }
  Result<QueryResult> findDataPointsWithRegex(const Query& q, bool) override { return find(q, true); }
  Result<PivotQueryResult> findPivotDataPoints(const Query& q, bool) override { return pivot(q, false); }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& q, bool) override {
    return pivot(q, true);
  }


  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax, bool) override {
    return pivotBySyntax(*dbClient, database, syntax);
  }
  Result<json::Value> findDataPointsBySyntax(std::string_view syntax, bool) override {
    // The reply goes out undecoded, errors inside it included; checking for them is left to the
    // caller.
    return dbClient->Query(std::string(syntax), database);
  }

 private:
  // The columns of a select. Empty fields mean there is nothing to select, and find and pivot then
  // answer with an empty result without sending one.
  struct Keys {
    std::vector<std::string> tags;
    std::vector<std::string> fields;  // names or patterns
  };

  // Runs a "show ... keys" statement and collects the names from the first series. No series means
  // no keys, which is an empty list and not an error.
  Result<std::vector<std::string>> keyList(const std::string& stmt, bool firstOnly, const char* kind) {
    auto reply = dbClient->Query(stmt, database);
    if (!reply) return Fail(reply.error());
    if (Err e = replyError(*reply)) return Fail(e);
    std::vector<std::string> out;
    const json::Value* series = firstSeries(*reply);
    if (!series) return out;
    for (const auto& row : rows(*series)) {
      if (!row.is_array()) continue;
      for (const auto& v : row) {
        if (!v.is_string())
          return Fail(Errorf("%s change to string type failed, type is(%s)", kind, typeName(v)));
        out.push_back(v.get<std::string>());
        // A row of field keys holds the name and its type, such as "usage" and "float", and just
        // the name is wanted. Rows of tag keys are read whole.
        if (firstOnly) break;
      }
    }
    return out;
  }

  Result<std::vector<std::string>> showAllTags() {
    return keyList("show tag keys on " + Bare(database) + " from " + Bare(measurement), false, "tag");
  }
  Result<std::vector<std::string>> showAllFields(const std::string& rp) {
    return keyList("show field keys on " + Bare(database) + " from " + source(rp, measurement), true,
                   "field");
  }

  // Tag keys, then the fields to select; no fields means no select.
  Result<Keys> findKeys(const Query& q, bool regexp) {
    Keys keys;
    // The tags are read for every query, because they are selected next to the fields and toResult
    // needs their names to tell the two apart.
    auto tags = showAllTags();
    if (!tags) return Fail(tags.error());
    keys.tags = std::move(*tags);
    // A pattern need not be the name of a field, so it is not looked up in the field list; the
    // server does the matching.
    if (regexp && !q.field.empty()) {
      keys.fields = {q.field};
      return keys;
    }
    auto fields = showAllFields(q.rpName);
    if (!fields) return Fail(fields.error());
    if (q.field.empty()) {
      keys.fields = std::move(*fields);
    } else if (regexp || std::find(fields->begin(), fields->end(), q.field) != fields->end()) {
      // A name missing from the list leaves fields empty, so asking for an unknown field gives an
      // empty result instead of an error.
      keys.fields = {q.field};
    }
    return keys;
  }

  // Builds and runs the select. For a field usage, a tag key host, a condition on host and a limit
  // of 10 it sends: select "usage", "host" from cpu where "host" = 'a' limit 10. The clauses must
  // come in this order: where, order by, limit, offset.
  Result<json::Value> selectRows(const Query& q, const Keys& keys, bool regexp) {
    std::string list;
    for (const auto& f : keys.fields) {
      if (!list.empty()) list += ", ";
      if (!regexp) {
        list += QuoteIdent(f);
        continue;
      }
      auto re = QuoteRegex(f);
      if (!re) return Fail(re.error());
      list += *re;
    }
    // Tags go last, as toResult expects. The comma comes first without a check, so keys.fields
    // must not be empty; find and pivot make sure of that.
    for (const auto& t : keys.tags) list += ", " + QuoteIdent(t);
    auto cond = query2Statement(q, regexp);
    if (!cond) return Fail(cond.error());
    std::string stmt = "select " + list + " from " + source(q.rpName, measurement);
    if (!cond->empty()) stmt += " where " + *cond;
    // Without a column name the order is by time, newest first.
    if (q.desc) stmt += " order by desc ";
    if (q.limit > 0) {
      stmt += " limit " + std::to_string(q.limit);
      // A negative page means no paging, so the limit then stands alone.
      if (q.page >= 0) {
        auto offset = PageOffset(q);
        if (!offset) return Fail(offset.error());
        stmt += " offset " + std::to_string(*offset);
      }
    } else if (q.page >= 0) {
      // Without a limit a page has no size, so its offset cannot be worked out.
      return Fail(Err::New("do not specify how many data points will show in one page"));
    }
    auto reply = dbClient->Query(stmt, database);
    if (!reply) return Fail(reply.error());
    if (Err e = replyError(*reply)) return Fail(e);
    return reply;
  }

  // Asks the server for the keys first and selects afterwards. The same keys go to selectRows and
  // toResult, so the column order asked for and the one assumed when reading agree.
  Result<QueryResult> find(const Query& q, bool regexp) {
    auto keys = findKeys(q, regexp);
    if (!keys) return Fail(keys.error());
    if (keys->fields.empty()) return QueryResult{};
    auto reply = selectRows(q, *keys, regexp);
    if (!reply) return Fail(reply.error());
    return toResult(*reply, keys->tags);
  }

  // Same steps as find, but the reply becomes one map per row, with the tags as ordinary columns;
  // the tag names are not needed for reading it.
  Result<PivotQueryResult> pivot(const Query& q, bool regexp) {
    auto keys = findKeys(q, regexp);
    if (!keys) return Fail(keys.error());
    if (keys->fields.empty()) return PivotQueryResult{};
    auto reply = selectRows(q, *keys, regexp);
    if (!reply) return Fail(reply.error());
    return toRows(*reply);
  }

  const std::shared_ptr<influxClient> dbClient;
  const std::string database;
  const std::string measurement;
};

// Works on one database: writes points to the measurement each of them names, and manages policies
// and measurements. Collection handles made here share its client.
class influxv1DBHandle final : public dbHandle {
 public:
  influxv1DBHandle(std::shared_ptr<influxClient> c, std::string db)
      : dbClient(std::move(c)), database(std::move(db)) {}

  Err addDataPoint(const Point& pt, bool) override {
    const Point* one[] = {&pt};
    return writePoints(*dbClient, database, one, nullptr);
  }
  Err addDataPoints(PointRefs pts, bool) override { return writePoints(*dbClient, database, pts, nullptr); }

  Err addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool) override {
    // Durations go into the statement as they are, so they are checked first.
    for (const auto& p : policies) {
      // INF stands for keeping data forever, so it is allowed for the policy but not for a shard
      // group. The whole list is checked before the first statement, so a malformed duration
      // creates no policy at all.
      if (Err e = CheckDuration("duration", p.Duration, true)) return e;
      if (!p.ShardGroupDuration.empty()) {
        if (Err e = CheckDuration("shard group duration", p.ShardGroupDuration, false)) return e;
      }
    }
    for (const auto& p : policies) {
      // Gives, for example: create retention policy "weekly" on "metrics" duration 7d replication
      // 1 shard duration 1d. The durations are literals of the language and cannot be quoted.
      std::string stmt = "create retention policy " + QuoteIdent(p.Name) + " on " + QuoteIdent(database) +
                         " duration " + p.Duration + " replication " + std::to_string(p.Replicas);
      if (!p.ShardGroupDuration.empty()) stmt += " shard duration " + p.ShardGroupDuration;
      // Stops at the first refusal; policies created before it stay in place.
      if (Err e = send(stmt)) return e;
    }
    return {};
  }

  Err deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool) override {
    for (const auto& p : policies) {
      // As with creating, the first refusal ends the loop and the policies already dropped stay
      // dropped.
      if (Err e = send("drop retention policy " + QuoteIdent(p.Name) + " on " + QuoteIdent(database)))
        return e;
    }
    return {};
  }

  Result<std::vector<RetentionPolicy>> getRetentionPolicies(std::string_view name, bool) override {
    // Uses the name passed in and not this handle's own database, so the policies of another
    // database can be listed too.
    auto reply = dbClient->Query("SHOW RETENTION POLICIES ON " + Bare(name), "");
    if (!reply) return Fail(reply.error());
    if (Err e = ownError(*reply)) return Fail(e);
    std::vector<RetentionPolicy> out;
    auto series = listSeries(*reply);
    if (!series) return Fail(series.error());
    // A null series without an error means there are no policies to list.
    if (!*series) return out;
    auto text = [](const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    for (const auto& row : rows(**series)) {
      RetentionPolicy p;
      // Columns are taken by position: name, duration, shard group duration, number of replicas. A
      // cell that is missing or of another type reads as empty text or 0.
      p.Name = text(valueAt(row, 0));
      p.Duration = text(valueAt(row, 1));
      p.ShardGroupDuration = text(valueAt(row, 2));
      const auto& n = valueAt(row, 3);
      p.Replicas = n.is_number_integer() ? n.get<int64_t>() : 0;
      out.push_back(std::move(p));
    }
    return out;
  }

  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name, const CollOptions*,
                                                             bool) override {
    // No request is sent: the server creates a measurement when the first point is written to it.
    return std::shared_ptr<collectionHandle>(
        std::make_shared<Influxv1CollectionHandle>(dbClient, database, std::string(name)));
  }

  Err deleteCollection(std::string_view name, bool) override {
    auto reply = dbClient->Query("drop measurement " + QuoteIdent(name), database);
    if (!reply) return reply.error();
    return replyError(*reply);
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax, bool) override {
    return pivotBySyntax(*dbClient, database, syntax);
  }

 private:
  // A statement that names no database; the server's refusal is a failure.
  Err send(const std::string& stmt) {
    auto reply = dbClient->Query(stmt, "");
    if (!reply) return reply.error();
    return replyError(*reply);
  }

  const std::shared_ptr<influxClient> dbClient;
  const std::string database;
};

// Entry point to one server. The database handles it makes share its client and keep it alive, so
// they may outlive the provider.
class influxv1ProviderHandle final : public dbProviderHandle {
 public:
  explicit influxv1ProviderHandle(std::shared_ptr<influxClient> c) : client(std::move(c)) {}

  // Gives a handle for the database after creating it if the server's list does not contain the
  // name.
  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool) override {
    auto reply = client->Query("show databases", "");
    if (!reply) return Fail(reply.error());
    if (Err e = ownError(*reply)) return Fail(e);
    auto series = listSeries(*reply);
    if (!series) return Fail(series.error());
    bool exists = false;
    if (*series) {
      for (const auto& row : rows(**series)) {
        if (!row.is_array()) continue;
        for (const auto& v : row)
          exists = exists || (v.is_string() && v.get_ref<const std::string&>() == name);
      }
    }
    if (!exists) {
      // The name is always quoted here, so one that is a keyword or holds a dash works as well.
      auto created = client->Query("create database " + QuoteIdent(name), "");
      if (!created) return Fail(created.error());
    }
    return std::shared_ptr<dbHandle>(std::make_shared<influxv1DBHandle>(client, std::string(name)));
  }

  // Ends the client shared by the handles made from this provider, so their later requests fail as
  // well.
  Err DisConnectDB(bool) override { return client->Close(); }
  Err DropDB(std::string_view, bool) override { return Err::New("unimplemented"); }

 private:
  const std::shared_ptr<influxClient> client;
};

// The constant exists for its initializer, which registers this backend under its name while
// static objects are set up. The factory passes no observer.
const bool kRegistered = [] {
  SetProviderFactory("influxdbv1",
                     [](const DBConf& conf, bool useTimeout) { return initInfluxv1(useTimeout, conf); });
  return true;
}();

}  // namespace

// Builds the client, checks that the server answers, and wraps it in a provider. A failure at any
// step returns an error and leaves no provider behind.
Result<std::shared_ptr<dbProviderHandle>> initInfluxv1(bool useTimeout, const dbconfig::DBConf& conf,
                                                       http::Observer observer) {
  http::Settings settings{
      .address = "http://" + conf.Url,
      .username = conf.Username,
      .password = conf.Password,
      .timeout = useTimeout ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(0),
  };
  auto http = http::Client::New(std::move(settings));
  if (!http) return Fail(http.error());
  // Set before the ping, so the observer sees that request too.
  if (observer) (*http)->SetObserver(std::move(observer));
  auto client = std::make_shared<influxClient>(std::move(*http));
  // Creating the HTTP client opens no connection, so the ping is what makes a wrong address or a
  // stopped server show up here and not at the first query.
  if (Err e = client->Ping()) return Fail(Errorf("ping influx failed: %v", e));
  return std::shared_ptr<dbProviderHandle>(std::make_shared<influxv1ProviderHandle>(std::move(client)));
}

}  // namespace zerra::tsdb
