/*
 * Talks to an InfluxDB 2.x server over HTTP and presents it as provider, database and collection
 * handles. A static initialiser registers a factory that pings the server and yields a provider;
 * ConnectDB finds or creates a bucket for a database handle, and createCollection ties a
 * measurement name to it. A find or count turns a Query into Flux text, posts it and parses the
 * CSV answer as it arrives, with callbacks shaping the records into rows, series or a sum. The
 * handles of one provider share one client, while each collection has its own mutex under which
 * its finds and counts are started one at a time.
 */
#include "modules/db/tsdb/influxv2.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/printf.h"
#include "base/published.h"
#include "base/timeval.h"
#include "modules/db/tsdb/flux_csv.h"
#include "modules/db/tsdb/influxv1.h"
#include "modules/db/tsdb/line_protocol.h"
#include "modules/db/tsdb/tsdb.h"

namespace zerra::tsdb {

namespace flux {
namespace {

// Flux's range() requires a start, so a query that sets none is given this one.
constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";
// Without this step the range bounds and the measurement name would come back as columns of the
// rows.
constexpr std::string_view kDrop = R"(drop(columns: ["_start", "_stop", "_measurement"]))";
// Turns one row per field into one row per time: rows (t1, _field=cpu, 5) and (t1, _field=mem, 7)
// become a single row t1 with cpu=5 and mem=7.
constexpr std::string_view kPivot =
    R"(pivot(rowKey:["_time"], columnKey: ["_field"], valueColumn: "_value"))";

// The separator depends on the text built so far, not on the index, so a leading empty part would
// get none: {"", "a"} gives "a". The callers here pass non-empty parts.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// "range(start: ...)" or "range(start: ..., stop: ...)" by the range bits.
Result<std::string> rangeText(const TimeRange& r) {
  // The remainder keeps the three low bits of the bitmap; higher bits have no effect on the range.
  const auto bits = r.bitmap % 8;
  if (bits & kStepSet) return Fail(Err::New("influxdbv2 do not support set step option in query"));
  const std::string start = (bits & QueryFromStart) ? TimeText(r.start) : std::string(kEpoch);
  // With no stop given, Flux reads up to the present.
  if (!(bits & QueryToEnd)) return "range(start: " + start + ")";
  return "range(start: " + start + ", stop: " + TimeText(r.stop) + ")";
}

// Builds one comparison: name "host" with value "a" gives r["host"] == "a". In the regexp form the
// name is still matched exactly, and a value that QuoteRegex refuses fails the whole query text.
Result<std::string> oneFilter(std::string_view name, std::string_view value, bool regexp) {
  std::string out = "r[" + Quote(name) + "]";
  if (!regexp) return out + " == " + Quote(value);
  auto re = QuoteRegex(value);
  if (!re) return Fail(re.error());
  return out + " =~ " + *re;
}

// The tag filters, then the field filter.
Result<std::vector<std::string>> filters(const Query& q, bool regexp) {
  // The lambda carries the regexp choice into each tag comparison; the first failure from here
  // ends the build before any request is made.
  auto tags =
      TagConditions(q, [&](const std::string& k, const std::string& v) { return oneFilter(k, v, regexp); });
  if (!tags) return Fail(tags.error());
  std::vector<std::string> out = std::move(*tags);
  if (!q.field.empty()) {
    auto f = oneFilter("_field", q.field, regexp);
    if (!f) return Fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

// Parts 1 to 4 of a find or count text.
Result<std::vector<std::string>> head(const Query& q, std::string_view bucket, std::string_view measurement,
                                      bool regexp) {
  auto range = rangeText(q.timeRange);
  if (!range) return Fail(range.error());
  // The range stands directly after from() because InfluxDB refuses an unbounded read of a bucket.
  // The measurement is compared exactly even when tags and field are matched by regexp.
  std::vector<std::string> parts = {"from(bucket:" + Quote(bucket) + ")", std::move(*range),
                                    "filter(fn: (r) => r._measurement == " + Quote(measurement) + ")"};
  auto fs = filters(q, regexp);
  if (!fs) return Fail(fs.error());
  // The conditions share one filter joined by "and". With no conditions the step is left out,
  // since a filter function with an empty body is not valid Flux.
  if (!fs->empty()) parts.push_back("filter(fn: (r) => " + join(*fs, " and ") + ")");
  return parts;
}

}  // namespace

// Makes a Flux string literal, quotes included. Bucket, measurement, tag and field texts all pass
// through here before they enter a query, so that their characters cannot end the literal early.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Flux interpolates "${", so the dollar is escaped when a brace follows and left alone
    // otherwise: a"b becomes "a\"b", ${x} becomes "\${x}", and $5 stays "$5".
    if (c == '"' || c == '\\' || (c == '$' && i + 1 < s.size() && s[i + 1] == '{')) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> QuoteRegex(std::string_view s) {
  return influxql::QuoteRegex(s);
}

std::string TimeText(const zerra::Time& t) {
  return t.RFC3339Nano();
}

// Appends order, paging and pivot to the common head. The order of steps matters because limit()
// works on each table separately and keeps the rows that come first at that point.
Result<std::string> generateFluxForFind(const Query& q, std::string_view bucket, std::string_view measurement,
                                        bool regexp, bool pivot) {
  auto parts = head(q, bucket, measurement, regexp);
  if (!parts) return Fail(parts.error());
  parts->emplace_back(kDrop);
  std::string out = join(*parts, " |> ");
  // Must precede the limit: sorting afterwards would reorder the oldest rows instead of choosing
  // the newest.
  if (q.desc) out += R"( |> sort(columns: ["_time"], desc: true))";
  const std::string limit = std::to_string(q.limit);
  if (q.limit > 0) {
    // A negative page means no paging, so just the limit is applied; page 0 and above add the
    // offset.
    if (q.page < 0) {
      out += " |> limit(n:" + limit + ")";
    } else {
      auto offset = PageOffset(q);
      if (!offset) return Fail(offset.error());
      out += " |> limit(n:" + limit + ", offset:" + std::to_string(*offset) + ")";
    }
    // The first limit caps each table, so two hosts with limit 10 can still give 20 pivoted rows.
    // group() merges the tables and the second limit cuts the total to 10. The offset is not
    // repeated, as those rows were already skipped.
    if (pivot) out += " |> " + std::string(kPivot) + " |> group() |> limit(n:" + limit + ")";
  } else if (q.page >= 0) {
    // Reached with a limit of zero or less and a page of zero or more: an offset cannot be worked
    // out without a page size. A limit of 0 with page -1 is valid and returns the whole range.
    return Fail(Err::New("do not specify how many data points will show in one page"));
  } else if (pivot) {
    out += " |> " + std::string(kPivot);
  }
  return out;
}

// Builds a count from the same head as an exact-match find. Limit, page and order of the query are
// not read. A field is required because a point with two fields would otherwise add 2 to the sum
// that countDataPoints makes.
Result<std::string> CountText(const Query& q, std::string_view bucket, std::string_view measurement) {
  if (q.field.empty()) return Fail(Err::New("must specify a field"));
  auto parts = head(q, bucket, measurement, false);
  if (!parts) return Fail(parts.error());
  parts->emplace_back(kDrop);
  parts->emplace_back("count()");
  return join(*parts, " |> ");
}

// Takes only the time range from the query; its tags, field and paging do not narrow the names.
Result<std::string> FieldNamesText(const Query& q, std::string_view bucket, std::string_view measurement) {
  auto range = rangeText(q.timeRange);
  if (!range) return Fail(range.error());
  return "from(bucket:" + Quote(bucket) + ") |> " + *range +
         " |> filter(fn: (r) => r[\"_measurement\"] == " + Quote(measurement) +
         ") |> keys() |> keep(columns: [\"_field\"]) |> distinct()";
}

// The delete predicate has its own syntax without interpolation, so quote and backslash are
// escaped but "${" is not, unlike in Quote. A measurement a"b gives _measurement="a\"b".
std::string DeletePredicate(std::string_view measurement) {
  std::string out = "_measurement=\"";
  for (char c : measurement) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace flux

namespace {

using std::chrono::milliseconds;

// 65536 bytes, used both as the fill level at which an error body stops growing and as the most
// taken from one chunk.
constexpr size_t kMaxErrorBody = 64 << 10;

// How a query went: a failure of the request, or one met while reading its answer.
struct QueryOutcome {
  Err failed;
  // Also true after a success, so it says something about a failure only when `failed` is set.
  bool reading = false;
};

// The InfluxDB 2.x HTTP API over the shared client. The token travels only in
// the client's header, so no error text here can carry it.
class influx2Client {
 public:
  influx2Client(std::shared_ptr<http::Client> c, Influxv2Options o)
      : http_(std::move(c)), opts_(std::move(o)) {}

  const Influxv2Options& options() const { return opts_; }
  // The short or long deadline when `use` is set, none otherwise.
  milliseconds shortDeadline(bool use) const { return use ? opts_.shortDeadline : milliseconds(0); }
  // Zero stands for no deadline in the calls below.
  milliseconds longDeadline(bool use) const { return use ? opts_.longDeadline : milliseconds(0); }

  // Hands back the status uninterpreted; an error here means that no answer came. The caller
  // decides which status counts as running.
  Result<long> Ping(milliseconds timeout) {
    auto resp = http_->Do(request("GET", "/ping", timeout));
    if (!resp) return Fail(resp.error());
    return resp->status;
  }

  // The bucket's description; none of that name is a failure.
  Result<json::Value> FindBucket(std::string_view name, milliseconds timeout) {
    // The name goes along as a query parameter and is compared again below, so an answer that
    // lists other buckets cannot give the wrong one.
    auto list = getList("/api/v2/buckets", {{"name", std::string(name)}}, "buckets", timeout);
    if (!list) return Fail(list.error());
    for (auto& b : *list) {
      // Moving the element out is fine because the list is local and is dropped on return.
      if (b.is_object() && b.value("name", "") == name) return std::move(b);
    }
    return Fail(Errorf("bucket %q not found", name));
  }

  // The organisation's id; none of that name is a failure.
  Result<std::string> FindOrgID(std::string_view name, milliseconds timeout) {
    auto list = getList("/api/v2/orgs", {{"org", std::string(name)}}, "orgs", timeout);
    if (!list) return Fail(list.error());
    for (const auto& o : *list) {
      // The id's type is checked before it is read as a string; an entry with the right name but
      // no string id is passed over and can end in "not found".
      if (o.is_object() && o.value("name", "") == name && o.value("id", json::Value()).is_string()) {
        return o["id"].get<std::string>();
      }
    }
    return Fail(Errorf("organization %q not found", name));
  }

  Err CreateBucket(const std::string& orgID, std::string_view name, milliseconds timeout) {
    // InfluxDB names the owner by id here, which is why FindOrgID has to run first. The empty rule
    // list means that the data does not expire.
    json::Value body = {{"orgID", orgID}, {"name", name}, {"retentionRules", json::Value::array()}};
    return call(jsonRequest("POST", "/api/v2/buckets", body, timeout));
  }

  // Sends the bucket's description back as the new one.
  Err UpdateBucket(const json::Value& bucket, milliseconds timeout) {
    // The id forms the last part of the path, so an empty one has to be stopped before the request
    // is built.
    const std::string id = bucket.value("id", "");
    if (id.empty()) return Err::New("the bucket has no id");
    return call(jsonRequest("PATCH", "/api/v2/buckets/" + http::Escape(id), bucket, timeout));
  }

  Err Write(std::string_view org, std::string_view bucket, std::string body, milliseconds timeout) {
    http::Request req = request("POST", "/api/v2/write", timeout);
    // The server reads the timestamps in the body as nanoseconds, so the line protocol text must
    // carry them in that unit.
    req.params = {{"org", std::string(org)}, {"bucket", std::string(bucket)}, {"precision", "ns"}};
    req.body = std::move(body);
    req.contentType = "text/plain; charset=utf-8";
    return call(req);
  }

  Err Delete(std::string_view org, std::string_view bucket, std::string_view start, std::string_view stop,
             std::string_view predicate, milliseconds timeout) {
    json::Value body = {{"start", start}, {"stop", stop}, {"predicate", predicate}};
    http::Request req = jsonRequest("POST", "/api/v2/delete", body, timeout);
    req.params = {{"org", std::string(org)}, {"bucket", std::string(bucket)}};
    return call(req);
  }

  // A Flux query answered in annotated CSV, whose records go to `onRecord` as
  // they arrive. `lock`, when given and held, is released once the answer's
  // headers have arrived, or when the request fails before.
  QueryOutcome Query(std::string_view org, std::string_view flux, milliseconds timeout,
                     const fluxcsv::OnRecord& onRecord, std::unique_lock<std::mutex>* lock) {
    // The three annotations give the column types, group flags and defaults that the reader's
    // tables expose. countDataPoints and addSamples depend on the types to tell numbers from
    // strings.
    json::Value body = {{"query", flux},
                        {"type", "flux"},
                        {"dialect",
                         {{"header", true},
                          {"delimiter", ","},
                          {"annotations", {"datatype", "group", "default"}},
                          {"commentPrefix", "#"},
                          {"dateTimeFormat", "RFC3339"}}}};
    http::Request req = jsonRequest("POST", "/api/v2/query", body, timeout);
    req.params = {{"org", std::string(org)}};
    req.headers = {{"Accept", "application/csv"}};
    // Runs twice on the normal path; the ownership test makes the second call do nothing.
    // Unlocking a mutex that is not held would be undefined behaviour.
    auto release = [lock] {
      if (lock && lock->owns_lock()) lock->unlock();
    };
    // Releasing here lets the next query start while this body is still being read. The callback
    // has to run on the thread that took the lock, since a std::mutex may be unlocked only by its
    // owner.
    req.onHeaders = [&](long) { release(); };

    // Holds parser state between chunks, because a chunk may end in the middle of a record.
    fluxcsv::Reader reader(onRecord);
    http::Response refused;  // the body of an answer other than 2xx
    Err readErr;
    auto status = http_->Stream(req, [&](long code, std::string_view chunk) {
      if (code < 200 || code >= 300) {
        // The size is tested before the append, so the body can reach 65535 + 65536 = 131071
        // bytes. Returning true lets the remaining chunks arrive, even though they are no longer
        // kept.
        if (refused.body.size() < kMaxErrorBody) refused.body.append(chunk.substr(0, kMaxErrorBody));
        return true;
      }
      // The callback can return only a bool, so the error is kept outside it. Returning false
      // tells Stream that no more chunks are wanted.
      readErr = reader.Feed(chunk);
      return !readErr;
    });
    // Covers a request that failed before its headers came, when onHeaders did not run; the lock
    // would otherwise stay held until the caller returned.
    release();
    // Failures are checked in order: the transport, then the HTTP status, then the CSV. The first
    // two count as request failures, with `reading` false.
    if (!status) return {status.error(), false};
    refused.status = *status;
    if (Err e = statusError(refused)) return {e, false};
    // Finish may run only after the chunks were parsed without error; otherwise it could replace
    // the first error with a later one.
    if (!readErr) readErr = reader.Finish();
    return {readErr, true};
  }

  Err Close() { return http_->Close(); }

 private:
  static http::Request request(std::string method, std::string path, milliseconds timeout) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.timeout = timeout;
    return req;
  }

  static http::Request jsonRequest(std::string method, std::string path, const json::Value& body,
                                   milliseconds timeout) {
    http::Request req = request(std::move(method), std::move(path), timeout);
    req.body = json::Marshal(body);
    req.contentType = "application/json; charset=utf-8";
    return req;
  }

  // A status other than 2xx: the server's "code" and "message", or the status.
  static Err statusError(const http::Response& resp) {
    // A body {"code":"invalid","message":"bad query"} gives "invalid: bad query", and without a
    // code just "bad query". A body that is not a JSON object, or has no message text, falls back
    // to the status number.
    if (resp.status >= 200 && resp.status < 300) return {};
    if (auto v = json::Parse(resp.body); v && v->is_object()) {
      const std::string code =
          v->value("code", json::Value()).is_string() ? (*v)["code"].get<std::string>() : "";
      const std::string msg =
          v->value("message", json::Value()).is_string() ? (*v)["message"].get<std::string>() : "";
      if (!msg.empty()) return code.empty() ? Err::New(msg) : Errorf("%s: %s", code, msg);
    }
    return Errorf("unexpected status code %d from server", resp.status);
  }

  Err call(const http::Request& req) {
    auto resp = http_->Do(req);
    if (!resp) return resp.error();
    return statusError(*resp);
  }

  Result<json::Value> getList(std::string path, http::Params params, const char* key, milliseconds timeout) {
    // The path is copied, not moved, because the decoding error below still names it.
    http::Request req = request("GET", path, timeout);
    req.params = std::move(params);
    auto resp = http_->Do(req);
    if (!resp) return Fail(resp.error());
    if (Err e = statusError(*resp)) return Fail(e);
    auto v = json::Parse(resp->body);
    if (!v) return Fail(Errorf("unable to decode the answer of %s: %w", path, v.error()));
    // A valid answer without the expected array counts as an empty list, so the callers report
    // "not found" instead of a decoding error.
    if (!v->is_object() || !v->value(key, json::Value()).is_array()) return json::Value::array();
    return std::move((*v)[key]);
  }

  std::shared_ptr<http::Client> http_;
  // Constant after construction, so handles can read the deadlines and the clock without a lock.
  const Influxv2Options opts_;
};

// The write facility of an organisation's bucket.
class writeAPI {
 public:
  writeAPI(std::shared_ptr<influx2Client> c, std::string org, std::string bucket)
      : client_(std::move(c)), org_(std::move(org)), bucket_(std::move(bucket)) {}

  // One request for all points; each under `measurement`, or its own when null.
  Err Write(PointRefs pts, const std::string* measurement, bool useTimeout) const {
    // An empty batch succeeds without a request.
    if (pts.empty()) return {};
    std::string body;
    for (const Point* p : pts) {
      // Collection handles pass their own measurement, which overrides the one in the point; the
      // database handle passes null.
      const std::string& m = measurement ? *measurement : p->Measurement;
      // The batch is encoded completely before anything is sent, so one point that cannot be
      // encoded means that none of them is written.
      if (Err e = lineproto::AppendPoint(body, m, p->Tags, p->Fields, p->Timestamp, lineproto::Dialect::V2)) {
        return e;
      }
    }
    return client_->Write(org_, bucket_, std::move(body), client_->shortDeadline(useTimeout));
  }

 private:
  const std::shared_ptr<influx2Client> client_;
  const std::string org_;
  const std::string bucket_;
};

// The Flux query facility of an organisation.
class queryAPI {
 public:
  queryAPI(std::shared_ptr<influx2Client> c, std::string org) : client_(std::move(c)), org_(std::move(org)) {}

  QueryOutcome Query(std::string_view flux, milliseconds timeout, const fluxcsv::OnRecord& onRecord,
                     std::unique_lock<std::mutex>* lock = nullptr) const {
    return client_->Query(org_, flux, timeout, onRecord, lock);
  }

 private:
  const std::shared_ptr<influx2Client> client_;
  const std::string org_;
};

struct Facilities {
  std::shared_ptr<const writeAPI> write;
  std::shared_ptr<const queryAPI> query;
};

// Both objects hold the same client, so making a new pair opens no connection of its own and
// changes nothing for handles that use an older pair.
Facilities makeFacilities(const std::shared_ptr<influx2Client>& c, const std::string& org,
                          const std::string& bucket) {
  return {std::make_shared<const writeAPI>(c, org, bucket), std::make_shared<const queryAPI>(c, org)};
}

// A failure met while reading the answer of a find or syntax query is also
// written to the standard output.
Err reported(const QueryOutcome& o) {
  // Both conditions are needed: `reading` is also true on success, and a refused request is
  // returned to the caller without being printed.
  if (o.failed && o.reading) {
    const std::string line = Sprintf("Query error: %s\n", o.failed.Message());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return o.failed;
}

// A record as a row: without "result" and "table"; "_time" moves to "time",
// which is null when the record has none and `timeAlways` is set.
std::map<std::string, json::Value> rowOf(fluxcsv::Record&& r, bool timeAlways) {
  std::map<std::string, json::Value> row;
  bool timed = false;
  for (size_t i = 0; i < r.values.size(); ++i) {
    // Values and columns are matched by position. If two columns have the same name, the later one
    // wins in the row.
    const std::string& name = r.table->columns[i].name;
    if (name == "result" || name == "table") continue;
    if (name == "_time") {
      // The values are moved out, so the record must not be read again after this function.
      row["time"] = std::move(r.values[i]);
      timed = true;
      continue;
    }
    row[name] = std::move(r.values[i]);
  }
  if (!timed && timeAlways) row["time"] = nullptr;
  return row;
}

// Rows of a syntax query, in answer order.
Result<PivotQueryResult> pivotBySyntax(const queryAPI& query, const influx2Client& client,
                                       std::string_view syntax, bool useTimeout) {
  PivotQueryResult rows;
  // The rows get no "time" entry when the query's answer has no "_time", since a free syntax query
  // need not return one. Returning an empty Err asks for the next record.
  auto outcome = query.Query(syntax, client.shortDeadline(useTimeout), [&](fluxcsv::Record&& r) {
    rows.push_back(rowOf(std::move(r), false));
    return Err();
  });
  if (Err e = reported(outcome)) return Fail(e);
  return rows;
}

// The tables of an answer as JSON: [{"columns": [{"name", "type", "group",
// "default"}], "records": [{column: value}]}].
Result<json::Value> tablesBySyntax(const queryAPI& query, const influx2Client& client,
                                   std::string_view syntax, bool useTimeout) {
  // Tables are built from records alone, so a table without records leaves no entry in the result.
  json::Value tables = json::Value::array();
  std::shared_ptr<const fluxcsv::Table> current;  // held, so a new table cannot reuse its address
  auto outcome = query.Query(syntax, client.shortDeadline(useTimeout), [&](fluxcsv::Record&& r) {
    // Records of one table share the same Table object, so a change of pointer marks the start of
    // the next table. The null initial value makes the first record open the first table.
    if (r.table != current) {
      current = r.table;
      json::Value cols = json::Value::array();
      for (const auto& c : current->columns) {
        cols.push_back({{"name", c.name}, {"type", c.type}, {"group", c.group}, {"default", c.defaultValue}});
      }
      tables.push_back({{"columns", std::move(cols)}, {"records", json::Value::array()}});
    }
    // Starts as an object so that a record without values is stored as {} and not as null.
    json::Value rec = json::Value::object();
    for (size_t i = 0; i < r.values.size(); ++i) rec[current->columns[i].name] = std::move(r.values[i]);
    // The table being filled is the last one in the array, because records arrive table by table.
    tables.back()["records"].push_back(std::move(rec));
    return Err();
  });
  if (outcome.failed) return Fail(outcome.failed);
  return tables;
}

class Influxv2CollectionHandle final : public queryFromJsonHandle {
 public:
  Influxv2CollectionHandle(std::shared_ptr<influx2Client> c, std::string org, std::string db, std::string m,
                           Facilities f)
      : dbClient(std::move(c)),
        organization(std::move(org)),
        database(std::move(db)),
        measurement(std::move(m)),
        writeClient(std::move(f.write)),
        queryClient(std::move(f.query)) {}

  Err addDataPoint(const Point& pt, bool useTimeout) override {
    const Point* one[] = {&pt};
    return writeClient->Write(one, &measurement, useTimeout);
  }
  Err addDataPoints(PointRefs pts, bool useTimeout) override {
    return writeClient->Write(pts, &measurement, useTimeout);
  }

  Result<uint64_t> countDataPoints(const Query& q, bool useTimeout) override {
    // Built before the lock is taken, so a query that cannot be expressed fails without waiting
    // for others.
    auto text = flux::CountText(q, database, measurement);
    if (!text) return Fail(text.error());
    int64_t sum = 0;
    std::unique_lock lock(queryLock);
    auto outcome = queryClient->Query(
        *text, dbClient->shortDeadline(useTimeout),
        [&](fluxcsv::Record&& r) {
          const json::Value* v = r.Get("_value");
          const fluxcsv::Column* c = r.ColumnOf("_value");
          // The checks run before get, which needs an integer. A "double" column gives "val change
          // to int failed, type is(double)" and ends the count.
          if (!v || v->is_null()) return Err::New("val change to int failed, type is(null)");
          if (c->type != "long") return Errorf("val change to int failed, type is(%s)", c->type);
          // There is one count per table, so two series of 3 and 4 points add up to 7.
          sum += v->get<int64_t>();
          return Err();
        },
        &lock);
    // A count cut short is a failure: the sum so far would pass for the whole count.
    if (outcome.failed) return Fail(outcome.failed);
    // No records at all leave the sum at 0, which is a valid answer and not an error.
    return sum > 0 ? static_cast<uint64_t>(sum) : uint64_t{0};
  }

  Result<QueryResult> findDataPoints(const Query& q, bool t) override {
    // Pivoted, so addSamples finds the fields as columns of their own.
    auto text = flux::generateFluxForFind(q, database, measurement, false, true);
    if (!text) return Fail(text.error());
    return queryDataPoints(q, *text, t);
  }
  Result<QueryResult> findDataPointsWithRegex(const Query& q, bool t) override {
    // Not pivoted: rows keep "_field" and "_value", which addSamples handles in its other branch.
    // The limit therefore applies per table here, with no second cut over the merged tables.
    auto text = flux::generateFluxForFind(q, database, measurement, true, false);
    if (!text) return Fail(text.error());
    const std::string line = *text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return queryDataPoints(q, *text, t);
  }
  Result<PivotQueryResult> findPivotDataPoints(const Query& q, bool t) override { return pivot(q, false, t); }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& q, bool t) override {
    return pivot(q, true, t);
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax, bool useTimeout) override {
    return pivotBySyntax(*queryClient, *dbClient, syntax, useTimeout);
  }
  Result<json::Value> findDataPointsBySyntax(std::string_view syntax, bool useTimeout) override {
    return tablesBySyntax(*queryClient, *dbClient, syntax, useTimeout);
  }

 private:
  // The field names of the measurement in the query's range. An answer cut
  // short is a failure, not fewer names.
  Result<std::set<std::string>> showAllFields(const Query& q) {
    // These names are how addSamples tells a field column from a tag column once the rows are
    // pivoted, so the list has to cover the same range as the find.
    auto text = flux::FieldNamesText(q, database, measurement);
    if (!text) return Fail(text.error());
    std::set<std::string> names;
    // Sent without the lock and without a deadline. The set removes the repeats that come from
    // several series having the same field.
    auto outcome = queryClient->Query(*text, milliseconds(0), [&](fluxcsv::Record&& r) {
      if (const json::Value* f = r.Get("_field"); f && f->is_string()) names.insert(f->get<std::string>());
      return Err();
    });
    if (outcome.failed) return Fail(outcome.failed);
    return names;
  }

  // Sends a find under the queryLock, which is released once the answer's
  // headers are in; each row goes to `onRow` as it is read.
  Err queryRows(
      const std::string& text, bool useTimeout,
      const std::function<void(std::map<std::string, json::Value>&&, const fluxcsv::Table&)>& onRow) {
    // The mutex is not recursive, so nothing called from here may start another find or count on
    // this collection. As it is released at the headers, rows of two finds can be read at the same
    // time.
    std::unique_lock lock(queryLock);
    auto outcome = queryClient->Query(
        text, dbClient->shortDeadline(useTimeout),
        [&](fluxcsv::Record&& r) {
          // Copied before the record is handed over, so that the columns stay alive while onRow
          // uses them.
          const auto table = r.table;
          onRow(rowOf(std::move(r), true), *table);
          return Err();
        },
        &lock);
    return reported(outcome);
  }

  Result<QueryResult> queryDataPoints(const Query& q, const std::string& text, bool useTimeout) {
    // Must finish before the find starts, since the row callback needs the complete set of names.
    auto fields = showAllFields(q);
    if (!fields) return Fail(fields.error());
    QueryResult result;
    // Gives each field an entry up front, so a field without samples in the answer appears as an
    // empty matrix instead of being absent.
    for (const auto& f : *fields) result.Results[f] = Matrix{};
    Err e = queryRows(text, useTimeout,
                      [&](std::map<std::string, json::Value>&& row, const fluxcsv::Table& table) {
                        addSamples(result, *fields, std::move(row), table);
                      });
    if (e) return Fail(e);
    return result;
  }

  // Splits a row into tags, time and field values, and appends one sample per field to the series
  // with the same tags. It handles both row shapes: pivoted, and "_field"/"_value" pairs.
  static void addSamples(QueryResult& result, const std::set<std::string>& fields,
                         std::map<std::string, json::Value>&& row, const fluxcsv::Table& table) {
    std::map<std::string, std::string> tags;
    for (const auto& [name, v] : row) {
      // rowOf renamed "_time" to "time", so that entry is not looked up among the table's columns
      // and cannot become a tag.
      const fluxcsv::Column* c = name == "time" ? nullptr : table.ColumnOf(name);
      if (!c || c->type != "string" || !v.is_string()) continue;
      // A field can hold strings too, so the type alone does not make a column a tag. Counting
      // such a value as a tag would start a new series whenever it changed.
      if (fields.contains(name) || name == "_value" || name == "_field") continue;
      tags[name] = v.get<std::string>();
    }
    // The map is sorted by name, so equal tags give equal text whatever the column order: host=a
    // and dc=x yield {"dc":"x","host":"a"} in both cases.
    const std::string key = json::Marshal(json::Value(tags));
    // Milliseconds since the epoch: "1970-01-01T00:00:01Z" gives 1000. It stays 0 when the time is
    // null or cannot be parsed.
    Time ts = 0;
    if (const auto& t = row["time"]; t.is_string()) {
      if (auto parsed = zerra::Time::ParseRFC3339(t.get_ref<const std::string&>())) ts = parsed->UnixMilli();
    }
    auto add = [&](const std::string& field, json::Value&& v) {
      // Finds the series or creates it. Reassigning the tags to an existing one changes nothing,
      // because the same tags produced its key.
      auto [it, fresh] = result.Results[field].try_emplace(key);
      it->second.Tags = tags;
      it->second.Values.push_back({ts, std::move(v)});
    };
    // The unpivoted shape carries one value per row. A field name outside the known set adds
    // nothing, and a missing "_value" is stored as null.
    if (auto f = row.find("_field"); f != row.end()) {
      if (f->second.is_string() && fields.contains(f->second.get<std::string>())) {
        const std::string name = f->second.get<std::string>();
        auto v = row.find("_value");
        add(name, v == row.end() ? json::Value() : std::move(v->second));
      }
      return;
    }
    // The pivoted shape can give several samples, which share the time and tags of the row. A null
    // in a field column is stored as a null sample.
    for (auto& [name, v] : row) {
      if (fields.contains(name)) add(name, std::move(v));
    }
  }

  Result<PivotQueryResult> pivot(const Query& q, bool regexp, bool useTimeout) {
    // Pivots in both the exact and the regexp case, unlike the series finds, so the rows have one
    // column per field and need no list of field names.
    auto text = flux::generateFluxForFind(q, database, measurement, regexp, true);
    if (!text) return Fail(text.error());
    PivotQueryResult rows;
    Err e =
        queryRows(*text, useTimeout, [&](std::map<std::string, json::Value>&& row, const fluxcsv::Table&) {
          rows.push_back(std::move(row));
        });
    if (e) return Fail(e);
    return rows;
  }

  const std::shared_ptr<influx2Client> dbClient;
  const std::string organization;
  const std::string database;
  const std::string measurement;
  const std::shared_ptr<const writeAPI> writeClient;
  const std::shared_ptr<const queryAPI> queryClient;
  std::mutex queryLock;  // held while a find or count is being started
};

class influxv2DBHandle final : public dbHandle {
 public:
  influxv2DBHandle(std::shared_ptr<influx2Client> c, std::string org, std::string db)
      : dbClient(std::move(c)), organization(std::move(org)), database(std::move(db)) {
    // Made here as well as by createCollection, so database-level writes and
    // syntax queries work before the first collection is opened.
    facilities_.store(std::make_shared<const Facilities>(makeFacilities(dbClient, organization, database)));
  }

  Err addDataPoint(const Point& pt, bool useTimeout) override {
    const Point* one[] = {&pt};
    return addDataPoints(one, useTimeout);
  }
  Err addDataPoints(PointRefs pts, bool useTimeout) override {
    // Null lets each point go under its own measurement, so one request can fill several
    // collections. Whichever pair is published at the time of the call is used.
    return facilities_.load()->write->Write(pts, nullptr, useTimeout);
  }

  Err addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override {
    // Both no policy and two policies are refused, because the update below writes a single rule.
    if (policies.size() != 1) {
      return Errorf("influxv2 only support add one rp on each database, now rp number is %d",
                    policies.size());
    }
    // Both durations are parsed before the first request, so a malformed one leaves the bucket as
    // it was.
    auto every = timeStringToSeconds(policies[0].Duration);
    if (!every) return every.error();
    auto shard = timeStringToSeconds(policies[0].ShardGroupDuration);
    if (!shard) return shard.error();
    return doBucketRPUpdate(*every, *shard, useTimeout);
  }

  Err deleteRetentionPolicies(const std::vector<RetentionPolicy>&, bool useTimeout) override {
    // The given list is not read. An everySeconds of 0 means that data does not expire, and 604800
    // seconds are 7 days of 86400 seconds.
    return doBucketRPUpdate(0, 604800, useTimeout);
  }

  Result<std::vector<RetentionPolicy>> getRetentionPolicies(std::string_view name, bool useTimeout) override {
    // Looks up the bucket passed in, which may differ from the database of this handle.
    auto bucket = dbClient->FindBucket(name, dbClient->longDeadline(useTimeout));
    if (!bucket) return Fail(bucket.error());
    std::vector<RetentionPolicy> out;
    const json::Value rules = bucket->value("retentionRules", json::Value::array());
    // A bucket without rules is a success with an empty list. Only the first rule is reported.
    if (!rules.is_array() || rules.empty() || !rules[0].is_object()) return out;
    RetentionPolicy p;
    p.Duration = seconds(rules[0], "everySeconds");
    p.ShardGroupDuration = seconds(rules[0], "shardGroupDurationSeconds");
    out.push_back(std::move(p));
    return out;
  }

  // Makes no request and does not look at the options: a measurement comes into being with its
  // first point. The new pair is published for the database handle and also given to the
  // collection, which keeps it for its lifetime.
  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name, const CollOptions*,
                                                             bool) override {
    auto made = std::make_shared<const Facilities>(makeFacilities(dbClient, organization, database));
    facilities_.store(made);
    return std::shared_ptr<collectionHandle>(std::make_shared<Influxv2CollectionHandle>(
        dbClient, organization, database, std::string(name), *made));
  }

  Err deleteCollection(std::string_view name, bool useTimeout) override {
    // The delete call needs an explicit stop. It comes from the clock in the options, so that
    // pointer must be set.
    const std::string now = flux::TimeText(dbClient->options().clock->Now());
    return dbClient->Delete(organization, database, "1970-01-01T00:00:00Z", now, flux::DeletePredicate(name),
                            dbClient->longDeadline(useTimeout));
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax, bool useTimeout) override {
    return pivotBySyntax(*facilities_.load()->query, *dbClient, syntax, useTimeout);
  }

 private:
  // A whole number of seconds as its decimal text; none reads as "0".
  static std::string seconds(const json::Value& rule, const char* key) {
    // The text is a bare number without a unit: 3600 gives "3600". A missing or non-integer entry
    // gives "0".
    auto it = rule.find(key);
    if (it == rule.end() || !it->is_number_integer()) return "0";
    return std::to_string(it->get<int64_t>());
  }

  Err doBucketRPUpdate(int64_t everySeconds, int64_t shardSeconds, bool useTimeout) {
    // The description is fetched first because the update sends it back whole, so its other
    // entries keep their values. The new rule replaces the complete list of rules.
    auto bucket = dbClient->FindBucket(database, dbClient->longDeadline(useTimeout));
    if (!bucket) return bucket.error();
    (*bucket)["retentionRules"] =
        json::Value::array({{{"everySeconds", everySeconds}, {"shardGroupDurationSeconds", shardSeconds}}});
    // Lookup and update have a deadline each, so the pair can take up to twice the long one.
    return dbClient->UpdateBucket(*bucket, dbClient->longDeadline(useTimeout));
  }

  const std::shared_ptr<influx2Client> dbClient;
  const std::string organization;
  const std::string database;
  Published<Facilities> facilities_;
};

class influxv2ProviderHandle final : public dbProviderHandle {
 public:
  influxv2ProviderHandle(std::shared_ptr<influx2Client> c, std::string org)
      : client(std::move(c)), organization(std::move(org)) {}

  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool useTimeout) override {
    // When the lookup succeeds, nothing is created and the handle is ready after one request.
    // Otherwise the organisation's id is fetched, then the bucket is created.
    if (!client->FindBucket(name, client->longDeadline(useTimeout))) {
      // The organisation lookup and the creation always run under the deadline.
      auto orgID = client->FindOrgID(organization, client->options().longDeadline);
      if (!orgID) return Fail(orgID.error());
      if (Err e = client->CreateBucket(*orgID, name, client->options().longDeadline)) return Fail(e);
    }
    return std::shared_ptr<dbHandle>(
        std::make_shared<influxv2DBHandle>(client, organization, std::string(name)));
  }

  Err DisConnectDB(bool) override {
    // This client is the same object that the provider's database and collection handles hold, so
    // closing it affects them too. The result is success whatever Close returns.
    client->Close();
    return {};
  }
  Err DropDB(std::string_view, bool) override { return Err::New("unimplemented"); }

 private:
  const std::shared_ptr<influx2Client> client;
  const std::string organization;
};

// Initialised before this file's code is used through the factory table; the value itself carries
// no meaning. The lambda swaps the two arguments and leaves the options at their default.
const bool kRegistered = [] {
  SetProviderFactory("influxdbv2",
                     [](const DBConf& conf, bool useTimeout) { return initInfluxv2(useTimeout, conf); });
  return true;
}();

}  // namespace

Result<std::shared_ptr<dbProviderHandle>> initInfluxv2(bool, const dbconfig::DBConf& conf,
                                                       Influxv2Options options) {
  http::Settings settings;
  // The scheme is added here, so the configured Url has to be host and port without one.
  settings.address = "http://" + conf.Url;
  settings.token = conf.Token;
  auto http = http::Client::New(std::move(settings));
  if (!http) return Fail(http.error());
  // Set before the ping, and before the options are moved into the client below.
  if (options.observer) (*http)->SetObserver(options.observer);
  auto client = std::make_shared<influx2Client>(std::move(*http), std::move(options));
  // Read through the client because `options` has been moved from. This deadline applies whatever
  // the first argument says.
  auto status = client->Ping(client->options().pingDeadline);
  if (!status) return Fail(Errorf("ping influx failed: %v", status.error()));
  // InfluxDB answers a ping with 204 and no body, so another status, even 200, is taken as a
  // different server.
  if (*status != 204) return Fail(Err::New("influxdb server is not running"));
  return std::shared_ptr<dbProviderHandle>(
      std::make_shared<influxv2ProviderHandle>(std::move(client), conf.Organization));
}

}  // namespace zerra::tsdb
