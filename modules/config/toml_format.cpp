// The TOML reader (header-only toml++, compiled in this one unit) and writer.
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/printf.h"
#include "modules/config/formats.h"

namespace zerra::config::detail {
namespace {

template <class T>
std::string Print(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Value FromToml(const toml::node& n) {
  if (auto t = n.as_table()) {
    Map m;
    for (const auto& [k, x] : *t) m.emplace(std::string(k.str()), FromToml(x));
    return Value(std::move(m));
  }
  if (auto a = n.as_array()) {
    List l;
    for (const auto& x : *a) l.push_back(FromToml(x));
    return Value(std::move(l));
  }
  if (auto s = n.as_string()) return Value(s->get());
  if (auto i = n.as_integer()) return Value(i->get());
  if (auto f = n.as_floating_point()) return Value(f->get());
  if (auto b = n.as_boolean()) return Value(b->get());
  // Dates and times are kept in their TOML text form.
  if (auto d = n.as_date()) return Value(Print(d->get()));
  if (auto t = n.as_time()) return Value(Print(t->get()));
  if (auto dt = n.as_date_time()) return Value(Print(dt->get()));
  return Value();
}

Err NullError(const std::string& key) {
  return Errorf("toml: cannot write a null value (at %q)", key);
}

// The writer is our own: toml++ writes keys holding a quote, tab or newline bare
// and drops the leading newline of a multi-line text.

bool BareKey(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

// A basic string ("..."): every control character escaped.
void BasicString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += Sprintf("\\u%04X", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A literal string ('...') where it reads back the same, else a basic string.
void Text(std::string& out, std::string_view s) {
  const bool literal =
      std::ranges::none_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\''; });
  if (!literal) return BasicString(out, s);
  out += '\'';
  out += s;
  out += '\'';
}

void Key(std::string& out, std::string_view k) {
  if (BareKey(k))
    out += k;
  else
    BasicString(out, k);
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string s = FormatFloat(f);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

Err Inline(std::string& out, const Value& v, const std::string& at);

Err InlineTable(std::string& out, const Map& m, const std::string& at) {
  if (m.empty()) {
    out += "{}";
    return Err();
  }
  out += "{ ";
  bool first = true;
  for (const auto& [k, x] : m) {
    if (!first) out += ", ";
    first = false;
    Key(out, k);
    out += " = ";
    if (auto e = Inline(out, x, at + "." + k)) return e;
  }
  out += " }";
  return Err();
}

// A value on one line: arrays and tables inside arrays are written inline.
Err Inline(std::string& out, const Value& v, const std::string& at) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return NullError(at);
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.AsInt());
      break;
    case Value::Kind::kFloat:
      out += FloatText(v.AsFloat());
      break;
    case Value::Kind::kText:
      Text(out, v.AsText());
      break;
    case Value::Kind::kList: {
      const List& l = v.AsList();
      if (l.empty()) {
        out += "[]";
        break;
      }
      out += "[ ";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        if (auto e = Inline(out, l[i], Sprintf("%s[%d]", at, i))) return e;
      }
      out += " ]";
      break;
    }
    case Value::Kind::kMap:
      return InlineTable(out, v.AsMap(), at);
  }
  return Err();
}

// The table's own values, then each sub-table under its header. `path` is the
// header form of the table's key ("a.\"b c\""), `at` its name in messages.
Err Table(std::string& out, const Map& m, const std::string& path, const std::string& at) {
  for (const auto& [k, v] : m) {
    if (v.IsMap()) continue;
    Key(out, k);
    out += " = ";
    if (auto e = Inline(out, v, at.empty() ? k : at + "." + k)) return e;
    out += '\n';
  }
  for (const auto& [k, v] : m) {
    if (!v.IsMap()) continue;
    std::string sub = path;
    if (!sub.empty()) sub += '.';
    Key(sub, k);
    if (!out.empty()) out += '\n';
    out += '[' + sub + "]\n";
    if (auto e = Table(out, v.AsMap(), sub, at.empty() ? k : at + "." + k)) return e;
  }
  return Err();
}

// TOML allows characters outside ASCII only in strings and comments. The
// parser's own check of such a character elsewhere reaches undefined behaviour
// for some of them (U+00A1 to U+0499), so they are refused before it runs. The
// line of the first one, or 0.
size_t NonASCIIOutsideStrings(std::string_view text) {
  size_t line = 1;
  char prev = '\n';     // the last character on the line outside strings, white space left out
  bool valued = false;  // the line's key has its "=" (outside inline tables)
  int braces = 0;       // inline tables open
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
    } else if ((c == '"' || c == '\'') && std::string_view("\n=[{,.").find(prev) != std::string_view::npos) {
      // A string starts only where a key or a value may.
      prev = c;
      const bool multi = text.compare(i, 3, std::string(3, c)) == 0;
      const std::string_view close = text.substr(i, multi ? 3 : 1);
      for (i += close.size(); i < text.size(); ++i) {
        if (c == '"' && text[i] == '\\') {
          if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
          ++i;
        } else if (text.compare(i, close.size(), close) == 0) {
          i += close.size();
          break;
        } else if (text[i] == '\n') {
          if (!multi) break;  // unterminated: the parser says so
          ++line;
        }
      }
    } else {
      if (c == '\n') ++line, valued = false;
      if (static_cast<unsigned char>(c) >= 0x80) return line;
      if (c == '{') ++braces;
      if (c == '}' && braces > 0) --braces;
      if (c != ' ' && c != '\t') prev = c;
      // A second "=" on a line starts no string: the parser reads no value there.
      if (c == '=' && braces == 0 && std::exchange(valued, true)) prev = '!';
      ++i;
    }
  }
  return 0;
}

}  // namespace

Result<Map> UnmarshalTOML(std::string_view text) {
  if (size_t line = NonASCIIOutsideStrings(text))
    return Fail(
        Err::New(Sprintf("toml: line %d: characters outside ASCII belong in strings and comments", line)));
  try {
    toml::table t = toml::parse(text);
    Value v = FromToml(t);
    return std::move(v.AsMap());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Fail(Err::New(Sprintf("toml: line %d, column %d: %s", at.line, at.column, e.description())));
  } catch (const std::exception& e) {
    return Fail(Err::New(Sprintf("toml: %s", e.what())));
  }
}

Result<std::string> MarshalTOML(const Map& raw) {
  try {
    std::string out;
    if (auto e = Table(out, raw, "", "")) return Fail(e);
    return out;
  } catch (const std::exception& e) {
    return Fail(Err::New(Sprintf("toml: %s", e.what())));
  }
}

}  // namespace zerra::config::detail
