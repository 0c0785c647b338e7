// The TOML reader (header-only toml++, compiled in this one unit) and writer.
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/printf.h"
#include "base/text.h"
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

// TOML allows characters outside ASCII only in strings and comments, and the
// parser tests such characters for white space in ways that reach undefined
// behaviour (while it scans a value, and inside multi-line strings). No test of
// its grammar can rule out every such path, so the parser only ever sees ASCII:
// in a basic string a character outside ASCII becomes its \u escape, a literal
// string holding one becomes the basic string of the same text, in a comment it
// becomes "?", and anywhere else it is refused. The text must be UTF-8.
class AsciiForParser {
 public:
  explicit AsciiForParser(std::string_view text) : in_(text) {}

  Result<std::string> Run() {
    if (!ValidUTF8(in_)) return Fail(Err::New("toml: the text is not valid UTF-8"));
    if (in_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark, which the parser skips too
    out_.reserve(in_.size());
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '#') {
        Comment();
      } else if (c == '"') {
        if (Err e = Basic()) return Fail(e);
      } else if (c == '\'') {
        Literal();
      } else if (!Ascii(i_)) {
        return Fail(Errorf("toml: line %d: characters outside ASCII belong in strings and comments", line_));
      } else {
        Copy();
      }
    }
    return std::move(out_);
  }

 private:
  bool Ascii(size_t at) const { return static_cast<unsigned char>(in_[at]) < 0x80; }
  size_t RunOf(char c, size_t from) const {
    size_t n = 0;
    while (from + n < in_.size() && in_[from + n] == c) ++n;
    return n;
  }
  // A closing run of quotes at `at`: the last three end the string, up to two before them are text.
  size_t Closing(char quote, size_t at) const { return std::min<size_t>(RunOf(quote, at), 5); }

  void Copy() {
    if (in_[i_] == '\n') ++line_;
    out_ += in_[i_++];
  }

  // The character outside ASCII at the cursor (the text is valid UTF-8) as an escape.
  void Escape() {
    const auto b = static_cast<unsigned char>(in_[i_]);
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    uint32_t r = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(in_[i_ + k]) & 0x3F);
    out_ += r > 0xFFFF ? Sprintf("\\U%08X", r) : Sprintf("\\u%04X", r);
    i_ += len;
  }

  void Comment() {
    while (i_ < in_.size() && in_[i_] != '\n') {
      if (Ascii(i_)) {
        out_ += in_[i_++];
        continue;
      }
      out_ += '?';
      do ++i_;
      while (i_ < in_.size() && (static_cast<unsigned char>(in_[i_]) & 0xC0) == 0x80);
    }
  }

  Err Basic() {
    const bool multi = RunOf('"', i_) >= 3;
    const size_t open = multi ? 3 : 1;
    out_.append(in_.substr(i_, open));
    i_ += open;
    while (i_ < in_.size()) {
      const char c = in_[i_];
      if (c == '\\') {
        // The parser reads no escape of a character outside ASCII.
        if (i_ + 1 < in_.size() && !Ascii(i_ + 1))
          return Errorf("toml: line %d: an escape sequence must be ASCII", line_);
        out_ += in_[i_++];
        if (i_ < in_.size()) Copy();
      } else if (c == '"' && (!multi || RunOf('"', i_) >= 3)) {
        const size_t close = multi ? Closing('"', i_) : 1;
        out_.append(in_.substr(i_, close));
        i_ += close;
        return {};
      } else if (c == '\n' && !multi) {
        return {};  // unterminated: the parser says so
      } else if (!Ascii(i_)) {
        Escape();
      } else {
        Copy();
      }
    }
    return {};
  }

  void Literal() {
    const bool multi = RunOf('\'', i_) >= 3;
    const size_t open = multi ? 3 : 1;
    // Where the text ends, and whether it holds anything outside ASCII.
    size_t end = i_ + open, close = 0;
    for (; end < in_.size(); ++end) {
      if (in_[end] == '\'' && (!multi || RunOf('\'', end) >= 3)) {
        close = multi ? Closing('\'', end) : 1;
        break;
      }
      if (in_[end] == '\n' && !multi) break;
    }
    const size_t textEnd = end + (close > 3 ? close - 3 : 0);
    bool ascii = true;
    for (size_t k = i_ + open; k < textEnd; ++k) ascii = ascii && Ascii(k);
    if (ascii) {
      while (i_ < end + close) Copy();
      return;
    }
    const std::string_view quotes = multi ? "\"\"\"" : "\"";
    out_ += quotes;
    for (i_ += open; i_ < textEnd;) {
      if (in_[i_] == '\\' || in_[i_] == '"') {
        out_ += '\\';
        out_ += in_[i_++];
      } else if (!Ascii(i_)) {
        Escape();
      } else {
        Copy();
      }
    }
    if (close > 0) out_ += quotes;
    i_ = end + close;
  }

  std::string_view in_;
  std::string out_;
  size_t i_ = 0;
  size_t line_ = 1;
};

}  // namespace

Result<Map> UnmarshalTOML(std::string_view text) {
  auto ascii = AsciiForParser(text).Run();
  if (!ascii) return Fail(ascii.error());
  try {
    toml::table t = toml::parse(*ascii);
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
