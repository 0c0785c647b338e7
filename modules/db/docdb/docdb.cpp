#include "modules/db/docdb/docdb.h"

#include <mutex>

#include "base/printf.h"
#include "modules/db/docdb/collection.h"

namespace zerra::docdb {
namespace {

struct ProviderEntry {
  dbProvider provider;
  std::map<std::string, Database, std::less<>> dbs;  // in use while not empty
};

struct Registry {
  std::shared_mutex dbInitLock;  // over both maps
  dbconfig::AllDBConfs allConfs;
  std::map<std::string, ProviderEntry> dbProviders;

  std::mutex factoriesLock;
  std::map<std::string, ProviderFactory> factories;
};

// Never destroyed: collections and databases may be used from static destructors.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Caller holds dbInitLock.
Err initDBProvider(Registry& reg, const DBConf& config, bool useTimeout) {
  dbProvider provider{.name = dbconfig::GetProviderNameFromConfig(config), .handle = nullptr, .active = true};
  ProviderFactory factory;
  {
    std::lock_guard g(reg.factoriesLock);
    if (auto it = reg.factories.find(provider.name); it != reg.factories.end()) factory = it->second;
  }
  if (!factory) return Errorf("provider type %s not supported", provider.name);
  auto handle = factory(config, useTimeout);
  if (!handle) return handle.error();
  provider.handle = std::move(*handle);
  reg.dbProviders[dbconfig::GetInternalProviderName(config)] = ProviderEntry{std::move(provider), {}};
  return {};
}

// Caller holds dbInitLock.
Err finishDBProvider(Registry& reg, const DBConf& config, bool useTimeout) {
  const std::string key = dbconfig::GetInternalProviderName(config);
  auto it = reg.dbProviders.find(key);
  if (it == reg.dbProviders.end()) return Errorf("failed to find provider <%s>", key);
  if (!it->second.dbs.empty()) return Err::New("cannot delete a db provider in use");
  if (Err e = it->second.provider.handle->DisConnectDB(useTimeout)) return e;
  reg.dbProviders.erase(it);
  return {};
}

}  // namespace

ProviderFactory SetProviderFactory(const std::string& type, ProviderFactory factory) {
  Registry& reg = registry();
  std::lock_guard g(reg.factoriesLock);
  ProviderFactory old;
  if (auto it = reg.factories.find(type); it != reg.factories.end()) {
    old = std::move(it->second);
    reg.factories.erase(it);
  }
  if (factory) reg.factories.emplace(type, std::move(factory));
  return old;
}

Err InitFromDBConf(DBConf conf) {
  Registry& reg = registry();
  std::unique_lock g(reg.dbInitLock);
  if (Err e = dbconfig::ValidDBConf(conf)) return e;
  reg.allConfs.DBConfs.insert_or_assign(conf.DBName, conf);
  return {};
}

Result<Database> InitDatabase(std::string_view dbName, bool useTimeout) {
  Registry& reg = registry();
  std::unique_lock g(reg.dbInitLock);
  auto conf = reg.allConfs.DBConfs.find(std::string(dbName));
  if (conf == reg.allConfs.DBConfs.end())
    return Fail(Err::New("dbname does not match the name set in the config file"));
  const DBConf& config = conf->second;
  const std::string key = dbconfig::GetInternalProviderName(config);
  if (!reg.dbProviders.contains(key))
    if (Err e = initDBProvider(reg, config, useTimeout)) return Fail(e);
  ProviderEntry& entry = reg.dbProviders.at(key);
  if (auto open = entry.dbs.find(dbName); open != entry.dbs.end()) return open->second;

  Database db;
  db.Name = std::string(dbName);
  db.Config = config;
  db.Provider = entry.provider;
  db.cache_ = std::make_shared<Database::Cache>();
  db.timeout_ = useTimeout;
  auto handle = entry.provider.handle->ConnectDB(dbName, useTimeout);
  if (!handle) return Fail(handle.error());
  db.Handle = std::move(*handle);
  entry.dbs.emplace(db.Name, db);
  return db;
}

// A Database that InitDatabase did not return has nothing behind it.
static const Err kNotOpen = Err::New("database is not open");

void Database::Destroy(bool useTimeout) const {
  if (!cache_) return;
  std::unique_lock own(cache_->lock);
  Registry& reg = registry();
  std::unique_lock g(reg.dbInitLock);
  auto it = reg.dbProviders.find(dbconfig::GetInternalProviderName(Config));
  if (it == reg.dbProviders.end()) return;
  if (auto db = it->second.dbs.find(Name); db != it->second.dbs.end()) it->second.dbs.erase(db);
  (void)finishDBProvider(reg, Config, useTimeout);  // a provider still in use stays
}

Err Database::DeleteCollection(std::string_view name) const {
  if (!cache_) return kNotOpen;
  std::unique_lock g(cache_->lock);
  if (Err e = Handle->deleteCollection(name, timeout_)) return e;
  if (auto it = cache_->colls.find(name); it != cache_->colls.end()) cache_->colls.erase(it);
  return {};
}

std::vector<std::string> Database::ListCollections() const {
  std::vector<std::string> names;
  if (!cache_) return names;
  std::shared_lock g(cache_->lock);
  names.reserve(cache_->colls.size());
  for (const auto& [name, coll] : cache_->colls) names.push_back(name);
  return names;
}

Err Database::CreateFile(std::string_view fileName, std::string_view metadata, std::string_view file) const {
  if (!Handle) return kNotOpen;
  return Handle->createFile(fileName, metadata, file, timeout_);
}

Result<StoredFiles> Database::FindFiles(std::string_view queryString) const {
  if (!Handle) return Fail(kNotOpen);
  return Handle->findFiles(queryString, timeout_);
}

Result<std::shared_ptr<CollectionBase>> Database::OpenCollection(std::string_view name,
                                                                 const CollOptions* options, IsType is_type,
                                                                 MakeCollection make) const {
  if (!cache_) return Fail(kNotOpen);
  std::unique_lock g(cache_->lock);
  if (auto it = cache_->colls.find(name); it != cache_->colls.end()) {
    if (!is_type(*it->second)) return Fail(Errorf("collection <%s> is not a collection of given type", name));
    return it->second;
  }
  auto handle = Handle->createCollection(name, options, timeout_);
  if (!handle) return Fail(handle.error());
  auto coll = make(std::string(name), Provider.name, std::move(*handle), timeout_,
                   options != nullptr && options->UseRawFormat);
  cache_->colls.emplace(std::string(name), coll);
  return coll;
}

}  // namespace zerra::docdb
