/*
 * Drives the time series file store against real files in a temporary folder and checks what lands
 * on disk. Points enter through a collection handle or, routed by their Measurement, through a
 * database handle; the tests then read back the minute files, the tags files and the two caches of
 * a collection. The fixture shares provider_, db_, root_ and clock_, and expected names such as
 * 2024_0315_0907.db follow from that clock standing at 09:07:10 +02:00 until a test moves it. A
 * restart is played by closing through DisConnectDB and then connecting a new provider to the same
 * folder.
 */
#include "modules/db/tsdb/tsfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "modules/db/tsdb/tsdb.h"
#include "modules/db/tsdb/tsfile_fixture.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::tsdb {
namespace {

// The initializer runs before main, so the environment is registered by the time the tests start.
// The framework takes ownership of the object, which is why nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// A file replaced by renaming another over it gets a new inode even when its bytes are equal.
// Comparing inodes therefore tells an untouched cache from one rewritten with the same content.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Pins the on-disk format byte for byte. The tag values joined by "_" name the series directory,
// each field gets a directory below it, and the local minute names the data file: host=a, if=eth0,
// cpu at 09:07:10 gives a_eth0/cpu/2024_0315_0907.db.
TEST_F(TsFile, WritesMinuteFilesTagsAndCaches) {
  auto c = Open(*db_, "c");
  const zerra::Time now = clock_.Now();
  Point p = Make({{"host", "a"}, {"if", "eth0"}}, {{"cpu", 1.5}, {"mem", "<a&b>"}}, now);
  ASSERT_FALSE(c->addDataPoint(p, false));

  const std::string ms = std::to_string(now.UnixMilli());
  const std::string series = Coll("/a_eth0");
  EXPECT_EQ(ReadFile(series + "/cpu/2024_0315_0907.db"), "{\"Timestamp\":" + ms + ",\"Value\":1.5}\n");
  EXPECT_EQ(ReadFile(series + "/mem/2024_0315_0907.db"),
            "{\"Timestamp\":" + ms + ",\"Value\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(ReadFile(series + "/cpu/tags"), R"({"host":"a","if":"eth0"})");
  EXPECT_EQ(ReadFile(series + "/mem/tags"), R"({"host":"a","if":"eth0"})");
  // The key is the full path of the field directory, not a name relative to the collection.
  // LatestTime keeps the offset of the point's own time.
  EXPECT_EQ(
      ReadFile(Coll("/lastwrite.cache")),
      "{\"" + series +
          "/cpu\":{\"FileName\":\"2024_0315_0907.db\",\"LatestTime\":\"2024-03-15T09:07:10+02:00\"},\"" +
          series +
          "/mem\":{\"FileName\":\"2024_0315_0907.db\",\"LatestTime\":\"2024-03-15T09:07:10+02:00\"}}");
  // The tags table is an inverse index: each name_value pair lists the field directories that
  // carry it. Both tags belong to both fields here, so the two lists are equal.
  const std::string both = "[\"" + series + "/cpu\",\"" + series + "/mem\"]";
  EXPECT_EQ(ReadFile(Coll("/tagstable.cache")), "{\"host_a\":" + both + ",\"if_eth0\":" + both + "}");

  // Modes 775 and 664 before the file-creation mask; no temporary file stays.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ::stat(series.c_str(), &st);
  // The & 0777 drops the file type bits that st_mode also holds; without it the comparison could
  // not match.
  EXPECT_EQ(st.st_mode & 0777, 0775 & ~mask);
  ::stat((series + "/cpu/tags").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0664 & ~mask);
  // An exact set also catches stray files, such as a temporary one left over from writing a cache.
  EXPECT_EQ(Entries(Coll()), (std::set<std::string>{"a_eth0", "lastwrite.cache", "tagstable.cache"}));
}

// With no tags the series part of the path is empty, so the field directory sits directly in the
// collection directory.
TEST_F(TsFile, PointWithoutTagsOrTime) {
  auto c = Open(*db_, "c");
  Point p = Make({}, {{"up", true}});
  ASSERT_FALSE(c->addDataPoint(p, false));
  EXPECT_EQ(p.Timestamp, clock_.Now());  // the point carries the time it was written at
  EXPECT_EQ(p.Timestamp.Offset(), kABC);
  EXPECT_EQ(ReadFile(Coll("/up/tags")), "{}");
  EXPECT_EQ(ReadFile(Coll("/up/2024_0315_0907.db")),
            "{\"Timestamp\":" + std::to_string(p.Timestamp.UnixMilli()) + ",\"Value\":true}\n");
  // The cache key is joined from collection, empty series and field, which leaves a double slash.
  // The system resolves "//up" and "/up" to the same directory, but as map keys the two strings
  // differ, so the key form has to stay stable.
  EXPECT_NE(ReadFile(Coll("/lastwrite.cache")).find("\"" + Coll("//up") + "\""), std::string::npos);
  EXPECT_EQ(ReadFile(Coll("/tagstable.cache")), "{}");

  // A point without fields writes nothing and succeeds.
  EXPECT_FALSE(c->addDataPoint(Make({{"h", "b"}}, {}), false));
  EXPECT_FALSE(fs::exists(Coll("/b")));
}

TEST_F(TsFile, TimeRules) {
  auto c = Open(*db_, "c");
  const zerra::Time now = clock_.Now();
  // One millisecond past the clock is already refused, while a time equal to the clock is accepted
  // below.
  EXPECT_EQ(c->addDataPoint(Make({}, {{"v", 1}}, now.Add(std::chrono::milliseconds(1))), false).Message(),
            "the timestamp cannot be a future time (2024-03-15 09:07:10.001 +0200 ABC)");
  // The time check comes before any directory is made, so a refused point leaves no trace.
  EXPECT_FALSE(fs::exists(Coll("/v")));
  // This first point sets the bound of the 09:07 file to 09:07:10, which makes 09:07:09 one second
  // too early.
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 1}}, now), false));

  // The first point of the minute file is the bound; later points may go back to it.
  EXPECT_EQ(c->addDataPoint(Make({}, {{"v", 2}}, At(9, 7, 9)), false).Message(),
            "data insertion is not supported, latest timestamp is (2024-03-15 09:07:10 +0200 ABC), "
            "but data timestamp is (2024-03-15 09:07:09 +0200 ABC)");
  // The clock is now at 09:07:30, so 09:07:25 and 09:07:15 both lie between the bound and the
  // present. The second is older than the point before it and is still taken.
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 3}}, At(9, 7, 25)), false));
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 4}}, At(9, 7, 15)), false));
  const std::string minute = ReadFile(Coll("/v/2024_0315_0907.db"));
  // Lines stand in order of arrival, not of time; a reader of the file cannot assume sorted
  // timestamps.
  EXPECT_LT(minute.find("\"Value\":3"), minute.find("\"Value\":4"));
  EXPECT_EQ(minute.find("\"Value\":2"), std::string::npos);
}

TEST_F(TsFile, CachesRewrittenOnlyForANewMinuteOrDirectory) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 1}}), false));
  const std::string last = ReadFile(Coll("/lastwrite.cache")), tags = ReadFile(Coll("/tagstable.cache"));
  const ino_t lastInode = Inode(Coll("/lastwrite.cache")), tagsInode = Inode(Coll("/tagstable.cache"));

  // At 09:07:40 the point still belongs to the 09:07 file and its directory is known, so neither
  // cache has anything new to record.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 2}}), false));
  EXPECT_EQ(Inode(Coll("/lastwrite.cache")), lastInode);
  EXPECT_EQ(Inode(Coll("/tagstable.cache")), tagsInode);

  // A minute change appends the field's entry to the journal of the cache.
  clock_.Advance(std::chrono::seconds(30));  // 09:08:10
  ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 3}}), false));
  EXPECT_EQ(Entries(Coll("/a/v")), (std::set<std::string>{"2024_0315_0907.db", "2024_0315_0908.db", "tags"}));
  // The cache itself still names the 09:07 file at this point. The current state is the cache plus
  // the journal, so reading the cache alone gives an old answer while the collection is open.
  EXPECT_EQ(ReadFile(Coll("/lastwrite.cache")), last);
  EXPECT_EQ(Inode(Coll("/lastwrite.cache")), lastInode);
  const std::string entry = "\"FileName\":\"2024_0315_0908.db\"";
  EXPECT_NE(ReadFile(Coll("/lastwrite.journal")).find(entry), std::string::npos);
  // The tags table depends on directories, not on minutes, so a new minute in a known directory
  // leaves it alone.
  EXPECT_EQ(ReadFile(Coll("/tagstable.cache")), tags);
  EXPECT_EQ(Inode(Coll("/tagstable.cache")), tagsInode);

  // Closing folds the journal into the cache.
  ASSERT_FALSE(provider_->DisConnectDB(false));
  EXPECT_NE(ReadFile(Coll("/lastwrite.cache")).find(entry), std::string::npos);
  EXPECT_FALSE(fs::exists(Coll("/lastwrite.journal")));
}

// The batch mixes three outcomes at 09:08:10: a known field moves to a new minute, a new series
// appears, and the last point is a minute ahead and fails. The failure must not lose the cache
// entries of the first two, since their data is already on disk.
TEST_F(TsFile, ABatchFailingPartWayKeepsTheCachesOfWhatItWrote) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 1}}), false));
  clock_.Advance(std::chrono::minutes(1));  // 09:08:10
  const Point moved = Make({{"h", "a"}}, {{"v", 2}}), added = Make({{"h", "b"}}, {{"v", 3}});
  const Point future = Make({{"h", "a"}}, {{"v", 4}}, clock_.Now().Add(std::chrono::minutes(1)));
  const Point* batch[] = {&moved, &added, &future};
  EXPECT_NE(c->addDataPoints(batch, false).Message().find("cannot be a future time"), std::string::npos);
  // The new minute is expected in the cache file itself, unlike a minute change alone, which goes
  // to the journal. Here the same batch also added a directory.
  EXPECT_NE(
      ReadFile(Coll("/lastwrite.cache")).find("\"" + Coll("/a/v") + "\":{\"FileName\":\"2024_0315_0908.db\""),
      std::string::npos);
  EXPECT_NE(ReadFile(Coll("/lastwrite.cache")).find(Coll("/b/v")), std::string::npos);
  EXPECT_NE(ReadFile(Coll("/tagstable.cache")).find(Coll("/b/v")), std::string::npos);
}

TEST_F(TsFile, RetentionOptions) {
  EXPECT_TRUE(db_->createCollection("plain", nullptr, false));
  // A retention task sleeps on the clock and is counted as a waiter, so zero waiters means that no
  // task was started.
  EXPECT_EQ(clock_.Waiters(), 0u);
  for (int64_t none : {0, -5}) {
    Open(*db_, "r" + std::to_string(none), none);
    EXPECT_EQ(clock_.Waiters(), 0u) << none;
  }
  CollOptions over;
  // Retention counts in minutes: 61 is just over the one-hour limit, and 60 below is the largest
  // value accepted.
  over.TsFileDBOpts.Retention = 61;
  EXPECT_EQ(db_->createCollection("over", &over, false).error().Message(),
            "the maximum duration of the retention policy is 1 hour");
  // Options are checked before the directory is created, so a refused collection does not exist on
  // disk.
  EXPECT_FALSE(fs::exists(root_.path() + "/db/over"));
  auto hour = Open(*db_, "hour", 60);
  clock_.BlockUntilWaiters(1);  // its retention task
  // Flushing before close also ends the retention task and returns after it has gone; otherwise
  // the waiter count on the next line would be a race.
  hour->flushBeforeClose();
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(TsFile, OpeningFailures) {
  struct Case {
    std::string name;
    // An absent value means that the file is not created, while an empty string creates a file of
    // zero bytes. The two differ: a missing last-write cache is corruption, an empty one is a
    // collection without entries.
    std::optional<std::string> lastWrite, tagsTable;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"nocache", std::nullopt, "", "collection (nocache) data corruption(err=open "},
      {"cut", "{", "", "collection (cut) data recovery failure(err="},
      {"empty", "", "", ""},
      {"tagscut", "", "{", "collection (tagscut) reload tags cache failed!(err="},
  };
  for (const auto& tc : cases) {
    const std::string dir = root_.path() + "/db/" + tc.name;
    // The directory exists beforehand, so createCollection has to recover its state from the
    // caches instead of starting a new collection.
    fs::create_directories(dir);
    if (tc.lastWrite) root_.Write("db/" + tc.name + "/lastwrite.cache", *tc.lastWrite);
    if (tc.tagsTable) root_.Write("db/" + tc.name + "/tagstable.cache", *tc.tagsTable);
    auto c = db_->createCollection(tc.name, nullptr, false);
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().Message();
      // The map is a member of the concrete handle, hence the cast from the interface.
      EXPECT_TRUE(std::dynamic_pointer_cast<TsFileDBCollectionHandle>(*c)->LatestWriteFile.empty());
    } else {
      ASSERT_FALSE(c) << tc.name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the message comes from the system or the parser and is not pinned.
      EXPECT_EQ(c.error().Message().rfind(tc.error, 0), 0u) << c.error().Message();
    }
  }

  // A regular file stands where a directory is needed, so looking up a path below it fails with
  // "Not a directory" whatever the user's rights.
  const std::string file = root_.Write("plain", "x");
  auto p = initTsFileDB(DBConf{.DBType = "tsfiledb", .Url = file + "/root"}, clock_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "init tsfileDB url(" + file + "/root) failed, err=stat " + file + "/root: Not a directory");
}

TEST_F(TsFile, DatabaseLevelCalls) {
  // The returned handle is dropped, yet later writes through db_ find the collection: the database
  // handle keeps its own record of what was opened.
  Open(*db_, "c");
  // The first two points carry no time and get the clock's 09:07:10. The third, at 09:08:00, lies
  // in the future and makes the batch fail at its end.
  Point a = Make({}, {{"v", 1}}), b = Make({}, {{"v", 2}}), late = Make({}, {{"v", 3}}, At(9, 8, 0));
  a.Measurement = b.Measurement = late.Measurement = "c";
  Point other = Make({}, {{"v", 1}});
  other.Measurement = "c2";
  EXPECT_EQ(db_->addDataPoint(other, false).Message(), "please init collection <c2> at first");
  // Through another handle of the same database, "c" is not opened.
  auto again = Connect(*provider_, "db");
  EXPECT_EQ(again->addDataPoint(a, false).Message(), "please init collection <c> at first");

  const Point* batch[] = {&a, &b, &late};
  EXPECT_EQ(db_->addDataPoints(batch, false).Message().rfind("the timestamp cannot be a future time", 0), 0u);
  // A batch is not atomic: points ahead of the failing one stay written.
  const std::string minute = ReadFile(Coll("/v/2024_0315_0907.db"));
  // The closing brace ends the number, so a longer value such as 10 would not match.
  EXPECT_NE(minute.find("\"Value\":1}"), std::string::npos);
  EXPECT_NE(minute.find("\"Value\":2}"), std::string::npos);

  EXPECT_EQ(provider_->DropDB("db", false).Message(), "unimplemented");
  // The retention policy calls report success and the query returns an empty list, whereas the two
  // unsupported operations return an error.
  EXPECT_FALSE(db_->addRetentionPolicies({RetentionPolicy{}}, false));
  EXPECT_FALSE(db_->deleteRetentionPolicies({RetentionPolicy{}}, false));
  auto rps = db_->getRetentionPolicies("x", false);
  ASSERT_TRUE(rps);
  EXPECT_TRUE(rps->empty());
  EXPECT_EQ(db_->findPivotDataPointsWithSyntax("x", false).error().Message(), "unsupported");
}

TEST_F(TsFile, RestartAppendsToTheSameMinuteFile) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 1}}), false));
  ASSERT_FALSE(provider_->DisConnectDB(false));

  clock_.Advance(std::chrono::seconds(5));
  auto provider = NewProvider();
  auto db = Connect(*provider, "db");
  auto again = Open(*db, "c");
  // The clock is at 09:07:15, so this point is not in the future; it fails because 09:07:09 is
  // before the first point at 09:07:10. The new provider can know that bound only from disk, which
  // shows that it survives a restart.
  EXPECT_EQ(again->addDataPoint(Make({{"h", "a"}}, {{"v", 2}}, At(9, 7, 9)), false)
                .Message()
                .rfind("data insertion is not supported", 0),
            0u);
  ASSERT_FALSE(again->addDataPoint(Make({{"h", "a"}}, {{"v", 2}}), false));
  const std::string minute = ReadFile(Coll("/a/v/2024_0315_0907.db"));
  // Each point ends in one newline, so two newlines mean that the second point was appended and
  // the first was kept.
  EXPECT_EQ(std::count(minute.begin(), minute.end(), '\n'), 2);
  EXPECT_EQ(Entries(Coll("/a/v")).size(), 2u);  // the minute file and "tags"
  (void)provider->DisConnectDB(false);
}

TEST_F(TsFile, RetentionDeletesOldMinutesAndGoesOn) {
  {
    auto c = Open(*db_, "c");
    // Writes one point in each minute from 10:00 to 10:06, moving the clock along because a future
    // point would be refused.
    for (int m = 0; m <= 6; ++m) {
      SetClock(At(10, m, 0));
      ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", m}}), false));
    }
    // A point given at offset +00:00 is filed under its local minute.
    ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"u", 1}}, At(10, 6, 0).UTC()), false));
    ASSERT_FALSE(provider_->DisConnectDB(false));
  }
  // A name that does not parse as a minute must be left in place by retention and reported, not
  // deleted.
  root_.Write("db/c/a/v/0000_junk", "");
  // The logs are captured before the collection opens, so warnings from both passes are included.
  testing::DefaultLogs logs;
  SetClock(At(10, 6, 30));
  auto provider = NewProvider();
  auto db = Connect(*provider, "db");
  auto c = Open(*db, "c", 5);
  const std::string last = ReadFile(Coll("/lastwrite.cache")), tags = ReadFile(Coll("/tagstable.cache"));
  const auto known = c->LatestWriteFile;

  // The task has to be asleep on the clock before the clock moves; an advance made earlier could
  // pass without waking it.
  clock_.BlockUntilWaiters(1);
  clock_.Advance(std::chrono::seconds(60));  // 10:07:30: minutes before 10:02:30 go
  // Waits until more than the given number of passes are done and returns the count, so the
  // directory is read after the deletion has finished.
  ASSERT_EQ(c->AwaitRetentionPass(0), 1u);
  // The cut-off is 10:07:30 minus 5 minutes, 10:02:30. The file 1002 starts before it and goes,
  // though it covers time up to 10:03; 1003 is the oldest to stay.
  EXPECT_EQ(Entries(Coll("/a/v")),
            (std::set<std::string>{"0000_junk", "2024_0315_1003.db", "2024_0315_1004.db", "2024_0315_1005.db",
                                   "2024_0315_1006.db", "tags"}));
  // The point was given as 08:06 UTC. Filed by that hour it would be two hours old and deleted
  // here; filed as 1006 it stays.
  EXPECT_EQ(Entries(Coll("/a/u")), (std::set<std::string>{"2024_0315_1006.db", "tags"}));
  // Retention removes minute files and touches neither the caches nor the map in memory, so the
  // write position of each field is unchanged.
  EXPECT_EQ(ReadFile(Coll("/lastwrite.cache")), last);
  EXPECT_EQ(ReadFile(Coll("/tagstable.cache")), tags);
  EXPECT_EQ(c->LatestWriteFile, known);

  ASSERT_FALSE(c->addDataPoint(Make({{"h", "a"}}, {{"v", 7}}), false));  // writes go on
  clock_.Advance(std::chrono::seconds(60));                              // 10:08:30
  ASSERT_EQ(c->AwaitRetentionPass(1), 2u);
  // The second cut-off is 10:03:30, which now takes the 1003 file as well.
  EXPECT_FALSE(fs::exists(Coll("/a/v/2024_0315_1003.db")));
  const std::string rlog = logs.Read("rlog");
  const std::string warning = "skips " + Coll("/a/v/0000_junk") + ": not a minute file";
  EXPECT_NE(rlog.find(warning), std::string::npos) << rlog;
  // The first and the last occurrence being at one position proves that the warning appears
  // exactly once.
  EXPECT_EQ(rlog.find(warning), rlog.rfind(warning)) << rlog;  // one warning for two passes
  (void)provider->DisConnectDB(false);
}

TEST_F(TsFile, ClosingAndDeleting) {
  auto c = Open(*db_, "c", 10);
  auto d = Open(*db_, "d");
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 1}}), false));
  clock_.BlockUntilWaiters(1);
  ASSERT_FALSE(provider_->DisConnectDB(false));
  EXPECT_EQ(clock_.Waiters(), 0u);  // the retention task ended
  // On a closed collection the wait returns the number of passes done, here 0, instead of blocking
  // for a pass that cannot come.
  EXPECT_EQ(c->AwaitRetentionPass(0), 0u);
  ASSERT_FALSE(provider_->DisConnectDB(false));  // again: nothing
  EXPECT_EQ(c->addDataPoint(Make({}, {{"v", 2}}), false).Message(), "collection (c) is closed");
  Point viaDb = Make({}, {{"v", 2}});
  viaDb.Measurement = "d";
  // The database handle still knows "d" after the close, so the error is about a closed collection
  // and not about one that was not initialized.
  EXPECT_EQ(db_->addDataPoint(viaDb, false).Message(), "collection (d) is closed");

  // Deleting closes a handle that is still held.
  auto db = Connect(*provider_, "db2");
  auto e = Open(*db, "e");
  ASSERT_FALSE(e->addDataPoint(Make({{"h", "a"}}, {{"v", 1}}), false));
  ASSERT_FALSE(db->deleteCollection("e", false));
  EXPECT_FALSE(fs::exists(root_.path() + "/db2/e"));
  EXPECT_EQ(e->addDataPoint(Make({{"h", "a"}}, {{"v", 2}}), false).Message(), "collection (e) is closed");
  // The refused write must not recreate the directory that the deletion removed.
  EXPECT_FALSE(fs::exists(root_.path() + "/db2/e"));
  // Deleting a collection that does not exist counts as success, so callers can repeat a deletion.
  EXPECT_FALSE(db->deleteCollection("never", false));
}

TEST_F(TsFile, DeleteFailureIsReported) {
  Open(*db_, "c");
  ::chmod(root_.path().c_str(), 0755);
  ::chmod((root_.path() + "/db").c_str(), 0755);
  // File modes do not stop the superuser, so the deletion runs as an ordinary user. Mode 0755 on
  // the parents lets that user reach the collection but not remove entries. The return codes tell
  // a failed connection (1) from a wrong message (3).
  const int rc = testing::RunUnprivileged([&] {
    auto db = ConnectAnew();
    if (!db) return 1;
    Err e = db->deleteCollection("c", false);
    return e.Message() == "delete collection (c) failed, err=remove " + Coll() + ": Permission denied" ? 0
                                                                                                       : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(Coll("/lastwrite.cache")));
}

TEST_F(TsFile, UnsafeNamesMakeNothingOutsideTheRoot) {
  // The only name outside the root that one of these could make is "../x" beside it
  // (the shared temporary folder itself changes under parallel tests).
  const fs::path outside = fs::path(root_.path()).parent_path() / "x";
  // The path lies in a folder shared with others, so its state is noted first; the later check
  // counts only if "x" was absent at the start.
  const bool outsideExisted = fs::exists(outside);
  for (std::string bad : {"..", "", "a/b", "../x", "."}) {
    const std::string q = "\"" + bad + "\"";
    EXPECT_EQ(provider_->ConnectDB(bad, false).error().Message(),
              "invalid database name " + q + ": it must not be empty, \".\", \"..\" or hold \"/\"");
    EXPECT_EQ(db_->createCollection(bad, nullptr, false).error().Message(),
              "invalid collection name " + q + ": it must not be empty, \".\", \"..\" or hold \"/\"");
    EXPECT_EQ(db_->deleteCollection(bad, false).Message(),
              "invalid collection name " + q + ": it must not be empty, \".\", \"..\" or hold \"/\"");
    Point p = Make({}, {{"v", 1}});
    p.Measurement = bad;
    // The name is checked before the lookup; otherwise the error would ask to initialize the
    // collection.
    EXPECT_EQ(db_->addDataPoint(p, false).Message(),
              "invalid measurement name " + q + ": it must not be empty, \".\", \"..\" or hold \"/\"");
  }
  if (!outsideExisted) {
    EXPECT_FALSE(fs::exists(outside));
  }
  EXPECT_EQ(Entries(root_.path()), (std::set<std::string>{"db"}));
  EXPECT_TRUE(Entries(root_.path() + "/db").empty());
}

TEST_F(TsFile, PartialLinesAreCut) {
  auto c = Open(*db_, "c");
  ASSERT_FALSE(c->addDataPoint(Make({}, {{"v", 1}}), false));
  ASSERT_FALSE(provider_->DisConnectDB(false));
  const std::string file = Coll("/v/2024_0315_0907.db");
  const std::string whole = ReadFile(file);
  // Imitates a writer that stopped in the middle of a line. The added piece, {"Timestamp":17, is
  // 15 bytes long, the number expected in the log below.
  root_.Write("db/c/v/2024_0315_0907.db", whole + "{\"Timestamp\":17");

  testing::DefaultLogs logs;
  auto provider = NewProvider();
  auto db = Connect(*provider, "db");
  auto again = Open(*db, "c");
  ASSERT_FALSE(again->addDataPoint(Make({}, {{"v", 2}}), false));
  const std::string now = ReadFile(file);
  EXPECT_EQ(now.substr(0, whole.size()), whole);
  // Without the cut, the new line would be glued to the piece as 17{"Timestamp", which spoils
  // both.
  EXPECT_EQ(now.find("17{"), std::string::npos);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 2);
  EXPECT_EQ(now.back(), '\n');
  EXPECT_NE(logs.Read("rlog").find("minute file " + Coll("//v/2024_0315_0907.db") +
                                   " ended in a partial line: cut 15 bytes"),
            std::string::npos)
      << logs.Read("rlog");

  // A write that fails part-way leaves no piece behind.
  const int rc = testing::RunWithFileSizeLimit(now.size() + 10, [&] {
    // The limit leaves room for 10 more bytes, less than this line needs, so the write can get
    // only part of it out before it fails. The file must then equal its earlier content, without
    // those bytes.
    Err e = again->addDataPoint(Make({}, {{"v", "a long text that does not fit"}}), false);
    return e.Message().rfind("add data point failed, err=write " + Coll("//v/2024_0315_0907.db"), 0) == 0 ? 0
                                                                                                          : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(file), now);
  (void)provider->DisConnectDB(false);
}

TEST_F(TsFile, FailedCacheRewriteKeepsThePreviousCache) {
  fs::create_directories(Coll());
  // The ordinary user needs to own the directory, both to create files in it and to change its
  // mode later. Giving a file away takes superuser rights, hence the assertion.
  ASSERT_EQ(::chown(Coll().c_str(), testing::UnprivilegedUid(), testing::UnprivilegedGid()), 0);
  ::chmod(root_.path().c_str(), 0755);
  const int rc = testing::RunUnprivileged([&] {
    auto p = initTsFileDB(DBConf{.DBType = "tsfiledb", .Url = root_.path()}, clock_);
    if (!p) return 1;
    auto db = (*p)->ConnectDB("db", false);
    if (!db) return 2;
    // The directory already exists, so opening needs both caches; empty ones are accepted and mean
    // no entries.
    root_.Write("db/c/lastwrite.cache", "");
    root_.Write("db/c/tagstable.cache", "");
    auto c = (*db)->createCollection("c", nullptr, false);
    if (!c) return 3;
    if ((*c)->addDataPoint(Make({}, {{"v", 1}}), false)) return 4;
    ::chmod(Coll().c_str(), 0555);
    // Moves to 09:08:10, which makes the next point change minute and so need the journal. The
    // directory is read-only by now, and creating that file fails.
    clock_.Advance(std::chrono::seconds(60));
    Err e = (*c)->addDataPoint(Make({}, {{"v", 2}}), false);
    return e.Message().rfind("update cache failed(err=open " + Coll("/lastwrite.journal"), 0) == 0 ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
  const std::string cache = ReadFile(Coll("/lastwrite.cache"));
  // The cache still holds the entry of the first write, so the failed update did not truncate or
  // remove it.
  EXPECT_NE(cache.find("2024_0315_0907.db"), std::string::npos) << cache;
  EXPECT_EQ(Entries(Coll()), (std::set<std::string>{"lastwrite.cache", "tagstable.cache", "v"}));
  ::chmod(Coll().c_str(), 0755);
  // What remained on disk is enough to open the collection again.
  EXPECT_TRUE(Open(*db_, "c"));
}

TEST_F(TsFile, ConcurrentWritersAndRetentionPasses) {
  // Retention of 60 minutes gives a pass that runs beside the writers but finds nothing old enough
  // to delete, so every line can be counted.
  auto c = Open(*db_, "c", 60);
  clock_.BlockUntilWaiters(1);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(c->addDataPoint(Make({{"w", std::to_string(w)}}, {{"v", i}}, At(9, 7, 0)), false));
    });
  clock_.Advance(std::chrono::seconds(60));
  c->AwaitRetentionPass(0);
  for (auto& t : writers) t.join();
  for (int w = 0; w < 4; ++w) {
    const std::string minute = ReadFile(Coll("/" + std::to_string(w) + "/v/2024_0315_0907.db"));
    // Fifty newlines per writer mean that no line was lost while the other writers and the
    // retention pass were active.
    EXPECT_EQ(std::count(minute.begin(), minute.end(), '\n'), 50) << w;
  }
}

TEST_F(TsFile, OpenedThroughTheStore) {
  // The same store is reached through the general database layer, by configuration and name
  // instead of a provider held by the test.
  ASSERT_FALSE(
      InitFromDBConf(DBConf{.DBType = "tsfiledb", .DBName = "tsfile-store", .Url = root_.path() + "/s"}));
  auto db = InitDatabase("tsfile-store", false);
  ASSERT_TRUE(db) << db.error().Message();
  auto coll = db->FindOrCreateCollection("c", nullptr);
  ASSERT_TRUE(coll) << coll.error().Message();
  ASSERT_FALSE(coll->AddDataPoint(Make({}, {{"v", 1}})));
  db->Destroy(false);  // the provider's last database: its collections are closed
  EXPECT_EQ(coll->AddDataPoint(Make({}, {{"v", 1}})).Message(), "collection (c) is closed");
  // This route is not given clock_, so the test counts the entries, one minute file and "tags",
  // and does not name the minute.
  EXPECT_EQ(Entries(root_.path() + "/s/tsfile-store/c/v").size(), 2u);
}

}  // namespace
}  // namespace zerra::tsdb
