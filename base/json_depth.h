// The nesting bound of outside JSON, checked on the text before a parser recurses
// over it.
#pragma once

#include <string_view>

namespace zerra::json {

inline constexpr int kMaxDepth = 100;

// False when arrays and objects nest deeper than `limit` (brackets inside strings
// do not count).
inline bool WithinDepth(std::string_view text, int limit = kMaxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace zerra::json
