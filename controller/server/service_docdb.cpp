// A plug-in's document databases: the opening and the adapters over the document store.
#include <utility>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/service_data.h"
#include "controller/server/service_db_open.h"

namespace zerra::server {

namespace {

using commonapi::DocRecord;
using docdb::MapRecord;

// The store keeps records as maps; the plug-in hands over JSON values, so anything
// but an object is refused before the store sees it.
Result<MapRecord> toMapRecord(const DocRecord& record) {
  if (!record.is_object())
    return Fail(common::NewError("shared.request.param_invalid",
                                 errors::WithReason("doc record is not a JSON object")));
  MapRecord out;
  // The values are copied because the caller's record is const; keys are unique within a JSON
  // object, so emplace skips no field.
  for (auto it = record.begin(); it != record.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

// Takes the record as an rvalue so that nested arrays and objects are moved into the JSON object
// instead of copied.
DocRecord fromMapRecord(MapRecord&& record) {
  // Starting from an explicit object makes a record without fields come back as {}, which
  // toMapRecord would accept again.
  DocRecord out = DocRecord::object();
  for (auto& [key, value] : record) out[key] = std::move(value);
  return out;
}

// Keeps the store's order. The failure is tested before the list is touched, and an empty list
// stays a success with an empty vector.
Result<std::vector<DocRecord>> fromMapRecords(Result<std::vector<MapRecord>>&& records) {
  if (!records) return Fail(records.error());
  std::vector<DocRecord> out;
  out.reserve(records->size());
  for (MapRecord& r : *records) out.push_back(fromMapRecord(std::move(r)));
  return out;
}

// A failure wins over a record the store may still report (several matches).
Result<std::optional<DocRecord>> fromRecordResult(docdb::RecordResult<MapRecord>&& found) {
  if (found.err) return Fail(found.err);
  // No match is a success holding an empty optional, so a caller has to test the Result first and
  // the optional second.
  if (!found.record) return std::optional<DocRecord>{};
  return std::optional<DocRecord>{fromMapRecord(std::move(*found.record))};
}

// The flag counts only when there is no failure, hence the order of the tests; false is a success
// value meaning that no record matched.
Result<bool> fromExistResult(const docdb::ExistResult& r) {
  if (r.err) return Fail(r.err);
  return r.exist;
}

docdb::CollOptions toStoreOptions(const commonapi::DocCollOptions& options) {
  docdb::CollOptions out;
  for (const auto& [key, index] : options.Indexes)
    out.Indexes[key] = docdb::IndexOptions{.Sparse = index.Sparse, .Unique = index.Unique};
  out.UseRawFormat = options.UseRawFormat;
  // Fixed here whatever the plug-in passes, so opening a collection through an adapter does not
  // request a rebuild.
  out.RebuildIndex = false;
  return out;
}

}  // namespace

Result<std::shared_ptr<serviceDocDB>> ZERRAServer::initServiceDocDB(const std::string& serviceName,
                                                                    const std::string& dbName) {
  // Binds the shared opening routine to the document side. The lock and the settings are
  // references into this server, and opened selects the DocDBs map of whichever service is looked
  // up.
  const ServiceDBStore<docdb::Database> store{.kind = "doc",
                                              .configsLock = docdbConfigsForServicesLock,
                                              .configs = docdbConfigsForServices,
                                              .opened = &ServiceDatabases::DocDBs,
                                              .registerConf = docdb::InitFromDBConf,
                                              .open = docdb::InitDatabase};
  // With the configured name "metrics" and dbName "flows", the store opens "metrics_flows", while
  // DocDBs records it under "flows"; a second call with "flows" therefore fails.
  auto db = openServiceDatabase(*this, store, serviceName, dbName);
  if (!db) return Fail(db.error());
  // The adapter gets its own Database value; the one recorded in DocDBs is a separate copy of it.
  return std::make_shared<serviceDocDB>(serviceName, std::move(*db));
}

Result<std::shared_ptr<serviceDocColl>> initServiceDocColl(
    const docdb::Database& db, const std::string& serviceName, const std::string& name,
    const std::optional<commonapi::DocCollOptions>& options) {
  // Declared outside the if because the call below takes a pointer into it.
  std::optional<docdb::CollOptions> storeOptions;
  if (options) storeOptions = toStoreOptions(*options);
  // A null pointer tells the store that no options were given, which differs from passing default
  // ones.
  auto coll = docdb::FindOrCreateCollection<MapRecord>(db, name, storeOptions ? &*storeOptions : nullptr);
  if (!coll) return Fail(coll.error());
  return std::make_shared<serviceDocColl>(serviceName, std::move(*coll));
}

// ---- serviceDocDB ----

Err serviceDocDB::CreateFile(const std::string& fileName, const std::string& metadata,
                             const commonapi::Bytes& file) {
  return db_.CreateFile(fileName, metadata, file);
}

// Adapters already handed out for the collection keep their pointer to it, but the store has
// closed it: a later ListAllRecord on one of them returns the store's failure.
Err serviceDocDB::DeleteCollection(const std::string& name) {
  return db_.DeleteCollection(name);
}

Result<commonapi::DocFiles> serviceDocDB::FindFiles(const std::string& queryString) {
  auto files = db_.FindFiles(queryString);
  if (!files) return Fail(files.error());
  return commonapi::DocFiles{.Names = std::move(files->metadata), .Contents = std::move(files->contents)};
}

Result<std::shared_ptr<commonapi::DocCollection>> serviceDocDB::FindOrCreateCollection(
    const std::string& name, const std::optional<commonapi::DocCollOptions>& options) {
  auto coll = initServiceDocColl(db_, serviceName_, name, options);
  if (!coll) return Fail(coll.error());
  // Converts to the plug-in's interface type; the pointer is moved, so the plug-in holds the only
  // reference to the new adapter.
  return std::shared_ptr<commonapi::DocCollection>(std::move(*coll));
}

Result<std::vector<std::string>> serviceDocDB::ListCollections() {
  return db_.ListCollections();
}

// ---- serviceDocColl ----

Err serviceDocColl::AddRecord(const DocRecord& record) {
  auto r = toMapRecord(record);
  if (!r) return r.error();
  return coll_->AddRecord(*r);
}

Err serviceDocColl::AddRecords(const std::vector<DocRecord>& records) {
  std::vector<MapRecord> maps;
  maps.reserve(records.size());
  // The whole batch is converted before the store is called, so one value that is not an object
  // refuses all of them: for {"id": "d"} and [1], neither is written.
  for (const DocRecord& record : records) {
    auto r = toMapRecord(record);
    if (!r) return r.error();
    maps.push_back(std::move(*r));
  }
  return coll_->AddRecords(maps);
}

// Query and record are JSON texts handed on unparsed; a malformed one such as "{" is refused by
// the store, not here.
Err serviceDocColl::ArrayAppend(const std::string& queryJson, const std::string& newRecord,
                                bool ignoreDuplicate) {
  return coll_->ArrayAppend(queryJson, newRecord, ignoreDuplicate);
}

Err serviceDocColl::ArrayDelete(const std::string& queryJson, const std::string& newRecord) {
  return coll_->ArrayDelete(queryJson, newRecord);
}

Result<bool> serviceDocColl::DeleteRecord(const std::string& queryJson) {
  return fromExistResult(coll_->DeleteRecord(queryJson));
}

// Reports failures only: unlike DeleteRecord, it does not tell the caller whether anything
// matched.
Err serviceDocColl::DeleteRecords(const std::string& queryJson) {
  return coll_->DeleteRecords(queryJson);
}

// The query must match at most one record; with two matches the store fails and that failure is
// returned instead of either record.
Result<std::optional<DocRecord>> serviceDocColl::FindRecord(const std::string& queryJson,
                                                            const commonapi::FieldFilter& fieldFilter) {
  return fromRecordResult(coll_->FindRecord(queryJson, fieldFilter));
}

Result<std::optional<DocRecord>> serviceDocColl::FindRecordWithRegex(
    const std::string& queryJson, const commonapi::FieldFilter& fieldFilter) {
  return fromRecordResult(coll_->FindRecordWithRegex(queryJson, fieldFilter));
}

Result<std::vector<DocRecord>> serviceDocColl::FindRecords(const std::string& queryJson, int page, int num,
                                                           const std::string& sorting,
                                                           const commonapi::FieldFilter& fieldFilter) {
  // Paging values are passed on without a range check; page 0 with num 1 gives the first match
  // alone.
  return fromMapRecords(coll_->FindRecords(queryJson, page, num, sorting, fieldFilter));
}

Result<std::vector<DocRecord>> serviceDocColl::FindRecordsWithRegex(
    const std::string& queryJson, int page, int num, const std::string& sorting,
    const commonapi::FieldFilter& fieldFilter) {
  return fromMapRecords(coll_->FindRecordsWithRegex(queryJson, page, num, sorting, fieldFilter));
}

Result<std::vector<DocRecord>> serviceDocColl::ListAllRecord() {
  return fromMapRecords(coll_->ListAllRecord());
}

Result<bool> serviceDocColl::UpdateRecord(const std::string& queryJson, const std::string& newRecord) {
  // False means that nothing matched and nothing was changed; no record is created in that case.
  return fromExistResult(coll_->UpdateRecord(queryJson, newRecord));
}

Err serviceDocColl::UpdateRecords(const std::string& queryJson, const std::string& newRecord) {
  return coll_->UpdateRecords(queryJson, newRecord);
}

}  // namespace zerra::server
