// A plug-in's document databases: opening by name, and the adapters over the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "controller/server/service_data_test_util.h"

namespace zerra::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using DocDBTest = ServiceDataTest;

// The text must be valid JSON, since the parse result is unwrapped without a test.
json::Value Rec(std::string_view text) {
  return json::Parse(text).value();
}

TEST_F(DocDBTest, OpensEachNameOnceAsTheConfiguredNameWithTheRequestedOne) {
  auto flows = srv->initServiceDocDB("metrics", "flows");
  ASSERT_TRUE(flows) << flows.error().Message();
  EXPECT_EQ((*flows)->db().Name, "metrics_flows");
  // An empty request gives the configured name itself, without a trailing underscore.
  auto plain = srv->initServiceDocDB("metrics", "");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ((*plain)->db().Name, "metrics");

  // The refusal names the requested "flows" and not the store's "metrics_flows", because the check
  // looks at the service's own map.
  auto again = srv->initServiceDocDB("metrics", "flows");
  ASSERT_FALSE(again);
  ExpectError(again.error(), "shared.resource.already_exists", {{"name", "flows"}}, "doc db already exists");

  // The first handle keeps working.
  auto coll = (*flows)->FindOrCreateCollection("jobs", std::nullopt);
  ASSERT_TRUE(coll) << coll.error().Message();
  // An Err is true when it holds a failure, so ASSERT_FALSE means success here, the reverse of a
  // Result.
  ASSERT_FALSE((*coll)->AddRecord(Rec(R"({"id": "1", "n": 2})")));
  auto all = (*coll)->ListAllRecord();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_THAT(*all, ElementsAre(Rec(R"({"id": "1", "n": 2})")));

  // The keys are the requested names and the values carry the store's names; the refused second
  // opening leaves the size at two.
  const ServiceDatabases& dbs = dbsOf("metrics");
  ASSERT_EQ(dbs.DocDBs.size(), 2u);
  EXPECT_EQ(dbs.DocDBs.at("flows").Name, "metrics_flows");
  EXPECT_EQ(dbs.DocDBs.at("").Name, "metrics");
}

TEST_F(DocDBTest, RefusesUnknownServicesAndServicesWithoutSettings) {
  ExpectOpeningRefusals(
      [&](const std::string& service) { return ErrOf(srv->initServiceDocDB(service, "flows")); }, "doc");
  // The missing settings are noticed before the store is asked and before anything is recorded, so
  // the map stays empty.
  EXPECT_TRUE(dbsOf("bare").DocDBs.empty());
}

TEST_F(DocDBTest, AFailedOpeningRecordsNothing) {
  // The store's own failures, unchanged: its settings check, and the file store
  // refusing a name that is not a plain file name.
  srv->docdbConfigsForServices["metrics"].DBType = "nosuch";
  // The settings are copied from the map at each opening, so the changed type takes effect at
  // once.
  auto badType = srv->initServiceDocDB("metrics", "flows");
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().Message(), "db type nosuch not supported");
  EXPECT_EQ(errors::CodeOf(badType.error()), "");

  srv->docdbConfigsForServices["metrics"].DBType = "filedb";
  // The store is asked for "metrics_../flows", and the slash keeps that from being a plain file
  // name.
  auto badName = srv->initServiceDocDB("metrics", "../flows");
  ASSERT_FALSE(badName);
  EXPECT_EQ(errors::CodeOf(badName.error()), "");
  EXPECT_THAT(badName.error().Message(), HasSubstr("database"));
  // Covers both failures above, since recording is the last step of an opening.
  EXPECT_TRUE(dbsOf("metrics").DocDBs.empty());

  // Nothing stands in the way of the next try.
  auto flows = srv->initServiceDocDB("metrics", "flows");
  // Had either failed attempt been recorded under its name, a retry of that name would be answered
  // with "already exists"; "flows" succeeds here because it was not.
  ASSERT_TRUE(flows) << flows.error().Message();
}

TEST_F(DocDBTest, ConcurrentOpeningsOfOneNameGiveOneHandle) {
  // The configurations lock spans check, opening and recording, so the 16 threads pass one at a
  // time: the first records "flows" and the other 15 find it.
  ExpectOneOfConcurrentOpenings([&] { return ErrOf(srv->initServiceDocDB("metrics", "flows")); });
  EXPECT_EQ(dbsOf("metrics").DocDBs.size(), 1u);
}

TEST_F(DocDBTest, ServicesWithOneConfiguredNameShareTheStoreDatabase) {
  auto a = srv->initServiceDocDB("metrics", "flows");
  // Names are checked per service, so "flows" is still free in flows2; both services are
  // configured as "metrics" and so reach "metrics_flows".
  auto b = srv->initServiceDocDB("flows2", "flows");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->db().Handle, (*b)->db().Handle);
  ASSERT_TRUE((*a)->FindOrCreateCollection("jobs", std::nullopt));
  // The collection was created through the first handle only, so seeing it through the second
  // proves that the store database is shared.
  EXPECT_THAT((*b)->ListCollections().value(), ElementsAre("jobs"));
}

TEST_F(DocDBTest, CollectionsOfOneNameShareTheStoreCollection) {
  auto db = srv->initServiceDocDB("metrics", "flows");
  ASSERT_TRUE(db);
  auto first = (*db)->FindOrCreateCollection("jobs", std::nullopt);
  // Default options instead of none take the other path through initServiceDocColl, yet lead to
  // the same cached collection.
  auto second = (*db)->FindOrCreateCollection("jobs", commonapi::DocCollOptions{});
  ASSERT_TRUE(first && second);
  // The adapters are distinct objects; only the store collection beneath them is the same. The
  // casts are needed because coll() belongs to serviceDocColl.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(std::dynamic_pointer_cast<serviceDocColl>(*first)->coll(),
            std::dynamic_pointer_cast<serviceDocColl>(*second)->coll());
  ASSERT_TRUE((*db)->FindOrCreateCollection("runs", std::nullopt));
  EXPECT_THAT((*db)->ListCollections().value(), UnorderedElementsAre("jobs", "runs"));
}

TEST_F(DocDBTest, RecordsCrossAsJsonObjects) {
  auto db = srv->initServiceDocDB("metrics", "flows");
  ASSERT_TRUE(db);
  auto coll = (*db)->FindOrCreateCollection("jobs", std::nullopt).value();
  // Two records share g = 1, which gives the ambiguous lookup and the paged search below something
  // to work on.
  ASSERT_FALSE(coll->AddRecords({Rec(R"({"id": "a", "g": 1, "tags": []})"), Rec(R"({"id": "b", "g": 1})"),
                                 Rec(R"({"id": "c", "g": 2})")}));

  const auto none = coll->FindRecord(R"({"id": "z"})", {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // Matches both "a" and "b"; a single-record lookup fails then rather than picking one.
  const auto two = coll->FindRecord(R"({"g": 1})", {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "record is not unique, len(2)");
  EXPECT_EQ(errors::CodeOf(two.error()), "");
  // The filter asks for "g" alone, so the record found comes back without its id.
  const auto one = coll->FindRecordWithRegex(R"({"id": "^c$"})", {{"g", true}});
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, Rec(R"({"g": 2})"));

  // The same query that was ambiguous above is fine for a list: a page of one holds "a" and leaves
  // out "b".
  auto page = coll->FindRecords(R"({"g": 1})", 0, 1, "", {});
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, ElementsAre(Rec(R"({"id": "a", "g": 1, "tags": []})")));

  // Fills the empty tags array stored with "a"; the full listing below checks the outcome.
  ASSERT_FALSE(coll->ArrayAppend(R"({"id": "a"})", R"({"tags": "x"})", false));
  EXPECT_EQ(coll->UpdateRecord(R"({"id": "b"})", R"({"g": 3})"), true);
  // An update without a match answers false and adds no record, as the listing of just "a" and "b"
  // confirms.
  EXPECT_EQ(coll->UpdateRecord(R"({"id": "z"})", R"({"g": 3})"), false);
  EXPECT_EQ(coll->DeleteRecord(R"({"id": "c"})"), true);
  EXPECT_EQ(coll->DeleteRecord(R"({"id": "c"})"), false);
  // The sum of the steps above: "a" gained the tag, "b" went from g 1 to 3, and "c" is gone.
  EXPECT_THAT(coll->ListAllRecord().value(),
              ElementsAre(Rec(R"({"id": "a", "g": 1, "tags": ["x"]})"), Rec(R"({"id": "b", "g": 3})")));

  // A value that is not an object cannot be a record: refused before anything is written.
  Err notObject = coll->AddRecords({Rec(R"({"id": "d"})"), Rec("[1]")});
  ExpectError(notObject, "shared.request.param_invalid", {}, "doc record is not a JSON object");
  // The object with id "d" was valid by itself, so a count still at two shows that the batch was
  // refused as a whole.
  EXPECT_EQ(coll->ListAllRecord()->size(), 2u);
}

TEST_F(DocDBTest, CollectionOptionsReachTheStore) {
  // The MongoDB stand-in of the fixture enforces the unique compound index.
  const auto& d = core.conf.DefaultDBs.DocDB;
  // Has to be set before the opening, which reads the settings; the credentials come from the
  // fixture's default document database.
  srv->docdbConfigsForServices["metrics"] = {
      .DBType = "mongodb", .DBName = "metrics", .Url = d.Url, .Username = d.Username, .Password = d.Password};
  auto db = srv->initServiceDocDB("metrics", "flows");
  ASSERT_TRUE(db) << db.error().Message();
  // The key "a;b" names both fields of one index, so uniqueness applies to the pair and not to
  // either field.
  commonapi::DocCollOptions options{.Indexes = {{"a;b", {.Sparse = false, .Unique = true}}}};
  auto coll = (*db)->FindOrCreateCollection("pairs", options);
  ASSERT_TRUE(coll) << coll.error().Message();
  ASSERT_FALSE((*coll)->AddRecord(Rec(R"({"a": 1, "b": 2})")));
  // Shares a = 1 with the first record but differs in b, so the pair (1, 3) is accepted; only the
  // repeated (1, 2) below collides.
  ASSERT_FALSE((*coll)->AddRecord(Rec(R"({"a": 1, "b": 3})")));
  Err dup = (*coll)->AddRecord(Rec(R"({"a": 1, "b": 2})"));
  // E11000 is MongoDB's duplicate key error, so the unique flag did reach the server through
  // toStoreOptions.
  EXPECT_THAT(dup.Message(), HasSubstr("E11000"));
  EXPECT_EQ(errors::CodeOf(dup), "");
}

// Each operation fails in the store; the adapter answers the store's own failure.
TEST_F(DocDBTest, StoreFailuresPassUnchanged) {
  auto db = srv->initServiceDocDB("metrics", "flows");
  ASSERT_TRUE(db);
  auto coll = (*db)->FindOrCreateCollection("jobs", std::nullopt).value();
  // The very collection the adapter wraps, so each operation can be run with and without the
  // adapter on the same state.
  const auto store = std::dynamic_pointer_cast<serviceDocColl>(coll)->coll();
  const docdb::Database& sdb = (*db)->db();
  const std::string bad = "{";                // not a query the store can read
  const docdb::MapRecord dup{{"id", "dup"}};  // the file store refuses a record it holds
  // Stored up front so that both the adapter's and the direct attempt to add it fail as
  // duplicates.
  ASSERT_FALSE(store->AddRecord(dup));

  struct Case {
    std::string op;
    std::function<Err()> adapter, direct;
  };
  // The lambdas capture by reference and must run while the handles above are alive. Single-record
  // store operations carry their failure in err, while Result values go through ErrOf.
  const std::vector<Case> cases = {
      {"CreateFile", [&] { return (*db)->CreateFile("f", "{}", "x"); },
       [&] { return sdb.CreateFile("f", "{}", "x"); }},
      {"FindFiles", [&] { return ErrOf((*db)->FindFiles("{}")); },
       [&] { return ErrOf(sdb.FindFiles("{}")); }},
      {"DeleteCollection", [&] { return (*db)->DeleteCollection("never"); },
       [&] { return sdb.DeleteCollection("never"); }},
      {"FindOrCreateCollection", [&] { return ErrOf((*db)->FindOrCreateCollection("../x", std::nullopt)); },
       [&] { return ErrOf(docdb::FindOrCreateCollection<docdb::MapRecord>(sdb, "../x")); }},
      {"AddRecord", [&] { return coll->AddRecord(Rec(R"({"id": "dup"})")); },
       [&] { return store->AddRecord(dup); }},
      {"AddRecords", [&] { return coll->AddRecords({Rec(R"({"id": "dup"})")}); },
       [&] { return store->AddRecords(std::vector<docdb::MapRecord>{dup}); }},
      {"ArrayAppend", [&] { return coll->ArrayAppend(bad, "{}", false); },
       [&] { return store->ArrayAppend(bad, "{}", false); }},
      {"ArrayDelete", [&] { return coll->ArrayDelete(bad, "{}"); },
       [&] { return store->ArrayDelete(bad, "{}"); }},
      {"DeleteRecord", [&] { return ErrOf(coll->DeleteRecord(bad)); },
       [&] { return store->DeleteRecord(bad).err; }},
      {"DeleteRecords", [&] { return coll->DeleteRecords(bad); }, [&] { return store->DeleteRecords(bad); }},
      {"FindRecord", [&] { return ErrOf(coll->FindRecord(bad, {})); },
       [&] { return store->FindRecord(bad).err; }},
      {"FindRecordWithRegex", [&] { return ErrOf(coll->FindRecordWithRegex(bad, {})); },
       [&] { return store->FindRecordWithRegex(bad).err; }},
      {"FindRecords", [&] { return ErrOf(coll->FindRecords(bad, 0, 1, "", {})); },
       [&] { return ErrOf(store->FindRecords(bad, 0, 1)); }},
      {"FindRecordsWithRegex", [&] { return ErrOf(coll->FindRecordsWithRegex(bad, 0, 1, "", {})); },
       [&] { return ErrOf(store->FindRecordsWithRegex(bad, 0, 1)); }},
      {"UpdateRecord", [&] { return ErrOf(coll->UpdateRecord(bad, "{}")); },
       [&] { return store->UpdateRecord(bad, "{}").err; }},
      {"UpdateRecords", [&] { return coll->UpdateRecords(bad, "{}"); },
       [&] { return store->UpdateRecords(bad, "{}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // C++ leaves open which argument is evaluated first, so a case must fail with the same text
    // whichever call runs first; an operation that succeeds once or changes state would not fit
    // this table.
    ExpectStoreError(c.adapter(), c.direct());
  }

  // A collection deleted under the adapter is closed in the store.
  ASSERT_FALSE((*db)->DeleteCollection("jobs"));
  // The shared pointers keep the closed collection object alive, so both calls are still valid and
  // both report the store's failure.
  ExpectStoreError(ErrOf(coll->ListAllRecord()), ErrOf(store->ListAllRecord()));
}

}  // namespace
}  // namespace zerra::server
