// Readers and writers of the three file formats. Readers return the parser's own
// error; writers put map keys in sorted order.
#pragma once

#include <string>
#include <string_view>

#include "base/err.h"
#include "modules/config/value.h"

namespace zerra::config::detail {

Result<Map> UnmarshalYAML(std::string_view text);
Result<std::string> MarshalYAML(const Map& raw);

Result<Map> UnmarshalJSON(std::string_view text);
Result<std::string> MarshalJSON(const Map& raw);

Result<Map> UnmarshalTOML(std::string_view text);
Result<std::string> MarshalTOML(const Map& raw);

// How YAML 1.2's core schema reads a plain (unquoted, untagged) scalar.
Value ResolvePlainScalar(const std::string& s);

}  // namespace zerra::config::detail
