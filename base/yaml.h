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
  size_t max_nodes = 4'000'000;  // after alias expansion
};

// The first document of `text` (a null node for an empty text). Errors name the line.
Result<YAML::Node> Load(std::string_view text, const Limits& limits = {});

}  // namespace zerra::yaml
