/*
 * Checks path reading, text forms, comparison and writing on fixed JSON texts. The reading tests
 * share one document whose uneven spacing, escapes and number forms must come back from Get
 * exactly as written. The writing test compares whole result texts, so a member that moved or was
 * reformatted fails it as well as a wrong value.
 */
#include "modules/db/docdb/jsonpath.h"

#include <gtest/gtest.h>

namespace zerra::docdb::jsonpath {
namespace {

const std::string kDoc =
    R"( { "a" : {"b": 1, "c": [10, {"d": "x"}]}, "a.b": 2, "s": "q\"\u0041", "k\u0065y": true, "n": null,
          "f": 2.50, "big": 1e3, "i": -12, "arr": ["a", "b"] } )";

TEST(JsonPath, ReadsValuesByPath) {
  struct Case {
    std::string path;
    std::optional<std::string> raw;
  };
  // The rows without a value cover an index past the end (2 in a two-element array), a name used
  // on an array, a step into a number, and empty names.
  const Case cases[] = {
      {"a.b", "1"},
      {"a.c.0", "10"},
      {"a.c.1.d", R"("x")"},
      {"a\\.b", "2"},
      {"key", "true"},
      {"n", "null"},
      {"a.c", R"([10, {"d": "x"}])"},
      {"a.c.2", std::nullopt},
      {"a.c.x", std::nullopt},
      {"missing", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
      {"a.", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Get(kDoc, Path(c.path));
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.raw) << c.path;
  }
  EXPECT_EQ(Get(kDoc, Path::Literal("a.b")).value_or(""), "2");
  EXPECT_FALSE(Get("{\"a\": [1, ", Path("a.1"))) << "broken text reads as missing";
  EXPECT_FALSE(Get("[1]", Path("a")));
}

TEST(JsonPath, TextFormsAndEquality) {
  struct Case {
    std::string path, text;
    nlohmann::json equal;
  };
  // Here 2.50 must read "2.5", 1e3 must read "1000", and the integer 1 must equal 1.0.
  const Case cases[] = {
      {"s", "q\"A", "q\"A"},
      {"a.b", "1", 1.0},
      {"f", "2.5", 2.5},
      {"big", "1000", 1000},
      {"i", "-12", -12},
      {"key", "true", true},
      {"n", "", nullptr},
      {"missing", "", nullptr},
      {"arr", R"(["a", "b"])", nlohmann::json::array({"a", "b"})},
      {"a.c.1", R"({"d": "x"})", nlohmann::json{{"d", "x"}}},
  };
  for (const Case& c : cases) {
    auto raw = Get(kDoc, Path(c.path));
    EXPECT_EQ(TextOf(raw), c.text) << c.path;
    EXPECT_TRUE(Equal(c.equal, raw)) << c.path;
    EXPECT_FALSE(Equal("other", raw)) << c.path;
  }
  EXPECT_FALSE(Equal(1, Get(kDoc, Path("key"))));
  EXPECT_FALSE(Equal("1", Get(kDoc, Path("a.b")))) << "kinds must agree";
  EXPECT_TRUE(Equal(nlohmann::json::parse(R"({"b":2,"a":1})"), R"({"a": 1.0, "b": 2})"))
      << "member order is free";
}

TEST(JsonPath, WritesInPlaceAndAppendsMissingMembers) {
  const std::string doc = R"({"z":1,"a":{"b":[1,2]},"n":null,"s":"t"})";
  struct Case {
    std::string path, value;
    std::optional<std::string> want;
  };
  // "a.b" has two elements, so index 2 appends and index 5 is refused. A null on the way becomes
  // an object, while a string on the way stops the write.
  const Case cases[] = {
      {"z", "5", R"({"z":5,"a":{"b":[1,2]},"n":null,"s":"t"})"},
      {"new", R"("v")", R"({"z":1,"a":{"b":[1,2]},"n":null,"s":"t","new":"v"})"},
      {"a.c.d", "true", R"({"z":1,"a":{"b":[1,2],"c":{"d":true}},"n":null,"s":"t"})"},
      {"a.b.1", "9", R"({"z":1,"a":{"b":[1,9]},"n":null,"s":"t"})"},
      {"a.b.2", "3", R"({"z":1,"a":{"b":[1,2,3]},"n":null,"s":"t"})"},
      {"n.x", "1", R"({"z":1,"a":{"b":[1,2]},"n":{"x":1},"s":"t"})"},
      {"x\\.y", "1", R"({"z":1,"a":{"b":[1,2]},"n":null,"s":"t","x.y":1})"},
      {"q<", "1", R"({"z":1,"a":{"b":[1,2]},"n":null,"s":"t","q\u003c":1})"},
      {"a.b.5", "3", std::nullopt},
      {"s.x", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"a..b", "1", std::nullopt},
      // Not UTF-8: once written under a name with the bad byte replaced.
      {"a.\xae.2.c", "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Set(doc, Path(c.path), c.value), c.want) << c.path;
  EXPECT_EQ(Set("{}", Path("a"), "1"), R"({"a":1})");
  EXPECT_EQ(Set("[]", Path("0"), "1"), "[1]");
  EXPECT_FALSE(Set("5", Path("a"), "1"));
}

}  // namespace
}  // namespace zerra::docdb::jsonpath
