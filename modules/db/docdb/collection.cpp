/*
 * Implements the part of a document collection that does not depend on the record type, by
 * forwarding JSON queries to the backend's collectionHandle with the stored timeout flag. The
 * single-record calls, DeleteRecord and UpdateRecord, first look up the match through findOne and
 * go on only if it is unique. The plural and array calls go straight to the backend, whatever the
 * number of matches.
 */
#include "modules/db/docdb/collection.h"

#include "base/printf.h"

namespace zerra::docdb {

CollectionBase::CollectionBase(std::string name, std::string providerName,
                               std::shared_ptr<collectionHandle> handle, bool timeout, bool useRawFormat)
    : name_(std::move(name)),
      providerName_(std::move(providerName)),
      handle_(std::move(handle)),
      timeout_(timeout),
      useRawFormat_(useRawFormat) {}

CollectionBase::~CollectionBase() = default;

// Decides the form of the records from the provider type: mongodb offers both, filedb JSON alone.
// A raw request on filedb is an error rather than a silent fall back to JSON.
Result<CollectionBase::Form> CollectionBase::recordForm() const {
  if (providerName_ == "filedb") {
    if (useRawFormat_) return Fail(Err::New("filedb does not support raw format"));
    return Form::kJson;
  }
  if (providerName_ == "mongodb") return useRawFormat_ ? Form::kRaw : Form::kJson;
  return Fail(Errorf("provider type %s not supported", providerName_));
}

Result<std::vector<std::string>> CollectionBase::findTexts(std::string_view queryJson, int64_t page,
                                                           int64_t num, std::string_view sorting,
                                                           const FieldFilter& fieldFilter, bool regex) const {
  return regex ? handle_->findRecordsWithRegex(queryJson, page, num, sorting, fieldFilter, timeout_)
               : handle_->findRecords(queryJson, page, num, sorting, fieldFilter, timeout_);
}

// Separates four outcomes: a failed search gives its error, no match an empty result without
// error, several matches an error with `exist` set, and one match its text.
CollectionBase::OneText CollectionBase::findOne(std::string_view queryJson, const FieldFilter& fieldFilter,
                                                bool regex) const {
  auto found = findTexts(queryJson, -1, 0, {}, fieldFilter, regex);
  if (!found) return {std::nullopt, false, found.error()};
  if (found->empty()) return {};
  if (found->size() > 1) return {std::nullopt, true, Errorf("record is not unique, len(%d)", found->size())};
  return {std::move(found->front()), true, {}};
}

// The count of an update or delete needs nothing but the identifier.
static const FieldFilter kIdOnly{{"_id", true}};

ExistResult CollectionBase::DeleteRecord(std::string_view queryJson) const {
  // The backend's deleteRecord may be called only when exactly one record matches, so that is
  // established first, fetching just the identifiers.
  OneText one = findOne(queryJson, kIdOnly, false);
  // A missing text covers failure, no match and several matches. Deleting something that is not
  // there thus returns without an error, and callers must look at the exist flag to notice.
  if (!one.text) return {one.exist, one.err};
  return {true, handle_->deleteRecord(queryJson, timeout_)};
}

Err CollectionBase::DeleteRecords(std::string_view queryJson) const {
  return handle_->deleteRecords(queryJson, timeout_);
}

ExistResult CollectionBase::UpdateRecord(std::string_view queryJson, std::string_view newRecord) const {
  // Same lookup as in DeleteRecord, since updateRecord has the same precondition; an update
  // without a match changes nothing and creates no record.
  OneText one = findOne(queryJson, kIdOnly, false);
  if (!one.text) return {one.exist, one.err};
  return {true, handle_->updateRecord(queryJson, newRecord, timeout_)};
}

Err CollectionBase::UpdateRecords(std::string_view queryJson, std::string_view newRecord) const {
  return handle_->updateRecords(queryJson, newRecord, timeout_);
}

Err CollectionBase::ArrayAppend(std::string_view queryJson, std::string_view newRecord,
                                bool ignoreDuplicate) const {
  return handle_->arrayAppend(queryJson, newRecord, ignoreDuplicate, timeout_);
}

Err CollectionBase::ArrayDelete(std::string_view queryJson, std::string_view newRecord) const {
  return handle_->arrayDelete(queryJson, newRecord, timeout_);
}

}  // namespace zerra::docdb
