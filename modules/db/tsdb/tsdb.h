// The time-series store: a process-wide registry of database settings and of
// providers (one server connection per type, address and credentials), databases
// with their cache of open collections, and collections that forward to their
// backend with the database's timeout flag.
//
//   tsdb::InitFromDBConf(conf);                          // register settings by DBName
//   auto db = tsdb::InitDatabase("ctl_tsdb", true);       // open, or the one already open
//   auto coll = db->FindOrCreateCollection("APIColl", &options);
//   coll->AddDataPoint(point);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/dbconfig/registry.h"
#include "modules/db/tsdb/backend.h"
#include "modules/db/tsdb/query.h"
#include "modules/db/tsdb/record.h"

namespace re2 {
class RE2;
}

namespace zerra::tsdb {

using dbconfig::DBConf;

// Makes the provider of one type from its checked settings. Each backend sets its
// own ("mongodb", "tsfiledb", "influxdbv1", "influxdbv2", "prometheus"); any other
// type is not opened by this store.
using ProviderFactory =
    std::function<Result<std::shared_ptr<dbProviderHandle>>(const DBConf& conf, bool useTimeout)>;
// Sets the constructor of a provider type and returns the one it replaced (empty:
// none). Providers already open keep their backend.
ProviderFactory SetProviderFactory(const std::string& type, ProviderFactory factory);

struct dbProvider {
  std::string Name;  // the type
  std::shared_ptr<dbProviderHandle> handle;
  bool active = false;
};

// One open collection. Copies share the backend handle.
class Collection {
 public:
  std::string Name;
  std::shared_ptr<collectionHandle> Handle;

  Err AddDataPoint(const Point& pt) const;
  // Callers never pass an empty list.
  Err AddDataPoints(PointRefs pts) const;
  Result<uint64_t> CountDataPoints(const Query& query) const;
  Result<uint64_t> CountDataPointsFromJson(std::string_view queryJson) const;
  Result<QueryResult> FindDataPoints(const Query& query) const;
  Result<json::Value> FindDataPointsBySyntax(std::string_view syntax) const;
  Result<QueryResult> FindDataPointsFromJson(std::string_view queryJson) const;
  Result<QueryResult> FindDataPointsWithRegex(const Query& query) const;
  Result<QueryResult> FindDataPointsWithRegexFromJson(std::string_view queryJson) const;
  Result<PivotQueryResult> FindInfluxv2PivotDataPoints(std::string_view syntax) const;
  Result<PivotQueryResult> FindPivotDataPoints(const Query& query) const;
  Result<PivotQueryResult> FindPivotDataPointsFromJson(std::string_view queryJson) const;
  Result<PivotQueryResult> FindPivotDataPointsWithRegex(const Query& query) const;
  Result<PivotQueryResult> FindPivotDataPointsWithRegexFromJson(std::string_view queryJson) const;

  bool UseTimeout() const { return timeout_; }

 private:
  friend class Database;
  bool timeout_ = false;
};

// One open database. Every opening of a name returns the same one: copies share
// the collection cache, its lock and the timeout flag.
class Database {
 public:
  std::string Name;
  dbProvider Provider;  // its provider entry as it was when the database was opened
  std::shared_ptr<dbHandle> Handle;
  DBConf Config;  // the settings it was opened with

  // Takes the database off its provider and disconnects the provider once no
  // database uses it. Never fails; the settings and collection handles stay.
  void Destroy(bool useTimeout) const;
  Err AddRetentionPolicies(const std::vector<RetentionPolicy>& policies) const;
  Err DeleteRetentionPolicies(const std::vector<RetentionPolicy>& policies) const;
  Result<std::vector<RetentionPolicy>> GetRetentionPolicies(std::string_view name) const;
  // The cached collection of that name (the options are then not looked at), or a
  // new one from the backend, cached only when the backend succeeds.
  Result<Collection> FindOrCreateCollection(std::string_view name, const CollOptions* options) const;
  // Deletes the collection in the backend, then drops it from the cache.
  Err DeleteCollection(std::string_view name) const;
  // Names of the cached collections, in no fixed order.
  std::vector<std::string> ListCollections() const;
  // Database-level writes carry the caller's flag.
  Err AddDataPoint(const Point& pt, bool useTimeout) const;
  Err AddDataPoints(PointRefs pts, bool useTimeout) const;

  bool UseTimeout() const { return timeout_; }

 private:
  friend class dbconfig::StoreRegistry<dbProviderHandle, Database>;
  void init(bool useTimeout) {
    cache_ = std::make_shared<Cache>();
    timeout_ = useTimeout;
  }
  using Cache = dbconfig::CollectionCache<Collection>;
  std::shared_ptr<Cache> cache_;
  bool timeout_ = false;
};

// Checks the settings and registers them under their DBName, replacing earlier
// ones; a failed check is returned unchanged and nothing is registered.
Err InitFromDBConf(DBConf conf);

// Opens the registered database `dbName`, connecting its provider on first use, or
// returns the one already open (whose timeout flag then stays as it was).
Result<Database> InitDatabase(std::string_view dbName, bool useTimeout);

// Disconnects and forgets the provider of these settings once no database uses it.
Err finishDBProvider(const DBConf& config, bool useTimeout);

// "^[a-zA-Z_:][a-zA-Z0-9_:]*$", compiled once: the field names a Prometheus
// backend accepts.
const re2::RE2& MetricNameRE();

}  // namespace zerra::tsdb
