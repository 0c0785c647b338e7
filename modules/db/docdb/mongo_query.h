// How the store's JSON texts become MongoDB documents: query texts become filters
// (equality or case-insensitive regular expressions), paging, sorting and field
// filters become find options, update and array texts become update operators,
// and JSON-form records and file metadata become documents and back. Nothing
// here talks to a server.
//
// Query, update and array texts come from plug-ins: a top-level member name that
// starts with "$" or holds a NUL byte is refused, so no operator ("$where",
// "$expr", "$function") reaches the server through them. JSON integers that fit
// in 64 bits stay 64-bit integers; fractional numbers are doubles.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/err.h"
#include "modules/db/docdb/backend.h"

namespace zerra::docdb {

// An owned BSON document, or none.
class BsonDoc {
 public:
  BsonDoc() = default;
  explicit BsonDoc(bson_t* doc) : doc_(doc) {}
  ~BsonDoc() {
    if (doc_) bson_destroy(doc_);
  }
  BsonDoc(BsonDoc&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)) {}
  BsonDoc& operator=(BsonDoc&& o) noexcept {
    std::swap(doc_, o.doc_);
    return *this;
  }

  bson_t* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  bson_t* doc_ = nullptr;
};
inline BsonDoc NewBsonDoc() {
  return BsonDoc(bson_new());
}

// Appends a document under `key`, filled by fill(child) -> bool; false when libbson refuses.
template <class F>
bool AppendDocument(bson_t* doc, std::string_view key, F&& fill) {
  bson_t child;
  if (!bson_append_document_begin(doc, key.data(), static_cast<int>(key.size()), &child)) return false;
  const bool ok = fill(&child);
  return bson_append_document_end(doc, &child) && ok;
}

// Equality filter: "" and "{}" select every document; each member is one term
// (a list asks for "$in"); several terms are joined under "$and".
Result<BsonDoc> queryJsonToMongoBson(std::string_view queryJson);
// As queryJsonToMongoBson, but texts match as case-insensitive regular expressions
// and a list gives "$or" over its elements.
Result<BsonDoc> queryJsonToMongoBsonWithRegex(std::string_view queryJson);

// Options of a find: "sort", "skip", "limit" and "projection".
Result<BsonDoc> buildFindOptions(int64_t page, int64_t num, std::string_view sorting,
                                 const FieldFilter& fieldFilter);

// {"$set": newRecord}.
Result<BsonDoc> setUpdate(std::string_view newRecord);

enum class ArrayOp { kAddToSet, kPush, kPull };
// {"$addToSet" | "$push": members} with lists as "$each", or {"$pull": members} with lists as "$in".
Result<BsonDoc> arrayUpdate(std::string_view newRecord, ArrayOp op);

// The document of a JSON-form record (a JSON object text).
Result<BsonDoc> jsonRecordToBson(std::string_view text);
// The JSON text of a stored document without its "_id" (keys sorted, integral numbers as integers).
Result<std::string> bsonToJsonRecord(const bson_t& doc);

// The metadata document of a stored file; JSON null gives none (a null pointer).
Result<BsonDoc> metadataToBsonM(std::string_view metadata);
// The "metadata" member of a stored file's record as JSON text, "null" when it has none.
Result<std::string> metadataText(const bson_t& fileRecord);

// Relaxed extended JSON of a document, for messages and tests.
std::string BsonText(const bson_t& doc);

}  // namespace zerra::docdb
