/*
 * Builds the filter of a time-series read, decodes it from JSON and turns parts of it into what a
 * server query needs. JSON text passes a depth check and a parser, is decoded into a plain
 * intermediate struct, and is then replayed through the same builder operations that C++ callers
 * use, so both routes share their checks. Tag names and values live in two parallel vectors whose
 * matching indexes form the pairs, while a bitmap beside the time range records which bounds were
 * set. Once the filter is complete, the last two functions derive the paging offset and the tag
 * conditions from it without changing it.
 */
#include "modules/db/tsdb/query.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/json_depth.h"
#include "base/printf.h"
#include "base/text.h"

namespace zerra::tsdb {
namespace {

constexpr int kMaxJsonDepth = 100;

const Err& tagValueError() {
  static const Err e = Err::New("tag value only supports 'string' or '[]string' type");
  return e;
}

// An empty array passes, because all_of holds for no elements; TagConditions later renders it as
// "()".
bool validTagValue(const json::Value& v) {
  if (v.is_string()) return true;
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); });
}

// A signed decimal whole number (leading + or - allowed); the error names `whole`,
// the text the caller was reading.
Result<int64_t> readWholeNumber(std::string_view digits, std::string_view whole) {
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand. The test below
  // then has to refuse "+-5", which would otherwise be read as -5.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // On overflow from_chars still moves ptr past all the digits, so "99999999999999999999" gets
  // through this test and reaches the range error, while "5x" stops at the x and fails here.
  if (digits.empty() || (plus && digits.front() == '-') || ec == std::errc::invalid_argument ||
      ptr != digits.data() + digits.size())
    return Fail(Errorf("cannot read a whole number from %q", whole));
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("the number in %q is out of range", whole));
  return n;
}

// Seconds per unit letter, or 0 for another letter.
int64_t unitSeconds(char unit) {
  // No real unit is worth 0, so callers use 0 as the sign of a bad letter and must test for it
  // before multiplying.
  switch (unit) {
    case 'd':
      return 86400;
    case 'h':
      return 3600;
    case 'm':
      return 60;
    case 's':
      return 1;
    default:
      return 0;
  }
}

// Empty when the product does not fit, as plain signed overflow would be undefined behaviour.
std::optional<int64_t> multiply(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The JSON form after decoding; absent and null members stay empty.
struct QueryFromJson {
  std::string Field;
  std::optional<zerra::Time> Start, Stop;
  std::string Step;
  std::vector<std::string> TagNames;
  std::vector<json::Value> TagValues;
  bool Desc = false;
  uint64_t Limit = 0;
  int Page = 0;
  std::string RP;
};

Err typeError(const std::string& key, const char* want, const json::OrderedValue& got) {
  return Errorf("%s must be %s, not %s", key, want, json::Marshal(got));
}

Err decodeText(const std::string& key, const json::OrderedValue& v, std::string& out) {
  if (!v.is_string()) return typeError(key, "a text", v);
  out = v.get<std::string>();
  return {};
}

Err decodeTime(const std::string& key, const json::OrderedValue& v, std::optional<zerra::Time>& out) {
  if (!v.is_string()) return typeError(key, "an RFC 3339 time text", v);
  auto t = zerra::Time::ParseRFC3339(v.get<std::string>());
  if (!t) return Errorf("%s: %s", key, t.error().Message());
  out = *t;
  return {};
}

// Decodes one member; the key is matched without regard to case.
Err decodeMember(const std::string& key, const json::OrderedValue& v, QueryFromJson& q) {
  // Null returns before the type checks and leaves the member alone, so "Limit": 5 followed by
  // "limit": null keeps 5.
  if (v.is_null()) return {};
  if (EqualFold(key, "Field")) return decodeText(key, v, q.Field);
  if (EqualFold(key, "Start")) return decodeTime(key, v, q.Start);
  if (EqualFold(key, "Stop")) return decodeTime(key, v, q.Stop);
  if (EqualFold(key, "Step")) return decodeText(key, v, q.Step);
  if (EqualFold(key, "RP")) return decodeText(key, v, q.RP);
  if (EqualFold(key, "TagNames")) {
    if (!v.is_array()) return typeError(key, "an array of texts", v);
    // A repeated key replaces the earlier list instead of adding to it.
    q.TagNames.clear();
    for (const auto& e : v) {
      if (!e.is_string()) return typeError(key, "an array of texts", v);
      q.TagNames.push_back(e.get<std::string>());
    }
    return {};
  }
  if (EqualFold(key, "TagValues")) {
    if (!v.is_array()) return typeError(key, "an array", v);
    q.TagValues.clear();
    // Elements go through text because the ordered document type differs from the value type a
    // Query stores. Their types are not checked here; addTagPairs does that.
    for (const auto& e : v) q.TagValues.push_back(json::Value::parse(e.dump()));
    return {};
  }
  if (EqualFold(key, "Desc")) {
    if (!v.is_boolean()) return typeError(key, "a boolean", v);
    q.Desc = v.get<bool>();
    return {};
  }
  if (EqualFold(key, "Limit")) {
    if (!v.is_number_unsigned()) return typeError(key, "a non-negative whole number", v);
    q.Limit = v.get<uint64_t>();
    return {};
  }
  if (EqualFold(key, "Page")) {
    // An unsigned value above the int64 range can turn negative when read as int64:
    // 18446744073709551615 reads as -1 and passes the lower bound. The upper bound is therefore
    // compared unsigned for such values.
    const bool fits = v.is_number_integer() && v.get<int64_t>() >= std::numeric_limits<int>::min() &&
                      (v.is_number_unsigned() ? v.get<uint64_t>() <= std::numeric_limits<int>::max()
                                              : v.get<int64_t>() <= std::numeric_limits<int>::max());
    if (!fits) return typeError(key, "a whole number", v);
    q.Page = static_cast<int>(v.get<int64_t>());
    return {};
  }
  return {};  // unknown keys are ignored
}

Result<QueryFromJson> decode(std::string_view text) {
  if (!json::WithinDepth(text, kMaxJsonDepth))
    return Fail(Errorf("JSON nested deeper than %d levels", kMaxJsonDepth));
  auto doc = json::ParseOrdered(text);
  if (!doc) return Fail(doc.error());
  QueryFromJson q;
  // A bare null document gives the same empty result as {}.
  if (doc->is_null()) return q;
  if (!doc->is_object()) return Fail(typeError("the query", "a JSON object", *doc));
  // In document order, so that of two keys differing in case the later one holds.
  for (const auto& [key, v] : doc->items())
    if (Err e = decodeMember(key, v, q)) return Fail(e);
  return q;
}

// The pairs in order of the values; the JSON form takes only texts as values.
Err addTagPairs(Query& q, const std::vector<std::string>& names, const std::vector<json::Value>& values,
                bool textsOnly) {
  // Keeps names[i] in range below. Surplus names are dropped: three names with one value add one
  // pair.
  if (values.size() > names.size())
    return Errorf("%d tag values for %d tag names: every value needs a name", values.size(), names.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // AddTag alone would also accept a list of texts, so the narrower JSON rule needs its own
    // test.
    if (textsOnly && !values[i].is_string()) return tagValueError();
    if (Err e = q.AddTag(names[i], values[i])) return e;
  }
  return {};
}

}  // namespace

Query NewQuery() {
  Query q;
  q.page = -1;
  return q;
}

Err Query::AddTag(const std::string& tagName, const json::Value& tagValue) {
  // Checked before either push, so a refused value cannot leave the two vectors with different
  // lengths.
  if (!validTagValue(tagValue)) return tagValueError();
  tagNames.push_back(tagName);
  tagValues.push_back(tagValue);
  return {};
}

Err Query::AddTags(const std::vector<std::string>& names, const std::vector<json::Value>& values) {
  return addTagPairs(*this, names, values, false);
}

Err Query::DeleteTag(const std::string& name) {
  auto it = std::find(tagNames.begin(), tagNames.end(), name);
  if (it == tagNames.end()) return Errorf("tag name(%s) do not exist", name);
  // The value goes first because its index is computed from `it`, which erasing the name
  // invalidates.
  tagValues.erase(tagValues.begin() + (it - tagNames.begin()));
  tagNames.erase(it);
  return {};
}

Err Query::DeleteTags(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (Err e = DeleteTag(n)) return e;
  return {};
}

void Query::SetStart(const zerra::Time& start) {
  timeRange.start = start;
  timeRange.bitmap |= QueryFromStart;
}

void Query::ResetStart() {
  timeRange.start = zerra::Time();
  // The complement is computed as an int, hence the cast back. A bitmap of 7 becomes 6, keeping
  // the stop and step bits. The time is cleared too, since equality compares it even when its bit
  // is off.
  timeRange.bitmap &= static_cast<QueryType>(~QueryFromStart);
}

void Query::SetStop(const zerra::Time& stop) {
  timeRange.stop = stop;
  timeRange.bitmap |= QueryToEnd;
}

void Query::ResetStop() {
  timeRange.stop = zerra::Time();
  timeRange.bitmap &= static_cast<QueryType>(~QueryToEnd);
}

Err Query::SetStep(const std::string& step) {
  // Must come first: back() on an empty string is undefined.
  if (step.empty()) return Err::New("the step is empty: want a whole number followed by d, h, m or s");
  const int64_t unit = unitSeconds(step.back());
  if (unit == 0) return Err::New("not set date unit or wrong date unit format(d/h/m/s)");
  auto n = readWholeNumber(std::string_view(step).substr(0, step.size() - 1), step);
  if (!n) return n.error();
  // "15m" gives 15 x 60 = 900 seconds, then 900000000000 nanoseconds. Either product may overflow:
  // "106751d" still fits, "106752d" does not. The fields are written only after both succeed, so a
  // failed call keeps the previous step.
  auto secs = multiply(*n, unit);
  auto nanos = secs ? multiply(*secs, 1000000000) : std::nullopt;
  if (!nanos) return Errorf("the step %q is out of range", step);
  timeRange.step = std::chrono::nanoseconds(*nanos);
  timeRange.bitmap |= kStepSet;
  return {};
}

void Query::ResetStep() {
  timeRange.step = std::chrono::nanoseconds(0);
  timeRange.bitmap &= static_cast<QueryType>(~kStepSet);
}

Err Query::SetRPName(const std::string& rp) {
  rpName = rp;
  return {};
}

Err Query::ResetRPName() {
  rpName.clear();
  return {};
}

Err Query::SetPage(int p) {
  if (p < 0) return Err::New("the value of page cannot be less than 0");
  page = p;
  return {};
}

Result<Query> NewQueryFromJsonBytes(std::string_view text) {
  auto in = decode(text);
  if (!in) return Fail(Errorf("query json format is not valid, err=(%v)", in.error()));
  Query q = NewQuery();
  if (!in->TagNames.empty())
    if (Err e = addTagPairs(q, in->TagNames, in->TagValues, true)) return Fail(e);
  if (!in->Field.empty()) q.SetField(in->Field);
  if (in->Start) q.SetStart(*in->Start);
  if (in->Stop) q.SetStop(*in->Stop);
  // An absent step has to be skipped, because SetStep refuses an empty text.
  if (!in->Step.empty())
    if (Err e = q.SetStep(in->Step)) return Fail(e);
  if (in->Limit != 0)
    q.SetLimit(in->Limit);
  else if (in->Page > 0)
    return Fail(Err::New("'page' option must specify a limit value"));
  if (in->Desc) q.SetDesc();
  if (!in->RP.empty()) (void)q.SetRPName(in->RP);
  return q;
}

Result<int64_t> timeStringToSeconds(std::string_view text) {
  // Guards the size() - 1 and back() below.
  if (text.empty())
    return Fail(Err::New("the time text is empty: want a whole number followed by s, m, h or d"));
  // The number is read before the unit is checked, the reverse of SetStep, so "1.5w" reports the
  // number here and the unit there.
  auto n = readWholeNumber(text.substr(0, text.size() - 1), text);
  if (!n) return Fail(n.error());
  const int64_t unit = unitSeconds(text.back());
  if (unit == 0) return Fail(Err::New("not support unit in time, choose[s, m, h, d] for your time"));
  auto secs = multiply(*n, unit);
  if (!secs) return Fail(Errorf("the time %q is out of range", text));
  return *secs;
}

Result<int64_t> PageOffset(const Query& q) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative page counts as the first one, giving offset 0.
  const uint64_t page = q.page < 0 ? 0 : static_cast<uint64_t>(q.page);
  // Dividing avoids a product that could wrap, and the zero test avoids dividing by zero. Page 2
  // of 10 points gives 20; page 2 with a limit of 2^62 is refused, as 2^63 is one beyond the
  // maximum.
  if (page != 0 && q.limit > kMax / page) {
    return Fail(
        Errorf("page %d of %d points starts beyond the largest offset the server takes", q.page, q.limit));
  }
  return static_cast<int64_t>(page * q.limit);
}

Result<std::vector<std::string>> TagConditions(const Query& q, const TagCondition& one) {
  std::vector<std::string> out;
  static const json::Value null;
  for (size_t i = 0; i < q.tagNames.size(); ++i) {
    // The vectors are public and may differ in length; a name without a value is treated as null
    // and ends in the unsupported type error.
    const json::Value& v = i < q.tagValues.size() ? q.tagValues[i] : null;
    const std::string& k = q.tagNames[i];
    // Tested again because values can be set without AddTag; get_ref below needs every element to
    // be a text.
    const bool textList =
        v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); });
    if (v.is_string()) {
      auto c = one(k, v.get_ref<const std::string&>());
      if (!c) return Fail(c.error());
      out.push_back(std::move(*c));
    } else if (textList) {
      std::string c = "(";
      for (size_t j = 0; j < v.size(); ++j) {
        auto part = one(k, v[j].get_ref<const std::string&>());
        if (!part) return Fail(part.error());
        if (j) c += " or ";
        c += *part;
      }
      out.push_back(c + ")");
    } else {
      return Fail(Errorf("unsupported tag type '%s', tags only support 'string' and '[]string' type",
                         std::string(v.type_name())));
    }
  }
  return out;
}

}  // namespace zerra::tsdb
