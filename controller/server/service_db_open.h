// Opening a plug-in's database in one of the stores; shared by initServiceDocDB and
// initServiceTSDB.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error_handler.h"
#include "controller/server/server.h"

namespace zerra::server {

// What differs between the document and the time-series store.
template <class DB>
struct ServiceDBStore {
  std::string_view kind;  // "doc" or "ts", for the reasons
  std::mutex& configsLock;
  std::map<std::string, DBConf>& configs;
  std::map<std::string, DB> ServiceDatabases::*opened;
  Err (*registerConf)(DBConf);
  Result<DB> (*open)(std::string_view dbName, bool useTimeout);
};

// The store database of a service's requested name: the service's configured name
// D, "_" and the requested name, or D itself for an empty one.
inline std::string serviceDBName(const std::string& configured, const std::string& requested) {
  return requested.empty() ? configured : configured + "_" + requested;
}

// Opens the service's database `dbName` once: the configurations lock is held from
// the existence check to the recording, so two openings of one name cannot both
// succeed. The store's own failures are returned unchanged; a failed opening
// records nothing.
template <class DB>
Result<DB> openServiceDatabase(const ZERRAServer& srv, const ServiceDBStore<DB>& store,
                               const std::string& serviceName, const std::string& dbName) {
  auto service = srv.ServiceMap.Get(serviceName);
  if (!service)
    return Fail(common::NewError("shared.service.not_found", errors::WithMeta("service", serviceName)));
  ServiceDatabases& dbs = *(*service)->DBs;

  std::lock_guard configsGuard(store.configsLock);
  {
    std::lock_guard g(dbs.mu);
    if ((dbs.*store.opened).contains(dbName))
      return Fail(common::NewError("shared.resource.already_exists", errors::WithMeta("name", dbName),
                                   errors::WithReason(std::string(store.kind) + " db already exists")));
  }
  auto conf = store.configs.find(serviceName);
  if (conf == store.configs.end())
    return Fail(
        common::NewError("shared.resource.not_found", errors::WithMeta("service", serviceName),
                         errors::WithReason(std::string(store.kind) + " db config not found for service")));

  DBConf named = conf->second;
  named.DBName = serviceDBName(named.DBName, dbName);
  if (Err e = store.registerConf(named)) return Fail(e);
  auto db = store.open(named.DBName, false);
  if (!db) return Fail(db.error());

  std::lock_guard g(dbs.mu);
  (dbs.*store.opened).emplace(dbName, *db);
  return db;
}

}  // namespace zerra::server
