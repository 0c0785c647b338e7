/*
 * Puts the time-series store's public calls on top of one process-wide registry, which holds
 * settings, provider factories and open databases. Settings are registered first, a database is
 * then opened by name, and collections are obtained from it. Database and Collection are thin:
 * they check that something is behind them and forward to the backend handle with a timeout flag.
 * Copies of a database share one collection cache, whose lock orders the creation of collections
 * against the release of the database.
 */
#include "modules/db/tsdb/tsdb.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/printf.h"
#include "modules/db/dbconfig/registry.h"

namespace zerra::tsdb {
namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // Writes the high half of each byte first, so 0x3f becomes "3f"; the 32 bytes of a SHA-256
  // digest give 64 characters.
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
  // The length in front marks where the password ends. Without it, password "ab" with token "c"
  // and password "a" with token "bc" would both give "abc"; with it they give "2:abc" and "1:abc".
  std::string secrets = std::to_string(config.Password.size()) + ":" + config.Password + config.Token;
  return dbconfig::GetInternalProviderName(config) + "\\" + config.Organization + "\\" + Sha256Hex(secrets);
}

using Registry = dbconfig::StoreRegistry<dbProviderHandle, Database>;

// Never destroyed: databases may be used from static destructors.
Registry& registry() {
  // The registry is made on the first call, once even if threads race for it, so it can also be
  // used while other static objects are still being constructed.
  static Registry* r = new Registry(providerKey);
  return *r;
}

// A Database or Collection that the store did not hand out has nothing behind it.
const Err& notOpen() {
  static const Err e = Err::New("database is not open");
  return e;
}

}  // namespace

ProviderFactory SetProviderFactory(const std::string& type, ProviderFactory factory) {
  return registry().SetFactory(type, std::move(factory));
}

Err InitFromDBConf(DBConf conf) {
  return registry().Register(std::move(conf));
}

Result<Database> InitDatabase(std::string_view dbName, bool useTimeout) {
  return registry().Open(dbName, useTimeout);
}

Err finishDBProvider(const DBConf& config, bool useTimeout) {
  return registry().Finish(config, useTimeout);
}

const re2::RE2& MetricNameRE() {
  static const re2::RE2* re = new re2::RE2("^[a-zA-Z_:][a-zA-Z0-9_:]*$");
  return *re;
}

// Copies of one opening share the cache pointer and init makes a new cache, so comparing pointers
// tells this opening from a later one of the same name. Without a cache there is nothing to
// release.
void Database::Destroy(bool useTimeout) const {
  if (!cache_) return;
  // Held until Release returns, so no copy can create a collection meanwhile. Code that runs under
  // Release must not take this lock again, as it is not recursive.
  std::unique_lock own(cache_->lock);
  // Only this database itself: a later opening of the same name is another one.
  registry().Release(
      Config, Name, [&](const Database& db) { return db.cache_ == cache_; }, useTimeout);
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
  // The cache is set by init when the registry opens the database, so its presence is taken to
  // mean that Handle is set too.
  if (!cache_) return Fail(notOpen());
  // The lock is exclusive and covers the backend call, so two callers asking for the same new name
  // get one collection between them. The price is that a slow creation holds up lookups of other
  // names.
  std::unique_lock g(cache_->lock);
  if (auto it = cache_->colls.find(name); it != cache_->colls.end()) return it->second;
  auto handle = Handle->createCollection(name, options, timeout_);
  if (!handle) return Fail(handle.error());
  Collection coll;
  coll.Name = std::string(name);
  coll.Handle = std::move(*handle);
  // The collection takes over the database's flag here and uses it for its later operations.
  coll.timeout_ = timeout_;
  // The cache keeps a copy; it and the returned collection share the same backend handle.
  cache_->colls.emplace(coll.Name, coll);
  return coll;
}

Err Database::DeleteCollection(std::string_view name) const {
  if (!cache_) return notOpen();
  // The backend call is passed in as a callback and this method takes no lock itself, leaving the
  // order of the two steps to the cache.
  return cache_->Delete(name, [&] { return Handle->deleteCollection(name, timeout_); });
}

std::vector<std::string> Database::ListCollections() const {
  // The return type has no room for an error, so a database that is not open looks like one
  // without cached collections.
  return cache_ ? cache_->Names() : std::vector<std::string>{};
}

Err Database::AddDataPoint(const Point& pt, bool useTimeout) const {
  if (!Handle) return notOpen();
  // No Collection is involved and the cache is not consulted; the point's Measurement names where
  // it goes.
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

// The two writes are spelled out because they return a plain Err, while the macro wraps its error
// in std::unexpected for a Result.
Err Collection::AddDataPoint(const Point& pt) const {
  if (!Handle) return notOpen();
  return Handle->addDataPoint(pt, timeout_);
}

Err Collection::AddDataPoints(PointRefs pts) const {
  if (!Handle) return notOpen();
  return Handle->addDataPoints(pts, timeout_);
}

// The macro's arguments are the result type, the public method, the handle's method and the
// parameter type. A type with a comma outside parentheses would be split into two arguments. The
// handle's method is named separately because the names can differ: FindInfluxv2PivotDataPoints
// calls findPivotDataPointsWithSyntax.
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
