/*
 * Turns records into BSON documents and back with libbson. Both directions walk a record's field
 * table through ForEachField and choose the BSON form of a value from its C++ type at compile
 * time, recursing into optionals, lists, maps and nested records. Writer and reader each keep a
 * Path, pushed before a value is handled and popped after it, so an error raised deep inside names
 * its place. ToBson and FromBson manage the libbson document around that walk.
 */
#include "controller/structs/codec_bson.h"

#include <bson/bson.h>

#include <cstring>

#include "common/text.h"
#include "controller/structs/codec_common.h"

namespace zerra::structs {
namespace codec {
namespace {

// Null and undefined have no case of their own because Read deals with them before it can report a
// mismatch.
std::string_view BsonKind(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_UTF8:
      return "a text";
    case BSON_TYPE_BOOL:
      return "a boolean";
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return "an integer";
    case BSON_TYPE_DOUBLE:
      return "a number";
    case BSON_TYPE_DATE_TIME:
      return "a date";
    case BSON_TYPE_ARRAY:
      return "a list";
    case BSON_TYPE_DOCUMENT:
      return "a document";
    case BSON_TYPE_BINARY:
      return "binary data";
    case BSON_TYPE_OID:
      return "an object id";
    case BSON_TYPE_DECIMAL128:
      return "a decimal";
    default:
      return "an unsupported value";
  }
}

class BsonWriter {
 public:
  template <class T>
  Err Append(bson_t* doc, std::string_view key, const T& v) {
    path_.Push(key);
    // An error text is built inside AppendValue while the key is still on the path; popping
    // afterwards, also on failure, keeps the path right for the next sibling.
    Err err = AppendValue(doc, key, v);
    path_.Pop();
    return err;
  }

  template <class T>
  Err AppendFields(bson_t* doc, const T& v) {
    Err err;
    ForEachField<T>([&](const auto& f) {
      if (!err) err = Append(doc, f.key, v.*f.member);
    });
    return err;
  }

 private:
  template <class T>
  Err AppendValue(bson_t* doc, std::string_view key, const T& v) {
    const char* k = key.data();
    const int len = static_cast<int>(key.size());
    bool ok = true;
    if constexpr (std::is_same_v<T, std::string>) {
      ok = bson_append_utf8(doc, k, len, v.data(), static_cast<int>(v.size()));
    } else if constexpr (std::is_same_v<T, bool>) {
      ok = bson_append_bool(doc, k, len, v);
    } else if constexpr (Integer<T>) {
      using I = IntOf<T>;
      // Signed types of up to four bytes become int32. Unsigned ones go to int64 whatever their
      // size: a uint32_t of 4294967295 would turn negative as an int32.
      if constexpr (sizeof(I) <= 4 && std::is_signed_v<I>) {
        ok = bson_append_int32(doc, k, len, static_cast<int32_t>(v));
      } else {
        // BSON's int64 is signed, so a uint64_t of 9223372036854775808 is refused here; the cast
        // below would store it as a negative number.
        if constexpr (std::is_unsigned_v<I>)
          if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX))
            return path_.Failed(Sprintf("%d is too large to store", v));
        ok = bson_append_int64(doc, k, len, static_cast<int64_t>(v));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      ok = bson_append_double(doc, k, len, static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Time>) {
      ok = bson_append_date_time(doc, k, len, v.UnixMilli());
    } else if constexpr (IsOptional<T>::value) {
      if (!v) {
        ok = bson_append_null(doc, k, len);
      } else {
        // Calls AppendValue and not Append because the key is already on the path; otherwise an
        // error would name it twice, as in "location.location".
        return AppendValue(doc, key, *v);
      }
    } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
      bson_t child;
      if (!bson_append_array_begin(doc, k, len, &child)) return Refused(key);
      Err err;
      for (size_t i = 0; i < v.size() && !err; ++i) {
        char buf[16];
        const char* index = nullptr;
        // BSON arrays are documents keyed "0", "1" and so on. The helper may point index at a
        // constant string and leave buf untouched, so the key must be taken from index.
        size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &index, buf, sizeof buf);
        err = Append(&child, std::string_view(index, n), v[i]);
      }
      // The child is closed even when an entry failed, because libbson allows no other use of the
      // parent until the matching end call.
      ok = bson_append_array_end(doc, &child);
      if (err) return err;
    } else if constexpr (IsTextMap<T>::value) {
      bson_t child;
      if (!bson_append_document_begin(doc, k, len, &child)) return Refused(key);
      Err err;
      for (auto it = v.begin(); it != v.end() && !err; ++it) err = Append(&child, it->first, it->second);
      ok = bson_append_document_end(doc, &child);
      if (err) return err;
    } else {
      static_assert(Described<T>, "no BSON form for this type");
      bson_t child;
      if (!bson_append_document_begin(doc, k, len, &child)) return Refused(key);
      Err err = AppendFields(&child, v);
      ok = bson_append_document_end(doc, &child);
      if (err) return err;
    }
    return ok ? Err{} : Refused(key);
  }

  Err Refused(std::string_view key) const {
    return path_.Failed(Sprintf("cannot be stored under the key %q", key));
  }

  Path path_;
};

class BsonReader {
 public:
  template <class T>
  Err Read(const bson_iter_t* it, T& out) {
    const bson_type_t type = bson_iter_type(it);
    // Null resets the target whatever its type: a number becomes 0, a list becomes empty, an
    // optional loses its value.
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
      out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (type != BSON_TYPE_UTF8) return Mismatch<T>(type);
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      out.assign(s, len);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (type != BSON_TYPE_BOOL) return Mismatch<T>(type);
      out = bson_iter_bool(it);
    } else if constexpr (Integer<T>) {
      // A stored double 8.0 gives 8, while 2.5 fails StoreWholeDouble and an int32 of 300 fails
      // StoreInt for a uint8_t field.
      bool ok = type == BSON_TYPE_INT32    ? StoreInt(bson_iter_int32(it), out)
                : type == BSON_TYPE_INT64  ? StoreInt(bson_iter_int64(it), out)
                : type == BSON_TYPE_DOUBLE ? StoreWholeDouble(bson_iter_double(it), out)
                                           : false;
      if (!ok) {
        if (type == BSON_TYPE_INT32 || type == BSON_TYPE_INT64 || type == BSON_TYPE_DOUBLE)
          return path_.Failed("the number does not fit the field");
        return Mismatch<T>(type);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (type == BSON_TYPE_DOUBLE)
        out = static_cast<T>(bson_iter_double(it));
      else if (type == BSON_TYPE_INT32)
        out = static_cast<T>(bson_iter_int32(it));
      else if (type == BSON_TYPE_INT64)
        out = static_cast<T>(bson_iter_int64(it));
      else
        return Mismatch<T>(type);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (type == BSON_TYPE_DATE_TIME) {
        out = TimeFromUnixMilli(bson_iter_date_time(it));
      } else if (type == BSON_TYPE_UTF8) {
        auto t = Time::ParseRFC3339(bson_iter_utf8(it, nullptr));
        if (!t) return path_.Failed(t.error().Message());
        out = *t;
      } else {
        return Mismatch<T>(type);
      }
    } else if constexpr (IsOptional<T>::value) {
      // The inner value is read under the same path entry. Null has returned above, so it never
      // leaves an optional engaged.
      return Read(it, out.emplace());
    } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
      bson_iter_t child;
      if (type != BSON_TYPE_ARRAY || !bson_iter_recurse(it, &child)) return Mismatch<T>(type);
      out = T{};
      for (size_t i = 0; bson_iter_next(&child); ++i) {
        if constexpr (IsVector<T>::value) {
          out.emplace_back();
        } else if (i >= out.size()) {
          // With two places, the third entry arrives as i = 2 and fails. No index has been pushed
          // yet, so the error names the list itself.
          return path_.Failed(Sprintf("expected at most %d entries", out.size()));
        }
        if (Err err = ReadAt(i, &child, out[i])) return err;
      }
    } else if constexpr (IsTextMap<T>::value) {
      bson_iter_t child;
      if (type != BSON_TYPE_DOCUMENT || !bson_iter_recurse(it, &child)) return Mismatch<T>(type);
      out.clear();
      while (bson_iter_next(&child)) {
        std::string key = bson_iter_key(&child);
        // If a key occurs twice, operator[] finds the same entry and the later value replaces the
        // earlier one.
        if (Err err = ReadAt(key, &child, out[key])) return err;
      }
    } else {
      static_assert(Described<T>, "no BSON form for this type");
      bson_iter_t child;
      if (type != BSON_TYPE_DOCUMENT || !bson_iter_recurse(it, &child)) return Mismatch<T>(type);
      return ReadFields(&child, out);
    }
    return {};
  }

  // Reads the fields of a record from an iterator placed before its first key.
  template <class T>
  Err ReadFields(bson_iter_t* it, T& out) {
    out = T{};
    while (bson_iter_next(it)) {
      std::string_view key = bson_iter_key(it);
      Err err;
      bool done = false;
      auto try_field = [&](const auto& f, bool exact) {
        if (done || !(exact ? f.key == key : EqualFold(f.key, key))) return;
        done = true;
        err = ReadAt(f.key, it, out.*f.member);
      };
      // Exact matches are tried over all fields before letter case is ignored, so of two fields
      // that differ only in case the exact one wins. Once done is set, the second pass can't read
      // the value again.
      ForEachField<T>([&](const auto& f) { try_field(f, true); });
      ForEachField<T>([&](const auto& f) { try_field(f, false); });
      if (err) return err;
    }
    return {};
  }

 private:
  template <class T>
  Err Mismatch(bson_type_t type) const {
    return path_.Mismatch(Want<T>(), BsonKind(type));
  }

  template <class K, class T>
  Err ReadAt(const K& key, const bson_iter_t* it, T& out) {
    path_.Push(key);
    Err err = Read(it, out);
    path_.Pop();
    return err;
  }

  Path path_;
};

}  // namespace
}  // namespace codec

template <codec::Described T>
Result<std::vector<uint8_t>> ToBson(const T& record) {
  bson_t doc = BSON_INITIALIZER;
  // Frees the document on the error return as well as on success, after the returned vector has
  // taken its copy of the bytes.
  struct Destroy {
    bson_t* doc;
    ~Destroy() { bson_destroy(doc); }
  } destroy{&doc};
  codec::BsonWriter writer;
  if (Err err = writer.AppendFields(&doc, record))
    return Fail(Errorf("encode %s: %w", codec::Describe<T>::name, err));
  const uint8_t* data = bson_get_data(&doc);
  return std::vector<uint8_t>(data, data + doc.len);
}

template <codec::Described T>
Result<T> FromBson(std::span<const uint8_t> document) {
  bson_t doc;
  size_t bad_offset = 0;
  // bson_init_static borrows the caller's bytes, so there is nothing to destroy, but they must
  // stay alive until decoding ends. It fails unless the length written in the document equals the
  // span's size, which also rules out an empty span. The structure is validated before the
  // iterators walk it.
  if (!bson_init_static(&doc, document.data(), document.size()) ||
      !bson_validate(&doc, BSON_VALIDATE_NONE, &bad_offset))
    return Fail(Errorf("decode %s: malformed BSON document", codec::Describe<T>::name));
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc))
    return Fail(Errorf("decode %s: malformed BSON document", codec::Describe<T>::name));
  T out;
  codec::BsonReader reader;
  if (Err err = reader.ReadFields(&it, out))
    return Fail(Errorf("decode %s: %w", codec::Describe<T>::name, err));
  return out;
}

// The templates are defined only in this source, so a record type must be listed in
// ZERRA_BSON_RECORDS; callers using an unlisted type would compile but not link.
#define ZERRA_BSON_INSTANTIATE(T)                                   \
  template Result<std::vector<uint8_t>> ToBson<T>(const T& record); \
  template Result<T> FromBson<T>(std::span<const uint8_t> document);
ZERRA_BSON_RECORDS(ZERRA_BSON_INSTANTIATE)
#undef ZERRA_BSON_INSTANTIATE

}  // namespace zerra::structs
