/*
 * Runs the registry, database and collection layers against an in-memory backend and checks both
 * results and how often the backend was asked. The fixture installs a factory for two provider
 * types; the provider it makes hands out databases, which hand out collections of JSON texts.
 * Provider, database and fixture share one set of counters by reference, so a test can tell a
 * cached answer from a new opening. Tests that need no backend, such as those of an unopened
 * database or of sorting texts, run without the fixture.
 */
#include "modules/db/docdb/docdb.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "modules/db/docdb/collection.h"
#include "modules/db/docdb/sorting.h"

namespace zerra::docdb {
namespace {

// A small in-memory backend: equality on top-level members, stored order, paging.
struct Counters {
  // Atomic because openings may run on several threads at once. The connects count covers
  // successful connections only, so a refused one shows up as a provider without a connect.
  std::atomic<int> providers{0}, connects{0}, disconnects{0}, creates{0};
  std::atomic<bool> failConnect{false};
};

// Keeps each record as its JSON text in the order added, with one mutex around the list. When a
// query has several matches, deleteRecord and updateRecord change the first one, so the refusal
// that SingleRecordRule expects has to come from CollectionBase and not from here.
class FakeColl : public collectionHandle {
 public:
  Err addRecord(const RecordView& record, bool) override {
    // Encoded before the lock is taken; a record that fails to encode is not stored.
    auto text = record.Json();
    if (!text) return text.error();
    std::lock_guard g(mu_);
    texts_.push_back(*text);
    return {};
  }
  Err addRecords(std::span<const RecordView> records, bool t) override {
    // Takes no lock itself, since addRecord locks the mutex for each record and it is not
    // recursive. Records added before a failing one stay stored.
    for (const auto& r : records)
      if (Err e = addRecord(r, t)) return e;
    return {};
  }
  Err arrayAppend(std::string_view, std::string_view, bool, bool) override { return Err::New("unused"); }
  Err arrayDelete(std::string_view, std::string_view, bool) override { return Err::New("unused"); }
  Err deleteRecord(std::string_view q, bool) override {
    std::lock_guard g(mu_);
    auto idx = matches(q);
    if (!idx.empty()) texts_.erase(texts_.begin() + idx.front());
    return {};
  }
  Err deleteRecords(std::string_view q, bool) override {
    std::lock_guard g(mu_);
    auto idx = matches(q);
    // Erases from the highest index down so that the remaining indices stay valid. With matches 0
    // and 2, erasing 0 first would move the record at 2 to position 1.
    for (auto it = idx.rbegin(); it != idx.rend(); ++it) texts_.erase(texts_.begin() + *it);
    return {};
  }
  Result<std::vector<std::string>> findRecords(std::string_view q, int64_t page, int64_t num,
                                               std::string_view sorting, const FieldFilter&, bool) override {
    std::lock_guard g(mu_);
    // The sorting text is parsed only to refuse a malformed one; the records keep their stored
    // order.
    auto sort = ParseSorting(sorting);
    if (!sort) return Fail(sort.error());
    std::vector<std::string> out;
    for (size_t i : matches(q)) out.push_back(texts_[i]);
    auto range = Paginate(out.size(), page, num);
    if (!range) return Fail(range.error());
    // The range is half open: 25 matches at page 2 with 10 per page give positions 20 up to but
    // not including 25.
    return std::vector<std::string>(out.begin() + range->first, out.begin() + range->last);
  }
  Result<std::vector<std::string>> findRecordsWithRegex(std::string_view q, int64_t page, int64_t num,
                                                        std::string_view s, const FieldFilter& f,
                                                        bool t) override {
    // Compares by equality like the plain search, so tests of the regex methods check the way
    // through the collection, not pattern matching.
    return findRecords(q, page, num, s, f, t);
  }
  Err updateRecord(std::string_view q, std::string_view n, bool) override {
    std::lock_guard g(mu_);
    auto idx = matches(q);
    if (!idx.empty()) apply(idx.front(), n);
    return {};
  }
  Err updateRecords(std::string_view q, std::string_view n, bool) override {
    std::lock_guard g(mu_);
    for (size_t i : matches(q)) apply(i, n);
    return {};
  }

  std::vector<std::string> texts() {
    std::lock_guard g(mu_);
    return texts_;
  }

 private:
  // Returns the matching positions in ascending order, which deleteRecords depends on. The caller
  // must hold the mutex. An empty query text and "{}" both select every record, because no member
  // is left to disagree.
  std::vector<size_t> matches(std::string_view q) const {
    auto query = q.empty() ? nlohmann::json::object() : nlohmann::json::parse(q);
    std::vector<size_t> out;
    for (size_t i = 0; i < texts_.size(); ++i) {
      auto rec = nlohmann::json::parse(texts_[i]);
      bool ok = true;
      // The check for the key comes first because reading a missing key with [] would insert a
      // null member, and a query for null would then match it.
      for (const auto& [k, v] : query.items()) ok = ok && rec.contains(k) && rec[k] == v;
      if (ok) out.push_back(i);
    }
    return out;
  }
  // Overwrites the members named in the update, adds those the record lacks and leaves the rest
  // alone. The ordered JSON type keeps the members in their stored order when the text is written
  // back. The caller must hold the mutex.
  void apply(size_t i, std::string_view n) {
    auto rec = nlohmann::ordered_json::parse(texts_[i]);
    auto update = nlohmann::ordered_json::parse(n);
    for (const auto& [k, v] : update.items()) rec[k] = v;
    texts_[i] = rec.dump();
  }

  std::mutex mu_;
  std::vector<std::string> texts_;
};

// One instance stands behind each connected database. Its map has no lock of its own;
// createCollection is reached through Database::OpenCollection, which holds the cache lock during
// the call.
class FakeDb : public dbHandle {
 public:
  explicit FakeDb(Counters& c) : counters_(c) {}
  Result<bool> collectionExists(std::string_view name, bool) override {
    return colls_.contains(std::string(name));
  }
  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name, const CollOptions*,
                                                             bool) override {
    ++counters_.creates;
    // Looking up a new name inserts a null pointer, which the next line fills. A known name gets
    // the collection it already has, but the call is still counted.
    auto& c = colls_[std::string(name)];
    if (!c) c = std::make_shared<FakeColl>();
    return c;
  }
  Err createFile(std::string_view, std::string_view, std::string_view, bool) override { return {}; }
  Err deleteCollection(std::string_view name, bool) override {
    // A fixed name that refuses deletion, so a test can see what the cache does when the backend
    // fails.
    if (name == "undeletable") return Err::New("refused");
    colls_.erase(std::string(name));
    return {};
  }
  Result<StoredFiles> findFiles(std::string_view, bool) override { return StoredFiles{}; }

 private:
  Counters& counters_;
  std::map<std::string, std::shared_ptr<FakeColl>> colls_;
};

class FakeProvider : public dbProviderHandle {
 public:
  explicit FakeProvider(Counters& c) : counters_(c) {}
  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view, bool) override {
    // Fails after the provider itself exists, which separates a failed connection from a failed
    // provider.
    if (counters_.failConnect) return Fail(Err::New("connect refused"));
    ++counters_.connects;
    return std::make_shared<FakeDb>(counters_);
  }
  Err DisConnectDB(bool) override {
    ++counters_.disconnects;
    return {};
  }
  Err DropDB(std::string_view, bool) override { return Err::New("unimplemented"); }

 private:
  Counters& counters_;
};

// Item and Other serve as two distinct record types: the cache tells collections apart by their
// C++ type, not by the fields they declare.
struct Item {
  std::string ID;
  int64_t N = 0;
  friend constexpr auto DocFields(const Item*) {
    return std::tuple{Field("ID", "id", &Item::ID), Field("N", "n", &Item::N)};
  }
};
struct Other {
  std::string Name;
  friend constexpr auto DocFields(const Other*) { return std::tuple{Field("name", &Other::Name)}; }
};

// Every test gets its own server address, so providers of different tests never meet.
class DocdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    tag_ =
        "t" + std::to_string(seq++) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Captures the fixture, so it must not stay installed after the test; TearDown puts the
    // earlier factories back.
    auto factory = [this](const DBConf& conf, bool) -> Result<std::shared_ptr<dbProviderHandle>> {
      ++counters_.providers;
      // Guards the list of settings, since the factory runs on whichever thread opens the
      // database.
      std::lock_guard g(mu_);
      made_.push_back(conf);
      return std::make_shared<FakeProvider>(counters_);
    };
    oldMongo_ = SetProviderFactory("mongodb", factory);
    oldFile_ = SetProviderFactory("filedb", factory);
  }
  void TearDown() override {
    SetProviderFactory("mongodb", oldMongo_);
    SetProviderFactory("filedb", oldFile_);
  }

  // Registers a mongodb database on this test's server.
  std::string Register(const std::string& name, const std::string& password = "p") {
    // The tag goes into both the name and the address. Databases registered within one test
    // therefore share an address and user, and differ only in name and, if given, password.
    std::string db = tag_ + "-" + name;
    EXPECT_FALSE(InitFromDBConf(
        {.DBType = "mongodb", .DBName = db, .Url = tag_ + ":27017", .Username = "u", .Password = password}));
    return db;
  }

  Database Open(const std::string& db) {
    auto opened = InitDatabase(db, false);
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a successful result. The test then goes on with an unopened Database, which refuses
    // work.
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    return opened.value_or(Database{});
  }

  std::shared_ptr<Collection<MapRecord>> Coll(const Database& db, const std::string& name = "c") {
    auto c = FindOrCreateCollection<MapRecord>(db, name);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(nullptr);
  }

  std::string tag_;
  Counters counters_;
  std::mutex mu_;
  std::vector<DBConf> made_;
  ProviderFactory oldMongo_, oldFile_;
};

// Registration and opening refuse different things. Incomplete settings or an unknown type,
// including one in the wrong letter case, fail at registration; a type that registers but has no
// factory here fails only when opened.
TEST_F(DocdbTest, RegistrationRefusalsAndUnknownNames) {
  EXPECT_EQ(InitFromDBConf({}).Message(), "database config must specify <DBType>");
  EXPECT_EQ(InitFromDBConf({.DBType = "MongoDB", .DBName = tag_, .Url = "h"}).Message(),
            "db type MongoDB not supported");
  EXPECT_EQ(InitDatabase(tag_, false).error().Message(),
            "dbname does not match the name set in the config file")
      << "a refused configuration is not registered";

  const std::string ts = tag_ + "-ts";
  ASSERT_FALSE(InitFromDBConf({.DBType = "tsfiledb", .DBName = ts, .Url = "tsdata"}));
  EXPECT_EQ(InitDatabase(ts, false).error().Message(), "provider type tsfiledb not supported");
  // None of the refusals got as far as running a factory.
  EXPECT_EQ(counters_.providers, 0);
}

TEST_F(DocdbTest, RelativeFileDirectoryIsRegisteredAbsolute) {
  const std::string name = tag_ + "-files";
  ASSERT_FALSE(InitFromDBConf({.DBType = "filedb", .DBName = name, .Url = tag_ + "/data"}));
  Database db = Open(name);
  const std::string abs = std::filesystem::current_path().string() + "/" + tag_ + "/data";
  EXPECT_EQ(db.Config.Url, abs);
  // The provider name joins type, address and user with backslashes. No user is set here, so it
  // ends with one.
  EXPECT_EQ(dbconfig::GetInternalProviderName(db.Config), "filedb\\" + abs + "\\");
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].Url, abs) << "the provider is made from the checked settings";
  EXPECT_EQ(db.Provider.name, "filedb");
  EXPECT_TRUE(db.ListCollections().empty());
}

// Follows two databases on one server through opening, sharing, destruction and reopening. The
// counters are checked after each step, so the order of the calls matters.
TEST_F(DocdbTest, DatabasesShareProvidersAndOpenOnce) {
  const std::string a = Register("a", "first"), b = Register("b", "second");
  Database da = Open(a);
  Database db = Open(b);
  EXPECT_EQ(counters_.providers, 1) << "same type, address and user: one provider";
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].Password, "first") << "made with the settings of the first database opened";
  EXPECT_EQ(counters_.connects, 2) << "each database connects on its own";

  Database again = Open(a);
  EXPECT_EQ(counters_.connects, 2);
  auto c1 = Coll(da);
  auto c2 = Coll(again);
  EXPECT_EQ(c1, c2) << "both copies share the collection cache";
  EXPECT_EQ(counters_.creates, 1);

  // Leaves one database on the provider; the disconnect is expected only when the second one goes.
  da.Destroy(false);
  EXPECT_EQ(counters_.disconnects, 0) << "the provider is still used by b";
  db.Destroy(false);
  EXPECT_EQ(counters_.disconnects, 1);

  Database fresh = Open(a);
  EXPECT_EQ(counters_.providers, 2) << "a new provider after the last one was finished";
  EXPECT_EQ(counters_.connects, 3);

  // This copy still holds the cache of the first opening. Destroy matches by that cache, so the
  // newer database of the same name does not match and is left alone.
  da.Destroy(false);  // a stale copy of the destroyed database
  EXPECT_EQ(counters_.disconnects, 1) << "the later opening of the name stays connected";
  EXPECT_EQ(Open(a).Handle, fresh.Handle) << "and stays registered";
  EXPECT_EQ(counters_.connects, 3);
  fresh.Destroy(false);
  EXPECT_EQ(counters_.disconnects, 2);
}

// A default Database has neither cache nor handle. The calls that return an error report it, the
// listing is empty, and Destroy returns at once.
TEST(Database, NotOpenedRefusesWork) {
  Database db;
  EXPECT_EQ(FindOrCreateCollection<MapRecord>(db, "c").error().Message(), "database is not open");
  EXPECT_EQ(db.DeleteCollection("c").Message(), "database is not open");
  EXPECT_TRUE(db.ListCollections().empty());
  db.Destroy(false);
}

TEST_F(DocdbTest, FailedConnectCachesNothing) {
  const std::string a = Register("a");
  counters_.failConnect = true;
  EXPECT_EQ(InitDatabase(a, false).error().Message(), "connect refused");
  counters_.failConnect = false;
  // The second try needs only a connection. It also shows that the failed database was not
  // remembered, because the connect count goes from 0 to 1.
  Open(a);
  EXPECT_EQ(counters_.providers, 1) << "the provider made by the failed opening is kept";
  EXPECT_EQ(counters_.connects, 1);
}

// A cached name belongs to the record type it was first opened with. Asking for another type is an
// error and leaves the cached collection as it was, until the name is deleted.
TEST_F(DocdbTest, CollectionCacheKnowsRecordTypes) {
  Database db = Open(Register("a"));
  CollOptions raw{.UseRawFormat = true};
  auto items = FindOrCreateCollection<Item>(db, "items", &raw);
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_TRUE((*items)->UseRawFormat());

  auto other = FindOrCreateCollection<Other>(db, "items");
  EXPECT_EQ(other.error().Message(), "collection <items> is not a collection of given type");
  auto map = FindOrCreateCollection<MapRecord>(db, "items");
  EXPECT_FALSE(map.has_value());

  CollOptions plain;
  auto same = FindOrCreateCollection<Item>(db, "items", &plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *items);
  EXPECT_TRUE((*same)->UseRawFormat()) << "options of a later call are ignored";
  EXPECT_EQ(counters_.creates, 1);
  EXPECT_EQ(db.ListCollections(), std::vector<std::string>{"items"});

  EXPECT_EQ(db.DeleteCollection("items").Message(), "");
  EXPECT_TRUE(db.ListCollections().empty());
  ASSERT_TRUE(FindOrCreateCollection<Other>(db, "items")) << "a deleted name can hold another type";

  Coll(db, "undeletable");
  EXPECT_EQ(db.DeleteCollection("undeletable").Message(), "refused");
  // The two names are "items", now holding the other type, and the one whose deletion was refused.
  EXPECT_EQ(db.ListCollections().size(), 2u) << "a collection the backend kept stays cached";
}

TEST_F(DocdbTest, SingleRecordRule) {
  // The Database is a temporary here; the collection keeps working because it shares ownership of
  // its backend handle.
  auto coll = Coll(Open(Register("a")));
  ASSERT_FALSE(coll->AddRecord({{"k", "dup"}, {"n", 1}}));
  ASSERT_FALSE(coll->AddRecord({{"k", "dup"}, {"n", 2}}));
  ASSERT_FALSE(coll->AddRecord({{"k", "one"}, {"n", 3}}));

  // No match is not an error: the record is empty, exist is false and the error is unset. Several
  // matches give exist true together with an error.
  auto [none, noneExist, noneErr] = coll->FindRecord(R"({"k":"missing"})");
  EXPECT_FALSE(none);
  EXPECT_FALSE(noneExist);
  EXPECT_FALSE(noneErr);

  auto [two, twoExist, twoErr] = coll->FindRecord(R"({"k":"dup"})");
  EXPECT_FALSE(two);
  EXPECT_TRUE(twoExist);
  EXPECT_EQ(twoErr.Message(), "record is not unique, len(2)");

  auto [one, oneExist, oneErr] = coll->FindRecordWithRegex(R"({"k":"one"})");
  ASSERT_TRUE(one) << oneErr.Message();
  EXPECT_TRUE(oneExist);
  EXPECT_EQ(one->at("n"), 3);

  struct Case {
    std::string query;
    bool exist;
    std::string err;
  };
  const Case cases[] = {
      {R"({"k":"missing"})", false, ""},
      {R"({"k":"dup"})", true, "record is not unique, len(2)"},
  };
  for (const Case& c : cases) {
    // Compares the whole content before and after, because the backend alone would have changed
    // the first of the two "dup" records.
    auto before = coll->ListAllRecord().value();
    auto upd = coll->UpdateRecord(c.query, R"({"n":9})");
    EXPECT_EQ(upd.exist, c.exist) << c.query;
    EXPECT_EQ(upd.err.Message(), c.err) << c.query;
    auto del = coll->DeleteRecord(c.query);
    EXPECT_EQ(del.exist, c.exist) << c.query;
    EXPECT_EQ(del.err.Message(), c.err) << c.query;
    EXPECT_EQ(coll->ListAllRecord().value(), before) << "nothing changed for " << c.query;
  }

  auto upd = coll->UpdateRecord(R"({"k":"one"})", R"({"n":4})");
  EXPECT_TRUE(upd.exist);
  EXPECT_FALSE(upd.err);
  EXPECT_EQ(coll->FindRecord(R"({"k":"one"})").record->at("n"), 4);
  EXPECT_TRUE(coll->DeleteRecord(R"({"k":"one"})").exist);
  // Three records were added and only "one" was deleted, so the two duplicates remain.
  EXPECT_EQ(coll->ListAllRecord()->size(), 2u);
}

TEST_F(DocdbTest, PagingAndSortingTexts) {
  auto coll = Coll(Open(Register("a")));
  std::vector<MapRecord> records;
  for (int i = 0; i < 25; ++i) records.push_back({{"i", i}});
  ASSERT_FALSE(coll->AddRecords(records));

  struct Case {
    int64_t page, num;
    std::vector<int> want;  // first and last i, or empty
    std::string err;
  };
  // With 25 records, page 2 of 10 holds 20 to 24, while page 3 would start at 30 and is empty
  // rather than an error. A page without a size is refused, but with page -1 a size of 0 means no
  // limit and 3 means the first three. The last case multiplies past the 64-bit range and must
  // still come out as an empty page.
  const Case cases[] = {
      {2, 10, {20, 24}, ""},
      {3, 10, {}, ""},
      {0, 0, {}, "do not specify how many records will show in one page"},
      {-1, 3, {0, 2}, ""},
      {-1, 0, {0, 24}, ""},
      {0, 30, {0, 24}, ""},
      {INT64_MAX, INT64_MAX, {}, ""},
  };
  for (const Case& c : cases) {
    auto got = coll->FindRecords("{}", c.page, c.num);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want.empty()) {
      EXPECT_TRUE(got->empty()) << c.page << "/" << c.num;
      continue;
    }
    // The two bounds are inclusive: 20 and 24 stand for 5 records.
    ASSERT_EQ(got->size(), size_t(c.want[1] - c.want[0] + 1)) << c.page << "/" << c.num;
    EXPECT_EQ(got->front().at("i"), c.want[0]);
    EXPECT_EQ(got->back().at("i"), c.want[1]);
  }

  // Two fields with one direction cannot be paired, and the error from the backend reaches the
  // caller unchanged.
  auto bad = coll->FindRecords("{}", -1, 0, R"({"fields":["a","b"],"asc":[true]})");
  EXPECT_EQ(bad.error().Message(), "in sortOption, fields and asc length are not equal");
}

// A sorting that was never filled writes null lists, while a cleared one writes empty lists. The
// null form must parse as well, since it is what an untouched Sorting builds.
TEST(Sorting, BuildsItsText) {
  Sorting s;
  EXPECT_EQ(s.Build().value(), R"({"fields":null,"asc":null})");
  s.Ascending("a").Descending("b");
  EXPECT_EQ(s.Build().value(), R"({"fields":["a","b"],"asc":[true,false]})");
  auto back = ParseSorting(s.Build().value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Fields, s.Fields);
  EXPECT_EQ(back->Asc, s.Asc);
  EXPECT_FALSE(s.Clear());
  EXPECT_EQ(s.Build().value(), R"({"fields":[],"asc":[]})");
  EXPECT_TRUE(ParseSorting(R"({"fields":null,"asc":null})"));
  // Refused are a text that is not an object and a field name that is not a string.
  EXPECT_FALSE(ParseSorting("[1]"));
  EXPECT_FALSE(ParseSorting(R"({"fields":[1],"asc":[true]})"));
}

TEST_F(DocdbTest, RawFormatDecodesByProvider) {
  Database db = Open(Register("a"));
  CollOptions raw{.UseRawFormat = true};
  auto coll = FindOrCreateCollection<Item>(db, "items", &raw).value();
  auto bytes = EncodeRaw(Item{"x", 5}).value();
  // The bytes go straight to parseRecords without being stored, so this checks the choice of
  // decoder apart from the backend.
  auto back = coll->parseRecords(std::vector<std::string>{bytes});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->at(0).ID, "x");
  EXPECT_EQ(back->at(0).N, 5);
  EXPECT_TRUE(coll->parseRecords(std::vector<std::string>{})->empty());
  // One bad text fails the whole call, even though the record before it decoded.
  EXPECT_FALSE(coll->parseRecords(std::vector<std::string>{bytes, "not bson"}));

  const std::string files = tag_ + "-f";
  ASSERT_FALSE(InitFromDBConf({.DBType = "filedb", .DBName = files, .Url = "/tmp/" + tag_}));
  auto fileColl = FindOrCreateCollection<Item>(Open(files), "items", &raw).value();
  // The text is valid JSON and is refused all the same: the form is settled from provider and
  // options before any text is read.
  EXPECT_EQ(fileColl->parseRecords(std::vector<std::string>{R"({"ID":"x"})"}).error().Message(),
            "filedb does not support raw format");
}

TEST_F(DocdbTest, ConcurrentOpeningMakesOneOfEach) {
  const std::string name = Register("a");
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<Collection<Item>>> got(kThreads);
  {
    // The inner scope ends by joining the threads, so the counters and results below are read
    // after all of them finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto db = InitDatabase(name, false);
        if (!db) return;
        auto coll = FindOrCreateCollection<Item>(*db, "items");
        // Each thread writes only its own slot of a vector that is already full size, so no lock
        // is needed. A thread that failed leaves its slot null.
        if (coll) got[i] = *coll;
      });
  }
  EXPECT_EQ(counters_.providers, 1);
  EXPECT_EQ(counters_.connects, 1);
  EXPECT_EQ(counters_.creates, 1);
  ASSERT_NE(got[0], nullptr);
  // With the first slot known to be set, equality also rules out a null left by a failed thread.
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

}  // namespace
}  // namespace zerra::docdb
