/*
 * Checks how queries are built and decoded from JSON, how results are reversed and cut, and how
 * points and times turn into text. Two helpers wrap the JSON decoder, one handing back the query
 * and the other the error text, so that a case can compare a single value. Error messages are
 * mostly compared in full, so rewording one in the store breaks a case here. Text in local time
 * depends on the process-wide TZ variable, so those cases run under a fixture that sets a fixed
 * zone and afterwards puts the old one back.
 */
#include "modules/db/tsdb/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "modules/db/tsdb/record.h"

namespace zerra::tsdb {
namespace {

using namespace std::chrono_literals;

// A failed decode is recorded without ending the test, and the caller goes on with a default
// Query. The streamed q.error() is evaluated only when the expectation fails, which matters
// because a result holding a value has no error to read.
Query FromJson(std::string_view text) {
  auto q = NewQueryFromJsonBytes(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << q.error().Message();
  return q.value_or(Query{});
}

// An unexpected success gives an empty text, so the caller's comparison with a message fails as
// well.
std::string JsonError(std::string_view text) {
  auto q = NewQueryFromJsonBytes(text);
  EXPECT_FALSE(q.has_value()) << text;
  return q ? "" : q.error().Message();
}

// A page of -1 stands for no paging, since 0 is a valid page. An empty object and a JSON null both
// decode to this same fresh query.
TEST(TsdbQuery, NewQueryIsEmptyWithoutPaging) {
  Query q = NewQuery();
  EXPECT_EQ(q.page, -1);
  EXPECT_EQ(q.timeRange.bitmap, QueryLazy);
  EXPECT_TRUE(q.field.empty() && q.tagNames.empty() && q.tagValues.empty() && q.rpName.empty());
  EXPECT_TRUE(q.timeRange.start.IsZero() && q.timeRange.stop.IsZero() && q.timeRange.step == 0ns);
  EXPECT_FALSE(q.desc);
  EXPECT_EQ(q.limit, 0u);
  EXPECT_EQ(FromJson("{}"), q);
  EXPECT_EQ(FromJson("null"), q);
}

TEST(TsdbQuery, JsonLimitAndPage) {
  // Keys match whatever their case. The page is accepted here because a limit comes with it, and
  // the decoded query is still expected to read -1 in its page member.
  Query q = FromJson(R"({"limit": 10, "PAGE": 2})");
  EXPECT_EQ(q.limit, 10u);
  EXPECT_EQ(q.page, -1);
  // Page 3 without a limit is refused, while page 0 without one passes and leaves the query
  // unpaged.
  EXPECT_EQ(JsonError(R"({"Page": 3})"), "'page' option must specify a limit value");
  EXPECT_EQ(FromJson(R"({"Page": 0})").page, -1);
  // Keys differing only in case: the later one holds; unknown keys and null are ignored.
  EXPECT_EQ(FromJson(R"({"Limit": 5, "LIMIT": 7, "other": [1, {"x": 2}], "Field": null})").limit, 7u);
}

// The decoder's own message arrives wrapped in a common prefix, which the loop adds to each
// expected text. The messages for the bad time and the lone brace are taken from the parsers
// themselves, so their wording is not fixed here. The last case opens 101 arrays, one level more
// than the limit of 100.
TEST(TsdbQuery, JsonDecodingFailures) {
  const struct {
    std::string text;
    std::string decoder;
  } cases[] = {
      {R"({"Limit": -1})", "Limit must be a non-negative whole number, not -1"},
      {R"({"Limit": 2.5})", "Limit must be a non-negative whole number, not 2.5"},
      {R"({"Desc": "yes"})", R"(Desc must be a boolean, not "yes")"},
      {R"({"Start": "yesterday"})", "Start: " + zerra::Time::ParseRFC3339("yesterday").error().Message()},
      {R"({"TagNames": "a"})", R"(TagNames must be an array of texts, not "a")"},
      {R"([1])", "the query must be a JSON object, not [1]"},
      {"{", json::ParseOrdered("{").error().Message()},
      {std::string(101, '[') + std::string(101, ']'), "JSON nested deeper than 100 levels"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(JsonError(tc.text), "query json format is not valid, err=(" + tc.decoder + ")");
}

// A tag value is a text or an array of texts. An array inside an array, a number, or more values
// than names is an error.
TEST(TsdbQuery, JsonTags) {
  const std::string tagType = "tag value only supports 'string' or '[]string' type";
  EXPECT_EQ(JsonError(R"({"TagNames": ["a"], "TagValues": [["x","y"]]})"), tagType);
  EXPECT_EQ(JsonError(R"({"TagNames": ["a"], "TagValues": [5]})"), tagType);
  EXPECT_EQ(JsonError(R"({"TagNames": ["a"], "TagValues": ["x", "y"]})"),
            "2 tag values for 1 tag names: every value needs a name");

  // Surplus names are no error: they are dropped. With names a and b and the single value x, only
  // the pair a/x remains, and values without any name list are ignored.
  Query none = FromJson(R"({"TagValues": ["x"]})");
  EXPECT_TRUE(none.tagNames.empty() && none.tagValues.empty());
  Query one = FromJson(R"({"TagNames": ["a","b"], "TagValues": ["x"]})");
  EXPECT_EQ(one.tagNames, std::vector<std::string>{"a"});
  EXPECT_EQ(one.tagValues, std::vector<json::Value>{"x"});
}

TEST(TsdbQuery, JsonEveryMember) {
  Query q = FromJson(
      R"({"Start": "2024-03-15T09:07:00.5+02:00", "Stop": null, "Step": "90m", "RP": "r", "Desc": true,
          "field": "cpu"})");
  // The text's offset is taken off to get the instant, 09:07:00.5 at +02:00 being 07:07:00.5 UTC,
  // and is also kept, as 7200 seconds. The null Stop counts as not given.
  EXPECT_EQ(q.timeRange.start, zerra::Time::Date(2024, 3, 15, 7, 7, 0, 500000000));
  EXPECT_EQ(q.timeRange.start.Offset(), 7200);
  EXPECT_EQ(q.timeRange.bitmap, 5);
  EXPECT_EQ(q.timeRange.step, 5400s);
  EXPECT_EQ(q.rpName, "r");
  EXPECT_TRUE(q.desc);
  EXPECT_EQ(q.field, "cpu");
  EXPECT_EQ(q.page, -1);
  EXPECT_EQ(JsonError(R"({"Step": "90x"})"), "not set date unit or wrong date unit format(d/h/m/s)");
}

TEST(TsdbQuery, Tags) {
  const std::string tagType = "tag value only supports 'string' or '[]string' type";
  Query q = NewQuery();
  // Pairs are added in order until one fails, so a/x stays in the query although the number 5
  // after it is refused.
  EXPECT_EQ(q.AddTags({"a", "b", "c"}, {"x", 5}).Message(), tagType);
  EXPECT_EQ(q.tagNames, std::vector<std::string>{"a"});
  EXPECT_EQ(q.tagValues, std::vector<json::Value>{"x"});
  // The count is compared before anything is added: y could have been paired with d, yet the query
  // still has one tag.
  EXPECT_EQ(q.AddTags({"d"}, {"y", "z"}).Message(), "2 tag values for 1 tag names: every value needs a name");
  EXPECT_EQ(q.tagNames.size(), 1u);
  EXPECT_EQ(q.AddTag("n", json::Value{"x", 1}).Message(), tagType);

  // A repeated name is appended and not replaced. Names and values are parallel lists, so the two
  // entries for h keep their own values at the same positions.
  Query h = NewQuery();
  ASSERT_FALSE(h.AddTag("h", json::Value{"a", "b"}));
  ASSERT_FALSE(h.AddTag("h", "c"));
  EXPECT_EQ(h.tagNames, (std::vector<std::string>{"h", "h"}));
  EXPECT_EQ(h.tagValues, (std::vector<json::Value>{json::Value{"a", "b"}, "c"}));

  Query d = NewQuery();
  ASSERT_FALSE(d.AddTags({"a", "b"}, {"1", "2"}));
  EXPECT_EQ(d.DeleteTag("zz").Message(), "tag name(zz) do not exist");
  // Deletion also goes in order and stops at the first unknown name: a is gone, zz fails, and b is
  // never reached.
  EXPECT_EQ(d.DeleteTags({"a", "zz", "b"}).Message(), "tag name(zz) do not exist");
  EXPECT_EQ(d.tagNames, std::vector<std::string>{"b"});
  EXPECT_EQ(d.tagValues, std::vector<json::Value>{"2"});
}

TEST(TsdbQuery, Step) {
  const struct {
    const char* text;
    std::chrono::nanoseconds step;
  } good[] = {{"90m", 5400s}, {"-2h", -7200s}, {"0s", 0s}, {"+1d", 86400s}};
  // A sign is allowed, and a step of zero still counts as set: the flag, not the value, tells
  // whether a step was given.
  for (const auto& tc : good) {
    Query q = NewQuery();
    ASSERT_FALSE(q.SetStep(tc.text)) << tc.text;
    EXPECT_EQ(q.timeRange.step, tc.step) << tc.text;
    EXPECT_EQ(q.timeRange.bitmap, kStepSet) << tc.text;
  }

  const std::string unit = "not set date unit or wrong date unit format(d/h/m/s)";
  // The unit is judged before the number: "10" ends in no known unit, while "m" has a unit but no
  // digits. The two range errors differ: the digits of 200000000d can be read, but about 1.7e22
  // nanoseconds do not fit 64 bits, whereas the twenty nines do not fit as a number at all.
  const struct {
    const char* text;
    std::string err;
  } bad[] = {
      {"1D", unit},
      {"10", unit},
      {"m", R"(cannot read a whole number from "m")"},
      {"+-5m", R"(cannot read a whole number from "+-5m")"},
      {"", "the step is empty: want a whole number followed by d, h, m or s"},
      {"200000000d", R"(the step "200000000d" is out of range)"},
      {"99999999999999999999s", R"(the number in "99999999999999999999s" is out of range)"},
  };
  // The query starts with a valid step of one hour, so that a failing call that had cleared or
  // half written the step would show up in the comparison.
  for (const auto& tc : bad) {
    Query q = NewQuery();
    ASSERT_FALSE(q.SetStep("1h"));
    const Query before = q;
    EXPECT_EQ(q.SetStep(tc.text).Message(), tc.err) << tc.text;
    EXPECT_EQ(q, before) << tc.text;
  }

  // Resetting must clear both the step and its flag, or the query would differ from a fresh one.
  Query r = NewQuery();
  ASSERT_FALSE(r.SetStep("5m"));
  r.ResetStep();
  EXPECT_EQ(r, NewQuery());
}

TEST(TsdbQuery, TimeStringToSeconds) {
  EXPECT_EQ(timeStringToSeconds("2d").value(), 172800);
  EXPECT_EQ(timeStringToSeconds("-30m").value(), -1800);
  EXPECT_EQ(timeStringToSeconds("5x").error().Message(),
            "not support unit in time, choose[s, m, h, d] for your time");
  EXPECT_EQ(timeStringToSeconds("xs").error().Message(), R"(cannot read a whole number from "xs")");
  EXPECT_FALSE(timeStringToSeconds("").has_value());
}

// A refused page leaves the earlier value in place.
TEST(TsdbQuery, PageAndBounds) {
  Query q = NewQuery();
  ASSERT_FALSE(q.SetPage(2));
  EXPECT_EQ(q.SetPage(-1).Message(), "the value of page cannot be less than 0");
  EXPECT_EQ(q.page, 2);

  // The bitmap follows the bounds: with both set it is a range, and resetting the start turns it
  // into a query up to the stop, which itself is kept.
  Query b = NewQuery();
  b.SetStart(zerra::Time::FromUnix(100));
  b.SetStop(zerra::Time::FromUnix(200));
  EXPECT_EQ(b.timeRange.bitmap, QueryRange);
  b.ResetStart();
  EXPECT_EQ(b.timeRange.bitmap, QueryToEnd);
  EXPECT_TRUE(b.timeRange.start.IsZero());
  EXPECT_EQ(b.timeRange.stop, zerra::Time::FromUnix(200));
}

TEST(TsdbResult, LimitAndReverse) {
  Samples s;
  s.Values = {{1, 1}, {2, 2}, {3, 3}};
  Samples beyond = s;
  limit(beyond, 3);
  EXPECT_EQ(beyond.Values.size(), 3u);
  limit(beyond, 100);
  EXPECT_EQ(beyond.Values.size(), 3u);
  Samples empty = s;
  limit(empty, 0);
  EXPECT_TRUE(empty.Values.empty());
  reverse(empty);
  EXPECT_TRUE(empty.Values.empty());

  // The order of the two calls matters: 1, 2, 3 is reversed to 3, 2, 1 and then cut to 3, 2.
  // Cutting first would have kept 1 and 2.
  QueryResult r;
  r.Results["cpu"]["k"] = s;
  reverse(r);
  limit(r, 2);
  ASSERT_EQ(r.Results["cpu"]["k"].Values.size(), 2u);
  EXPECT_EQ(r.Results["cpu"]["k"].Values[0].Timestamp, 3);

  PivotQueryResult rows = {{{"a", 1}}, {{"a", 2}}, {{"a", 3}}};
  reverse(rows);
  limit(rows, 1);
  EXPECT_EQ(rows, (PivotQueryResult{{{"a", 3}}}));
  PivotQueryResult none;
  reverse(none);
  limit(none, 5);
  EXPECT_TRUE(none.empty());
}

// UTC+2 named ABC: a rule that needs no zone database.
class LocalZone : public ::testing::Test {
 protected:
  // The old value is copied because setenv may invalidate the pointer from getenv. In a POSIX zone
  // rule the sign counts westward, so ABC-2 lies two hours ahead of UTC. The C library takes up
  // the change on tzset.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "ABC-2", 1);
    tzset();
  }
  // A variable that was absent is removed again and not set to an empty text, which would be a
  // different setting.
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, TextForms) {
  EXPECT_EQ(String(Time{1000}), "1, 1970-01-01 02:00:01 +0200 ABC");
  EXPECT_EQ(String(Time{1500}), "1.5, 1970-01-01 02:00:01.5 +0200 ABC");
  // Minus 1500 ms is split into -1 s and -500 ms, both counted back from the epoch, which gives
  // 23:59:58.5 UTC and 01:59:58.5 in this zone.
  EXPECT_EQ(String(Time{-1500}), "-1.5, 1970-01-01 01:59:58.5 +0200 ABC");
  EXPECT_EQ(String(RetentionPolicy{.Duration = "1h", .Name = "x", .Replicas = 1}),
            "rpx config data last 1h on 1 replica");
  EXPECT_EQ(String(SamplePoint{1500, 2.5}), "2.5 @[1.5, 1970-01-01 02:00:01.5 +0200 ABC]");
  EXPECT_EQ(String(SamplePoint{5000, "up"}), "up @[5, 1970-01-01 02:00:05 +0200 ABC]");

  Samples s;
  s.Tags = {{"host", "a"}};
  s.Values = {{1000, 1}, {2000, 2}};
  const std::string series =
      "\nTags[host: a] =>\n1 @[1, 1970-01-01 02:00:01 +0200 ABC]\n2 @[2, 1970-01-01 02:00:02 +0200 ABC]";
  EXPECT_EQ(String(s), series);
  // The series key k does not appear in the text, only the field name and the series itself.
  QueryResult r;
  r.Results["cpu"]["k"] = s;
  EXPECT_EQ(String(r), "\nfield: cpu" + series);

  EXPECT_EQ(zerra::Time::FromUnix(0, 123456789).LocalString(), "1970-01-01 02:00:00.123456789 +0200 ABC");
}

TEST_F(LocalZone, TimesAtTheLimitsAndLongFractions) {
  // At the limits the seconds pass through a double, which near 9.2e15 holds only even whole
  // numbers, so ...775.808 prints as ...776. The calendar part is computed in integers and keeps
  // its milliseconds.
  const std::pair<Time, const char*> texts[] = {
      {INT64_MIN, "-9223372036854776, -292275055-05-16 18:47:04.192 +0200 ABC"},
      {INT64_MAX, "9223372036854776, 292278994-08-17 09:12:55.807 +0200 ABC"},
      {-1, "-0.001, 1970-01-01 01:59:59.999 +0200 ABC"},
  };
  for (const auto& [t, want] : texts) EXPECT_EQ(String(t), want) << t;

  // Fraction digits past the ninth are dropped, in points and in queries alike.
  const std::pair<const char*, int64_t> stamps[] = {
      {"2024-03-15T09:07:00.1234567891Z", 1710493620123456789},
      {"2024-03-15T09:07:00.000000000999999Z", 1710493620000000000},
      {"1969-12-31T23:59:59.99999999999+00:00", -1},
  };
  // Each text goes through both decoders, which must agree. The last one shows cutting as opposed
  // to rounding: .99999999999 becomes .999999999, one nanosecond before the epoch, where rounding
  // would give 0.
  for (const auto& [text, ns] : stamps) {
    auto p = Point::FromJson(json::Value{{"timestamp", text}, {"fields", {{"v", 1}}}});
    ASSERT_TRUE(p) << text << ": " << p.error().Message();
    EXPECT_EQ(p->Timestamp.UnixNano(), ns) << text;
    auto q = NewQueryFromJsonBytes(std::string(R"({"Start": ")") + text + R"("})");
    ASSERT_TRUE(q) << text << ": " << q.error().Message();
    EXPECT_EQ(q->timeRange.start.UnixNano(), ns) << text;
  }
}

TEST(TsdbPoint, JsonForm) {
  Point p = NewPoint();
  p.SetMeasurement("cpu");
  p.AddTags({{"host", "a"}, {"dc", "x"}});
  p.AddFields({{"v", 1.5}, {"up", true}});
  p.SetTime(zerra::Time::Date(2024, 3, 15, 9, 7, 0, 5, 3600));
  p.SetRPName("week");
  // The outer members keep the order in which they are written, while tags and fields come out
  // sorted by name because they are stored in maps.
  const json::OrderedValue j = p.ToJson();
  EXPECT_EQ(json::Marshal(j),
            R"({"measurement":"cpu","tags":{"dc":"x","host":"a"},"fields":{"up":true,"v":1.5},)"
            R"("timestamp":"2024-03-15T09:07:00.000000005+01:00","rpname":"week"})");
  // Equality of points also compares the time's offset, so the round trip must bring back +01:00
  // and not merely the same instant.
  auto back = Point::FromJson(json::Value::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);

  p.DeleteTags({"dc", "none"});
  p.DeleteFields({"up"});
  p.ResetTime();
  p.ResetRPName();
  p.ResetMeasurement();
  EXPECT_EQ(p.Tags.size(), 1u);
  EXPECT_EQ(p.Fields.size(), 1u);
  EXPECT_TRUE(p.Timestamp.IsZero() && p.RPName.empty() && p.Measurement.empty());
  // Tag values are not converted: the number 1 makes the whole point fail.
  EXPECT_FALSE(Point::FromJson(json::Value::parse(R"({"tags": {"a": 1}})")).has_value());
}

}  // namespace
}  // namespace zerra::tsdb
