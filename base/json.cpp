/*
 * Writes and parses JSON text on top of nlohmann's library. Both Marshal overloads dump the value
 * and then run the text through EscapeHTML, while AppendString writes a string straight into the
 * caller's buffer and turns to Marshal when Utf8Len reports a bad sequence. The escapes thus exist
 * twice, and a change to one place must be made in the other. Parsing turns the library's
 * exceptions into error results.
 */
#include "base/json.h"

namespace zerra::json {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes; the loop's own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
static std::string Dump(const J& v, int indent) {
  // The library puts line breaks in for an indent of 0, so 0 is mapped to -1, its compact form.
  // The replace handler keeps dump from throwing on invalid UTF-8.
  return EscapeHTML(v.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Marshal(const Value& v, int indent) { return Dump(v, indent); }
std::string Marshal(const OrderedValue& v, int indent) { return Dump(v, indent); }

// Length of the valid UTF-8 sequence at s[i], or 0.
static size_t Utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Also keeps the reads below in range: a text ending in E2 82 announces three bytes but holds
  // two, which gives 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  // These lead bytes narrow the range of the second byte. ED A0 80, for example, would decode to
  // the surrogate U+D800.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F))
    return 0;  // overlong, surrogate or beyond U+10FFFF
  return n;
}

namespace {
// Printable ASCII that a JSON string holds unescaped here.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Marks where this string begins, so the fallback can drop its partial output and keep what the
  // caller had in the buffer.
  const size_t start = out.size();
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // A run of characters written as they are goes in with one append.
    size_t plain = i;
    while (plain < s.size() && Plain(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {  // invalid UTF-8: the value writer's replacement rules apply
        out.resize(start);
        // Writes the whole string anew, including the part already handled before the bad byte.
        out += Marshal(Value(std::string(s)));
        return;
      }
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n - 1;
      continue;
    }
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <class J>
static Result<J> ParseAs(std::string_view text) {
  // The parser takes a NUL byte for the end of the text and would ignore what
  // follows it; JSON never holds one unescaped.
  if (text.find('\0') != std::string_view::npos) return Fail(Err::New("json: the text holds a NUL byte"));
  // Only the library's own exceptions become errors; others, such as a failed allocation, pass
  // through.
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Err::New(e.what()));
  }
}

Result<Value> Parse(std::string_view text) { return ParseAs<Value>(text); }
Result<OrderedValue> ParseOrdered(std::string_view text) { return ParseAs<OrderedValue>(text); }

}  // namespace zerra::json
