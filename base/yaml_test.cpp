/*
 * Exercises Load end to end: sample texts go in, and the tests check either the resulting tree or
 * the error message. Two helpers build the nested and alias-heavy texts. Refusals come from
 * different stages, the checks on raw text, the event walk and the parser itself, so several cases
 * depend on the order in which those run. Accepted documents sit beside the refused ones to show
 * that the limits and the key check do not reach too far.
 */
#include "base/yaml.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerra::yaml {
namespace {

using ::testing::HasSubstr;

std::string Nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Nine levels of ten aliases each: a few hundred bytes that expand to 10^9 nodes.
std::string AliasBomb() {
  // a0 counts as 11 nodes (the sequence and ten scalars), a1 as 1 + 10 * 11 = 111, and a5 as
  // 1,111,111. The running total passes 2,000,000 at the first alias inside a6, so the later
  // levels are never counted.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", " : "") + prev;
    doc += "]\n";
  }
  return doc;
}

TEST(YamlLoad, ReadsOrdinaryDocuments) {
  auto node = Load("base: &b {ip: 10.0.0.1}\nnodes:\n  r1: {type: router}\n  r2: *b\nlist: [1, 2]\n");
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  EXPECT_EQ((*node)["nodes"]["r1"]["type"].as<std::string>(), "router");
  EXPECT_EQ((*node)["nodes"]["r2"]["ip"].as<std::string>(), "10.0.0.1");

  auto empty = Load("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsNull());
}

// In the case of nesting through aliases neither line is too deep as written. The alias stands
// inside the root mapping and 45 sequences, and its target is 60 high: 46 + 60 = 106, over 100.
TEST(YamlLoad, RefusesHarmfulOrAmbiguousDocuments) {
  Limits small;
  small.max_bytes = 64;
  struct Case {
    std::string name;
    std::string doc;
    Limits limits;
    std::string message;
  } cases[] = {
      {"duplicate key",
       "nodes:\n  r1: {type: router}\n  r1: {type: switch}\n",
       {},
       "yaml: line 3: mapping key \"r1\" is repeated (mapping at line 2)"},
      {"duplicate key quoted and plain", "{a: 1, \"a\": 2}", {}, "mapping key \"a\" is repeated"},
      {"duplicate key through an alias",
       "x: &k name\nm: {name: 1, *k : 2}\n",
       {},
       "mapping key \"name\" is repeated"},
      {"duplicate null key", "? ~\n: 1\n? null\n: 2\n", {}, "mapping key null is repeated"},
      {"alias bomb", AliasBomb(), {}, "expands to more than 2000000 nodes"},
      {"nesting", Nested(150), {}, "nested deeper than 100 levels"},
      {"nesting through aliases",
       "a: &a " + Nested(60) + "\nb: " + Nested(45).insert(45, "*a") + "\n",
       {},
       "nested deeper than 100 levels"},
      {"alias inside its own anchor", "a: &a [1, *a]\n", {}, "refers to a node that contains it"},
      {"size", std::string(100, '#'), small, "document of 100 bytes is larger than the limit of 64 bytes"},
      {"syntax", "a: [1, 2\n", {}, "yaml: line 2:"},
      // Once read back as other texts: some bad bytes kept, others replaced.
      {"not UTF-8", "tiers: [core, edg\xcd\x9as\x88]\n", {}, "yaml: the text is not valid UTF-8"},
      {"NUL", std::string("a: 1\nio:\0N5\n", 12), {}, "yaml: line 2: control character 0 is not allowed"},
  };
  for (const Case& c : cases) {
    auto node = Load(c.doc, c.limits);
    // Stops the test at the first accepted document, since the next line reads error(), which
    // needs a failed result.
    ASSERT_FALSE(node.has_value()) << c.name;
    EXPECT_THAT(node.error().Message(), HasSubstr(c.message)) << c.name;
  }
}

// Each open mapping has its own key set, so equal keys clash only within one mapping.
TEST(YamlLoad, SameKeyInDifferentMappingsIsFine) {
  auto node = Load("a: {name: 1}\nb: {name: 2}\nc: [{name: 3}, {name: 4}]\n");
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  EXPECT_EQ((*node)["c"][1]["name"].as<int>(), 4);
}

}  // namespace
// Flow nesting is refused before the parser spends memory on it: a document of the
// size limit made of "[" used to build gigabytes before the depth check saw it.
TEST(YamlLoad, FlowNestingIsBoundedBeforeParsing) {
  // Exactly max_bytes long, which the size check still accepts, so the refusal comes from the
  // bracket scan at the 101st bracket.
  const std::string brackets(Limits().max_bytes, '[');
  auto node = Load(brackets);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().Message(), "yaml: line 1: document nested deeper than 100 levels");

  node = Load("a: 1\nb: &x !!seq " + std::string(101, '[') + "\n");
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().Message(), "yaml: line 2: document nested deeper than 100 levels");
  // Three collections are open before the run of braces, so 3 + 98 = 101 levels, one too many.
  node = Load("a: [{b: [" + std::string(98, '{') + "\n");
  ASSERT_FALSE(node.has_value());
  EXPECT_THAT(node.error().Message(), HasSubstr("nested deeper than 100 levels"));

  // Brackets that open nothing: in quoted scalars, comments, block scalars and plain scalars.
  const std::string many(150, '[');
  // A run of 150 would break the limit of 100 if its brackets were counted. The last entry really
  // nests, exactly at the limit.
  const std::string fine[] = {
      "a: \"" + many + "\"\n",
      "a: '" + many + "''" + many + "'\n",
      "a: \"x\\\"" + many + "\"\n",
      "# " + many + "\na: 1 # " + many + "\n",
      "a: |\n  " + many + "\n\n  " + many + "\nb: 1\n",
      "- >-\n  " + many + "\n- 2\n",
      "a: x" + many + "\nb: it's " + many + "\n",
      "[a, 'b" + many + "', \"c" + many + "\", d#e]\n",
      Nested(100) + "\n",
  };
  for (const auto& doc : fine) {
    auto ok = Load(doc);
    EXPECT_TRUE(ok.has_value()) << doc.substr(0, 40) << ": " << ok.error().Message();
  }
}

}  // namespace zerra::yaml
