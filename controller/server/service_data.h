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
#include "service-api/common/docdb.h"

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

}  // namespace zerra::server
