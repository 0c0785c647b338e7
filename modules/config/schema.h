// Field tables: how a configuration record is read from raw data.
//
// C++ records carry no field names at run time, so each record type lists its
// fields once, beside its declaration:
//
//   struct Lock {
//     int WaitingTimeRaw = 0;
//     Duration WaitingTime{};  // computed from WaitingTimeRaw
//     bool operator==(const Lock&) const = default;
//     static const config::Fields<Lock>& ConfigFields();
//   };
//
//   const config::Fields<Lock>& Lock::ConfigFields() {
//     static const config::Fields<Lock> f{
//         {"waiting_time", &Lock::WaitingTimeRaw, "10"},  // key, member, default text
//         config::Resolved(&Lock::WaitingTime),
//     };
//     return f;
//   }
//
// The key is the field's `conf` name, or else the field's own name as written
// ("Expiration"). The kind follows from the member's type: bool, integers of 8 to
// 64 bits, float, double, std::string, a record with its own table, an optional
// record (std::optional<R> or config::Optional<R>, the latter for recursive
// types), std::vector<E> and std::map<std::string, E>. Resolved fields are computed
// by the record's owner and left alone by the loader.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/err.h"
#include "modules/config/value.h"

namespace zerra::config {

enum class FieldKind { kBool, kInt, kUint, kFloat, kText, kRecord, kOptionalRecord, kList, kMap, kOther };

struct FieldInfo;
using Schema = std::vector<FieldInfo>;
using SchemaFn = const Schema& (*)();

struct FieldInfo {
  std::string key;  // empty for a resolved field
  std::string def;  // default text; empty means none
  FieldKind kind = FieldKind::kOther;
  // The table of a record, of an optional record, or of a list's record elements.
  SchemaFn nested = nullptr;
  // Checks a default text against the field's type ("" when it fits).
  Err (*check_default)(std::string_view text) = nullptr;
  // Converts a raw value into the member of the record at `rec`; `path` names the
  // value in errors ("api.grpc_c", "service[1].name").
  std::function<Err(void* rec, const Value& v, const std::string& path)> decode;
};

template <class T>
class Fields;

template <class T>
concept Record = std::is_class_v<T> && requires {
  { T::ConfigFields() } -> std::same_as<const Fields<T>&>;
};

// An optional nested record with value semantics (copies are deep, == compares
// contents) that, unlike std::optional, may name its own enclosing type.
template <class R>
class Optional {
 public:
  Optional() = default;
  Optional(const R& r) : p_(std::make_unique<R>(r)) {}
  Optional(const Optional& o) : p_(o.p_ ? std::make_unique<R>(*o.p_) : nullptr) {}
  Optional(Optional&&) noexcept = default;
  Optional& operator=(const Optional& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<R>(*o.p_) : nullptr;
    return *this;
  }
  Optional& operator=(Optional&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  R& operator*() { return *p_; }
  const R& operator*() const { return *p_; }
  R* operator->() { return p_.get(); }
  const R* operator->() const { return p_.get(); }
  R& emplace() { return *(p_ = std::make_unique<R>()); }
  void reset() { p_.reset(); }

  friend bool operator==(const Optional& a, const Optional& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<R> p_;
};

namespace detail {

// Weak conversions of single raw values (see Convert below).
Err ToBool(const Value& v, bool& out, const std::string& path);
Err ToInt(const Value& v, int64_t min, int64_t max, int64_t& out, const std::string& path);
Err ToUint(const Value& v, uint64_t max, uint64_t& out, const std::string& path);
Err ToFloat(const Value& v, bool single, double& out, const std::string& path);
Err ToText(const Value& v, std::string& out, const std::string& path);
// The map a record, an optional record or a map field is filled from: a map, or an
// empty list standing for an empty map. Fails naming the expected kind otherwise.
Err AsMapFor(const Value& v, const Map*& out, std::string_view want, const std::string& path);
// The elements a list field is filled from: a list, an empty map (no elements) or
// a single value (one element, placed in `single`).
Err AsListFor(const Value& v, const List*& out, List& single, const std::string& path);

// Default-text checks.
Err CheckBool(std::string_view text);
Err CheckInt(std::string_view text, int64_t min, int64_t max);
Err CheckUint(std::string_view text, uint64_t max);
Err CheckFloat(std::string_view text, bool single);

// Fills the record at `rec` from `m` following its table.
Err DecodeRecord(const Schema& schema, void* rec, const Map& m, const std::string& path);

std::string ElemPath(const std::string& path, size_t i);
std::string KeyPath(const std::string& path, std::string_view key);

template <class X>
struct IsStdOptional : std::false_type {};
template <class X>
struct IsStdOptional<std::optional<X>> : std::true_type {
  using type = X;
};
template <class X>
struct IsBoxed : std::false_type {};
template <class X>
struct IsBoxed<Optional<X>> : std::true_type {
  using type = X;
};
template <class X>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {
  using type = X;
};
template <class X>
struct IsStringMap : std::false_type {};
template <class X, class C, class A>
struct IsStringMap<std::map<std::string, X, C, A>> : std::true_type {
  using type = X;
};

template <class R>
const Schema& SchemaOf();

// The record type behind an optional record, or void.
template <class M>
struct OptionalRecordOf {
  using type = void;
};
template <class R>
requires Record<R>
struct OptionalRecordOf<std::optional<R>> {
  using type = R;
};
template <class R>
struct OptionalRecordOf<Optional<R>> {
  using type = R;
};

template <class M>
constexpr FieldKind KindOf() {
  if constexpr (std::same_as<M, bool>)
    return FieldKind::kBool;
  else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>)
    return FieldKind::kInt;
  else if constexpr (std::is_integral_v<M>)
    return FieldKind::kUint;
  else if constexpr (std::is_floating_point_v<M>)
    return FieldKind::kFloat;
  else if constexpr (std::same_as<M, std::string>)
    return FieldKind::kText;
  else if constexpr (Record<M>)
    return FieldKind::kRecord;
  else if constexpr (!std::is_void_v<typename OptionalRecordOf<M>::type>)
    return FieldKind::kOptionalRecord;
  else if constexpr (IsVector<M>::value)
    return FieldKind::kList;
  else if constexpr (IsStringMap<M>::value)
    return FieldKind::kMap;
  else if constexpr (IsStdOptional<M>::value)
    return KindOf<typename IsStdOptional<M>::type>();
  else
    return FieldKind::kOther;
}

// The table the defaults pass follows into a field: its record's, or its list's records'.
template <class M>
constexpr SchemaFn NestedOf() {
  if constexpr (Record<M>)
    return &SchemaOf<M>;
  else if constexpr (!std::is_void_v<typename OptionalRecordOf<M>::type>)
    return &SchemaOf<typename OptionalRecordOf<M>::type>;
  else if constexpr (IsVector<M>::value) {
    using E = typename IsVector<M>::type;
    if constexpr (Record<E> || !std::is_void_v<typename OptionalRecordOf<E>::type>)
      return NestedOf<E>();
    else
      return nullptr;
  } else
    return nullptr;
}

template <class M>
Err CheckDefault(std::string_view text) {
  if constexpr (IsStdOptional<M>::value) {
    return CheckDefault<typename IsStdOptional<M>::type>(text);
  } else if constexpr (std::same_as<M, bool>) {
    return CheckBool(text);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    return CheckInt(text, std::numeric_limits<M>::min(), std::numeric_limits<M>::max());
  } else if constexpr (std::is_integral_v<M>) {
    return CheckUint(text, std::numeric_limits<M>::max());
  } else if constexpr (std::is_floating_point_v<M>) {
    return CheckFloat(text, sizeof(M) == sizeof(float));
  } else {
    return Err();
  }
}

// Converts one raw value into a member of type M. A null value is never passed in
// for a field (the field keeps its value); null list or map elements become zero.
template <class M>
Err Convert(const Value& v, M& out, const std::string& path) {
  if constexpr (std::same_as<M, bool>) {
    return ToBool(v, out, path);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t x = 0;
    if (auto e = ToInt(v, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), x, path)) return e;
    out = static_cast<M>(x);
    return Err();
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t x = 0;
    if (auto e = ToUint(v, std::numeric_limits<M>::max(), x, path)) return e;
    out = static_cast<M>(x);
    return Err();
  } else if constexpr (std::is_floating_point_v<M>) {
    double x = 0;
    if (auto e = ToFloat(v, sizeof(M) == sizeof(float), x, path)) return e;
    out = static_cast<M>(x);
    return Err();
  } else if constexpr (std::same_as<M, std::string>) {
    return ToText(v, out, path);
  } else if constexpr (Record<M>) {
    const Map* m = nullptr;
    if (auto e = AsMapFor(v, m, "record", path)) return e;
    return DecodeRecord(SchemaOf<M>(), &out, *m, path);
  } else if constexpr (IsStdOptional<M>::value || IsBoxed<M>::value) {
    if (v.IsNull()) return Err();
    if (!out.has_value()) out.emplace();
    return Convert(v, *out, path);
  } else if constexpr (IsVector<M>::value) {
    const List* list = nullptr;
    List single;
    if (auto e = AsListFor(v, list, single, path)) return e;
    M result;
    result.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      typename IsVector<M>::type elem{};
      if (!(*list)[i].IsNull())
        if (auto e = Convert((*list)[i], elem, ElemPath(path, i))) return e;
      result.push_back(std::move(elem));
    }
    out = std::move(result);
    return Err();
  } else if constexpr (IsStringMap<M>::value) {
    const Map* m = nullptr;
    if (auto e = AsMapFor(v, m, "map", path)) return e;
    M result;
    for (const auto& [k, x] : *m) {
      typename IsStringMap<M>::type elem{};
      if (!x.IsNull())
        if (auto e = Convert(x, elem, KeyPath(path, k))) return e;
      result.emplace(k, std::move(elem));
    }
    out = std::move(result);
    return Err();
  } else {
    static_assert(sizeof(M) == 0,
                  "this member type cannot be read from a file: list it with config::Resolved");
  }
}

}  // namespace detail

struct ResolvedField {};

// One entry of a record's field table.
template <class T>
struct Field {
  // `member` may belong to a base of T, so related records can share their fields.
  template <class M, class B>
  requires std::is_base_of_v<B, T> Field(std::string key, M B::*member, std::string def = {}) {
    info.key = std::move(key);
    info.def = std::move(def);
    info.kind = detail::KindOf<M>();
    info.nested = detail::NestedOf<M>();
    info.check_default = &detail::CheckDefault<M>;
    info.decode = [member](void* rec, const Value& v, const std::string& path) {
      return detail::Convert(v, static_cast<T*>(rec)->*member, path);
    };
  }
  Field(ResolvedField) {}

  FieldInfo info;
};

// A field the record computes itself from its other fields: listed in the table,
// never read from a file.
template <class M, class B>
ResolvedField Resolved(M B::*) {
  return {};
}

// The field table of record type T, in declaration order.
template <class T>
class Fields {
 public:
  Fields(std::initializer_list<Field<T>> fields) {
    for (const auto& f : fields) schema_.push_back(f.info);
  }
  explicit Fields(const std::vector<Field<T>>& fields) {
    for (const auto& f : fields) schema_.push_back(f.info);
  }
  const Schema& schema() const { return schema_; }

 private:
  Schema schema_;
};

namespace detail {
template <class R>
const Schema& SchemaOf() {
  return R::ConfigFields().schema();
}
}  // namespace detail

// The defaults pass over raw data `m` for a record with table `schema`, starting at
// `depth`; `create_optional` says whether missing optional records get a map.
Err ProcessDefaults(const Schema& schema, Map& m, int depth, bool create_optional);

// Fills `target` from raw data. Defaults go into `work`, a copy: the caller's
// data is never changed.
template <Record T>
Err Decode(Map work, T& target) {
  const Schema& schema = T::ConfigFields().schema();
  if (auto e = ProcessDefaults(schema, work, 1, true)) return e;
  return detail::DecodeRecord(schema, &target, work, "");
}

// The same from any raw value: a map, or null standing for an empty map.
template <Record T>
Err Decode(const Value& input, T& target) {
  if (!input.IsNull() && !input.IsMap()) return Err::New("input data is not a compatible map");
  return Decode(input.IsMap() ? input.AsMap() : Map{}, target);
}

}  // namespace zerra::config
