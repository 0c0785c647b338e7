// The "filedb" backend: a provider is a directory, a database a directory below
// it, a collection one file "<name>.db" holding one JSON array of record texts
// on one line ("[]" when empty). An open collection lives in memory; every change
// replaces the file atomically. Matching, regex search, sorting, paging, field
// filters and array updates run in memory over the record texts (jsonpath.h).
//
// Open collections listen for SIGHUP, SIGINT, SIGTERM and SIGQUIT (base/signals.h):
// SIGHUP and SIGQUIT sync the file and leave the collection open; SIGINT and
// SIGTERM sync it and close it for good.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/err.h"
#include "base/signals.h"
#include "modules/db/docdb/backend.h"
#include "modules/db/docdb/docdb.h"

namespace zerra::docdb {

// The provider of a "filedb" configuration: makes its directory (Url) when missing.
Result<std::shared_ptr<dbProviderHandle>> initFileDB(const DBConf& conf);

class FileDBCollectionHandle final : public collectionHandle,
                                     public std::enable_shared_from_this<FileDBCollectionHandle> {
 public:
  // Opens the collection file, creating it ("[]") when missing or empty. A file this
  // process has open already gives the live handle; one that another process holds
  // (an exclusive flock on "<file>.lock" for the handle's life) is refused.
  static Result<std::shared_ptr<FileDBCollectionHandle>> Open(std::string path);
  ~FileDBCollectionHandle() override;

  const std::string& Name() const { return name_; }  // the file's path

  Err addRecord(const RecordView& record, bool useTimeout) override;
  Err addRecords(std::span<const RecordView> records, bool useTimeout) override;
  Err arrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate,
                  bool useTimeout) override;
  Err arrayDelete(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override;
  Err deleteRecord(std::string_view queryJson, bool useTimeout) override;
  Err deleteRecords(std::string_view queryJson, bool useTimeout) override;
  Result<std::vector<std::string>> findRecords(std::string_view queryJson, int64_t page, int64_t num,
                                               std::string_view sorting, const FieldFilter& fieldFilter,
                                               bool useTimeout) override;
  Result<std::vector<std::string>> findRecordsWithRegex(std::string_view queryJson, int64_t page, int64_t num,
                                                        std::string_view sorting,
                                                        const FieldFilter& fieldFilter,
                                                        bool useTimeout) override;
  Err updateRecord(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override;
  Err updateRecords(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override;

  // Empties the collection (the file then holds "[]") and closes this handle for
  // good: a later opening of the name gets a new one.
  Err clear();

  explicit FileDBCollectionHandle(std::string path, std::vector<std::string> records);

 private:
  enum class Change { kNone, kChanged };
  using Internal = Err (FileDBCollectionHandle::*)(size_t index, std::string_view newRecord,
                                                   bool ignoreDuplicate, Change& change);

  Err closed(std::string_view op) const;
  void release();  // gives up the file lock; the open-file table drops the handle at the next opening
  Err reWriteCollectionFile() const;
  void onSignal(int sig);
  void append(std::string text);
  void replace(size_t index, std::string text);
  void erase(size_t index);

  Result<std::vector<size_t>> getMatchRecords(std::string_view queryJson) const;
  std::optional<size_t> getMatchRecordFirst(std::string_view queryJson) const;
  Result<std::vector<size_t>> getMatchRecordsWithRegex(std::string_view queryJson) const;
  Result<std::vector<std::string>> find(std::string_view op, std::string_view queryJson, int64_t page,
                                        int64_t num, std::string_view sorting, const FieldFilter& fieldFilter,
                                        bool regex) const;
  // Applies one of the internal updates to every target of the query.
  Err updateEach(std::string_view op, std::string_view queryJson, std::string_view newRecord,
                 bool ignoreDuplicate, Internal internal);
  Err updateRecordInternal(size_t index, std::string_view newRecord, bool, Change& change);
  Err arrayAppendInternal(size_t index, std::string_view newRecord, bool ignoreDuplicate, Change& change);
  Err arrayDeleteInternal(size_t index, std::string_view newRecord, bool, Change& change);
  Err store(size_t index, std::string text);

  const std::string name_;
  mutable std::shared_mutex lock_;  // Valid, the records and the file
  bool valid_ = true;
  bool deleted_ = false;
  int lockFd_ = -1;
  std::vector<std::string> records_;            // in stored order
  std::unordered_set<std::string> recordsSet_;  // the same texts
  signals::Subscription sub_;
};

}  // namespace zerra::docdb
