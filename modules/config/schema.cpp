/*
 * Turns raw parsed values into typed record members, driven by field tables. ProcessDefaults runs
 * first and writes missing defaults into the raw map as text; DecodeRecord then looks up the keys
 * and calls each field's decode function, which comes back to the To and As converters here.
 * Because defaults travel as text, they pass through the same parsers as text from a file, and the
 * Check functions run those parsers and drop the result. Converters write their output only on
 * success, and the first error ends either pass.
 */
#include "modules/config/schema.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "base/printf.h"
#include "base/text.h"
#include "modules/config/config.h"

namespace zerra::config {

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kText:
      return "text";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
  }
  return "unknown";
}

namespace {

// The outermost record counts as level 1, so 50 levels pass and the 51st fails.
constexpr int kMaxDepth = 50;

Err Syntax(std::string_view text) {
  return Errorf("parsing %s: invalid syntax", Quote(text));
}
Err Range(std::string_view text) {
  return Errorf("parsing %s: value out of range", Quote(text));
}

// Handles ASCII letters only, so the result does not depend on the locale.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
  // after it, so "1_000" and "0x_1F" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An unsigned magnitude with an automatic base: "0x" hexadecimal, "0o" or a leading
// "0" octal, "0b" binary, decimal otherwise; underscores between digits.
Err ParseMagnitude(std::string_view text, std::string_view digits, uint64_t& out) {
  // Catches a lone sign as well as empty text, since the signed caller has already stripped the
  // sign.
  if (digits.empty()) return Syntax(text);
  int base = 10;
  if (digits[0] == '0') {
    // The length test keeps a bare "0x" from counting as a prefix without digits: it takes the
    // octal branch, where 'x' has the value 33 and is refused.
    char p = digits.size() >= 3 ? Lower(digits[1]) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      // A lone "0" has no digits left after this and yields 0. "017" yields 15, and "08" fails
      // because 8 is not below the base.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (Lower(c) >= 'a' && Lower(c) <= 'z')
      d = Lower(c) - 'a' + 10;
    else
      return Syntax(text);
    if (d >= base) return Syntax(text);
    // Asks whether n * base + d would pass UINT64_MAX without computing it, as the sum would wrap.
    // The scan goes on after an overflow so that a bad character further along is still reported
    // as a syntax error, which takes precedence over a range error.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Checks the whole text and not `digits`, because the prefix removed above may stand before an
  // underscore.
  if (!UnderscoresOK(text)) return Syntax(text);
  if (overflow) return Range(text);
  out = n;
  return Err();
}

// `min` must equal -max - 1, because the negative limit is derived from `max` alone.
Err ParseIntText(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t mag = 0;
  if (auto e = ParseMagnitude(text, digits, mag)) return e;
  if (neg) {
    const uint64_t lim = static_cast<uint64_t>(max) + 1;  // the magnitude of min
    if (mag > lim) return Range(text);
    // With 64-bit limits the magnitude of `min` does not fit in int64_t, so `min` is returned
    // directly instead of negating. With int8 limits "-128" has magnitude 128, equal to `lim`, and
    // gives -128; "-129" is out of range.
    out = mag == lim ? min : -static_cast<int64_t>(mag);
    return Err();
  }
  if (mag > static_cast<uint64_t>(max)) return Range(text);
  out = static_cast<int64_t>(mag);
  return Err();
}

Err ParseUintText(std::string_view text, uint64_t max, uint64_t& out) {
  // Any sign is refused, even in "+5" or "-0".
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) return Syntax(text);
  uint64_t mag = 0;
  if (auto e = ParseMagnitude(text, text, mag)) return e;
  if (mag > max) return Range(text);
  out = mag;
  return Err();
}

Err ParseFloatText(std::string_view text, bool single, double& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    v = HUGE_VAL;
  } else if (EqualFold(s, "nan")) {
    v = std::nan("");
  } else {
    // std::from_chars accepts a leading minus but no plus, which is why the sign is taken off by
    // hand. A second sign must be refused here, or "+-1" would be read as -1.
    if (s.empty() || s[0] == '-' || s[0] == '+') return Syntax(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return Range(text);
    // Parsing must reach the end of the text: "1_5" stops after the 1 and is a syntax error.
    if (ec != std::errc() || end != s.data() + s.size()) return Syntax(text);
  }
  if (neg) v = -v;
  // Infinity and NaN pass for single precision too; only finite values beyond the float range,
  // such as "1e39", are refused.
  if (single && std::isfinite(v) && std::fabs(v) > 3.40282346638528859811704183484516925440e+38)
    return Range(text);
  out = v;
  return Err();
}

Err ParseBoolText(std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    out = true;
    return Err();
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    out = false;
    return Err();
  }
  return Syntax(text);
}

std::string IntName(bool is_signed, uint64_t max) {
  // The type name is worked out from its limit: 127 has 7 bits, plus one for the sign, giving
  // "int8"; 65535 has 16, giving "uint16".
  int bits = std::bit_width(max) + (is_signed ? 1 : 0);
  return Sprintf("%s%d", is_signed ? "int" : "uint", bits);
}

Err Unconvertible(const std::string& path, std::string_view want, const Value& v) {
  return Errorf("'%s' expected type '%s', got unconvertible type '%s'", path, want, KindName(v.kind()));
}

Err BadText(const std::string& path, std::string_view want, const Err& e) {
  return Errorf("cannot parse '%s' as %s: %w", path, want, e);
}

// Writes the shortest digits that read back as the same double, without an exponent: 1e6 becomes
// "1000000" and 26.1 stays "26.1". The largest double takes 309 digits, which the buffer holds.
std::string FixedFloat(double f) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  if (ec != std::errc()) return FormatFloat(f);
  return std::string(buf, end);
}

// The exact key, else any key equal to it ignoring letter case.
const Value* Lookup(const Map& m, const std::string& key) {
  // The exact match must win: ProcessDefaults adds defaults under the exact key, so a default
  // beats a key from the file that differs only in case. Otherwise the scan below returns the
  // first match in map order.
  if (auto it = m.find(key); it != m.end()) return &it->second;
  for (const auto& [k, v] : m)
    if (EqualFold(k, key)) return &v;
  return nullptr;
}

}  // namespace

namespace detail {

// An empty path means the top level, whose keys get no leading dot: "port" there, "items[0].port"
// further in.
std::string KeyPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string ElemPath(const std::string& path, size_t i) {
  return Sprintf("%s[%d]", path, i);
}

Err ToBool(const Value& v, bool& out, const std::string& path) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      out = v.AsBool();
      return Err();
    case Value::Kind::kInt:
      out = v.AsInt() != 0;
      return Err();
    case Value::Kind::kFloat:
      out = v.AsFloat() != 0;
      return Err();
    case Value::Kind::kText:
      // Empty text counts as false; without this branch ParseBoolText would report a syntax error.
      if (v.AsText().empty()) {
        out = false;
        return Err();
      }
      if (auto e = ParseBoolText(v.AsText(), out)) return BadText(path, "bool", e);
      return Err();
    default:
      return Unconvertible(path, "bool", v);
  }
}

Err ToInt(const Value& v, int64_t min, int64_t max, int64_t& out, const std::string& path) {
  const std::string want = IntName(true, static_cast<uint64_t>(max));
  switch (v.kind()) {
    case Value::Kind::kBool:
      out = v.AsBool() ? 1 : 0;
      return Err();
    case Value::Kind::kInt:
      if (v.AsInt() < min || v.AsInt() > max)
        return Errorf("cannot parse '%s', %d overflows %s", path, v.AsInt(), want);
      out = v.AsInt();
      return Err();
    case Value::Kind::kFloat: {
      double t = std::trunc(v.AsFloat());
      // The upper bound is -min, because INT64_MAX as a double rounds up to 2^63 and would let
      // 2^63 itself through to the cast. Writing the range test negated also refuses NaN.
      // Truncation comes first, so 127.9 fits int8 as 127.
      if (!(t >= static_cast<double>(min) && t < -static_cast<double>(min)) || t > static_cast<double>(max))
        return Errorf("cannot parse '%s', %v overflows %s", path, v.AsFloat(), want);
      out = static_cast<int64_t>(t);
      return Err();
    }
    case Value::Kind::kText:
      if (v.AsText().empty()) {
        out = 0;
        return Err();
      }
      if (auto e = ParseIntText(v.AsText(), min, max, out)) return BadText(path, want, e);
      return Err();
    default:
      return Unconvertible(path, want, v);
  }
}

Err ToUint(const Value& v, uint64_t max, uint64_t& out, const std::string& path) {
  const std::string want = IntName(false, max);
  switch (v.kind()) {
    case Value::Kind::kBool:
      out = v.AsBool() ? 1 : 0;
      return Err();
    case Value::Kind::kInt:
      // The sign is tested before the cast, which would turn -1 into UINT64_MAX.
      if (v.AsInt() < 0 || static_cast<uint64_t>(v.AsInt()) > max)
        return Errorf("cannot parse '%s', %d overflows %s", path, v.AsInt(), want);
      out = static_cast<uint64_t>(v.AsInt());
      return Err();
    case Value::Kind::kFloat: {
      double t = std::trunc(v.AsFloat());
      // The literal is 2^64, the first value too large for uint64_t. This test has to come before
      // the cast, which is undefined outside the range; -0.5 has already been truncated to zero
      // and is accepted.
      if (!(t >= 0 && t < 18446744073709551616.0) || static_cast<uint64_t>(t) > max)
        return Errorf("cannot parse '%s', %v overflows %s", path, v.AsFloat(), want);
      out = static_cast<uint64_t>(t);
      return Err();
    }
    case Value::Kind::kText:
      if (v.AsText().empty()) {
        out = 0;
        return Err();
      }
      if (auto e = ParseUintText(v.AsText(), max, out)) return BadText(path, want, e);
      return Err();
    default:
      return Unconvertible(path, want, v);
  }
}

Err ToFloat(const Value& v, bool single, double& out, const std::string& path) {
  const char* want = single ? "float32" : "float64";
  switch (v.kind()) {
    case Value::Kind::kBool:
      out = v.AsBool() ? 1 : 0;
      return Err();
    case Value::Kind::kInt:
      // Integers beyond 2^53 may be rounded to a neighbouring double.
      out = static_cast<double>(v.AsInt());
      return Err();
    case Value::Kind::kFloat:
      out = v.AsFloat();
      return Err();
    case Value::Kind::kText:
      if (v.AsText().empty()) {
        out = 0;
        return Err();
      }
      if (auto e = ParseFloatText(v.AsText(), single, out)) return BadText(path, want, e);
      return Err();
    default:
      return Unconvertible(path, want, v);
  }
}

Err ToText(const Value& v, std::string& out, const std::string& path) {
  switch (v.kind()) {
    case Value::Kind::kText:
      out = v.AsText();
      return Err();
    case Value::Kind::kBool:
      out = v.AsBool() ? "1" : "0";
      return Err();
    case Value::Kind::kInt:
      out = std::to_string(v.AsInt());
      return Err();
    case Value::Kind::kFloat:
      out = FixedFloat(v.AsFloat());
      return Err();
    default:
      return Unconvertible(path, "string", v);
  }
}

Err AsMapFor(const Value& v, const Map*& out, std::string_view want, const std::string& path) {
  // Static because `out` hands its address to the caller. In the map case `out` points into `v`,
  // so `v` must outlive it.
  static const Map kEmpty;
  if (v.IsMap()) {
    out = &v.AsMap();
    return Err();
  }
  if (v.IsList() && v.AsList().empty()) {
    out = &kEmpty;
    return Err();
  }
  return Unconvertible(path, want, v);
}

// `single` must arrive empty and outlive `out`: it stands in as the empty list when `v` is an
// empty map, and stores the one element when `v` is a lone value.
Err AsListFor(const Value& v, const List*& out, List& single, const std::string& path) {
  if (v.IsList()) {
    out = &v.AsList();
  } else if (v.IsMap() && v.AsMap().empty()) {
    out = &single;
  } else if (v.IsMap()) {
    return Unconvertible(path, "list", v);
  } else {
    single.push_back(v);
    out = &single;
  }
  return Err();
}

Err CheckBool(std::string_view text) {
  bool b;
  return ParseBoolText(text, b);
}
Err CheckInt(std::string_view text, int64_t min, int64_t max) {
  int64_t x;
  return ParseIntText(text, min, max, x);
}
Err CheckUint(std::string_view text, uint64_t max) {
  uint64_t x;
  return ParseUintText(text, max, x);
}
Err CheckFloat(std::string_view text, bool single) {
  double x;
  return ParseFloatText(text, single, x);
}

Err DecodeRecord(const Schema& schema, void* rec, const Map& m, const std::string& path) {
  // Fields are filled in table order, so an error leaves the earlier ones already written to the
  // record.
  for (const auto& f : schema) {
    if (f.key.empty() || !f.decode) continue;
    const Value* v = Lookup(m, f.key);
    // A missing or null value leaves the member as it was, so a record that is reused keeps its
    // old content there.
    if (!v || v->IsNull()) continue;
    if (auto e = f.decode(rec, *v, KeyPath(path, f.key))) return e;
  }
  return Err();
}

}  // namespace detail

Err ProcessDefaults(const Schema& schema, Map& m, int depth, bool create_optional) {
  // Ends the recursion for record types that contain themselves, where each created optional
  // record would ask for another.
  if (depth > kMaxDepth) return ErrConfigMaxDepthExceeded;
  for (const auto& f : schema) {
    if (f.key.empty()) continue;
    auto it = m.find(f.key);
    switch (f.kind) {
      case FieldKind::kRecord:
      case FieldKind::kOptionalRecord:
        if (it == m.end()) {
          // A missing optional record stays absent in this mode; a missing plain record always
          // gets a map, so that its own fields can receive defaults.
          if (f.kind == FieldKind::kOptionalRecord && !create_optional) break;
          it = m.emplace(f.key, Map{}).first;
        }
        // A section given as null (or anything but a map) gets no defaults.
        if (it->second.IsMap())
          if (auto e = ProcessDefaults(f.nested(), it->second.AsMap(), depth + 1, create_optional)) return e;
        break;
      case FieldKind::kList:
        if (f.nested && it != m.end() && it->second.IsList()) {
          // Passing false keeps missing optional records inside list elements absent, at every
          // level below them. Those that are present as maps still get their defaults.
          for (auto& elem : it->second.AsList())
            if (elem.IsMap())
              if (auto e = ProcessDefaults(f.nested(), elem.AsMap(), depth + 1, false)) return e;
          break;
        }
        [[fallthrough]];
      default:
        // Presence alone decides: a key given as null blocks its default, and DecodeRecord then
        // skips it.
        if (it != m.end() || f.def.empty()) break;
        if (auto e = f.check_default(f.def))
          return Errorf("invalid default value %q for field %q: %w", f.def, f.key, e);
        // The default is stored as text and converted later like text from a file, so for a list
        // field it becomes a single element.
        m.emplace(f.key, Value(f.def));
    }
  }
  return Err();
}

}  // namespace zerra::config
