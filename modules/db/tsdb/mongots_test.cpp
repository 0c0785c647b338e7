// The "mongodb" time-series backend against a server: the stand-in of testing/mongo,
// or the real MongoDB that ZERRA_TEST_MONGO_URI names. Time-outs are on; the host's
// zone is ABC, two hours east of UTC. Every test works in a database of its own.
#include "modules/db/tsdb/mongots.h"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/db/tsdb/tsdb.h"
#include "testing/mongo/target.h"

namespace zerra::tsdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Target = testing::MongoTarget;

// Fixes the time zone before the first test runs, so that expected strings holding a local time
// come out the same on any host.
class Env : public testing::StopMongoTarget {
 public:
  void SetUp() override {
    // POSIX counts zone offsets westwards, so "ABC-2" is two hours east of UTC, the same 7200
    // seconds that Local() uses. tzset() makes the C library take up the new value.
    setenv("TZ", "ABC-2", 1);
    tzset();
  }
};
// The initializer registers the environment before main() starts the tests; the pointer itself is
// not used again. GoogleTest takes ownership, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The process id keeps apart test processes that share one server; the counter keeps apart the
// tests within one process.
std::string UniqueName() {
  static std::atomic<int> seq{0};
  return "zerra_ts_test_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
}

// 15 March 2024, local time in ABC.
zerra::Time Local(int hour, int min, int sec = 0, int nsec = 0) {
  return zerra::Time::Date(2024, 3, 15, hour, min, sec, nsec, 7200);
}

// An empty `t` leaves the point without a time, which the backend then fills from the provider's
// clock.
Point P(std::map<std::string, std::string> tags, std::map<std::string, json::Value> fields, zerra::Time t,
        std::string measurement = "m") {
  Point p;
  p.Measurement = std::move(measurement);
  p.Tags = std::move(tags);
  p.Fields = std::move(fields);
  p.Timestamp = t;
  return p;
}

// Relaxed JSON writes integers as plain numbers and these dates as ISO strings in UTC, and the
// expected strings depend on both. The buffer belongs to libbson, hence the copy before
// bson_free().
std::string Json(const bson_t* doc) {
  char* s = bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}

// Gives a test two ways into the same database: `provider_` and `db_` are the backend being
// tested, while `client_` is a plain driver client that sets up and inspects the server's state
// without going through it.
class MongoTS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto provider = initMongo(Conf(), true, clock_);
    // A failed ASSERT here skips the test body but not TearDown(), which is why that one checks
    // `provider_` and `client_` before using them.
    ASSERT_TRUE(provider) << provider.error().Message();
    provider_ = *provider;
    auto db = provider_->ConnectDB(name_, true);
    ASSERT_TRUE(db);
    db_ = *db;
    client_ = mongoc_client_new(Target::Get().uri.c_str());
  }
  void TearDown() override {
    if (provider_) {
      // An error value converts to true, so EXPECT_FALSE demands success, here and in the tests
      // below. The drop goes first because it needs the connection. It must also succeed on a
      // database that is already gone, as after DeletingAndDropping.
      EXPECT_FALSE(provider_->DropDB(name_, true));
      EXPECT_FALSE(provider_->DisConnectDB(true));
    }
    if (client_) mongoc_client_destroy(client_);
  }

  dbconfig::DBConf Conf() const {
    const Target& t = Target::Get();
    return {.DBType = "mongodb", .DBName = name_, .Url = t.url, .Username = t.user, .Password = t.password};
  }

  // The time field is "t" throughout. An empty `meta` makes a collection that refuses tags, and an
  // empty `expired` one without expiry.
  static CollOptions Opts(std::string meta = "metadata", std::vector<std::string> indexes = {},
                          std::string expired = "") {
    CollOptions o;
    o.MongoTsOpts = {.TimeField = "t",
                     .Indexes = std::move(indexes),
                     .MetaField = std::move(meta),
                     .Expired = std::move(expired)};
    return o;
  }

  // Returns null after recording a failure, because ASSERT cannot be used in a function that
  // returns a value. Callers that go on to use the handle assert on it themselves.
  std::shared_ptr<collectionHandle> Create(const std::string& name, const CollOptions& o) {
    auto c = db_->createCollection(name, &o, true);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // A command on the test's database through the test's own client; its reply as JSON.
  std::string Command(const std::string& json, const std::string& db = "") {
    // The length -1 tells libbson to measure the text up to its terminating zero.
    bson_error_t error;
    bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error);
    EXPECT_NE(cmd, nullptr) << json;
    bson_t reply;
    // The driver initializes `reply` on failure too, so it is destroyed on both paths. A failed
    // command yields "error: ..." as its text, so a comparison with the expected reply fails and
    // shows the server's message.
    const bool ok = mongoc_client_command_simple(client_, db.empty() ? name_.c_str() : db.c_str(), cmd,
                                                 nullptr, &reply, &error);
    bson_destroy(cmd);
    std::string out = ok ? Json(&reply) : std::string("error: ") + error.message;
    bson_destroy(&reply);
    return out;
  }

  // The listing entries (name, type, options) of the collections named.
  std::string Listing(const std::string& coll) {
    return Command(R"({"listCollections": 1, "filter": {"name": ")" + coll + R"("}})");
  }

  // The stored documents of a collection, without "_id", as relaxed JSON.
  std::vector<std::string> Stored(const std::string& coll) {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, name_.c_str(), coll.c_str());
    // The server's documents carry generated ids, which no expected string could match.
    bson_t* opts = BCON_NEW("projection", "{", "_id", BCON_INT32(0), "}");
    bson_t filter = BSON_INITIALIZER;
    // No sort is given, so a test should not rely on the order when it stores several documents.
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, opts, nullptr);
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) out.push_back(Json(doc));
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    mongoc_collection_destroy(c);
    return out;
  }

  // Declared before `provider_` so that it is destroyed after it: the provider keeps using this
  // clock. The time is 09:07:10 in ABC, or 07:07:10 UTC.
  FakeClock clock_{Local(9, 7, 10)};
  std::string name_ = UniqueName();
  std::shared_ptr<dbProviderHandle> provider_;
  std::shared_ptr<dbHandle> db_;
  mongoc_client_t* client_ = nullptr;
};

TEST_F(MongoTS, MakesATimeSeriesCollectionWithItsOptionsAndIndex) {
  // "host;port" is one compound index over two tags, not two indexes; its keys get the meta field
  // as prefix, "metadata.host" and "metadata.port". The expiry "90m" becomes 90 * 60 = 5400
  // seconds.
  CollOptions o = Opts("metadata", {"host;port"}, "90m");
  o.MongoTsOpts.Granularity = "seconds";
  ASSERT_TRUE(Create("m", o));
  const std::string listing = Listing("m");
  EXPECT_THAT(listing, HasSubstr(R"("type" : "timeseries")"));
  EXPECT_THAT(listing,
              HasSubstr(R"("timeField" : "t", "metaField" : "metadata", "granularity" : "seconds")"));
  EXPECT_THAT(listing, HasSubstr(R"("expireAfterSeconds" : 5400)"));
  const std::string indexes = Command(R"({"listIndexes": "m"})");
  EXPECT_THAT(indexes, HasSubstr(R"("key" : { "metadata.host" : 1, "metadata.port" : 1 })"));
}

// Bad options must be refused before anything is made on the server, and an existing ordinary
// collection must not be adopted.
TEST_F(MongoTS, CreationRefusals) {
  ASSERT_EQ(Command(R"({"create": "plain"})"), "{ \"ok\" : 1.0 }");
  struct Case {
    std::string name;
    std::optional<CollOptions> opts;
    std::string error;
  };
  CollOptions noTime = Opts();
  noTime.MongoTsOpts.TimeField = "";
  const std::vector<Case> cases = {
      {"2w", Opts("metadata", {}, "2w"), "not support unit in time, choose[s, m, h, d] for your time"},
      {"no options", std::nullopt, "in mongodb ts, timeField is mandatory"},
      {"no time field", noTime, "in mongodb ts, timeField is mandatory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto coll = db_->createCollection("x", c.opts ? &*c.opts : nullptr, true);
    ASSERT_FALSE(coll);
    EXPECT_EQ(coll.error().Message(), c.error);
    // An empty first batch in the listing shows that the refused call left no collection behind.
    EXPECT_THAT(Listing("x"), HasSubstr(R"("firstBatch" : [  ])"));
  }
  // Missing options give the type error here, not the one about timeField: for a collection that
  // exists, its kind on the server decides.
  auto plain = db_->createCollection("plain", nullptr, true);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(),
            "here must be time serial collection, but it is collection, something is wrong");
}

// What exists on the server wins over the options passed: the point is stored under "ts" and
// "tags" rather than "t" and "metadata", the expiry stays 60 rather than 3600, and no index on
// "host" is added.
TEST_F(MongoTS, AdoptsAnExistingCollectionWithItsOwnFields) {
  ASSERT_EQ(Command(R"({"create": "m", "timeseries": {"timeField": "ts", "metaField": "tags"},
                        "expireAfterSeconds": 60})"),
            "{ \"ok\" : 1.0 }");
  auto coll = Create("m", Opts("metadata", {"host"}, "1h"));
  ASSERT_TRUE(coll);
  ASSERT_FALSE(coll->addDataPoint(P({{"host", "h1"}}, {{"v", 1}}, Local(9, 0)), true));
  EXPECT_THAT(
      Stored("m"),
      ElementsAre(R"({ "ts" : { "$date" : "2024-03-15T07:00:00Z" }, "tags" : { "host" : "h1" }, "v" : 1 })"));
  EXPECT_THAT(Command(R"({"listIndexes": "m"})"), Not(HasSubstr("host")));
  EXPECT_THAT(Listing("m"), HasSubstr(R"("expireAfterSeconds" : 60)"));
}

TEST_F(MongoTS, AFailedIndexLeavesTheCollectionForTheNextCallToAdopt) {
  if (!Target::Get().standin) GTEST_SKIP() << "the fail point is the stand-in's";
  // With "times": 1 the fail point hits a single createIndexes and then switches itself off, so
  // the later Create() runs undisturbed.
  ASSERT_THAT(Command(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                          "data": {"failCommands": ["createIndexes"], "errorCode": 8}})",
                      "admin"),
              HasSubstr("ok"));
  const CollOptions withIndex = Opts("metadata", {"host"});
  auto failed = db_->createCollection("m", &withIndex, true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("failCommand"));
  EXPECT_THAT(Listing("m"), HasSubstr(R"("type" : "timeseries")"));
  // The collection is on the server, yet `db_` refuses the write: a creation that failed halfway
  // does not make the collection known to the handle.
  EXPECT_EQ(db_->addDataPoint(P({}, {{"v", 1}}, Local(9, 0)), true).Message(), "init collection please");
  ASSERT_TRUE(Create("m", Opts("metadata", {"host"})));
  EXPECT_FALSE(db_->addDataPoint(P({}, {{"v", 1}}, Local(9, 0)), true));
}

TEST_F(MongoTS, WritesAndTheirRefusals) {
  auto m = Create("m", Opts());
  auto plain = Create("nometa", Opts(""));
  ASSERT_TRUE(m && plain);

  // No time: the clock's now in milliseconds; no tags: an empty meta document.
  ASSERT_FALSE(m->addDataPoint(P({}, {{"v", 1}}, {}), true));
  // The clock's 09:07:10 at +0200 is stored as 07:07:10Z.
  EXPECT_THAT(Stored("m"),
              ElementsAre(R"({ "t" : { "$date" : "2024-03-15T07:07:10Z" }, "metadata" : {  }, "v" : 1 })"));

  const Point tagged = P({{"host", "h"}}, {{"v", 2}}, Local(9, 1), "nometa");
  EXPECT_EQ(plain->addDataPoint(tagged, true).Message(),
            "without specified metaField name, can not insert data with tags");
  const Point ok = P({}, {{"v", 3}}, Local(9, 2), "m");
  // The valid point comes first in the batch on purpose. "m" still holds one document afterwards,
  // so the whole batch is checked before any of it is written.
  const Point* both[] = {&ok, &tagged};
  EXPECT_EQ(db_->addDataPoints(both, true).Message(),
            "without specified metaField name, can not insert data with tags");
  EXPECT_EQ(Stored("m").size(), 1u);

  // This collection is made behind the backend's back. Being on the server is not enough for a
  // write: it must first go through createCollection() on this handle.
  ASSERT_EQ(Command(R"({"create": "outside", "timeseries": {"timeField": "t"}})"), "{ \"ok\" : 1.0 }");
  EXPECT_EQ(db_->addDataPoint(P({}, {{"v", 1}}, Local(9, 0), "outside"), true).Message(),
            "init collection please");
  const Point unknown = P({}, {{"v", 1}}, Local(9, 0), "unknown");
  const Point* withUnknown[] = {&ok, &unknown};
  EXPECT_EQ(db_->addDataPoints(withUnknown, true).Message(), "please init <unknown> collection at first");
  EXPECT_EQ(Stored("m").size(), 1u);
  // An empty batch is an error, not a write of nothing.
  EXPECT_TRUE(m->addDataPoints({}, true));

  // One batch over two collections.
  const Point second = P({}, {{"v", 4}}, Local(9, 3), "nometa");
  // "m" goes from one document to two and "nometa" from none to one, so the batch is split by each
  // point's Measurement.
  const Point* batch[] = {&ok, &second};
  ASSERT_FALSE(db_->addDataPoints(batch, true));
  EXPECT_EQ(Stored("m").size(), 2u);
  EXPECT_EQ(Stored("nometa").size(), 1u);
}

// Loads 31 documents: one a minute from 09:00 to 09:29 whose "usage" equals the minute, and one at
// 10:00 without "usage". The hosts rotate, so "a" has 0, 3, ... 27, "b" has 1, 4, ... 28 and "c"
// has 2, 5, ... 29; the last document also belongs to "a".
class MongoTSQueries : public MongoTS {
 protected:
  void SetUp() override {
    MongoTS::SetUp();
    coll_ = Create("m", Opts());
    ASSERT_TRUE(coll_);
    std::vector<Point> pts;
    for (int i = 0; i < 30; ++i)
      pts.push_back(P({{"host", i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c"}}, {{"usage", i}}, Local(9, i)));
    pts.push_back(P({{"host", "a"}}, {{"other", "x"}}, Local(10, 0)));  // no "usage"
    // The pointers are taken once `pts` has stopped growing, since a push_back could move the
    // points and leave them dangling.
    std::vector<const Point*> refs;
    for (const Point& p : pts) refs.push_back(&p);
    ASSERT_FALSE(coll_->addDataPoints(refs, true));
  }

  // Collects the "usage" values of all series in one sorted list, so that a test can compare them
  // without regard to the grouping by host. When nothing matched, the lookup of "usage" adds an
  // empty entry and the list is empty.
  std::vector<int64_t> Usages(const Query& q) {
    auto r = coll_->findDataPoints(q, true);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<int64_t> out;
    if (!r) return out;
    for (const auto& [key, s] : r->Results["usage"])
      for (const SamplePoint& p : s.Values) out.push_back(p.Value.get<int64_t>());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<collectionHandle> coll_;
};

TEST_F(MongoTSQueries, ResultsBySeriesPagedFilteredAndSorted) {
  Query all = NewQuery();
  all.field = "usage";
  auto r = coll_->findDataPoints(all, true);
  ASSERT_TRUE(r) << r.error().Message();
  // Naming a field drops the others from the result, so "other" has no entry although its document
  // is in the collection.
  ASSERT_EQ(r->Results.size(), 1u);
  // Results are keyed first by field, then by series, where the key of a series is its tags
  // written as JSON.
  const Matrix& m = r->Results["usage"];
  ASSERT_EQ(m.count(R"({"host":"a"})"), 1u);
  const Samples& a = m.at(R"({"host":"a"})");
  EXPECT_EQ(a.Tags, (std::map<std::string, std::string>{{"host", "a"}}));
  ASSERT_EQ(a.Values.size(), 10u);
  EXPECT_EQ(a.Values[0], (SamplePoint{Local(9, 0).UnixMilli(), 0}));

  // In ascending time the page holds minutes 20 to 29, all with a "usage"; the 10:00 document
  // would be the eleventh.
  Query paged = NewQuery();
  paged.limit = 10;
  paged.page = 2;
  paged.field = "usage";
  EXPECT_EQ(Usages(paged).size(), 10u);  // the 31 documents less the 20 skipped, at most 10

  Query bad = NewQuery();
  bad.page = 0;
  ASSERT_FALSE(bad.SetStep("1m"));  // a filter error too: the paging error comes first
  EXPECT_EQ(coll_->findDataPoints(bad, true).error().Message(),
            "do not specify how many data points will show in one page");

  Query in = NewQuery();
  in.field = "usage";
  // An array value matches any of its elements: ten documents of "a" and ten of "b".
  ASSERT_FALSE(in.AddTag("host", json::Value::array({"a", "b"})));
  EXPECT_EQ(Usages(in).size(), 20u);
  Query none = NewQuery();
  // An empty array matches nothing; it is not taken as the absence of a filter.
  ASSERT_FALSE(none.AddTag("host", json::Value::array()));
  EXPECT_TRUE(Usages(none).empty());
  // A second AddTag() for the same name replaces the first. Were both kept, no document could
  // match.
  Query twice = NewQuery();
  ASSERT_FALSE(twice.AddTag("host", "a"));
  ASSERT_FALSE(twice.AddTag("host", "b"));
  EXPECT_EQ(Usages(twice), (std::vector<int64_t>{1, 4, 7, 10, 13, 16, 19, 22, 25, 28}));

  // Both ends of the range are inclusive, so 09:05 to 09:07 gives three points.
  Query range = NewQuery();
  range.SetStart(Local(9, 5));
  range.SetStop(Local(9, 7));
  EXPECT_EQ(Usages(range), (std::vector<int64_t>{5, 6, 7}));
  // The query object accepts a step; the backend refuses it when the query is run.
  ASSERT_FALSE(range.SetStep("1m"));
  EXPECT_EQ(coll_->findDataPoints(range, true).error().Message(),
            "mongo ts do not support set step option in query");

  // The limit counts documents, not values of one field. The newest two of "a" are the 10:00 one,
  // which lands under "other", and that of 09:27, which lands under "usage". The page of -1 skips
  // nothing.
  Query desc = NewQuery();
  desc.desc = true;
  desc.limit = 2;
  desc.page = -1;
  ASSERT_FALSE(desc.AddTag("host", "a"));
  auto newest = coll_->findDataPoints(desc, true);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Results["other"].size(), 1u);
  EXPECT_EQ(newest->Results["usage"].at(R"({"host":"a"})").Values[0].Value, 27);
}

TEST_F(MongoTSQueries, CountsAndTheRefusedOperations) {
  Query q = NewQuery();
  EXPECT_EQ(coll_->countDataPoints(q, true).error().Message(), "must specify a field");
  q.field = "usage";
  ASSERT_FALSE(q.AddTag("host", "a"));
  // A field must be named, but it does not filter: the ten documents of "a" with "usage" and the
  // one at 10:00 all count.
  EXPECT_EQ(coll_->countDataPoints(q, true), 11u);  // with or without "usage"
  auto json =
      coll_->countDataPointsFromJson(R"({"Field": "usage", "TagNames": ["host"], "TagValues": ["b"]})", true);
  EXPECT_EQ(json, 10u);

  const std::string regex = "mongo ts do not support metadata query with regexp";
  EXPECT_EQ(coll_->findDataPointsWithRegex(q, true).error().Message(), regex);
  // Text that is not JSON gets the same refusal, so the call is turned down before its argument is
  // parsed.
  EXPECT_EQ(coll_->findDataPointsWithRegexFromJson("not json", true).error().Message(), regex);
  EXPECT_EQ(coll_->findPivotDataPointsWithRegex(q, true).error().Message(), regex);
  EXPECT_EQ(coll_->findPivotDataPointsWithRegexFromJson("not json", true).error().Message(), regex);
  EXPECT_EQ(coll_->findPivotDataPointsWithSyntax("x", true).error().Message(), "unsupported");
  EXPECT_EQ(db_->findPivotDataPointsWithSyntax("x", true).error().Message(), "unsupported");
  EXPECT_EQ(coll_->findDataPointsBySyntax("x", true).error().Message(), "unsupported");
}

// A pivot row is one document with its fields side by side. The second point has no fields, so it
// yields no row.
TEST_F(MongoTS, PivotRows) {
  auto coll = Create("m", Opts());
  ASSERT_TRUE(coll);
  ASSERT_FALSE(coll->addDataPoint(P({{"host", "a"}}, {{"usage", 0.5}}, Local(9, 7, 0, 500'000'000)), true));
  ASSERT_FALSE(coll->addDataPoint(P({{"host", "b"}}, {}, Local(9, 8)), true));  // only time and tags
  auto rows = coll->findPivotDataPoints(NewQuery(), true);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  // The time comes back as text in the host's zone, with the half second given as 500'000'000 ns
  // shortened to ".5".
  EXPECT_EQ(row.at("t"), "2024-03-15 09:07:00.5 +0200 ABC");
  EXPECT_EQ(row.at("metadata"), (json::Value{{"host", "a"}}));
  EXPECT_EQ(row.at("usage"), 0.5);
  // Three entries are the time, the tags and "usage"; the document's "_id" must not leak into the
  // row.
  EXPECT_EQ(row.size(), 3u);
}

TEST_F(MongoTS, RetentionIsTheCollectionsExpiry) {
  ASSERT_TRUE(Create("m", Opts()));
  // A collection without expiry has an empty list of policies, not an error.
  EXPECT_EQ(db_->getRetentionPolicies("m", true), std::vector<RetentionPolicy>{});
  ASSERT_FALSE(db_->addRetentionPolicies({{.Duration = "1h", .CollName = "m"}}, true));
  EXPECT_THAT(Listing("m"), HasSubstr(R"("expireAfterSeconds" : 3600)"));
  auto got = db_->getRetentionPolicies("m", true);
  ASSERT_TRUE(got);
  // The server keeps just a number of seconds, so "1h" reads back as "3600s", and the policy
  // returned leaves CollName empty.
  EXPECT_EQ(*got, (std::vector<RetentionPolicy>{{.Duration = "3600s"}}));

  // Deletion ignores the duration: "whatever" could not be parsed, yet the expiry is removed.
  ASSERT_FALSE(db_->deleteRetentionPolicies({{.Duration = "whatever", .CollName = "m"}}, true));
  EXPECT_THAT(Listing("m"), Not(HasSubstr("expireAfterSeconds")));
  EXPECT_EQ(db_->getRetentionPolicies("m", true), std::vector<RetentionPolicy>{});

  EXPECT_THAT(db_->addRetentionPolicies({{.Duration = "1h", .CollName = "missing"}}, true).Message(),
              HasSubstr("collMod(add eas to coll missing) failed, err("));
  EXPECT_FALSE(db_->addRetentionPolicies({{.Duration = "", .CollName = "m"}}, true).ok());
  // Reading the policies of a missing collection gives an empty list, whereas adding one to it
  // above is an error.
  EXPECT_EQ(db_->getRetentionPolicies("missing", true), std::vector<RetentionPolicy>{});
}

TEST_F(MongoTS, DeletingAndDropping) {
  ASSERT_TRUE(Create("m", Opts()));
  ASSERT_FALSE(db_->deleteCollection("m", true));
  EXPECT_THAT(Listing("m"), HasSubstr(R"("firstBatch" : [  ])"));
  // Deleting also makes `db_` forget the collection, so a write is refused instead of letting the
  // server create an ordinary collection under that name.
  EXPECT_EQ(db_->addDataPoint(P({}, {{"v", 1}}, Local(9, 0)), true).Message(), "init collection please");
  ASSERT_TRUE(Create("m", Opts()));
  ASSERT_FALSE(provider_->DropDB(name_, true));
  EXPECT_THAT(Command(R"({"listDatabases": 1, "nameOnly": true})", "admin"), Not(HasSubstr(name_)));
}

TEST_F(MongoTS, ANewProviderAdoptsAndReadsBackWhatWasWritten) {
  auto coll = Create("m", Opts());
  ASSERT_TRUE(coll);
  ASSERT_FALSE(coll->addDataPoint(P({{"host", "a"}}, {{"usage", 7}}, Local(9, 0)), true));
  // A second provider starts with no knowledge of "m", as a restarted process would.
  auto again = initMongo(Conf(), true, clock_);
  ASSERT_TRUE(again);
  auto db = (*again)->ConnectDB(name_, true);
  ASSERT_TRUE(db);
  // Options may be null because the collection exists; its time and meta fields are learned from
  // the server, or the tags and times below would not read back.
  auto adopted = (*db)->createCollection("m", nullptr, true);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  auto r = (*adopted)->findDataPoints(NewQuery(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Results["usage"].at(R"({"host":"a"})").Values,
            (std::vector<SamplePoint>{{Local(9, 0).UnixMilli(), 7}}));
  EXPECT_FALSE((*again)->DisConnectDB(true));
}

TEST(MongoTSConnect, AWrongPasswordFailsThePingWithoutShowingIt) {
  const Target& t = Target::Get();
  // An empty password is found in any text, and one of a letter or two could turn up in the
  // message by chance, so the last check would fail for no reason.
  if (t.password.size() < 3) GTEST_SKIP() << "needs a password to look for";
  auto p = initMongo({.DBType = "mongodb",
                      .DBName = "x",
                      .Url = t.url,
                      .Username = t.user,
                      .Password = t.password + "-wrong"},
                     true);
  // The wrong password begins with the right one, so searching the message for the right one also
  // catches a leak of the wrong one.
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("failed pinging mongodb: "));
  EXPECT_THAT(p.error().Message(), Not(HasSubstr(t.password)));
}

// Eight writers use one `db_` while another thread keeps creating and deleting "churn". That must
// not disturb writes to "m", which exists throughout: 8 * 20 = 160 single writes have to succeed.
TEST_F(MongoTS, DatabaseWritesFromManyThreadsWhileCollectionsComeAndGo) {
  ASSERT_TRUE(Create("m", Opts()));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        const Point a = P({{"w", std::to_string(w)}}, {{"i", i}}, Local(9, 0, i), "m");
        const Point b = P({}, {{"i", i}}, Local(9, 0, i), "churn");
        // Just the single writes to "m" are counted; the batch after them may fail as a whole when
        // "churn" is absent.
        if (!db_->addDataPoint(a, true)) written++;
        const Point* both[] = {&a, &b};
        (void)db_->addDataPoints(both, true);  // "churn" may be gone: the error is fine
      }
    });
  const CollOptions churnOpts = Opts();
  std::jthread churn([&] {
    while (!stop) {
      (void)db_->createCollection("churn", &churnOpts, true);
      (void)db_->deleteCollection("churn", true);
    }
  });
  // Destroying the jthreads joins them. This comes before `stop` is set, so the churning goes on
  // until the last write is done.
  writers.clear();
  stop = true;
  churn.join();
  // Both sides have been joined by now, so the count is final.
  EXPECT_EQ(written.load(), 160);
}

}  // namespace
}  // namespace zerra::tsdb
