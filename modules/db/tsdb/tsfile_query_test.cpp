/*
 * Query behaviour of a collection that keeps its points in one file per series, field and local
 * minute. Tests write points through the collection handle under a test clock, then compare the
 * timestamps, values and error texts that find and count give back. Range builds the query and
 * Found runs it through both calls, so the two are held against the same window; Every yields the
 * times expected from WriteEvery. Later tests damage files on disk behind an open handle, or run
 * writers and readers side by side. The clock matters because a query's window is cut against it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "modules/db/tsdb/tsfile_fixture.h"
#include "testing/fixture/log_env.h"

namespace zerra::tsdb {
namespace {

// The initialiser registers the environment while statics are set up, which has to happen before
// the tests run. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;

int64_t Ms(const zerra::Time& t) {
  return t.UnixMilli();
}

std::vector<int64_t> Times(const Samples& s) {
  std::vector<int64_t> out;
  for (const auto& p : s.Values) out.push_back(p.Timestamp);
  return out;
}

// The times of every point from `from` to `to`, `step` apart.
std::vector<int64_t> Every(const zerra::Time& from, const zerra::Time& to, seconds step = seconds(10)) {
  std::vector<int64_t> out;
  // Both ends are included: 10:07:00 to 10:07:30 at the default step gives four times, and a `to`
  // before `from` gives an empty list.
  for (zerra::Time t = from; !t.After(to); t = t.Add(step)) out.push_back(Ms(t));
  return out;
}

// An absent bound is left unset rather than given a default here, so the collection chooses that
// end of the window. An empty field asks for the points of every field.
Query Range(std::optional<zerra::Time> start, std::optional<zerra::Time> stop, std::string field = "v") {
  Query q = NewQuery();
  q.SetField(field);
  if (start) q.SetStart(*start);
  if (stop) q.SetStop(*stop);
  return q;
}

// The clock stands at 10:07:30 local.
class TsFileQuery : public TsFile {
 protected:
  void SetUp() override {
    TsFile::SetUp();
    SetClock(At(10, 7, 30));
  }

  // Writes field v of the series host=a at each time.
  static void WriteAt(TsFileDBCollectionHandle& c, const std::vector<zerra::Time>& times,
                      std::map<std::string, std::string> tags = {{"host", "a"}}) {
    // The value stored is the point's own time in milliseconds. ASSERT_FALSE leaves just this
    // helper, so a refused point ends the remaining writes while the calling test goes on with its
    // failure recorded.
    for (const auto& t : times) ASSERT_FALSE(c.addDataPoint(Make(tags, {{"v", Ms(t)}}, t), false));
  }
  static void WriteEvery(TsFileDBCollectionHandle& c, const zerra::Time& from, const zerra::Time& to) {
    std::vector<zerra::Time> times;
    // Includes both ends and steps by ten seconds, the default step of Every, so Every(from, to)
    // lists exactly what was written here.
    for (zerra::Time t = from; !t.After(to); t = t.Add(seconds(10))) times.push_back(t);
    WriteAt(c, times);
  }

  // The times found for series "a" of field v; the count must agree.
  static std::vector<int64_t> Found(TsFileDBCollectionHandle& c, const Query& q) {
    auto r = c.findDataPoints(q, false);
    EXPECT_TRUE(r) << r.error().Message();
    auto n = c.countDataPoints(q, false);
    EXPECT_TRUE(n) << n.error().Message();
    if (!r || !n) return {};
    const Samples* s = nullptr;
    // A missing field or series counts as no points, so an expected empty list covers both an
    // empty result map and a series that was filtered away.
    if (auto f = r->Results.find("v"); f != r->Results.end())
      if (auto it = f->second.find("a"); it != f->second.end()) s = &it->second;
    std::vector<int64_t> times = s ? Times(*s) : std::vector<int64_t>{};
    // The count covers the whole of field v and not just series "a", so this helper fits queries
    // whose points of v lie in that one series.
    EXPECT_EQ(*n, times.size());
    return times;
  }
};

TEST_F(TsFileQuery, RefusalsBeforeAnyRead) {
  auto c = Open(*db_, "c");
  WriteAt(*c, {At(10, 7, 0)});

  Query page0 = NewQuery();
  page0.page = 0;
  EXPECT_EQ(c->findDataPoints(page0, false).error().Message(),
            "tsfileDB does not support data paging at this time");
  EXPECT_TRUE(c->findDataPoints(NewQuery(), false));

  Query stepOnly = NewQuery(), stepAndStart = Range(At(10, 0, 0), std::nullopt);
  ASSERT_FALSE(stepOnly.SetStep("1m"));
  ASSERT_FALSE(stepAndStart.SetStep("1m"));
  for (const Query& q : {stepOnly, stepAndStart}) {
    EXPECT_EQ(c->findDataPoints(q, false).error().Message(),
              "tsfiledb do not support set step option in query");
    // Counting needs a field, as the end of this test shows; setting one leaves the step as the
    // sole reason to refuse.
    Query counted = q;
    counted.field = "v";
    EXPECT_EQ(c->countDataPoints(counted, false).error().Message(),
              "tsfiledb do not support set step option in query");
  }

  const zerra::Time t = At(10, 7, 0);
  // A window of a single instant is valid, and both of its ends are inclusive: start = stop =
  // 10:07:00 finds the point at 10:07:00.
  EXPECT_EQ(Found(*c, Range(t, t)), std::vector<int64_t>{Ms(t)});
  const Query reversed = Range(t.Add(milliseconds(1)), t);
  EXPECT_EQ(c->findDataPoints(reversed, false).error().Message(), "wrong time range setting");
  EXPECT_EQ(c->countDataPoints(reversed, false).error().Message(), "wrong time range setting");

  EXPECT_EQ(c->countDataPoints(NewQuery(), false).error().Message(), "must specify a field");

  Query badTag = Range(std::nullopt, std::nullopt);
  badTag.tagNames = {"host"};
  // Names and values pair up by index. The number 1 is refused by its JSON type, which the message
  // names.
  badTag.tagValues = {json::Value(1)};
  EXPECT_EQ(c->findDataPoints(badTag, false).error().Message(),
            "unsupported tag type 'number', tags only support 'string' and '[]string' type");
}

TEST_F(TsFileQuery, RefusedKindsJsonFormsAndClosedHandle) {
  auto c = Open(*db_, "c");
  const Query q = NewQuery();
  EXPECT_EQ(c->findDataPointsWithRegex(q, false).error().Message(), "tsfiledb does not support fuzzy query");
  EXPECT_EQ(c->findDataPointsWithRegexFromJson("{}", false).error().Message(),
            "tsfiledb does not support fuzzy query");
  for (const auto& r :
       {c->findPivotDataPoints(q, false), c->findPivotDataPointsFromJson("{}", false),
        c->findPivotDataPointsWithRegex(q, false), c->findPivotDataPointsWithRegexFromJson("{}", false)})
    EXPECT_EQ(r.error().Message(), "data pivot is not supported");
  EXPECT_EQ(c->findPivotDataPointsWithSyntax("x", false).error().Message(), "unsupported");
  EXPECT_EQ(c->findDataPointsBySyntax("x", false).error().Message(), "unsupported api");

  // A query read from JSON never pages: "Page" with a limit is served, the limit per series.
  for (int s = 0; s < 2; ++s) {
    std::vector<zerra::Time> times;
    for (int i = 0; i < 15; ++i) times.push_back(At(10, 6, i));
    // Two series get 15 points each, one a second. The limit of 10 cuts each of them on its own,
    // while the count below has no limit and sees 2 x 15 = 30.
    WriteAt(*c, times, {{"host", "s" + std::to_string(s)}});
  }
  auto r = c->findDataPointsFromJson(R"({"Field": "v", "Limit": 10, "Page": 2})", false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Results.at("v").size(), 2u);
  for (const auto& [key, samples] : r->Results.at("v")) EXPECT_EQ(samples.Values.size(), 10u) << key;
  auto n = c->countDataPointsFromJson(R"({"Field": "v"})", false);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 30u);

  const std::string bad = R"({"Field": )";
  // The expected text comes from the parser itself, so the test holds the collection to passing
  // that error on unchanged.
  const std::string builderError = NewQueryFromJsonBytes(bad).error().Message();
  EXPECT_EQ(c->findDataPointsFromJson(bad, false).error().Message(), builderError);
  EXPECT_EQ(c->countDataPointsFromJson(bad, false).error().Message(), builderError);

  // Closes the collection while the handle object lives on; later calls answer with an error that
  // names the collection.
  c->flushBeforeClose();
  EXPECT_EQ(c->findDataPoints(NewQuery(), false).error().Message(), "collection (c) is closed");
  EXPECT_EQ(c->countDataPoints(Range(std::nullopt, std::nullopt), false).error().Message(),
            "collection (c) is closed");
}

TEST_F(TsFileQuery, WindowAgainstTheClock) {
  auto c = Open(*db_, "c");
  const zerra::Time epoch = zerra::Time::FromUnix(0);
  // The point at time 0 shows that without a start and without retention the window reaches back
  // to 1970.
  WriteAt(*c, {epoch, At(10, 6, 50), At(10, 7, 20)});
  // A file of a minute still to come is not read.
  std::ofstream(Coll("/a/v/2024_0315_1008.db"))
      << "{\"Timestamp\":" << Ms(At(10, 8, 10)) << ",\"Value\":1}\n";

  EXPECT_EQ(Found(*c, Range(std::nullopt, std::nullopt)),
            (std::vector<int64_t>{0, Ms(At(10, 6, 50)), Ms(At(10, 7, 20))}));
  EXPECT_EQ(Found(*c, Range(clock_.Now().Add(seconds(60)), std::nullopt)), std::vector<int64_t>{});
  EXPECT_EQ(Found(*c, Range(At(10, 6, 0), clock_.Now().Add(std::chrono::hours(1)))),
            (std::vector<int64_t>{Ms(At(10, 6, 50)), Ms(At(10, 7, 20))}));
  // Less than a minute ahead still opens the window, at a minute without a file yet.
  EXPECT_EQ(Found(*c, Range(clock_.Now().Add(seconds(59)), std::nullopt)), std::vector<int64_t>{});
}

TEST_F(TsFileQuery, WindowWithRetention) {
  auto c = Open(*db_, "c", 10);
  // With 10 minutes kept, 10:07:30 less 10 minutes is 09:57:30, and the bound drops to the start
  // of that minute. So 09:57:00 is found although it is older than 10 minutes, and 09:56:50 is
  // not.
  WriteAt(*c, {At(9, 56, 50), At(9, 57, 0), At(9, 57, 40), At(10, 7, 0)});
  // Started 30 minutes ago: the window opens at 09:57, whose points all come back.
  EXPECT_EQ(Found(*c, Range(At(9, 37, 30), std::nullopt)),
            (std::vector<int64_t>{Ms(At(9, 57, 0)), Ms(At(9, 57, 40)), Ms(At(10, 7, 0))}));
  EXPECT_EQ(Found(*c, Range(std::nullopt, std::nullopt)),
            (std::vector<int64_t>{Ms(At(9, 57, 0)), Ms(At(9, 57, 40)), Ms(At(10, 7, 0))}));
  // Stopped 20 minutes ago: before what is kept.
  EXPECT_EQ(Found(*c, Range(std::nullopt, At(9, 47, 30))), std::vector<int64_t>{});
  auto r = c->findDataPoints(Range(std::nullopt, At(9, 47, 30), ""), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Results.empty());
}

TEST_F(TsFileQuery, BoundaryCuts) {
  auto c = Open(*db_, "c");
  const zerra::Time epoch = zerra::Time::FromUnix(0);
  WriteAt(*c, {epoch, epoch.Add(seconds(10)), epoch.Add(seconds(20)), epoch.Add(seconds(30))});
  WriteEvery(*c, At(9, 5, 0), At(9, 7, 50));
  WriteEvery(*c, At(10, 7, 0), At(10, 7, 30));

  struct Case {
    const char* name;
    std::optional<zerra::Time> start, stop;
    std::vector<int64_t> want;
  };
  std::vector<int64_t> from0906 = Every(At(9, 6, 10), At(9, 7, 50));
  for (int64_t t : Every(At(10, 7, 0), At(10, 7, 30))) from0906.push_back(t);
  // The bounds fall between the ten-second points, so a point lies clearly inside or outside. From
  // 09:05:25 to 09:07:15 the first file loses its points up to 09:05:20, the middle one is taken
  // whole, and the last stops at 09:07:10.
  const Case cases[] = {
      {"across three files", At(9, 5, 25), At(9, 7, 15), Every(At(9, 5, 30), At(9, 7, 10))},
      {"one file, both", At(9, 6, 25), At(9, 6, 45), Every(At(9, 6, 30), At(9, 6, 40))},
      {"one file, start only", At(10, 7, 15), std::nullopt, Every(At(10, 7, 20), At(10, 7, 30))},
      {"one file, stop only", std::nullopt, epoch.Add(seconds(25)), {0, 10000, 20000}},
      {"start only, many files", At(9, 6, 5), std::nullopt, from0906},
      {"a minute without a file", At(9, 40, 0), At(9, 40, 30), {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(Found(*c, Range(tc.start, tc.stop)), tc.want) << tc.name;
}

// A minute written out of order is read whole and answered in time order.
TEST_F(TsFileQuery, PointsOfAMinuteWrittenOutOfOrder) {
  auto c = Open(*db_, "c");
  WriteAt(*c, {At(9, 29, 50), At(9, 30, 10), At(9, 30, 40), At(9, 30, 20)});
  // In the file 09:30:40 stands before 09:30:20. A reader that stopped at the first line past the
  // 09:30:30 bound would lose the later one.
  const std::vector<int64_t> inside = {Ms(At(9, 30, 10)), Ms(At(9, 30, 20))};
  EXPECT_EQ(Found(*c, Range(At(9, 30, 0), At(9, 30, 30))), inside);
  EXPECT_EQ(Found(*c, Range(At(9, 29, 55), At(9, 30, 30))), inside);
  EXPECT_EQ(Found(*c, Range(At(9, 29, 0), std::nullopt)),
            (std::vector<int64_t>{Ms(At(9, 29, 50)), Ms(At(9, 30, 10)), Ms(At(9, 30, 20)), Ms(At(9, 30, 40))}));
}

TEST_F(TsFileQuery, TimesAtAnotherOffsetNameLocalMinutes) {
  auto c = Open(*db_, "c");
  // Written at +00:00: 08:05 UTC is 10:05 here, filed as 2024_0315_1005.db.
  WriteAt(*c, {At(10, 5, 0).UTC(), At(10, 5, 30).UTC(), At(10, 6, 10).UTC()});
  const int five = 5 * 3600;
  // The same instants carried at +05:00 read as 13:05 and 13:06. File names follow local time, so
  // a search by the query's own offset would look for minutes that have no file.
  EXPECT_EQ(Found(*c, Range(At(10, 5, 0).In(five), At(10, 6, 10).In(five))),
            (std::vector<int64_t>{Ms(At(10, 5, 0)), Ms(At(10, 5, 30)), Ms(At(10, 6, 10))}));
  EXPECT_EQ(Found(*c, Range(At(10, 5, 10).In(five), At(10, 5, 40).In(five))),
            std::vector<int64_t>{Ms(At(10, 5, 30))});
}

TEST_F(TsFileQuery, TagFiltersAndFields) {
  auto c = Open(*db_, "c");
  const zerra::Time t = At(10, 7, 0);
  for (const auto& [host, ifc] : std::vector<std::pair<std::string, std::string>>{
           {"a", "eth0"}, {"b", "eth0"}, {"a", "eth1"}, {"c", "eth0"}})
    ASSERT_FALSE(c->addDataPoint(Make({{"host", host}, {"if", ifc}}, {{"cpu", 1}}, t), false));
  ASSERT_FALSE(c->addDataPoint(Make({{"host", "a"}, {"if", "eth0"}}, {{"mem", 2}}, t), false));

  auto filtered = [](std::string field, json::Value hosts) {
    Query q = NewQuery();
    q.SetField(field);
    // Both names must match, while an array of hosts accepts a series that has one of them. That
    // drops a/eth1 by its "if" tag and c/eth0 by its host.
    q.tagNames = {"host", "if"};
    q.tagValues = {std::move(hosts), "eth0"};
    return q;
  };
  auto r = c->findDataPoints(filtered("", json::Value::array({"a", "b"})), false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Results.size(), 2u);
  const Matrix& cpu = r->Results.at("cpu");
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_EQ(cpu.at("a_eth0").Tags, (std::map<std::string, std::string>{{"host", "a"}, {"if", "eth0"}}));
  EXPECT_EQ(cpu.at("b_eth0").Tags, (std::map<std::string, std::string>{{"host", "b"}, {"if", "eth0"}}));
  EXPECT_EQ(Times(cpu.at("b_eth0")), std::vector<int64_t>{Ms(t)});
  EXPECT_EQ(r->Results.at("mem").size(), 1u);

  auto n = c->countDataPoints(filtered("cpu", json::Value::array({"a", "b"})), false);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  auto all = c->countDataPoints(Range(std::nullopt, std::nullopt, "cpu"), false);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 4u);

  for (const Query& none : {filtered("", "zz"), filtered("", json::Value::array({"zz"})),
                            Range(std::nullopt, std::nullopt, "disk")}) {
    // No match, be it by tag or by field, is an answer without entries and not an error.
    auto empty = c->findDataPoints(none, false);
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_TRUE(empty->Results.empty());
  }
  auto zero = c->countDataPoints(filtered("cpu", "zz"), false);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
}

TEST_F(TsFileQuery, OrderLimitValuesAndTheSeriesWithoutTags) {
  auto c = Open(*db_, "c");
  // Numbers come back as doubles, nested ones too. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it is read as 9007199254740992; -3 becomes -3.0.
  const std::vector<json::Value> values = {
      json::Value(9007199254740993ULL),
      json::Value(-3),
      json::Value("<text>"),
      json::Value(true),
      json::Value(nullptr),
      json::Value::parse(R"({"n": 1, "list": [2, "x"]})"),
  };
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", values[i]}}, At(10, 6, static_cast<int>(i))), false));

  auto r = c->findDataPoints(Range(std::nullopt, std::nullopt), false);
  ASSERT_TRUE(r) << r.error().Message();
  const Samples& s = r->Results.at("v").at("c");  // the collection directory's name
  EXPECT_TRUE(s.Tags.empty());
  ASSERT_EQ(s.Values.size(), values.size());
  EXPECT_TRUE(s.Values[0].Value.is_number_float());
  EXPECT_EQ(s.Values[0].Value.get<double>(), 9007199254740992.0);
  EXPECT_EQ(s.Values[1].Value, json::Value(-3.0));
  EXPECT_TRUE(s.Values[1].Value.is_number_float());
  EXPECT_EQ(s.Values[2].Value, "<text>");
  EXPECT_EQ(s.Values[3].Value, true);
  EXPECT_TRUE(s.Values[4].Value.is_null());
  EXPECT_EQ(json::Marshal(s.Values[5].Value), R"({"list":[2.0,"x"],"n":1.0})");

  Query q = Range(std::nullopt, std::nullopt);
  // The limit applies after the order is reversed and to each series by itself: the newest two of
  // six points here, and the newest two of three in host=a.
  q.SetDesc();
  q.SetLimit(2);
  WriteEvery(*c, At(10, 7, 0), At(10, 7, 20));  // a second series, host=a
  r = c->findDataPoints(q, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Times(r->Results.at("v").at("c")), (std::vector<int64_t>{Ms(At(10, 6, 5)), Ms(At(10, 6, 4))}));
  EXPECT_EQ(Times(r->Results.at("v").at("a")), (std::vector<int64_t>{Ms(At(10, 7, 20)), Ms(At(10, 7, 10))}));
}

// Damage done to the files of series "a" after writing points from 10:05:00 to
// 10:07:30; each case in a collection of its own.
TEST_F(TsFileQuery, DamagedFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::optional<zerra::Time> start, stop;
    std::string error;  // a part of it; empty: no error
    std::vector<int64_t> want{};
  };
  const zerra::Time fiveTwenty = At(10, 5, 20);
  // A '%' in the expected error stands for the damaged directory. The window matters: within one
  // minute a single file is opened, with its own error prefix and no complaint about a missing
  // directory, while an unbounded window lists the directory first.
  const Case cases[] = {
      {"partial last line",
       [&](const std::string& dir) {
         // A last line without its newline counts as not yet written, so the points before it are
         // served.
         std::ofstream(dir + "/2024_0315_1005.db", std::ios::app) << "{\"Timestamp\":1";
       },
       At(10, 5, 0), At(10, 5, 59), "", Every(At(10, 5, 0), At(10, 5, 50))},
      {"empty line",
       [&](const std::string& dir) {
         std::ofstream(dir + "/2024_0315_1005.db", std::ios::app)
             << "\n{\"Timestamp\":" << Ms(At(10, 5, 59)) << ",\"Value\":1}\n";
       },
       std::nullopt, std::nullopt, "unmarshal db file (%/2024_0315_1005.db) failed, err="},
      {"empty line, one file",
       [&](const std::string& dir) { std::ofstream(dir + "/2024_0315_1005.db", std::ios::app) << "\n"; },
       fiveTwenty, At(10, 5, 30),
       "failed to read data from file(err=unmarshal db file (%/2024_0315_1005.db) failed"},
      {"tags missing", [&](const std::string& dir) { fs::remove(dir + "/tags"); }, std::nullopt, std::nullopt,
       "tags file has been wrong(err=open %/tags: No such file or directory)"},
      {"tags cut", [&](const std::string& dir) { std::ofstream(dir + "/tags") << "{"; }, std::nullopt,
       std::nullopt, "failed to unmarshal tags(err="},
      {"directory not listable",
       [&](const std::string& dir) {
         // A plain file in place of the directory makes listing fail even for root, which
         // permission bits would not.
         fs::remove_all(dir);
         std::ofstream(dir) << "x";
       },
       std::nullopt, std::nullopt, "list files of dir (%) failed, err="},
      {"one-minute window of a removed directory",
       [&](const std::string& dir) { fs::remove_all(dir); },
       fiveTwenty,
       At(10, 5, 30),
       "",
       {}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string name = "c" + std::to_string(n++);
    auto c = Open(*db_, name);
    WriteEvery(*c, At(10, 5, 0), At(10, 7, 30));
    const std::string dir = root_.path() + "/db/" + name + "/a/v";
    tc.damage(dir);
    const Query q = Range(tc.start, tc.stop);
    auto r = c->findDataPoints(q, false);
    auto count = c->countDataPoints(q, false);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(Found(*c, q), tc.want) << tc.name;
      continue;
    }
    std::string want = tc.error;
    if (auto at = want.find('%'); at != std::string::npos) want.replace(at, 1, dir);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(want)) << tc.name;
    // The case name steers this check: those starting with "tags" expect the count to succeed, so
    // a renamed case changes what is tested.
    if (std::string_view(tc.name).starts_with("tags")) {
      EXPECT_TRUE(count) << tc.name;  // counting reads no "tags" file
    } else {
      ASSERT_FALSE(count) << tc.name;
      EXPECT_EQ(count.error().Message(), r.error().Message()) << tc.name;
    }
  }
}

// Every answer is whole lines in file order, whatever the writers are doing.
TEST_F(TsFileQuery, ConcurrentWritersAndQueries) {
  auto c = Open(*db_, "c");
  constexpr int kWriters = 4, kPoints = 200;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  // w is captured by copy because the loop changes it while the threads run; the rest is shared by
  // reference and outlives the join below.
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPoints; ++i) {
        // 200 points half a second apart run from 10:05:00 to 10:06:39.5, so each series changes
        // its minute file once.
        const zerra::Time t = At(10, 5, 0).Add(milliseconds(500 * i));  // over several minutes
        EXPECT_FALSE(c->addDataPoint(Make({{"w", std::to_string(w)}}, {{"v", i}}, t), false));
      }
      ++done;
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (bool last = false; !last;) {
        // Read before the query. Once all writers are done at this moment, the query that follows
        // must see their 200 points; reading it afterwards would let a writer finish in between
        // and fail the check without cause.
        last = done == kWriters;
        auto res = c->findDataPoints(Range(std::nullopt, std::nullopt), false);
        ASSERT_TRUE(res) << res.error().Message();
        if (res->Results.empty()) continue;
        for (const auto& [key, s] : res->Results.at("v")) {
          // Value i at index i means a prefix of what the writer stored, without gaps, repeats or
          // swaps.
          for (size_t i = 0; i < s.Values.size(); ++i)
            ASSERT_EQ(s.Values[i].Value, json::Value(static_cast<double>(i))) << key;
          if (last) {
            EXPECT_EQ(s.Values.size(), static_cast<size_t>(kPoints)) << key;
          }
        }
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zerra::tsdb
