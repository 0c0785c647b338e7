/*
 * Checks the JSON writer and parser, mostly against exact text, so a change in key order, escaping
 * or spacing shows. AppendString is compared with Marshal instead, which holds the two writers
 * together.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace zerra {
namespace {

TEST(Json, EscapesHtmlAndSortsKeys) {
  // The keys go in as b, a, c and z, y, and must come out sorted on both levels.
  json::Value v = {{"b", "<a href=\"x\">&</a>"}, {"a", 1}, {"c", {{"z", true}, {"y", nullptr}}}};
  EXPECT_EQ(json::Marshal(v),
            R"({"a":1,"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","c":{"y":null,"z":true}})");
  EXPECT_EQ(json::Marshal(json::Value("line\xe2\x80\xa8sep")), R"("line\u2028sep")");
  EXPECT_EQ(json::Marshal(json::Value("bad\xff")), "\"bad\xef\xbf\xbd\"");
  EXPECT_EQ(json::Marshal(json::Value{{"k", 1}}, 2), "{\n  \"k\": 1\n}");
}

TEST(Json, OrderedKeepsInsertionOrder) {
  json::OrderedValue v;
  v["z"] = 1;
  v["a"] = "<";
  EXPECT_EQ(json::Marshal(v), R"({"z":1,"a":"\u003c"})");
}

TEST(Json, AppendStringWritesWhatMarshalWrites) {
  const std::string cases[] = {"",
                               "plain",
                               "q\"b\\s/",
                               "\b\f\n\r\t\x01\x1f\x7f",
                               "<&>",
                               "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "line\xe2\x80\xa8sep\xe2\x80\xa9",
                               "bad\xff",
                               "cut\xe2\x82",
                               "overlong\xc0\xaf",
                               "surrogate\xed\xa0\x80"};
  for (const std::string& s : cases) {
    // The text already in the buffer must survive. The last four cases are invalid UTF-8 and make
    // AppendString cut back its own output, which must stop right after the "x".
    std::string out = "x";
    json::AppendString(out, s);
    EXPECT_EQ(out, "x" + json::Marshal(json::Value(s))) << s;
  }
}

TEST(Json, ParseErrorsAreErrors) {
  EXPECT_TRUE(json::Parse(R"({"a":[1,2]})"));
  auto bad = json::Parse("{");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos);
  // The parser stopped at a NUL byte, so a value with anything after one passed.
  for (std::string_view text : {std::string_view("5\0r\"", 4), std::string_view("{\"a\":1}\0xx", 10)}) {
    // Both texts are complete JSON up to the NUL. Their explicit lengths, 4 and 10, are needed
    // because a view made from a bare literal would end there.
    auto nul = json::Parse(text);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().Message(), "json: the text holds a NUL byte");
    EXPECT_FALSE(json::ParseOrdered(text));
  }
}

}  // namespace
}  // namespace zerra
