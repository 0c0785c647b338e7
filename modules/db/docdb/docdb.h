// The document store: a process-wide registry of database settings and of
// providers (one open server connection or storage root per type, address and
// user), databases with their cache of open collections, and typed collections
// (collection.h).
//
//   docdb::InitFromDBConf(conf);                        // register settings by DBName
//   auto db = docdb::InitDatabase("plugin_db", false);  // open, or the one already open
//   auto nodes = docdb::FindOrCreateCollection<Node>(*db, "Node", &options);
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
#include "modules/db/docdb/backend.h"

namespace zerra::docdb {

using dbconfig::DBConf;

// Makes the provider of one type from its registered settings. Backends register
// theirs for "filedb" and "mongodb"; other types are not opened by this store.
using ProviderFactory =
    std::function<Result<std::shared_ptr<dbProviderHandle>>(const DBConf& conf, bool useTimeout)>;
// Sets the backend of a provider type and returns the one it replaced (empty
// factory: none). Providers already open keep their backend.
ProviderFactory SetProviderFactory(const std::string& type, ProviderFactory factory);

struct dbProvider {
  std::string name;  // the type
  std::shared_ptr<dbProviderHandle> handle;
  bool active = false;
};

class CollectionBase;

// One open database. Copies share the collection cache, its lock and the handle.
class Database {
 public:
  std::string Name;
  dbProvider Provider;  // as it was when the database was opened
  std::shared_ptr<dbHandle> Handle;
  DBConf Config;  // the settings it was opened with

  // Takes the database off its provider and disconnects the provider once no
  // database uses it. Never fails; the cache and handle stay usable by copies.
  void Destroy(bool useTimeout) const;
  // Deletes the collection in the backend, then drops it from the cache.
  Err DeleteCollection(std::string_view name) const;
  // Names of the cached collections, in no fixed order.
  std::vector<std::string> ListCollections() const;
  Err CreateFile(std::string_view fileName, std::string_view metadata, std::string_view file) const;
  Result<StoredFiles> FindFiles(std::string_view queryString) const;

  bool UseTimeout() const { return timeout_; }

  // The cache step of FindOrCreateCollection: under the database's lock, the cached
  // collection of `name` if `is_type` accepts it, else a new one from `make`.
  using IsType = bool (*)(const CollectionBase&);
  using MakeCollection = std::shared_ptr<CollectionBase> (*)(std::string name, std::string providerName,
                                                             std::shared_ptr<collectionHandle> handle,
                                                             bool timeout, bool useRawFormat);
  Result<std::shared_ptr<CollectionBase>> OpenCollection(std::string_view name, const CollOptions* options,
                                                         IsType is_type, MakeCollection make) const;

 private:
  friend class dbconfig::StoreRegistry<dbProviderHandle, Database>;
  void init(bool useTimeout) {
    cache_ = std::make_shared<Cache>();
    timeout_ = useTimeout;
  }
  using Cache = dbconfig::CollectionCache<std::shared_ptr<CollectionBase>>;
  std::shared_ptr<Cache> cache_;
  bool timeout_ = false;
};

// Checks the settings and registers them under their DBName, replacing earlier ones.
Err InitFromDBConf(DBConf conf);

// Opens the registered database `dbName`, or returns the one already open (whose
// timeout flag then stays as it was).
Result<Database> InitDatabase(std::string_view dbName, bool useTimeout);

}  // namespace zerra::docdb
