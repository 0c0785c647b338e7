/*
 * Moves values between JSON and BSON and refuses input that either side could not hold. Text
 * passes a scan for depth and integer range before the JSON parser runs, and names or in-memory
 * depth are checked by separate walks. The encoders append recursively to a BSON document, and
 * `FinishBson` then turns it into bytes and releases it. Decoding starts from an iterator made by
 * `IterRaw` and picks a conversion by the stored type. Failures come back as `Err` values, or as
 * false from the append functions, and no state is shared between calls.
 */
#include "modules/db/docdb/record.h"

#include <charconv>
#include <limits>

#include "base/json.h"
#include "base/printf.h"

namespace zerra::docdb {

// 3.0 becomes the integer 3, while 2.5, NaN and the infinities stay doubles. The lower bound is
// strict, so exactly -2^63 also stays a double.
void SetNumber(OrderedJson& out, double v) {
  // Below 2^63 an integral double converts to int64 exactly.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isfinite(v) && v == std::trunc(v) && v > -kLimit && v < kLimit) {
    out = static_cast<int64_t>(v);
  } else {
    out = v;
  }
}

// Works for both JSON types, and members keep the order in which the source iterates: ascending
// keys for `nlohmann::json`, insertion order for `OrderedJson`. Only floats are rewritten.
template <class J>
static OrderedJson CanonicalOf(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = CanonicalOf(*it);
      return out;
    }
    case nlohmann::json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& e : v) out.push_back(CanonicalOf(e));
      return out;
    }
    case nlohmann::json::value_t::number_float: {
      OrderedJson out;
      SetNumber(out, v.template get<double>());
      return out;
    }
    case nlohmann::json::value_t::string:
      return v.template get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.template get<int64_t>();
    // Kept unsigned, since values above the int64 maximum would turn negative as int64_t.
    case nlohmann::json::value_t::number_unsigned:
      return v.template get<uint64_t>();
    // Null lands here, and so do kinds without a plain JSON form, such as nlohmann's binary
    // values.
    default:
      return nullptr;
  }
}

OrderedJson Canonical(const nlohmann::json& v) {
  return CanonicalOf(v);
}
OrderedJson Canonical(const OrderedJson& v) {
  return CanonicalOf(v);
}

namespace {

// Whether an integer as written (optional "-", digits) fits a 64-bit integer.
bool FitsInteger(std::string_view digits) {
  const char* first = digits.data();
  const char* last = first + digits.size();
  std::errc ec;
  // The sign picks the type, so the accepted range runs from -2^63 to 2^64-1: 18446744073709551615
  // fits, 18446744073709551616 and -9223372036854775809 do not.
  if (digits.starts_with('-')) {
    int64_t n;
    ec = std::from_chars(first, last, n).ec;
  } else {
    uint64_t n;
    ec = std::from_chars(first, last, n).ec;
  }
  // Only overflow counts here. A malformed token such as a lone "-" passes and is left for the
  // parser to reject.
  return ec != std::errc::result_out_of_range;
}

bool NumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// One pass over the text outside its strings: nesting and integer literals.
Err CheckText(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Brackets and digits inside a string must not count. Skipping the character after a
      // backslash keeps an escaped quote from ending the string early.
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    } else if (c == '{' || c == '[') {
      // The hundredth open bracket still passes, the next one is refused.
      if (++depth > kMaxDepth) return Errorf("JSON text nested deeper than %d levels", kMaxDepth);
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      bool integral = true;
      // Runs to the end of the token even once it is known to be no integer; otherwise the digits
      // after the point in 0.12345678901234567890123 would be judged as an integer of their own.
      for (; end < s.size() && NumberChar(s[end]); ++end)
        integral = integral && s[end] != '.' && s[end] != 'e' && s[end] != 'E';
      const std::string_view number = s.substr(i, end - i);
      if (integral && !FitsInteger(number)) {
        constexpr size_t kShown = 40;
        return Errorf("integer %s%s is outside the 64-bit range", number.substr(0, kShown),
                      number.size() > kShown ? "..." : "");
      }
      // The outer loop's increment then lands on the first character after the number.
      i = end - 1;
    }
  }
  return {};
}

template <class J>
Err CheckNames(std::string_view textKind, const J& v, int depth) {
  // The root has depth 0 and every member or element adds one. Testing before descending bounds
  // the recursion for values built in memory too.
  if (depth > kMaxDepth) return Errorf("%s nested deeper than %d levels", textKind, kMaxDepth);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (Err e = detail::CheckMemberName(textKind, it.key())) return e;
      if (Err e = CheckNames(textKind, it.value(), depth + 1)) return e;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (Err err = CheckNames(textKind, e, depth + 1)) return err;
  }
  return {};
}

template <class J>
Result<J> ParseChecked(std::string_view text) {
  // Has to come before parsing: nlohmann's parser turns an integer beyond 64 bits into a double,
  // after which the lost digits could no longer be noticed.
  if (Err e = CheckText(text)) return Fail(e);
  if constexpr (std::is_same_v<J, OrderedJson>)
    return json::ParseOrdered(text);
  else
    return json::Parse(text);
}

}  // namespace

Result<nlohmann::json> ParseText(std::string_view text) {
  return ParseChecked<nlohmann::json>(text);
}
Result<OrderedJson> ParseTextOrdered(std::string_view text) {
  return ParseChecked<OrderedJson>(text);
}

Err CheckMemberNames(std::string_view textKind, const nlohmann::json& v) {
  return CheckNames(textKind, v, 0);
}
Err CheckMemberNames(std::string_view textKind, const OrderedJson& v) {
  return CheckNames(textKind, v, 0);
}

namespace detail {

// Only a leading "$" matters, so "a$b" passes. A NUL is refused because BSON keys are
// NUL-terminated and the name would be cut there.
Err CheckMemberName(std::string_view textKind, std::string_view name) {
  if (name.starts_with('$'))
    return Errorf("%s member %q refused: names starting with \"$\" are reserved for operators", textKind,
                  name);
  if (name.find('\0') != std::string_view::npos)
    return Errorf("%s member %q refused: names must not hold a NUL byte", textKind, name);
  return {};
}

// `left` is the number of container levels still allowed. Scalars use none, but an empty object or
// array uses one.
static bool WithinDepth(const nlohmann::json& v, int left) {
  if (!v.is_structured()) return true;
  if (left == 0) return false;
  for (const auto& e : v)
    if (!WithinDepth(e, left - 1)) return false;
  return true;
}

Err CheckDepth(const nlohmann::json& v) {
  if (WithinDepth(v, kMaxDepth)) return {};
  return Errorf("value nested deeper than %d levels", kMaxDepth);
}

Err KindError(std::string_view want, const nlohmann::json& got) {
  return Errorf("cannot decode JSON %s into %s", got.type_name(), want);
}

// Milliseconds since 1970 reach back to year 1, where nanoseconds would overflow.
static Time TimeFromMillis(int64_t ms) {
  // Division truncates toward zero, so times before 1970 need a borrow to keep the remainder
  // non-negative: -1 ms gives sec 0 and rem -1, which becomes sec -1 and 999000000 ns.
  int64_t sec = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    sec -= 1;
  }
  return Time::FromUnix(sec, rem * 1000000);
}

static const char* BsonTypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectID";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    default:
      return "other";
  }
}

Err KindError(std::string_view want, const bson_iter_t& got) {
  return Errorf("cannot decode BSON %s into %s", BsonTypeName(bson_iter_type(&got)), want);
}

// Wraps the cause, so nested records build a path from the outside in, as in "field a: field b:
// ...".
Err FieldError(std::string_view name, const Err& cause) {
  return Errorf("field %s: %w", name, cause);
}

// Splits the input into sign and magnitude so that one range check serves both int64 and uint64
// fields. Only `s` or only `u` is written, depending on `is_signed`, and neither on failure.
Err IntegerFromJson(const nlohmann::json& in, int64_t lo, uint64_t hi, bool is_signed, int64_t& s,
                    uint64_t& u) {
  bool negative = false;
  uint64_t magnitude = 0;
  // Must be tested first, because `is_number_integer` is also true for unsigned values and reading
  // a large one as int64_t would change it.
  if (in.is_number_unsigned()) {
    magnitude = in.get<uint64_t>();
  } else if (in.is_number_integer()) {
    int64_t v = in.get<int64_t>();
    negative = v < 0;
    // Adding 1 before negating avoids overflow at the minimum: -2^63 gives 2^63-1, then plus 1 the
    // magnitude 2^63.
    magnitude = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  } else if (in.is_number_float()) {
    double d = in.get<double>();
    // NaN fails the first comparison, as it equals nothing. The upper bound is exclusive because
    // 2^64 itself no longer fits a uint64_t.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0)
      return Errorf("cannot decode number %v into an integer", d);
    negative = d < 0;
    magnitude = static_cast<uint64_t>(negative ? -d : d);
  } else {
    return KindError("integer", in);
  }
  // For an int8_t field, lo -128 gives 128, so -128 passes and -129 is out of range. For lo 0 the
  // sum wraps round to 0.
  const uint64_t min_magnitude = static_cast<uint64_t>(-(lo + 1)) + 1;
  if ((negative && (!is_signed || magnitude > min_magnitude)) || (!negative && magnitude > hi))
    return Errorf("number %s out of range", in.dump());
  if (is_signed) {
    // Two's complement negation without signed overflow: magnitude 128 gives ~127, which is -128.
    // A negative number has a magnitude of at least 1 here, so the subtraction cannot wrap.
    s = negative ? static_cast<int64_t>(~(magnitude - 1)) : static_cast<int64_t>(magnitude);
  } else {
    u = magnitude;
  }
  return {};
}

// Checks only that the value fits an int64; `FieldCodec` narrows it to the field's own type and
// reports misfits through `RangeError`.
Err IntegerFromBson(const bson_iter_t& it, int64_t& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      out = bson_iter_int32(&it);
      return {};
    case BSON_TYPE_INT64:
      out = bson_iter_int64(&it);
      return {};
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(&it);
      if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return Errorf("cannot decode double %v into an integer", d);
      out = static_cast<int64_t>(d);
      return {};
    }
    // A stored boolean is accepted as 1 or 0, unlike in `IntegerFromJson`, which refuses one.
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(&it) ? 1 : 0;
      return {};
    default:
      return KindError("integer", it);
  }
}

Err RangeError(int64_t n) {
  return Errorf("number %d out of range", n);
}

Err DoubleFromBson(const bson_iter_t& it, double& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(&it);
      return {};
    case BSON_TYPE_INT32:
      out = bson_iter_int32(&it);
      return {};
    case BSON_TYPE_INT64:
      // Above 2^53 in magnitude the nearest double is taken, so low digits may change.
      out = static_cast<double>(bson_iter_int64(&it));
      return {};
    default:
      return KindError("double", it);
  }
}

// Returns false as soon as libbson refuses an append; the document is then incomplete and the
// caller has to discard it.
bool AppendJsonBson(bson_t* doc, std::string_view key, const nlohmann::json& v) {
  const char* k = key.data();
  const int n = KeyLen(key);
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      bson_t child;
      if (!bson_append_document_begin(doc, k, n, &child)) return false;
      bool ok = true;
      // After a failure the remaining members are skipped, but the loop still falls through to the
      // end call: a child document must be closed before its parent is used again.
      for (const auto& [mk, e] : v.items()) ok = ok && AppendJsonBson(&child, mk, e);
      return bson_append_document_end(doc, &child) && ok;
    }
    case nlohmann::json::value_t::array:
      return AppendArray(doc, key, v, AppendJsonBson);
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return bson_append_utf8(doc, k, n, s.data(), static_cast<int>(s.size()));
    }
    case nlohmann::json::value_t::boolean:
      return bson_append_bool(doc, k, n, v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return bson_append_int64(doc, k, n, v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // BSON has no unsigned 64-bit type, so these become doubles and may round:
      // 18446744073709551615 is stored as 18446744073709551616.0. Declared uint64_t fields take
      // another path and keep their bits as int64.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return bson_append_double(doc, k, n, static_cast<double>(u));
      return bson_append_int64(doc, k, n, static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
      return bson_append_double(doc, k, n, v.get<double>());
    default:
      return bson_append_null(doc, k, n);
  }
}

// Values the store never writes itself (binary, decimal, timestamp, ... from other
// programs) in MongoDB's relaxed extended JSON, so that one such value does not fail a find.
static Err ExtendedJson(const bson_iter_t& it, nlohmann::json& out) {
  bson_iter_t at = it;
  // libbson renders whole documents, so the value is wrapped under the key "v" and unwrapped again
  // after parsing.
  bson_t holder = BSON_INITIALIZER;
  const bool ok = bson_append_iter(&holder, "v", 1, &at);
  size_t n = 0;
  char* text = ok ? bson_as_relaxed_extended_json(&holder, &n) : nullptr;
  // Runs whether or not the append worked, and the text stays valid because it is a separate
  // allocation, released by `bson_free`.
  bson_destroy(&holder);
  if (!text) return KindError("JSON value", it);
  // With exceptions off, a parse failure gives a discarded value, which the object test below
  // catches.
  auto parsed = nlohmann::json::parse(text, text + n, nullptr, false);
  bson_free(text);
  if (!parsed.is_object() || !parsed.contains("v")) return KindError("JSON value", it);
  out = std::move(parsed["v"]);
  return {};
}

// On an error inside a container, `out` may already hold the members read so far.
Err JsonFromBson(const bson_iter_t& it, nlohmann::json& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const bool is_array = BSON_ITER_HOLDS_ARRAY(&it);
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return Err::New("corrupt BSON document");
      out = is_array ? nlohmann::json::array() : nlohmann::json::object();
      while (bson_iter_next(&child)) {
        nlohmann::json v;
        if (Err e = JsonFromBson(child, v)) return e;
        if (is_array) {
          out.push_back(std::move(v));
        } else {
          // If a key occurs twice, the later value wins.
          out[std::string(bson_iter_key(&child), bson_iter_key_len(&child))] = std::move(v);
        }
      }
      // `bson_iter_next` returns false both at the end and on malformed data; only the error
      // offset tells them apart.
      if (child.err_off) return Err::New("corrupt BSON document");
      return {};
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      out = std::string(s, len);
      return {};
    }
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(&it);
      return {};
    case BSON_TYPE_INT32:
      out = bson_iter_int32(&it);
      return {};
    case BSON_TYPE_INT64:
      out = bson_iter_int64(&it);
      return {};
    case BSON_TYPE_DOUBLE:
      out = bson_iter_double(&it);
      return {};
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = nullptr;
      return {};
    case BSON_TYPE_OID: {
      // 24 hex digits and the terminating NUL.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      out = std::string(hex);
      return {};
    }
    // A date becomes text, so encoding this JSON again stores a string rather than a date.
    // `TimeFromBson` reads both.
    case BSON_TYPE_DATE_TIME:
      out = TimeFromMillis(bson_iter_date_time(&it)).RFC3339Nano();
      return {};
    default:
      return ExtendedJson(it, out);
  }
}

// BSON dates count milliseconds, so any finer part of the time is dropped.
bool AppendTimeBson(bson_t* doc, std::string_view key, const Time& t) {
  return bson_append_date_time(doc, key.data(), KeyLen(key), t.UnixMilli());
}

static Err TimeFromText(std::string_view text, Time& out) {
  auto t = Time::ParseRFC3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

// Stored documents outlive program versions: a time may have been written as text.
Err TimeFromBson(const bson_iter_t& it, Time& out) {
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return TimeFromText(std::string_view(s, len), out);
  }
  if (!BSON_ITER_HOLDS_DATE_TIME(&it)) return KindError("time", it);
  out = TimeFromMillis(bson_iter_date_time(&it));
  return {};
}

// An RFC 3339 text, or a date as MongoDB's extended JSON writes it:
// {"$date": <milliseconds> | <RFC 3339 text> | {"$numberLong": "<milliseconds>"}}.
Err TimeFromJson(const nlohmann::json& in, Time& out) {
  if (in.is_string()) return TimeFromText(in.get_ref<const std::string&>(), out);
  // `$date` must be the sole member; an object with anything beside it is not taken for a date.
  if (!in.is_object() || in.size() != 1 || !in.contains("$date")) return KindError("time", in);
  const nlohmann::json& d = in["$date"];
  if (d.is_string()) return TimeFromText(d.get_ref<const std::string&>(), out);
  // Points at the number to convert, either `d` itself or `parsed`, which is declared out here so
  // that it outlives the block below.
  const nlohmann::json* ms = &d;
  nlohmann::json parsed;
  if (d.is_object() && d.size() == 1 && d.contains("$numberLong") && d["$numberLong"].is_string()) {
    const std::string& text = d["$numberLong"].get_ref<const std::string&>();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be consumed, so "12x" is refused, as are an empty text and one too large
    // for int64.
    if (ec != std::errc() || end != text.data() + text.size()) return Errorf("cannot decode date %q", text);
    parsed = n;
    ms = &parsed;
  }
  int64_t millis = 0;
  uint64_t unused = 0;
  // A plain number is checked here as well: 1000.0 is accepted, 0.5 is not. Objects of other
  // shapes also end up here and fail as non-integers.
  if (Err e = IntegerFromJson(*ms, INT64_MIN, INT64_MAX, true, millis, unused)) return e;
  out = TimeFromMillis(millis);
  return {};
}

std::string Dump(const OrderedJson& v) {
  return json::Marshal(v);
}

// A record needs named members, so valid JSON such as "[]" or "null" is refused as well.
Result<nlohmann::json> ParseObject(std::string_view text) {
  auto parsed = ParseText(text);
  if (!parsed) return parsed;
  if (!parsed->is_object()) return Fail(KindError("object", *parsed));
  return parsed;
}

// Ends the life of `doc` on success and failure alike, so callers must not touch or destroy it
// afterwards. The bytes are copied out before the document is destroyed.
Result<std::string> FinishBson(bson_t* doc, bool ok) {
  std::string bytes;
  if (ok) bytes.assign(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  if (!ok) return Fail(Err::New("record does not fit into a BSON document"));
  return bytes;
}

// Nothing is copied: the iterator reads the caller's bytes, which must outlive it. It starts
// before the first member, so `bson_iter_next` has to be called before a key or value is read.
Result<bson_iter_t> IterRaw(std::string_view bytes, bson_t* holder) {
  bson_iter_t it;
  if (!bson_init_static(holder, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ||
      !bson_iter_init(&it, holder))
    return Fail(Err::New("corrupt BSON document"));
  return it;
}

}  // namespace detail
}  // namespace zerra::docdb
