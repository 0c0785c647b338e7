// The registries each store keeps for the life of the process: database settings
// by name, and open providers (server connections or storage roots) by key with
// the databases opened on them, all under one lock; and the table of backend
// constructors by provider type. The document and time-series stores each own one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/printf.h"
#include "modules/db/dbconfig/dbconfig.h"

namespace zerra::dbconfig {

template <class Handle, class DB>
class StoreRegistry {
 public:
  using Factory = std::function<Result<std::shared_ptr<Handle>>(const DBConf& conf, bool useTimeout)>;
  // The provider key of a configuration: configurations with equal keys share a provider.
  using KeyFn = std::string (*)(const DBConf& config);

  explicit StoreRegistry(KeyFn key) : key_(key) {}

  // Sets the constructor of a provider type and returns the one it replaced.
  Factory SetFactory(const std::string& type, Factory factory) {
    std::lock_guard g(factoriesLock_);
    Factory old;
    if (auto it = factories_.find(type); it != factories_.end()) {
      old = std::move(it->second);
      factories_.erase(it);
    }
    if (factory) factories_.emplace(type, std::move(factory));
    return old;
  }

  // Checks the settings and registers them under their DBName.
  Err Register(DBConf conf) {
    std::unique_lock g(dbInitLock_);
    if (Err e = ValidDBConf(conf)) return e;
    allConfs_.DBConfs.insert_or_assign(conf.DBName, conf);
    return {};
  }

  // The database registered as `dbName`: the one already open on its provider, or
  // a new one connected through it and stored when that succeeds. The provider is
  // constructed on first use. DB's provider record is {type, handle, active}, and
  // DB::init(useTimeout) gives a new database its own collection cache.
  Result<DB> Open(std::string_view dbName, bool useTimeout) {
    std::unique_lock g(dbInitLock_);
    auto conf = allConfs_.DBConfs.find(std::string(dbName));
    if (conf == allConfs_.DBConfs.end())
      return Fail(Err::New("dbname does not match the name set in the config file"));
    const DBConf& config = conf->second;
    const std::string key = key_(config);
    auto entry = providers_.find(key);
    if (entry == providers_.end()) {
      auto handle = construct(config, useTimeout);
      if (!handle) return Fail(handle.error());
      entry = providers_.emplace(key, Entry{std::move(*handle), {}}).first;
    }
    if (auto open = entry->second.dbs.find(dbName); open != entry->second.dbs.end()) return open->second;

    DB db;
    db.Name = std::string(dbName);
    db.Config = config;
    db.Provider = {GetProviderNameFromConfig(config), entry->second.handle, true};
    db.init(useTimeout);
    auto handle = entry->second.handle->ConnectDB(dbName, useTimeout);
    if (!handle) return Fail(handle.error());
    db.Handle = std::move(*handle);
    entry->second.dbs.emplace(db.Name, db);
    return db;
  }

  // Disconnects and forgets the provider of `config` once no database uses it.
  Err Finish(const DBConf& config, bool useTimeout) {
    std::unique_lock g(dbInitLock_);
    return finish(config, useTimeout);
  }

  // Takes `dbName` off its provider when `isIt(db)` says it is the caller's, then
  // finishes the provider if that was its last database. Never fails.
  template <class IsIt>
  void Release(const DBConf& config, std::string_view dbName, IsIt&& isIt, bool useTimeout) {
    std::unique_lock g(dbInitLock_);
    auto entry = providers_.find(key_(config));
    if (entry == providers_.end()) return;
    if (auto db = entry->second.dbs.find(dbName); db != entry->second.dbs.end() && isIt(db->second))
      entry->second.dbs.erase(db);
    (void)finish(config, useTimeout);  // a provider still in use stays
  }

 private:
  struct Entry {
    std::shared_ptr<Handle> handle;
    std::map<std::string, DB, std::less<>> dbs;  // in use while not empty
  };

  // Caller holds dbInitLock_.
  Result<std::shared_ptr<Handle>> construct(const DBConf& config, bool useTimeout) {
    const std::string type = GetProviderNameFromConfig(config);
    Factory factory;
    {
      std::lock_guard g(factoriesLock_);
      if (auto it = factories_.find(type); it != factories_.end()) factory = it->second;
    }
    if (!factory) return Fail(Errorf("provider type %s not supported", type));
    return factory(config, useTimeout);
  }

  // Caller holds dbInitLock_.
  Err finish(const DBConf& config, bool useTimeout) {
    auto it = providers_.find(key_(config));
    if (it == providers_.end())
      return Errorf("failed to find provider <%s>", GetInternalProviderName(config));
    if (!it->second.dbs.empty()) return Err::New("cannot delete a db provider in use");
    if (Err e = it->second.handle->DisConnectDB(useTimeout)) return e;
    providers_.erase(it);
    return {};
  }

  const KeyFn key_;
  std::shared_mutex dbInitLock_;  // over the settings and the providers, always held exclusively
  AllDBConfs allConfs_;
  std::map<std::string, Entry> providers_;

  std::mutex factoriesLock_;
  std::map<std::string, Factory> factories_;
};

// The collections one opened database keeps, by name. Copies of the database share it.
template <class Coll>
struct CollectionCache {
  std::shared_mutex lock;
  std::map<std::string, Coll, std::less<>> colls;

  std::vector<std::string> Names() {
    std::shared_lock g(lock);
    std::vector<std::string> names;
    names.reserve(colls.size());
    for (const auto& [name, coll] : colls) names.push_back(name);
    return names;
  }

  // Deletes the collection through `drop` and forgets it once that succeeded.
  template <class Drop>
  Err Delete(std::string_view name, Drop drop) {
    std::unique_lock g(lock);
    if (Err e = drop()) return e;
    if (auto it = colls.find(name); it != colls.end()) colls.erase(it);
    return {};
  }
};

}  // namespace zerra::dbconfig
