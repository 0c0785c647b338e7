/*
 * Implements the bulk edits and JSON form of a point, the reversing and cutting of results, and
 * the text forms used for logs. A point is written with a fixed member order and read back member
 * by member, the first bad member ending the read. Operations on a query result walk its fields
 * and series and apply the single-series version to each. The text forms are built the same way,
 * from time to sample to series to result.
 */
#include "modules/db/tsdb/record.h"

#include <algorithm>
#include <charconv>

#include "base/printf.h"

namespace zerra::tsdb {

void Point::AddTags(const std::map<std::string, std::string>& tags) {
  for (const auto& [k, v] : tags) Tags[k] = v;
}

void Point::DeleteTags(const std::vector<std::string>& names) {
  for (const auto& n : names) Tags.erase(n);
}

void Point::AddFields(const std::map<std::string, json::Value>& fields) {
  for (const auto& [k, v] : fields) Fields[k] = v;
}

void Point::DeleteFields(const std::vector<std::string>& names) {
  for (const auto& n : names) Fields.erase(n);
}

json::OrderedValue Point::ToJson() const {
  json::OrderedValue v = json::OrderedValue::object();
  v["measurement"] = Measurement;
  v["tags"] = json::OrderedValue(Tags);
  json::OrderedValue fields = json::OrderedValue::object();
  // Ordered and plain JSON values are different types, so each field value is carried over by
  // writing it as text and parsing it again.
  for (const auto& [k, f] : Fields) fields[k] = json::OrderedValue::parse(f.dump());
  v["fields"] = std::move(fields);
  v["timestamp"] = Timestamp.RFC3339Nano();
  v["rpname"] = RPName;
  return v;
}

Result<Point> Point::FromJson(const json::Value& v) {
  if (!v.is_object()) return Fail(Err::New("a point must be a JSON object"));
  Point p;
  // Reads an optional text member. Absent or null leaves the target untouched and is no error,
  // while another type is; a returned Err that tests true means failure.
  auto text = [&](const char* key, std::string& out) -> Err {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("point member %q must be a text", key);
    out = it->get<std::string>();
    return {};
  };
  if (Err e = text("measurement", p.Measurement)) return Fail(e);
  if (Err e = text("rpname", p.RPName)) return Fail(e);
  if (auto it = v.find("tags"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Err::New("point member \"tags\" must be an object of texts"));
    // Null is accepted for the whole member but not for a single tag, whose value must be a text.
    for (const auto& [k, t] : it->items()) {
      if (!t.is_string()) return Fail(Err::New("point member \"tags\" must be an object of texts"));
      p.Tags[k] = t.get<std::string>();
    }
  }
  if (auto it = v.find("fields"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Err::New("point member \"fields\" must be an object"));
    for (const auto& [k, f] : it->items()) p.Fields[k] = f;
  }
  std::string ts;
  if (Err e = text("timestamp", ts)) return Fail(e);
  // An empty text counts like an absent one and leaves the zero time, meaning that no time is set.
  if (!ts.empty()) {
    auto t = zerra::Time::ParseRFC3339(ts);
    if (!t) return Fail(t.error());
    p.Timestamp = *t;
  }
  return p;
}

void reverse(Samples& s) {
  std::reverse(s.Values.begin(), s.Values.end());
}

// Points are reversed within each series; the fields and series keep their map order.
void reverse(QueryResult& r) {
  for (auto& [field, matrix] : r.Results)
    for (auto& [key, samples] : matrix) reverse(samples);
}

void reverse(PivotQueryResult& r) {
  std::reverse(r.begin(), r.end());
}

void limit(Samples& s, uint64_t n) {
  // The size check is needed because resize with a larger count would append default points.
  if (s.Values.size() > n) s.Values.resize(n);
}

// The limit holds per series and not for the whole result: two series of three points cut to 2
// leave four points.
void limit(QueryResult& r, uint64_t n) {
  for (auto& [field, matrix] : r.Results)
    for (auto& [key, samples] : matrix) limit(samples, n);
}

void limit(PivotQueryResult& r, uint64_t n) {
  if (r.size() > n) r.resize(n);
}

std::string String(Time t) {
  char buf[64];
  // to_chars gives the shortest fixed form that reads back as the same double, so 1500 prints as
  // 1.5 and 1000 as 1. It writes no terminating zero, hence the string is built from the end
  // pointer.
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(t) / 1000.0, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  out += ", ";
  // Whole seconds toward zero and a signed rest: no step leaves the range of t.
  out += zerra::Time::FromUnix(t / 1000, (t % 1000) * 1000000).LocalString();
  return out;
}

namespace {

// A value in its plain text form: texts without quotes, numbers as %v prints them.
std::string ValueText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::number_float:
      return FormatFloat(v.get<double>());
    case json::Value::value_t::null:
      return "<nil>";
    default:
      // Integers, booleans, arrays and objects take their JSON form, so texts inside an array do
      // keep their quotes.
      return json::Marshal(v);
  }
}

}  // namespace

std::string String(const SamplePoint& p) {
  return ValueText(p.Value) + " @[" + String(p.Timestamp) + "]";
}

std::string String(const Samples& s) {
  std::string tags, points;
  for (const auto& [k, v] : s.Tags) {
    if (!tags.empty()) tags += ", ";
    tags += k + ": " + v;
  }
  for (const auto& p : s.Values) {
    if (!points.empty()) points += "\n";
    points += String(p);
  }
  // The text starts with a line break of its own and ends without one; callers that join series
  // rely on this.
  return "\nTags[" + tags + "] =>\n" + points;
}

std::string String(const QueryResult& r) {
  std::string out;
  for (const auto& [field, matrix] : r.Results) {
    if (!out.empty()) out += "\n";
    out += "\nfield: " + field;
    bool first = true;
    for (const auto& [key, samples] : matrix) {
      // Each series already begins with a line break, so this extra one puts an empty line between
      // two series, while the first follows its field heading directly.
      if (!first) out += "\n";
      first = false;
      out += String(samples);
    }
  }
  return out;
}

std::string String(const RetentionPolicy& rp) {
  return Sprintf("rp%s config data last %s on %d replica", rp.Name, rp.Duration, rp.Replicas);
}

}  // namespace zerra::tsdb
