#include "modules/db/tsdb/tsdb.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <mutex>

#include "base/printf.h"

namespace zerra::tsdb {
namespace {

struct ProviderEntry {
  dbProvider provider;
  std::map<std::string, Database, std::less<>> dbs;  // in use while not empty
};

struct Registry {
  std::shared_mutex dbInitLock;  // over both maps, always held exclusively
  dbconfig::AllDBConfs allConfs;
  std::map<std::string, ProviderEntry> dbProviders;

  std::mutex factoriesLock;
  std::map<std::string, ProviderFactory> factories;
};

// Never destroyed: databases may be used from static destructors.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Configurations share a provider only when they also share every credential, so
// that no database runs with another configuration's password or token. The
// secrets enter the key only as a digest.
std::string providerKey(const DBConf& config) {
  std::string secrets = std::to_string(config.Password.size()) + ":" + config.Password + config.Token;
  return dbconfig::GetInternalProviderName(config) + "\\" + config.Organization + "\\" + Sha256Hex(secrets);
}

// Caller holds dbInitLock.
Err initDBProvider(Registry& reg, const DBConf& config, bool useTimeout) {
  dbProvider provider{.Name = dbconfig::GetProviderNameFromConfig(config), .handle = nullptr, .active = true};
  ProviderFactory factory;
  {
    std::lock_guard g(reg.factoriesLock);
    if (auto it = reg.factories.find(provider.Name); it != reg.factories.end()) factory = it->second;
  }
  if (!factory) return Errorf("provider type %s not supported", provider.Name);
  auto handle = factory(config, useTimeout);
  if (!handle) return handle.error();
  provider.handle = std::move(*handle);
  reg.dbProviders[providerKey(config)] = ProviderEntry{std::move(provider), {}};
  return {};
}

// Caller holds dbInitLock.
Err finishProvider(Registry& reg, const DBConf& config, bool useTimeout) {
  auto it = reg.dbProviders.find(providerKey(config));
  if (it == reg.dbProviders.end())
    return Errorf("failed to find provider <%s>", dbconfig::GetInternalProviderName(config));
  if (!it->second.dbs.empty()) return Err::New("cannot delete a db provider in use");
  if (Err e = it->second.provider.handle->DisConnectDB(useTimeout)) return e;
  reg.dbProviders.erase(it);
  return {};
}

// A Database or Collection that the store did not hand out has nothing behind it.
const Err& notOpen() {
  static const Err e = Err::New("database is not open");
  return e;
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
  const std::string key = providerKey(config);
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

Err finishDBProvider(const DBConf& config, bool useTimeout) {
  Registry& reg = registry();
  std::unique_lock g(reg.dbInitLock);
  return finishProvider(reg, config, useTimeout);
}

const re2::RE2& MetricNameRE() {
  static const re2::RE2* re = new re2::RE2("^[a-zA-Z_:][a-zA-Z0-9_:]*$");
  return *re;
}

void Database::Destroy(bool useTimeout) const {
  if (!cache_) return;
  std::unique_lock own(cache_->lock);
  Registry& reg = registry();
  std::unique_lock g(reg.dbInitLock);
  auto it = reg.dbProviders.find(providerKey(Config));
  if (it == reg.dbProviders.end()) return;
  // Only this database itself: a later opening of the same name is another one.
  if (auto db = it->second.dbs.find(Name); db != it->second.dbs.end() && db->second.cache_ == cache_)
    it->second.dbs.erase(db);
  (void)finishProvider(reg, Config, useTimeout);  // a provider still in use stays
}

Err Database::AddRetentionPolicies(const std::vector<RetentionPolicy>& policies) const {
  if (!Handle) return notOpen();
  return Handle->addRetentionPolicies(policies, timeout_);
}

Err Database::DeleteRetentionPolicies(const std::vector<RetentionPolicy>& policies) const {
  if (!Handle) return notOpen();
  return Handle->deleteRetentionPolicies(policies, timeout_);
}

Result<std::vector<RetentionPolicy>> Database::GetRetentionPolicies(std::string_view name) const {
  if (!Handle) return Fail(notOpen());
  return Handle->getRetentionPolicies(name, timeout_);
}

Result<Collection> Database::FindOrCreateCollection(std::string_view name, const CollOptions* options) const {
  if (!cache_) return Fail(notOpen());
  std::unique_lock g(cache_->lock);
  if (auto it = cache_->Colls.find(name); it != cache_->Colls.end()) return it->second;
  auto handle = Handle->createCollection(name, options, timeout_);
  if (!handle) return Fail(handle.error());
  Collection coll;
  coll.Name = std::string(name);
  coll.Handle = std::move(*handle);
  coll.timeout_ = timeout_;
  cache_->Colls.emplace(coll.Name, coll);
  return coll;
}

Err Database::DeleteCollection(std::string_view name) const {
  if (!cache_) return notOpen();
  std::unique_lock g(cache_->lock);
  if (Err e = Handle->deleteCollection(name, timeout_)) return e;
  if (auto it = cache_->Colls.find(name); it != cache_->Colls.end()) cache_->Colls.erase(it);
  return {};
}

std::vector<std::string> Database::ListCollections() const {
  std::vector<std::string> names;
  if (!cache_) return names;
  std::shared_lock g(cache_->lock);
  names.reserve(cache_->Colls.size());
  for (const auto& [name, coll] : cache_->Colls) names.push_back(name);
  return names;
}

Err Database::AddDataPoint(const Point& pt, bool useTimeout) const {
  if (!Handle) return notOpen();
  return Handle->addDataPoint(pt, useTimeout);
}

Err Database::AddDataPoints(PointRefs pts, bool useTimeout) const {
  if (!Handle) return notOpen();
  return Handle->addDataPoints(pts, useTimeout);
}

// Every collection operation forwards to the handle's operation of the same name
// with the collection's flag; results and errors pass through unchanged.
#define ZERRA_TSDB_FORWARD(Ret, Name, handleName, Arg)   \
  Ret Collection::Name(Arg arg) const {                  \
    if (!Handle) return Ret(std::unexpected(notOpen())); \
    return Handle->handleName(arg, timeout_);            \
  }

Err Collection::AddDataPoint(const Point& pt) const {
  if (!Handle) return notOpen();
  return Handle->addDataPoint(pt, timeout_);
}

Err Collection::AddDataPoints(PointRefs pts) const {
  if (!Handle) return notOpen();
  return Handle->addDataPoints(pts, timeout_);
}

ZERRA_TSDB_FORWARD(Result<uint64_t>, CountDataPoints, countDataPoints, const Query&)
ZERRA_TSDB_FORWARD(Result<uint64_t>, CountDataPointsFromJson, countDataPointsFromJson, std::string_view)
ZERRA_TSDB_FORWARD(Result<QueryResult>, FindDataPoints, findDataPoints, const Query&)
ZERRA_TSDB_FORWARD(Result<json::Value>, FindDataPointsBySyntax, findDataPointsBySyntax, std::string_view)
ZERRA_TSDB_FORWARD(Result<QueryResult>, FindDataPointsFromJson, findDataPointsFromJson, std::string_view)
ZERRA_TSDB_FORWARD(Result<QueryResult>, FindDataPointsWithRegex, findDataPointsWithRegex, const Query&)
ZERRA_TSDB_FORWARD(Result<QueryResult>, FindDataPointsWithRegexFromJson, findDataPointsWithRegexFromJson,
                   std::string_view)
ZERRA_TSDB_FORWARD(Result<PivotQueryResult>, FindInfluxv2PivotDataPoints, findPivotDataPointsWithSyntax,
                   std::string_view)
ZERRA_TSDB_FORWARD(Result<PivotQueryResult>, FindPivotDataPoints, findPivotDataPoints, const Query&)
ZERRA_TSDB_FORWARD(Result<PivotQueryResult>, FindPivotDataPointsFromJson, findPivotDataPointsFromJson,
                   std::string_view)
ZERRA_TSDB_FORWARD(Result<PivotQueryResult>, FindPivotDataPointsWithRegex, findPivotDataPointsWithRegex,
                   const Query&)
ZERRA_TSDB_FORWARD(Result<PivotQueryResult>, FindPivotDataPointsWithRegexFromJson,
                   findPivotDataPointsWithRegexFromJson, std::string_view)

#undef ZERRA_TSDB_FORWARD

}  // namespace zerra::tsdb
