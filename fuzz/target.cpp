/*
 * Keeps the list of fuzz targets, which Registration objects fill during static initialisation and
 * Targets() hands to whoever runs them. The targets' bodies call the splitting and failing helpers
 * here.
 */
#include "fuzz/target.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zerra::fuzz {
namespace {

// A function-local static is built on first use, so a Registration in another source file may run
// before this file's statics exist.
std::vector<Target>& registry() {
  static std::vector<Target> targets;
  return targets;
}

}  // namespace

std::span<const Target> Targets() {
  return registry();
}

Registration::Registration(std::string_view name, Entry entry) {
  registry().push_back({std::string(name), entry});
}

std::vector<std::string_view> Split(std::string_view data, size_t max_parts) {
  std::vector<std::string_view> parts;
  // With max_parts 2, "a", "b" and "c" joined by NULs split into "a" and the rest, "b" NUL "c". A
  // limit of 0 or 1 returns the whole input as one piece.
  while (parts.size() + 1 < max_parts) {
    size_t nul = data.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  parts.push_back(data);
  return parts;
}

void Fail(std::string_view what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %.*s\n", file, line, static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace zerra::fuzz
