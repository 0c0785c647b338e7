// Where zerractl finds things before it talks to a controller: paths from the
// environment, the saved-endpoint file, a dotted-key lookup in the controller's
// YAML configuration and the normalised form of local addresses.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

namespace zerra::endpoint {

// The variable's value when it is not blank (used as it is, blanks and all), else `def`.
std::string RuntimePath(const char* var, const std::string& def);
// A one-element list under the same rule, else `defs`.
std::vector<std::string> ConfigPaths(const char* var, const std::vector<std::string>& defs);

// The saved endpoint, trimmed; "" when the file does not exist.
Result<std::string> LoadSaved(const std::string& path);
// Writes the trimmed value and a line feed (0600, missing folders 0700); a blank
// value writes nothing.
Err Save(const std::string& path, std::string_view value);

// A YAML document as the parser's node tree: the node kinds, scalar texts, and
// mapping children as key, value, key, value... Aliases stay aliases.
struct Node {
  enum Kind { kDocument, kScalar, kSequence, kMapping, kAlias };
  Kind kind = kDocument;
  std::string text;  // scalars only
  std::vector<Node> children;
};

// The first document of `text`. Errors carry the parser's text and line.
Result<Node> ParseTree(std::string_view text);

struct Found {
  std::string value;
  bool found = false;
};

// The trimmed scalar under `keys` (mapping keys, one per level). The first pair whose
// key text matches decides; aliases are not followed, sequences not indexed.
Found lookupNode(const Node& node, std::span<const std::string> keys);

// The first of `paths` that holds `keys`; missing files are skipped, any other read
// or parse error ends the lookup.
Result<Found> LookupYAMLString(const std::vector<std::string>& paths, const std::vector<std::string>& keys);

// ":port" and "localhost:port" become "127.0.0.1:port"; anything else is only trimmed.
std::string NormalizeLocal(std::string_view value);

}  // namespace zerra::endpoint
