/*
 * Writes JSON values as text that can be embedded in HTML and parses text back, turning the JSON
 * library's exceptions into error results. Each direction has one template that both value types
 * share.
 */
#include "common/json.h"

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
      // Two more bytes of the three-byte UTF-8 sequence are used up; the loop's own ++i passes the
      // first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
static std::string Dump(const J& v, int indent) {
  // The replace handler substitutes invalid UTF-8 instead of throwing. An indent of 0 becomes -1,
  // the one-line form, since the library would still break lines at 0.
  return EscapeHTML(v.dump(indent > 0 ? indent : -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Marshal(const Value& v, int indent) { return Dump(v, indent); }
std::string Marshal(const OrderedValue& v, int indent) { return Dump(v, indent); }

template <class J>
static Result<J> ParseAs(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Err::New(e.what()));
  }
}

Result<Value> Parse(std::string_view text) { return ParseAs<Value>(text); }
Result<OrderedValue> ParseOrdered(std::string_view text) { return ParseAs<OrderedValue>(text); }

}  // namespace zerra::json
