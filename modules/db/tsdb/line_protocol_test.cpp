/*
 * Tests the line protocol writer and the InfluxQL quoting and duration helpers. The writer is
 * compared with whole expected lines, and its refusals are run against a string that already has
 * content, to show that nothing is added. An Err is true when it holds an error, so EXPECT_FALSE
 * on a call that returns one means success.
 */
#include "modules/db/tsdb/line_protocol.h"

#include <gtest/gtest.h>

#include "modules/db/tsdb/influxv1.h"

namespace zerra::tsdb {
namespace {

using lineproto::Dialect;

TEST(LineProtocol, EscapesEachPlaceAndWritesEachType) {
  std::string out;
  // The fields are listed out of order on purpose: the expected line has them sorted by key. The
  // explicit uint64_t makes "u" an unsigned JSON value, which V1 writes as "5i"; a plain 5 would
  // take the signed branch.
  std::map<std::string, json::Value> fields{{"a\"b", 1.5}, {"i", -3},   {"u", json::Value(uint64_t{5})},
                                            {"f", 3.0},    {"t", true}, {"s", "it's \"q\" \\x"}};
  ASSERT_FALSE(lineproto::AppendPoint(out, "cpu load,x=y", {{"b k", "v=1,2"}, {"a", "z"}, {"empty", ""}},
                                      fields, zerra::Time::FromUnixNano(1710493620000000001), Dialect::V1));
  EXPECT_EQ(out,
            "cpu\\ load\\,x=y,a=z,b\\ k=v\\=1\\,2 a\"b=1.5,f=3,i=-3i,s=\"it's \\\"q\\\" \\\\x\",t=true,u=5i "
            "1710493620000000001\n");

  out.clear();
  // The same value is refused under V1 in the next test.
  ASSERT_FALSE(
      lineproto::AppendPoint(out, "m", {}, {{"u", json::Value(UINT64_MAX)}}, zerra::Time(), Dialect::V2));
  EXPECT_EQ(out, "m u=18446744073709551615u\n");  // no time: the server's own
}

TEST(LineProtocol, RefusesWhatItCannotCarryAndLeavesTheOutput) {
  const std::map<std::string, json::Value> one{{"v", 1}};
  struct Case {
    std::string measurement;
    std::map<std::string, std::string> tags;
    std::map<std::string, json::Value> fields;
  } cases[] = {
      {"m", {}, {}},                                // no fields
      {"m", {}, {{"v", nullptr}}},                  // null
      {"m", {}, {{"v", json::Value::object()}}},    // object
      {"m", {}, {{"v", json::Value::array()}}},     // array
      {"m", {}, {{"v", json::Value(UINT64_MAX)}}},  // above the signed range
      {"m", {{"host", "a\nother v=1"}}, one},       // a line feed would start another point
      {"m", {{"host", "a\r"}}, one},
      {"m", {{"host", "a\\"}}, one},  // a final backslash escapes what follows
      {"m", {{"host", "a\\ b"}}, one},
      {"m\\", {}, one},
      {"m", {{"k\\=", "v"}}, one},
      {"m", {}, {{"f\\", 1}}},
      {"", {}, one},
      {"#cpu", {}, one},  // a comment line to the server
      {"#", {}, one},
  };
  for (const auto& c : cases) {
    // The null, object, array and too large cases fail after the measurement and the field key
    // have been written, so they exercise the cut back to the old length; the others fail before
    // any output.
    std::string out = "kept\n";
    EXPECT_TRUE(lineproto::AppendPoint(out, c.measurement, c.tags, c.fields, zerra::Time(), Dialect::V1))
        << c.measurement << " " << json::Marshal(json::Value(c.tags));
    EXPECT_EQ(out, "kept\n");
  }
  std::string out;
  // A backslash before an ordinary letter is neither refused nor doubled.
  EXPECT_FALSE(lineproto::AppendPoint(out, "m", {{"host", "a\\b"}}, one, zerra::Time(), Dialect::V1));
  EXPECT_EQ(out, "m,host=a\\b v=1i\n");
  // Only a leading "#" starts a comment.
  out.clear();
  EXPECT_FALSE(lineproto::AppendPoint(out, "c#pu", {{"#t", "#v"}}, {{"#f", 1}}, zerra::Time(), Dialect::V2));
  EXPECT_EQ(out, "c#pu,#t=#v #f=1i\n");
}

TEST(InfluxQL, QuotesNamesValuesAndRegularExpressions) {
  EXPECT_EQ(influxql::QuoteIdent("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(influxql::QuoteString("it's\\"), "'it\\'s\\\\'");
  EXPECT_EQ(influxql::Bare("cpu_1"), "cpu_1");
  // Bare adds quotes where a name could not stand alone: here a hyphen, a leading digit and a
  // keyword.
  EXPECT_EQ(influxql::Bare("my-db"), "\"my-db\"");
  EXPECT_EQ(influxql::Bare("1cpu"), "\"1cpu\"");
  EXPECT_EQ(influxql::Bare("values"), "\"values\"");  // a word of the language
  // A bare slash gains a backslash and an escaped one is kept. In the third pair the two
  // backslashes form an escaped backslash, so the slash after them is still bare and gets its own.
  const std::pair<std::string, std::string> regexes[] = {
      {"a/b", "/a\\/b/"}, {"a\\/b", "/a\\/b/"}, {"a\\\\/b", "/a\\\\\\/b/"}, {"^a.*$", "/^a.*$/"}};
  for (const auto& [in, want] : regexes) {
    auto got = influxql::QuoteRegex(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // An unpaired backslash at the end would escape the closing slash of the literal; a pair does
  // not.
  EXPECT_FALSE(influxql::QuoteRegex("a\\"));
  EXPECT_TRUE(influxql::QuoteRegex("a\\\\"));
}

TEST(InfluxQL, ChecksDurations) {
  // The bytes C2 B5 are the micro sign in UTF-8, accepted beside "u".
  for (const char* ok : {"1h", "1h30m", "10ms", "5u", "5\xC2\xB5", "100ns", "2w", "7d", "0s"}) {
    EXPECT_FALSE(influxql::CheckDuration("duration", ok, false)) << ok;
  }
  // The last argument decides whether INF is accepted; the list below holds the same word with
  // false.
  EXPECT_FALSE(influxql::CheckDuration("duration", "INF", true));
  // The whole text has to be a duration: a valid start followed by a space or further words is
  // refused.
  for (const char* bad :
       {"", "INF", "h", "1", "1x", "1h ", "1h replication 1; drop database \"x\"", "-1h", "1.5h"}) {
    EXPECT_TRUE(influxql::CheckDuration("duration", bad, false)) << bad;
  }
}

}  // namespace
}  // namespace zerra::tsdb
