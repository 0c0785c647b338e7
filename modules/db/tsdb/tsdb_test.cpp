/*
 * Checks how databases and collections are opened, shared, cached, forwarded to and released,
 * using a recording backend instead of a running time-series server. A test that opens a database
 * first puts a ScopedTSBackend in place for the provider type, registers settings and opens them,
 * mostly through Open, and then compares the recorded operations, flags and arguments with what it
 * expects. Failures and answers are scripted on the same backend object. The default settings
 * share one url and user, so a test destroys what it opened: a provider left behind would be found
 * by the next test and change its NewProvider counts.
 */
#include "modules/db/tsdb/tsdb.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "testing/fixture/tsdb_recorder.h"

namespace zerra::tsdb {
namespace {

using testing::ScopedTSBackend;

// The registries live for the whole process: every test uses its own names.
DBConf Conf(std::string name, std::string type = "influxdbv1", std::string url = "127.0.0.1:8086") {
  return DBConf{.DBType = std::move(type),
                .DBName = std::move(name),
                .Url = std::move(url),
                .Username = "u",
                .Password = "p",
                .Organization = "o",
                .Token = "t"};
}

// Registers the settings and opens the database. It may be called again with settings already
// registered, which is how tests reopen a destroyed database. It returns a value, so it cannot use
// the ASSERT macros; after a failure the test goes on with an empty Database.
Database Open(const DBConf& conf, bool useTimeout = false) {
  EXPECT_FALSE(InitFromDBConf(conf));
  auto db = InitDatabase(conf.DBName, useTimeout);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(db.has_value()) << db.error().Message();
  return db.value_or(Database{});
}

TEST(TsdbRegistry, OpeningFailures) {
  ScopedTSBackend backend("influxdbv1");
  EXPECT_EQ(InitDatabase("reg-never-registered", false).error().Message(),
            "dbname does not match the name set in the config file");

  // Registration accepts a type that has no provider; the type is looked up when the database is
  // opened, so that is where the refusal shows.
  ASSERT_FALSE(InitFromDBConf(Conf("reg-filedb", "filedb", "/tmp/reg-filedb")));
  EXPECT_EQ(InitDatabase("reg-filedb", false).error().Message(), "provider type filedb not supported");

  // A refused configuration registers nothing.
  DBConf noUrl = Conf("reg-no-url");
  noUrl.Url.clear();
  EXPECT_EQ(InitFromDBConf(noUrl).Message(), "database config must specify <Url>");
  // The message is the one for a name that was never registered, which shows that the refused
  // settings left no entry.
  EXPECT_EQ(InitDatabase("reg-no-url", false).error().Message(),
            "dbname does not match the name set in the config file");
  // The settings without a url are of the type that is being recorded, so a provider constructed
  // for them by mistake would be counted here.
  EXPECT_EQ(backend->Count("NewProvider"), 0);
}

TEST(TsdbRegistry, ConstructorFailureRegistersNothing) {
  ScopedTSBackend backend("influxdbv1");
  const Err refused = Err::New("connection refused");
  // A scripted failure is used up by one call: the second opening below succeeds without anything
  // being reset.
  backend->Fail("NewProvider", refused);
  ASSERT_FALSE(InitFromDBConf(Conf("reg-ctor-fails")));
  auto first = InitDatabase("reg-ctor-fails", true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), refused);  // the same error value, unchanged
  // Looks for a half-made entry: had the failed construction stored a provider, this call would
  // have found it.
  EXPECT_EQ(finishDBProvider(Conf("reg-ctor-fails"), false).Message(),
            "failed to find provider <influxdbv1\\127.0.0.1:8086\\u>");

  auto second = InitDatabase("reg-ctor-fails", true);
  ASSERT_TRUE(second) << second.error().Message();
  // One construction that failed and one that succeeded.
  EXPECT_EQ(backend->Count("NewProvider"), 2);
  // The first recorded call is the construction that failed, so failed calls are recorded too,
  // with the flag given to InitDatabase.
  EXPECT_TRUE(backend->Calls().front().useTimeout);
  second->Destroy(false);
}

// A failed connect loses the database but keeps the provider that was constructed for it, so the
// retry only connects again.
TEST(TsdbRegistry, ConnectFailureStoresNoDatabase) {
  ScopedTSBackend backend("influxdbv1");
  const Err denied = Err::New("database access denied");
  backend->Fail("ConnectDB", denied);
  ASSERT_FALSE(InitFromDBConf(Conf("reg-connect-fails")));
  auto first = InitDatabase("reg-connect-fails", false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), denied);
  auto second = InitDatabase("reg-connect-fails", false);
  ASSERT_TRUE(second);
  // The order is the proof: one NewProvider, then the refused ConnectDB and the successful one. A
  // second NewProvider would mean the provider had been thrown away with the failed connect.
  EXPECT_EQ(backend->Ops(), (std::vector<std::string>{"NewProvider", "ConnectDB", "ConnectDB"}));
  second->Destroy(false);
}

TEST(TsdbRegistry, ProvidersAreSharedOnlyWithEqualCredentials) {
  // The change is applied to the second database's settings. The number is how many providers the
  // pair must end up with, and so also how many disconnects follow once both are destroyed.
  struct Case {
    const char* name;
    std::function<void(DBConf&)> change;
    int providers;
  };
  // The user is part of the provider name seen in the error texts, while password, organization
  // and token are not. Those three cases show that an equal name is not enough for sharing.
  const Case cases[] = {
      {"same", [](DBConf&) {}, 1},
      {"password", [](DBConf& c) { c.Password = "other"; }, 2},
      {"organization", [](DBConf& c) { c.Organization = "other"; }, 2},
      {"token", [](DBConf& c) { c.Token = "other"; }, 2},
      {"user", [](DBConf& c) { c.Username = "other"; }, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created inside the loop so that the counts below start from zero for every case.
    ScopedTSBackend backend("influxdbv2");
    DBConf a = Conf(std::string("share-a-") + tc.name, "influxdbv2");
    DBConf b = Conf(std::string("share-b-") + tc.name, "influxdbv2");
    tc.change(b);
    Database da = Open(a), dbb = Open(b);
    EXPECT_EQ(backend->Count("NewProvider"), tc.providers);
    EXPECT_EQ(backend->Count("ConnectDB"), 2);
    // Distinct databases: their collection caches are their own.
    ASSERT_TRUE(da.FindOrCreateCollection("c", nullptr));
    EXPECT_EQ(da.ListCollections(), std::vector<std::string>{"c"});
    // Holds in the shared case too: one provider serves both databases, but the collection opened
    // through da must not appear in dbb.
    EXPECT_TRUE(dbb.ListCollections().empty());
    da.Destroy(false);
    dbb.Destroy(false);
    // With a shared provider the first Destroy disconnects nothing and the second disconnects
    // once, giving 1. With separate providers each Destroy disconnects its own, giving 2.
    EXPECT_EQ(backend->Count("DisConnectDB"), tc.providers);
  }
}

TEST(TsdbRegistry, SecondOpeningReturnsTheFirstDatabase) {
  ScopedTSBackend backend("influxdbv1");
  Database first = Open(Conf("reg-twice"), true);
  auto second = InitDatabase("reg-twice", false);
  ASSERT_TRUE(second);
  // The first opening decides the flag: the database was opened with true, and the false passed to
  // the second opening has no effect.
  EXPECT_TRUE(second->UseTimeout());
  EXPECT_EQ(second->Handle, first.Handle);
  ASSERT_TRUE(first.FindOrCreateCollection("shared", nullptr));
  // The collection was opened through the first object and is listed by the second, so both work
  // on one cache.
  EXPECT_EQ(second->ListCollections(), std::vector<std::string>{"shared"});
  EXPECT_EQ(backend->Count("ConnectDB"), 1);
  first.Destroy(false);
}

TEST(TsdbRegistry, DestroyReleasesTheProviderWithItsLastDatabase) {
  ScopedTSBackend backend("influxdbv1");
  const DBConf a = Conf("destroy-a"), b = Conf("destroy-b");
  Database da = Open(a), dbb = Open(b);

  da.Destroy(true);  // b still uses the provider
  EXPECT_EQ(backend->Count("DisConnectDB"), 0);
  // A provider with a database left cannot be finished directly either; b still holds it here.
  EXPECT_EQ(finishDBProvider(b, false).Message(), "cannot delete a db provider in use");

  dbb.Destroy(true);
  EXPECT_EQ(backend->Count("DisConnectDB"), 1);
  // The flag passed to Destroy reaches the disconnect.
  EXPECT_TRUE(backend->Calls().back().useTimeout);
  EXPECT_EQ(finishDBProvider(b, false).Message(), "failed to find provider <influxdbv1\\127.0.0.1:8086\\u>");

  // The settings stay: the next opening constructs the provider again.
  Database again = Open(a);
  EXPECT_EQ(backend->Count("NewProvider"), 2);
  // A copy of the destroyed database does not take the new one away.
  da.Destroy(false);
  EXPECT_EQ(backend->Count("DisConnectDB"), 1);
  // Opening the name once more finds the database that again refers to, which shows that the stale
  // Destroy did not remove it from the registry.
  EXPECT_EQ(InitDatabase("destroy-a", false)->Handle, again.Handle);
  again.Destroy(false);
  EXPECT_EQ(backend->Count("DisConnectDB"), 2);
}

// The database leaves the registry even though its provider could not be disconnected. The
// provider entry stays, so a later opening uses it again and a later Destroy tries the disconnect
// again.
TEST(TsdbRegistry, DestroyWhoseDisconnectFailsKeepsTheProvider) {
  ScopedTSBackend backend("influxdbv1");
  backend->Fail("DisConnectDB", Err::New("socket closed"));
  Database db = Open(Conf("destroy-disconnect-fails"));
  db.Destroy(false);
  EXPECT_EQ(backend->Count("DisConnectDB"), 1);
  Database again = Open(db.Config);
  EXPECT_EQ(backend->Count("NewProvider"), 1);  // the entry stayed
  EXPECT_NE(again.Handle, db.Handle);           // a database of its own
  again.Destroy(false);
  // The failed disconnect counts as well: 1 from the first Destroy and 1 from this one.
  EXPECT_EQ(backend->Count("DisConnectDB"), 2);
}

TEST(TsdbRegistry, MetricNamePattern) {
  EXPECT_TRUE(RE2::FullMatch("node_cpu:rate5m", MetricNameRE()));
  EXPECT_FALSE(RE2::FullMatch("5xx", MetricNameRE()));
  EXPECT_FALSE(RE2::FullMatch("a-b", MetricNameRE()));
  // Equal addresses show that the pattern is one shared object, not compiled again for each call.
  EXPECT_EQ(&MetricNameRE(), &MetricNameRE());
}

TEST(TsdbCollections, CacheFollowsTheBackend) {
  ScopedTSBackend backend("influxdbv1");
  Database db = Open(Conf("coll-cache"), true);
  CollOptions first, second;
  first.TsFileDBOpts.Retention = 60;
  first.MongoTsOpts = {.TimeField = "timestamp",
                       .Indexes = {"host"},
                       .MetaField = "metadata",
                       .Granularity = "seconds",
                       .Expired = "1h"};
  // Differs from the 60 in the first options, so the recorded call tells which of the two reached
  // the backend.
  second.TsFileDBOpts.Retention = 5;

  auto a = db.FindOrCreateCollection("cpu", &first);
  auto b = db.FindOrCreateCollection("cpu", &second);
  ASSERT_TRUE(a && b);
  // The second call finds the cached collection; its options are ignored and the backend is not
  // asked, hence the single createCollection below.
  EXPECT_EQ(a->Handle, b->Handle);
  EXPECT_TRUE(b->UseTimeout());
  ASSERT_EQ(backend->Count("createCollection"), 1);
  const testing::TSCall made = backend->Calls().back();
  EXPECT_EQ(made.name, "cpu");
  EXPECT_TRUE(made.useTimeout);
  ASSERT_TRUE(made.options);
  EXPECT_EQ(made.options->TsFileDBOpts.Retention, 60);
  EXPECT_EQ(made.options->MongoTsOpts.Indexes, std::vector<std::string>{"host"});
  EXPECT_EQ(made.options->MongoTsOpts.Expired, "1h");

  // A backend failure caches nothing; the next call asks again.
  const Err full = Err::New("disk full");
  backend->Fail("createCollection", full);
  auto failed = db.FindOrCreateCollection("mem", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), full);
  ASSERT_TRUE(db.FindOrCreateCollection("mem", nullptr));
  // A null options pointer arrives at the backend as absent options, not as a default-made set.
  EXPECT_FALSE(backend->Calls().back().options.has_value());
  auto names = db.ListCollections();
  // Sorted first because the test relies on no particular order of the list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cpu", "mem"}));

  // A failed delete keeps the cache; a successful one makes the next opening new.
  const Err busy = Err::New("collection busy");
  backend->Fail("deleteCollection", busy);
  EXPECT_EQ(db.DeleteCollection("cpu"), busy);
  ASSERT_TRUE(db.FindOrCreateCollection("cpu", nullptr));
  // One creation for cpu, then one failed and one successful for mem, make 3. A fourth would mean
  // that the failed delete had dropped cpu from the cache.
  EXPECT_EQ(backend->Count("createCollection"), 3);
  EXPECT_FALSE(db.DeleteCollection("cpu"));
  EXPECT_EQ(db.ListCollections(), std::vector<std::string>{"mem"});
  ASSERT_TRUE(db.FindOrCreateCollection("cpu", &second));
  // The successful delete emptied the cache entry, so this opening had to ask the backend again: 3
  // becomes 4.
  EXPECT_EQ(backend->Count("createCollection"), 4);

  // A name never opened here still reaches the backend.
  EXPECT_FALSE(db.DeleteCollection("never-opened"));
  EXPECT_EQ(backend->Calls().back().name, "never-opened");
  EXPECT_TRUE(backend->Calls().back().useTimeout);
  db.Destroy(false);
}

// Every front call reaches its backend operation with the right flag, and the
// backend's answer or error comes back unchanged.
TEST(TsdbCollections, CallsForwardUnchanged) {
  ScopedTSBackend backend("influxdbv1");
  Database db = Open(Conf("forward"), true);
  auto coll = db.FindOrCreateCollection("c", nullptr).value();

  QueryResult qr;
  qr.Results["v"]["s"].Values = {{1000, 1.5}};
  const PivotQueryResult rows = {{{"_time", "t"}, {"v", 2}}};
  const std::vector<RetentionPolicy> policies = {{.Duration = "1h", .Name = "hour", .Replicas = 1}};
  // These answers are set once, before the loop, and serve every case in it.
  backend->SetQueryResult(qr);
  backend->SetPivotResult(rows);
  backend->SetCount(42);
  backend->SetSyntaxAnswer(json::Value{{"results", 1}});
  backend->SetRetentionPolicies(policies);

  Point pt = NewPoint();
  pt.SetMeasurement("m");
  // The same point twice is enough here, since the test looks at forwarding and not at the stored
  // data. The array holds pointers, so pt has to outlive the calls.
  const Point* pts[] = {&pt, &pt};
  Query q = NewQuery();
  q.SetField("v");
  const std::string js = R"({"Field": "v"})";

  struct Case {
    const char* op;
    bool coll;  // a collection call (else a database call)
    bool flag;  // the flag the backend must see
    std::function<Err()> call;
  };
  // Each call compares its answer with the scripted one and returns its error.
  auto check = [](auto r, auto want) -> Err {
    if (!r) return r.error();
    EXPECT_EQ(*r, want);
    return {};
  };
  // Collection calls take no flag of their own and must use the true given when the database was
  // opened, as do the retention policy calls. The last two entries pass false to the database
  // directly, which must win over the opening flag.
  const std::vector<Case> cases = {
      {"addDataPoint", true, true, [&] { return coll.AddDataPoint(pt); }},
      {"addDataPoints", true, true, [&] { return coll.AddDataPoints(pts); }},
      {"countDataPoints", true, true, [&] { return check(coll.CountDataPoints(q), 42u); }},
      {"countDataPointsFromJson", true, true, [&] { return check(coll.CountDataPointsFromJson(js), 42u); }},
      {"findDataPoints", true, true, [&] { return check(coll.FindDataPoints(q), qr); }},
      {"findDataPointsBySyntax", true, true,
       [&] {
         return check(coll.FindDataPointsBySyntax("SELECT"), json::Value{{"results", 1}});
       }},
      {"findDataPointsFromJson", true, true, [&] { return check(coll.FindDataPointsFromJson(js), qr); }},
      {"findDataPointsWithRegex", true, true, [&] { return check(coll.FindDataPointsWithRegex(q), qr); }},
      {"findDataPointsWithRegexFromJson", true, true,
       [&] { return check(coll.FindDataPointsWithRegexFromJson(js), qr); }},
      {"findPivotDataPointsWithSyntax", true, true,
       [&] { return check(coll.FindInfluxv2PivotDataPoints("from()"), rows); }},
      {"findPivotDataPoints", true, true, [&] { return check(coll.FindPivotDataPoints(q), rows); }},
      {"findPivotDataPointsFromJson", true, true,
       [&] { return check(coll.FindPivotDataPointsFromJson(js), rows); }},
      {"findPivotDataPointsWithRegex", true, true,
       [&] { return check(coll.FindPivotDataPointsWithRegex(q), rows); }},
      {"findPivotDataPointsWithRegexFromJson", true, true,
       [&] { return check(coll.FindPivotDataPointsWithRegexFromJson(js), rows); }},
      {"addRetentionPolicies", false, true, [&] { return db.AddRetentionPolicies(policies); }},
      {"deleteRetentionPolicies", false, true, [&] { return db.DeleteRetentionPolicies(policies); }},
      {"getRetentionPolicies", false, true, [&] { return check(db.GetRetentionPolicies("hour"), policies); }},
      {"addDataPoint", false, false, [&] { return db.AddDataPoint(pt, false); }},
      {"addDataPoints", false, false, [&] { return db.AddDataPoints(pts, false); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.op);
    // Drops the recorded calls, on the first round also those of the opening, so that the list
    // below holds exactly one operation. The scripted answers must survive it, as the calls still
    // compare against them.
    backend->Clear();
    EXPECT_FALSE(tc.call());
    ASSERT_EQ(backend->Ops(), std::vector<std::string>{tc.op});
    const testing::TSCall seen = backend->Calls().front();
    EXPECT_EQ(seen.useTimeout, tc.flag);
    EXPECT_EQ(seen.db, "forward");
    // A call made on the database is recorded with an empty collection name.
    EXPECT_EQ(seen.coll, tc.coll ? "c" : "");

    // The text contains the operation name, so an error left over from another case would not
    // compare equal.
    const Err scripted = Err::New(std::string(tc.op) + " failed");
    backend->Fail(tc.op, scripted);
    // The same call runs a second time, now against the scripted failure; check then returns the
    // error instead of comparing an answer.
    EXPECT_EQ(tc.call(), scripted);
  }
  // The JSON reads pass a JSON failure on unchanged.
  EXPECT_EQ(coll.FindDataPointsFromJson(R"({"Page": 1})").error().Message(),
            "'page' option must specify a limit value");
  db.Destroy(false);
}

// Points and queries that a plug-in builds only through the boundary interfaces.
TEST(TsdbCollections, BoundaryPointsAndQueriesKeepEveryMember) {
  ScopedTSBackend backend("influxdbv1");
  Database db = Open(Conf("boundary"));
  auto coll = db.FindOrCreateCollection("c", nullptr).value();

  // Held through the interface type, so that everything below goes through the virtual functions a
  // plug-in would use.
  std::shared_ptr<commonapi::TSPoint> p = std::make_shared<Point>();
  p->SetMeasurement("m");
  p->AddTags({{"host", "a"}});
  // A single tag added after a set of tags must join them, not replace them: the recorded point is
  // expected to hold both dc and host.
  p->AddTag("dc", "x");
  p->AddFields({{"v", 1.5}});
  p->AddField("n", 3);
  p->SetTime(zerra::Time::FromUnix(1700000000, 5));
  p->SetRPName("week");
  std::shared_ptr<commonapi::TSQuery> q = std::make_shared<Query>(NewQuery());
  // The list is one value of one tag. The query keeps names and values in two parallel lists, so
  // one name, host, must stand beside one value, the array of a and b.
  ASSERT_FALSE(q->AddTag("host", json::Value{"a", "b"}));
  q->SetField("v");
  q->SetStart(zerra::Time::FromUnix(100));
  q->SetStop(zerra::Time::FromUnix(200));
  ASSERT_FALSE(q->SetStep("1m"));
  ASSERT_FALSE(q->SetRPName("week"));
  q->SetDesc();
  q->SetLimit(10);
  ASSERT_FALSE(q->SetPage(1));

  // PointOf and QueryOf lead from the interface back to the concrete object, or to null when it is
  // of another kind. The pointers own nothing, so p and q must stay alive while they are used.
  const Point* point = PointOf(*p);
  const Query* query = QueryOf(*q);
  ASSERT_TRUE(point && query);
  ASSERT_FALSE(coll.AddDataPoint(*point));
  ASSERT_TRUE(coll.FindDataPoints(*query));

  // A copy kept in a local variable, because the references taken below point into it.
  const auto calls = backend->Calls();
  // The find is the last recorded call and the add is the one before it, so the point sits at size
  // minus 2.
  const Point& seenPoint = calls[calls.size() - 2].points.at(0);
  EXPECT_EQ(seenPoint, *point);
  EXPECT_EQ(seenPoint.Measurement, "m");
  EXPECT_EQ(seenPoint.Tags, (std::map<std::string, std::string>{{"dc", "x"}, {"host", "a"}}));
  EXPECT_EQ(seenPoint.Fields, (std::map<std::string, json::Value>{{"n", 3}, {"v", 1.5}}));
  EXPECT_EQ(seenPoint.Timestamp, zerra::Time::FromUnix(1700000000, 5));
  EXPECT_EQ(seenPoint.RPName, "week");
  const Query& seenQuery = *calls.back().query;
  EXPECT_EQ(seenQuery.field, "v");
  EXPECT_EQ(seenQuery.tagNames, std::vector<std::string>{"host"});
  EXPECT_EQ(seenQuery.tagValues, (std::vector<json::Value>{json::Value{"a", "b"}}));
  EXPECT_EQ(seenQuery.timeRange.start, zerra::Time::FromUnix(100));
  EXPECT_EQ(seenQuery.timeRange.stop, zerra::Time::FromUnix(200));
  // The step text 1m is stored parsed, as 60 seconds.
  EXPECT_EQ(seenQuery.timeRange.step, std::chrono::seconds(60));
  // Start, stop and step were set one after another, and the bitmap has to reflect that all three
  // are present.
  EXPECT_EQ(seenQuery.timeRange.bitmap, QueryRangeWithStep);
  EXPECT_EQ(seenQuery.rpName, "week");
  EXPECT_TRUE(seenQuery.desc);
  EXPECT_EQ(seenQuery.limit, 10u);
  EXPECT_EQ(seenQuery.page, 1);

  // A foreign implementation of the interfaces is not the store's.
  struct Foreign : commonapi::TSQuery {
    Err AddTag(const std::string&, const json::Value&) override { return {}; }
    Err AddTags(const std::vector<std::string>&, const std::vector<json::Value>&) override { return {}; }
    Err DeleteTag(const std::string&) override { return {}; }
    Err DeleteTags(const std::vector<std::string>&) override { return {}; }
    Err ResetRPName() override { return {}; }
    void ResetStart() override {}
    void ResetStep() override {}
    void ResetStop() override {}
    void SetDesc() override {}
    void SetField(const std::string&) override {}
    void SetLimit(uint64_t) override {}
    Err SetPage(int) override { return {}; }
    Err SetRPName(const std::string&) override { return {}; }
    void SetStart(const zerra::Time&) override {}
    Err SetStep(const std::string&) override { return {}; }
    void SetStop(const zerra::Time&) override {}
  } foreign;
  // The override bodies do nothing because only the type matters: QueryOf must answer null for it,
  // so a caller has to test the pointer before using it.
  EXPECT_EQ(QueryOf(foreign), nullptr);
  db.Destroy(false);
}

// Openings from many threads while another database of the provider goes away.
TEST(TsdbCollections, ConcurrentOpeningsShareOneProviderAndCollection) {
  ScopedTSBackend backend("influxdbv1");
  // Stays open until the threads are done, which keeps the provider in use whenever the other
  // database is destroyed.
  Database kept = Open(Conf("threads-kept"));
  Database leaving = Open(Conf("threads-leaving"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // 8 threads with 50 rounds make 400 openings of the same name, all of which must end at one
      // provider and one collection.
      for (int k = 0; k < 50; ++k) {
        auto db = InitDatabase("threads-kept", false);
        if (!db || !db->FindOrCreateCollection("c", nullptr)) {
          // Failures are counted in an atomic and checked once after the joins. A failed round is
          // skipped because there may be no database to list.
          ++failures;
          continue;
        }
        if (db->ListCollections() != std::vector<std::string>{"c"}) ++failures;
      }
    });
  // Runs alongside the openings, so the release check for one database meets lookups of the other
  // on the same provider.
  threads.emplace_back([&] { leaving.Destroy(false); });
  // The threads use local variables by reference, so they must be joined before the counts are
  // read and before those variables go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(backend->Count("NewProvider"), 1);
  EXPECT_EQ(backend->Count("createCollection"), 1);
  // Destroying the other database must not have disconnected the provider; that happens below,
  // with the last database.
  EXPECT_EQ(backend->Count("DisConnectDB"), 0);
  kept.Destroy(false);
  EXPECT_EQ(backend->Count("DisConnectDB"), 1);
}

}  // namespace
}  // namespace zerra::tsdb
