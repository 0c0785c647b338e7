// The "mongodb" backend against a server: the stand-in of testing/mongo with a
// user, or the real MongoDB that ZERRA_TEST_MONGO_URI names
// ("mongodb://user:password@host:port/"). Every test works in a database of its
// own and drops it at the end.
#include "modules/db/docdb/mongo.h"

#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/db/docdb/collection.h"
#include "modules/db/docdb/mongo_query.h"
#include "testing/mongo/server.h"
#include "testing/mongo/target.h"

namespace zerra::docdb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using Target = testing::MongoTarget;
const auto* const kStopStandin = ::testing::AddGlobalTestEnvironment(new testing::StopMongoTarget);

DBConf Conf(const std::string& dbName) {
  const Target& t = Target::Get();
  return {.DBType = "mongodb", .DBName = dbName, .Url = t.url, .Username = t.user, .Password = t.password};
}

std::string UniqueName() {
  static std::atomic<int> seq{0};
  return "zerra_test_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
}

struct Inner {
  double Lat = 0;
  friend constexpr auto DocFields(const Inner*) { return std::tuple{Field("Lat", "lat", &Inner::Lat)}; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// A record of the raw form: stored under lower-case keys.
struct Item {
  std::string ID{};
  int64_t Count = 0;
  Time When{};
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> Labels{};
  std::optional<Inner> Loc{};
  friend constexpr auto DocFields(const Item*) {
    return std::tuple{Field("ID", "id", &Item::ID),
                      Field("Count", "count", &Item::Count),
                      Field("When", "when", &Item::When),
                      Field("Tags", "tags", &Item::Tags),
                      Field("Labels", "labels", &Item::Labels),
                      Field("Loc", "loc", &Item::Loc)};
  }
  friend bool operator==(const Item&, const Item&) = default;
};

class MongoBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = UniqueName();
    ASSERT_FALSE(InitFromDBConf(Conf(name_)));
    auto db = InitDatabase(name_, false);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    client_ = mongoc_client_new(Target::Get().uri.c_str());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(Command(R"({"dropDatabase": 1})"), "");
      mongoc_client_destroy(client_);
    }
    db_.Destroy(false);
  }

  template <class T = MapRecord>
  std::shared_ptr<Collection<T>> Open(const std::string& name, const CollOptions* options = nullptr) {
    auto coll = FindOrCreateCollection<T>(db_, name, options);
    EXPECT_TRUE(coll) << coll.error().Message();
    return coll.value_or(nullptr);
  }

  // JSON texts of a find through the backend.
  static std::vector<std::string> Texts(const Collection<MapRecord>& c, std::string_view query,
                                        bool regex = false, int64_t page = -1, int64_t num = 0,
                                        std::string_view sorting = "", const FieldFilter& filter = {}) {
    auto got = regex ? c.Handle()->findRecordsWithRegex(query, page, num, sorting, filter, false)
                     : c.Handle()->findRecords(query, page, num, sorting, filter, false);
    if (!got) return {"error: " + got.error().Message()};
    return *got;
  }

  // Runs a command on the test's database with the tests' own client; "" or the error.
  std::string Command(const std::string& json, std::string* reply = nullptr) {
    bson_error_t err;
    bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &err);
    if (!cmd) return std::string("bad JSON: ") + err.message;
    bson_t r;
    const bool ok = mongoc_client_command_simple(client_, name_.c_str(), cmd, nullptr, &r, &err);
    if (reply) *reply = BsonText(r);
    bson_destroy(&r);
    bson_destroy(cmd);
    return ok ? "" : err.message;
  }

  // Index names of a collection.
  std::vector<std::string> Indexes(const std::string& coll) {
    std::string reply;
    EXPECT_EQ(Command(R"({"listIndexes": ")" + coll + R"(", "cursor": {}})", &reply), "");
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    std::vector<std::string> names;
    for (const auto& ix : parsed["cursor"]["firstBatch"]) names.push_back(ix["name"]);
    return names;
  }

  std::string name_;
  Database db_;
  mongoc_client_t* client_ = nullptr;
};

MapRecord Rec(const std::string& json) {
  return DecodeJson<MapRecord>(json).value();
}

TEST_F(MongoBackend, JsonRecordsComeBackWithoutIdAndKeep64BitIntegers) {
  auto c = Open("plugin");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->AddRecord(Rec(R"({"id":"a","n":1152921504606846976,"f":2.5,"d":2.0,"o":{"k":[1,"x"]}})")));
  EXPECT_THAT(Texts(*c, R"({"id":"a"})"),
              ElementsAre(R"({"d":2,"f":2.5,"id":"a","n":1152921504606846976,"o":{"k":[1,"x"]}})"));
  auto found = c->FindRecord(R"({"n":1152921504606846976})");
  ASSERT_TRUE(found.record) << found.err.Message();
  EXPECT_EQ(found.record->at("n").get<int64_t>(), int64_t{1} << 60);

  // An update keeps integers exact as well.
  auto updated = c->UpdateRecord(R"({"id":"a"})", R"({"n":1152921504606846977,"m":1152921504606846976})");
  ASSERT_TRUE(updated.exist);
  ASSERT_FALSE(updated.err) << updated.err.Message();
  ASSERT_FALSE(c->UpdateRecords(R"({"id":"a"})", R"({"neg":-9007199254740993})"));
  found = c->FindRecord(R"({"id":"a"})");
  ASSERT_TRUE(found.record);
  EXPECT_EQ(found.record->at("n").get<int64_t>(), (int64_t{1} << 60) + 1);
  EXPECT_EQ(found.record->at("m").get<int64_t>(), int64_t{1} << 60);
  EXPECT_EQ(found.record->at("neg").get<int64_t>(), -9007199254740993);
  EXPECT_EQ(c->FindRecord(R"({"n":1152921504606846976})").exist, false) << "2^60 and 2^60+1 differ";
}

TEST_F(MongoBackend, RawRecordsRoundTripWithTheirId) {
  CollOptions raw{.UseRawFormat = true};
  auto c = Open<Item>("Item", &raw);
  ASSERT_TRUE(c);
  Item a{.ID = "a",
         .Count = 3,
         .When = Time::Date(2025, 1, 2, 3, 4, 5, 6000000),
         .Tags = {"x"},
         .Labels = {{"k", "v"}},
         .Loc = Inner{1.5}};
  Item b{.ID = "b"};  // empty list and map, absent optional
  ASSERT_FALSE(c->AddRecords(std::vector<Item>{a, b}));
  auto all = c->FindRecords("{}", -1, 0, Sorting().Ascending("id").Build().value());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_THAT(*all, ElementsAre(a, b));

  auto texts = c->Handle()->findRecords(R"({"id":"b"})", -1, 0, "", {}, false);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 1u);
  bson_t doc;
  ASSERT_TRUE(
      bson_init_static(&doc, reinterpret_cast<const uint8_t*>(texts->front().data()), texts->front().size()));
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, &doc, "_id") && BSON_ITER_HOLDS_OID(&it)) << BsonText(doc);
  EXPECT_TRUE(bson_iter_init_find(&it, &doc, "tags") && BSON_ITER_HOLDS_ARRAY(&it)) << "never null";
  EXPECT_TRUE(bson_iter_init_find(&it, &doc, "labels") && BSON_ITER_HOLDS_DOCUMENT(&it)) << "never null";
  EXPECT_TRUE(bson_iter_init_find(&it, &doc, "loc") && BSON_ITER_HOLDS_NULL(&it));

  // Updates go through JSON: a time becomes its text, a number a 64-bit integer; both still read.
  auto updated = c->UpdateRecord(R"({"id":"b"})", R"({"when":"2026-05-06T07:08:09Z","count":7})");
  ASSERT_FALSE(updated.err) << updated.err.Message();
  auto b2 = c->FindRecord(R"({"id":"b"})");
  ASSERT_TRUE(b2.record) << b2.err.Message();
  EXPECT_EQ(b2.record->When, Time::Date(2026, 5, 6, 7, 8, 9));
  EXPECT_EQ(b2.record->Count, 7);

  // A map key may be empty in an update as on insert.
  updated = c->UpdateRecord(R"({"id":"b"})", R"({"labels":{"":"e"}})");
  ASSERT_FALSE(updated.err) << updated.err.Message();
  EXPECT_EQ(c->FindRecord(R"({"id":"b"})").record->Labels, (std::map<std::string, std::string>{{"", "e"}}));
}

// Map keys are names from outside, such as a VLAN interface "eth0.100": inserts
// store them as updates do.
TEST_F(MongoBackend, MapKeysWithDotsAreStored) {
  CollOptions raw{.UseRawFormat = true};
  auto c = Open<Item>("Item", &raw);
  ASSERT_TRUE(c);
  const std::map<std::string, std::string> labels{{"eth0.100", "v"}, {"..", "w"}};
  ASSERT_FALSE(c->AddRecord(Item{.ID = "one", .Labels = labels}));
  ASSERT_FALSE(c->AddRecords(std::vector<Item>{{.ID = "many", .Labels = labels}}));
  for (const char* id : {"one", "many"}) {
    auto got = c->FindRecord(std::string(R"({"id":")") + id + R"("})");
    ASSERT_TRUE(got.record) << id << ": " << got.err.Message();
    EXPECT_EQ(got.record->Labels, labels) << id;
  }
}

TEST_F(MongoBackend, EqualityAndRegexQueriesOnTheServer) {
  auto c = Open("q");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->AddRecords(std::vector<MapRecord>{
      Rec(R"({"id":1,"a":2,"name":"xABy"})"), Rec(R"({"id":2,"a":2.5,"name":"abc"})"),
      Rec(R"({"id":3,"a":0.1234567,"name":"Bab"})"), Rec(R"({"id":4,"a":0.123457,"name":3})"),
      Rec(R"({"id":5,"a":"x","name":"z"})"), Rec(R"({"id":6,"a":[7,"x"],"name":"q"})"),
      Rec(R"({"id":7,"a":true,"sub":{"k":"v"}})")}));
  // A stored double 2 as well, written by someone else.
  ASSERT_EQ(Command(R"({"insert":"q","documents":[{"id":8,"a":2.0}]})"), "");

  struct Case {
    std::string query;
    bool regex;
    std::vector<int> ids;  // empty with `error` set: the find fails
    std::string error;
  };
  const Case cases[] = {
      {"", false, {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"{}", false, {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {R"({"a":2.0})", false, {1, 8}, ""},
      {R"({"a":2.5})", false, {2}, ""},
      {R"({"a":0.1234567})", false, {4}, ""},
      {R"({"a":[1,"x"]})", false, {5, 6}, ""},
      {R"({"a":true,"id":7})", false, {7}, ""},
      {R"({"sub.k":"v"})", false, {7}, ""},
      {R"({"name":"ab"})", true, {1, 2, 3}, ""},
      {R"({"name":["^a",3]})", true, {2, 4}, ""},
      {"{ }", false, {}, "$and"},
      {R"({"a":null})", false, {}, "field a is nil"},
      {R"({"a":{"b":1}})", false, {}, "type object not supported"},
      {R"({"$where":"true"})", false, {}, "refused"},
      {R"({"$expr":{"$eq":[1,1]}})", true, {}, "refused"},
  };
  for (const Case& k : cases) {
    auto got = k.regex ? c->FindRecordsWithRegex(k.query, -1, 0) : c->FindRecords(k.query, -1, 0);
    if (!k.error.empty()) {
      ASSERT_FALSE(got) << k.query;
      EXPECT_THAT(got.error().Message(), HasSubstr(k.error)) << k.query;
      continue;
    }
    ASSERT_TRUE(got) << k.query << ": " << got.error().Message();
    std::vector<int> ids;
    for (const MapRecord& r : *got) ids.push_back(r.at("id").get<int>());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, k.ids) << k.query;
  }
}

TEST_F(MongoBackend, PagingSortingAndFieldFilters) {
  auto c = Open("p");
  ASSERT_TRUE(c);
  std::vector<MapRecord> records;
  for (int i = 25; i >= 1; --i) records.push_back({{"n", i}, {"g", i % 2}, {"s", "v" + std::to_string(i)}});
  ASSERT_FALSE(c->AddRecords(records));
  const std::string byN = Sorting().Ascending("n").Build().value();
  auto ns = [](const Result<std::vector<MapRecord>>& got) {
    std::vector<int> out;
    if (!got) return std::vector<int>{-1};
    for (const MapRecord& r : *got) out.push_back(r.at("n").get<int>());
    return out;
  };
  EXPECT_EQ(ns(c->FindRecords("{}", 2, 10, byN)), (std::vector<int>{21, 22, 23, 24, 25}));
  EXPECT_EQ(ns(c->FindRecords("{}", 3, 10, byN)), std::vector<int>{});
  EXPECT_EQ(ns(c->FindRecords("{}", -1, 3, byN)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c->FindRecords("{}", -1, 0)->size(), 25u);
  EXPECT_EQ(ns(c->FindRecords("{}", 0, 4, Sorting().Descending("g").Descending("n").Build().value())),
            (std::vector<int>{25, 23, 21, 19}));
  EXPECT_EQ(c->FindRecords("{}", 0, 0).error().Message(),
            "do not specify how many records will show in one page");
  EXPECT_EQ(c->FindRecords("{}", -1, 0, R"({"fields":["a","b"],"asc":[true]})").error().Message(),
            "in sortOption, fields and asc length are not equal");

  EXPECT_THAT(Texts(*c, R"({"n":5})", false, -1, 0, "", {{"s", true}}), ElementsAre(R"({"s":"v5"})"));
  EXPECT_THAT(Texts(*c, R"({"n":5})", false, -1, 0, "", {{"s", false}, {"g", false}}),
              ElementsAre(R"({"n":5})"));
  EXPECT_THAT(Texts(*c, R"({"n":5})", false, -1, 0, "", {{"s", true}, {"g", false}}),
              ElementsAre(HasSubstr("error: ")))
      << "the server refuses mixed projections";
}

TEST_F(MongoBackend, UpdatesDeletesAndArrays) {
  auto c = Open("u");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->AddRecords(std::vector<MapRecord>{Rec(R"({"id":1,"g":"x","tags":["a"]})"),
                                                    Rec(R"({"id":2,"g":"x","tags":["a","c"]})"),
                                                    Rec(R"({"id":3,"g":"y","tags":[]})")}));
  ASSERT_FALSE(c->UpdateRecords(R"({"g":"x"})", R"({"seen":true})"));
  EXPECT_EQ(c->FindRecords(R"({"seen":true})", -1, 0)->size(), 2u);
  EXPECT_THAT(c->UpdateRecords(R"({"g":"x"})", R"({"$unset":{"g":""}})").Message(), HasSubstr("refused"));
  EXPECT_THAT(c->ArrayAppend(R"({"g":"x"})", R"({"$where":"1"})", false).Message(), HasSubstr("refused"));

  // Lists are appended element by element; with ignoreDuplicate, present values are skipped.
  ASSERT_FALSE(c->ArrayAppend(R"({"id":1})", R"({"tags":["a","b"]})", true));
  ASSERT_FALSE(c->ArrayAppend(R"({"id":2})", R"({"tags":["a","b"]})", false));
  ASSERT_FALSE(c->ArrayAppend(R"({"id":3})", R"({"tags":"z"})", false));
  EXPECT_THAT(Texts(*c, "{}", false, -1, 0, Sorting().Ascending("id").Build().value(), {{"tags", true}}),
              ElementsAre(R"({"tags":["a","b"]})", R"({"tags":["a","c","a","b"]})", R"({"tags":["z"]})"));

  // Delete by value and by list: every equal element goes.
  ASSERT_FALSE(c->ArrayDelete(R"({"id":2})", R"({"tags":"a"})"));
  ASSERT_FALSE(c->ArrayDelete(R"({"g":"x"})", R"({"tags":["b","zz"]})"));
  EXPECT_THAT(
      Texts(*c, R"({"id":[1,2]})", false, -1, 0, Sorting().Ascending("id").Build().value(), {{"tags", true}}),
      ElementsAre(R"({"tags":["a"]})", R"({"tags":["c"]})"));

  auto two = c->DeleteRecord(R"({"g":"x"})");
  EXPECT_TRUE(two.exist);
  EXPECT_EQ(two.err.Message(), "record is not unique, len(2)");
  auto one = c->DeleteRecord(R"({"id":3})");
  EXPECT_TRUE(one.exist);
  EXPECT_FALSE(one.err);
  EXPECT_FALSE(c->DeleteRecord(R"({"id":3})").exist);
  ASSERT_FALSE(c->DeleteRecords(R"({"g":"x"})"));
  EXPECT_TRUE(c->ListAllRecord()->empty());

  ASSERT_FALSE(db_.DeleteCollection("u"));
  ASSERT_FALSE(db_.DeleteCollection("never-made")) << "dropping what is not there is no error";
}

TEST_F(MongoBackend, EmptyAddRecordsSendsNothing) {
  auto provider = initMongo(Conf(name_), false);
  ASSERT_TRUE(provider) << provider.error().Message();
  auto handle = (*provider)->ConnectDB(name_, false).value()->createCollection("e", nullptr, false);
  ASSERT_TRUE(handle) << handle.error().Message();
  ASSERT_FALSE((*provider)->DisConnectDB(false));
  // Anything that needs the server now fails, so success means nothing was sent.
  EXPECT_FALSE((*handle)->addRecords({}, false));
  MapRecord r{{"a", 1}};
  EXPECT_EQ((*handle)->addRecord(RecordView(r), false).Message(), "client is disconnected");
}

TEST_F(MongoBackend, CollectionsIndexesAndTimeSeries) {
  ASSERT_EQ(Command(R"({"create":"ts","timeseries":{"timeField":"t"}})"), "");
  auto ts = FindOrCreateCollection<MapRecord>(db_, "ts");
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().Message(), "here should not be time serial collection, something is wrong");
  EXPECT_EQ(db_.Handle->collectionExists("ts", false).error().Message(),
            "here should not be time serial collection, something is wrong");
  EXPECT_EQ(db_.Handle->collectionExists("nothing", false).value_or(true), false);

  // A new collection with indexes: one compound index, one unique.
  CollOptions first{
      .Indexes = {{"rootid;name", {.Sparse = false, .Unique = true}}, {"tier", {.Sparse = true}}}};
  auto c = Open("Network", &first);
  ASSERT_TRUE(c);
  EXPECT_THAT(Indexes("Network"), UnorderedElementsAre("_id_", "rootid_1_name_1", "tier_1"));
  EXPECT_EQ(db_.Handle->collectionExists("Network", false).value_or(false), true);
  ASSERT_FALSE(c->AddRecord(Rec(R"({"rootid":"r","name":"n"})")));
  EXPECT_THAT(c->AddRecord(Rec(R"({"rootid":"r","name":"n"})")).Message(), HasSubstr("E11000"));
  ASSERT_FALSE(c->AddRecord(Rec(R"({"rootid":"r","name":"m"})")));

  // The same keys with other options conflict unless the indexes are rebuilt.
  CollOptions changed{.Indexes = {{"tier", {.Sparse = true, .Unique = true}}}};
  auto conflict = db_.Handle->createCollection("Network", &changed, false);
  ASSERT_FALSE(conflict);
  EXPECT_THAT(Indexes("Network"), UnorderedElementsAre("_id_", "rootid_1_name_1", "tier_1"));
  changed.RebuildIndex = true;
  auto rebuilt = db_.Handle->createCollection("Network", &changed, false);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_THAT(Indexes("Network"), UnorderedElementsAre("_id_", "tier_1"));

  // Rebuilding on a collection not made yet is fine too.
  CollOptions rebuildOnly{.RebuildIndex = true};
  EXPECT_TRUE(db_.Handle->createCollection("fresh", &rebuildOnly, false));
}

TEST_F(MongoBackend, StoredFiles) {
  std::string big(600 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
  ASSERT_FALSE(db_.CreateFile("big.bin", R"({"kind":"blob","n":1152921504606846976})", big));
  ASSERT_FALSE(db_.CreateFile("plain.txt", "null", "hello"));
  ASSERT_FALSE(db_.CreateFile("empty.txt", R"({"kind":"empty"})", ""));
  EXPECT_TRUE(db_.CreateFile("bad", "{", "x")) << "broken metadata";

  auto files = db_.FindFiles(R"({"filename":"plain.txt"})");
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_THAT(files->metadata, ElementsAre("null"));
  EXPECT_THAT(files->contents, ElementsAre("hello"));

  files = db_.FindFiles(R"({"metadata.kind":["blob","empty"]})");
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->metadata.size(), 2u);
  ASSERT_EQ(files->contents.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    if (files->metadata[i] == R"({"kind":"empty"})") {
      EXPECT_EQ(files->contents[i], "");
    } else {
      EXPECT_EQ(files->metadata[i], R"({"kind":"blob","n":1152921504606846976})");
      EXPECT_TRUE(files->contents[i] == big)
          << "content of " << files->contents[i].size() << " bytes differs";
    }
  }
  EXPECT_EQ(db_.FindFiles("{}")->contents.size(), 3u);

  // A file another program stored: no metadata, an identifier that is not an ObjectId.
  ASSERT_EQ(Command(R"({"insert":"fs.files","documents":[{"_id":"ext-1","length":3,"chunkSize":261120,)"
                    R"("uploadDate":{"$date":{"$numberLong":"0"}},"filename":"ext.txt"}]})"),
            "");
  ASSERT_EQ(Command(R"({"insert":"fs.chunks","documents":[{"files_id":"ext-1","n":0,)"
                    R"("data":{"$binary":{"base64":"YWJj","subType":"00"}}}]})"),
            "");
  files = db_.FindFiles(R"({"filename":"ext.txt"})");
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_THAT(files->metadata, ElementsAre("null"));
  EXPECT_THAT(files->contents, ElementsAre("abc"));
  EXPECT_EQ(db_.FindFiles(R"({"filename":null})").error().Message(), "field filename is nil");
}

TEST_F(MongoBackend, WrongPasswordFailsWithoutShowingIt) {
  DBConf conf = Conf(name_);
  conf.Password = "wrong-Secret-4711";
  auto provider = initMongo(conf, true);
  ASSERT_FALSE(provider);
  const std::string msg = provider.error().Message();
  EXPECT_THAT(msg, HasSubstr("failed pinging mongodb: "));
  EXPECT_THAT(msg, Not(HasSubstr(conf.Password)));
  EXPECT_THAT(msg, Not(HasSubstr(Target::Get().password)));

  // Through the store: another user name is another provider, refused the same way.
  DBConf other = Conf(UniqueName());
  other.Username = "nobody";
  ASSERT_FALSE(InitFromDBConf(other));
  auto db = InitDatabase(other.DBName, false);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), HasSubstr("failed pinging mongodb: "));
  EXPECT_THAT(db.error().Message(), Not(HasSubstr(other.Password)));
}

// libmongoc has been loaded and initialised by now; it must not have left this
// process a counters segment behind (one that a kill would orphan).
TEST(MongoClientLoad, LeavesNoSharedMemorySegment) {
  mongoc_init();
  const std::string segment = "/dev/shm/mongoc-" + std::to_string(::getpid());
  EXPECT_NE(::access(segment.c_str(), F_OK), 0) << segment;
}

TEST(MongoAddress, InvalidAddressesFailWithoutCredentials) {
  DBConf conf{.DBType = "mongodb",
              .DBName = "x",
              .Url = "u:Secret-123@h:99999/?a=b",
              .Username = "u",
              .Password = "Secret-123"};
  auto provider = initMongo(conf, true);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().Message(), "invalid mongodb address h:99999/?a=b: Invalid host string in URI");
  // Secrets of the address itself, not only the configured password, stay out.
  conf.Url = "x:Other-456@h:99999/?password=Pw-789&a=b";
  provider = initMongo(conf, true);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().Message(),
            "invalid mongodb address h:99999/?password=xxxxx&a=b: Invalid host string in URI");
  conf.Url = "127.0.0.1:1/?sockettimeoutms=Secret-123";
  provider = initMongo(conf, true);
  ASSERT_FALSE(provider);
  EXPECT_THAT(provider.error().Message(), Not(HasSubstr("Secret-123")));
  // Secret options of the address: neither their values nor what the driver makes of them.
  for (const char* url : {"127.0.0.1:1/?tlsCertificateKeyFilePassword=Key-Secret-88&tls=maybe",
                          "127.0.0.1:1/?tlsCertificateKeyFilePassword=hun&ter-Secret-77"}) {
    conf.Url = url;
    provider = initMongo(conf, true);
    ASSERT_FALSE(provider) << url;
    EXPECT_THAT(provider.error().Message(), Not(HasSubstr("Secret-")));
    EXPECT_THAT(provider.error().Message(), HasSubstr("invalid mongodb address 127.0.0.1:1/?"));
  }
}

TEST_F(MongoBackend, OptionsInTheAddressLeaveTheLoginAlone) {
  DBConf conf = Conf(name_);
  if (conf.Url.find('?') != std::string::npos) GTEST_SKIP() << "the address has options already";
  conf.Url += "/?authMechanism=SCRAM-SHA-256&appname=zerra-test";
  auto provider = initMongo(conf, true);
  ASSERT_TRUE(provider) << provider.error().Message();
  EXPECT_FALSE((*provider)->DisConnectDB(true));
}

// A TCP proxy in front of the server that can stop passing the server's replies on.
class StallingProxy {
 public:
  explicit StallingProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~StallingProxy() {
    acceptor_ = {};  // stops and joins it and, through it, every pump
    ::close(listen_);
  }
  int port() const { return port_; }
  void StopReplies() { stalled_ = true; }
  void ResumeReplies() { stalled_ = false; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  void Accept(std::stop_token stop) {
    std::vector<std::jthread> pumps;
    while (!stop.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pumps.emplace_back([this, client, server, stop] { Pump(client, server, stop); });
    }
  }
  // Requests always pass; replies only until StopReplies (then they are left unread).
  void Pump(int client, int server, std::stop_token stop) {
    char buf[1 << 16];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(stalled_ ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::jthread acceptor_;
};

// A server that stops answering: the call ends with its deadline's error, tried once.
TEST_F(MongoBackend, ASilentServerEndsACallWithTheDeadlinesError) {
  if (!Target::Get().standin) GTEST_SKIP() << "needs the stand-in's address for the proxy";
  StallingProxy proxy(Target::Get().standin->port());
  DBConf conf = Conf(name_);
  conf.Url = "127.0.0.1:" + std::to_string(proxy.port());
  auto provider = initMongo(conf, true);
  ASSERT_TRUE(provider) << provider.error().Message();
  auto handle = (*provider)->ConnectDB(name_, true).value()->createCollection("silent", nullptr, true);
  ASSERT_TRUE(handle) << handle.error().Message();
  ASSERT_FALSE((*handle)->addRecord(RecordView(MapRecord{{"a", 1}}), true));

  proxy.StopReplies();
  auto found = (*handle)->findRecords("{}", -1, 0, "", {}, true);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "deadline of 5s exceeded");
  EXPECT_EQ((*handle)->addRecord(RecordView(MapRecord{{"a", 2}}), true).Message(), "deadline of 5s exceeded");
  proxy.ResumeReplies();  // so that disconnecting can end the driver's sessions at once
  (void)(*provider)->DisConnectDB(false);
}

// Time moves one second whenever a deadline looks at it.
class TickingClock final : public Clock {
 public:
  Time Now() const override { return Time::Date(2026, 1, 1); }
  Duration Monotonic() const override { return ticks_++ * Duration(1s); }
  bool WaitUntil(std::condition_variable_any&, std::unique_lock<std::mutex>&, Duration,
                 const std::function<bool()>& ready, std::stop_token) override {
    return ready();
  }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

TEST_F(MongoBackend, DeadlineCoversReadingTheResults) {
  TickingClock clock;
  auto provider = initMongo(Conf(name_), true, clock);
  ASSERT_TRUE(provider) << provider.error().Message();
  auto handle = (*provider)->ConnectDB(name_, true).value()->createCollection("d", nullptr, true);
  ASSERT_TRUE(handle) << handle.error().Message();
  std::vector<MapRecord> records(10, MapRecord{{"a", 1}});
  std::vector<RecordView> views(records.begin(), records.end());
  ASSERT_FALSE((*handle)->addRecords(views, true));

  auto timed = (*handle)->findRecords("{}", -1, 0, "", {}, true);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Message(), "deadline of 5s exceeded");
  EXPECT_EQ((*handle)->findRecords("{}", -1, 0, "", {}, false).value().size(), 10u)
      << "no deadline without useTimeout";
  EXPECT_FALSE((*provider)->DisConnectDB(true));
}

// With useTimeout every call carries maxTimeMS; the server must take it on each command.
TEST_F(MongoBackend, EveryOperationRunsUnderItsDeadline) {
  const std::string name = UniqueName();
  ASSERT_FALSE(InitFromDBConf(Conf(name)));
  auto db = InitDatabase(name, true);
  ASSERT_TRUE(db) << db.error().Message();
  CollOptions options{.Indexes = {{"id", {.Unique = true}}}, .RebuildIndex = true};
  auto c = FindOrCreateCollection<MapRecord>(*db, "t", &options);
  ASSERT_TRUE(c) << c.error().Message();
  auto& coll = **c;
  EXPECT_FALSE(coll.AddRecord(Rec(R"({"id":1,"tags":[]})")));
  EXPECT_FALSE(coll.AddRecords(std::vector<MapRecord>{Rec(R"({"id":2})"), Rec(R"({"id":3})")}));
  EXPECT_EQ(coll.FindRecords("{}", 0, 10, Sorting().Descending("id").Build().value())
                .value_or(std::vector<MapRecord>{})
                .size(),
            3u);
  EXPECT_EQ(coll.FindRecordsWithRegex(R"({"id":[1]})", -1, 0).value_or(std::vector<MapRecord>{}).size(), 1u);
  EXPECT_FALSE(coll.UpdateRecord(R"({"id":1})", R"({"x":1})").err);
  EXPECT_FALSE(coll.UpdateRecords(R"({"id":[2,3]})", R"({"x":2})"));
  EXPECT_FALSE(coll.ArrayAppend(R"({"id":1})", R"({"tags":["a"]})", true));
  EXPECT_FALSE(coll.ArrayDelete(R"({"id":1})", R"({"tags":"a"})"));
  EXPECT_FALSE(coll.DeleteRecord(R"({"id":1})").err);
  EXPECT_FALSE(coll.DeleteRecords(R"({"x":2})"));
  EXPECT_FALSE(db->CreateFile("f", "null", "data"));
  EXPECT_EQ(db->FindFiles("{}").value_or(StoredFiles{}).contents.size(), 1u);
  EXPECT_EQ(db->Handle->collectionExists("t", true).value_or(false), true);
  EXPECT_FALSE(db->DeleteCollection("t"));
  EXPECT_FALSE(db->Provider.handle->DropDB(name, true));
  db->Destroy(true);
}

TEST_F(MongoBackend, ManyThreadsShareOneCollection) {
  auto c = Open("shared");
  ASSERT_TRUE(c);
  std::vector<std::jthread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (c->AddRecord(MapRecord{{"w", w}, {"i", i}})) ++failures;
        auto mine = c->FindRecords(R"({"w":)" + std::to_string(w) + "}", -1, 0);
        if (!mine || mine->size() != static_cast<size_t>(i + 1)) ++failures;
      }
    });
  workers.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(c->ListAllRecord()->size(), 200u);
}

}  // namespace
}  // namespace zerra::docdb
