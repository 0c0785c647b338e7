/*
 * Turns points into remote-write requests and queries into PromQL calls over HTTP, and shapes the
 * JSON answers into per-series results or pivot rows. initProm probes the server and builds a
 * provider handle; ConnectDB and createCollection then hand down copies of one promMembers, so
 * handles share the HTTP client and outlive a disconnect. A write validates its points into one
 * protobuf message before it is compressed and posted. A read goes from a selector builder through
 * evaluate, which picks the request by the time range's bitmap, to promAPI and readAnswer, and
 * ends in query, queryPivot or a plain count.
 */
#include "modules/db/tsdb/prometheus.h"

#include <re2/re2.h>
#include <snappy.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/printf.h"
#include "base/text.h"
#include "base/timeval.h"
#include "modules/db/tsdb/remote_write.pb.h"
#include "modules/db/tsdb/tsdb.h"

namespace zerra::tsdb {

namespace {

using std::chrono::milliseconds;
using Labels = std::map<std::string, std::string>;

// Compiled on the first call and kept; concurrent first calls wait for one initialisation, and a
// const RE2 may be matched from several threads at once.
const re2::RE2& labelNameRE() {
  static const re2::RE2 re("^[a-zA-Z_][a-zA-Z0-9_]*$");
  return re;
}

bool metricName(std::string_view s) {
  return RE2::FullMatch(s, MetricNameRE());
}
// The pattern needs at least one character, so an empty name fails, as does host-name. Names like
// __name__ pass here; checkLabel adds the ban on the reserved prefix for writes, while selectors
// may use them.
bool labelName(std::string_view s) {
  return RE2::FullMatch(s, labelNameRE());
}

std::string typeName(const json::Value& v) {
  return v.type_name();
}

}  // namespace

namespace promql {

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    // A raw line break cannot stand inside a double-quoted PromQL string, so it becomes a
    // backslash and the letter n. Prefixing a backslash, as done below for quotes, would leave the
    // break itself in place.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Each tag's matcher; `exact` escapes list values so they match only themselves.
Result<std::vector<std::string>> matchers(const Query& q, bool exact) {
  std::vector<std::string> out;
  // Stands in for a value when tagValues is shorter than tagNames, so such a tag ends in the type
  // error below instead of an index past the end. It is static because v may refer to it.
  static const json::Value null;
  for (size_t i = 0; i < q.tagNames.size(); ++i) {
    const std::string& name = q.tagNames[i];
    // The name goes into the selector unquoted, so this check is what keeps it a single label
    // name; Quote covers the value alone.
    if (!labelName(name)) return Fail(Err::New("invalid label name"));
    const json::Value& v = i < q.tagValues.size() ? q.tagValues[i] : null;
    if (v.is_string()) {
      // With exact the server compares plain text, so no regex escaping is needed; otherwise the
      // same text is handed over as a pattern.
      out.push_back(name + (exact ? "=" : "=~") + Quote(v.get_ref<const std::string&>()));
      continue;
    }
    // Stays false for anything that is not an array, so numbers, null and objects reach the error.
    // An empty array passes and gives name=~"", which in PromQL also selects series lacking that
    // label.
    bool texts = v.is_array();
    for (const auto& e : v.is_array() ? v : json::Value::array()) texts = texts && e.is_string();
    if (!texts) {
      return Fail(
          Errorf("unsupported tag type '%s', tags only support 'string' and '[]string' type", typeName(v)));
    }
    std::string alt;
    for (size_t j = 0; j < v.size(); ++j) {
      if (j) alt += '|';
      const auto& e = v[j].get_ref<const std::string&>();
      // Elements are escaped one by one so that the joining | stays an operator, and Quote then
      // escapes the whole for the string literal. In exact mode the list x.y, z becomes x\.y|z and
      // finally "x\\.y|z".
      alt += exact ? RE2::QuoteMeta(e) : e;
    }
    out.push_back(name + "=~" + Quote(alt));
  }
  return out;
}

std::string braces(const std::string& name, const std::vector<std::string>& ms) {
  // Prometheus refuses a selector whose matchers could all match the empty string, so a bare {} is
  // not an option. Asking for a name of at least one character selects every series instead.
  if (name.empty() && ms.empty()) return R"({__name__=~".+"})";
  std::string out = name + "{";
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i) out += ',';
    out += ms[i];
  }
  return out + "}";
}

}  // namespace

Result<std::string> ExactSelector(const Query& q) {
  // The field is written bare in front of the brace, so it must be a valid metric name: a.b is
  // refused. An empty field is let through and leaves a selector made of tags alone.
  if (!q.field.empty() && !metricName(q.field)) return Fail(Err::New("invalid metrics name"));
  auto ms = matchers(q, true);
  if (!ms) return Fail(ms.error());
  return braces(q.field, *ms);
}

Result<std::string> PatternSelector(const Query& q) {
  auto ms = matchers(q, false);
  if (!ms) return Fail(ms.error());
  // The field is a quoted pattern here, so it needs no metric name check and a.b is accepted. It
  // joins the matchers before braces is called, which therefore falls back to "everything" just
  // when there is neither field nor tag.
  if (!q.field.empty()) ms->push_back("__name__=~" + Quote(q.field));
  return braces("", *ms);
}

}  // namespace promql

namespace {

// The longest range selector: the server holds a duration in signed 64-bit nanoseconds.
constexpr int64_t kMaxRangeSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// Whole seconds from start to stop, the fraction cut toward zero, exact over any span.
int64_t wholeSeconds(const zerra::Time& start, const zerra::Time& stop) {
  // Seconds and nanoseconds are subtracted apart, because the whole span in nanoseconds could
  // overflow 64 bits. From 10.9 to 12.1 secs is 2 and ns is -800000000, so one second is taken
  // back and 1 remains; the opposite direction gives -2 and then -1.
  int64_t secs = stop.Unix() - start.Unix();
  const int ns = stop.Nanosecond() - start.Nanosecond();
  if (secs > 0 && ns < 0) --secs;
  if (secs < 0 && ns > 0) ++secs;
  return secs;
}

// One series of an answer; an instant sample is a series of one point.
struct Series {
  Labels labels;
  // Time is a count of milliseconds here, unlike zerra::Time; readPair does the conversion.
  std::vector<std::pair<Time, double>> points;
};

// What readAnswer produces. It lets through "vector" and "matrix" alone, and query reads kind to
// decide what happens to a series left without points.
struct Answer {
  std::string kind;  // "vector", "matrix", "scalar", "string"
  std::vector<Series> series;
};

// The tags as compact JSON, sorted by name; Marshal escapes <, > and &.
std::string seriesKey(const Labels& tags) {
  // A series without tags gets the key {}, so a bare metric can be looked up like the others.
  return json::Marshal(json::Value(tags));
}

// [seconds, "value"] of the query API.
bool readPair(const json::Value& v, std::pair<Time, double>& out) {
  // Size and types are tested before the access below, since get_ref throws on a value of another
  // type.
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_string()) return false;
  const std::string& text = v[1].get_ref<const std::string&>();
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The end pointer must reach the terminator, so "2x" is refused, while NaN, +Inf and -Inf are
  // read by strtod. Empty text needs its own test: nothing is converted, yet end already points at
  // the terminator.
  if (text.empty() || *end != '\0') return false;
  // Rounded rather than cut, because a time such as 1700000000.123 has no exact double and its
  // product with 1000 may land just below the wanted millisecond.
  out = {static_cast<Time>(std::llround(v[0].get<double>() * 1000)), d};
  return true;
}

// An empty "metric" object is accepted, a missing one is not. On false, out may be partly filled;
// the caller drops the series.
bool readLabels(const json::Value& item, Labels& out) {
  auto it = item.find("metric");
  if (it == item.end() || !it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

// All or nothing: one malformed entry fails the whole answer, so a caller never takes a shortened
// list for the full one.
Result<Answer> readAnswer(const json::Value& data) {
  Answer a;
  auto type = data.find("resultType");
  if (type == data.end() || !type->is_string()) return Fail(Err::New("answer without a result type"));
  a.kind = type->get<std::string>();
  if (a.kind != "vector" && a.kind != "matrix") return Fail(Errorf("type(%v) is not support now", a.kind));
  const bool vector = a.kind == "vector";
  const Err wrong = Err::New(vector ? "cannot convert model.Value to model.Vector"
                                    : "cannot convert model.Value to model.Matrix");
  auto result = data.find("result");
  if (result == data.end() || !result->is_array()) return Fail(wrong);
  for (const auto& item : *result) {
    Series s;
    if (!item.is_object() || !readLabels(item, s.labels)) return Fail(wrong);
    if (vector) {
      auto v = item.find("value");
      std::pair<Time, double> p;
      if (v == item.end() || !readPair(*v, p)) return Fail(wrong);
      // A vector entry has one "value" pair and a matrix entry a "values" list; both end up as
      // points, so the callers can loop over either kind alike.
      s.points.push_back(p);
    } else {
      auto vs = item.find("values");
      if (vs == item.end() || !vs->is_array()) return Fail(wrong);
      for (const auto& v : *vs) {
        std::pair<Time, double> p;
        if (!readPair(v, p)) return Fail(wrong);
        s.points.push_back(p);
      }
    }
    a.series.push_back(std::move(s));
  }
  return a;
}

// The query API of one server over the shared HTTP client.
class promAPI {
 public:
  explicit promAPI(std::shared_ptr<http::Client> c) : http_(std::move(c)) {}

  Result<Answer> Query(const std::string& promql, const zerra::Time& at, bool useTimeout) {
    // The expression is passed a second time outside the form, for the text of a warning error.
    return run("/api/v1/query", {{"query", promql}, {"time", at.UTC().RFC3339Nano()}}, promql, useTimeout);
  }

  Result<Answer> QueryRange(const std::string& promql, const TimeRange& r, bool useTimeout) {
    // The API takes the step as a number of seconds. A floating duration keeps the fraction: 1500
    // ms is 1.5.
    const double step = std::chrono::duration<double>(r.step).count();
    return run("/api/v1/query_range",
               {{"query", promql},
                {"start", r.start.UTC().RFC3339Nano()},
                {"end", r.stop.UTC().RFC3339Nano()},
                {"step", FormatFloat(step)}},
               promql, useTimeout);
  }

  // The answer's data; a status "error" gives its error text.
  Result<json::Value> Call(http::Request req) {
    auto resp = http_->Do(req);
    if (!resp) return Fail(resp.error());
    auto reply = json::Parse(resp->body);
    // The body is searched for an error before the HTTP status is looked at, because Prometheus
    // sends its JSON error text along with a 4xx or 5xx status and that text tells more than the
    // number.
    if (reply && reply->is_object()) {
      auto status = reply->find("status");
      if (status != reply->end() && *status == "error") {
        auto e = reply->find("error");
        return Fail(Err::New(e != reply->end() && e->is_string() ? e->get<std::string>() : "error"));
      }
    }
    if (resp->status / 100 != 2 || !reply || !reply->is_object()) {
      return Fail(Errorf("server answered status %d: %s", resp->status, resp->body));
    }
    // The whole reply object is handed back, since run looks for "warnings" beside "data".
    return std::move(*reply);
  }

 private:
  Result<Answer> run(const char* path, http::Params form, const std::string& promql, bool useTimeout) {
    // The server's own evaluation limit is sent whatever useTimeout says. When the flag is set,
    // the client waits 10 s, which leaves time for the server's timeout error to arrive.
    form.emplace_back("timeout", "5s");
    http::Request req{.method = "POST", .path = path, .form = std::move(form)};
    req.timeout = useTimeout ? milliseconds(10000) : milliseconds(0);
    auto reply = Call(std::move(req));
    if (!reply) return Fail(reply.error());
    // An answer with warnings is refused even when it carries data, so a possibly incomplete
    // result is not taken for a full one. Two warnings w1 and w2 appear in the error as [w1 w2].
    if (auto w = reply->find("warnings"); w != reply->end() && w->is_array() && !w->empty()) {
      std::string list = "[";
      for (size_t i = 0; i < w->size(); ++i) {
        if (i) list += ' ';
        list += (*w)[i].is_string() ? (*w)[i].get<std::string>() : json::Marshal((*w)[i]);
      }
      return Fail(Errorf("instant query occur warnings, promql: %s, warnings: %s", promql, list + "]"));
    }
    auto data = reply->find("data");
    if (data == reply->end() || !data->is_object()) return Fail(Err::New("answer without data"));
    return readAnswer(*data);
  }

  std::shared_ptr<http::Client> http_;
};

// What every handle holds: copies of the provider's members.
struct promMembers {
  std::shared_ptr<promAPI> promQLClient;
  std::shared_ptr<http::Client> writeClient;
  std::string addr;
  // Not owned: a clock given in PromOptions must outlive the provider and the handles copied from
  // it.
  const Clock* clock = &Clock::Real();
};

// The server refuses a whole write for one such label, so it is refused before sending.
Err checkLabel(const std::string& name, const std::string& value) {
  if (!labelName(name)) return Err::New("invalid label name");
  // The name pattern accepts leading underscores, hence a test of its own. A tag called __name__
  // would otherwise become a second label of that name beside the metric's.
  if (name.starts_with("__")) {
    return Errorf("invalid label name %q: names beginning with \"__\" are reserved for the server", name);
  }
  if (!ValidUTF8(value)) return Errorf("invalid value of label %q: not valid UTF-8", name);
  return {};
}

// Adds one series for each field, all with the point's tags and the same timestamp. On an error it
// removes what this point added and leaves the series of earlier points to the caller.
Err appendSeries(promwrite::WriteRequest& wr, const Point& p, const Clock& clock) {
  // Taken once, before the loop, so fields of a point without a timestamp share one "now" and can
  // be joined again into one pivot row.
  const Time ms = p.Timestamp.IsZero() ? clock.Now().UnixMilli() : p.Timestamp.UnixMilli();
  const size_t before = static_cast<size_t>(wr.timeseries_size());
  for (const auto& [field, value] : p.Fields) {
    Err e;
    // The first error is kept and the later checks are skipped. Tags are checked inside the field
    // loop, so a point without fields adds nothing and reports nothing.
    if (!metricName(field)) e = Err::New("invalid metrics name");
    for (const auto& [tag, v] : p.Tags) {
      if (!e) e = checkLabel(tag, v);
    }
    double d = 0;
    if (!e) {
      // JSON text gives a non-negative integer as unsigned, a negative one as signed.
      if (value.is_number_float()) {
        d = value.get<double>();
      } else if (value.is_number_unsigned()) {
        // A double holds integers exactly up to 2^53; larger ones are rounded, so
        // 18446744073709551615 is stored as 2^64.
        d = static_cast<double>(value.get<uint64_t>());
      } else if (value.is_number_integer()) {
        // is_number_integer also holds for unsigned values, so the unsigned branch must stay
        // first: read as int64_t, 18446744073709551615 would come out as -1.
        d = static_cast<double>(value.get<int64_t>());
      } else {
        e = Err::New("invalid type of metrics value");
      }
    }
    if (e) {
      while (static_cast<size_t>(wr.timeseries_size()) > before) wr.mutable_timeseries()->RemoveLast();
      return e;
    }
    auto* ts = wr.add_timeseries();
    // The metric name travels as a label like the tags. This point is reached after all checks of
    // the field, so no half-built series is left behind.
    auto* name = ts->add_labels();
    name->set_name("__name__");
    name->set_value(field);
    for (const auto& [tag, v] : p.Tags) {
      auto* l = ts->add_labels();
      l->set_name(tag);
      l->set_value(v);
    }
    auto* s = ts->add_samples();
    s->set_value(d);
    s->set_timestamp(ms);
  }
  return {};
}

Err remoteWrite(const promMembers& m, const promwrite::WriteRequest& wr) {
  std::string raw;
  if (!wr.SerializeToString(&raw)) return Err::New("cannot encode the write request");
  http::Request req{.method = "POST", .path = "/api/v1/write", .contentType = "application/x-protobuf"};
  // Compress writes the raw block format, which remote write expects, not the framed stream
  // format.
  snappy::Compress(raw.data(), raw.size(), &req.body);
  req.headers = {{"Content-Encoding", "snappy"},
                 {"User-Agent", "zerra"},
                 {"X-Prometheus-Remote-Write-Version", "0.1.0"}};
  req.timeout = milliseconds(10000);
  auto resp = m.writeClient->Do(req);
  if (!resp) return resp.error();
  if (resp->status >= 400) {
    // The body is passed on because it carries the server's reason, for example a sample that is
    // out of bounds.
    return Errorf("push data with remote write request got status code: %v, response body: %s", resp->status,
                  resp->body);
  }
  return {};
}

// Collects all points in one request and sends it last, so a bad point anywhere means nothing is
// sent. With single set, a point without fields succeeds without a request; an empty batch still
// posts an empty message.
Err writePoints(const promMembers& m, PointRefs pts, bool single) {
  promwrite::WriteRequest wr;
  for (const Point* p : pts) {
    if (Err e = appendSeries(wr, *p, *m.clock)) return e;
  }
  if (single && wr.timeseries_size() == 0) return {};
  return remoteWrite(m, wr);
}

// Not tied to a collection: createCollection drops the name, and the field of each query picks the
// metric.
class PrometheusCollectionHandle final : public queryFromJsonHandle {
 public:
  explicit PrometheusCollectionHandle(promMembers m) : m_(std::move(m)) {}

  Err addDataPoint(const Point& pt, bool) override {
    // Wraps the point so that single writes take the same path as batches; the array need only
    // live until writePoints returns.
    const Point* one[] = {&pt};
    return writePoints(m_, one, true);
  }
  Err addDataPoints(PointRefs pts, bool) override { return writePoints(m_, pts, false); }

  Result<uint64_t> countDataPoints(const Query& q, bool useTimeout) override {
    // Without a field the count would run over several metrics, or over the whole server if there
    // were no tags either.
    if (q.field.empty()) return Fail(Err::New("must specify a field"));
    auto sel = promql::ExactSelector(q);
    if (!sel) return Fail(sel.error());
    auto a = evaluate(*sel, q, useTimeout);
    if (!a) return Fail(a.error());
    uint64_t n = 0;
    // Counts what the server returned, NaN values included. An instant answer has one point per
    // series, so the count is then the number of series. Page, order and limit play no part.
    for (const auto& s : a->series) n += s.points.size();
    return n;
  }

  Result<QueryResult> findDataPoints(const Query& q, bool t) override {
    return query(q, promql::ExactSelector, t);
  }
  Result<QueryResult> findDataPointsWithRegex(const Query& q, bool t) override {
    return query(q, promql::PatternSelector, t);
  }
  Result<PivotQueryResult> findPivotDataPoints(const Query& q, bool t) override {
    return queryPivot(q, promql::ExactSelector, t);
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& q, bool t) override {
    return queryPivot(q, promql::PatternSelector, t);
  }


  Result<json::Value> findDataPointsBySyntax(std::string_view, bool) override {
    return Fail(Err::New("unsupported"));
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail(Err::New("unsupported"));
  }

 private:
  using Selector = Result<std::string> (*)(const Query&);

  Result<Answer> evaluate(const std::string& sel, const Query& q, bool useTimeout) {
    const TimeRange& r = q.timeRange;
    // The whole bitmap is compared, not single bits, so a combination without a case is refused
    // instead of being half obeyed.
    switch (r.bitmap) {
      case QueryLazy:
        return m_.promQLClient->Query(sel, m_.clock->Now(), useTimeout);
      case QueryFromStart:
        // An instant query evaluated at start itself, not a range running from start until now.
        return m_.promQLClient->Query(sel, r.start, useTimeout);
      case QueryRange: {
        const int64_t secs = wholeSeconds(r.start, r.stop);
        if (secs > kMaxRangeSeconds) {
          return Fail(
              Errorf("the time range of %d seconds is longer than prometheus takes (at most %d seconds)",
                     secs, kMaxRangeSeconds));
        }
        // A range selector in an instant query returns the stored samples with their own times,
        // looking back from stop. A span of 90.5 s becomes [90s], so the lost half second lies at
        // the start.
        return m_.promQLClient->Query(sel + "[" + std::to_string(secs) + "s]", r.stop, useTimeout);
      }
      case QueryRangeWithStep:
        // Here the server evaluates the selector at each step, so the points carry step times and
        // a sample can show up more than once.
        return m_.promQLClient->QueryRange(sel, r, useTimeout);
      default:
        return Fail(Errorf("prometheus do not support query type(%d)", int{r.bitmap}));
    }
  }

  Result<QueryResult> query(const Query& q, Selector selector, bool useTimeout) {
    // Page 0 counts as a page; a negative number means none was asked for.
    if (q.page >= 0) return Fail(Err::New("prometheus does not support data paging at this time"));
    auto sel = selector(q);
    if (!sel) return Fail(sel.error());
    auto a = evaluate(*sel, q, useTimeout);
    if (!a) return Fail(a.error());
    QueryResult out;
    for (auto& s : a->series) {
      // NaN points go first, because the next line depends on what is left: an instant series that
      // held NaN disappears, while a matrix series stays with an empty list.
      std::erase_if(s.points, [](const auto& p) { return std::isnan(p.second); });
      if (a->kind == "vector" && s.points.empty()) continue;
      std::string name;
      if (auto it = s.labels.find("__name__"); it != s.labels.end()) {
        // The name is copied before erase destroys it. It becomes the outer key of the result, and
        // the series key and tags are built without it.
        name = it->second;
        s.labels.erase(it);
      }
      Samples& dst = out.Results[name][seriesKey(s.labels)];
      dst.Tags = s.labels;
      for (const auto& [t, v] : s.points) dst.Values.push_back({t, json::Value(v)});
    }
    // Reversing must come before the limit: points arrive oldest first, so cutting first would
    // keep the oldest. The limit applies to each series by itself.
    if (q.desc) reverse(out);
    if (q.limit > 0) limit(out, q.limit);
    return out;
  }

  // Merges series with equal tags into rows, one for each tag set and time, with a column for each
  // metric. Unlike query it does not look at q.page.
  Result<PivotQueryResult> queryPivot(const Query& q, Selector selector, bool useTimeout) {
    auto sel = selector(q);
    if (!sel) return Fail(sel.error());
    auto a = evaluate(*sel, q, useTimeout);
    if (!a) return Fail(a.error());
    struct TagSet {
      Labels tags;
      std::map<Time, std::map<std::string, double>> at;
    };
    std::map<std::string, TagSet> sets;  // by series key, then by time
    for (auto& s : a->series) {
      std::string name;
      if (auto it = s.labels.find("__name__"); it != s.labels.end()) {
        name = it->second;
        s.labels.erase(it);
      }
      TagSet* set = nullptr;
      for (const auto& [t, v] : s.points) {
        if (std::isnan(v)) continue;
        // The set is looked up at the first value that is not NaN, so the key is built at most
        // once per series and a series of NaN alone leaves no entry.
        if (!set) {
          set = &sets[seriesKey(s.labels)];
          set->tags = s.labels;
        }
        set->at[t][name] = v;
      }
    }
    PivotQueryResult out;
    for (const auto& [key, set] : sets) {
      for (const auto& [t, metrics] : set.at) {
        std::map<std::string, json::Value> row;
        // On equal keys the later write wins: the time replaces a metric called time, and a tag
        // replaces either.
        for (const auto& [name, v] : metrics) row[name] = v;
        // Splits milliseconds into seconds and nanoseconds: 1700000000123 gives 1700000000 and
        // 123000000.
        row["time"] = zerra::Time::FromUnix(t / 1000, (t % 1000) * 1000000).LocalString();
        for (const auto& [k, v] : set.tags) row[k] = v;
        out.push_back(std::move(row));
      }
    }
    // Rows are ordered by series key and then time, so reversing puts the last key's newest row
    // first. The limit then counts rows over all tag sets, not per series.
    if (q.desc) reverse(out);
    if (q.limit > 0) limit(out, q.limit);
    return out;
  }

  // A const copy, so calls from several threads read it without a lock and a disconnect of the
  // provider does not touch it.
  const promMembers m_;
};

class prometheusDBHandle final : public dbHandle {
 public:
  explicit prometheusDBHandle(promMembers m) : m_(std::move(m)) {}

  Err addDataPoint(const Point& pt, bool) override {
    const Point* one[] = {&pt};
    return writePoints(m_, one, true);
  }
  Err addDataPoints(PointRefs pts, bool) override { return writePoints(m_, pts, false); }

  Err addRetentionPolicies(const std::vector<RetentionPolicy>&, bool) override { return noPolicies(); }
  Err deleteRetentionPolicies(const std::vector<RetentionPolicy>&, bool) override { return noPolicies(); }
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(std::string_view, bool) override {
    return Fail(noPolicies());
  }

  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view, const CollOptions*,
                                                             bool) override {
    // Creates nothing on the server; a metric comes into being with its first sample.
    return std::shared_ptr<collectionHandle>(std::make_shared<PrometheusCollectionHandle>(m_));
  }

  // Only a metric name: the name becomes a selector, and one like {__name__=~".+"}
  // would delete every series of the server.
  Err deleteCollection(std::string_view name, bool) override {
    if (!metricName(name)) return Err::New("invalid metrics name");
    // Prometheus serves this path when its admin API is switched on; otherwise its refusal comes
    // back as the error below.
    http::Request req{.method = "POST", .path = "/api/v1/admin/tsdb/delete_series"};
    req.form = {{"match[]", std::string(name)},
                {"start", zerra::Time::FromUnix(0).RFC3339Nano()},
                {"end", m_.clock->Now().UTC().RFC3339Nano()}};
    req.timeout = milliseconds(15000);
    auto resp = m_.writeClient->Do(req);
    if (!resp) return resp.error();
    if (resp->status / 100 == 2) return {};
    if (auto reply = json::Parse(resp->body); reply && reply->is_object()) {
      if (auto e = reply->find("error"); e != reply->end() && e->is_string())
        return Err::New(e->get<std::string>());
    }
    return Errorf("server answered status %d: %s", resp->status, resp->body);
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail(Err::New("unsupported"));
  }

 private:
  static Err noPolicies() {
    return Err::New(
        "prometheus do not support config rp in this way, please refer the option "
        "\"--storage.tsdb.retention.time\"");
  }

  const promMembers m_;
};

class prometheusProviderHandle final : public dbProviderHandle {
 public:
  explicit prometheusProviderHandle(promMembers m) : m_(std::move(m)) {}

  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view, bool) override {
    std::lock_guard lk(mu_);
    // Handles of a forgotten client would have nothing to send with.
    if (!m_.writeClient) return Fail(Err::New("prometheus provider is disconnected"));
    // The copy is made under the lock, so a concurrent DisConnectDB cannot clear the members
    // halfway through it.
    return std::shared_ptr<dbHandle>(std::make_shared<prometheusDBHandle>(m_));
  }
  Err DisConnectDB(bool) override {
    std::lock_guard lk(mu_);
    // Drops the provider's own references. The client lives on until the last handle that shares
    // it is gone, and those handles go on working.
    m_.promQLClient.reset();
    m_.writeClient.reset();
    m_.addr.clear();
    return {};
  }
  Err DropDB(std::string_view, bool) override { return Err::New("unimplemented"); }

 private:
  std::mutex mu_;
  promMembers m_;
};

// Exists for its side effect: initialising it registers the factory. The lambda swaps the two
// arguments and leaves the options at their defaults, so a provider made this way uses the real
// clock and has no observer.
const bool kRegistered = [] {
  SetProviderFactory("prometheus",
                     [](const DBConf& conf, bool useTimeout) { return initProm(useTimeout, conf); });
  return true;
}();

}  // namespace

Result<size_t> promql::ReadAnswer(const json::Value& data) {
  auto a = readAnswer(data);
  if (!a) return Fail(a.error());
  return a->series.size();
}

Result<std::shared_ptr<dbProviderHandle>> initProm(bool useTimeout, const dbconfig::DBConf& conf,
                                                   PromOptions options) {
  promMembers m;
  // conf.Url is expected as host and port without a scheme.
  m.addr = "http://" + conf.Url;
  m.clock = options.clock;
  auto http = http::Client::New({.address = m.addr});
  if (!http) return Fail(http.error());
  // Set before the probe below, so the observer sees that request too.
  if (options.observer) (*http)->SetObserver(std::move(options.observer));
  m.writeClient = *http;
  // Queries and writes share one client.
  m.promQLClient = std::make_shared<promAPI>(*http);
  http::Request req{.method = "GET", .path = "/api/v1/status/config"};
  req.timeout = useTimeout ? milliseconds(10000) : milliseconds(0);
  // The configuration itself is not used; what counts is that a JSON object without an error comes
  // back with a 2xx status.
  if (auto reply = m.promQLClient->Call(std::move(req)); !reply) {
    return Fail(Errorf("connect failed, err=%v", reply.error()));
  }
  return std::shared_ptr<dbProviderHandle>(std::make_shared<prometheusProviderHandle>(std::move(m)));
}

}  // namespace zerra::tsdb
