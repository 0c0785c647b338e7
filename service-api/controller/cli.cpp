/*
 * Looks up what the command line parsed for a flag and converts it on demand. Bool and Int go
 * through String, so they see the last value given, and an unknown flag reads as empty: false for
 * Bool, an error for Int.
 */
#include "service-api/controller/cli.h"

#include <charconv>

#include "base/printf.h"
#include "base/text.h"

namespace zerra::capi {

std::string CommandContext::String(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.empty()) return "";
  return it->second.back();
}

std::vector<std::string> CommandContext::List(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::vector<std::string>{} : it->second;
}

bool CommandContext::Bool(std::string_view name) const {
  const std::string v = ToLower(String(name));
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

Result<int64_t> CommandContext::Int(std::string_view name) const {
  const std::string v = String(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check refuses trailing text: for "12x" from_chars stops at the x without an error.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    return Fail(Errorf("flag %s: %q is not a whole number", name, v));
  return n;
}

}  // namespace zerra::capi
