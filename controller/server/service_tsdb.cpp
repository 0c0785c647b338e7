// A plug-in's time-series databases: the opening and the adapters over the store.
#include <optional>
#include <utility>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/service_data.h"
#include "controller/server/service_db_open.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

constexpr const char* kPointNotSupported = "ts point not supported";
constexpr const char* kQueryNotSupported = "ts query not supported";

// Foreign points and foreign queries share this code, and only the reason tells them apart.
Err notSupported(const char* reason) {
  return common::NewError("shared.request.not_supported", errors::WithReason(reason));
}

// The store's points behind the plug-in's, in order; none when any of them is not
// the store's own, so a batch with one foreign point writes nothing.
std::optional<std::vector<const tsdb::Point*>> storePoints(
    const std::vector<std::shared_ptr<commonapi::TSPoint>>& pts) {
  // The pointers are borrowed from `pts`, so the result may be used only while the caller's list
  // is alive.
  std::vector<const tsdb::Point*> out;
  out.reserve(pts.size());
  for (const auto& p : pts) {
    // A null entry counts as foreign and is refused with the rest, which keeps PointOf from being
    // called on nothing.
    const tsdb::Point* point = p ? tsdb::PointOf(*p) : nullptr;
    if (!point) return std::nullopt;
    out.push_back(point);
  }
  return out;
}

// Runs `read` with the store's query behind `query`, or refuses a foreign one.
template <class F>
auto withStoreQuery(const commonapi::TSQuery& query, F&& read)
    -> decltype(read(std::declval<const tsdb::Query&>())) {
  // QueryOf gives null for a query the store did not make. The return type is that of `read`, so
  // `read` has to return a Result for the refusal to fit, and the refusal happens without running
  // it.
  const tsdb::Query* q = tsdb::QueryOf(query);
  if (!q) return Fail(notSupported(kQueryNotSupported));
  return read(*q);
}

// The separator goes in only once something has been written: "metrics" and "bare" give "metrics,
// bare", and no names give an empty text.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Describes the time-series store to the shared opener and wraps the database it gives. A second
// opening of the same name for the same service is an error, not a second handle, so the plug-in
// has to keep the one it got.
Result<std::shared_ptr<serviceTSDB>> ZERRAServer::initServiceTSDB(const std::string& serviceName,
                                                                  const std::string& dbName) {
  log::R().Debugf("service [%s] ts db [%s] initializing, current services are: [%s]", serviceName, dbName,
                  joinNames(ServiceMap.Keys()));
  // What differs between kinds of database is gathered here. The lock and the map of
  // configurations belong together, and `opened` is a pointer to the member of ServiceDatabases
  // where this service's open databases are recorded. `kind` shows up in error texts, as in "ts db
  // already exists".
  const ServiceDBStore<tsdb::Database> store{.kind = "ts",
                                             .configsLock = tsdbConfigsForServicesLock,
                                             .configs = tsdbConfigsForServices,
                                             .opened = &ServiceDatabases::TSDBs,
                                             .registerConf = tsdb::InitFromDBConf,
                                             .open = tsdb::InitDatabase};
  // The opener's error goes back as it came, so a failed connection reaches the caller with the
  // store's own message.
  auto db = openServiceDatabase(*this, store, serviceName, dbName);
  if (!db) return Fail(db.error());
  return std::make_shared<serviceTSDB>(serviceName, std::move(*db));
}

// Finds or creates the collection in the store and wraps it in a new adapter for each call. Two
// calls with one name therefore give two adapter objects.
Result<std::shared_ptr<serviceTSColl>> initServiceTSColl(
    const tsdb::Database& db, const std::string& serviceName, const std::string& name,
    const std::optional<commonapi::TSCollOptions>& options) {
  // Declared outside the branch because the store is handed a pointer to it, which must stay valid
  // through the call below. With no options the pointer is null, so the store can tell "none
  // given" from options left at their defaults.
  std::optional<tsdb::CollOptions> storeOptions;
  if (options)
    storeOptions =
        tsdb::CollOptions{.MongoTsOpts = options->MongoTsOpts, .TsFileDBOpts = options->TSFileDBOpts};
  auto coll = db.FindOrCreateCollection(name, storeOptions ? &*storeOptions : nullptr);
  if (!coll) return Fail(coll.error());
  return std::make_shared<serviceTSColl>(serviceName, std::move(*coll));
}

// The store's result records are the plug-in API's own types, so the store's answer
// (a value of the caller's own) is handed over as it is.
Result<commonapi::TSQueryResult> tsdbQueryResultToServiceTSQueryResult(Result<tsdb::QueryResult> result) {
  return result;
}

// ---- serviceTSDB ----

Err serviceTSDB::AddDataPoint(const commonapi::TSPoint& pt, bool useTimeout) {
  // The store can write only its own kind of point. One that the plug-in implemented itself is
  // refused before the store is touched.
  const tsdb::Point* point = tsdb::PointOf(pt);
  if (!point) return notSupported(kPointNotSupported);
  return db_.AddDataPoint(*point, useTimeout);
}

Err serviceTSDB::AddDataPoints(const std::vector<std::shared_ptr<commonapi::TSPoint>>& pts, bool useTimeout) {
  // Foreign points are looked for before the empty check, and nothing is written until the whole
  // batch has passed. An empty batch counts as success without a call to the store.
  auto points = storePoints(pts);
  if (!points) return notSupported(kPointNotSupported);
  if (points->empty()) return {};  // the store takes no empty batch
  return db_.AddDataPoints(*points, useTimeout);
}

// The policy records are the store's own types: the plug-in's list is the store's.
Err serviceTSDB::AddRetentionPolicies(const std::vector<commonapi::TSRetentionPolicy>& policies) {
  return db_.AddRetentionPolicies(policies);
}

// Deletes by name in the store. Adapters already handed out for that collection are not told.
Err serviceTSDB::DeleteCollection(const std::string& name) {
  return db_.DeleteCollection(name);
}

Err serviceTSDB::DeleteRetentionPolicies(const std::vector<commonapi::TSRetentionPolicy>& policies) {
  return db_.DeleteRetentionPolicies(policies);
}

Result<std::shared_ptr<commonapi::TSCollection>> serviceTSDB::FindOrCreateCollection(
    const std::string& name, const std::optional<commonapi::TSCollOptions>& options) {
  // The result holds the concrete adapter, while the plug-in API promises the interface, so the
  // pointer is unwrapped and converted on the way out.
  auto coll = initServiceTSColl(db_, serviceName_, name, options);
  if (!coll) return Fail(coll.error());
  return std::shared_ptr<commonapi::TSCollection>(std::move(*coll));
}

Result<std::vector<std::string>> serviceTSDB::ListCollections() {
  return db_.ListCollections();
}

// A plug-in should get its points here or from a collection, since these are the store's own type
// and pass the check in AddDataPoint.
std::shared_ptr<commonapi::TSPoint> serviceTSDB::NewPoint() {
  return std::make_shared<tsdb::Point>(tsdb::NewPoint());
}

// ---- serviceTSColl ----

Err serviceTSColl::AddDataPoint(const commonapi::TSPoint& pt) {
  // The same check as at database level, but the collection's interface has no timeout choice to
  // pass on.
  const tsdb::Point* point = tsdb::PointOf(pt);
  if (!point) return notSupported(kPointNotSupported);
  return coll_.AddDataPoint(*point);
}

Err serviceTSColl::AddDataPoints(const std::vector<std::shared_ptr<commonapi::TSPoint>>& pts) {
  // All or nothing, as for the database: with a store point, a foreign one and another store
  // point, none of the three is written.
  auto points = storePoints(pts);
  if (!points) return notSupported(kPointNotSupported);
  if (points->empty()) return {};  // the store takes no empty batch
  return coll_.AddDataPoints(*points);
}

// The lambda runs before withStoreQuery returns, so capturing by reference is enough.
Result<uint64_t> serviceTSColl::CountDataPoints(const commonapi::TSQuery& query) {
  return withStoreQuery(query, [&](const tsdb::Query& q) { return coll_.CountDataPoints(q); });
}

// JSON text has no type to check, so the FromJson methods skip withStoreQuery and leave it to the
// store to reject bad text.
Result<uint64_t> serviceTSColl::CountDataPointsFromJson(const std::string& queryJson) {
  return coll_.CountDataPointsFromJson(queryJson);
}

Result<commonapi::TSQueryResult> serviceTSColl::FindDataPoints(const commonapi::TSQuery& query) {
  return withStoreQuery(query, [&](const tsdb::Query& q) {
    return tsdbQueryResultToServiceTSQueryResult(coll_.FindDataPoints(q));
  });
}

// The text is passed on unread, and the answer is plain JSON rather than the record type that the
// other find methods return.
Result<json::Value> serviceTSColl::FindDataPointsBySyntax(const std::string& syntax) {
  return coll_.FindDataPointsBySyntax(syntax);
}

Result<commonapi::TSQueryResult> serviceTSColl::FindDataPointsFromJson(const std::string& queryJson) {
  return tsdbQueryResultToServiceTSQueryResult(coll_.FindDataPointsFromJson(queryJson));
}

Result<commonapi::TSQueryResult> serviceTSColl::FindDataPointsWithRegex(const commonapi::TSQuery& query) {
  return withStoreQuery(query, [&](const tsdb::Query& q) {
    return tsdbQueryResultToServiceTSQueryResult(coll_.FindDataPointsWithRegex(q));
  });
}

Result<commonapi::TSQueryResult> serviceTSColl::FindDataPointsWithRegexFromJson(
    const std::string& queryJson) {
  return tsdbQueryResultToServiceTSQueryResult(coll_.FindDataPointsWithRegexFromJson(queryJson));
}

// Takes query text instead of a query object, so there is nothing to unwrap. The pivot methods
// return the store's result directly.
Result<commonapi::TSPivotQueryResult> serviceTSColl::FindInfluxv2PivotDataPoints(const std::string& syntax) {
  return coll_.FindInfluxv2PivotDataPoints(syntax);
}

Result<commonapi::TSPivotQueryResult> serviceTSColl::FindPivotDataPoints(const commonapi::TSQuery& query) {
  return withStoreQuery(query, [&](const tsdb::Query& q) { return coll_.FindPivotDataPoints(q); });
}

Result<commonapi::TSPivotQueryResult> serviceTSColl::FindPivotDataPointsFromJson(
    const std::string& queryJson) {
  return coll_.FindPivotDataPointsFromJson(queryJson);
}

Result<commonapi::TSPivotQueryResult> serviceTSColl::FindPivotDataPointsWithRegex(
    const commonapi::TSQuery& query) {
  return withStoreQuery(query, [&](const tsdb::Query& q) { return coll_.FindPivotDataPointsWithRegex(q); });
}

Result<commonapi::TSPivotQueryResult> serviceTSColl::FindPivotDataPointsWithRegexFromJson(
    const std::string& queryJson) {
  return coll_.FindPivotDataPointsWithRegexFromJson(queryJson);
}

std::shared_ptr<commonapi::TSPoint> serviceTSColl::NewPoint() {
  return std::make_shared<tsdb::Point>(tsdb::NewPoint());
}

// The counterpart of NewPoint for queries: only a query made by the store gets through
// withStoreQuery.
std::shared_ptr<commonapi::TSQuery> serviceTSColl::NewQuery() {
  return std::make_shared<tsdb::Query>(tsdb::NewQuery());
}

}  // namespace zerra::server
