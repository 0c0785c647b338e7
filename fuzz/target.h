// A fuzz target: one entry point that takes arbitrary bytes and ends the process
// (abort) when an invariant breaks. The same entry serves libFuzzer in the clang
// build and the corpus replay test in the normal one.
//
//   ZERRA_FUZZ_TARGET(duration) {
//     std::chrono::nanoseconds d;
//     if (ParseDuration(data, d)) ...
//   }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerra::fuzz {

using Entry = void (*)(std::string_view data);

struct Target {
  std::string name;
  Entry entry;
};

// Every target linked into this program, in registration order.
std::span<const Target> Targets();

struct Registration {
  Registration(std::string_view name, Entry entry);
};

// The pieces of `data` between NUL bytes, at most `max_parts` (the last keeps
// the rest); always at least one.
std::vector<std::string_view> Split(std::string_view data, size_t max_parts);

// Prints what broke and aborts, so the fuzzer keeps the input and the replay test fails.
[[noreturn]] void Fail(std::string_view what, const char* file, int line);

}  // namespace zerra::fuzz

#define ZERRA_FUZZ_TARGET(name)                                                                      \
  static void ZerraFuzz_##name(std::string_view data);                                               \
  static const ::zerra::fuzz::Registration zerra_fuzz_registration_##name(#name, &ZerraFuzz_##name); \
  static void ZerraFuzz_##name([[maybe_unused]] std::string_view data)

// An invariant of a target; unlike assert it holds in every build.
#define ZERRA_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::zerra::fuzz::Fail("check failed: " #cond, __FILE__, __LINE__))
