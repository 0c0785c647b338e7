#include "base/yaml.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <yaml-cpp/eventhandler.h>

#include "base/printf.h"
#include "base/text.h"

namespace zerra::yaml {
namespace {

// Walks the parser's events once before the tree is built and stops at the first
// document that breaks a limit or repeats a mapping key.
class Checker : public YAML::EventHandler {
 public:
  explicit Checker(const Limits& limits) : limits_(limits) {}

  // Thrown out of the parser to stop at the first violation; err() holds the reason.
  struct Stop {};

  const Err& err() const { return err_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Leaf(mark, anchor, std::string("\0~", 2));
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Leaf(mark, anchor, value);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    for (const Frame& f : stack_)
      if (f.anchor == anchor) Fail(mark, "an alias refers to a node that contains it");
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Fail(mark, "an alias refers to an unknown anchor");
    const Shape& shape = it->second;
    if (static_cast<int>(stack_.size()) + shape.height > limits_.max_depth) TooDeep(mark);
    Count(mark, shape.nodes);
    const std::string* key = shape.scalar ? &*shape.scalar : nullptr;
    Child(mark, shape.nodes, shape.height, key);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Shape {
    size_t nodes = 1;  // nodes met when the subtree is walked with its aliases followed
    int height = 0;    // container levels inside it
    std::optional<std::string> scalar;
  };

  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark mark;
    size_t nodes = 1;
    int height = 1;
    bool expect_key = true;
    std::unordered_set<std::string> keys;
  };

  [[noreturn]] void Fail(const YAML::Mark& mark, std::string_view what) {
    err_ = Err::New(Sprintf("yaml: line %d: %s", mark.line + 1, what));
    throw Stop{};
  }
  [[noreturn]] void TooDeep(const YAML::Mark& mark) {
    Fail(mark, Sprintf("document nested deeper than %d levels", limits_.max_depth));
  }

  void Count(const YAML::Mark& mark, size_t nodes) {
    total_ += nodes;
    if (total_ > limits_.max_nodes)
      Fail(mark, Sprintf("document expands to more than %d nodes (aliases included)", limits_.max_nodes));
  }

  void Leaf(const YAML::Mark& mark, YAML::anchor_t anchor, const std::string& value) {
    Count(mark, 1);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Shape{1, 0, value};
    Child(mark, 1, 0, &value);
  }

  // A finished node becomes part of the enclosing container. `key` is its text when it
  // is a scalar, which matters when it stands as a mapping key.
  void Child(const YAML::Mark& mark, size_t nodes, int height, const std::string* key) {
    if (stack_.empty()) return;
    Frame& parent = stack_.back();
    parent.nodes += nodes;
    parent.height = std::max(parent.height, height + 1);
    if (!parent.is_map) return;
    if (parent.expect_key && key && !parent.keys.insert(*key).second) {
      std::string shown = (*key)[0] == '\0' ? "null" : Sprintf("%q", *key);
      Fail(mark, Sprintf("mapping key %s is repeated (mapping at line %d)", shown, parent.mark.line + 1));
    }
    parent.expect_key = !parent.expect_key;
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool is_map) {
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) TooDeep(mark);
    Count(mark, 1);
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    f.mark = mark;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.anchor != YAML::NullAnchor) anchors_[f.anchor] = Shape{f.nodes, f.height, std::nullopt};
    Child(f.mark, f.nodes, f.height, nullptr);
  }

  const Limits& limits_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Shape> anchors_;
  size_t total_ = 0;
  Err err_;
};

// Flow collections ("[", "{") deeper than the limit, found in one linear pass before
// the parser sees the text: the parser's scanner would spend memory on every level
// before the event checker could refuse the document. Quoted scalars, comments and
// block scalars are skipped; a bracket inside a plain scalar of block context does not
// open a collection. Returns the line of the first level too deep, or 0.
int FlowTooDeep(std::string_view text, int max_depth) {
  int depth = 0, line = 1;
  bool expect = true;  // a node may start here (quotes and brackets are indicators)
  size_t indent = 0;   // of the current line
  bool at_line_start = true;
  const auto blank_at = [&](size_t j) { return j >= text.size() || text[j] == ' ' || text[j] == '\n'; };
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\n') {
      line++;
      at_line_start = true;
      indent = 0;
      if (depth == 0) expect = true;
      continue;
    }
    if (at_line_start && c == ' ') {
      indent++;
      continue;
    }
    at_line_start = false;
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') i++;
      continue;
    }
    if (expect && (c == '"' || c == '\'')) {
      for (i++; i < text.size(); i++) {
        if (text[i] == '\n') line++;
        if (c == '"' && text[i] == '\\') {
          if (i + 1 < text.size() && text[i + 1] == '\n') line++;
          i++;
        } else if (text[i] == c) {
          if (c == '"' || i + 1 >= text.size() || text[i + 1] != '\'') break;
          i++;  // '' inside a single-quoted scalar
        }
      }
      expect = false;
      continue;
    }
    if (depth == 0 && expect && (c == '|' || c == '>')) {
      // A block scalar: its lines are those indented deeper than this one, and blank ones.
      const size_t parent = indent;
      while (i < text.size() && text[i] != '\n') i++;
      while (i < text.size()) {
        size_t j = i + 1, spaces = 0;
        while (j < text.size() && text[j] == ' ') j++, spaces++;
        const bool blank = j >= text.size() || text[j] == '\n' || text[j] == '\r';
        if (!blank && spaces <= parent) break;
        line++;
        i = j;
        while (i < text.size() && text[i] != '\n') i++;
      }
      i--;  // the loop sees the newline that ends the scalar
      continue;
    }
    if ((c == '[' || c == '{') && (depth > 0 || expect)) {
      if (++depth > max_depth) return line;
      expect = true;
      continue;
    }
    if ((c == ']' || c == '}') && depth > 0) {
      depth--;
      expect = false;
      continue;
    }
    if (depth > 0) {
      expect = c == ',' || c == ':' || c == '?' || c == '&' || c == '!';
      continue;
    }
    // Block context: an indicator followed by a blank, or an anchor or tag, leaves room for a node.
    if ((c == '-' || c == ':' || c == '?') && blank_at(i + 1)) {
      expect = true;
      continue;
    }
    if ((c == '&' || c == '!') && expect) {
      while (!blank_at(i + 1)) i++;
      continue;
    }
    expect = false;
  }
  return 0;
}

}  // namespace

bool NeedsDoubleQuotes(std::string_view text) {
  return text.starts_with("---") || text.starts_with("...") ||
         std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

Err CheckText(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes)
    return Errorf("yaml: document of %d bytes is larger than the limit of %d bytes", text.size(), limits.max_bytes);
  // The parser keeps some bad bytes and replaces others, so such a text would
  // not read back as it was written.
  if (!ValidUTF8(text)) return Errorf("yaml: the text is not valid UTF-8");
  // Nor may it hold control characters other than tab and line breaks: the
  // parser reads some of them as other characters.
  const auto control = [](char c) { return c >= 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r'; };
  if (auto c = std::find_if(text.begin(), text.end(), control); c != text.end())
    return Errorf("yaml: line %d: control character %d is not allowed", 1 + std::count(text.begin(), c, '\n'),
                  static_cast<int>(*c));
  if (int line = FlowTooDeep(text, limits.max_depth))
    return Errorf("yaml: line %d: document nested deeper than %d levels", line, limits.max_depth);
  return Err();
}

Result<YAML::Node> Load(std::string_view text, const Limits& limits) {
  if (Err e = CheckText(text, limits)) return Fail(e);
  try {
    {
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      Checker checker(limits);
      try {
        parser.HandleNextDocument(checker);
      } catch (const Checker::Stop&) {
        return Fail(checker.err());
      }
    }
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
}

}  // namespace zerra::yaml
