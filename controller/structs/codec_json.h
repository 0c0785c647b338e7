// The JSON form of the records: lower-case keys as stored, times as RFC 3339 texts,
// absent records as null, empty lists and maps as [] and {}. Reading is lenient:
// whole numbers in any numeric form, times as RFC 3339 texts or {"$date": ...},
// null as empty, keys in any letter case, unknown keys ignored.
//
//   json::Value doc = structs::ToJson(node);
//   Result<structs::Node> back = structs::FromJson<structs::Node>(doc);
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "controller/structs/codec_common.h"

namespace zerra::structs {
namespace codec {

// Picks the JSON form from T at compile time and calls itself for nested values. Unlike the BSON
// writer it has no error return, so a uint64_t above the int64 range is written as it is.
template <class T>
json::Value EncodeJson(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_enum_v<T>) {
    // Enums go out as their number, which the Integer branch of JsonReader reads back.
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.RFC3339Nano();
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeJson(*v) : json::Value(nullptr);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    // Starting from array() makes an empty list come out as [], where a default Value would be
    // null.
    auto out = json::Value::array();
    for (const auto& e : v) out.push_back(EncodeJson(e));
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    auto out = json::Value::object();
    for (const auto& [k, e] : v) out[k] = EncodeJson(e);
    return out;
  } else {
    static_assert(Described<T>, "no JSON form for this type");
    auto out = json::Value::object();
    ForEachField<T>([&](const auto& f) { out[std::string(f.key)] = EncodeJson(v.*f.member); });
    return out;
  }
}

std::string_view JsonKind(const json::Value& v);
// RFC 3339 text, {"$date": milliseconds | RFC 3339 text | {"$numberLong": "..."}}.
Result<Time> JsonTime(const json::Value& v);

// Read and ReadAt call each other down the document while path_ holds the keys leading to the
// current value. A failed Read may leave its target partly filled; FromJson then returns only the
// error.
class JsonReader {
 public:
  template <class T>
  Err Read(const json::Value& v, T& out) {
    if (v.is_null()) {
      out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Mismatch<T>(v);
      out = v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return Mismatch<T>(v);
      out = v.get<bool>();
    } else if constexpr (Integer<T>) {
      // The unsigned test must come first, because is_number_integer is also true for unsigned
      // values. Read as int64_t, 9223372036854775808 would turn negative and be refused even for a
      // uint64_t field.
      bool ok = v.is_number_unsigned()  ? StoreUnsigned(v.get<uint64_t>(), out)
                : v.is_number_integer() ? StoreInt(v.get<int64_t>(), out)
                : v.is_number_float()   ? StoreWholeDouble(v.get<double>(), out)
                                        : false;
      if (!ok)
        return v.is_number() ? path_.Failed(Sprintf("%s does not fit the field", v.dump())) : Mismatch<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return Mismatch<T>(v);
      out = static_cast<T>(v.get<double>());
    } else if constexpr (std::is_same_v<T, Time>) {
      auto t = JsonTime(v);
      if (!t) return path_.Failed(t.error().Message());
      out = *t;
    } else if constexpr (IsOptional<T>::value) {
      // Null has already returned, so the optional is engaged only for a real value, which is read
      // under the same path entry.
      return Read(v, out.emplace());
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Mismatch<T>(v);
      out.clear();
      out.resize(v.size());
      for (size_t i = 0; i < v.size(); ++i)
        if (Err err = ReadAt(i, v[i], out[i])) return err;
    } else if constexpr (IsArray<T>::value) {
      if (!v.is_array()) return Mismatch<T>(v);
      // Checked up front, so an overlong list fails before any entry is read. A shorter one passes
      // and leaves the remaining places at their defaults.
      if (v.size() > out.size())
        return path_.Failed(Sprintf("expected at most %d entries, got %d", out.size(), v.size()));
      out = T{};
      for (size_t i = 0; i < v.size(); ++i)
        if (Err err = ReadAt(i, v[i], out[i])) return err;
    } else if constexpr (IsTextMap<T>::value) {
      if (!v.is_object()) return Mismatch<T>(v);
      out.clear();
      for (const auto& [k, e] : v.items())
        if (Err err = ReadAt(k, e, out[k])) return err;
    } else {
      static_assert(Described<T>, "no JSON form for this type");
      if (!v.is_object()) return Mismatch<T>(v);
      // Fields whose key is missing from the document keep the defaults set here.
      out = T{};
      for (const auto& [k, e] : v.items())
        if (Err err = ReadField(k, e, out)) return err;
    }
    return {};
  }

 private:
  template <class T>
  Err Mismatch(const json::Value& v) const {
    return path_.Mismatch(Want<T>(), JsonKind(v));
  }

  template <class K, class T>
  Err ReadAt(const K& key, const json::Value& v, T& out) {
    path_.Push(key);
    Err err = Read(v, out);
    path_.Pop();
    return err;
  }

  // The field stored under `key` (letter case aside); unknown keys are skipped.
  template <class T>
  Err ReadField(const std::string& key, const json::Value& v, T& out) {
    Err err;
    bool done = false;
    auto try_field = [&](const auto& f, bool exact) {
      if (done || !(exact ? f.key == key : EqualFold(f.key, key))) return;
      done = true;
      // The path gets the field's own spelling, so a wrong value stored under "NAME" is reported
      // for "name".
      err = ReadAt(f.key, v, out.*f.member);
    };
    ForEachField<T>([&](const auto& f) { try_field(f, true); });
    // Runs after the exact pass, so letter case is ignored only for a key no field matches
    // exactly. If a document holds both "name" and "NAME", both reach the same field and the one
    // visited last wins.
    ForEachField<T>([&](const auto& f) { try_field(f, false); });
    // A key that matched no field leaves err empty, which is how unknown keys are skipped.
    return err;
  }

  codec::Path path_;
};

}  // namespace codec

// Defined in the header, so any Described type can be used without being listed, unlike the BSON
// functions.
template <codec::Described T>
json::Value ToJson(const T& record) {
  return codec::EncodeJson(record);
}

template <codec::Described T>
Result<T> FromJson(const json::Value& doc) {
  T out;
  codec::JsonReader reader;
  if (Err err = reader.Read(doc, out)) return Fail(Errorf("decode %s: %w", codec::Describe<T>::name, err));
  return out;
}

// Text that doesn't parse and a document that doesn't fit the record both give an error that
// starts with "decode" and the record's name.
template <codec::Described T>
Result<T> FromJsonText(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(Errorf("decode %s: %w", codec::Describe<T>::name, doc.error()));
  return FromJson<T>(*doc);
}

}  // namespace zerra::structs
