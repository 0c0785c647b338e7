#include "modules/db/docdb/record.h"

#include <charconv>
#include <limits>

#include "base/json.h"
#include "base/printf.h"

namespace zerra::docdb {

void SetNumber(OrderedJson& out, double v) {
  // Below 2^63 an integral double converts to int64 exactly.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isfinite(v) && v == std::trunc(v) && v > -kLimit && v < kLimit) {
    out = static_cast<int64_t>(v);
  } else {
    out = v;
  }
}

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
    case nlohmann::json::value_t::number_unsigned:
      return v.template get<uint64_t>();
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

namespace detail {

Err KindError(std::string_view want, const nlohmann::json& got) {
  return Errorf("cannot decode JSON %s into %s", got.type_name(), want);
}

// Milliseconds since 1970 reach back to year 1, where nanoseconds would overflow.
static Time TimeFromMillis(int64_t ms) {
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

Err FieldError(std::string_view name, const Err& cause) {
  return Errorf("field %s: %w", name, cause);
}

Err IntegerFromJson(const nlohmann::json& in, int64_t lo, uint64_t hi, bool is_signed, int64_t& s,
                    uint64_t& u) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (in.is_number_unsigned()) {
    magnitude = in.get<uint64_t>();
  } else if (in.is_number_integer()) {
    int64_t v = in.get<int64_t>();
    negative = v < 0;
    magnitude = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  } else if (in.is_number_float()) {
    double d = in.get<double>();
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0)
      return Errorf("cannot decode number %v into an integer", d);
    negative = d < 0;
    magnitude = static_cast<uint64_t>(negative ? -d : d);
  } else {
    return KindError("integer", in);
  }
  const uint64_t min_magnitude = static_cast<uint64_t>(-(lo + 1)) + 1;
  if ((negative && (!is_signed || magnitude > min_magnitude)) || (!negative && magnitude > hi))
    return Errorf("number %s out of range", in.dump());
  if (is_signed) {
    s = negative ? static_cast<int64_t>(~(magnitude - 1)) : static_cast<int64_t>(magnitude);
  } else {
    u = magnitude;
  }
  return {};
}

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
      out = static_cast<double>(bson_iter_int64(&it));
      return {};
    default:
      return KindError("double", it);
  }
}

bool AppendJsonBson(bson_t* doc, std::string_view key, const nlohmann::json& v) {
  const char* k = key.data();
  const int n = KeyLen(key);
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      bson_t child;
      if (!bson_append_document_begin(doc, k, n, &child)) return false;
      bool ok = true;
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
          out[std::string(bson_iter_key(&child), bson_iter_key_len(&child))] = std::move(v);
        }
      }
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
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      out = std::string(hex);
      return {};
    }
    case BSON_TYPE_DATE_TIME:
      out = TimeFromMillis(bson_iter_date_time(&it)).RFC3339Nano();
      return {};
    default:
      return KindError("JSON value", it);
  }
}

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
  if (!in.is_object() || in.size() != 1 || !in.contains("$date")) return KindError("time", in);
  const nlohmann::json& d = in["$date"];
  if (d.is_string()) return TimeFromText(d.get_ref<const std::string&>(), out);
  const nlohmann::json* ms = &d;
  nlohmann::json parsed;
  if (d.is_object() && d.size() == 1 && d.contains("$numberLong") && d["$numberLong"].is_string()) {
    const std::string& text = d["$numberLong"].get_ref<const std::string&>();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return Errorf("cannot decode date %q", text);
    parsed = n;
    ms = &parsed;
  }
  int64_t millis = 0;
  uint64_t unused = 0;
  if (Err e = IntegerFromJson(*ms, INT64_MIN, INT64_MAX, true, millis, unused)) return e;
  out = TimeFromMillis(millis);
  return {};
}

std::string Dump(const OrderedJson& v) {
  return json::Marshal(v);
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed;
  if (!parsed->is_object()) return Fail(KindError("object", *parsed));
  return parsed;
}

Result<std::string> FinishBson(bson_t* doc, bool ok) {
  std::string bytes;
  if (ok) bytes.assign(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  if (!ok) return Fail(Err::New("record does not fit into a BSON document"));
  return bytes;
}

Result<bson_iter_t> IterRaw(std::string_view bytes, bson_t* holder) {
  bson_iter_t it;
  if (!bson_init_static(holder, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ||
      !bson_iter_init(&it, holder))
    return Fail(Err::New("corrupt BSON document"));
  return it;
}

}  // namespace detail
}  // namespace zerra::docdb
