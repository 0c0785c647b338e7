// Minute files under failures: points refused part-way, failed writes, damaged
// or vanished directories, and what later writes and reads make of them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>

#include "modules/db/tsdb/tsfile_fixture.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::tsdb {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

Query Tagged(std::map<std::string, std::string> tags, std::string field = "") {
  Query q = NewQuery();
  q.SetField(field);
  for (auto& [name, value] : tags) {
    q.tagNames.push_back(name);
    q.tagValues.emplace_back(value);
  }
  return q;
}

// Field -> series key -> the values found, in order.
using Found = std::map<std::string, std::map<std::string, std::vector<json::Value>>>;

Found Find(TsFileDBCollectionHandle& c, const Query& q) {
  auto r = c.findDataPoints(q, false);
  EXPECT_TRUE(r) << r.error().Message();
  Found out;
  if (!r) return out;
  // An entry appears only with a first point, so comparing whole maps also fails on an unexpected
  // field or series.
  for (const auto& [field, matrix] : r->Results)
    for (const auto& [key, samples] : matrix)
      for (const auto& p : samples.Values) out[field][key].push_back(p.Value);
  return out;
}

class TsFileRobust : public TsFile {
 protected:
  // The collection `name` as a new process would open it.
  std::shared_ptr<TsFileDBCollectionHandle> Reopen(const std::string& name) {
    (void)provider_->DisConnectDB(false);
    // The old provider is disconnected before the new one opens the same files. Both provider_ and
    // db_ are replaced, so a handle from before belongs to the closed provider and a test must go
    // on with the returned one.
    provider_ = NewProvider();
    db_ = Connect(*provider_, "db");
    return Open(*db_, name);
  }
};

TEST_F(TsFileRobust, APointIsCheckedWholeBeforeAnythingIsWritten) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::map<std::string, json::Value> bad;
    std::string error;
  };
  // Fields go in name order, so in "second of two" the good field a comes before the NaN in b. A
  // writer that stored field by field would leave a's file behind before it met the bad value.
  const Case cases[] = {
      {"nan", {{"v", nan}}, "json: unsupported value: NaN"},
      {"inf", {{"v", inf}}, "json: unsupported value: +Inf"},
      {"second of two", {{"a", 1}, {"b", nan}}, "json: unsupported value: NaN"},
      {"first of two", {{"a", -inf}, {"b", 1}}, "json: unsupported value: -Inf"},
  };
  for (const auto& tc : cases) {
    auto c = Open(*db_, "c");
    EXPECT_EQ(c->addDataPoint(Make({{"host", "a"}}, tc.bad), false).Message(), tc.error) << tc.name;
    EXPECT_EQ(Entries(Coll()), (std::set<std::string>{"lastwrite.cache", "tagstable.cache"})) << tc.name;

    // The same point with good values is stored once, and found by its tag, also
    // after a restart.
    std::map<std::string, json::Value> good;
    for (const auto& [field, v] : tc.bad) good[field] = 7;
    ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, good), false)) << tc.name;
    Found want;
    for (const auto& [field, v] : good) want[field]["a"] = {json::Value(7.0)};
    EXPECT_EQ(Find(*c, Tagged({{"host", "a"}})), want) << tc.name;
    auto again = Reopen("c");
    EXPECT_EQ(Find(*again, Tagged({{"host", "a"}})), want) << tc.name;
    EXPECT_EQ(Find(*again, NewQuery()), want) << tc.name;
    // Reopen has replaced db_, and the deletion goes through the new one; the next case then
    // starts from an empty "c".
    ASSERT_FALSE(db_->deleteCollection("c", false));
  }
}

TEST_F(TsFileRobust, AFieldOutOfOrderRefusesThePointWhole) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"b", 1}}, At(9, 7, 8)), false));
  // Field a is new and would take the point, while b already holds 09:07:08 and refuses 09:07:05.
  // Since a comes first by name, b has to be checked before a's directory is made.
  EXPECT_NE(c->addDataPoint(Make({{"host", "a"}}, {{"a", 2}, {"b", 2}}, At(9, 7, 5)), false)
                .Message()
                .find("data insertion is not supported"),
            std::string::npos);
  EXPECT_EQ(Entries(Coll("/a")), std::set<std::string>{"b"});
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"a", 3}, {"b", 3}}, At(9, 7, 9)), false));
  EXPECT_EQ(Find(*c, NewQuery()), (Found{{"a", {{"a", {json::Value(3.0)}}}},
                                         {"b", {{"a", {json::Value(1.0), json::Value(3.0)}}}}}));
}

// Under a file-size limit the "tags" file (longer than a point's line) cannot be
// written whole: the point fails, and no piece of a "tags" file is left to break
// the reads of the collection.
TEST_F(TsFileRobust, ATagsFileIsWholeOrAbsent) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "b"}}, {{"v", 1}}), false));
  // With this host the tags text comes to 111 bytes and exceeds the limit of 60, whereas a point's
  // line of about 38 bytes fits under it.
  const std::string longHost(100, 'h');
  // The lambda reports through its return code: 1 for the wrong write error, 2 when the collection
  // can no longer be read, 0 when both checks hold.
  const int rc = testing::RunWithFileSizeLimit(60, [&] {
    Err e = c->addDataPoint(Make({{"host", longHost}}, {{"v", 2}}), false);
    if (e.Message().rfind("failed to write the tags of " + Coll("/" + longHost + "/v"), 0) != 0) return 1;
    return c->findDataPoints(NewQuery(), false) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(Coll("/" + longHost + "/v/tags")));
  for (const auto& name : Entries(Coll("/" + longHost + "/v"))) ADD_FAILURE() << "left behind: " << name;

  // The series is written once there is room again.
  ASSERT_FALSE(c->addDataPoint(Make({{"host", longHost}}, {{"v", 3}}), false));
  EXPECT_EQ(Find(*Reopen("c"), NewQuery()),
            (Found{{"v", {{"b", {json::Value(1.0)}}, {longHost, {json::Value(3.0)}}}}}));
}

// A first line that cannot be written (a full disk) leaves its new directory known,
// so later points of the field are found by tag, also after a restart.
TEST_F(TsFileRobust, AFailedFirstLineHidesNothingWrittenLater) {
  auto c = Open(*db_, "c");
  // Here the limit of 30 lets the 12-byte tags text through but not the line of about 38 bytes, so
  // the failure comes after the directory was made.
  const int rc = testing::RunWithFileSizeLimit(30, [&] {
    Err e = c->addDataPoint(Make({{"host", "a"}}, {{"v", 1}}), false);
    if (e.Message().rfind("add data point failed", 0) != 0) return 1;
    // The directory must already stand in both tables. Were it left out, later points would go
    // into a directory that tag queries do not know.
    return c->LatestWriteFile.contains(Coll("/a/v")) && c->TagsTable.contains("host_a") ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"v", 2}}), false));
  const Found want{{"v", {{"a", {json::Value(2.0)}}}}};
  EXPECT_EQ(Find(*c, Tagged({{"host", "a"}})), want);
  EXPECT_EQ(Find(*Reopen("c"), Tagged({{"host", "a"}})), want);
}


TEST_F(TsFileRobust, AMissingDirectoryIsForgottenAtOpening) {
  struct Case {
    std::string name, removed;  // below the collection
    Found left;
  };
  const Found a{{"w", {{"a", {json::Value(2.0)}}}}}, b{{"v", {{"b", {json::Value(3.0)}}}}};
  const Case cases[] = {
      {"field directory", "/a/v", {{"v", {{"b", {json::Value(3.0)}}, {"c", {json::Value(4.0)}}}}, {"w", {{"a", {json::Value(2.0)}}}}}},
      {"series directory", "/b", {{"v", {{"a", {json::Value(1.0)}}, {"c", {json::Value(4.0)}}}}, {"w", {{"a", {json::Value(2.0)}}}}}},
      {"untagged field", "/v", {{"v", {{"a", {json::Value(1.0)}}, {"b", {json::Value(3.0)}}}}, {"w", {{"a", {json::Value(2.0)}}}}}},
  };
  for (const auto& tc : cases) {
    auto c = Open(*db_, "c");
    // Series a holds v and w, b holds v, and the point without tags puts v directly below the
    // collection under the key "c".
    ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"v", 1}, {"w", 2}}), false));
    ASSERT_FALSE(c->addDataPoint(Make({{"host", "b"}}, {{"v", 3}}), false));
    ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 4}}), false));
    (void)provider_->DisConnectDB(false);
    // Removed between two openings, after the disconnect, so the new provider meets a cache that
    // names a directory no longer there.
    fs::remove_all(Coll(tc.removed));

    testing::DefaultLogs logs;
    auto again = Reopen("c");
    ASSERT_TRUE(again) << tc.name;
    EXPECT_EQ(Find(*again, NewQuery()), tc.left) << tc.name;
    const std::string rlog = logs.Read("rlog");
    EXPECT_NE(rlog.find("collection c forgets 1 field directories that no longer exist"), std::string::npos)
        << tc.name << rlog;
    // The untagged series has an empty name, so its cached path carries a double slash, //v.
    EXPECT_EQ(ReadFile(Coll("/lastwrite.cache")).find(Coll(tc.removed == "/v" ? "//v" : tc.removed)),
              std::string::npos)
        << tc.name;

    // Written again, the directory comes back, and the next opening warns no more.
    ASSERT_FALSE(again->addDataPoint(Make({{"host", "a"}}, {{"v", 5}}), false));
    Reopen("c");
    EXPECT_EQ(logs.Read("rlog"), rlog) << tc.name;
    ASSERT_FALSE(db_->deleteCollection("c", false));
  }
}

TEST_F(TsFileRobust, ADirectoryRemovedWhileOpenIsMadeAgainAtTheNextMinute) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"v", 1}}), false));
  fs::remove_all(Coll("/a"));
  // From 09:07:10 to 09:08:10: the next point needs a new minute file, and on that move the
  // directory is made again with its tags. The first point is lost with the old directory.
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"v", 2}}), false));
  const Found want{{"v", {{"a", {json::Value(2.0)}}}}};
  EXPECT_EQ(Find(*c, Tagged({{"host", "a"}})), want);
  EXPECT_EQ(Find(*Reopen("c"), Tagged({{"host", "a"}})), want);
}

TEST_F(TsFileRobust, ARetentionPassForgetsAMissingDirectory) {
  auto c = Open(*db_, "c", 10);
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"v", 1}}), false));
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "b"}}, {{"v", 2}}), false));
  fs::remove_all(Coll("/a"));
  testing::DefaultLogs logs;
  // The retention pass must be waiting on the clock before it is moved, or the advance could come
  // too early to wake it.
  clock_.BlockUntilWaiters(1);
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_EQ(c->AwaitRetentionPass(0), 1u);
  clock_.Advance(std::chrono::seconds(60));
  // The argument is the number of passes already seen. A second pass runs so that the single
  // warning below proves the directory was dropped from the tables and not reported once a minute.
  ASSERT_EQ(c->AwaitRetentionPass(1), 2u);
  const std::string rlog = logs.Read("rlog");
  EXPECT_EQ(rlog.find("cannot list"), std::string::npos) << rlog;
  const std::string warning = "forgets 1 field directories that no longer exist: " + Coll("/a/v");
  EXPECT_NE(rlog.find(warning), std::string::npos) << rlog;
  EXPECT_EQ(rlog.find(warning), rlog.rfind(warning)) << rlog;
  EXPECT_FALSE(c->LatestWriteFile.contains(Coll("/a/v")));
  EXPECT_EQ(ReadFile(Coll("/tagstable.cache")), "{\"host_b\":[\"" + Coll("/b/v") + "\"]}");
}

// A removal that fails part-way leaves the collection open for writes through the
// handle and through the database.
TEST_F(TsFileRobust, AFailedDeleteKeepsTheCollectionUsable) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"v", 1}}), false));
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "z"}}, {{"v", 1}}), false));
  (void)provider_->DisConnectDB(false);
  // Everything but series "z" belongs to the unprivileged user, who cannot empty it.
  for (const auto& e : fs::recursive_directory_iterator(Coll())) {
    // Changing owners needs root. Series z keeps its owner, so the unprivileged user cannot delete
    // its files, and the removal fails there.
    if (e.path().string().rfind(Coll("/z"), 0) != 0) {
      ASSERT_EQ(::chown(e.path().c_str(), testing::UnprivilegedUid(), testing::UnprivilegedGid()), 0);
    }
  }
  // The iterator does not yield the collection directory itself, so it is handed over separately.
  ASSERT_EQ(::chown(Coll().c_str(), testing::UnprivilegedUid(), testing::UnprivilegedGid()), 0);
  ::chmod(Coll("/z/v/2024_0315_0907.db").c_str(), 0666);  // opened for appending
  ::chmod(root_.path().c_str(), 0755);
  ::chmod((root_.path() + "/db").c_str(), 0755);
  // Results leave the lambda as return codes, a different one for each step, so a failing run
  // tells how far it got.
  const int rc = testing::RunUnprivileged([&] {
    auto db = ConnectAnew();
    if (!db) return 1;
    auto coll = db->createCollection("c", nullptr, false);
    if (!coll) return 3;
    if (db->deleteCollection("c", false).Message().rfind("delete collection (c) failed, err=remove ", 0) != 0)
      return 4;
    if ((*coll)->addDataPoint(Make({{"host", "a"}}, {{"v", 2}}), false)) return 5;
    Point viaDb = Make({{"host", "a"}}, {{"v", 3}});
    // The database finds the collection by the measurement, which a write through the handle does
    // not need.
    viaDb.Measurement = "c";
    if (db->addDataPoint(viaDb, false)) return 6;
    auto r = (*coll)->findDataPoints(Tagged({{"host", "a"}}), false);
    if (!r) return 7;
    const auto& values = r->Results["v"]["a"].Values;
    // The failed removal may already have taken the first point's file, so two values are enough
    // as long as the last is 3.
    return values.size() >= 2 && values.back().Value == json::Value(3.0) ? 0 : 8;
  });
  EXPECT_EQ(rc, 0);
}

// Values of field v as find gives them, per series key, checked against count.
std::map<std::string, std::vector<json::Value>> FindV(TsFileDBCollectionHandle& c, Query q) {
  // The count needs a field, so v is forced here. The query is a copy and the caller's stays as it
  // was.
  q.SetField("v");
  auto found = Find(c, q);
  auto n = c.countDataPoints(q, false);
  EXPECT_TRUE(n) << n.error().Message();
  size_t total = 0;
  for (const auto& [key, values] : found["v"]) total += values.size();
  if (n) {
    EXPECT_EQ(*n, total);
  }
  return found["v"];
}

TEST_F(TsFileRobust, PointsOfARepeatedLocalHourAreHeldAgainstTheRange) {
  // One hour ahead of UTC, two in summer, which ends on the last Sunday of October at 03:00 local.
  // tzset must follow so that the C library takes up the new value.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // fixture's TearDown restores it
  tzset();
  // On 27 October 2024 at 01:00Z the local 03:00 went back to 02:00.
  auto z = [](int h, int m) { return zerra::Time::Date(2024, 10, 27, h, m); };
  SetClock(z(3, 0));
  auto c = Open(*db_, "c");
  // In local time these are 02:30, 02:55, 02:05 and 02:30 again: the minute names go backwards
  // while the instants rise, and the writes must still be accepted.
  for (const auto& t : {z(0, 30), z(0, 55), z(1, 5), z(1, 30)})
    ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}}, {{"v", t.UnixMilli()}}, t), false));
  ASSERT_TRUE(fs::exists(Coll("/a/v/2024_1027_0230.db")));  // both 02:30s

  struct Case {
    const char* name;
    std::optional<zerra::Time> start, stop;
    std::vector<zerra::Time> want;
  };
  // One file holds both 02:30s, so its name cannot decide; each point's own time must be held
  // against the range. "Across the change" runs from local 02:50 to 02:10, where the start names a
  // later minute than the stop.
  const Case cases[] = {
      {"first 02:30", z(0, 29), z(0, 31), {z(0, 30)}},
      {"second 02:30", z(1, 29), z(1, 31), {z(1, 30)}},
      {"across the change", z(0, 50), z(1, 10), {z(0, 55), z(1, 5)}},
      {"all", z(0, 0), z(2, 0), {z(0, 30), z(0, 55), z(1, 5), z(1, 30)}},
      {"start only", z(1, 0), std::nullopt, {z(1, 5), z(1, 30)}},
      {"stop only", std::nullopt, z(0, 56), {z(0, 30), z(0, 55)}},
  };
  for (const auto& tc : cases) {
    Query q = NewQuery();
    if (tc.start) q.SetStart(*tc.start);
    if (tc.stop) q.SetStop(*tc.stop);
    std::vector<json::Value> want;
    for (const auto& t : tc.want) want.emplace_back(static_cast<double>(t.UnixMilli()));
    auto found = FindV(*c, q);
    EXPECT_EQ(found["a"], want) << tc.name;
  }
}

TEST_F(TsFileRobust, TagFiltersMatchTheSeriesTagsNotJustTheIndexKey) {
  auto c = Open(*db_, "c");
  // Name and value join to the same index key, a_b_c, for this series and the next. A lookup by
  // key alone would give both, so the stored tags must be compared as well.
  ASSERT_FALSE(c->addDataPoint(Make({{"a", "b_c"}}, {{"v", 1}}), false));
  ASSERT_FALSE(c->addDataPoint(Make({{"a_b", "c"}}, {{"v", 2}}), false));
  ASSERT_FALSE(c->addDataPoint(Make({{"a", "x"}}, {{"v", 3}}), false));
  struct Case {
    std::string name;
    json::Value value;
    std::map<std::string, std::vector<json::Value>> want;
  };
  const Case cases[] = {
      {"a", "b_c", {{"b_c", {json::Value(1.0)}}}},
      {"a_b", "c", {{"c", {json::Value(2.0)}}}},
      {"a", json::Value::array({"b_c", "x"}), {{"b_c", {json::Value(1.0)}}, {"x", {json::Value(3.0)}}}},
      {"a_b", json::Value::array({"c", "zz"}), {{"c", {json::Value(2.0)}}}},
      {"a", "b", {}},
  };
  for (const auto& tc : cases) {
    Query q = NewQuery();
    q.tagNames = {tc.name};
    q.tagValues = {tc.value};
    EXPECT_EQ(FindV(*c, q), tc.want) << tc.name << "=" << json::Marshal(tc.value);
  }
}

TEST_F(TsFileRobust, SeriesSharingAKeyAreBothInTheResult) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 1}}), false));
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "c"}}, {{"v", 2}}), false));  // named like the collection
  auto r = c->findDataPoints(NewQuery(), false);
  ASSERT_TRUE(r) << r.error().Message();
  const Matrix& v = r->Results["v"];
  // A series without tags takes the collection's name as its key, and host=c has the key c too.
  // The second gets the suffix #2, so neither hides the other.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.at("c").Tags, (std::map<std::string, std::string>{}));
  EXPECT_EQ(v.at("c#2").Tags, (std::map<std::string, std::string>{{"host", "c"}}));
  EXPECT_EQ(FindV(*c, NewQuery()), (std::map<std::string, std::vector<json::Value>>{
                                       {"c", {json::Value(1.0)}}, {"c#2", {json::Value(2.0)}}}));
}

TEST_F(TsFileRobust, WritesGoOnAfterTheClockWentBack) {
  using std::chrono::hours;
  using std::chrono::seconds;
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 1}}), false));  // 09:07:10
  clock_.Advance(hours(24 * 365));                              // a clock a year ahead...
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 2}, {"w", 2}}), false));
  const std::string ahead = ReadFile(Coll("/v/2025_0315_0907.db"));
  clock_.Advance(-hours(24 * 365) + seconds(30));  // ...set right: 09:07:40

  testing::DefaultLogs logs;
  // The newest stored point of v lies a year ahead, so by order alone this one would be refused.
  // That the clock has gone back lets it in, with a single warning for the field.
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 3}}), false));
  // From there the usual order holds again.
  EXPECT_NE(c->addDataPoint(Make({}, {{"v", 4}}, At(9, 7, 35)), false).Message().find("data insertion is not supported"),
            std::string::npos);
  clock_.Advance(seconds(60));
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 5}}), false));
  const std::string rlog = logs.Read("rlog");
  const std::string warning = "collection c: the clock went back: " + Coll("//v");
  EXPECT_NE(rlog.find(warning), std::string::npos) << rlog;
  EXPECT_EQ(rlog.find("the clock went back"), rlog.rfind("the clock went back")) << rlog;

  // Also for a field first written after a restart; nothing stored was touched.
  auto again = Reopen("c");
  ASSERT_FALSE(again->addDataPoint(Make({}, {{"w", 6}}), false));
  EXPECT_EQ(ReadFile(Coll("/v/2025_0315_0907.db")), ahead);
  // The 2s of both fields are stored in the 2025 files, beyond the clock, so a query at 09:08:40
  // does not return them.
  EXPECT_EQ(Find(*again, NewQuery()),
            (Found{{"v", {{"c", {json::Value(1.0), json::Value(3.0), json::Value(5.0)}}}},
                   {"w", {{"c", {json::Value(6.0)}}}}}));
}

// Tag sets whose values join to the same name each keep a directory of their own:
// the first the plain name, the later one the hashed form, found by its tags.
TEST_F(TsFileRobust, SeriesWhoseNamesCollideAreBothStored) {
  auto c = Open(*db_, "c");
  // Values join in the order of tag names, so both sets give svc_backup_get.
  const std::map<std::string, std::string> first = {{"Account", "svc_backup"}, {"ApiName", "get"}},
                                           second = {{"Account", "svc"}, {"ApiName", "backup_get"}};
  ASSERT_FALSE(c->addDataPoint(Make(first, {{"v", 1}}), false));
  ASSERT_FALSE(c->addDataPoint(Make(second, {{"v", 2}, {"w", 2}}), false));
  EXPECT_EQ(ReadFile(Coll("/svc_backup_get/v/tags")), R"({"Account":"svc_backup","ApiName":"get"})");
  const std::string hashed = Coll("/" + HashedSeriesName(second));
  EXPECT_EQ(ReadFile(hashed + "/v/tags"), R"({"Account":"svc","ApiName":"backup_get"})");

  for (int restart = 0; restart < 2; ++restart) {
    if (restart) {
      c = Reopen("c");
      // After the restart the second set is written first, yet the first keeps the plain
      // directory: the choice rests on the tags stored on disk, not on the order of writing.
      ASSERT_FALSE(c->addDataPoint(Make(second, {{"v", 3}}), false));
      ASSERT_FALSE(c->addDataPoint(Make(first, {{"v", 4}}), false));
    }
    const auto firstValues = restart ? std::vector<json::Value>{json::Value(1.0), json::Value(4.0)}
                                     : std::vector<json::Value>{json::Value(1.0)};
    const auto secondValues = restart ? std::vector<json::Value>{json::Value(2.0), json::Value(3.0)}
                                      : std::vector<json::Value>{json::Value(2.0)};
    EXPECT_EQ(FindV(*c, NewQuery()), (std::map<std::string, std::vector<json::Value>>{
                                         {"svc_backup_get", firstValues}, {"svc_backup_get#2", secondValues}}))
        << restart;
    // The suffix #2 is given within one result. With the first series filtered out there is no
    // clash, and the second appears under the plain name.
    EXPECT_EQ(FindV(*c, Tagged({{"Account", "svc"}})),
              (std::map<std::string, std::vector<json::Value>>{{"svc_backup_get", secondValues}}))
        << restart;
    auto r = c->findDataPoints(Tagged({{"ApiName", "backup_get"}}, "w"), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Results["w"].begin()->second.Tags, second);
  }
}

// Names that make no plain path component are stored in escaped or hashed forms
// and read back as they were given; plain names keep their form.
TEST_F(TsFileRobust, NamesOutsideThePlainFormAreStoredAndReadBack) {
  auto c = Open(*db_, "c");
  // The explicit length keeps the NUL and the b after it; a plain C string would end at the a.
  const std::string nul("a\0b", 3), longValue(300, 'x');
  const std::vector<std::string> names = {".x", "/api/v1/nodes", "a b", nul, "%41", longValue.substr(0, 200)};
  int i = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(json::Marshal(json::Value(name)));
    const json::Value value(++i);
    // The name serves once as a tag value, which shapes the series directory, and once as a field
    // name, which shapes the field directory. The rising number ties each read back to its name.
    ASSERT_FALSE(c->addDataPoint(Make({{"api", name}}, {{"v", value}}), false));
    ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{name, value}}), false));
  }
  // The joined value has 302 characters, more than the 255 bytes common file systems allow for one
  // name.
  ASSERT_FALSE(c->addDataPoint(Make({{"api", longValue}, {"b", "y"}}, {{"v", 99}}), false));
  // Plain names keep their form.
  EXPECT_TRUE(fs::exists(Coll("/%41/v")));
  EXPECT_TRUE(fs::exists(Coll("/a/%41")));
  EXPECT_TRUE(fs::exists(Coll("/" + longValue.substr(0, 200) + "/v")));

  for (int restart = 0; restart < 2; ++restart) {
    if (restart) c = Reopen("c");
    auto r = c->findDataPoints(NewQuery(), false);
    ASSERT_TRUE(r) << r.error().Message();
    i = 0;
    for (const auto& name : names) {
      const json::Value want(static_cast<double>(++i));
      const Matrix& byField = r->Results[name];
      ASSERT_EQ(byField.size(), 1u) << json::Marshal(json::Value(name));
      EXPECT_EQ(byField.at("a").Values.at(0).Value, want);
      auto tagged = c->findDataPoints(Tagged({{"api", name}}, "v"), false);
      ASSERT_TRUE(tagged);
      const Matrix& v = tagged->Results["v"];
      ASSERT_EQ(v.size(), 1u) << json::Marshal(json::Value(name));
      EXPECT_EQ(v.begin()->first, name);
      EXPECT_EQ(v.begin()->second.Values.at(0).Value, want);
    }
    auto joined = c->findDataPoints(Tagged({{"b", "y"}}, "v"), false);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->Results["v"].size(), 1u);
    EXPECT_EQ(joined->Results["v"].begin()->first, longValue + "_y");
  }
}

// A writer killed at any moment (new series, minute changes, journal lines) leaves
// a collection that opens, answers and takes writes, each series in time order.
TEST_F(TsFileRobust, KilledWritersLeaveACollectionThatReopens) {
  using std::chrono::seconds;
  const zerra::Time start = At(0, 0, 0);
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Rounds start three hours apart on the same collection, so a later writer's points come
      // after those stored before it.
      FakeClock clock(start.Add(std::chrono::hours(3 * round)));
      auto p = initTsFileDB(DBConf{.DBType = "tsfiledb", .Url = root_.path()}, clock);
      // _exit skips destructors and exit handlers, so the child does not run the clean-up of test
      // state it has inherited through fork. The codes tell which step failed.
      if (!p) ::_exit(1);
      auto db = (*p)->ConnectDB("db", false);
      if (!db) ::_exit(2);
      auto c = (*db)->createCollection("c", nullptr, false);
      if (!c) ::_exit(3);
      for (int i = 0;; ++i) {
        clock.Advance(seconds(1));
        // The number of hosts grows by one every 100 points, from three, so new series keep
        // appearing between minute changes. At i = 251 in round 1 this is 7 + 251 % 5 = 8.
        const std::string host = std::to_string(round * 7 + i % (3 + i / 100));
        if ((*c)->addDataPoint(Make({{"host", host}}, {{"v", i}, {"w", i}}), false)) ::_exit(4);
        // The signal comes at a different point in each round, from i = 150 to i = 350, and the
        // writer goes on until it is killed in the middle of its work.
        if (i == 150 + 40 * round && ::write(ready[1], "x", 1) != 1) ::_exit(5);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent's write end is already closed, so a writer that dies early gives end of file here
    // instead of a read that waits for ever.
    const bool wrote = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(wrote) << "round " << round << ": the writer ended with " << WEXITSTATUS(status);

    SetClock(At(20, 0, 0));
    auto c = Reopen("c");
    ASSERT_TRUE(c) << round;
    auto r = c->findDataPoints(NewQuery(), false);
    ASSERT_TRUE(r) << round << ": " << r.error().Message();
    for (const auto& [field, matrix] : r->Results)
      for (const auto& [key, samples] : matrix)
        for (size_t i = 1; i < samples.Values.size(); ++i)
          ASSERT_LT(samples.Values[i - 1].Timestamp, samples.Values[i].Timestamp) << round << " " << key;
    // 19:00 plus the round number in seconds rises with each round, so this series stays in order
    // over the repeated reopening.
    ASSERT_FALSE(c->addDataPoint(Make({{"host", "after"}}, {{"v", round}}, At(19, 0, round)), false)) << round;
  }
}

// The files as a crash after a minute change leaves them: the cache as written
// when the field was made, and the journal line of the move.
TEST_F(TsFileRobust, TheJournalIsReplayedOnlyOverItsOwnCache) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> edit;
    std::string want;  // the field's minute file after opening
    bool warned;
  };
  // A cut last line is dropped and the move before it still applies. Once the first line names
  // another cache, the whole journal is set aside and the field stays at 09:07.
  const Case cases[] = {
      {"as left", [](const std::string& j) { return j; }, "2024_0315_0908.db", false},
      {"last line cut", [](const std::string& j) { return j + "{\"/x"; }, "2024_0315_0908.db", false},
      {"of another cache",
       [](const std::string& j) { return "{\"cache\":\"0000000000000000\"}" + j.substr(j.find('\n')); },
       "2024_0315_0907.db", true},
  };
  for (const auto& tc : cases) {
    // The previous case moved the clock on; the journal needs a first write at 09:07 and a second
    // at 09:08.
    SetClock(At(9, 7, 10));
    auto c = Open(*db_, "c");
    ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 1}}), false));
    clock_.Advance(std::chrono::seconds(60));
    ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 2}}), false));
    // Read before the disconnect and put back after it, so the next opening meets the files as if
    // the process had died and not closed.
    const std::string cache = ReadFile(Coll("/lastwrite.cache")), journal = ReadFile(Coll("/lastwrite.journal"));
    ASSERT_FALSE(journal.empty()) << tc.name;
    (void)provider_->DisConnectDB(false);
    root_.Write("db/c/lastwrite.cache", cache);
    root_.Write("db/c/lastwrite.journal", tc.edit(journal));

    testing::DefaultLogs logs;
    auto again = Reopen("c");
    ASSERT_TRUE(again) << tc.name;
    EXPECT_EQ(again->LatestWriteFile.at(Coll("/a/v")).FileName, tc.want) << tc.name;
    // Opening folds the journal into a new cache and removes it, whether or not it was replayed.
    EXPECT_FALSE(fs::exists(Coll("/lastwrite.journal"))) << tc.name;
    EXPECT_NE(ReadFile(Coll("/lastwrite.cache")).find(tc.want), std::string::npos) << tc.name;
    EXPECT_EQ(logs.Read("rlog").find("not replayed") != std::string::npos, tc.warned) << tc.name;
    ASSERT_FALSE(db_->deleteCollection("c", false));
  }
}

}  // namespace
}  // namespace zerra::tsdb
