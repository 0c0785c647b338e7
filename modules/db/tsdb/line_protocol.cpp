/*
 * Turns one point into a line of text and appends it to the caller's string. The names and tag
 * values are checked first, so the first append happens only once they have passed. Field values
 * are judged while they are written; when one is refused, the output is cut back to its length at
 * the start. Both maps iterate in key order, so equal points give equal lines whatever order they
 * were filled in.
 */
#include "modules/db/tsdb/line_protocol.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/printf.h"

namespace zerra::tsdb::lineproto {
namespace {

// What a name or tag value must escape in its place.
constexpr std::string_view kMeasurementSpecials = ", ";
constexpr std::string_view kKeySpecials = ",= ";

// The server reads a backslash together with the character after it only before
// a special character, so a name whose backslash ends it or stands before one
// cannot be carried; a line break would start another point.
Err checkName(std::string_view what, std::string_view s) {
  if (s.empty()) return Errorf("line protocol: empty %s", what);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n' || c == '\r') return Errorf("line protocol: %s %q holds a line break", what, s);
    // The key specials are used for measurements as well, so a measurement "a\=b" is refused
    // although "=" is not escaped there. A backslash before an ordinary character, as in "a\b",
    // passes and is written as it stands.
    if (c == '\\' && (i + 1 == s.size() || kKeySpecials.find(s[i + 1]) != std::string_view::npos)) {
      return Errorf("line protocol: %s %q holds a backslash that cannot be written", what, s);
    }
  }
  return {};
}

void appendEscaped(std::string& out, std::string_view s, std::string_view specials) {
  for (char c : s) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

// Without a precision, to_chars gives the shortest text that reads back as the same double, at
// most 24 characters, so the buffer cannot run out. 3.0 becomes "3"; it stays a float for the
// server because integers carry a suffix.
void appendFloat(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <typename I>
void appendInt(std::string& out, I v, char suffix) {
  // The longest results are 20 characters: the largest uint64_t, or the smallest int64_t with its
  // sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
  out += suffix;
}

Err appendValue(std::string& out, const std::string& key, const json::Value& v, Dialect dialect) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      appendInt(out, v.get<int64_t>(), 'i');
      return {};
    case json::Value::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // The V1 dialect has no unsigned type, so 5 is written as "5i" there and "5u" under V2. From
      // 2^63 on, V1 returns an error, since a cast would turn the value negative.
      if (dialect == Dialect::V2) {
        appendInt(out, u, 'u');
      } else if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        appendInt(out, static_cast<int64_t>(u), 'i');
      } else {
        return Errorf("line protocol: field %q: %d is larger than the largest integer the server stores", key,
                      u);
      }
      return {};
    }
    case json::Value::value_t::number_float: {
      const double d = v.get<double>();
      // The protocol has no spelling for NaN or the infinities.
      if (!std::isfinite(d)) return Errorf("line protocol: field %q: %v cannot be written", key, d);
      appendFloat(out, d);
      return {};
    }
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case json::Value::value_t::string:
      out += '"';
      appendEscaped(out, v.get_ref<const std::string&>(), "\"\\");
      out += '"';
      return {};
    default:
      return Errorf("line protocol: field %q: a value of type %s cannot be written", key, v.type_name());
  }
}

}  // namespace

Err AppendPoint(std::string& out, std::string_view measurement,
                const std::map<std::string, std::string>& tags,
                const std::map<std::string, json::Value>& fields, const zerra::Time& time, Dialect dialect) {
  if (fields.empty()) return Errorf("line protocol: point of %q has no fields", measurement);
  if (Err e = checkName("measurement", measurement)) return e;
  // No escape keeps the server from reading such a line as a comment and dropping it.
  if (measurement.front() == '#') {
    return Errorf("line protocol: measurement %q begins with \"#\", which the server reads as a comment",
                  measurement);
  }
  for (const auto& [k, v] : tags) {
    if (Err e = checkName("tag key", k)) return e;
    // The key of an empty tag has been checked by now, so a bad key is refused even when the tag
    // would be left out.
    if (v.empty()) continue;
    if (Err e = checkName("tag value", v)) return e;
  }
  for (const auto& [k, v] : fields) {
    if (Err e = checkName("field key", k)) return e;
  }

  // From here on a field value is the one thing that can still fail. Lines already in the string
  // lie before this mark and survive the rollback.
  const size_t mark = out.size();
  appendEscaped(out, measurement, kMeasurementSpecials);
  for (const auto& [k, v] : tags) {
    if (v.empty()) continue;
    out += ',';
    appendEscaped(out, k, kKeySpecials);
    out += '=';
    appendEscaped(out, v, kKeySpecials);
  }
  // A space ends the tag part and a comma parts the fields, so the separator changes after the
  // first field.
  char sep = ' ';
  for (const auto& [k, v] : fields) {
    out += sep;
    sep = ',';
    appendEscaped(out, k, kKeySpecials);
    out += '=';
    if (Err e = appendValue(out, k, v, dialect)) {
      out.resize(mark);
      return e;
    }
  }
  if (!time.IsZero()) {
    out += ' ';
    appendInt(out, time.UnixNano(), '\n');
  } else {
    out += '\n';
  }
  return {};
}

}  // namespace zerra::tsdb::lineproto
