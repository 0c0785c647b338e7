/*
 * Exercises the path from YAML text through the defaults pass to a filled record, mostly with the
 * shared Conf record and with small local records for recursion and bad defaults. Two opposite
 * conventions meet in the assertions: a Result is true when it holds a value, while the Err
 * returned by Decode is true when it holds an error. EXPECT_FALSE(Decode(...)) therefore asserts
 * success. Expected error messages are mostly compared in full, so rewording one in the loader
 * breaks tests here.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/config/config.h"
#include "modules/config/formats.h"
#include "modules/config/test_records.h"

namespace zerra::config {
namespace {

using testrec::Conf;

// A parse failure is recorded without stopping the test, which then goes on with an empty map.
Map Yaml(const std::string& text) {
  auto m = detail::UnmarshalYAML(text);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : Map{};
}

Result<Conf> DecodeYaml(const std::string& text) {
  Conf c;
  if (auto e = Decode(Yaml(text), c)) return Fail(e);
  return c;
}

// Quoting and the !!str tag switch off the resolving of plain scalars, hence the text results for
// '42' and !!str 5.
TEST(YamlScalarTest, PlainScalarsFollowTheCoreSchemaAndQuotedStayText) {
  Map m = Yaml(
      "int: 42\nneg: -7\nhex: 0x1F\noct: 0o17\nflt: 1.5\nexp: 1e3\ninf: -.inf\nt: True\nf: FALSE\n"
      "n1: ~\nn2: null\nn3:\nyes: yes\nunder: 1_000\nleading: 017\nquoted: '42'\ndq: \"true\"\n"
      "tagged: !!str 5\nver: v26.1\nverfloat: 26.1\nbig: 18446744073709551616\n");
  EXPECT_EQ(m["int"], Value(42));
  EXPECT_EQ(m["neg"], Value(-7));
  EXPECT_EQ(m["hex"], Value(31));
  EXPECT_EQ(m["oct"], Value(15));
  EXPECT_EQ(m["flt"], Value(1.5));
  EXPECT_EQ(m["exp"], Value(1000.0));
  EXPECT_EQ(m["inf"], Value(-HUGE_VAL));
  EXPECT_EQ(m["t"], Value(true));
  EXPECT_EQ(m["f"], Value(false));
  EXPECT_TRUE(m["n1"].IsNull());
  EXPECT_TRUE(m["n2"].IsNull());
  EXPECT_TRUE(m["n3"].IsNull());
  EXPECT_EQ(m["yes"], Value("yes"));  // a YAML 1.1 boolean only
  // The scalar stays text here, yet an integer field would still accept it as 1000, since the text
  // parser allows underscores between digits.
  EXPECT_EQ(m["under"], Value("1_000"));
  // The text '017' put into an integer field would give 15 instead, because the text parser treats
  // a leading zero as octal.
  EXPECT_EQ(m["leading"], Value(17));  // decimal in YAML 1.2
  EXPECT_EQ(m["quoted"], Value("42"));
  EXPECT_EQ(m["dq"], Value("true"));
  EXPECT_EQ(m["tagged"], Value("5"));
  EXPECT_EQ(m["ver"], Value("v26.1"));
  EXPECT_EQ(m["verfloat"], Value(26.1));
  // The number is 2^64, too large for any 64-bit integer, so it falls back to a float.
  EXPECT_EQ(m["big"].kind(), Value::Kind::kFloat);
}

// Most of these texts would turn into numbers, a boolean or null if written plain, so the round
// trip holds only if the writer marks them as text.
TEST(YamlScalarTest, WrittenTextsReadBackAsText) {
  Map m{{"a", "123"}, {"b", "true"}, {"c", ""}, {"d", "null"}, {"e", "1.5"}, {"f", 2.0}, {"g", "x: y"}};
  auto text = detail::MarshalYAML(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(Yaml(*text), m);
}

TEST(YamlScalarTest, RepeatedKeysAndAliasBombsAreRefused) {
  auto repeated = detail::UnmarshalYAML("api:\n  grpc_m: a\n  grpc_m: b\n");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().Message(),
            "yaml: line 3: mapping key \"grpc_m\" is repeated (mapping at line 2)");
  // The first list has ten items and each of the eight that follow names the one before it ten
  // times, so a short text would expand to 10^9 items.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto expanded = detail::UnmarshalYAML(bomb);
  ASSERT_FALSE(expanded);
  EXPECT_THAT(expanded.error().Message(), ::testing::HasSubstr("expands to more than"));
}

// An explicit null differs from a missing key: the section keeps its initial values, and the
// optional record is not created.
TEST(DefaultsTest, NullSectionGetsNoDefaults) {
  auto c = DecodeYaml("section:\nmaybe:\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Section, (testrec::Inner{0, ""}));
  EXPECT_FALSE(c->Maybe.has_value());
}

// The rule works key by key: the null a stays 0, while the missing b in the same section still
// gets "bee".
TEST(DefaultsTest, KeyPresentAsNullKeepsZero) {
  auto c = DecodeYaml("port:\nsection: {a: ~}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Port, 0);
  EXPECT_EQ(c->Section, (testrec::Inner{0, "bee"}));
}

// The defaults pass looks for the exact key only. It does not see "defaulted" or "MODE", adds its
// own entries, and those win the lookup, so 9 and "dev" are ignored. With no default in the way,
// "nodefault" is found regardless of case.
TEST(DefaultsTest, CaseInsensitiveKeyOnlyWhereNoDefault) {
  auto c = DecodeYaml("nodefault: 3\ndefaulted: 9\nMODE: dev\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->NoDefault, 3);
  EXPECT_EQ(c->Defaulted, 5);
  EXPECT_EQ(c->Mode, "pro");
}

// The missing top-level record is created and filled. In the list, the first element's optional
// record stays absent, while the second's is present and so gets 7 for its missing key.
TEST(DefaultsTest, OptionalRecordsAreCreatedExceptInListElements) {
  auto c = DecodeYaml("items:\n  - name: a\n  - name: b\n    opt: {b: x}\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Maybe.has_value());
  EXPECT_EQ(*c->Maybe, (testrec::Inner{7, "bee"}));
  ASSERT_EQ(c->Items.size(), 2u);
  EXPECT_EQ(c->Items[0], (testrec::Item{"a", 80, std::nullopt}));
  EXPECT_EQ(c->Items[1], (testrec::Item{"b", 80, testrec::Inner{7, "x"}}));
}

TEST(DefaultsTest, DecodingLeavesTheInputAlone) {
  Map m = Yaml("section: {a: 1}\n");
  Map before = m;
  Conf c;
  // Success is asserted here. The "bee" below shows that defaults really were added, so the
  // unchanged input is not just the result of a pass that did nothing.
  ASSERT_FALSE(Decode(m, c));
  EXPECT_EQ(m, before);
  EXPECT_EQ(c.Section.B, "bee");
}

// A record that contains itself: creating its optional records never ends.
struct Chain {
  int X = 0;
  Optional<Chain> Next;
  bool operator==(const Chain&) const = default;
  static const Fields<Chain>& ConfigFields() {
    static const Fields<Chain> f{{"x", &Chain::X, "1"}, {"next", &Chain::Next}};
    return f;
  }
};

// Unlike Chain, this type recurses only as deep as its data, since a missing list is not created.
// That lets the test choose the exact depth.
struct Tree {
  std::vector<Tree> Kids;
  static const Fields<Tree>& ConfigFields() {
    static const Fields<Tree> f{{"kids", &Tree::Kids}};
    return f;
  }
};

TEST(DefaultsTest, DepthLimit) {
  Chain chain;
  // Every missing "next" gets a map with a missing "next" of its own, so even empty input runs
  // into the limit.
  EXPECT_EQ(Decode(Map{}, chain), ErrConfigMaxDepthExceeded);

  auto nested = [](int levels) {
    Map m;
    // Each round wraps the map built so far in a one-element list under "kids", adding one level.
    for (int i = 0; i < levels; ++i) m = Map{{"kids", List{Value(std::move(m))}}};
    return m;
  };
  Tree ok, deep;
  EXPECT_FALSE(Decode(nested(49), ok));  // 49 list levels below the top: depth 50
  // One more list level puts the innermost map at depth 51.
  EXPECT_EQ(Decode(nested(50), deep), ErrConfigMaxDepthExceeded);
}

// 300 does not fit int8_t, whose largest value is 127.
struct BadDefault {
  int8_t Small = 0;
  static const Fields<BadDefault>& ConfigFields() {
    static const Fields<BadDefault> f{{"small", &BadDefault::Small, "300"}};
    return f;
  }
};

// "yes" is not among the spellings the boolean parser accepts.
struct BadBool {
  bool On = false;
  static const Fields<BadBool>& ConfigFields() {
    static const Fields<BadBool> f{{"on", &BadBool::On, "yes"}};
    return f;
  }
};

TEST(DefaultsTest, DefaultThatDoesNotFitItsField) {
  BadDefault b;
  EXPECT_EQ(Decode(Map{}, b).Message(),
            "invalid default value \"300\" for field \"small\": parsing \"300\": value out of range");
  BadBool bb;
  EXPECT_EQ(Decode(Map{}, bb).Message(),
            "invalid default value \"yes\" for field \"on\": parsing \"yes\": invalid syntax");
  // A default is checked only when it is used.
  EXPECT_FALSE(Decode(Map{{"small", 1}}, b));
}

TEST(DecodeTest, InputMustBeAMap) {
  Conf c;
  // At the top level even an empty list is refused, although a nested section accepts one as an
  // empty map.
  EXPECT_EQ(Decode(Value(List{}), c).Message(), "input data is not a compatible map");
  // Null stands for an empty map, so decoding succeeds and the defaults are applied.
  EXPECT_FALSE(Decode(Value(), c));
  EXPECT_EQ(c.Mode, "pro");
}

TEST(DecodeTest, WeakConversions) {
  struct Case {
    const char* yaml;
    // A null check marks a case whose decoding must fail.
    std::function<bool(const Conf&)> check;
  } cases[] = {
      {"port: '0x10'", [](const Conf& c) { return c.Port == 16; }},
      {"port: ''", [](const Conf& c) { return c.Port == 0; }},
      {"port: true", [](const Conf& c) { return c.Port == 1; }},
      {"port: 3.9", [](const Conf& c) { return c.Port == 3; }},
      {"mode: 5", [](const Conf& c) { return c.Mode == "5"; }},
      {"mode: 26.1", [](const Conf& c) { return c.Mode == "26.1"; }},
      {"mode: 1e6", [](const Conf& c) { return c.Mode == "1000000"; }},
      {"mode: false", [](const Conf& c) { return c.Mode == "0"; }},
      {"on: 2", [](const Conf& c) { return c.On; }},
      {"on: 'F'", [](const Conf& c) { return !c.On; }},
      {"on: ''", [](const Conf& c) { return !c.On; }},
      {"ratio: '1_5'", nullptr},
      {"ratio: '2.25'", [](const Conf& c) { return c.Ratio == 2.25; }},
      {"tags: solo", [](const Conf& c) { return c.Tags == std::vector<std::string>{"solo"}; }},
      {"tags: {}", [](const Conf& c) { return c.Tags.empty(); }},
      {"tags: [1, ~]",
       [](const Conf& c) {
         // The number becomes text and the null element becomes an empty string, keeping its place
         // in the list.
         return c.Tags == std::vector<std::string>{"1", ""};
       }},
      {"flags: []", [](const Conf& c) { return c.Flags.empty(); }},
      {"section: []", [](const Conf& c) { return c.Section == testrec::Inner{}; }},
      {"flags: {a: 'true', b: 0}", [](const Conf& c) { return c.Flags.at("a") && !c.Flags.at("b"); }},
      {"port: 70000", nullptr},
      {"port: -1", nullptr},
      {"port: abc", nullptr},
      {"mode: [a]", nullptr},
      {"section: text", nullptr},
      {"tags: {a: 1}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeYaml(c.yaml);
    if (!c.check) {
      EXPECT_FALSE(r) << c.yaml;
      continue;
    }
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
    EXPECT_TRUE(c.check(*r)) << c.yaml;
  }
  // The messages show how the path and type name are built: the uint16 name is derived from the
  // limit 65535, and the path of a list element carries its index.
  EXPECT_EQ(DecodeYaml("port: 70000").error().Message(), "cannot parse 'port', 70000 overflows uint16");
  EXPECT_EQ(DecodeYaml("items: [{port: x}]").error().Message(),
            "cannot parse 'items[0].port' as int32: parsing \"x\": invalid syntax");
  EXPECT_EQ(DecodeYaml("section: 1").error().Message(),
            "'section' expected type 'record', got unconvertible type 'int'");
}

}  // namespace
}  // namespace zerra::config
