// A plug-in's document databases. Records are JSON objects; `queryJson` is a JSON
// query text of the document store and `fieldFilter` names the fields to return
// (true) or to leave out (false).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/json.h"

namespace zerra::commonapi {

// Binary data; a std::string holds any bytes.
using Bytes = std::string;

using DocRecord = json::Value;
using FieldFilter = std::map<std::string, bool>;

struct DocIndexOptions {
  bool Sparse = false;
  bool Unique = false;
  friend bool operator==(const DocIndexOptions&, const DocIndexOptions&) = default;
};

struct DocCollOptions {
  // Index key -> options; a key of several field names joined by ";" is one compound index.
  std::map<std::string, DocIndexOptions> Indexes{};
  bool UseRawFormat = false;
  friend bool operator==(const DocCollOptions&, const DocCollOptions&) = default;
};

// Stored files matched by FindFiles, by position.
struct DocFiles {
  std::vector<std::string> Names{};
  std::vector<Bytes> Contents{};
};

class DocCollection {
 public:
  virtual ~DocCollection() = default;

  virtual Err AddRecord(const DocRecord& record) = 0;
  virtual Err AddRecords(const std::vector<DocRecord>& records) = 0;
  virtual Err ArrayAppend(const std::string& queryJson, const std::string& newRecord,
                          bool ignoreDuplicate) = 0;
  virtual Err ArrayDelete(const std::string& queryJson, const std::string& newRecord) = 0;
  // Whether a record was deleted.
  virtual Result<bool> DeleteRecord(const std::string& queryJson) = 0;
  virtual Err DeleteRecords(const std::string& queryJson) = 0;
  // No record (and no error) when none matches.
  virtual Result<std::optional<DocRecord>> FindRecord(const std::string& queryJson,
                                                      const FieldFilter& fieldFilter) = 0;
  virtual Result<std::optional<DocRecord>> FindRecordWithRegex(const std::string& queryJson,
                                                               const FieldFilter& fieldFilter) = 0;
  virtual Result<std::vector<DocRecord>> FindRecords(const std::string& queryJson, int page, int num,
                                                     const std::string& sorting,
                                                     const FieldFilter& fieldFilter) = 0;
  virtual Result<std::vector<DocRecord>> FindRecordsWithRegex(const std::string& queryJson, int page, int num,
                                                              const std::string& sorting,
                                                              const FieldFilter& fieldFilter) = 0;
  virtual Result<std::vector<DocRecord>> ListAllRecord() = 0;
  // Whether a record was updated.
  virtual Result<bool> UpdateRecord(const std::string& queryJson, const std::string& newRecord) = 0;
  virtual Err UpdateRecords(const std::string& queryJson, const std::string& newRecord) = 0;
};

class DocDBHandler {
 public:
  virtual ~DocDBHandler() = default;

  virtual Err CreateFile(const std::string& fileName, const std::string& metadata, const Bytes& file) = 0;
  virtual Err DeleteCollection(const std::string& name) = 0;
  virtual Result<DocFiles> FindFiles(const std::string& queryString) = 0;
  virtual Result<std::shared_ptr<DocCollection>> FindOrCreateCollection(
      const std::string& name, const std::optional<DocCollOptions>& options) = 0;
  virtual Result<std::vector<std::string>> ListCollections() = 0;
};

}  // namespace zerra::commonapi
