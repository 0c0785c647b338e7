// Typed collections: the records of one storable type (record.h) in one
// collection of a database. Any number of threads may share a collection; the
// backend guards its own state.
//
//   auto coll = docdb::FindOrCreateCollection<docdb::MapRecord>(db, "jobs");
//   (*coll)->AddRecord(record);
//   auto [found, exist, err] = (*coll)->FindRecord(R"({"id": "42"})");
//   auto page = (*coll)->FindRecords("{}", 0, 10, sorting, {});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/err.h"
#include "modules/db/docdb/backend.h"
#include "modules/db/docdb/docdb.h"
#include "modules/db/docdb/record.h"
#include "modules/db/docdb/sorting.h"

namespace zerra::docdb {

// Outcome of an operation on the one record a query should select: exist is true
// when at least one record matched, also when the error is that several did.
struct ExistResult {
  bool exist = false;
  Err err;
};

template <class T>
struct RecordResult {
  std::optional<T> record;
  bool exist = false;
  Err err;
};

// The part of a collection that does not depend on the record type.
class CollectionBase {
 public:
  CollectionBase(std::string name, std::string providerName, std::shared_ptr<collectionHandle> handle,
                 bool timeout, bool useRawFormat);
  virtual ~CollectionBase();
  CollectionBase(const CollectionBase&) = delete;
  CollectionBase& operator=(const CollectionBase&) = delete;

  const std::string& Name() const { return name_; }
  const std::shared_ptr<collectionHandle>& Handle() const { return handle_; }
  bool UseRawFormat() const { return useRawFormat_; }

  // Deletes the one record the query selects; several matches change nothing.
  ExistResult DeleteRecord(std::string_view queryJson) const;
  Err DeleteRecords(std::string_view queryJson) const;
  // Sets the members of `newRecord` (a JSON object) on the one record the query selects.
  ExistResult UpdateRecord(std::string_view queryJson, std::string_view newRecord) const;
  Err UpdateRecords(std::string_view queryJson, std::string_view newRecord) const;
  // Appends to, or removes from, the array fields named in `newRecord` of every match.
  Err ArrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate) const;
  Err ArrayDelete(std::string_view queryJson, std::string_view newRecord) const;

 protected:
  enum class Form { kJson, kRaw };
  // How this collection's record texts decode, or why they cannot.
  Result<Form> recordForm() const;

  struct OneText {
    std::optional<std::string> text;
    bool exist = false;
    Err err;
  };
  // The single-record rule: the one match of the query, or why there is none.
  OneText findOne(std::string_view queryJson, const FieldFilter& fieldFilter, bool regex) const;
  Result<std::vector<std::string>> findTexts(std::string_view queryJson, int64_t page, int64_t num,
                                             std::string_view sorting, const FieldFilter& fieldFilter,
                                             bool regex) const;
  bool timeout() const { return timeout_; }

 private:
  std::string name_;
  std::string providerName_;  // chooses how record texts decode
  std::shared_ptr<collectionHandle> handle_;
  bool timeout_;
  bool useRawFormat_;
};

template <Storable T>
class Collection final : public CollectionBase {
 public:
  using CollectionBase::CollectionBase;

  Err AddRecord(const T& record) const { return Handle()->addRecord(RecordView(record), timeout()); }

  // In the given order.
  Err AddRecords(std::span<const T> records) const {
    std::vector<RecordView> views;
    views.reserve(records.size());
    for (const T& r : records) views.emplace_back(r);
    return Handle()->addRecords(views, timeout());
  }

  RecordResult<T> FindRecord(std::string_view queryJson, const FieldFilter& fieldFilter = {}) const {
    return decodeOne(findOne(queryJson, fieldFilter, false));
  }
  RecordResult<T> FindRecordWithRegex(std::string_view queryJson, const FieldFilter& fieldFilter = {}) const {
    return decodeOne(findOne(queryJson, fieldFilter, true));
  }

  // page < 0: no paging (num > 0 then only limits); pages count from 0.
  Result<std::vector<T>> FindRecords(std::string_view queryJson, int64_t page, int64_t num,
                                     std::string_view sorting = {},
                                     const FieldFilter& fieldFilter = {}) const {
    return decodeAll(findTexts(queryJson, page, num, sorting, fieldFilter, false));
  }
  Result<std::vector<T>> FindRecordsWithRegex(std::string_view queryJson, int64_t page, int64_t num,
                                              std::string_view sorting = {},
                                              const FieldFilter& fieldFilter = {}) const {
    return decodeAll(findTexts(queryJson, page, num, sorting, fieldFilter, true));
  }

  Result<std::vector<T>> ListAllRecord() const { return decodeAll(findTexts("{}", -1, 0, {}, {}, false)); }
  // The same, each record made shared as it is decoded: a caller that publishes
  // shared records holds no second copy of them.
  Result<std::vector<std::shared_ptr<T>>> ListAllShared() const {
    return decodeEach(findTexts("{}", -1, 0, {}, {}, false),
                      [](T&& r) { return std::make_shared<T>(std::move(r)); });
  }

  // Decodes record texts of this collection into new records; the first failure ends it.
  Result<std::vector<T>> parseRecords(std::span<const std::string> records) const {
    auto form = recordForm();
    if (!form) return Fail(form.error());
    std::vector<T> out;
    out.reserve(records.size());
    for (const std::string& text : records) {
      auto rec = decode(*form, text);
      if (!rec) return Fail(rec.error());
      out.push_back(std::move(*rec));
    }
    return out;
  }

 private:
  static Result<T> decode(Form form, std::string_view text) {
    return form == Form::kRaw ? DecodeRaw<T>(text) : DecodeJson<T>(text);
  }

  Result<std::vector<T>> decodeAll(Result<std::vector<std::string>> texts) const {
    return decodeEach(std::move(texts), [](T&& r) { return std::move(r); });
  }

  // Each text is freed once decoded, so a large read does not hold its texts and
  // all its records at once.
  template <class Make>
  auto decodeEach(Result<std::vector<std::string>> texts, Make make) const
      -> Result<std::vector<std::invoke_result_t<Make, T&&>>> {
    if (!texts) return Fail(texts.error());
    auto form = recordForm();
    if (!form) return Fail(form.error());
    std::vector<std::invoke_result_t<Make, T&&>> out;
    out.reserve(texts->size());
    for (std::string& text : *texts) {
      auto rec = decode(*form, text);
      if (!rec) return Fail(rec.error());
      out.push_back(make(std::move(*rec)));
      std::string().swap(text);
    }
    return out;
  }

  RecordResult<T> decodeOne(OneText one) const {
    if (!one.text) return {std::nullopt, one.exist, one.err};
    auto recs = parseRecords(std::span(&*one.text, 1));
    if (!recs) return {std::nullopt, true, recs.error()};
    return {std::move(recs->front()), true, {}};
  }
};

// The cached collection `name` of `db`, or a new one opened in the backend with
// `options` (applied only at this first opening). A name cached for another
// record type is refused.
template <Storable T>
Result<std::shared_ptr<Collection<T>>> FindOrCreateCollection(const Database& db, std::string_view name,
                                                              const CollOptions* options = nullptr) {
  auto coll = db.OpenCollection(
      name, options,
      [](const CollectionBase& c) { return dynamic_cast<const Collection<T>*>(&c) != nullptr; },
      [](std::string n, std::string provider, std::shared_ptr<collectionHandle> handle, bool timeout,
         bool raw) -> std::shared_ptr<CollectionBase> {
        return std::make_shared<Collection<T>>(std::move(n), std::move(provider), std::move(handle), timeout,
                                               raw);
      });
  if (!coll) return Fail(coll.error());
  return std::static_pointer_cast<Collection<T>>(*coll);
}

}  // namespace zerra::docdb
