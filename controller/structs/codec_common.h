// Pieces the record codecs share: what kind of value a field holds, the path of the
// field being read (for error texts), and reading whole numbers leniently (stored
// documents outlive program versions: a number may come back as int32, int64 or a
// whole double).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/err.h"
#include "common/printf.h"
#include "common/timeval.h"
#include "controller/structs/fields.h"

namespace zerra::structs::codec {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

// "an integer", "a list", ...: what a field of type T expects, for error texts.
template <class T>
constexpr std::string_view Want() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a text";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (Integer<T>)
    return "an integer";
  else if constexpr (std::is_floating_point_v<T>)
    return "a number";
  else if constexpr (std::is_same_v<T, Time>)
    return "a date";
  else if constexpr (IsOptional<T>::value)
    return Want<typename T::value_type>();
  else if constexpr (IsVector<T>::value || IsArray<T>::value)
    return "a list";
  else
    return "a document";
}

// The dotted path of the field being read: "services.dns.state", "nodepair.1.nodeid".
class Path {
 public:
  void Push(std::string_view key) { parts_.emplace_back(key); }
  void Push(size_t index) { parts_.push_back(std::to_string(index)); }
  void Pop() { parts_.pop_back(); }

  Err Mismatch(std::string_view want, std::string_view got) const {
    return Errorf("%s: expected %s, got %s", Where(), want, got);
  }
  Err Failed(std::string_view what) const { return Errorf("%s: %s", Where(), what); }

 private:
  std::string Where() const {
    if (parts_.empty()) return "document";
    std::string out;
    for (const auto& p : parts_) out += (out.empty() ? "" : ".") + p;
    return out;
  }
  std::vector<std::string> parts_;
};

template <Integer T>
using IntOf = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;

// Stores v in out when it fits the field's integer type.
template <Integer T>
bool StoreInt(int64_t v, T& out) {
  using I = IntOf<T>;
  if constexpr (std::is_unsigned_v<I>) {
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<I>::max()) return false;
  } else {
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return false;
  }
  out = static_cast<T>(static_cast<I>(v));
  return true;
}

template <Integer T>
bool StoreUnsigned(uint64_t v, T& out) {
  using I = IntOf<T>;
  if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
  out = static_cast<T>(static_cast<I>(v));
  return true;
}

// A double counts as an integer only when it is whole.
template <Integer T>
bool StoreWholeDouble(double d, T& out) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d >= 18446744073709551616.0) return false;
  if (d >= 9223372036854775808.0) return StoreUnsigned(static_cast<uint64_t>(d), out);
  if (d < -9223372036854775808.0) return false;
  return StoreInt(static_cast<int64_t>(d), out);
}

// Dates are stored with millisecond precision.
inline Time TimeFromUnixMilli(int64_t ms) {
  return Time::FromUnix(ms / 1000, (ms % 1000) * 1'000'000);
}

}  // namespace zerra::structs::codec
