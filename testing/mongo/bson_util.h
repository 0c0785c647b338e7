// BSON building blocks of the stand-in: immutable documents, owned values, the
// server's total order of values, and the lookup of dotted paths.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerra::testing::mongo {

inline constexpr int32_t kMaxBsonSize = 16 * 1024 * 1024;

// A command error as the client sees it: {ok: 0, code, codeName, errmsg}.
struct CmdError {
  int code = 0;
  std::string message;
};
std::string CodeName(int code);

// Error codes the stand-in answers with.
enum Code : int {
  kBadValue = 2,
  kOverflow = 15,
  kFailedToParse = 9,
  kUnauthorized = 13,
  kTypeMismatch = 14,
  kAuthenticationFailed = 18,
  kIllegalOperation = 20,
  kNamespaceNotFound = 26,
  kIndexNotFound = 27,
  kPathNotViable = 28,
  kConflictingUpdateOperators = 40,
  kCursorNotFound = 43,
  kNamespaceExists = 48,
  kDollarPrefixedFieldName = 52,
  kInvalidIdField = 53,
  kEmptyFieldName = 56,
  kCommandNotFound = 59,
  kImmutableField = 66,
  kCannotCreateIndex = 67,
  kInvalidOptions = 72,
  kInvalidNamespace = 73,
  kIndexOptionsConflict = 85,
  kIndexKeySpecsConflict = 86,
  kDuplicateKey = 11000,
  kBSONObjectTooLarge = 10334,
  kDocumentTooLargeAfterUpdate = 17419,
};

// Bytes of a BSON document that copies share (never changed after they are made).
using SharedBytes = std::shared_ptr<const uint8_t>;

// An immutable BSON document; copies share the bytes.
class Doc {
 public:
  Doc();
  explicit Doc(const bson_t* b);
  Doc(const uint8_t* data, size_t len);
  static Doc Take(bson_t* b);  // takes b's buffer; b is destroyed

  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool Iter(bson_iter_t* it) const { return bson_iter_init_from_data(it, data(), size()); }
  // The document as a value of type document.
  bson_value_t Value() const;
  // Reads the document into `b` (static, valid while this Doc lives).
  void View(bson_t* b) const { bson_init_static(b, data(), size()); }
  std::string Json() const;
  bool operator==(const Doc& o) const;

 private:
  SharedBytes bytes_;
  size_t size_ = 0;
};

// One BSON value that owns its bytes (kept as the document {"": value}); copies share them.
class OwnedValue {
 public:
  OwnedValue();  // null
  explicit OwnedValue(const bson_value_t& v);
  const bson_value_t& get() const { return value_; }
  bson_type_t type() const { return value_.value_type; }

 private:
  SharedBytes bytes_;  // keeps value_'s pointers valid
  bson_value_t value_{};
};

// Values of document and array type read as documents.
bool IterValue(const bson_value_t& v, bson_iter_t* it);
bool IsNumber(bson_type_t t);
double AsDouble(const bson_value_t& v);
bool AsInt64(const bson_value_t& v, int64_t* out);  // numbers with an integral value
bool Truthy(const bson_value_t& v);
bool IsNullish(const bson_value_t& v);  // null or undefined
const char* TypeName(bson_type_t t);

// The server's order of types, then of values inside a type. 0 means equal.
int CanonicalRank(bson_type_t t);
int Compare(const bson_value_t& a, const bson_value_t& b);
inline bool Equal(const bson_value_t& a, const bson_value_t& b) {
  return Compare(a, b) == 0;
}

// A short text of a value for error messages: { name: "x" }.
std::string ValueText(const bson_value_t& v);

// The values a dotted path reaches in a document: through embedded documents,
// through arrays by position and into each document element. A path that ends
// somewhere gives a missing leaf.
struct Leaf {
  bson_value_t value{};
  bool missing = false;
};
std::vector<std::string> SplitPath(std::string_view path);
void CollectLeaves(const bson_value_t& root, const std::vector<std::string>& parts, std::vector<Leaf>* out);
bool IsArrayIndex(std::string_view s, size_t* index);

// Looks up a top-level field of a document.
bool FindField(const Doc& d, std::string_view name, bson_value_t* out);
bool FindField(const bson_value_t& doc, std::string_view name, bson_value_t* out);

// Small readers of command fields.
std::string StringOr(const bson_value_t* v, std::string def);

}  // namespace zerra::testing::mongo
