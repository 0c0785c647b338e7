// How records reach a document store: the JSON form (every storable type) and the
// raw form (a BSON document, what the MongoDB backend stores as it is).
//
// A storable type is either MapRecord (text keys, any JSON value) or a record
// type that declares its fields once, with the JSON member name and the stored
// key of each, through a DocFields function found by argument-dependent lookup:
//
//   struct Link {
//     std::string ID;
//     int64_t Bandwidth = 0;
//     std::vector<LinkNode> NodePair;
//     friend constexpr auto DocFields(const Link*) {
//       return std::tuple{docdb::Field("ID", "id", &Link::ID),
//                         docdb::Field("Bandwidth", "bandwidth", &Link::Bandwidth),
//                         docdb::Field("NodePair", "nodepair", &Link::NodePair)};
//     }
//   };
//
// Field types: bool, integers, enums (as integers), floating point, std::string,
// zerra::Time, nlohmann::json, std::optional, std::vector, std::map with text
// keys, and declared records. Other types specialise FieldCodec<V> (ToJson,
// FromJson, AppendBson, FromBson).
//
// JSON form: members in field order (map keys ascending); an absent optional is
// null; a number without fraction is written as an integer. Decoding fills fields
// by JSON name, ignores unknown members and leaves missing ones as they are.
// Raw form: every field under its stored key; an absent optional is null; maps
// are documents, lists arrays, times date-times. Unknown keys ("_id") are ignored.
// Older stored forms still decode: whole numbers as int32, int64 or double (a value
// that does not fit its field is refused), times as RFC 3339 texts or, in JSON, as
// {"$date": ...}.
#pragma once

#include <bson/bson.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/err.h"
#include "base/timeval.h"

namespace zerra::docdb {

using MapRecord = std::map<std::string, nlohmann::json>;
using OrderedJson = nlohmann::ordered_json;

template <class T, class M>
struct FieldDef {
  std::string_view json;  // member name of the JSON form
  std::string_view key;   // key of the stored document
  M T::*member;
};

// A field whose JSON name is also its stored key.
template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member) {
  return {name, name, member};
}
template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view json, std::string_view key, M T::*member) {
  return {json, key, member};
}

template <class T>
concept DeclaredRecord = std::is_class_v<T> && requires(const T* p) {
  DocFields(p);
};

template <class T>
concept Storable = std::same_as<T, MapRecord> || DeclaredRecord<T>;

// A JSON number the way the store writes it: integral values as integers.
void SetNumber(OrderedJson& out, double v);
// A copy with members kept in order and numbers written as SetNumber does.
OrderedJson Canonical(const nlohmann::json& v);
OrderedJson Canonical(const OrderedJson& v);

namespace detail {

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};
template <class V>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};
template <class V>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

// Refuses a member name that starts with "$" or holds a NUL byte.
Err CheckMemberName(std::string_view textKind, std::string_view name);
Err KindError(std::string_view want, const nlohmann::json& got);
Err KindError(std::string_view want, const bson_iter_t& got);
Err FieldError(std::string_view name, const Err& cause);
Err IntegerFromJson(const nlohmann::json& in, int64_t lo, uint64_t hi, bool is_signed, int64_t& s,
                    uint64_t& u);
Err IntegerFromBson(const bson_iter_t& it, int64_t& out);
Err RangeError(int64_t n);
Err DoubleFromBson(const bson_iter_t& it, double& out);

bool AppendJsonBson(bson_t* doc, std::string_view key, const nlohmann::json& v);
Err JsonFromBson(const bson_iter_t& it, nlohmann::json& out);
bool AppendTimeBson(bson_t* doc, std::string_view key, const Time& t);
Err TimeFromBson(const bson_iter_t& it, Time& out);
Err TimeFromJson(const nlohmann::json& in, Time& out);

inline int KeyLen(std::string_view key) {
  return static_cast<int>(key.size());
}

// Appends `items` as a BSON array under `key`, each element through append(child, index key, item).
template <class Range, class F>
bool AppendArray(bson_t* doc, std::string_view key, const Range& items, F&& append) {
  bson_t child;
  if (!bson_append_array_begin(doc, key.data(), KeyLen(key), &child)) return false;
  bool ok = true;
  uint32_t i = 0;
  for (const auto& e : items) {
    const char* ik;
    char buf[16];
    size_t len = bson_uint32_to_string(i++, &ik, buf, sizeof buf);
    ok = ok && append(&child, std::string_view(ik, len), e);
  }
  return bson_append_array_end(doc, &child) && ok;
}

}  // namespace detail

template <class V>
struct FieldCodec;

// Dispatch over the built-in field types; FieldCodec<V> specialisations win.
template <class V>
struct FieldCodec {
  static void ToJson(const V& v, OrderedJson& out) {
    if constexpr (std::is_same_v<V, bool>) {
      out = v;
    } else if constexpr (std::is_enum_v<V>) {
      out = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<V>) {
      out = v;
    } else if constexpr (std::is_floating_point_v<V>) {
      SetNumber(out, static_cast<double>(v));
    } else if constexpr (std::is_same_v<V, std::string>) {
      out = v;
    } else if constexpr (std::is_same_v<V, Time>) {
      out = v.RFC3339Nano();
    } else if constexpr (std::is_same_v<V, nlohmann::json> || std::is_same_v<V, OrderedJson>) {
      out = Canonical(v);
    } else if constexpr (detail::IsOptional<V>::value) {
      if (v) {
        FieldCodec<typename V::value_type>::ToJson(*v, out);
      } else {
        out = nullptr;
      }
    } else if constexpr (detail::IsVector<V>::value) {
      out = OrderedJson::array();
      for (const auto& e : v) FieldCodec<typename V::value_type>::ToJson(e, out.emplace_back());
    } else if constexpr (detail::IsTextMap<V>::value) {
      out = OrderedJson::object();
      for (const auto& [k, e] : v) FieldCodec<typename V::mapped_type>::ToJson(e, out[k]);
    } else if constexpr (DeclaredRecord<V>) {
      out = OrderedJson::object();
      std::apply(
          [&](const auto&... f) {
            (FieldCodec<MemberType<decltype(f)>>::ToJson(v.*f.member, out[std::string(f.json)]), ...);
          },
          DocFields(static_cast<const V*>(nullptr)));
    } else {
      static_assert(sizeof(V) == 0,
                    "docdb: this field type cannot be stored; specialise zerra::docdb::FieldCodec");
    }
  }

  // `in` is never null here for non-optional types: a null leaves the field as it is.
  static Err FromJson(const nlohmann::json& in, V& out) {
    if constexpr (std::is_same_v<V, bool>) {
      if (!in.is_boolean()) return detail::KindError("bool", in);
      out = in.get<bool>();
    } else if constexpr (std::is_enum_v<V>) {
      using U = std::underlying_type_t<V>;
      U n{};
      if (Err e = FieldCodec<U>::FromJson(in, n)) return e;
      out = static_cast<V>(n);
    } else if constexpr (std::is_integral_v<V>) {
      int64_t s = 0;
      uint64_t u = 0;
      if constexpr (std::is_signed_v<V>) {
        if (Err e = detail::IntegerFromJson(in, std::numeric_limits<V>::min(),
                                            static_cast<uint64_t>(std::numeric_limits<V>::max()), true, s, u))
          return e;
        out = static_cast<V>(s);
      } else {
        if (Err e = detail::IntegerFromJson(in, 0, std::numeric_limits<V>::max(), false, s, u)) return e;
        out = static_cast<V>(u);
      }
    } else if constexpr (std::is_floating_point_v<V>) {
      if (!in.is_number()) return detail::KindError("number", in);
      out = in.get<V>();
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (!in.is_string()) return detail::KindError("string", in);
      out = in.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<V, Time>) {
      return detail::TimeFromJson(in, out);
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
      out = in;
    } else if constexpr (std::is_same_v<V, OrderedJson>) {
      out = OrderedJson(in);
    } else if constexpr (detail::IsOptional<V>::value) {
      if (in.is_null()) {
        out.reset();
        return {};
      }
      typename V::value_type inner{};
      if (Err e = FieldCodec<typename V::value_type>::FromJson(in, inner)) return e;
      out = std::move(inner);
    } else if constexpr (detail::IsVector<V>::value) {
      if (!in.is_array()) return detail::KindError("array", in);
      V list;
      list.reserve(in.size());
      for (const auto& e : in) {
        typename V::value_type item{};
        if (!e.is_null())
          if (Err err = FieldCodec<typename V::value_type>::FromJson(e, item)) return err;
        list.push_back(std::move(item));
      }
      out = std::move(list);
    } else if constexpr (detail::IsTextMap<V>::value) {
      if (!in.is_object()) return detail::KindError("object", in);
      V map;
      for (const auto& [k, e] : in.items()) {
        typename V::mapped_type item{};
        if (!e.is_null())
          if (Err err = FieldCodec<typename V::mapped_type>::FromJson(e, item))
            return detail::FieldError(k, err);
        map.emplace(k, std::move(item));
      }
      out = std::move(map);
    } else if constexpr (DeclaredRecord<V>) {
      if (!in.is_object()) return detail::KindError("object", in);
      Err err;
      std::apply([&](const auto&... f) { (void)((err = FromJsonMember(in, f, out)) || ...); },
                 DocFields(static_cast<const V*>(nullptr)));
      return err;
    } else {
      static_assert(sizeof(V) == 0,
                    "docdb: this field type cannot be stored; specialise zerra::docdb::FieldCodec");
    }
    return {};
  }

  // False when libbson refuses (document too large, key with a NUL byte).
  static bool AppendBson(bson_t* doc, std::string_view key, const V& v) {
    const char* k = key.data();
    const int n = detail::KeyLen(key);
    if constexpr (std::is_same_v<V, bool>) {
      return bson_append_bool(doc, k, n, v);
    } else if constexpr (std::is_enum_v<V>) {
      return FieldCodec<std::underlying_type_t<V>>::AppendBson(doc, key,
                                                               static_cast<std::underlying_type_t<V>>(v));
    } else if constexpr (std::is_integral_v<V>) {
      if constexpr (sizeof(V) < 8 && (std::is_signed_v<V> || sizeof(V) < 4))
        return bson_append_int32(doc, k, n, static_cast<int32_t>(v));
      else
        return bson_append_int64(doc, k, n, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<V>) {
      return bson_append_double(doc, k, n, static_cast<double>(v));
    } else if constexpr (std::is_same_v<V, std::string>) {
      return bson_append_utf8(doc, k, n, v.data(), static_cast<int>(v.size()));
    } else if constexpr (std::is_same_v<V, Time>) {
      return detail::AppendTimeBson(doc, key, v);
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
      return detail::AppendJsonBson(doc, key, v);
    } else if constexpr (std::is_same_v<V, OrderedJson>) {
      return detail::AppendJsonBson(doc, key, nlohmann::json(v));
    } else if constexpr (detail::IsOptional<V>::value) {
      if (!v) return bson_append_null(doc, k, n);
      return FieldCodec<typename V::value_type>::AppendBson(doc, key, *v);
    } else if constexpr (detail::IsVector<V>::value) {
      return detail::AppendArray(doc, key, v, FieldCodec<typename V::value_type>::AppendBson);
    } else if constexpr (detail::IsTextMap<V>::value) {
      bson_t child;
      if (!bson_append_document_begin(doc, k, n, &child)) return false;
      bool ok = true;
      for (const auto& [mk, e] : v) ok = ok && FieldCodec<typename V::mapped_type>::AppendBson(&child, mk, e);
      return bson_append_document_end(doc, &child) && ok;
    } else if constexpr (DeclaredRecord<V>) {
      bson_t child;
      if (!bson_append_document_begin(doc, k, n, &child)) return false;
      bool ok = AppendFields(&child, v);
      return bson_append_document_end(doc, &child) && ok;
    } else {
      static_assert(sizeof(V) == 0,
                    "docdb: this field type cannot be stored; specialise zerra::docdb::FieldCodec");
    }
  }

  // `it` is never BSON null here for non-optional types: a null leaves the field as it is.
  static Err FromBson(const bson_iter_t& it, V& out) {
    if constexpr (std::is_same_v<V, bool>) {
      if (!BSON_ITER_HOLDS_BOOL(&it)) return detail::KindError("bool", it);
      out = bson_iter_bool(&it);
    } else if constexpr (std::is_enum_v<V>) {
      using U = std::underlying_type_t<V>;
      U n{};
      if (Err e = FieldCodec<U>::FromBson(it, n)) return e;
      out = static_cast<V>(n);
    } else if constexpr (std::is_integral_v<V>) {
      int64_t n = 0;
      if (Err e = detail::IntegerFromBson(it, n)) return e;
      // 64-bit unsigned values travel as int64 and come back by the same conversion.
      if constexpr (!(std::is_unsigned_v<V> && sizeof(V) == 8))
        if (!std::in_range<V>(n)) return detail::RangeError(n);
      out = static_cast<V>(n);
    } else if constexpr (std::is_floating_point_v<V>) {
      double d = 0;
      if (Err e = detail::DoubleFromBson(it, d)) return e;
      out = static_cast<V>(d);
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (!BSON_ITER_HOLDS_UTF8(&it)) return detail::KindError("string", it);
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      out.assign(s, len);
    } else if constexpr (std::is_same_v<V, Time>) {
      return detail::TimeFromBson(it, out);
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
      return detail::JsonFromBson(it, out);
    } else if constexpr (std::is_same_v<V, OrderedJson>) {
      nlohmann::json j;
      if (Err e = detail::JsonFromBson(it, j)) return e;
      out = OrderedJson(j);
    } else if constexpr (detail::IsOptional<V>::value) {
      if (BSON_ITER_HOLDS_NULL(&it) || BSON_ITER_HOLDS_UNDEFINED(&it)) {
        out.reset();
        return {};
      }
      typename V::value_type inner{};
      if (Err e = FieldCodec<typename V::value_type>::FromBson(it, inner)) return e;
      out = std::move(inner);
    } else if constexpr (detail::IsVector<V>::value) {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) return detail::KindError("array", it);
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return detail::KindError("array", it);
      V list;
      while (bson_iter_next(&child)) {
        typename V::value_type item{};
        if (!BSON_ITER_HOLDS_NULL(&child))
          if (Err err = FieldCodec<typename V::value_type>::FromBson(child, item)) return err;
        list.push_back(std::move(item));
      }
      if (child.err_off) return Err::New("corrupt BSON array");
      out = std::move(list);
    } else if constexpr (detail::IsTextMap<V>::value) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return detail::KindError("document", it);
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return detail::KindError("document", it);
      V map;
      while (bson_iter_next(&child)) {
        typename V::mapped_type item{};
        std::string key(bson_iter_key(&child), bson_iter_key_len(&child));
        if (!BSON_ITER_HOLDS_NULL(&child))
          if (Err err = FieldCodec<typename V::mapped_type>::FromBson(child, item))
            return detail::FieldError(key, err);
        map.insert_or_assign(std::move(key), std::move(item));
      }
      if (child.err_off) return Err::New("corrupt BSON document");
      out = std::move(map);
    } else if constexpr (DeclaredRecord<V>) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return detail::KindError("document", it);
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return detail::KindError("document", it);
      return FieldsFromBson(child, out);
    } else {
      static_assert(sizeof(V) == 0,
                    "docdb: this field type cannot be stored; specialise zerra::docdb::FieldCodec");
    }
    return {};
  }

  // Helpers for declared records (also used for the top level of a record).
  template <class F>
  using MemberType = std::remove_cvref_t<decltype(std::declval<V&>().*(std::declval<F>().member))>;

  template <class F>
  static Err FromJsonMember(const nlohmann::json& obj, const F& f, V& out) {
    auto found = obj.find(f.json);
    if (found == obj.end()) return {};
    using M = MemberType<const F&>;
    if (found->is_null()) {
      if constexpr (detail::IsOptional<M>::value) (out.*f.member).reset();
      return {};
    }
    if (Err e = FieldCodec<M>::FromJson(*found, out.*f.member)) return detail::FieldError(f.json, e);
    return {};
  }

  static bool AppendFields(bson_t* doc, const V& v) {
    return std::apply(
        [&](const auto&... f) {
          return (FieldCodec<MemberType<decltype(f)>>::AppendBson(doc, f.key, v.*f.member) && ...);
        },
        DocFields(static_cast<const V*>(nullptr)));
  }

  // Walks a document's members; each member whose key names a field fills it.
  static Err FieldsFromBson(bson_iter_t& it, V& out) {
    const auto fields = DocFields(static_cast<const V*>(nullptr));
    while (bson_iter_next(&it)) {
      std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      Err err;
      std::apply(
          [&](const auto&... f) { (void)((f.key == key && (err = FieldFromBson(it, f, out), true)) || ...); },
          fields);
      if (err) return err;
    }
    if (it.err_off) return Err::New("corrupt BSON document");
    return {};
  }

  template <class F>
  static Err FieldFromBson(const bson_iter_t& it, const F& f, V& out) {
    using M = MemberType<const F&>;
    if (BSON_ITER_HOLDS_NULL(&it) || BSON_ITER_HOLDS_UNDEFINED(&it)) {
      if constexpr (detail::IsOptional<M>::value) (out.*f.member).reset();
      return {};
    }
    if (Err e = FieldCodec<M>::FromBson(it, out.*f.member)) return detail::FieldError(f.key, e);
    return {};
  }
};

// The JSON form of a record.
template <Storable T>
Result<std::string> EncodeJson(const T& record);
// The raw form: the bytes of the record's BSON document.
template <Storable T>
Result<std::string> EncodeRaw(const T& record);
template <Storable T>
Result<T> DecodeJson(std::string_view text);
template <Storable T>
Result<T> DecodeRaw(std::string_view bytes);

// Texts and values handed to the store are bounded before anything recurses over them.
inline constexpr int kMaxDepth = 100;

// Parses a text handed to the store. Nesting deeper than kMaxDepth and integers
// outside the 64-bit range are refused before the parser sees the text.
Result<nlohmann::json> ParseText(std::string_view text);
Result<OrderedJson> ParseTextOrdered(std::string_view text);

// Refuses member names that start with "$" or hold a NUL byte, at any depth: update
// and array texts must not smuggle operators in below their top level.
Err CheckMemberNames(std::string_view textKind, const nlohmann::json& v);
Err CheckMemberNames(std::string_view textKind, const OrderedJson& v);

namespace detail {
std::string Dump(const OrderedJson& v);
Result<nlohmann::json> ParseObject(std::string_view text);
// Refuses a value nested deeper than kMaxDepth (values built in memory, not parsed here).
Err CheckDepth(const nlohmann::json& v);
Result<std::string> FinishBson(bson_t* doc, bool ok);
Result<bson_iter_t> IterRaw(std::string_view bytes, bson_t* holder);

template <Storable T>
Err CheckRecordDepth(const T& record) {
  if constexpr (std::same_as<T, MapRecord>) {
    for (const auto& [k, v] : record)
      if (Err e = CheckDepth(v)) return FieldError(k, e);
  }
  return {};
}

}  // namespace detail

template <Storable T>
Result<std::string> EncodeJson(const T& record) {
  if (Err e = detail::CheckRecordDepth(record)) return Fail(e);
  OrderedJson out;
  FieldCodec<T>::ToJson(record, out);
  return detail::Dump(out);
}

template <Storable T>
Result<std::string> EncodeRaw(const T& record) {
  if (Err e = detail::CheckRecordDepth(record)) return Fail(e);
  bson_t doc = BSON_INITIALIZER;
  bool ok;
  if constexpr (DeclaredRecord<T>) {
    ok = FieldCodec<T>::AppendFields(&doc, record);
  } else {
    ok = true;
    for (const auto& [k, v] : record) ok = ok && detail::AppendJsonBson(&doc, k, v);
  }
  return detail::FinishBson(&doc, ok);
}

template <Storable T>
Result<T> DecodeJson(std::string_view text) {
  auto parsed = detail::ParseObject(text);
  if (!parsed) return Fail(parsed.error());
  T out{};
  if (Err e = FieldCodec<T>::FromJson(*parsed, out)) return Fail(e);
  return out;
}

template <Storable T>
Result<T> DecodeRaw(std::string_view bytes) {
  bson_t holder;
  auto it = detail::IterRaw(bytes, &holder);
  if (!it) return Fail(it.error());
  T out{};
  if constexpr (DeclaredRecord<T>) {
    if (Err e = FieldCodec<T>::FieldsFromBson(*it, out)) return Fail(e);
  } else {
    while (bson_iter_next(&*it)) {
      nlohmann::json v;
      if (Err e = detail::JsonFromBson(*it, v)) return Fail(e);
      out.insert_or_assign(std::string(bson_iter_key(&*it), bson_iter_key_len(&*it)), std::move(v));
    }
    if (it->err_off) return Fail(Err::New("corrupt BSON document"));
  }
  return out;
}

// A record handed to a backend, encoded on demand in the form the backend stores.
class RecordView {
 public:
  template <Storable T>
  explicit RecordView(const T& record) : record_(&record), ops_(&kOps<T>) {}

  Result<std::string> Json() const { return ops_->json(record_); }
  Result<std::string> Raw() const { return ops_->raw(record_); }

 private:
  struct Ops {
    Result<std::string> (*json)(const void*);
    Result<std::string> (*raw)(const void*);
  };
  template <Storable T>
  static constexpr Ops kOps{[](const void* r) { return EncodeJson(*static_cast<const T*>(r)); },
                            [](const void* r) { return EncodeRaw(*static_cast<const T*>(r)); }};

  const void* record_;
  const Ops* ops_;
};

}  // namespace zerra::docdb
