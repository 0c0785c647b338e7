// The system's JSON text: map keys in ascending order (nlohmann's object is a
// sorted map), <, > and & escaped as \u003c, \u003e, \u0026 (and U+2028/U+2029),
// invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/err.h"

namespace zerra::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Compact text, or indented by `indent` spaces a level when indent > 0.
std::string Marshal(const Value& v, int indent = 0);
std::string Marshal(const OrderedValue& v, int indent = 0);

// Appends `s` as a JSON string, exactly as Marshal writes a string value, without
// building a JSON value first (for long lists of texts).
void AppendString(std::string& out, std::string_view s);

// Escapes <, >, & and U+2028/U+2029 in already written JSON text (they can only occur inside strings).
std::string EscapeHTML(std::string_view json_text);

// Parses JSON text; the parser's message becomes the error.
Result<Value> Parse(std::string_view text);
Result<OrderedValue> ParseOrdered(std::string_view text);

}  // namespace zerra::json
