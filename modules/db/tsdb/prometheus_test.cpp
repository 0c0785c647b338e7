// The "prometheus" backend against a real prometheus, and against a canned
// server for the answers a real one cannot be made to give.
#include "modules/db/tsdb/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <snappy.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "modules/db/tsdb/remote_write.pb.h"
#include "modules/db/tsdb/tsdb.h"
#include "testing/fixture/server.h"
#include "testing/fixture/shared_server.h"

namespace zerra::tsdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The selector built when a query has neither field nor tags; the deletion test also tries it as a
// collection name.
const char kAll[] = R"({__name__=~".+"})";

// Records what the provider's client sends.
class Sent {
 public:
  // The callback keeps a pointer to this object, so it must outlive the client that calls it.
  http::Observer Observer() {
    return [this](const http::Request& r) {
      // Requests can come from several threads at once, as in the test with eight of them.
      std::lock_guard lock(mu_);
      reqs_.push_back(r);
    };
  }
  std::vector<http::Request> Take() {
    std::lock_guard lock(mu_);
    // Empties the record as it returns it, so each call yields just what was sent since the one
    // before.
    return std::exchange(reqs_, {});
  }

 private:
  std::mutex mu_;
  std::vector<http::Request> reqs_;
};

std::string Param(const http::Request& r, const std::string& key) {
  for (const auto& [k, v] : r.form) {
    if (k == key) return v;
  }
  // A marker, so that a missing parameter differs from one sent empty.
  return "<none>";
}

// With the default time the point has a zero timestamp, which the backend replaces by its clock's
// time.
Point Pt(std::map<std::string, std::string> tags, std::map<std::string, json::Value> fields,
         zerra::Time t = zerra::Time()) {
  Point p;
  p.Tags = std::move(tags);
  p.Fields = std::move(fields);
  p.Timestamp = t;
  return p;
}

// NewQuery's defaults give an instant query without paging; tests add the range, page or limit
// they need.
Query Q(std::string field, std::vector<std::pair<std::string, json::Value>> tags = {}) {
  Query q = NewQuery();
  q.field = std::move(field);
  for (auto& [k, v] : tags) EXPECT_FALSE(q.AddTag(k, v));
  return q;
}

// Real time, because a real server refuses samples that lie too far behind those it already holds.
zerra::Time Now() {
  return Clock::Real().Now();
}

class PrometheusTest : public zerra::testing::SharedServerTest<zerra::testing::PrometheusSpec> {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it must be checked
    // before server() is used.
    if (HasFatalFailure()) return;
    Open(server().address(), &Clock::Real());
  }

  // Replaces the three handles by new ones for the given address and clock; a test may call it
  // again to swap either. The names "ignored" have no effect on this backend.
  void Open(const std::string& address, const Clock* clock) {
    dbconfig::DBConf conf;
    conf.DBType = "prometheus";
    conf.Url = address;
    auto p = initProm(true, conf, {.clock = clock, .observer = sent_.Observer()});
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = *p;
    db_ = *provider_->ConnectDB("ignored", true);
    coll_ = *db_->createCollection("ignored", nullptr, true);
    // Drops the probe that initProm sent, so tests count requests from zero.
    sent_.Take();
  }

  Err Write(const std::vector<Point>& pts) {
    // The references point into pts, which lives until the write returns.
    std::vector<const Point*> refs;
    for (const auto& p : pts) refs.push_back(&p);
    return db_->addDataPoints(refs, true);
  }

  // Declared before the handles and so destroyed after them, since the client's observer points
  // here.
  Sent sent_;
  std::shared_ptr<dbProviderHandle> provider_;
  std::shared_ptr<dbHandle> db_;
  std::shared_ptr<collectionHandle> coll_;
};

TEST_F(PrometheusTest, EveryFieldBecomesASeriesWithTheTagsAtThePointsMilliseconds) {
  // The added 1.5 ms put the sample slightly ahead of now, which is why the range below ends one
  // second after t.
  const zerra::Time t = Now().Add(std::chrono::microseconds(1500));  // sub-millisecond part dropped
  ASSERT_FALSE(db_->addDataPoint(Pt({{"host", "a"}}, {{"cpu", 1.5}, {"mem", int64_t{7}}}, t), true));
  // A range answer carries the samples' own times (an instant one carries the evaluation time).
  Query q = Q("", {{"host", "a"}});
  q.SetStart(t.Add(-std::chrono::seconds(60)));
  q.SetStop(t.Add(std::chrono::seconds(1)));
  const auto got = coll_->findDataPoints(q, true);
  ASSERT_TRUE(got) << got.error().Message();
  // Both fields come back as metrics of their own because the query names a tag and no field.
  ASSERT_EQ(got->Results.size(), 2u);
  for (const auto& [name, value] : {std::pair{"cpu", 1.5}, std::pair{"mem", 7.0}}) {
    const Matrix& m = got->Results.at(name);
    ASSERT_EQ(m.size(), 1u) << name;
    // The key holds the tags without __name__, which has moved to the outer map.
    const Samples& s = m.at(R"({"host":"a"})");
    EXPECT_EQ(s.Tags, (std::map<std::string, std::string>{{"host", "a"}}));
    ASSERT_EQ(s.Values.size(), 1u);
    EXPECT_EQ(s.Values[0].Timestamp, t.UnixMilli());
    // The integer 7 comes back as 7.0, since a sample's value is a double.
    EXPECT_EQ(s.Values[0].Value, value);
  }
}

TEST_F(PrometheusTest, BadNamesAndValueTypesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    Point pt;
    const char* err;  // empty: accepted
  };
  // Covers the three checks of a write: metric names, label names and values, and value types. The
  // accepted rows matter as much: a single leading underscore, multi-byte text and the largest
  // unsigned integer must all pass.
  const Case cases[] = {
      {Pt({}, {{"1cpu", 1.0}}), "invalid metrics name"},
      {Pt({}, {{"a.b", 1.0}}), "invalid metrics name"},
      {Pt({}, {{"a-b", 1.0}}), "invalid metrics name"},
      {Pt({{"host-name", "x"}}, {{"ok_v", 1.0}}), "invalid label name"},
      {Pt({{"__name__", "other_v"}}, {{"ok_v", 1.0}}),
       "invalid label name \"__name__\": names beginning with \"__\" are reserved for the server"},
      {Pt({{"__x", "y"}}, {{"ok_v", 1.0}}),
       "invalid label name \"__x\": names beginning with \"__\" are reserved for the server"},
      {Pt({{"host", "a\xff"}}, {{"ok_v", 1.0}}), "invalid value of label \"host\": not valid UTF-8"},
      {Pt({{"host", "\xc0\xaf"}}, {{"ok_v", 1.0}}), "invalid value of label \"host\": not valid UTF-8"},
      {Pt({{"host", "\xed\xa0\x80"}}, {{"ok_v", 1.0}}), "invalid value of label \"host\": not valid UTF-8"},
      {Pt({{"_host", "caf\xc3\xa9 \xf0\x9f\x99\x82"}}, {{"ok_v", 1.0}}), ""},
      {Pt({}, {{"ok_v", json::Value(uint64_t{7})}}), ""},
      {Pt({}, {{"ok_v", json::Value(UINT64_MAX)}}), ""},
      {Pt({}, {{"ok_v", "text"}}), "invalid type of metrics value"},
      {Pt({}, {{"ok_v", true}}), "invalid type of metrics value"},
      {Pt({}, {{"ok_v", nullptr}}), "invalid type of metrics value"},
      {Pt({}, {{"ok_v", json::Value::array()}}), "invalid type of metrics value"},
      {Pt({}, {{"ok_v", json::Value::object()}}), "invalid type of metrics value"},
      {Pt({}, {{"int_v", int64_t{-3}}}), ""},
      {Pt({}, {{"dbl_v", 2.5}}), ""},
  };
  for (const auto& c : cases) {
    const Point good = Pt({}, {{"good_v", 1.0}});
    Err e = Write({good, c.pt});  // a good point first: nothing of a failed batch is sent
    // Taken before the checks, so the request count belongs to the batch and not to the single
    // write that follows.
    const auto sent = sent_.Take();
    if (*c.err) {
      EXPECT_EQ(e.Message(), c.err);
      EXPECT_TRUE(sent.empty());
      // The same point alone through the collection handle must give the same error, again without
      // a request.
      EXPECT_EQ(coll_->addDataPoint(c.pt, true).Message(), c.err);
      EXPECT_TRUE(sent_.Take().empty());
    } else {
      EXPECT_FALSE(e) << e.Message();
      // Two points, one request: a batch is not split.
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

// JSON text reads a non-negative integer as unsigned and a negative one as signed:
// both are numbers to the server.
TEST_F(PrometheusTest, IntegersFromJsonTextAreStoredWhateverTheirSign) {
  const zerra::Time t = Now();
  // The largest unsigned 64-bit integer has no exact double and rounds up to 2^64, written here as
  // 0x1p64.
  const std::pair<const char*, double> cases[] = {
      {"5", 5}, {"-5", -5}, {"0", 0}, {"18446744073709551615", 0x1p64}};
  std::vector<Point> pts;
  for (const auto& [text, want] : cases) {
    // The number's text is used as a tag as well, which makes each case a series of its own;
    // without it four samples would share one series and one millisecond.
    auto v = json::Parse(std::string(R"({"fields": {"js_v": )") + text + R"(}, "tags": {"in": ")" + text +
                         R"("}})");
    ASSERT_TRUE(v) << text;
    auto p = Point::FromJson(*v);
    ASSERT_TRUE(p) << text;
    // A fixed time for all of them, so one range query around t finds the four series.
    p->Timestamp = t;
    pts.push_back(*p);
  }
  ASSERT_FALSE(Write(pts));
  Query q = Q("js_v");
  q.SetStart(t.Add(-std::chrono::seconds(60)));
  q.SetStop(t.Add(std::chrono::seconds(1)));
  const auto got = coll_->findDataPoints(q, true);
  ASSERT_TRUE(got) << got.error().Message();
  for (const auto& [text, want] : cases) {
    const auto& m = got->Results.at("js_v");
    // Builds the series key the way the backend does, by marshalling the tags as an object.
    auto it = m.find(json::Marshal(json::Value{{"in", text}}));
    ASSERT_NE(it, m.end()) << text;
    ASSERT_EQ(it->second.Values.size(), 1u) << text;
    EXPECT_EQ(it->second.Values[0].Value, want) << text;
  }
}

TEST_F(PrometheusTest, APointWithoutFieldsSendsNothingAnEmptyBatchSendsOneRequest) {
  // The same lack of series is treated in two ways: a single point without fields skips the
  // request, while an empty batch sends one with no series in it.
  EXPECT_FALSE(db_->addDataPoint(Pt({{"host", "a"}}, {}), true));
  EXPECT_TRUE(sent_.Take().empty());
  EXPECT_FALSE(Write({}));
  const auto sent = sent_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v1/write");
  std::string raw;
  // The body must still be a valid snappy block that unpacks to a message, even though that
  // message is empty.
  ASSERT_TRUE(snappy::Uncompress(sent[0].body.data(), sent[0].body.size(), &raw));
  promwrite::WriteRequest wr;
  ASSERT_TRUE(wr.ParseFromString(raw));
  EXPECT_EQ(wr.timeseries_size(), 0);
}

TEST_F(PrometheusTest, AThreeDaysOldSampleIsRefusedWithTheServersStatusAndBody) {
  // The bounds come from the samples held: an empty server takes any first sample.
  ASSERT_FALSE(db_->addDataPoint(Pt({}, {{"old_v", 1.0}}), true));
  const zerra::Time old = Now().Add(-std::chrono::hours(72));
  // The full text is compared, down to the line break that ends the server's body, to show that
  // the body is passed on unchanged.
  EXPECT_EQ(db_->addDataPoint(Pt({}, {{"old_v", 1.0}}, old), true).Message(),
            "push data with remote write request got status code: 400, response body: out of bounds\n");
}

// Needs no server: the selector builders work on the query alone.
TEST(PromQLTest, Selectors) {
  struct Case {
    Query q;
    std::string exact, pattern;
  };
  // In the raw literals a backslash is a character of its own. The list x.y, z shows both layers
  // of escaping: the exact form guards the dot and then doubles the backslash, while the pattern
  // form leaves the dot as it is.
  const Case cases[] = {
      {Q(""), kAll, kAll},
      {Q("cpu"), "cpu{}", R"({__name__=~"cpu"})"},
      {Q("cpu", {{"host", "a"}, {"dc", json::Value::array({"x.y", "z"})}}), R"(cpu{host="a",dc=~"x\\.y|z"})",
       R"({host=~"a",dc=~"x.y|z",__name__=~"cpu"})"},
      {Q("", {{"t", "q\"b\\s\nl"}}), R"({t="q\"b\\s\nl"})", R"({t=~"q\"b\\s\nl"})"},
  };
  for (const auto& c : cases) {
    // The fallback text makes an unexpected error show up as a failed comparison.
    EXPECT_EQ(promql::ExactSelector(c.q).value_or("fail"), c.exact);
    EXPECT_EQ(promql::PatternSelector(c.q).value_or("fail"), c.pattern);
  }
  EXPECT_EQ(promql::ExactSelector(Q("a.b")).error().Message(), "invalid metrics name");
  EXPECT_EQ(promql::ExactSelector(Q("", {{"a-b", "x"}})).error().Message(), "invalid label name");
  // The pattern builder does not check the field, so a.b passes and the label name is what fails.
  EXPECT_EQ(promql::PatternSelector(Q("a.b", {{"a-b", "x"}})).error().Message(), "invalid label name");
  EXPECT_EQ(promql::PatternSelector(Q("a.b")).value_or("fail"), R"({__name__=~"a.b"})");
  // The tag lists are filled directly instead of through AddTag, so the type check in the selector
  // builder itself is reached.
  Query q = Q("cpu");
  q.tagNames = {"host"};
  q.tagValues = {json::Value(int64_t{3})};
  EXPECT_EQ(promql::ExactSelector(q).error().Message(),
            "unsupported tag type 'number', tags only support 'string' and '[]string' type");
}

TEST_F(PrometheusTest, SelectorsMatchExactlyTheGivenTexts) {
  // Holds the two characters that need escaping in a quoted string.
  const std::string tricky = "q\"b\\s";
  // Two hosts are decoys: qbs is the tricky text with its quote and backslash lost, and axb is
  // what a.b matches when its dot is read as a pattern.
  ASSERT_FALSE(Write({Pt({{"host", tricky}}, {{"sel_v", 1.0}}), Pt({{"host", "qbs"}}, {{"sel_v", 2.0}}),
                      Pt({{"host", "a.b"}}, {{"sel_v", 3.0}}), Pt({{"host", "axb"}}, {{"sel_v", 4.0}})}));
  sent_.Take();
  struct Case {
    Query q;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {Q("sel_v", {{"host", tricky}}), {tricky}},
      {Q("sel_v", {{"host", json::Value::array({"a.b"})}}), {"a.b"}},
      {Q("sel_v", {{"host", json::Value::array({"a.b", tricky})}}), {"a.b", tricky}},
  };
  for (const auto& c : cases) {
    const auto got = coll_->findDataPoints(c.q, true);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> hosts;
    for (const auto& [key, s] : got->Results.at("sel_v")) hosts.push_back(s.Tags.at("host"));
    // Results are ordered by the JSON key, in which quotes and backslashes are escaped, so the
    // host names are sorted on their own before comparing.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, c.hosts);
  }
  // A pattern list matches by pattern: a.b also accepts axb.
  const auto re = coll_->findDataPointsWithRegex(Q("sel_v", {{"host", json::Value::array({"a.b"})}}), true);
  ASSERT_TRUE(re) << re.error().Message();
  // Both a.b and axb, where the exact query above found a.b alone.
  EXPECT_EQ(re->Results.at("sel_v").size(), 2u);
  // Without field and tags every series is asked for.
  ASSERT_TRUE(coll_->findDataPoints(Q(""), true));
  const auto sent = sent_.Take();
  // Earlier queries of this test are recorded too, so the last request is the one to look at.
  EXPECT_EQ(Param(sent.back(), "query"), kAll);
}

TEST_F(PrometheusTest, RangeBitsChooseTheRequest) {
  // A clock that the test holds makes the time of an instant query comparable to the last digit.
  FakeClock clock(Now());
  // Opened again so that the handles use this clock. They keep a pointer to the local variable, so
  // they must not be used after this test's body.
  Open(server().address(), &clock);
  const zerra::Time stop = Now();
  // The extra half second shows the cut to whole seconds: the selector sent below says 90s.
  const zerra::Time start = stop.Add(-std::chrono::milliseconds(90500));
  ASSERT_FALSE(Write({Pt({}, {{"rng_v", 1.0}}, stop.Add(-std::chrono::seconds(20))),
                      Pt({}, {{"rng_v", 2.0}}, stop.Add(-std::chrono::seconds(10)))}));
  sent_.Take();

  Query q = Q("rng_v");
  q.SetStart(start);
  q.SetStop(stop);
  auto got = coll_->findDataPoints(q, true);
  ASSERT_TRUE(got) << got.error().Message();
  // Without tags the series key is {}.
  EXPECT_EQ(got->Results.at("rng_v").at("{}").Values.size(), 2u);
  auto sent = sent_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v1/query");
  EXPECT_EQ(Param(sent[0], "query"), "rng_v{}[90s]");
  EXPECT_EQ(Param(sent[0], "time"), stop.UTC().RFC3339Nano());
  EXPECT_EQ(Param(sent[0], "timeout"), "5s");

  ASSERT_FALSE(q.SetStep("5s"));
  got = coll_->findDataPoints(q, true);
  ASSERT_TRUE(got) << got.error().Message();
  // At least two, because the server evaluates at each 5 s step and repeats the latest sample
  // until a newer one appears.
  EXPECT_GE(got->Results.at("rng_v").at("{}").Values.size(), 2u);
  sent = sent_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v1/query_range");
  EXPECT_EQ(Param(sent[0], "start"), start.UTC().RFC3339Nano());
  EXPECT_EQ(Param(sent[0], "end"), stop.UTC().RFC3339Nano());
  // The step "5s" goes out as a plain number of seconds.
  EXPECT_EQ(Param(sent[0], "step"), "5");

  Query lazy = Q("rng_v");
  ASSERT_TRUE(coll_->findDataPoints(lazy, true));
  // With no range set, the evaluation time is the handle's clock.
  EXPECT_EQ(Param(sent_.Take().at(0), "time"), clock.Now().UTC().RFC3339Nano());

  // A range selector is a duration of signed 64-bit nanoseconds at the server: longer ones are refused
  // rather than cut, and the seconds are counted exactly however far apart the ends are.
  struct Span {
    // The rows step over the limit: a span of exactly 9223372036 seconds is sent, one second more
    // is refused, and a start one nanosecond later leaves 9223372035 whole seconds. The first row
    // begins at the zero time, a span far beyond what 64-bit nanoseconds can hold.
    zerra::Time start, stop;
    std::string want;  // the selector sent, or the error
  } spans[] = {
      {zerra::Time(), stop,
       "the time range of " + std::to_string(stop.Unix() - zerra::Time().Unix()) +
           " seconds is longer than prometheus takes (at most 9223372036 seconds)"},
      {zerra::Time::FromUnix(stop.Unix() - 9223372037, stop.Nanosecond()), stop,
       "the time range of 9223372037 seconds is longer than prometheus takes (at most 9223372036 seconds)"},
      {zerra::Time::FromUnix(stop.Unix() - 9223372036, stop.Nanosecond()), stop, "rng_v{}[9223372036s]"},
      {zerra::Time::FromUnix(stop.Unix() - 9223372036, stop.Nanosecond() + 1), stop, "rng_v{}[9223372035s]"},
      {stop.Add(-std::chrono::milliseconds(1500)), stop, "rng_v{}[1s]"},
  };
  for (const auto& c : spans) {
    Query s = Q("rng_v");
    s.SetStart(c.start);
    s.SetStop(c.stop);
    auto r = coll_->findDataPoints(s, true);
    const auto sent = sent_.Take();
    if (c.want.starts_with("rng_v")) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(sent.size(), 1u);
      // The text is compared as well as the result, because a span shortened on the way could
      // still return the same samples.
      EXPECT_EQ(Param(sent[0], "query"), c.want);
      const size_t held = c.want.ends_with("[1s]") ? 0 : 2;  // the two samples lie 10 s and 20 s back
      EXPECT_EQ(r->Results.contains("rng_v") ? r->Results.at("rng_v").at("{}").Values.size() : 0, held)
          << c.want;
    } else {
      // Counting goes through the same range check, so it must refuse with the same text.
      const auto n = coll_->countDataPoints(s, true);
      EXPECT_EQ(r ? "ok" : r.error().Message(), c.want);
      EXPECT_EQ(n ? "ok" : n.error().Message(), c.want);
      EXPECT_TRUE(sent.empty() && sent_.Take().empty());
    }
  }

  // The values that have no case of their own when the request is chosen; find and count both
  // report the number, and neither sends anything.
  for (QueryType bits : {2, 4, 5, 6}) {
    Query bad = Q("rng_v");
    bad.timeRange.bitmap = bits;
    EXPECT_EQ(coll_->findDataPoints(bad, true).error().Message(),
              "prometheus do not support query type(" + std::to_string(bits) + ")");
    EXPECT_EQ(coll_->countDataPoints(bad, true).error().Message(),
              "prometheus do not support query type(" + std::to_string(bits) + ")");
  }
  EXPECT_TRUE(sent_.Take().empty());
}

TEST_F(PrometheusTest, PagingIsRefusedByFindsOnly) {
  ASSERT_FALSE(db_->addDataPoint(Pt({}, {{"page_v", 1.0}}), true));
  Query q = Q("page_v");
  // Page 0 is the edge: it counts as a page, so the finds refuse it.
  ASSERT_FALSE(q.SetPage(0));
  EXPECT_EQ(coll_->findDataPoints(q, true).error().Message(),
            "prometheus does not support data paging at this time");
  EXPECT_EQ(coll_->findDataPointsWithRegex(q, true).error().Message(),
            "prometheus does not support data paging at this time");
  // Pivot queries and counts do not look at the page and answer as if none were set.
  EXPECT_EQ(coll_->findPivotDataPoints(q, true).value_or(PivotQueryResult{}).size(), 1u);
  EXPECT_EQ(coll_->countDataPoints(q, true).value_or(0), 1u);
}

TEST_F(PrometheusTest, NaNSamplesAreLeftOutButCounted) {
  const zerra::Time now = Now();
  // An ordinary NaN, not the special one by which Prometheus marks a series as stale, so the
  // server keeps it and returns it as a value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Host n has nothing but NaN and host k one real number, so the two show what happens to a
  // series that loses all its points.
  ASSERT_FALSE(Write({Pt({{"host", "n"}}, {{"nan_v", nan}}, now.Add(-std::chrono::seconds(2))),
                      Pt({{"host", "n"}}, {{"nan_v", nan}}, now.Add(-std::chrono::seconds(1))),
                      Pt({{"host", "k"}}, {{"nan_v", 1.0}}, now.Add(-std::chrono::seconds(1)))}));
  auto instant = coll_->findDataPoints(Q("nan_v"), true);
  ASSERT_TRUE(instant) << instant.error().Message();
  EXPECT_EQ(instant->Results.at("nan_v").size(), 1u);
  EXPECT_TRUE(instant->Results.at("nan_v").contains(R"({"host":"k"})"));
  // One current sample for each host, with the NaN of host n included.
  EXPECT_EQ(coll_->countDataPoints(Q("nan_v"), true).value_or(0), 2u);

  Query r = Q("nan_v");
  r.SetStart(now.Add(-std::chrono::seconds(60)));
  r.SetStop(now);
  auto matrix = coll_->findDataPoints(r, true);
  ASSERT_TRUE(matrix) << matrix.error().Message();
  // A range answer keeps the emptied series, where the instant one above dropped it; at() would
  // throw if the key were missing.
  EXPECT_TRUE(matrix->Results.at("nan_v").at(R"({"host":"n"})").Values.empty());
  EXPECT_EQ(matrix->Results.at("nan_v").at(R"({"host":"k"})").Values.size(), 1u);
  // Both NaN samples and the real one.
  EXPECT_EQ(coll_->countDataPoints(r, true).value_or(0), 3u);
  auto rows = coll_->findPivotDataPoints(r, true);
  ASSERT_TRUE(rows) << rows.error().Message();
  // NaN makes no row, so host k's single point remains.
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(coll_->countDataPoints(Q(""), true).error().Message(), "must specify a field");
}

TEST_F(PrometheusTest, DescAndLimitKeepTheNewestPoints) {
  const zerra::Time now = Now();
  std::vector<Point> pts;
  // Counts down so that each series is written oldest first; the values are 7, 8 and 9, with 9 the
  // newest.
  for (int i = 3; i >= 1; --i) {
    for (const char* host : {"a", "b"}) {
      pts.push_back(Pt({{"host", host}}, {{"dl_v", double(10 - i)}}, now.Add(-std::chrono::seconds(i))));
    }
  }
  ASSERT_FALSE(Write(pts));
  Query q = Q("dl_v");
  q.SetStart(now.Add(-std::chrono::seconds(60)));
  q.SetStop(now);
  q.SetDesc();
  // The same limit means two points for each series in the first result below, but two rows in
  // total in the pivot.
  q.SetLimit(2);
  auto got = coll_->findDataPoints(q, true);
  ASSERT_TRUE(got) << got.error().Message();
  for (const char* key : {R"({"host":"a"})", R"({"host":"b"})"}) {
    const auto& v = got->Results.at("dl_v").at(key).Values;
    ASSERT_EQ(v.size(), 2u);
    // Newest first, and 7 is cut off: the order is reversed before the limit is applied.
    EXPECT_EQ(v[0].Value, 9.0);
    EXPECT_EQ(v[1].Value, 8.0);
  }
  auto rows = coll_->findPivotDataPoints(q, true);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);  // host b's newest two: rows are by series key, then time
  EXPECT_EQ((*rows)[0].at("host"), "b");
  EXPECT_EQ((*rows)[0].at("dl_v"), 9.0);
  EXPECT_EQ((*rows)[1].at("dl_v"), 8.0);
}

TEST_F(PrometheusTest, APivotRowHoldsEveryMetricOfItsTagSetAndTime) {
  // Not a whole number of seconds back, so the row's time has to carry milliseconds.
  const zerra::Time t = Now().Add(-std::chrono::milliseconds(1250));
  ASSERT_FALSE(db_->addDataPoint(Pt({{"host", "pv"}}, {{"pv_cpu", 1.5}, {"pv_mem", int64_t{7}}}, t), true));
  Query q = Q("", {{"host", "pv"}});
  // A start without a stop gives an instant query at that moment, so the answer's time is the
  // sample's own.
  q.SetStart(t);
  auto rows = coll_->findPivotDataPoints(q, true);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto ms = t.UnixMilli();
  // The matcher wants exactly these entries in the order of the map's keys, so a leftover __name__
  // would fail the test.
  EXPECT_THAT((*rows)[0],
              ElementsAre(Pair("host", "pv"), Pair("pv_cpu", 1.5), Pair("pv_mem", 7.0),
                          Pair("time", zerra::Time::FromUnix(ms / 1000, ms % 1000 * 1000000).LocalString())));
}

TEST_F(PrometheusTest, CountsSamplesOfAnInstantAnswerAndPointsOfAMatrix) {
  const zerra::Time now = Now();
  ASSERT_FALSE(Write({Pt({{"host", "a"}}, {{"cnt_v", 1.0}}, now.Add(-std::chrono::seconds(3))),
                      Pt({{"host", "a"}}, {{"cnt_v", 2.0}}, now.Add(-std::chrono::seconds(2))),
                      Pt({{"host", "b"}}, {{"cnt_v", 3.0}}, now.Add(-std::chrono::seconds(2)))}));
  // An instant answer holds the latest sample of each series, so host a counts once despite its
  // two samples.
  EXPECT_EQ(coll_->countDataPoints(Q("cnt_v"), true).value_or(0), 2u);
  Query r = Q("cnt_v");
  r.SetStart(now.Add(-std::chrono::seconds(60)));
  r.SetStop(now);
  // The range returns the stored samples: two of host a and one of host b.
  EXPECT_EQ(coll_->countDataPoints(r, true).value_or(0), 3u);
  // The same count asked for in JSON, narrowed to host b by its tag.
  EXPECT_EQ(
      coll_->countDataPointsFromJson(R"({"Field": "cnt_v", "TagNames": ["host"], "TagValues": ["b"]})", true)
          .value_or(0),
      1u);
}

TEST_F(PrometheusTest, FixedAnswersOfTheBackend) {
  const std::string rp =
      "prometheus do not support config rp in this way, please refer the option "
      "\"--storage.tsdb.retention.time\"";
  EXPECT_EQ(db_->addRetentionPolicies({}, true).Message(), rp);
  EXPECT_EQ(db_->deleteRetentionPolicies({}, true).Message(), rp);
  EXPECT_EQ(db_->getRetentionPolicies("x", true).error().Message(), rp);
  EXPECT_EQ(db_->findPivotDataPointsWithSyntax("up", true).error().Message(), "unsupported");
  EXPECT_EQ(coll_->findPivotDataPointsWithSyntax("up", true).error().Message(), "unsupported");
  EXPECT_EQ(coll_->findDataPointsBySyntax("up", true).error().Message(), "unsupported");
  EXPECT_EQ(provider_->DropDB("x", true).Message(), "unimplemented");
  // These answers are fixed in the code, so none of the calls may have reached the server.
  EXPECT_TRUE(sent_.Take().empty());
}

TEST_F(PrometheusTest, NothingListeningIsAConnectFailure) {
  dbconfig::DBConf conf;
  conf.DBType = "prometheus";
  const zerra::testing::ClosedPort closed;
  conf.Url = closed.address();
  auto p = initProm(true, conf);
  ASSERT_FALSE(p);
  // Just the prefix is compared, because the rest is the system's wording of the refused
  // connection.
  EXPECT_THAT(p.error().Message(), HasSubstr("connect failed, err="));
}

TEST_F(PrometheusTest, HandlesOutliveDisconnect) {
  ASSERT_FALSE(provider_->DisConnectDB(true));
  // The database and collection handles share the client by reference count, so clearing the
  // provider's members does not stop them; asking the provider for a new handle does fail.
  EXPECT_FALSE(db_->addDataPoint(Pt({}, {{"disc_v", 1.0}}), true));
  EXPECT_EQ(coll_->countDataPoints(Q("disc_v"), true).value_or(0), 1u);
  EXPECT_EQ(provider_->ConnectDB("x", true).error().Message(), "prometheus provider is disconnected");
}

TEST_F(PrometheusTest, DeleteCollectionRemovesOneMetricAndRefusesSelectors) {
  ASSERT_FALSE(db_->addDataPoint(Pt({{"host", "del"}}, {{"cpu", 1.0}, {"mem", 2.0}}), true));
  sent_.Take();
  // Taken as a selector this name would cover the whole server, so it must be refused before a
  // request goes out.
  EXPECT_EQ(db_->deleteCollection(kAll, true).Message(), "invalid metrics name");
  EXPECT_TRUE(sent_.Take().empty());
  // Both metrics are still there, which also sets the ground for the deletion below.
  EXPECT_GE(coll_->countDataPoints(Q("mem"), true).value_or(0), 1u);
  EXPECT_GE(coll_->countDataPoints(Q("cpu"), true).value_or(0), 1u);

  sent_.Take();
  ASSERT_FALSE(db_->deleteCollection("cpu", true));
  EXPECT_EQ(Param(sent_.Take().at(0), "match[]"), "cpu");
  // The fallback of 99 keeps a failed query from passing as an empty one.
  EXPECT_EQ(coll_->countDataPoints(Q("cpu"), true).value_or(99), 0u);
  EXPECT_GE(coll_->countDataPoints(Q("mem"), true).value_or(0), 1u);
}

TEST_F(PrometheusTest, EightThreadsWriteAndQueryOneProvider) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each series gets rising times of its own: two samples of one series in one
  // millisecond would be a conflict on the server.
  const zerra::Time base = Now().Add(-std::chrono::seconds(1));
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread takes handles of its own, so ConnectDB runs concurrently and all threads meet
      // in the one shared client.
      auto db = provider_->ConnectDB("x", true);
      auto coll = (*db)->createCollection("x", nullptr, true);
      for (int j = 0; j < 10; ++j) {
        // The thread number as a tag gives each thread its own series, and its ten points lie one
        // millisecond apart.
        const Point p = Pt({{"thread", std::to_string(i)}}, {{"mt_v", double(j)}},
                           base.Add(std::chrono::milliseconds(j)));
        // An error converts to true, so the counter rises on failure; it is atomic because eight
        // threads share it, and it is checked after the join.
        if ((*db)->addDataPoint(p, true)) ++failures;
        if (!(*coll)->findDataPoints(Q("mt_v", {{"thread", std::to_string(i)}}), true)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An instant count sees the latest sample of each of the eight series, not all eighty points.
  EXPECT_EQ(coll_->countDataPoints(Q("mt_v"), true).value_or(0), 8u);
}

// A server that gives set answers and records the write requests.
class CannedTest : public PrometheusTest {
 protected:
  // These two hide the base's suite functions of the same name, so no real server is started for
  // this class.
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  // Does not call the base SetUp, which needs the real server, but reuses Open with the canned
  // one's address.
  void SetUp() override {
    // Answers the probe of initProm; without it Open would fail to connect.
    srv_.Get("/api/v1/status/config", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","data":{"yaml":""}})", "application/json");
    });
    srv_.Post("/api/v1/write", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      writes_.push_back(req);
      // Success without a body, the status Prometheus itself gives for a write.
      res.status = 204;
    });
    srv_.Post("/api/v1/query", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while the test sets the answer, so both sides take
      // the lock.
      std::lock_guard lock(mu_);
      res.set_content(answer_, "application/json");
    });
    // Bound before the thread starts, so the port is known when the address is built.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });  // the bound socket queues early connections
    Open("127.0.0.1:" + std::to_string(port_), &Clock::Real());
  }
  void TearDown() override {
    // The client's pooled connections go first, so the server need not wait them out.
    coll_.reset();
    db_.reset();
    provider_.reset();
    // Must come before the join: listen_after_bind returns once the server is stopped.
    srv_.stop();
    // If binding failed in SetUp the thread was never started, and joining it would throw.
    if (thread_.joinable()) thread_.join();
  }
  void Answer(std::string a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
  std::vector<httplib::Request> writes_;
};

TEST_F(CannedTest, AWriteRequestCarriesTheHeadersAndASnappyBlock) {
  // The nanoseconds are cut to milliseconds, so the sample checked at the end has the time
  // 1700000000123.
  const zerra::Time t = zerra::Time::FromUnix(1700000000, 123456789);
  ASSERT_FALSE(db_->addDataPoint(Pt({{"host", "a"}}, {{"cpu", 1.5}}, t), true));
  std::lock_guard lock(mu_);
  // The probe is a GET to another path and is not recorded, so the one entry is the write.
  ASSERT_EQ(writes_.size(), 1u);
  const auto& req = writes_[0];
  EXPECT_EQ(req.path, "/api/v1/write");
  EXPECT_EQ(req.get_header_value("Content-Encoding"), "snappy");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(req.get_header_value("User-Agent"), "zerra");
  EXPECT_EQ(req.get_header_value("X-Prometheus-Remote-Write-Version"), "0.1.0");
  std::string raw;
  // Unpacking with the raw block function shows that the body is not in the framed format.
  ASSERT_TRUE(snappy::Uncompress(req.body.data(), req.body.size(), &raw));
  promwrite::WriteRequest wr;
  ASSERT_TRUE(wr.ParseFromString(raw));
  ASSERT_EQ(wr.timeseries_size(), 1);
  const auto& ts = wr.timeseries(0);
  // The metric name and the single tag; the name is a label like any other on the wire.
  ASSERT_EQ(ts.labels_size(), 2);
  EXPECT_EQ(ts.labels(0).name(), "__name__");
  EXPECT_EQ(ts.labels(0).value(), "cpu");
  EXPECT_EQ(ts.labels(1).name(), "host");
  EXPECT_EQ(ts.labels(1).value(), "a");
  ASSERT_EQ(ts.samples_size(), 1);
  EXPECT_EQ(ts.samples(0).value(), 1.5);
  EXPECT_EQ(ts.samples(0).timestamp(), 1700000000123);
}

TEST_F(CannedTest, AnswersThatCannotBeConverted) {
  struct Case {
    std::string answer, err;
  };
  // The vector and matrix rows each carry the other kind's member, "values" for "value" and the
  // reverse. The last row has an error in its body although the canned server answers with status
  // 200, so the body's status must decide.
  const Case cases[] = {
      {R"({"status":"success","warnings":["w1","w2"],"data":{"resultType":"vector","result":[]}})",
       R"(instant query occur warnings, promql: cnd{host="a"}, warnings: [w1 w2])"},
      {R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})",
       "type(scalar) is not support now"},
      {R"({"status":"success","data":{"resultType":"string","result":[1,"x"]}})",
       "type(string) is not support now"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"values":[[1,"2"]]}]}})",
       "cannot convert model.Value to model.Vector"},
      {R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"value":[1,"2"]}]}})",
       "cannot convert model.Value to model.Matrix"},
      {R"({"status":"error","errorType":"bad_data","error":"parse error"})", "parse error"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    // Find, count and pivot evaluate the query in the same way, so each bad answer must give all
    // three the same text.
    EXPECT_EQ(coll_->findDataPoints(Q("cnd", {{"host", "a"}}), true).error().Message(), c.err) << c.answer;
    EXPECT_EQ(coll_->countDataPoints(Q("cnd", {{"host", "a"}}), true).error().Message(), c.err);
    EXPECT_EQ(coll_->findPivotDataPoints(Q("cnd", {{"host", "a"}}), true).error().Message(), c.err);
  }
}

}  // namespace
}  // namespace zerra::tsdb
