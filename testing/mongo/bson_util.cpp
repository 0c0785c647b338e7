/*
 * Holds the BSON memory handling, value ordering and path lookup that the rest of the program
 * builds on. Doc and OwnedValue keep their bytes in reference-counted buffers, while a plain
 * bson_value_t is a borrowed view that stays valid only as long as those bytes do. Lookups start
 * from such a view, iterate it through IterValue and hand out further views into the same memory.
 * Compare and CompareDocs call each other to order nested values, and number conversion feeds both
 * comparison and argument checks.
 */
#include "testing/mongo/bson_util.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zerra::testing::mongo {

// Codes without a case get a name made from the number: 40324 gives "Location40324", and
// kDocumentTooLargeAfterUpdate gives "Location17419".
std::string CodeName(int code) {
  switch (code) {
    case kBadValue:
      return "BadValue";
    case kOverflow:
      return "Overflow";
    case kFailedToParse:
      return "FailedToParse";
    case kUnauthorized:
      return "Unauthorized";
    case kTypeMismatch:
      return "TypeMismatch";
    case kAuthenticationFailed:
      return "AuthenticationFailed";
    case kIllegalOperation:
      return "IllegalOperation";
    case kNamespaceNotFound:
      return "NamespaceNotFound";
    case kIndexNotFound:
      return "IndexNotFound";
    case kPathNotViable:
      return "PathNotViable";
    case kConflictingUpdateOperators:
      return "ConflictingUpdateOperators";
    case kCursorNotFound:
      return "CursorNotFound";
    case kNamespaceExists:
      return "NamespaceExists";
    case kDollarPrefixedFieldName:
      return "DollarPrefixedFieldName";
    case kInvalidIdField:
      return "InvalidIdField";
    case kEmptyFieldName:
      return "EmptyFieldName";
    case kCommandNotFound:
      return "CommandNotFound";
    case kImmutableField:
      return "ImmutableField";
    case kCannotCreateIndex:
      return "CannotCreateIndex";
    case kInvalidOptions:
      return "InvalidOptions";
    case kInvalidNamespace:
      return "InvalidNamespace";
    case kIndexOptionsConflict:
      return "IndexOptionsConflict";
    case kIndexKeySpecsConflict:
      return "IndexKeySpecsConflict";
    case kDuplicateKey:
      return "DuplicateKey";
    case kBSONObjectTooLarge:
      return "BSONObjectTooLarge";
    default:
      return "Location" + std::to_string(code);
  }
}

namespace {

// Takes the buffer of a bson_t (copying it out of the struct when it is held inline).
SharedBytes Steal(bson_t* b, size_t* size) {
  // The document must own its buffer; it is destroyed here and must not be used again. The buffer
  // comes from libbson's allocator, so the deleter has to be bson_free.
  uint32_t len = 0;
  uint8_t* buf = bson_destroy_with_steal(b, true, &len);
  *size = len;
  return SharedBytes(buf, [](const uint8_t* p) { bson_free(const_cast<uint8_t*>(p)); });
}

SharedBytes CopyBytes(const uint8_t* data, size_t len) {
  // There is no null check because bson_malloc aborts the process when memory runs out.
  auto* buf = static_cast<uint8_t*>(bson_malloc(len));
  std::memcpy(buf, data, len);
  return SharedBytes(buf, [](const uint8_t* p) { bson_free(const_cast<uint8_t*>(p)); });
}

}  // namespace

Doc::Doc() {
  static const uint8_t empty[5] = {5, 0, 0, 0, 0};
  // Default documents point at one static buffer, so the deleter must do nothing.
  bytes_ = SharedBytes(empty, [](const uint8_t*) {});
  size_ = 5;
}
Doc::Doc(const bson_t* b) : bytes_(CopyBytes(bson_get_data(b), b->len)), size_(b->len) {}
Doc::Doc(const uint8_t* data, size_t len) : bytes_(CopyBytes(data, len)), size_(len) {}

Doc Doc::Take(bson_t* b) {
  Doc d;
  d.bytes_ = Steal(b, &d.size_);
  return d;
}

bool Doc::operator==(const Doc& o) const {
  // This is equality of bytes, stricter than Compare: {a: 1} with an int32 and {a: 1.0} with a
  // double differ here but compare as 0. Copies that share a buffer are recognised without reading
  // it.
  return size_ == o.size_ && (bytes_ == o.bytes_ || std::memcmp(data(), o.data(), size_) == 0);
}

// Returns a borrowed view, valid while this document or a copy of it lives. The const_cast only
// satisfies libbson's field type; writing through the pointer would change every copy that shares
// the bytes.
bson_value_t Doc::Value() const {
  bson_value_t v{};
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = const_cast<uint8_t*>(data());
  v.value.v_doc.data_len = static_cast<uint32_t>(size());
  return v;
}

std::string Doc::Json() const {
  bson_t b;
  View(&b);
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&b, &len);
  // libbson returns null when it cannot render the bytes; the text is then "{}".
  std::string out = s ? std::string(s, len) : "{}";
  bson_free(s);
  return out;
}

OwnedValue::OwnedValue() {
  value_.value_type = BSON_TYPE_NULL;
}

// Stores the value as the single field of a new document, then reads it back from there, so that
// value_ points into bytes_ and no longer into the caller's memory.
OwnedValue::OwnedValue(const bson_value_t& v) {
  // Sized up front so that a large value is copied once.
  size_t payload = 0;
  switch (v.value_type) {
    case BSON_TYPE_UTF8:
      payload = v.value.v_utf8.len;
      break;
    case BSON_TYPE_BINARY:
      payload = v.value.v_binary.data_len;
      break;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      payload = v.value.v_doc.data_len;
      break;
    default:
      break;
  }
  // The extra 32 bytes cover the wrapping. A string, for instance, needs 12: document length 4,
  // type 1, empty key 1, string length 4, its terminator 1 and the document's end 1.
  bson_t* b = bson_sized_new(payload + 32);
  bson_append_value(b, "", 0, &v);
  size_t size;
  // Steal also frees the heap-allocated bson_t, so there is no bson_destroy for it.
  bytes_ = Steal(b, &size);
  bson_iter_t it;
  // Remains in force if the wrapped value cannot be read back, which leaves a null.
  value_.value_type = BSON_TYPE_NULL;
  if (bson_iter_init_from_data(&it, bytes_.get(), size) && bson_iter_next(&it))
    value_ = *bson_iter_value(&it);
}

// On false the iterator is not usable, so the result or the value's type has to be checked before
// iterating.
bool IterValue(const bson_value_t& v, bson_iter_t* it) {
  if (v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY) return false;
  return bson_iter_init_from_data(it, v.value.v_doc.data, v.value.v_doc.data_len);
}

bool IsNumber(bson_type_t t) {
  return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE || t == BSON_TYPE_DECIMAL128;
}

namespace {
double DecimalToDouble(const bson_decimal128_t& d) {
  char buf[BSON_DECIMAL128_STRING];
  // Converts by way of the decimal text. A decimal128 can carry 34 digits and a double about 17,
  // so longer numbers are rounded.
  bson_decimal128_to_string(&d, buf);
  if (std::strcmp(buf, "NaN") == 0) return std::nan("");
  if (std::strcmp(buf, "Infinity") == 0) return std::numeric_limits<double>::infinity();
  if (std::strcmp(buf, "-Infinity") == 0) return -std::numeric_limits<double>::infinity();
  return std::strtod(buf, nullptr);
}
}  // namespace

double AsDouble(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return v.value.v_int32;
    case BSON_TYPE_INT64:
      return static_cast<double>(v.value.v_int64);
    case BSON_TYPE_DOUBLE:
      return v.value.v_double;
    case BSON_TYPE_DECIMAL128:
      return DecimalToDouble(v.value.v_decimal128);
    default:
      // Accumulate counts on this 0 when it adds the first number to a slot that is still null.
      return 0;
  }
}

// Leaves *out untouched on failure, so a caller may set a default beforehand and keep it.
bool AsInt64(const bson_value_t& v, int64_t* out) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      *out = v.value.v_int32;
      return true;
    case BSON_TYPE_INT64:
      *out = v.value.v_int64;
      return true;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128: {
      double d = AsDouble(v);
      // Refuses NaN, infinities and fractions: 3.0 gives 3, 3.5 fails. The bound lies just under
      // 2^63, about 9.223e18, so the cast below cannot overflow.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.2e18) return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

bool IsNullish(const bson_value_t& v) {
  return v.value_type == BSON_TYPE_NULL || v.value_type == BSON_TYPE_UNDEFINED;
}

bool Truthy(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_BOOL:
      return v.value.v_bool;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return false;
    default:
      // Strings, documents and other non-numbers are true even when empty; among numbers, zero of
      // whatever type is false.
      return IsNumber(v.value_type) ? AsDouble(v) != 0 : true;
  }
}

// The names are the string aliases that MongoDB's $type operator uses.
const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "object";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binData";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_DECIMAL128:
      return "decimal";
    case BSON_TYPE_MINKEY:
      return "minKey";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    default:
      return "unknown";
  }
}

// Only the order of the ranks matters, not the gaps between them. Types that share a rank, such as
// the four number types or null and undefined, are told apart by value, if at all, in Compare.
int CanonicalRank(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY:
      return -1;
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
      return 5;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return 10;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 15;
    case BSON_TYPE_DOCUMENT:
      return 20;
    case BSON_TYPE_ARRAY:
      return 25;
    case BSON_TYPE_BINARY:
      return 30;
    case BSON_TYPE_OID:
      return 35;
    case BSON_TYPE_BOOL:
      return 40;
    case BSON_TYPE_DATE_TIME:
      return 45;
    case BSON_TYPE_TIMESTAMP:
      return 47;
    case BSON_TYPE_REGEX:
      return 50;
    case BSON_TYPE_DBPOINTER:
      return 55;
    case BSON_TYPE_CODE:
      return 60;
    case BSON_TYPE_CODEWSCOPE:
      return 65;
    case BSON_TYPE_MAXKEY:
      return 127;
    default:
      return 0;
  }
}

namespace {

template <class T>
int Cmp(T a, T b) {
  // Uses nothing but <, so a NaN would come out equal to any number. The callers deal with NaN
  // before they get here.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders by the common prefix first and by length second, so "ab" comes before "abc" and "b" after
// both.
int CompareBytes(const void* a, size_t alen, const void* b, size_t blen) {
  int c = std::memcmp(a, b, std::min(alen, blen));
  if (c != 0) return c < 0 ? -1 : 1;
  return Cmp(alen, blen);
}

// int64 against double without losing precision; NaN sorts below every number.
int CompareIntDouble(int64_t i, double d) {
  if (std::isnan(d)) return 1;
  // 2^63 is the first double above the int64 range, and -2^63 still lies inside it, hence >= here
  // and < below. Together the two checks keep the cast to int64 defined.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double t = std::trunc(d);
  int c = Cmp(i, static_cast<int64_t>(t));
  if (c != 0) return c;
  // The whole parts are equal, so the fraction decides. For 5 and 5.5 it is 0.5 and the result -1;
  // for -5 and -5.5 it is -0.5 and the result 1.
  return Cmp(0.0, d - t);
}

int CompareNumbers(const bson_value_t& a, const bson_value_t& b) {
  bool ai = a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64;
  bool bi = b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64;
  auto ival = [](const bson_value_t& v) {
    return v.value_type == BSON_TYPE_INT32 ? int64_t{v.value.v_int32} : v.value.v_int64;
  };
  // Two integers are compared as int64, since values beyond 2^53 could become equal as doubles.
  if (ai && bi) return Cmp(ival(a), ival(b));
  if (ai) return CompareIntDouble(ival(a), AsDouble(b));
  // The helper wants the integer first, so the operands are swapped and the sign is turned back.
  if (bi) return -CompareIntDouble(ival(b), AsDouble(a));
  double x = AsDouble(a), y = AsDouble(b);
  // Compares "is a number" flags: NaN against 1.0 is false against true, giving -1, and two NaNs
  // give 0.
  if (std::isnan(x) || std::isnan(y)) return Cmp(!std::isnan(x), !std::isnan(y));
  return Cmp(x, y);
}

int CompareDocs(const bson_value_t& a, const bson_value_t& b) {
  bson_iter_t ia, ib;
  if (!IterValue(a, &ia) || !IterValue(b, &ib)) return 0;
  while (true) {
    bool na = bson_iter_next(&ia), nb = bson_iter_next(&ib);
    // The side that ends first sorts first, so {a: 1} comes before {a: 1, b: 2}; if both end
    // together they are equal.
    if (!na || !nb) return Cmp(na, nb);
    const bson_value_t va = *bson_iter_value(&ia);
    const bson_value_t vb = *bson_iter_value(&ib);
    // Type is weighed before the field name: {a: "x"} sorts after {b: 1} because rank 15 is above
    // rank 10, although "a" precedes "b".
    int c = Cmp(CanonicalRank(va.value_type), CanonicalRank(vb.value_type));
    if (c != 0) return c;
    c = std::strcmp(bson_iter_key(&ia), bson_iter_key(&ib));
    if (c != 0) return c < 0 ? -1 : 1;
    c = Compare(va, vb);
    if (c != 0) return c;
  }
}

}  // namespace

int Compare(const bson_value_t& a, const bson_value_t& b) {
  int c = Cmp(CanonicalRank(a.value_type), CanonicalRank(b.value_type));
  if (c != 0) return c;
  // Equal ranks do not mean equal types: a may be an int32 and b a double. The branches for
  // numbers and for strings must therefore look at the type of both sides.
  switch (a.value_type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return CompareNumbers(a, b);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      // Strings and symbols live in different union members, so each side is read according to its
      // own type.
      auto str = [](const bson_value_t& v, size_t* len) {
        if (v.value_type == BSON_TYPE_UTF8) {
          *len = v.value.v_utf8.len;
          return static_cast<const char*>(v.value.v_utf8.str);
        }
        *len = v.value.v_symbol.len;
        return static_cast<const char*>(v.value.v_symbol.symbol);
      };
      size_t al, bl;
      const char* as = str(a, &al);
      const char* bs = str(b, &bl);
      return CompareBytes(as, al, bs, bl);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return CompareDocs(a, b);
    case BSON_TYPE_BINARY:
      // Length is compared first, then subtype, then content, so a shorter binary precedes a
      // longer one whatever its bytes are.
      if ((c = Cmp(a.value.v_binary.data_len, b.value.v_binary.data_len))) return c;
      if ((c = Cmp(int{a.value.v_binary.subtype}, int{b.value.v_binary.subtype}))) return c;
      return CompareBytes(a.value.v_binary.data, a.value.v_binary.data_len, b.value.v_binary.data,
                          b.value.v_binary.data_len);
    case BSON_TYPE_OID:
      return CompareBytes(a.value.v_oid.bytes, 12, b.value.v_oid.bytes, 12);
    case BSON_TYPE_BOOL:
      return Cmp(a.value.v_bool, b.value.v_bool);
    case BSON_TYPE_DATE_TIME:
      return Cmp(a.value.v_datetime, b.value.v_datetime);
    case BSON_TYPE_TIMESTAMP:
      // The increment only matters within the same second.
      if ((c = Cmp(a.value.v_timestamp.timestamp, b.value.v_timestamp.timestamp))) return c;
      return Cmp(a.value.v_timestamp.increment, b.value.v_timestamp.increment);
    case BSON_TYPE_REGEX:
      if ((c = std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex))) return c < 0 ? -1 : 1;
      c = std::strcmp(a.value.v_regex.options, b.value.v_regex.options);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    case BSON_TYPE_CODE:
      return CompareBytes(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code,
                          b.value.v_code.code_len);
    case BSON_TYPE_CODEWSCOPE:
      return CompareBytes(a.value.v_codewscope.code, a.value.v_codewscope.code_len, b.value.v_codewscope.code,
                          b.value.v_codewscope.code_len);
    case BSON_TYPE_DBPOINTER:
      if ((c = std::strcmp(a.value.v_dbpointer.collection, b.value.v_dbpointer.collection)))
        return c < 0 ? -1 : 1;
      return CompareBytes(a.value.v_dbpointer.oid.bytes, 12, b.value.v_dbpointer.oid.bytes, 12);
    default:
      return 0;  // null, undefined, minKey, maxKey
  }
}

std::string ValueText(const bson_value_t& v) {
  bson_t b = BSON_INITIALIZER;
  bson_append_value(&b, "v", 1, &v);
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&b, &len);
  std::string out = s ? std::string(s, len) : "";
  bson_free(s);
  bson_destroy(&b);
  // {"v" : X } -> X
  auto colon = out.find(':');
  // For { "v" : 5 } the colon is at 6 and the size is 11, so one character from position 8 is
  // kept: 5. The size check stops the unsigned subtraction from wrapping.
  if (colon != std::string::npos && out.size() >= colon + 4)
    out = out.substr(colon + 2, out.size() - colon - 4);
  return out;
}

// The result has at least one part: "" gives one empty part, "a.b" gives two, and "a..b" has an
// empty part in the middle.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.emplace_back(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool IsArrayIndex(std::string_view s, size_t* index) {
  // Nine digits fit into 32 bits, so the sum below cannot overflow. The next check refuses "01"
  // while still allowing "0".
  if (s.empty() || s.size() > 9) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  *index = n;
  return true;
}

namespace {

// Here i counts the path parts already used. Each branch that ends adds a leaf, and out is
// appended to without being cleared. The leaves borrow the memory of the root value.
void Walk(const bson_value_t& cur, const std::vector<std::string>& parts, size_t i, std::vector<Leaf>* out) {
  // A path that ends at an array yields the array as one leaf, not its elements.
  if (i == parts.size()) {
    out->push_back({cur, false});
    return;
  }
  const std::string& part = parts[i];
  bson_iter_t it;
  if (cur.value_type == BSON_TYPE_DOCUMENT) {
    if (IterValue(cur, &it) && bson_iter_find_w_len(&it, part.data(), static_cast<int>(part.size())))
      Walk(*bson_iter_value(&it), parts, i + 1, out);
    else
      out->push_back({{}, true});
    return;
  }
  if (cur.value_type == BSON_TYPE_ARRAY) {
    bool any = false;
    size_t index;
    // An array can be entered in two ways, and both may apply. For {a: [{"0": 5}]} and the path
    // a.0, the position gives the leaf {"0": 5} and the element's own field gives the leaf 5.
    if (IsArrayIndex(part, &index) && IterValue(cur, &it)) {
      size_t n = 0;
      while (bson_iter_next(&it)) {
        if (n++ == index) {
          Walk(*bson_iter_value(&it), parts, i + 1, out);
          any = true;
          break;
        }
      }
    }
    if (IterValue(cur, &it)) {
      while (bson_iter_next(&it)) {
        if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) continue;
        // Passes i unchanged, since stepping into an element uses up no path part. Arrays directly
        // inside arrays are skipped by the check above.
        Walk(*bson_iter_value(&it), parts, i, out);
        any = true;
      }
    }
    // Reached for an empty array or one of plain values, for instance [1, 2] with the part "b".
    if (!any) out->push_back({{}, true});
    return;
  }
  // A scalar with path parts left over has nothing below it.
  out->push_back({{}, true});
}

}  // namespace

void CollectLeaves(const bson_value_t& root, const std::vector<std::string>& parts, std::vector<Leaf>* out) {
  Walk(root, parts, 0, out);
}

// The name is matched whole, so dots in it are not split. The value returned borrows the
// document's bytes, and *out is not written when the field is absent.
bool FindField(const bson_value_t& doc, std::string_view name, bson_value_t* out) {
  bson_iter_t it;
  if (!IterValue(doc, &it) || !bson_iter_find_w_len(&it, name.data(), static_cast<int>(name.size())))
    return false;
  *out = *bson_iter_value(&it);
  return true;
}

bool FindField(const Doc& d, std::string_view name, bson_value_t* out) {
  return FindField(d.Value(), name, out);
}

std::string StringOr(const bson_value_t* v, std::string def) {
  // Built with the stored length, so zero bytes inside the string survive.
  if (v && v->value_type == BSON_TYPE_UTF8) return std::string(v->value.v_utf8.str, v->value.v_utf8.len);
  return def;
}

}  // namespace zerra::testing::mongo
