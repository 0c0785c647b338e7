// The "tsfiledb" backend: points kept in plain files below one root directory.
//
//   root/db/coll/                     lastwrite.cache, lastwrite.journal, tagstable.cache
//   root/db/coll/<series>/<field>/    tags, 2024_0315_0907.db, ...
//
// A series is named by its tag values ordered by tag name and joined by "_"; a
// tag set whose name another tag set already holds, or whose name would not make
// a plain path component, uses the hashed form of its tags (see FieldDirName).
// Each minute (in the host's local zone) that received points of a field has one
// file of lines {"Timestamp":<ms>,"Value":<value>}. Writes only append and never
// from the future; a field's points come in time order from the first point of
// its current minute file on. "lastwrite.cache" maps every field directory to its
// current minute file and that file's first time, and "lastwrite.journal" holds
// the entries changed since the cache was last written whole; "tagstable.cache"
// maps "<tag>_<value>" to the field directories made by points with that tag. A
// collection may keep at most 60 minutes: a task then deletes older minute files
// once a minute.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "base/file.h"
#include "base/timeval.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/tsdb/backend.h"
#include "modules/db/tsdb/record.h"

namespace zerra::tsdb {

using dbconfig::DBConf;

// The provider of a "tsfiledb" configuration; makes the root (Url) when missing.
// Times come from `clock` (the real one by default).
Result<std::shared_ptr<dbProviderHandle>> initTsFileDB(const DBConf& conf);
Result<std::shared_ptr<dbProviderHandle>> initTsFileDB(const DBConf& conf, Clock& clock);

// Succeeds when something exists at `path`; otherwise makes it as a directory with
// its missing parents.
Err dirCheckAndCreate(const std::string& path);

// A retention above 60 minutes is refused.
Err checkTsFileDBOpts(const TsFileDBOptions& opts);

// The name of the point's series directory: its tag values ordered by tag name and
// joined by "_", or the hashed form of its tags where that would not make a plain
// path component.
Result<std::string> tagFileName(const Point& pt);

// "2024_0315_0907": the minute of `t` in the host's local zone.
std::string MinuteName(const zerra::Time& t);
// The start of a minute name read as a local time; nothing for any other text.
std::optional<zerra::Time> ParseMinuteName(std::string_view name);

// Names that would not make a plain path component (a "/", a space or a NUL, a
// leading ".", or too long) are stored in forms no plain name takes: a field
// directory as ".%" and the name with those bytes and "%" escaped as %XX; a
// series directory as ".~" and a digest of its tags, whose "tags" file tells the
// readers what it holds.
std::string FieldDirName(std::string_view field);
// The field a field directory's name stands for.
std::string FieldOfDirName(std::string_view dirName);
std::string HashedSeriesName(const std::map<std::string, std::string>& tags);
bool IsHashedSeriesName(std::string_view dirName);
// The tag values ordered by tag name, joined by "_".
std::string JoinTagValues(const std::map<std::string, std::string>& tags);

// Whether nothing exists at the directory's path any more.
bool DirGone(const std::string& dir);

// The content of a "tags" file: a JSON object of texts.
Result<std::map<std::string, std::string>> ParseTags(std::string_view text);

// The names in a directory, "." and ".." left out, in ascending byte order.
Result<std::vector<std::string>> ListDirNames(const std::string& dir);

// The points of a minute file in line order, every number read as a double. The
// piece after the last line feed (a line being written, or a lost one) is not read.
Result<std::vector<SamplePoint>> SamplePointFromFile(const std::string& path);

struct LatestFileDetail {
  std::string FileName;      // the minute file written now, with ".db"
  zerra::Time LatestTime{};  // the first point written into it

  friend bool operator==(const LatestFileDetail& a, const LatestFileDetail& b) {
    return a.FileName == b.FileName && a.LatestTime == b.LatestTime;
  }
};

// The content of "lastwrite.cache" (empty or null: no entries).
Result<std::map<std::string, LatestFileDetail>> ParseLastWrite(std::string_view text);
// The content of "tagstable.cache" (empty or null: no entries).
Result<std::map<std::string, std::vector<std::string>>> ParseTagsTable(std::string_view text);

class TsFileDBCollectionHandle final : public queryFromJsonHandle {
 public:
  // Opens the collection directory `path` (made when missing) as `name`.
  static Result<std::shared_ptr<TsFileDBCollectionHandle>> Open(std::string name, std::string path,
                                                                int64_t retention, Clock& clock);
  ~TsFileDBCollectionHandle() override;

  Err addDataPoint(const Point& pt, bool useTimeout) override;
  Err addDataPoints(PointRefs pts, bool useTimeout) override;
  // Reads take the collection lock only to choose the field directories and the
  // window of minute files, then read those files beside writes and other reads.
  // No pages and no steps are served.
  Result<uint64_t> countDataPoints(const Query& query, bool useTimeout) override;
  Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) override;
  Result<json::Value> findDataPointsBySyntax(std::string_view syntax, bool useTimeout) override;
  Result<QueryResult> findDataPointsWithRegex(const Query& query, bool useTimeout) override;
  Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view queryJson, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsFromJson(std::string_view queryJson, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& query, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view queryJson,
                                                                bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax, bool useTimeout) override;

  // Syncs and closes every file, ends the retention task and marks the collection
  // closed; every operation then fails. Closing again does nothing.
  void flushBeforeClose();

  // Closes the collection and removes its directory. When that fails the
  // collection stays open with what is left.
  Err removeAll();

  // Starts the retention task (with a retention above zero, once).
  void RetentionMonitor();
  // Blocks until more than `seen` retention passes have run or the task has ended,
  // and returns the number run.
  uint64_t AwaitRetentionPass(uint64_t seen);

  const std::string& Name() const { return name_; }

  // Members in the order of the stored form; guarded by `mutex`.
  const std::string CollName;  // the collection directory's path
  std::unordered_map<std::string, Fd> LatestWriteHandle;
  std::map<std::string, LatestFileDetail> LatestWriteFile;  // every known field directory
  std::map<std::string, std::vector<std::string>> TagsTable;
  const int64_t retention;  // minutes; zero or less: none
  mutable std::mutex mutex;
  bool closed = false;

 private:
  TsFileDBCollectionHandle(std::string name, std::string path, int64_t retention, Clock& clock);

  using Tags = std::map<std::string, std::string>;
  // The minute files a read looks at: from start to stop, both included
  // ("2024_0315_0907.db"); nothing when the range lies outside what is kept.
  struct Window {
    std::string start, stop;
  };
  // What a read takes from the collection under its lock; the files are read
  // afterwards, without it.
  struct ReadPlan {
    Window w;
    std::vector<std::string> dirs;
  };
  Result<std::optional<ReadPlan>> plan(const Query& query) const;
  Result<std::optional<Window>> window(const TimeRange& range) const;
  // The field directories a read looks at: those of the tag set, or every known
  // one; only those of `field` unless it is empty.
  Result<std::vector<std::string>> fieldDirs(const Query& query) const;
  std::set<std::string> queryTags(const std::vector<std::string>& tagNames,
                                  const std::vector<json::Value>& tagValues) const;
  Result<uint64_t> countDataPointsForField(const Query& query);

  Err closedError() const;
  void forget(const std::vector<std::string>& gone);
  // The caches a write changed, rewritten once when the write call ends rather than
  // for each field: a minute change moves every field to a new file at once.
  struct CachesDue {
    bool lastWrite = false, tags = false;  // rewritten whole
    std::set<std::string> moved;           // fields that moved to another minute file
  };
  Err addLocked(const Point& pt, CachesDue& due);
  Err writeCaches(const CachesDue& due);
  Err rewriteLastWrite();
  Err appendJournal(const std::set<std::string>& moved);
  bool replayJournal(std::string_view cacheText);
  std::string entriesText(const std::set<std::string>& paths) const;
  const std::optional<Tags>& seriesTagsAt(const std::string& seriesPath, const Point& pt);
  Result<std::string> seriesPathOf(const Point& pt);
  Err checkOrder(const std::string& fieldPath, const Point& pt, const zerra::Time& now);
  Result<int> fieldFile(const std::string& fieldPath, const std::string& fileName, const Point& pt,
                        CachesDue& due);
  Err replaceCache(const char* cacheName, const std::string& text) const;
  std::string lastWriteText() const;
  std::string tagsTableText() const;
  void closeFiles(bool sync);
  void endRetention();
  void retentionLoop(std::stop_token stop);
  void retentionPass(std::unordered_map<std::string, bool>& warned);

  const std::string name_;  // as the caller gave it
  Clock& clock_;
  // Tags of each series directory: those it was made with, or read once from a
  // "tags" file below it (nothing when none could be read).
  std::unordered_map<std::string, std::optional<Tags>> seriesTags_;
  bool clockBackLogged_ = false;
  // "lastwrite.cache" as last written whole, and its journal.
  uint64_t baseBytes_ = 0;
  std::string baseDigest_;
  uint64_t journalBytes_ = 0;   // what this handle appended since
  bool journalUnknown_ = false;  // a journal found at opening, not yet removed
  std::optional<Fd> journal_;

  std::mutex passMu_;
  std::condition_variable passCv_;
  uint64_t passes_ = 0;
  bool taskEnded_ = false;
  std::mutex taskMu_;
  uint64_t task_ = 0;  // id of the retention task; 0: none
};

class tsFileDBHandle final : public dbHandle {
 public:
  tsFileDBHandle(std::string dbName, std::string url, Clock& clock);

  Err addDataPoint(const Point& pt, bool useTimeout) override;
  Err addDataPoints(PointRefs pts, bool useTimeout) override;
  Err addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override;
  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name,
                                                             const CollOptions* options,
                                                             bool useTimeout) override;
  Err deleteCollection(std::string_view name, bool useTimeout) override;
  Err deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax, bool useTimeout) override;
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(std::string_view name, bool useTimeout) override;

  // Flushes and closes every collection opened through this handle.
  void close();

  const std::string dbClient;  // the database directory
  const std::string dbName;
  const std::string url;  // the root

 private:
  Clock& clock_;
  std::mutex mu_;                                                                // over collHandles
  std::map<std::string, std::shared_ptr<TsFileDBCollectionHandle>> collHandles;  // by collection path
};

class tsFileDBProviderHandle final : public dbProviderHandle {
 public:
  tsFileDBProviderHandle(std::string root, Clock& clock) : client(std::move(root)), clock_(clock) {}

  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool useTimeout) override;
  Err DisConnectDB(bool useTimeout) override;
  Err DropDB(std::string_view name, bool useTimeout) override;

  const std::string client;  // the root as configured

 private:
  Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<tsFileDBHandle> fileDBHandle;  // the one ConnectDB made last
};

}  // namespace zerra::tsdb
