/*
 * Checks the structured log handles from both ends: what they ask of the store, and what comes
 * back from it. The fixture opens a database on a recording backend, runs the handles against it
 * and compares the recorded calls, points and queries with the expected ones. Failures and counts
 * are fed in through the same backend. The last test goes without the fixture and writes real
 * records through the minute-file backend, then finds and counts them. In both set-ups the
 * database configuration has to come before the database is opened, and the handles share one
 * switch that starts on.
 */
#include "modules/log/structured.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "modules/db/tsdb/tsdb.h"
#include "modules/log/log.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/tsdb_recorder.h"

namespace zerra::log {
namespace {

// Registered while globals are initialised, so the environment is in place before any test runs.
// GoogleTest takes ownership of the object, hence the bare new.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

using std::chrono::hours;
using std::chrono::seconds;
using Tags = std::vector<std::string>;

// A fixed instant, so that recorded timestamps and ranges can be compared exactly.
const zerra::Time kT0 = zerra::Time::Date(2024, 3, 15, 9, 0, 0);

// Works only while a test is running; outside one GoogleTest has no current test info to ask.
std::string TestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The seven handles of one logger, on one switch.
struct Handles {
  // Must stay the first member: members are initialised in the order declared, and each handle
  // below copies this pointer. Writing through it switches all seven at once.
  std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(true);
  ZERRAStructuredWriter write{"logWriter", on};
  ZERRAStructuredFinder find{"logFinder", on};
  ZERRAStructuredComplexFinder complexFind{"logComplexFinder", on};
  ZERRAStructuredPivotFinder pivotFind{"logPivotFinder", on};
  ZERRAStructuredComplexPivotFinder complexPivotFind{"logComplexPivotFinder", on};
  ZERRAStructuredCounter count{"logCounter", on};
  ZERRAStructuredComplexCounter complexCount{"logComplexCounter", on};
};

// A database of the recording backend, named after the test (the store's
// registry lives for the whole process).
class StructuredLog : public ::testing::Test {
 protected:
  // An Err tests true when it holds an error, so ASSERT_FALSE means the configuration was
  // accepted.
  void SetUp() override {
    ASSERT_FALSE(tsdb::InitFromDBConf(dbconfig::DBConf{.DBType = "influxdbv1",
                                                       .DBName = "slog-" + TestName(),
                                                       .Url = "127.0.0.1:8086",
                                                       .Username = "u",
                                                       .Password = "p",
                                                       .Organization = "o",
                                                       .Token = "t"}));
    // The same name as DBName above; it differs for every test of the fixture, so no test meets
    // collections made by another.
    auto db = tsdb::InitDatabase("slog-" + TestName(), false);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    // Forgets whatever opening the database recorded, so the tests can claim that the handles made
    // no call at all.
    backend_->Clear();
  }
  void TearDown() override { db_.Destroy(false); }

  // The calls of one operation.
  std::vector<testing::TSCall> Calls(const std::string& op) const {
    // The calls keep the order in which they were made, and the size of the result tells how often
    // the operation ran.
    std::vector<testing::TSCall> out;
    for (auto& c : backend_->Calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  // Gives a default query when nothing was recorded or the last call carried none. A test that
  // expects default values should therefore check first that a call took place.
  tsdb::Query LastQuery() const {
    auto calls = backend_->Calls();
    return calls.empty() || !calls.back().query ? tsdb::Query{} : *calls.back().query;
  }

  // Constructed with the fixture, so it is there before SetUp opens a database of this type. Being
  // declared before db_, it is also destroyed after it.
  testing::ScopedTSBackend backend_{"influxdbv1"};
  tsdb::Database db_;
  Handles h_;
  // Passed with every call of the fixture's tests and expected again in the options of the created
  // collection.
  const DBIndexes idx_{"ApiName", "Account"};
};

// Turns the shared switch off once and expects writers, finders and counters to refuse, each group
// with its own text.
TEST_F(StructuredLog, SwitchOffRefusesEverything) {
  *h_.on = false;
  const APILogFindPara af{.StartTime = kT0, .StopTime = kT0.Add(hours(1))};
  const EntityLogComplexFindPara ecf{.StartTime = kT0, .StopTime = kT0.Add(hours(1))};
  const std::string writeOff = "log write failed, db for logger is not successfully init or not enabled";
  const std::string queryOff = "log query failed, db for logger is not successfully init or not enabled";
  EXPECT_EQ(h_.write.A(db_, idx_, {}).Message(), writeOff);
  // An empty list is refused as well, although it succeeds while the switch is on: the switch is
  // checked first.
  EXPECT_EQ(h_.write.As(db_, idx_, {}).Message(), writeOff);
  EXPECT_EQ(h_.write.E(db_, idx_, {}).Message(), writeOff);
  EXPECT_EQ(h_.write.Es(db_, idx_, {EntityLogWritePara{}}).Message(), writeOff);
  EXPECT_EQ(h_.find.A(db_, idx_, af).error().Message(), queryOff);
  EXPECT_EQ(h_.complexFind.E(db_, idx_, ecf).error().Message(), queryOff);
  EXPECT_EQ(h_.pivotFind.A(db_, idx_, af).error().Message(), queryOff);
  EXPECT_EQ(h_.complexPivotFind.E(db_, idx_, ecf).error().Message(), queryOff);
  // Equal start and stop make a valid range, so the refusal can only come from the switch.
  EXPECT_EQ(h_.count.A(db_, idx_, {.StartTime = kT0, .StopTime = kT0}).error().Message(), queryOff);
  EXPECT_EQ(h_.complexCount.E(db_, idx_, {.StartTime = kT0, .StopTime = kT0}).error().Message(), queryOff);
  // The refusals came before any collection was looked up or made.
  EXPECT_TRUE(backend_->Calls().empty());

  // The default logger leaves the switch off.
  EXPECT_EQ(Write().A(db_, idx_, {}).Message(), writeOff);
}

// Follows records from the write parameters to the recorded points, for single and list writes,
// and counts how often the collections are created.
TEST_F(StructuredLog, WritesPointsIntoTheirCollections) {
  EXPECT_FALSE(h_.write.As(db_, idx_, {}));
  EXPECT_TRUE(backend_->Calls().empty());  // no collection asked for

  // Entity and ErrInfo are left empty on purpose, to show below that they are stored as empty
  // values and not dropped.
  const APILogWritePara api{
      .Timestamp = kT0,
      .Tags = {.ApiName = "Login", .Account = "ann", .Entity = ""},
      .Fields = {
          .Success = "true", .ErrInfo = "", .CallerName = "cli", .CallerIP = "10.0.0.1", .Reserved = "r"}};
  ASSERT_FALSE(h_.write.A(db_, idx_, api));
  auto made = Calls("createCollection");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "APIColl");
  ASSERT_TRUE(made[0].options);
  // Compares the whole option set, so an option that getColl sets by mistake fails here too.
  EXPECT_EQ(made[0].options->MongoTsOpts, (tsdb::MongoTSOptions{.TimeField = "timestamp",
                                                                .Indexes = idx_,
                                                                .MetaField = "metadata",
                                                                .Granularity = "seconds",
                                                                .Expired = ""}));
  EXPECT_EQ(made[0].options->TsFileDBOpts.Retention, 60);
  auto added = Calls("addDataPoint");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].coll, "APIColl");
  // at(0) throws when the call carried no points, which fails the test instead of reading past the
  // end.
  const tsdb::Point& p = added[0].points.at(0);
  EXPECT_EQ(p.Timestamp, kT0);
  EXPECT_EQ(p.Measurement, "");
  EXPECT_EQ(p.RPName, "");
  // Entity appears with an empty value: a text that was not given still makes a tag.
  EXPECT_EQ(p.Tags,
            (std::map<std::string, std::string>{{"ApiName", "Login"}, {"Account", "ann"}, {"Entity", ""}}));
  EXPECT_EQ(p.Fields, (std::map<std::string, json::Value>{{"Success", "true"},
                                                          {"ErrInfo", ""},
                                                          {"CallerName", "cli"},
                                                          {"CallerIP", "10.0.0.1"},
                                                          {"Reserved", "r"}}));

  // Subjects and times differ by index (s0 at 9:00:00, s1 at 9:00:01, s2 at 9:00:02), so a swapped
  // or repeated point would show.
  std::vector<EntityLogWritePara> entities;
  for (int i = 0; i < 3; ++i)
    entities.push_back({.Timestamp = kT0.Add(seconds(i)),
                        .Tags = {.Subject = "s" + std::to_string(i), .Success = "false"},
                        .Fields = {.ErrInfo = "e", .Reserved = ""}});
  ASSERT_FALSE(h_.write.Es(db_, idx_, entities));
  auto batch = Calls("addDataPoints");
  // Three records, one call: the list is not split into single writes.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].coll, "EntityColl");
  ASSERT_EQ(batch[0].points.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(batch[0].points[i].Timestamp, kT0.Add(seconds(i)));
    EXPECT_EQ(batch[0].points[i].Tags.at("Subject"), "s" + std::to_string(i));
    EXPECT_EQ(batch[0].points[i].Tags.at("Success"), "false");
    // Only Subject and Success were given, yet all seven entity tags are present.
    EXPECT_EQ(batch[0].points[i].Tags.size(), 7u);
    EXPECT_EQ(batch[0].points[i].Fields,
              (std::map<std::string, json::Value>{{"ErrInfo", "e"}, {"Reserved", ""}}));
  }
  // Each collection was made once, then found.
  ASSERT_FALSE(h_.write.E(db_, idx_, entities[0]));
  // One for APIColl and one for EntityColl; the list write made the latter and the single write
  // after it found it.
  EXPECT_EQ(Calls("createCollection").size(), 2u);
}

// Tells the two kinds of failure apart: trouble with the collection gets a prefix, trouble with
// the operation itself comes back as the same error.
TEST_F(StructuredLog, StoreErrorsComeBack) {
  const Err full = Err::New("disk full");
  // Two failures, one for each of the next two calls. Both try to create APIColl, since the first
  // attempt left none behind.
  backend_->Fail("createCollection", full, 2);
  EXPECT_EQ(h_.write.A(db_, idx_, {}).Message(),
            "connect logDB failed,please check your logDB config: disk full");
  EXPECT_EQ(h_.count.A(db_, idx_, {.StartTime = kT0, .StopTime = kT0}).error().Message(),
            "connect logDB failed,please check your logDB config: disk full");

  backend_->Fail("addDataPoints", full);
  // This time EntityColl can be made and the write itself fails, so the error has no prefix.
  EXPECT_EQ(h_.write.Es(db_, idx_, {EntityLogWritePara{}, EntityLogWritePara{}}), full);
  backend_->Fail("findDataPoints", full);
  // The default start and stop are equal, so the range is not backwards and the query does reach
  // the store.
  EXPECT_EQ(h_.find.A(db_, idx_, {}).error(), full);
  backend_->Fail("countDataPoints", full);
  EXPECT_EQ(h_.count.E(db_, idx_, {}).error(), full);
}

// Each case runs one operation and compares the last recorded query with the expected call,
// filters, field and paging. All cases use the same one-hour range.
TEST_F(StructuredLog, QueriesCarryTheFiltersInTheirOrder) {
  const zerra::Time t1 = kT0.Add(hours(1));
  // The members from field on default to what a query holds when the handle sets nothing, so a
  // case names only what it changes.
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when the call succeeded
    const char* op;
    std::vector<std::string> tagNames;
    std::vector<json::Value> tagValues;
    std::string field = "";
    uint64_t limit = 0;
    // -1 stands for a page that was never set.
    int page = -1;
  };
  const Case cases[] = {
      {"entity tags, single values",
       [&] {
         // The filters are given as Subject, Object, Success but expected as Object, Subject,
         // Success, the order of AddTags.
         return h_.find
             .E(db_, idx_,
                {.StartTime = kT0,
                 .StopTime = t1,
                 .Tags = {.Subject = "s", .Object = "o", .Success = "true"}})
             .has_value();
       },
       "findDataPoints",
       {"Object", "Subject", "Success"},
       {"o", "s", "true"}},
      {"complex API tags, an empty list left out",
       [&] {
         // Two names form a single filter with an array value, while the empty Account list adds
         // none.
         return h_.complexFind
             .A(db_, idx_, {.StartTime = kT0, .StopTime = t1, .Tags = {.ApiName = {"a", "b"}, .Account = {}}})
             .has_value();
       },
       "findDataPoints",
       {"ApiName"},
       {json::Value::array({"a", "b"})}},
      {"a field",
       [&] {
         return h_.find.A(db_, idx_, {.StartTime = kT0, .StopTime = t1, .Field = "CallerIP"}).has_value();
       },
       "findDataPoints",
       {},
       {},
       "CallerIP"},
      {"paging with size 0",
       [&] {
         // PageSize stays 0, so the requested page 2 is dropped and the query has no limit.
         return h_.find.A(db_, idx_, {.StartTime = kT0, .StopTime = t1, .WithPage = true, .PageNumber = 2})
             .has_value();
       },
       "findDataPoints",
       {},
       {}},
      {"page 2 of 10",
       [&] {
         // Limit and page are passed on separately; counting pages from 0, page 2 of 10 would skip
         // the first 20 points.
         return h_.find
             .A(db_, idx_,
                {.StartTime = kT0, .StopTime = t1, .WithPage = true, .PageSize = 10, .PageNumber = 2})
             .has_value();
       },
       "findDataPoints",
       {},
       {},
       "",
       10,
       2},
      {"page -1 of 10",
       [&] {
         // The limit of 10 is kept, while the expected page is the default because the negative
         // one is refused.
         return h_.find
             .A(db_, idx_,
                {.StartTime = kT0, .StopTime = t1, .WithPage = true, .PageSize = 10, .PageNumber = -1})
             .has_value();
       },
       "findDataPoints",
       {},
       {},
       "",
       10},
      {"paging without WithPage",
       [&] { return h_.find.A(db_, idx_, {.StartTime = kT0, .StopTime = t1, .PageSize = 10}).has_value(); },
       "findDataPoints",
       {},
       {}},
      {"regex find",
       [&] {
         // The pattern travels unchanged as a tag value; only the store operation differs from a
         // plain find.
         return h_.find
             .A(db_, idx_, {.StartTime = kT0, .StopTime = t1, .Tags = {.ApiName = "^L"}, .WithRegex = true})
             .has_value();
       },
       "findDataPointsWithRegex",
       {"ApiName"},
       {"^L"}},
      {"regex pivot",
       [&] {
         // Lists stay arrays with regular expressions too, even when they hold one value.
         return h_.complexPivotFind
             .E(db_, idx_, {.StartTime = kT0, .StopTime = t1, .Tags = {.Data = {"x"}}, .WithRegex = true})
             .has_value();
       },
       "findPivotDataPointsWithRegex",
       {"Data"},
       {json::Value::array({"x"})}},
      {"pivot",
       [&] { return h_.pivotFind.E(db_, idx_, {.StartTime = kT0, .StopTime = t1}).has_value(); },
       "findPivotDataPoints",
       {},
       {}},
      {"count",
       [&] {
         // Counting sets the field by itself, as the parameters of a count have none.
         return h_.complexCount
             .E(db_, idx_, {.StartTime = kT0, .StopTime = t1, .Tags = {.Operation = {"op"}}})
             .has_value();
       },
       "countDataPoints",
       {"Operation"},
       {json::Value::array({"op"})},
       "Reserved"},
  };
  for (const auto& tc : cases) {
    // Without this, a case that never reached the store would be judged by the call of the case
    // before it.
    backend_->Clear();
    ASSERT_TRUE(tc.run()) << tc.name;
    const auto calls = backend_->Calls();
    ASSERT_FALSE(calls.empty()) << tc.name;
    // The last call is the one of interest, as creating the collection may be recorded ahead of
    // it.
    EXPECT_EQ(calls.back().op, tc.op) << tc.name;
    const tsdb::Query q = LastQuery();
    EXPECT_EQ(q.tagNames, tc.tagNames) << tc.name;
    EXPECT_EQ(q.tagValues, tc.tagValues) << tc.name;
    EXPECT_EQ(q.field, tc.field) << tc.name;
    EXPECT_EQ(q.limit, tc.limit) << tc.name;
    EXPECT_EQ(q.page, tc.page) << tc.name;
    // Both ends of the range must be marked as set, not merely hold the right times.
    EXPECT_EQ(q.timeRange.bitmap, tsdb::QueryRange) << tc.name;
    EXPECT_EQ(q.timeRange.start, kT0) << tc.name;
    EXPECT_EQ(q.timeRange.stop, t1) << tc.name;
  }
}

// Covers the two edges of the range check: a start after the stop is answered locally, a start
// equal to the stop goes to the store.
TEST_F(StructuredLog, RangesOfNoLengthOrBackwards) {
  // Backwards: an empty answer, the store not asked, even an unopened one.
  const tsdb::Database unopened{};
  const APILogFindPara back{.StartTime = kT0.Add(seconds(1)), .StopTime = kT0};
  // The cast gives both list elements the same type; db_ is not const and unopened is, so the list
  // would not compile without it.
  for (const tsdb::Database* db : {static_cast<const tsdb::Database*>(&db_), &unopened}) {
    auto r = h_.find.A(*db, idx_, back);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Results.empty());
    auto pivot = h_.complexPivotFind.A(*db, idx_, {.StartTime = back.StartTime, .StopTime = back.StopTime});
    ASSERT_TRUE(pivot);
    EXPECT_TRUE(pivot->empty());
    auto n = h_.count.E(*db, idx_, {.StartTime = back.StartTime, .StopTime = back.StopTime});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->TotalVisits, 0u);
    // Exactly zero: no division took place, unlike for a range of zero length.
    EXPECT_EQ(n->Frequency.VisitsPerHour, 0);
  }
  // Holds for the opened database as well, so the answers above came from the handles alone.
  EXPECT_TRUE(backend_->Calls().empty());

  // One instant is a range.
  ASSERT_TRUE(h_.find.A(db_, idx_, {.StartTime = kT0, .StopTime = kT0}));
  // Both ends arrive as the same instant; the range is neither widened nor dropped.
  EXPECT_EQ(LastQuery().timeRange.start, kT0);
  EXPECT_EQ(LastQuery().timeRange.stop, kT0);
  EXPECT_EQ(LastQuery().timeRange.bitmap, tsdb::QueryRange);
}

// The backend answers with a chosen count, so the rates depend only on that number and the length
// of the range.
TEST_F(StructuredLog, CountsAndRates) {
  backend_->SetCount(120);
  auto hour = h_.count.A(db_, idx_, {.StartTime = kT0, .StopTime = kT0.Add(hours(1))});
  ASSERT_TRUE(hour) << hour.error().Message();
  EXPECT_EQ(hour->TotalVisits, 120u);
  // 120 records over 3600 seconds give 1/30 per second, times 60 gives 2 per minute, times 60
  // again gives 120 per hour.
  EXPECT_DOUBLE_EQ(hour->Frequency.VisitsPerSecond, 1.0 / 30);
  EXPECT_DOUBLE_EQ(hour->Frequency.VisitsPerMinute, 2);
  EXPECT_DOUBLE_EQ(hour->Frequency.VisitsPerHour, 120);
  const tsdb::Query q = LastQuery();
  EXPECT_EQ(q.field, "Reserved");
  // A limit or page would cut the count short, so neither may be set.
  EXPECT_EQ(q.limit, 0u);
  EXPECT_EQ(q.page, -1);

  // A range of zero length: n / 0.
  for (uint64_t n : {3, 0}) {
    // 3 / 0.0 is infinite and 0 / 0.0 is not a number; multiplying by 60 changes neither, so all
    // three rates agree.
    backend_->SetCount(n);
    auto instant = h_.complexCount.A(db_, idx_, {.StartTime = kT0, .StopTime = kT0});
    ASSERT_TRUE(instant);
    EXPECT_EQ(instant->TotalVisits, n);
    for (double rate : {instant->Frequency.VisitsPerSecond, instant->Frequency.VisitsPerMinute,
                        instant->Frequency.VisitsPerHour})
      EXPECT_TRUE(n > 0 ? std::isinf(rate) : std::isnan(rate)) << n;
  }
}

// Written records come back through the minute-file backend, which needs no server.
TEST(StructuredLogRoundTrip, MinuteFiles) {
  // Declared first, so the folder outlives the database handle that uses it.
  testing::TempDir root;
  ASSERT_FALSE(tsdb::InitFromDBConf(
      dbconfig::DBConf{.DBType = "tsfiledb", .DBName = "slog-files", .Url = root.path()}));
  auto db = tsdb::InitDatabase("slog-files", false);
  ASSERT_TRUE(db) << db.error().Message();
  // A set of its own, as this test has no fixture; its switch starts on.
  Handles h;
  const DBIndexes idx;
  // Within the retention of the collections (the last hour), and not ahead of the clock.
  const zerra::Time now = zerra::Time::FromSystem(std::chrono::system_clock::now());
  // Two minutes back leaves room for records at t, t + 1 s and t + 2 s, all before the stop time
  // used below.
  const zerra::Time t = now.Add(-std::chrono::minutes(2));

  // Only the middle record is a Logout, so a filter on ApiName has exactly one to find; all three
  // share the account.
  std::vector<APILogWritePara> api;
  for (int i = 0; i < 3; ++i)
    api.push_back({.Timestamp = t.Add(seconds(i)),
                   .Tags = {.ApiName = i == 1 ? "Logout" : "Login", .Account = "ann"},
                   .Fields = {.Success = "true", .CallerIP = "10.0.0.1", .Reserved = "r"}});
  ASSERT_FALSE(h.write.As(*db, idx, api));
  // Reserved is left empty here, which matters for the entity count at the end.
  ASSERT_FALSE(h.write.E(*db, idx, {.Timestamp = t, .Tags = {.Subject = "ann", .Success = "true"}}));

  auto found =
      h.find.A(*db, idx, {.StartTime = t.Add(-seconds(60)), .StopTime = now, .Tags = {.ApiName = "Logout"}});
  ASSERT_TRUE(found) << found.error().Message();
  // The outer key is the field, the inner one joins the tag values: Account "ann", ApiName
  // "Logout" and an empty Entity, which leaves the trailing underscore.
  const tsdb::Samples& ip = found->Results.at("CallerIP").at("ann_Logout_");  // values ordered by tag name
  EXPECT_EQ(ip.Tags,
            (std::map<std::string, std::string>{{"Account", "ann"}, {"ApiName", "Logout"}, {"Entity", ""}}));
  ASSERT_EQ(ip.Values.size(), 1u);
  // The Logout record was the one at index 1, hence one second after t; samples carry
  // milliseconds.
  EXPECT_EQ(ip.Values[0].Timestamp, t.Add(seconds(1)).UnixMilli());
  EXPECT_EQ(ip.Values[0].Value, "10.0.0.1");
  // ErrInfo and CallerName were never given but come back too, since empty fields are stored.
  EXPECT_EQ(found->Results.size(), 5u);  // every field of the record

  auto counted =
      h.count.A(*db, idx, {.StartTime = t.Add(-seconds(60)), .StopTime = now, .Tags = {.Account = "ann"}});
  ASSERT_TRUE(counted) << counted.error().Message();
  // Three records with five fields each count as 3, not 15, because only Reserved is counted.
  EXPECT_EQ(counted->TotalVisits, 3u);
  auto entities = h.complexCount.E(
      *db, idx, {.StartTime = t.Add(-seconds(60)), .StopTime = now, .Tags = {.Success = {"true"}}});
  ASSERT_TRUE(entities) << entities.error().Message();
  // The empty Reserved still counts. The three API records also say "true" for Success, but they
  // lie in the other collection.
  EXPECT_EQ(entities->TotalVisits, 1u);
  db->Destroy(false);
}

}  // namespace
}  // namespace zerra::log
