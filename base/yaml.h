// Reading YAML from outside (topology files, configuration texts) with bounds, so a
// hostile or broken document cannot exhaust memory or the stack: a size limit, a
// nesting limit (aliases count at the depth where they are expanded), and a limit on
// the number of nodes a reader meets when it follows every alias. A mapping that
// repeats a key is refused instead of silently keeping one of the entries.
#pragma once

#include <cstddef>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/err.h"

namespace zerra::yaml {

struct Limits {
  size_t max_bytes = 16 << 20;
  int max_depth = 100;
  // After alias expansion. A yaml-cpp node costs about 480 bytes while it is built,
  // so this keeps a tree within about 1 GB.
  size_t max_nodes = 2'000'000;
};

// The first document of `text` (a null node for an empty text). Errors name the line.
Result<YAML::Node> Load(std::string_view text, const Limits& limits = {});

// The checks Load makes before a parser sees the text: its size, and flow
// collections ("[", "{") nested deeper than the limit. For readers that walk the
// parser's events themselves (and count block nesting as they go).
Err CheckText(std::string_view text, const Limits& limits = {});

// Whether a text must be written double-quoted to read back the same: it holds a
// control character (a plain or single-quoted scalar loses a trailing CR, for one)
// or starts with a document marker ("---", "...").
bool NeedsDoubleQuotes(std::string_view text);

}  // namespace zerra::yaml
