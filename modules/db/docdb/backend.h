// The three interfaces a document backend implements (one provider per server or
// storage root, one database handle per database, one collection handle per
// collection), and the options a collection is opened with. Every call carries
// the database's timeout flag last; errors are passed to callers unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "modules/db/docdb/record.h"

namespace zerra::docdb {

struct IndexOptions {
  bool Sparse = false;  // records without the field are left out of the index
  bool Unique = false;
};

struct CollOptions {
  // Key: one field, or several joined by ";" for one compound index (each ascending).
  std::map<std::string, IndexOptions> Indexes{};
  // Store records in the backend's own document form instead of their JSON form.
  bool UseRawFormat = false;
  // Drop the collection's indexes before the configured ones are made.
  bool RebuildIndex = false;
};

// Field name to true (keep only the fields marked true) or false (leave it out);
// empty means whole records.
using FieldFilter = std::map<std::string, bool>;

// Stored files found by a query: parallel lists of metadata (JSON text) and contents.
struct StoredFiles {
  std::vector<std::string> metadata;
  std::vector<std::string> contents;
};

class collectionHandle {
 public:
  virtual ~collectionHandle() = default;
  virtual Err addRecord(const RecordView& record, bool useTimeout) = 0;
  virtual Err addRecords(std::span<const RecordView> records, bool useTimeout) = 0;
  virtual Err arrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate,
                          bool useTimeout) = 0;
  virtual Err arrayDelete(std::string_view queryJson, std::string_view newRecord, bool useTimeout) = 0;
  // Called only when exactly one record matches.
  virtual Err deleteRecord(std::string_view queryJson, bool useTimeout) = 0;
  virtual Err deleteRecords(std::string_view queryJson, bool useTimeout) = 0;
  // Record texts: JSON objects, or the bytes of BSON documents in raw format.
  virtual Result<std::vector<std::string>> findRecords(std::string_view queryJson, int64_t page, int64_t num,
                                                       std::string_view sorting,
                                                       const FieldFilter& fieldFilter, bool useTimeout) = 0;
  virtual Result<std::vector<std::string>> findRecordsWithRegex(std::string_view queryJson, int64_t page,
                                                                int64_t num, std::string_view sorting,
                                                                const FieldFilter& fieldFilter,
                                                                bool useTimeout) = 0;
  // Called only when exactly one record matches.
  virtual Err updateRecord(std::string_view queryJson, std::string_view newRecord, bool useTimeout) = 0;
  virtual Err updateRecords(std::string_view queryJson, std::string_view newRecord, bool useTimeout) = 0;
};

class dbHandle {
 public:
  virtual ~dbHandle() = default;
  virtual Result<bool> collectionExists(std::string_view name, bool useTimeout) = 0;
  // Opens the collection, creating it when missing, and applies the options (which may be absent).
  virtual Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name,
                                                                     const CollOptions* options,
                                                                     bool useTimeout) = 0;
  virtual Err createFile(std::string_view fileName, std::string_view metadata, std::string_view data,
                         bool useTimeout) = 0;
  virtual Err deleteCollection(std::string_view name, bool useTimeout) = 0;
  virtual Result<StoredFiles> findFiles(std::string_view queryJson, bool useTimeout) = 0;
};

class dbProviderHandle {
 public:
  virtual ~dbProviderHandle() = default;
  virtual Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool useTimeout) = 0;
  virtual Err DisConnectDB(bool useTimeout) = 0;
  virtual Err DropDB(std::string_view name, bool useTimeout) = 0;
};

}  // namespace zerra::docdb
