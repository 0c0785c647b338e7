/*
 * Reads and writes the small files a command-line client needs and picks single values out of
 * YAML. LookupYAMLString drives the search: it reads the paths in order, ParseTree checks each
 * text against the limits and feeds the parser's events to TreeBuilder, and lookupNode walks the
 * resulting tree one key per level. A missing file or key moves the search on, while other
 * failures come back as errors. The path and address helpers stand alone and share no state.
 */
#include "internal/cli/endpoint/endpoint.h"

#include <cstdlib>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/path.h"
#include "base/printf.h"
#include "base/text.h"
#include "base/yaml.h"

namespace zerra::endpoint {
namespace {

const char* Getenv(const char* var) {
  const char* v = std::getenv(var);
  return v ? v : "";
}

// Builds the node tree of one document from the parser's events, refusing nesting
// beyond the limit as it goes.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Handler callbacks return nothing, so this is thrown to leave the parser early. It carries no
  // data: err_ is set before the throw and ParseTree reads it from the builder.
  struct Stop {};

  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) { stack_.push_back(&root_); }

  Node Take() { return std::move(root_); }
  const Err& err() const { return err_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Add(Node{Node::kScalar, "", {}}); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override {
    Add(Node{Node::kScalar, value, {}});
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Add(Node{Node::kAlias, "", {}}); }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Open(mark, Node::kSequence);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Open(mark, Node::kMapping);
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  Node& Add(Node n) {
    stack_.back()->children.push_back(std::move(n));
    return stack_.back()->children.back();
  }
  // Adds a container and makes it the parent of what follows, until its end event pops it. With a
  // limit of 2, the stack holds 1 and then 2 entries as two levels open; a third finds 3 and is
  // refused before its node is added.
  void Open(const YAML::Mark& mark, Node::Kind kind) {
    // The document node sits at the bottom of the stack.
    if (static_cast<int>(stack_.size()) > max_depth_) {
      err_ = Errorf("yaml: line %d: document nested deeper than %d levels", mark.line + 1, max_depth_);
      throw Stop{};
    }
    Node& n = Add(Node{kind, "", {}});
    stack_.push_back(&n);
  }

  int max_depth_;
  Node root_;
  // Parents of the node being built; a parent's children vector only grows at its end,
  // after the child on the stack above it is closed, so these pointers stay valid.
  std::vector<Node*> stack_;
  Err err_;
};

}  // namespace

std::string RuntimePath(const char* var, const std::string& def) {
  const char* v = Getenv(var);
  return TrimSpace(v).empty() ? def : std::string(v);
}

std::vector<std::string> ConfigPaths(const char* var, const std::vector<std::string>& defs) {
  const char* v = Getenv(var);
  return TrimSpace(v).empty() ? defs : std::vector<std::string>{v};
}

Result<std::string> LoadSaved(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return std::string();
    return Fail(text.error());
  }
  return std::string(TrimSpace(*text));
}

Err Save(const std::string& path, std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return Err();
  if (Err e = MakeDirAll(DirPath(path), 0700)) return e;
  return WriteFileAtomic(path, std::string(value) + "\n", 0600, FileModePolicy::kForceMode);
}

Result<Node> ParseTree(std::string_view text) {
  const yaml::Limits limits;
  if (Err e = yaml::CheckText(text, limits)) return Fail(e);
  TreeBuilder builder(limits.max_depth);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Text without a document raises no events, so the root stays a document node without
    // children, and lookups in it find nothing.
    parser.HandleNextDocument(builder);
  } catch (const TreeBuilder::Stop&) {
    return Fail(builder.err());
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  return builder.Take();
}

Found lookupNode(const Node& node, std::span<const std::string> keys) {
  switch (node.kind) {
    case Node::kDocument:
      if (node.children.empty()) return {};
      return lookupNode(node.children.front(), keys);
    case Node::kMapping:
      if (keys.empty()) return {};
      // Children alternate between key and value, hence the step of 2. For "a: {b: x}" and the
      // keys a, b, the pair at 0 matches a, and its value is searched with only b left.
      for (size_t i = 0; i + 1 < node.children.size(); i += 2)
        if (node.children[i].text == keys.front()) return lookupNode(node.children[i + 1], keys.subspan(1));
      return {};
    case Node::kScalar:
      if (!keys.empty()) return {};
      // A null value was stored as an empty scalar, so "a:" counts as found with an empty value,
      // and LookupYAMLString does not go on to the next file.
      return {std::string(TrimSpace(node.text)), true};
    default:
      return {};
  }
}

Result<Found> LookupYAMLString(const std::vector<std::string>& paths, const std::vector<std::string>& keys) {
  for (const std::string& path : paths) {
    auto text = ReadFile(path);
    if (!text) {
      if (text.error().Is(ErrNotExist)) continue;
      return Fail(text.error());
    }
    auto tree = ParseTree(*text);
    if (!tree) return Fail(tree.error());
    if (Found f = lookupNode(*tree, keys); f.found) return f;
  }
  return Found{};
}

std::string NormalizeLocal(std::string_view value) {
  value = TrimSpace(value);
  if (value.starts_with(':')) return "127.0.0.1" + std::string(value);
  // "localhost:" is 10 characters long, so "localhost:80" leaves "80". A bare "localhost" has no
  // colon and is returned as it is.
  if (value.starts_with("localhost:")) return "127.0.0.1:" + std::string(value.substr(10));
  return std::string(value);
}

}  // namespace zerra::endpoint
