// The "influxdbv1" backend against a real influxd; the statements are checked as
// the client's observer saw them.
#include "modules/db/tsdb/influxv1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "modules/db/tsdb/tsdb.h"
#include "testing/fixture/server.h"
#include "testing/fixture/shared_server.h"

namespace zerra::tsdb {
namespace {

using ::testing::ElementsAre;

// Fixed, whole-second time that reads back as 2024-03-15T09:07:00Z. It lies far in the past, so
// points stamped with it suit the default policy, which keeps data forever, but not a policy that
// keeps one hour.
const zerra::Time kT0 = zerra::Time::Date(2024, 3, 15, 9, 7, 0);

// Runs each test against a shared influxd through a provider whose observer records the HTTP
// requests. A test acts on the handles, then calls Sent() to compare the statements that went out,
// and reads the data back to see what the server made of them. Databases live on the shared
// server, so each test picks its own names. An Err is true on failure while a Result is true on
// success, hence ASSERT_FALSE after writes and ASSERT_TRUE after reads.
class Influxv1Test : public zerra::testing::SharedServerTest<zerra::testing::InfluxdSpec> {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on to use a server that did not start.
    if (HasFatalFailure()) return;
    dbconfig::DBConf conf;
    conf.DBType = "influxdbv1";
    conf.Url = server().address();
    // The observer appends under the mutex because requests may come from several threads at once.
    // It also sees the ping made during the init, but Sent() leaves that out, as it is neither a
    // write nor a statement.
    auto p = initInfluxv1(true, conf, [this](const http::Request& r) {
      std::lock_guard lock(mu_);
      sent_.push_back(r);
    });
    ASSERT_TRUE(p) << p.error().Message();
    provider_ = *p;
  }

  // A failed connect marks the test as failed without stopping it and yields null.
  std::shared_ptr<dbHandle> Connect(const std::string& name) {
    auto db = provider_->ConnectDB(name, false);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? *db : nullptr;
  }
  // Sends no statement and does not need the measurement to exist, so the next Sent() starts with
  // whatever the test does on the handle. The result is dereferenced unchecked.
  std::shared_ptr<collectionHandle> Coll(const std::shared_ptr<dbHandle>& db, const std::string& name) {
    return *db->createCollection(name, nullptr, false);
  }

  // The statements (q) of the query requests and "write rp=..." for the writes, then forgotten.
  std::vector<std::string> Sent() {
    // Taking the lock and clearing the list in one go means each call returns only the requests
    // since the previous one. A bare Sent() therefore serves to discard the setup traffic.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : sent_) {
      if (r.path == "/write") {
        // Stays empty when the request has no rp parameter, so a write to the default policy is
        // listed as "write rp=" with nothing after it.
        std::string rp;
        for (const auto& [k, v] : r.params) {
          if (k == "rp") rp = v;
        }
        out.push_back("write rp=" + rp);
      }
      for (const auto& [k, v] : r.form) {
        if (k == "q") out.push_back(v);
      }
    }
    sent_.clear();
    return out;
  }

  // Leaves Measurement unset: a collection writes under its own name, and tests that write through
  // the database handle fill it in themselves. An empty rp means the default policy.
  static Point Pt(std::map<std::string, std::string> tags, std::map<std::string, json::Value> fields,
                  zerra::Time t, std::string rp = "") {
    Point p;
    p.Tags = std::move(tags);
    p.Fields = std::move(fields);
    p.Timestamp = t;
    p.RPName = std::move(rp);
    return p;
  }

  std::shared_ptr<dbProviderHandle> provider_;
  std::mutex mu_;
  std::vector<http::Request> sent_;
};

// Each connect lists the databases first and creates only a name that is absent from the list. The
// create statement quotes every name, while "on" quotes just those that are not plain identifiers,
// such as my-db.
TEST_F(Influxv1Test, ConnectCreatesAMissingDatabaseOnce) {
  Connect("conn1");
  EXPECT_THAT(Sent(), ElementsAre("show databases", "create database \"conn1\""));
  Connect("conn1");
  EXPECT_THAT(Sent(), ElementsAre("show databases"));

  auto db = Connect("my-db");
  EXPECT_THAT(Sent(), ElementsAre("show databases", "create database \"my-db\""));
  ASSERT_TRUE(Coll(db, "cpu")->findDataPoints(NewQuery(), false));
  EXPECT_EQ(Sent().at(0), "show tag keys on \"my-db\" from cpu");
}

TEST_F(Influxv1Test, RetentionPolicies) {
  auto db = Connect("d");
  Sent();
  auto list = db->getRetentionPolicies("d", false);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(Sent(), ElementsAre("SHOW RETENTION POLICIES ON d"));
  ASSERT_EQ(list->size(), 1u);
  // The policy the server itself gives a new database: duration 0s keeps data forever, and 168h is
  // a shard group of seven days.
  EXPECT_EQ((*list)[0], (RetentionPolicy{"0s", "168h0m0s", "autogen", 1, ""}));

  // An empty shard duration leaves the clause out of the statement, so the server picks one. Each
  // policy becomes a statement of its own, in list order.
  ASSERT_FALSE(db->addRetentionPolicies({{"1h", "", "p", 1, ""}, {"2d", "1d", "p2", 1, ""}}, false));
  EXPECT_THAT(
      Sent(),
      ElementsAre("create retention policy \"p\" on \"d\" duration 1h replication 1",
                  "create retention policy \"p2\" on \"d\" duration 2d replication 1 shard duration 1d"));

  // The server answers a clash inside its reply; the loop stops there.
  Err e = db->addRetentionPolicies({{"1h", "1d", "p", 1, ""}}, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "retention policy duration must be greater than the shard duration");
  EXPECT_THAT(
      Sent(),
      ElementsAre("create retention policy \"p\" on \"d\" duration 1h replication 1 shard duration 1d"));
  // The stored p lasts 1h, so asking for 2h is a clash. InfluxDB accepts a create that is
  // identical to the existing policy, so the differing duration is what makes this fail.
  e = db->addRetentionPolicies({{"2h", "", "p", 1, ""}, {"1h", "", "p3", 1, ""}}, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "retention policy already exists");
  EXPECT_EQ(Sent().size(), 1u);  // p3 not sent

  // A duration that would carry another statement is refused before anything is sent.
  Connect("x");
  Sent();
  // The valid entry comes first on purpose: it is not sent either, which shows that the whole list
  // is checked before the loop starts sending.
  e = db->addRetentionPolicies(
      {{"1h", "", "ok", 1, ""}, {"1h replication 1; drop database \"x\"", "", "q", 1, ""}}, false);
  EXPECT_TRUE(e);
  e = db->addRetentionPolicies({{"1h", "1d; drop database \"x\"", "q", 1, ""}}, false);
  EXPECT_TRUE(e);
  EXPECT_TRUE(Sent().empty());
  Connect("x");
  EXPECT_THAT(Sent(), ElementsAre("show databases"));  // x is still there

  // Only the name matters for a drop; the empty durations and the zero replication are not looked
  // at.
  ASSERT_FALSE(db->deleteRetentionPolicies({{"", "", "p2", 0, ""}}, false));
  EXPECT_THAT(Sent(), ElementsAre("drop retention policy \"p2\" on \"d\""));
  list = db->getRetentionPolicies("d", false);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);  // autogen and p

  auto missing = db->getRetentionPolicies("nodb", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "database not found: nodb");
}

TEST_F(Influxv1Test, WritesABatchUnderTheFirstPointsPolicy) {
  auto db = Connect("batch");
  ASSERT_FALSE(db->addRetentionPolicies({{"1h", "", "p", 1, ""}}, false));
  auto coll = Coll(db, "m");
  Sent();
  // Within the hour that policy p keeps.
  const zerra::Time now =
      zerra::Time::FromUnix(zerra::Time::FromSystem(std::chrono::system_clock::now()).Unix());
  // Only the first point names policy p. One request carries the batch and has a single rp
  // parameter, so b and c are stored in p as well, and the count of 3 below is taken there.
  Point a = Pt({{"h", "a"}}, {{"v", 1}}, now, "p"), b = Pt({{"h", "b"}}, {{"v", 2}}, now),
        c = Pt({{"h", "c"}}, {{"v", 3}}, now);
  const Point* pts[] = {&a, &b, &c};
  ASSERT_FALSE(coll->addDataPoints(pts, false));
  EXPECT_THAT(Sent(), ElementsAre("write rp=p"));
  Query q = NewQuery();
  q.field = "v";
  q.rpName = "p";
  EXPECT_EQ(coll->countDataPoints(q, false).value_or(99), 3u);

  // One bad point refuses the whole list.
  Sent();
  // Four points that cannot be written: no field at all, a line feed that would split the line, a
  // trailing backslash that would escape the separator after the tag, and an integer above the
  // signed 64-bit range of an influx integer field.
  Point none = Pt({{"h", "d"}}, {}, kT0, "p");
  Point lf = Pt({{"h", "x\ny"}}, {{"v", 1}}, kT0, "p");
  Point bs = Pt({{"h", "x\\"}}, {{"v", 1}}, kT0, "p");
  Point big = Pt({{"h", "e"}}, {{"v", json::Value(UINT64_MAX)}}, kT0, "p");
  for (const Point* bad : {&none, &lf, &bs, &big}) {
    // The good point goes first, so an implementation that sent points as it went would be caught
    // by the empty Sent() below.
    const Point* list[] = {&a, bad};
    EXPECT_TRUE(coll->addDataPoints(list, false));
  }
  EXPECT_TRUE(Sent().empty());
  // An empty list is a success and costs no request.
  EXPECT_FALSE(coll->addDataPoints({}, false));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(coll->countDataPoints(q, false).value_or(99), 3u);

  // Database-level writes go to the point's own measurement.
  Point own = Pt({}, {{"v", 1}}, kT0);
  own.Measurement = "other";
  ASSERT_FALSE(db->addDataPoint(own, false));
  // The query still names policy p, whereas the point had no policy and went to the default one.
  // Clearing rpName below makes the same count find it.
  EXPECT_EQ(Coll(db, "other")->countDataPoints(q, false).value_or(99), 0u);  // not in p
  q.rpName = "";
  EXPECT_EQ(Coll(db, "other")->countDataPoints(q, false).value_or(99), 1u);
}

TEST_F(Influxv1Test, FindSendsKeysThenSelect) {
  auto db = Connect("finds");
  auto coll = Coll(db, "cpu");
  ASSERT_FALSE(coll->addDataPoint(Pt({{"host", "a"}}, {{"idle", 1}, {"usage", 2}}, kT0), false));
  Sent();

  Query q = NewQuery();
  auto r = coll->findDataPoints(q, false);
  ASSERT_TRUE(r) << r.error().Message();
  // The two key requests supply the select list: fields first, then tags, each quoted. Tags have
  // to be selected by name for their values to come back as columns.
  EXPECT_THAT(Sent(), ElementsAre("show tag keys on finds from cpu", "show field keys on finds from cpu",
                                  "select \"idle\", \"usage\", \"host\" from cpu"));

  // A field missing from the field keys ends the find after the two key requests with an empty
  // result. The regex variant skips the field keys, puts the pattern into the select and leaves
  // the matching to the server.
  q.field = "nosuch";
  r = coll->findDataPoints(q, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Results.empty());
  EXPECT_EQ(Sent().size(), 2u);
  r = coll->findDataPointsWithRegex(q, false);
  ASSERT_TRUE(r);
  EXPECT_THAT(Sent(), ElementsAre("show tag keys on finds from cpu", "select /nosuch/, \"host\" from cpu"));

  // A measurement without data has no keys, so there is nothing to select and the answer is empty
  // rather than an error.
  auto empty = Coll(db, "nothing")->findPivotDataPointsWithRegex(NewQuery(), false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Sent().size(), 2u);

  const zerra::Time S = kT0, E = kT0.Add(std::chrono::hours(1));
  q = NewQuery();
  q.tagNames = {"host"};
  q.tagValues = {"a"};
  q.timeRange = {S, E, {}, QueryRange};
  q.desc = true;
  q.limit = 10;
  q.page = 2;
  ASSERT_TRUE(coll->findDataPoints(q, false));
  // Pages count from zero, so page 2 of 10 points skips 2 * 10 = 20. Both time bounds are
  // inclusive and given in nanoseconds; the start is 1710493620000000000.
  EXPECT_EQ(Sent().back(), "select \"idle\", \"usage\", \"host\" from cpu where \"host\" = 'a' and time >= " +
                               std::to_string(S.UnixNano()) + " and time <= " + std::to_string(E.UnixNano()) +
                               " order by desc  limit 10 offset 20");

  // One row per query option. A page of -1 turns paging off, so the limit stands without an
  // offset, while page 0 needs a limit above zero. A null host adds no tag filter, and a list of
  // hosts becomes alternatives joined with "or".
  struct Case {
    uint64_t limit;
    int page;
    QueryType bits;
    json::Value host;
    bool regexp;
    std::string want;  // the end of the select, or the error
  } cases[] = {
      {5, -1, QueryLazy, nullptr, false, "from cpu limit 5"},
      {5, 0, QueryLazy, nullptr, false, "from cpu limit 5 offset 0"},
      {0, 0, QueryLazy, nullptr, false, "do not specify how many data points will show in one page"},
      {uint64_t{1} << 63, 2, QueryLazy, nullptr, false,
       "page 2 of 9223372036854775808 points starts beyond the largest offset the server takes"},
      {UINT64_MAX / 3 + 1, 3, QueryLazy, nullptr, false,
       "page 3 of 6148914691236517206 points starts beyond the largest offset the server takes"},
      {0, -1, QueryToEnd, nullptr, false, "from cpu where time <= " + std::to_string(E.UnixNano())},
      {0, -1, QueryRangeWithStep, nullptr, false, "influxdbv1 do not support set step option in query"},
      {0, -1, kStepSet, nullptr, false, "influxdbv1 do not support set step option in query"},
      {0, -1, QueryLazy, json::Value{"a", "b"}, false, "where (\"host\" = 'a' or \"host\" = 'b')"},
      {0, -1, QueryLazy, json::Value{"a", "b"}, true, "where (\"host\" =~ /a/ or \"host\" =~ /b/)"},
      {0, -1, QueryLazy, "a/b", true, "where \"host\" =~ /a\\/b/"},
      {0, -1, QueryLazy, "a\\/b", true, "where \"host\" =~ /a\\/b/"},
      {0, -1, QueryLazy, "a\\\\/b", true, "where \"host\" =~ /a\\\\\\/b/"},
      {0, -1, QueryLazy, "a\\", true, "regular expression \"a\\\\\" ends in a lone backslash"},
      {0, -1, QueryLazy, 7, false,
       "unsupported tag type 'number', tags only support 'string' and '[]string' type"},
  };
  for (const auto& c : cases) {
    Query cq = NewQuery();
    // The two huge limits guard the multiplication by the page. In 64 bits 2 * 2^63 wraps to 0,
    // and 3 * 6148914691236517206 is 2^64 + 2 and wraps to 2. Either would look like a valid small
    // offset and return the wrong page, so they have to be refused.
    cq.limit = c.limit;
    cq.page = c.page;
    // Every case carries both bounds and a step, and the bits alone decide what is used: QueryLazy
    // sends no time condition and QueryToEnd only the upper bound. A step bit is refused even
    // without a range.
    cq.timeRange = {S, E, std::chrono::minutes(1), c.bits};
    if (!c.host.is_null()) {
      cq.tagNames = {"host"};
      cq.tagValues = {c.host};
    }
    // Regex values show the pairing rule. In a/b the slash gains a backslash; in a\/b it already
    // has one and stays as it is; in a\\/b the two backslashes belong together, so the slash is
    // still bare and gains its own.
    auto got = c.regexp ? coll->findDataPointsWithRegex(cq, false) : coll->findDataPoints(cq, false);
    auto sent = Sent();
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_EQ(sent.size(), c.regexp ? 2u : 2u) << c.want;  // only the key requests
      continue;
    }
    ASSERT_FALSE(sent.empty());
    // Only the end is compared, as the select list before it is the same as the one checked above.
    EXPECT_TRUE(sent.back().ends_with(c.want)) << sent.back() << " / " << c.want;
  }
}

TEST_F(Influxv1Test, ValuesComeBackConverted) {
  auto db = Connect("values");
  auto coll = Coll(db, "m");
  // Whole floats such as 3.0 return as the integer 3, while 3.25 stays a float.
  const Point a = Pt({{"host", "a"}}, {{"x", 3.0}, {"y", 3.25}}, kT0);
  const Point b = Pt({{"host", "a"}}, {{"x", 4.0}}, kT0.Add(std::chrono::minutes(1)));  // y is null here
  // An unsigned value is written as an influx integer, with the suffix i.
  const Point c = Pt({{"host", "b"}}, {{"u", json::Value(uint64_t{5})}}, kT0.Add(std::chrono::minutes(2)));
  const Point* pts[] = {&a, &b, &c};
  Sent();
  ASSERT_FALSE(coll->addDataPoints(pts, false));
  {
    // Sent() does not show request bodies, so the list is read directly. The block ends before the
    // next request, because the observer takes the same mutex and would otherwise block on it.
    std::lock_guard lock(mu_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_NE(sent_[0].body.find("m,host=b u=5i "), std::string::npos) << sent_[0].body;
  }

  Query q = NewQuery();
  auto r = coll->findDataPoints(q, false);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string ka = R"({"host":"a"})", kb = R"({"host":"b"})";
  const Time ms = kT0.UnixMilli();
  // Find results are keyed by field, then by the tags as JSON text, and sample times are in
  // milliseconds. The second point is one minute later, hence 60000.
  EXPECT_EQ(r->Results["x"][ka].Values,
            (std::vector<SamplePoint>{{ms, json::Value(3)}, {ms + 60000, json::Value(4)}}));
  EXPECT_TRUE(r->Results["x"][ka].Values[0].Value.is_number_integer());
  // The null y of the second point yields no sample, so the series has one value instead of two.
  EXPECT_EQ(r->Results["y"][ka].Values, (std::vector<SamplePoint>{{ms, json::Value(3.25)}}));
  EXPECT_EQ(r->Results["u"][kb].Values, (std::vector<SamplePoint>{{ms + 120000, json::Value(5)}}));
  EXPECT_EQ(r->Results["u"][kb].Tags, (std::map<std::string, std::string>{{"host", "b"}}));

  // Only host b: x and y have no sample and are left out.
  q.tagNames = {"host"};
  q.tagValues = {"b"};
  r = coll->findDataPoints(q, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Results.size(), 1u);
  EXPECT_TRUE(r->Results.contains("u"));

  // The pivot form gives one map per point, with time, tags and fields side by side. A null field
  // is left out of its row, so callers have to test for the key.
  auto rows = coll->findPivotDataPoints(NewQuery(), false);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (std::map<std::string, json::Value>{
                            {"time", "2024-03-15T09:07:00Z"}, {"host", "a"}, {"x", 3}, {"y", 3.25}}));
  EXPECT_FALSE((*rows)[1].contains("y"));

  auto syntax = db->findPivotDataPointsWithSyntax("select \"x\" from m where \"host\" = 'a'", false);
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax->size(), 2u);

  Query count = NewQuery();
  count.field = "x";
  // A count covers the non-null values of one field: x occurs in two of the three points. That is
  // why a field is required, and a filter that matches nothing counts 0 without an error.
  EXPECT_EQ(coll->countDataPoints(count, false).value_or(99), 2u);
  count.tagNames = {"host"};
  count.tagValues = {"none"};
  EXPECT_EQ(coll->countDataPoints(count, false).value_or(99), 0u);
  auto nofield = coll->countDataPoints(NewQuery(), false);
  ASSERT_FALSE(nofield);
  EXPECT_EQ(nofield.error().Message(), "must specify a field");

  auto fromJson = coll->countDataPointsFromJson(R"({"Field": "y"})", false);
  EXPECT_EQ(fromJson.value_or(99), 1u);
}

TEST_F(Influxv1Test, OddNamesAndValuesRoundTrip) {
  auto db = Connect("odd");
  auto coll = Coll(db, "cpu load");
  // Holds both kinds of quote and a backslash, so it has to survive line protocol escaping on the
  // way in and InfluxQL string quoting in the where clause. The field value also ends in a
  // backslash, just before its closing quote.
  const std::string tag = "it's \"q\" \\x";
  ASSERT_FALSE(coll->addDataPoint(Pt({{"host", tag}}, {{"a\"b", "v \"w\" \\"}}, kT0), false));
  // Same time but another tag value, hence a separate series that does not overwrite the first.
  // Getting one row back shows that the filter matched exactly.
  ASSERT_FALSE(coll->addDataPoint(Pt({{"host", "other"}}, {{"a\"b", "z"}}, kT0), false));
  Query q = NewQuery();
  q.tagNames = {"host"};
  q.tagValues = {tag};
  auto r = coll->findPivotDataPoints(q, false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].at("host"), tag);
  EXPECT_EQ((*r)[0].at("a\"b"), "v \"w\" \\");
}

// The server skips a line that begins with "#" and still answers 204.
TEST_F(Influxv1Test, AMeasurementTheServerReadsAsACommentIsRefused) {
  auto db = Connect("comments");
  // What counts is how the written line begins. " #cpu" is stored because line protocol escapes
  // the space, so the line starts with a backslash, and a "#" or a tab further inside the name
  // does no harm.
  struct Case {
    std::string measurement;
    bool stored;
  } cases[] = {{"#cpu", false}, {"#", false},    {"# cpu", false}, {"\tcpu", false},
               {"c#pu", true},  {" #cpu", true}, {"c\tpu", true}};
  Query q = NewQuery();
  q.field = "v";
  for (const auto& c : cases) {
    Point own = Pt({}, {{"v", 1}}, kT0);
    own.Measurement = c.measurement;
    Sent();
    const Err viaDb = db->addDataPoint(own, false);
    // One second later than the first point; at the same time it would overwrite that point and
    // the count would be 1 instead of 2.
    const Err viaColl =
        Coll(db, c.measurement)->addDataPoint(Pt({}, {{"v", 2}}, kT0.Add(std::chrono::seconds(1))), false);
    if (c.stored) {
      EXPECT_FALSE(viaDb) << c.measurement << ": " << viaDb.Message();
      EXPECT_FALSE(viaColl) << c.measurement << ": " << viaColl.Message();
    } else {
      EXPECT_THAT(viaDb.Message(), ::testing::StartsWith("line protocol: measurement")) << c.measurement;
      // Both ways of writing give the same error, and they give it before any request is made.
      // Otherwise the server's 204 would report a point as stored that it had dropped.
      EXPECT_EQ(viaColl.Message(), viaDb.Message());
      EXPECT_TRUE(Sent().empty()) << c.measurement;
    }
    EXPECT_EQ(Coll(db, c.measurement)->countDataPoints(q, false).value_or(99), c.stored ? 2u : 0u)
        << c.measurement;
  }
  auto shown = Coll(db, "x")->findDataPointsBySyntax("show measurements", false);
  ASSERT_TRUE(shown) << shown.error().Message();
  // Exactly the three accepted names exist, spelled as they were given.
  EXPECT_EQ(json::Marshal((*shown)["results"][0]["series"][0]["values"]),
            R"([[" #cpu"],["c\tpu"],["c#pu"]])");
}

TEST_F(Influxv1Test, ErrorsAndReplies) {
  auto db = Connect("errs");
  EXPECT_EQ(provider_->DropDB("errs", false).Message(), "unimplemented");

  Err e = db->deleteCollection("m", false);  // a measurement that never existed is no error
  EXPECT_FALSE(e) << e.Message();
  // A handle of a database that is dropped behind its back.
  dbconfig::DBConf conf;
  conf.Url = server().address();
  // A second provider without an observer, so its requests do not show up in Sent(). Connecting
  // creates nodb, which the statement below then drops through another handle.
  auto p = initInfluxv1(false, conf);
  ASSERT_TRUE(p);
  auto nodbHandle = *(*p)->ConnectDB("nodb", false);
  Sent();
  // Dropping the database behind the handle leaves it pointing nowhere.
  auto dropped = Coll(db, "m")->findDataPointsBySyntax("drop database nodb", false);
  ASSERT_TRUE(dropped);
  // The handle keeps only the name of its database, so the loss is noticed when the server answers
  // the next statement.
  e = nodbHandle->deleteCollection("m", false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "database not found: nodb");

  // A statement passed through as it is returns the server's reply unchanged. A syntax error
  // therefore arrives as a successful Result with "error" at the top level, and callers have to
  // look for it.
  auto refused = Coll(db, "m")->findDataPointsBySyntax("select from where", false);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_TRUE(refused->contains("error")) << json::Marshal(*refused);
  // Refused inside the result rather than by the reply.
  auto inResult = Coll(db, "m")->findDataPointsBySyntax("show tag keys on nodb2 from m", false);
  ASSERT_TRUE(inResult) << inResult.error().Message();
  EXPECT_EQ((*inResult)["results"][0]["error"], "database not found: nodb2") << json::Marshal(*inResult);
  // The pivot form has to turn the reply into rows, so here both kinds of server error become a
  // failed Result.
  for (const char* stmt : {"select from where", "show tag keys on nodb2 from m"}) {
    auto pivot = db->findPivotDataPointsWithSyntax(stmt, false);
    EXPECT_FALSE(pivot) << stmt;
  }

  const zerra::testing::ClosedPort closed;
  conf.Url = closed.address();
  conf.Username = "user";
  conf.Password = "s3cret-pw";
  // With nothing listening on the port, the ping during the init fails and no provider is
  // returned. The message must not carry the password from the configuration, since errors tend to
  // end up in logs.
  auto down = initInfluxv1(false, conf);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("ping influx failed: ")) << down.error().Message();
  EXPECT_EQ(down.error().Message().find("s3cret-pw"), std::string::npos);
}

TEST_F(Influxv1Test, ThroughTheStore) {
  dbconfig::DBConf conf;
  conf.DBType = "influxdbv1";
  conf.DBName = "influx_store_test";
  conf.Url = server().address();
  // The configuration has to be registered first; the database is then looked up by the same name,
  // and calls go through the general store instead of the provider's handles.
  ASSERT_FALSE(InitFromDBConf(conf));
  auto db = InitDatabase("influx_store_test", true);
  ASSERT_TRUE(db) << db.error().Message();
  auto coll = db->FindOrCreateCollection("m", nullptr);
  ASSERT_TRUE(coll);
  ASSERT_FALSE(coll->AddDataPoint(Pt({}, {{"v", 1}}, kT0)));
  auto n = coll->CountDataPointsFromJson(R"({"Field": "v"})");
  EXPECT_EQ(n.value_or(99), 1u);
  db->Destroy(true);
}

TEST_F(Influxv1Test, ConcurrentFindsAndWrites) {
  auto db = Connect("conc");
  auto coll = Coll(db, "m");
  // A first point, so that the measurement already has keys when the threads start their finds.
  ASSERT_FALSE(coll->addDataPoint(Pt({{"t", "0"}}, {{"v", 0}}, kT0), false));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread has its own tag value and each round its own second, so no point overwrites
        // another. Starting at i + 1 keeps thread 0 clear of the first point, which has the same
        // tag at kT0.
        Point p = Pt({{"t", std::to_string(t)}}, {{"v", i}}, kT0.Add(std::chrono::seconds(i + 1)));
        if (coll->addDataPoint(p, false)) ++failures;
        if (!coll->findDataPoints(NewQuery(), false)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Query q = NewQuery();
  q.field = "v";
  // 8 threads * 20 points + the first one = 161.
  EXPECT_EQ(coll->countDataPoints(q, false).value_or(0), 161u);
}

}  // namespace
}  // namespace zerra::tsdb
