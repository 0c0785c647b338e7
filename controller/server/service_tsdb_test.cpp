// A plug-in's time-series databases: opening by name, and the adapters over the store
// (the fixture's recording backend stands for the store's backend).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "controller/server/service_data_test_util.h"

namespace zerra::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A plug-in's own implementations, which the store cannot take.
class OwnPoint final : public commonapi::TSPoint {
 public:
  // The bodies do nothing because the points are refused by type, before anything about their
  // contents could matter.
  void AddField(const std::string&, const json::Value&) override {}
  void AddFields(const std::map<std::string, json::Value>&) override {}
  void AddTag(const std::string&, const std::string&) override {}
  void AddTags(const std::map<std::string, std::string>&) override {}
  void DeleteField(const std::string&) override {}
  void DeleteFields(const std::vector<std::string>&) override {}
  void DeleteTag(const std::string&) override {}
  void DeleteTags(const std::vector<std::string>&) override {}
  void ResetMeasurement() override {}
  void ResetRPName() override {}
  void ResetTime() override {}
  void SetMeasurement(const std::string&) override {}
  void SetRPName(const std::string&) override {}
  void SetTime(const Time&) override {}
};

// Like OwnPoint, this exists only to be a type the store does not recognise. Its setters report
// success, so a refusal can come only from the adapter.
class OwnQuery final : public commonapi::TSQuery {
 public:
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
  void SetStart(const Time&) override {}
  Err SetStep(const std::string&) override { return {}; }
  void SetStop(const Time&) override {}
};

// Keeps one open database and one collection for the tests that call OpenFlows. The others open
// their own and leave both members null.
class TSDBTest : public ServiceDataTest {
 protected:
  testing::TSRecorder& backend() { return *core.tsBackend; }

  // "metrics"'s database flows and its collection "cpu".
  void OpenFlows() {
    // An ASSERT in a helper leaves only the helper, not the test. Callers wrap this in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with null handles.
    auto db = srv->initServiceTSDB("metrics", "flows");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto coll = db_->FindOrCreateCollection("cpu", std::nullopt);
    ASSERT_TRUE(coll) << coll.error().Message();
    coll_ = *coll;
    // Forgets the calls made by the opening itself, so a test that expects an empty or an exact
    // list of calls sees only its own.
    backend().Clear();
  }

  std::shared_ptr<commonapi::TSPoint> StorePoint(const std::string& measurement, double value) {
    // Made through the open database, so it is a point the store accepts, and OpenFlows has to
    // have run before.
    auto pt = db_->NewPoint();
    pt->SetMeasurement(measurement);
    pt->AddField("v", value);
    return pt;
  }

  std::shared_ptr<serviceTSDB> db_;
  // Held as the plug-in API's interface, the way a plug-in sees it, while `db_` is the concrete
  // adapter.
  std::shared_ptr<commonapi::TSCollection> coll_;
};

TEST_F(TSDBTest, OpensEachNameOnceAsTheConfiguredNameWithTheRequestedOne) {
  // The store's name is the configured one, an underscore and the requested one: "metrics" with
  // "flows" gives "metrics_flows".
  auto flows = srv->initServiceTSDB("metrics", "flows");
  ASSERT_TRUE(flows) << flows.error().Message();
  EXPECT_EQ((*flows)->db().Name, "metrics_flows");
  const std::string log = core.logs.Read("rlog");
  EXPECT_THAT(log, HasSubstr("service [metrics] ts db [flows] initializing, current services are: ["));
  // The log lists the services in no promised order, so each name is looked for by itself.
  for (const char* name : {"metrics", "flows2", "bare"}) EXPECT_THAT(log, HasSubstr(name));

  auto plain = srv->initServiceTSDB("metrics", "");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ((*plain)->db().Name, "metrics");

  // The key is the requested name within one service. The first opening still holds it, so this
  // one is refused instead of being given the same handle.
  auto again = srv->initServiceTSDB("metrics", "flows");
  ASSERT_FALSE(again);
  ExpectError(again.error(), "shared.resource.already_exists", {{"name", "flows"}}, "ts db already exists");

  // The first handle keeps working.
  auto coll = (*flows)->FindOrCreateCollection("cpu", std::nullopt);
  ASSERT_TRUE(coll) << coll.error().Message();
  auto pt = (*coll)->NewPoint();
  pt->AddField("v", 1);
  ASSERT_FALSE((*coll)->AddDataPoint(*pt));
  // The backend has also recorded the connection and the new collection by now, so only the last
  // call is looked at.
  auto calls = backend().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "addDataPoint");
  EXPECT_EQ(calls.back().db, "metrics_flows");
  EXPECT_EQ(calls.back().coll, "cpu");
  // A write through a collection reaches the backend with the timeout switched off.
  EXPECT_FALSE(calls.back().useTimeout);

  const ServiceDatabases& dbs = dbsOf("metrics");
  // The refused third opening added no entry, so the record holds the two successful ones under
  // their requested names.
  ASSERT_EQ(dbs.TSDBs.size(), 2u);
  EXPECT_EQ(dbs.TSDBs.at("flows").Name, "metrics_flows");
  EXPECT_EQ(dbs.TSDBs.at("").Name, "metrics");
}

TEST_F(TSDBTest, RefusesUnknownServicesAndServicesWithoutSettings) {
  // The lambda reduces the opening to its error, so the checks for refusals need to know nothing
  // of the database type.
  ExpectOpeningRefusals(
      [&](const std::string& service) { return ErrOf(srv->initServiceTSDB(service, "flows")); }, "ts");
  // A refusal must leave no entry behind, since one would make a later opening fail as already
  // existing.
  EXPECT_TRUE(dbsOf("bare").TSDBs.empty());
}

TEST_F(TSDBTest, AFailedOpeningRecordsNothing) {
  const Err down = Err::New("connection refused");
  // The scripted failure is used up by one call. The second opening below succeeds without it
  // being taken back.
  backend().Fail("ConnectDB", down);
  auto failed = srv->initServiceTSDB("metrics", "flows");
  ASSERT_FALSE(failed);
  // The very error of the backend, neither wrapped nor given a code.
  EXPECT_EQ(failed.error(), down);
  EXPECT_TRUE(dbsOf("metrics").TSDBs.empty());

  // The same name can be tried again because the failure recorded nothing. Had the name been
  // claimed before connecting and kept, this would be refused as already existing.
  auto flows = srv->initServiceTSDB("metrics", "flows");
  ASSERT_TRUE(flows) << flows.error().Message();
  EXPECT_EQ(dbsOf("metrics").TSDBs.size(), 1u);
}

TEST_F(TSDBTest, ConcurrentOpeningsOfOneNameGiveOneHandle) {
  // All callers ask for the same name at once. Checking that it is free and claiming it must act
  // as one step, or two of them could both succeed.
  ExpectOneOfConcurrentOpenings([&] { return ErrOf(srv->initServiceTSDB("metrics", "flows")); });
  EXPECT_EQ(dbsOf("metrics").TSDBs.size(), 1u);
}

TEST_F(TSDBTest, ServicesWithOneConfiguredNameShareTheStoreDatabase) {
  auto a = srv->initServiceTSDB("metrics", "flows");
  // Another service may open the same requested name, since names are taken per service. Both have
  // the same configured name, so both come to "metrics_flows" and share one handle.
  auto b = srv->initServiceTSDB("flows2", "flows");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->db().Handle, (*b)->db().Handle);
  const auto calls = backend().Calls();
  // Counted by name as well as by operation, so that connections to other databases would not
  // disturb the result.
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [](const testing::TSCall& c) { return c.op == "ConnectDB" && c.db == "metrics_flows"; }),
      1);
  // A collection made through one service is visible to the other, which shows that they share the
  // database and not just its name.
  ASSERT_TRUE((*a)->FindOrCreateCollection("cpu", std::nullopt));
  EXPECT_THAT((*b)->ListCollections().value(), ElementsAre("cpu"));
}

TEST_F(TSDBTest, ForeignPointsAreRefusedBeforeAnythingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(OpenFlows());
  const OwnPoint own;
  // The foreign point sits between two good ones, so an adapter that wrote while checking would
  // already have sent the first.
  const std::vector<std::shared_ptr<commonapi::TSPoint>> mixed = {
      StorePoint("cpu", 1), std::make_shared<OwnPoint>(), StorePoint("cpu", 2)};
  // A null entry is refused like a foreign point and must not be dereferenced.
  const std::vector<std::shared_ptr<commonapi::TSPoint>> withNull = {StorePoint("cpu", 1), nullptr};
  for (const Err& err :
       {db_->AddDataPoint(own, false), db_->AddDataPoints(mixed, false), db_->AddDataPoints(withNull, false),
        coll_->AddDataPoint(own), coll_->AddDataPoints(mixed), coll_->AddDataPoints(withNull)})
    ExpectError(err, "shared.request.not_supported", {}, "ts point not supported");
  // OpenFlows cleared the record, so an empty list means that none of the six refused calls
  // reached the backend.
  EXPECT_TRUE(backend().Calls().empty());

  // Store points go through, in order; the database-level write names the collection by measurement.
  ASSERT_FALSE(db_->AddDataPoints({StorePoint("mem", 1), StorePoint("cpu", 2)}, true));
  auto calls = backend().Calls();
  // The batch reaches the backend as one call, not as one call per point.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "addDataPoints");
  EXPECT_TRUE(calls[0].useTimeout);
  ASSERT_EQ(calls[0].points.size(), 2u);
  EXPECT_EQ(calls[0].points[0].Measurement, "mem");
  EXPECT_EQ(calls[0].points[1].Measurement, "cpu");
}

TEST_F(TSDBTest, ForeignQueriesAreRefusedWhileJsonQueriesReachTheStore) {
  ASSERT_NO_FATAL_FAILURE(OpenFlows());
  const OwnQuery own;
  // These are the five methods that take a query object, and each has to make the check for
  // itself.
  for (const Err& e : {ErrOf(coll_->CountDataPoints(own)), ErrOf(coll_->FindDataPoints(own)),
                       ErrOf(coll_->FindDataPointsWithRegex(own)), ErrOf(coll_->FindPivotDataPoints(own)),
                       ErrOf(coll_->FindPivotDataPointsWithRegex(own))})
    ExpectError(e, "shared.request.not_supported", {}, "ts query not supported");
  EXPECT_TRUE(backend().Calls().empty());

  // Any text reaches the store, which judges it.
  EXPECT_TRUE(coll_->FindDataPointsFromJson(R"({"Field": "v"})"));
  EXPECT_FALSE(coll_->FindDataPointsFromJson("not json"));
  // Both texts are counted, the broken one included, so the adapter did not parse or filter them.
  // Only the store's answer differs.
  EXPECT_EQ(backend().Count("findDataPointsFromJson"), 2);

  // A new query with nothing set reads every field without a page.
  ASSERT_TRUE(coll_->FindDataPoints(*coll_->NewQuery()));
  auto calls = backend().Calls();
  // Check that a query was recorded before the lines below read through it.
  ASSERT_TRUE(calls.back().query);
  EXPECT_EQ(*calls.back().query, tsdb::NewQuery());
  EXPECT_EQ(calls.back().query->field, "");
  EXPECT_EQ(calls.back().query->page, -1);
}

TEST_F(TSDBTest, ResultsReachThePluginInOrder) {
  ASSERT_NO_FATAL_FAILURE(OpenFlows());
  // With nothing scripted the backend has no rows, and the plug-in gets a success with an empty
  // list, not an error.
  auto empty = coll_->FindDataPoints(*coll_->NewQuery());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Results.empty());

  // Two entries, the first with two series, and values that are fractional, whole and text. Any
  // reordering, merging or conversion on the way would break the comparison below.
  const commonapi::TSQueryResult scripted{
      .Results = {
          {"rx",
           {{"host=a,if=eth0", {.Tags = {{"host", "a"}, {"if", "eth0"}}, .Values = {{1000, 1.5}, {2000, 2}}}},
            {"host=b,if=eth0", {.Tags = {{"host", "b"}, {"if", "eth0"}}, .Values = {{1000, "up"}}}}}},
          {"tx", {{"host=a,if=eth0", {.Tags = {{"host", "a"}, {"if", "eth0"}}, .Values = {{3000, 7}}}}}}}};
  backend().SetQueryResult(scripted);
  // The four ways to ask, with a query or JSON and with or without regex, must all hand over the
  // same scripted result.
  for (auto got :
       {coll_->FindDataPoints(*coll_->NewQuery()), coll_->FindDataPointsWithRegex(*coll_->NewQuery()),
        coll_->FindDataPointsFromJson("{}"), coll_->FindDataPointsWithRegexFromJson("{}")}) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, scripted);
  }

  // The second row has no time, so rows with different columns have to pass through as they are,
  // with nothing filled in.
  const commonapi::TSPivotQueryResult rows = {{{"_time", "2024-03-15T09:00:00Z"}, {"rx", 1.5}}, {{"rx", 2}}};
  backend().SetPivotResult(rows);
  EXPECT_EQ(coll_->FindPivotDataPoints(*coll_->NewQuery()), rows);
  EXPECT_EQ(coll_->FindInfluxv2PivotDataPoints("from(bucket: \"b\")"), rows);
  // The backend keeps separate answers for rows, pivots, raw syntax and counts, so each is
  // scripted just before it is asked for.
  backend().SetSyntaxAnswer(json::Value{{"series", 1}});
  EXPECT_EQ(coll_->FindDataPointsBySyntax("SELECT * FROM cpu"), (json::Value{{"series", 1}}));
  backend().SetCount(42);
  EXPECT_EQ(coll_->CountDataPoints(*coll_->NewQuery()), 42u);
}

TEST_F(TSDBTest, OptionsAndPoliciesReachTheStore) {
  ASSERT_NO_FATAL_FAILURE(OpenFlows());
  // Every field gets a value of its own, so one that was dropped or swapped in the conversion to
  // the store's type would show.
  const commonapi::TSCollOptions options{.MongoTsOpts = {.TimeField = "at",
                                                         .Indexes = {"host", "if"},
                                                         .MetaField = "meta",
                                                         .Granularity = "minutes",
                                                         .Expired = "720h"},
                                         .TSFileDBOpts = {.Retention = 90}};
  ASSERT_TRUE(db_->FindOrCreateCollection("rx", options));
  ASSERT_TRUE(db_->FindOrCreateCollection("tx", std::nullopt));
  auto calls = backend().Calls();
  // One recorded call for each collection. The ones from OpenFlows were cleared.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].options);
  EXPECT_EQ(calls[0].options->MongoTsOpts, options.MongoTsOpts);
  EXPECT_EQ(calls[0].options->TsFileDBOpts, options.TSFileDBOpts);
  // Options that were not given must arrive as absent, not as a set of defaults.
  EXPECT_FALSE(calls[1].options);

  // The second policy leaves several fields unset, and it must reach the store just as incomplete.
  const std::vector<commonapi::TSRetentionPolicy> policies = {
      {.Duration = "30d", .ShardGroupDuration = "1d", .Name = "month", .Replicas = 2, .CollName = "rx"},
      {.Duration = "7d", .Name = "week"}};
  // Drops the two collection calls, so that the policy calls are at 0 and 1.
  backend().Clear();
  ASSERT_FALSE(db_->AddRetentionPolicies(policies));
  ASSERT_FALSE(db_->DeleteRetentionPolicies(policies));
  calls = backend().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].policies, policies);
  EXPECT_EQ(calls[1].op, "deleteRetentionPolicies");
  EXPECT_EQ(calls[1].policies, policies);
}

// Each operation fails in the backend; the adapter answers that very error.
TEST_F(TSDBTest, StoreFailuresPassUnchanged) {
  ASSERT_NO_FATAL_FAILURE(OpenFlows());
  // Makes a new query for each case. It has to come from the collection, because a foreign one
  // would be refused before the backend could fail.
  auto q = [&] { return coll_->NewQuery(); };
  // Each entry pairs the backend operation that is told to fail with the adapter call that ends in
  // it. The names can differ: FindOrCreateCollection fails in createCollection, and asks for "mem"
  // because "cpu" already exists and would not be created again. Writes through the database and
  // through the collection end in the same operation, so those two names appear twice.
  const std::vector<std::pair<std::string, std::function<Err()>>> cases = {
      {"addDataPoint", [&] { return db_->AddDataPoint(*StorePoint("cpu", 1), false); }},
      {"addDataPoints", [&] { return db_->AddDataPoints({StorePoint("cpu", 1)}, false); }},
      {"addRetentionPolicies", [&] { return db_->AddRetentionPolicies({{.Name = "p"}}); }},
      {"deleteRetentionPolicies", [&] { return db_->DeleteRetentionPolicies({{.Name = "p"}}); }},
      {"deleteCollection", [&] { return db_->DeleteCollection("cpu"); }},
      {"createCollection", [&] { return ErrOf(db_->FindOrCreateCollection("mem", std::nullopt)); }},
      {"addDataPoint", [&] { return coll_->AddDataPoint(*StorePoint("cpu", 1)); }},
      {"addDataPoints", [&] { return coll_->AddDataPoints({StorePoint("cpu", 1)}); }},
      {"countDataPoints", [&] { return ErrOf(coll_->CountDataPoints(*q())); }},
      {"countDataPointsFromJson", [&] { return ErrOf(coll_->CountDataPointsFromJson("{}")); }},
      {"findDataPoints", [&] { return ErrOf(coll_->FindDataPoints(*q())); }},
      {"findDataPointsBySyntax", [&] { return ErrOf(coll_->FindDataPointsBySyntax("SELECT 1")); }},
      {"findDataPointsFromJson", [&] { return ErrOf(coll_->FindDataPointsFromJson("{}")); }},
      {"findDataPointsWithRegex", [&] { return ErrOf(coll_->FindDataPointsWithRegex(*q())); }},
      {"findDataPointsWithRegexFromJson",
       [&] { return ErrOf(coll_->FindDataPointsWithRegexFromJson("{}")); }},
      {"findPivotDataPointsWithSyntax", [&] { return ErrOf(coll_->FindInfluxv2PivotDataPoints("from()")); }},
      {"findPivotDataPoints", [&] { return ErrOf(coll_->FindPivotDataPoints(*q())); }},
      {"findPivotDataPointsFromJson", [&] { return ErrOf(coll_->FindPivotDataPointsFromJson("{}")); }},
      {"findPivotDataPointsWithRegex", [&] { return ErrOf(coll_->FindPivotDataPointsWithRegex(*q())); }},
      {"findPivotDataPointsWithRegexFromJson",
       [&] { return ErrOf(coll_->FindPivotDataPointsWithRegexFromJson("{}")); }},
  };
  for (const auto& [op, call] : cases) {
    SCOPED_TRACE(op);
    // The operation's name is part of the message, so an error left over from another case could
    // not pass for this one.
    const Err scripted = Err::New(op + " failed in the backend");
    // Armed just before the call, once per case, because a scripted failure is spent when it is
    // used.
    backend().Fail(op, scripted);
    const Err got = call();
    EXPECT_EQ(got, scripted) << got.Message();
    // The scripted error was made without a code, and the adapter must not add one such as the
    // internal error code.
    EXPECT_EQ(errors::CodeOf(got), "");
  }
}

}  // namespace
}  // namespace zerra::server
