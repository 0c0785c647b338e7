// printf-style formatting for the system's message templates, which are kept
// verbatim in the code ("node %s not found", "invalid UUID (got %d bytes)").
//
// Verbs: %s text, %d integer, %v plain value, %q double-quoted escaped text,
// %w an error's text (Errorf keeps the error reachable), %f float (6 decimals by
// default), %x/%X hexadecimal, %t boolean, %% a percent sign. Flags "-", "0", "+",
// " ", "#", widths and precisions work as in printf ("%-5s", "%.2f", "%08x").
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/err.h"

namespace zerra {

std::string FormatDuration(std::chrono::nanoseconds d);

namespace fmtdetail {

struct Arg {
  enum class Kind { kNil, kString, kInt, kUint, kFloat, kBool, kErr, kPointer, kList };
  Kind kind = Kind::kNil;
  std::string text;     // kString
  bool formed = false;  // kString from a value's text form (a duration, String()): not a text to Sprint
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Err err;
  const void* p = nullptr;
  std::vector<Arg> list;
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Iterable = requires(const T& t) {
  std::begin(t);
  std::end(t);
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kString;
    a.text.assign(1, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return a;
    }
    a.kind = Arg::Kind::kString;
    a.text = std::string(std::string_view(v));
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, Err>) {
    if (v) {
      a.kind = Arg::Kind::kErr;
      a.err = v;
    }
  } else if constexpr (IsDuration<D>::value) {
    a.kind = Arg::Kind::kString;
    a.formed = true;
    a.text = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (IsOptional<D>::value) {
    if (v) return MakeArg(*v);
  } else if constexpr (HasString<D>) {
    a.kind = Arg::Kind::kString;
    a.formed = true;
    a.text = v.String();
  } else if constexpr (Iterable<D>) {
    a.kind = Arg::Kind::kList;
    for (const auto& x : v) a.list.push_back(MakeArg(x));
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = v ? Arg::Kind::kPointer : Arg::Kind::kNil;
    a.p = static_cast<const void*>(v);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it a String() member");
  }
  return a;
}

std::string Format(std::string_view format, std::span<const Arg> args);
std::string Join(std::span<const Arg> args);
Err Errorf(std::string_view format, std::span<const Arg> args);

}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  return fmtdetail::Format(format, std::span(list, sizeof...(A)));
}

// The values' plain forms (as %v) joined; a space goes between two neighbouring
// values only when neither is a text: Sprint("id", 7, 8, "x") == "id7 8x".
template <class... A>
std::string Sprint(const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  return fmtdetail::Join(std::span(list, sizeof...(A)));
}

// An error with the formatted text; every %w argument stays reachable for Is/As.
template <class... A>
Err Errorf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  return fmtdetail::Errorf(format, std::span(list, sizeof...(A)));
}

// The shortest text that reads back as the same double, as "%v" prints it
// (exponent form below 1e-4 and from 1e6 on: 1e+06, 1.5e-05).
std::string FormatFloat(double v);

}  // namespace zerra
