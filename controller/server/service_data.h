// The databases a plug-in opens through its API (ZERRAServer::initServiceDocDB and
// initServiceTSDB), as the plug-in sees them: adapters that turn the plug-in API's
// handles into calls of the document and time-series stores. An adapter holds no
// lock of its own; several adapters may share one store database or collection,
// whose own locks guard them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "modules/db/docdb/collection.h"
#include "modules/db/docdb/docdb.h"
#include "modules/db/tsdb/tsdb.h"
#include "service-api/common/docdb.h"
#include "service-api/common/tsdb.h"

namespace zerra::server {

class serviceDocDB final : public commonapi::DocDBHandler {
 public:
  serviceDocDB(std::string serviceName, docdb::Database db)
      : serviceName_(std::move(serviceName)), db_(std::move(db)) {}

  const docdb::Database& db() const { return db_; }

  Err CreateFile(const std::string& fileName, const std::string& metadata,
                 const commonapi::Bytes& file) override;
  Err DeleteCollection(const std::string& name) override;
  // Names holds the store's metadata texts, Contents the files, by position.
  Result<commonapi::DocFiles> FindFiles(const std::string& queryString) override;
  Result<std::shared_ptr<commonapi::DocCollection>> FindOrCreateCollection(
      const std::string& name, const std::optional<commonapi::DocCollOptions>& options) override;
  // The collections the store database has open, by any opener; never fails.
  Result<std::vector<std::string>> ListCollections() override;

 private:
  std::string serviceName_;
  docdb::Database db_;
};

using MapCollection = docdb::Collection<docdb::MapRecord>;

// Every operation is the store collection's operation of the same name; the store's
// failures are returned unchanged. Records cross as JSON objects.
class serviceDocColl final : public commonapi::DocCollection {
 public:
  serviceDocColl(std::string serviceName, std::shared_ptr<MapCollection> coll)
      : serviceName_(std::move(serviceName)), coll_(std::move(coll)) {}

  const std::shared_ptr<MapCollection>& coll() const { return coll_; }

  Err AddRecord(const commonapi::DocRecord& record) override;
  Err AddRecords(const std::vector<commonapi::DocRecord>& records) override;
  Err ArrayAppend(const std::string& queryJson, const std::string& newRecord, bool ignoreDuplicate) override;
  Err ArrayDelete(const std::string& queryJson, const std::string& newRecord) override;
  Result<bool> DeleteRecord(const std::string& queryJson) override;
  Err DeleteRecords(const std::string& queryJson) override;
  Result<std::optional<commonapi::DocRecord>> FindRecord(const std::string& queryJson,
                                                         const commonapi::FieldFilter& fieldFilter) override;
  Result<std::optional<commonapi::DocRecord>> FindRecordWithRegex(
      const std::string& queryJson, const commonapi::FieldFilter& fieldFilter) override;
  Result<std::vector<commonapi::DocRecord>> FindRecords(const std::string& queryJson, int page, int num,
                                                        const std::string& sorting,
                                                        const commonapi::FieldFilter& fieldFilter) override;
  Result<std::vector<commonapi::DocRecord>> FindRecordsWithRegex(
      const std::string& queryJson, int page, int num, const std::string& sorting,
      const commonapi::FieldFilter& fieldFilter) override;
  Result<std::vector<commonapi::DocRecord>> ListAllRecord() override;
  Result<bool> UpdateRecord(const std::string& queryJson, const std::string& newRecord) override;
  Err UpdateRecords(const std::string& queryJson, const std::string& newRecord) override;

 private:
  std::string serviceName_;
  std::shared_ptr<MapCollection> coll_;
};

// The store's cached collection of that name or a new one, with the options copied
// (RebuildIndex off). Each call gives a new adapter.
Result<std::shared_ptr<serviceDocColl>> initServiceDocColl(
    const docdb::Database& db, const std::string& serviceName, const std::string& name,
    const std::optional<commonapi::DocCollOptions>& options);

// Points and queries must be the store's own, made by NewPoint and NewQuery of these
// adapters; any other implementation is refused before anything is written.
class serviceTSDB final : public commonapi::TSDBHandler {
 public:
  serviceTSDB(std::string serviceName, tsdb::Database db)
      : serviceName_(std::move(serviceName)), db_(std::move(db)) {}

  const tsdb::Database& db() const { return db_; }

  // The point's measurement names the collection.
  Err AddDataPoint(const commonapi::TSPoint& pt, bool useTimeout) override;
  Err AddDataPoints(const std::vector<std::shared_ptr<commonapi::TSPoint>>& pts, bool useTimeout) override;
  Err AddRetentionPolicies(const std::vector<commonapi::TSRetentionPolicy>& policies) override;
  Err DeleteCollection(const std::string& name) override;
  Err DeleteRetentionPolicies(const std::vector<commonapi::TSRetentionPolicy>& policies) override;
  Result<std::shared_ptr<commonapi::TSCollection>> FindOrCreateCollection(
      const std::string& name, const std::optional<commonapi::TSCollOptions>& options) override;
  Result<std::vector<std::string>> ListCollections() override;
  std::shared_ptr<commonapi::TSPoint> NewPoint() override;

 private:
  std::string serviceName_;
  tsdb::Database db_;
};

// Every operation is the store collection's operation of the same name, with the
// collection's own time-limit flag; the store's failures are returned unchanged.
class serviceTSColl final : public commonapi::TSCollection {
 public:
  serviceTSColl(std::string serviceName, tsdb::Collection coll)
      : serviceName_(std::move(serviceName)), coll_(std::move(coll)) {}

  const tsdb::Collection& coll() const { return coll_; }

  Err AddDataPoint(const commonapi::TSPoint& pt) override;
  Err AddDataPoints(const std::vector<std::shared_ptr<commonapi::TSPoint>>& pts) override;
  Result<uint64_t> CountDataPoints(const commonapi::TSQuery& query) override;
  Result<uint64_t> CountDataPointsFromJson(const std::string& queryJson) override;
  Result<commonapi::TSQueryResult> FindDataPoints(const commonapi::TSQuery& query) override;
  Result<json::Value> FindDataPointsBySyntax(const std::string& syntax) override;
  Result<commonapi::TSQueryResult> FindDataPointsFromJson(const std::string& queryJson) override;
  Result<commonapi::TSQueryResult> FindDataPointsWithRegex(const commonapi::TSQuery& query) override;
  Result<commonapi::TSQueryResult> FindDataPointsWithRegexFromJson(const std::string& queryJson) override;
  Result<commonapi::TSPivotQueryResult> FindInfluxv2PivotDataPoints(const std::string& syntax) override;
  Result<commonapi::TSPivotQueryResult> FindPivotDataPoints(const commonapi::TSQuery& query) override;
  Result<commonapi::TSPivotQueryResult> FindPivotDataPointsFromJson(const std::string& queryJson) override;
  Result<commonapi::TSPivotQueryResult> FindPivotDataPointsWithRegex(
      const commonapi::TSQuery& query) override;
  Result<commonapi::TSPivotQueryResult> FindPivotDataPointsWithRegexFromJson(
      const std::string& queryJson) override;
  std::shared_ptr<commonapi::TSPoint> NewPoint() override;
  // No page: a read of every matching point.
  std::shared_ptr<commonapi::TSQuery> NewQuery() override;

 private:
  std::string serviceName_;
  tsdb::Collection coll_;
};

// The store's cached collection of that name (its options are then not looked at)
// or a new one with the options copied. Each call gives a new adapter.
Result<std::shared_ptr<serviceTSColl>> initServiceTSColl(
    const tsdb::Database& db, const std::string& serviceName, const std::string& name,
    const std::optional<commonapi::TSCollOptions>& options);

// A store result as the plug-in API's record: every field, series, tag and point in
// order; a failure stays the store's.
Result<commonapi::TSQueryResult> tsdbQueryResultToServiceTSQueryResult(Result<tsdb::QueryResult> result);

}  // namespace zerra::server
