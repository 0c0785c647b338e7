/*
 * Converts configuration texts in YAML and JSON to the config module's Value tree and back. YAML
 * is read by FromYaml and MapFromYaml, which recurse through each other and leave scalars to
 * ScalarFromYaml; a plain scalar gets its kind from ResolvePlainScalar. The YAML writer asks that
 * same resolver which texts need quotes, so a spelling added there changes both directions. JSON
 * passes through a json::Value tree, with FromJson and ToJson as the two halves. Both readers want
 * a map at the root and take a null document as an empty one.
 */
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <exception>

#include "base/json.h"
#include "base/printf.h"
#include "base/yaml.h"
#include "modules/config/formats.h"

namespace zerra::config::detail {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty input is false rather than vacuously true, so a bare "0x", "0o" or "-" does not count as a
// number and ends up as text.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  bool dot = i < s.size() && s[i] == '.';
  if (dot) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the dot are enough: "1." and ".5" pass, "." and "-." do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters disqualify the text: "1.2.3" stops at the second dot with i = 3 of 5.
  return i == s.size();
}

double ToDouble(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus; with the plus left on, "+1.5" would not
  // parse and v would stay 0.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// An integer in `base`; beyond 64 bits it is kept as a floating-point number.
Value IntValue(std::string_view digits, int base, bool neg) {
  // `digits` carries no sign and no "0x" or "0o" prefix; the callers strip them and pass the sign
  // as `neg`.
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!neg && u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
    // The negative range reaches one further than the positive. For -9223372036854775808, u - 1
    // equals INT64_MAX, and negating that before taking off the last 1 reaches INT64_MIN without
    // signed overflow.
    if (neg && u <= static_cast<uint64_t>(INT64_MAX) + 1)
      return Value(u == 0 ? int64_t{0} : -static_cast<int64_t>(u - 1) - 1);
    if (!neg) return Value(u);
  }
  // Reached when the magnitude does not fit: above 2^64 - 1, or above 2^63 with a minus sign. `c |
  // 0x20` lower-cases a hex letter, so 'F' counts as 'f' - 'a' + 10 = 15.
  double d = 0;
  for (char c : digits) d = d * base + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return Value(neg ? -d : d);
}

Err YamlError(const std::string& text) {
  return Err::New(text);
}

// Declared ahead because MapFromYaml and FromYaml call each other.
Result<Value> FromYaml(const YAML::Node& n);

Result<Value> ScalarFromYaml(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  // yaml-cpp tags an untagged quoted or block scalar "!", so a quoted "true" or "12" stays text
  // and skips the resolver.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  Value v = ResolvePlainScalar(s);
  // An explicit tag does not convert the scalar; it checks the kind the resolver found. Mark
  // counts lines from zero, hence the + 1.
  auto want = [&](std::string_view kind, bool ok) -> Result<Value> {
    if (ok) return v;
    return Fail(YamlError(Sprintf("yaml: line %d: cannot read %q as %s", n.Mark().line + 1, s, kind)));
  };
  if (tag == "tag:yaml.org,2002:int") return want("int", v.kind() == Value::Kind::kInt);
  if (tag == "tag:yaml.org,2002:float") {
    // A whole number is allowed under the float tag: "3" resolves to an integer and is widened
    // here to 3.0.
    if (v.kind() == Value::Kind::kInt) return Value(static_cast<double>(v.AsInt()));
    return want("float", v.kind() == Value::Kind::kFloat);
  }
  if (tag == "tag:yaml.org,2002:bool") return want("bool", v.kind() == Value::Kind::kBool);
  if (tag == "tag:yaml.org,2002:null") return want("null", v.IsNull());
  // Untagged plain scalars end here, and so do those with other tags, which are ignored: "!custom
  // 5" reads the same as 5.
  return v;
}

Result<Map> MapFromYaml(const YAML::Node& n) {
  Map m;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar() && !it->first.IsNull())
      return Fail(YamlError(Sprintf("yaml: line %d: a map key must be a scalar", it->first.Mark().line + 1)));
    auto v = FromYaml(it->second);
    if (!v) return Fail(v.error());
    // A key is the scalar's raw text and is not resolved, so 1 and "1" name the same entry. When
    // two keys have equal text the later value wins; a null key becomes the empty string.
    m.insert_or_assign(it->first.IsScalar() ? it->first.Scalar() : std::string(), std::move(*v));
  }
  return m;
}

Result<Value> FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return ScalarFromYaml(n);
    case YAML::NodeType::Sequence: {
      List l;
      for (const auto& e : n) {
        auto v = FromYaml(e);
        if (!v) return Fail(v.error());
        l.push_back(std::move(*v));
      }
      return Value(std::move(l));
    }
    case YAML::NodeType::Map: {
      auto m = MapFromYaml(n);
      if (!m) return Fail(m.error());
      return Value(std::move(*m));
    }
    // Null and undefined nodes both become the null value.
    default:
      return Value();
  }
}

std::string FloatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f < 0 ? "-.inf" : ".inf";
  std::string s = FormatFloat(f);
  // Without this a float whose text is just digits, such as "3", would read back as an integer.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Serves map keys as well as text values. The text "12" resolves to an integer and is therefore
// written in double quotes.
void EmitText(YAML::Emitter& e, const std::string& s) {
  // Texts that would read back as another kind, or not at all, are quoted.
  if (ResolvePlainScalar(s).kind() != Value::Kind::kText || yaml::NeedsDoubleQuotes(s))
    e << YAML::DoubleQuoted;
  e << s;
}

void EmitYaml(YAML::Emitter& e, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      e << YAML::Null;
      break;
    case Value::Kind::kBool:
      e << v.AsBool();
      break;
    case Value::Kind::kInt:
      e << v.AsInt();
      break;
    case Value::Kind::kFloat:
      // Passed as finished text so that FloatText, not the emitter's own number formatting,
      // decides the spelling.
      e << FloatText(v.AsFloat());
      break;
    case Value::Kind::kText:
      EmitText(e, v.AsText());
      break;
    case Value::Kind::kList:
      // Flow style writes an empty list as [] and, below, an empty map as {}.
      if (v.AsList().empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const auto& x : v.AsList()) EmitYaml(e, x);
      e << YAML::EndSeq;
      break;
    case Value::Kind::kMap:
      if (v.AsMap().empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.AsMap()) {
        e << YAML::Key;
        EmitText(e, k);
        e << YAML::Value;
        EmitYaml(e, x);
      }
      e << YAML::EndMap;
      break;
  }
}

Value FromJson(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::boolean:
      return Value(j.get<bool>());
    case json::Value::value_t::number_integer:
      return Value(j.get<int64_t>());
    // Kept apart from the signed case so that numbers above INT64_MAX do not turn negative on the
    // way.
    case json::Value::value_t::number_unsigned:
      return Value(j.get<uint64_t>());
    case json::Value::value_t::number_float:
      return Value(j.get<double>());
    case json::Value::value_t::string:
      return Value(j.get<std::string>());
    case json::Value::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(FromJson(e));
      return Value(std::move(l));
    }
    case json::Value::value_t::object: {
      Map m;
      for (const auto& [k, e] : j.items()) m.emplace(k, FromJson(e));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

json::Value ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kFloat:
      return v.AsFloat();
    case Value::Kind::kText:
      return v.AsText();
    case Value::Kind::kList: {
      // Begun as an explicit array, since a default json::Value is null and an empty list would
      // come out as null; the map case does the same with an object.
      json::Value a = json::Value::array();
      for (const auto& x : v.AsList()) a.push_back(ToJson(x));
      return a;
    }
    case Value::Kind::kMap: {
      json::Value o = json::Value::object();
      for (const auto& [k, x] : v.AsMap()) o[k] = ToJson(x);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Value ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  std::string_view v = s;
  // The prefixes take no sign, so "0o17" is 15 while "-0x10" falls through to text. A plain
  // leading zero has no meaning: "017" is decimal 17.
  if (v.starts_with("0o") && AllOf(v.substr(2), [](char c) { return c >= '0' && c <= '7'; }))
    return IntValue(v.substr(2), 8, false);
  if (v.starts_with("0x") && AllOf(v.substr(2), IsHex)) return IntValue(v.substr(2), 16, false);
  bool neg = !v.empty() && v[0] == '-';
  std::string_view unsigned_part = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? v.substr(1) : v;
  // Must come before the float test, which accepts bare digits too and would turn 12 into 12.0.
  if (AllOf(unsigned_part, IsDigit)) return IntValue(unsigned_part, 10, neg);
  if (IsCoreFloat(v)) return Value(ToDouble(v));
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
    return Value(neg ? -HUGE_VAL : HUGE_VAL);
  // Compared with the sign still on, so "-.nan" is text, unlike "-.inf" above.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return Value(std::nan(""));
  return Value(s);
}

Result<Map> UnmarshalYAML(std::string_view text) {
  try {
    // Bounded: a configuration text may come from outside (a plug-in's file, an upload).
    auto loaded = yaml::Load(text);
    if (!loaded) return Fail(loaded.error());
    const YAML::Node& doc = *loaded;
    if (doc.IsNull() || !doc.IsDefined()) return Map{};
    if (!doc.IsMap()) {
      // Null, undefined and map are already handled, which leaves these two.
      const char* kind = doc.IsSequence() ? "sequence" : "scalar";
      return Fail(YamlError(Sprintf("yaml: line %d: cannot read a %s as a map", doc.Mark().line + 1, kind)));
    }
    return MapFromYaml(doc);
  } catch (const std::exception& e) {
    return Fail(YamlError(e.what()));
  }
}

Result<std::string> MarshalYAML(const Map& raw) {
  try {
    YAML::Emitter e;
    EmitYaml(e, Value(raw));
    // The emitter records a misuse in its state instead of throwing, so the state is checked
    // before the output is taken.
    if (!e.good()) return Fail(Err::New("yaml: " + e.GetLastError()));
    std::string out = e.c_str();
    out += '\n';
    return out;
  } catch (const std::exception& e) {
    return Fail(Err::New(e.what()));
  }
}

Result<Map> UnmarshalJSON(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Map{};
  if (!j->is_object()) return Fail(Err::New(Sprintf("json: cannot read %s as an object", j->type_name())));
  Value v = FromJson(*j);
  // The object check above guarantees that FromJson returned a map, as AsMap needs here.
  return std::move(v.AsMap());
}

Result<std::string> MarshalJSON(const Map& raw) {
  try {
    return json::Marshal(ToJson(Value(raw)), 2) + "\n";
  } catch (const std::exception& e) {
    return Fail(Err::New(e.what()));
  }
}

}  // namespace zerra::config::detail
