#include "base/malloc_arenas.h"

#include <gtest/gtest.h>

namespace zerra {
namespace {

TEST(MallocArenas, OnePerCoreUnlessTheOperatorChoseACount) {
  struct Case {
    unsigned cores;
    const char* arenaMax;
    const char* tunables;
    int want;
  };
  const Case cases[] = {
      {8, nullptr, nullptr, 8},
      {0, nullptr, nullptr, 1},  // core count unknown
      {8, "", nullptr, 8},
      {8, "32", nullptr, 0},
      {8, nullptr, "glibc.malloc.arena_max=2", 0},
      {8, nullptr, "glibc.malloc.check=0:glibc.malloc.arena_max=16", 0},
      {8, nullptr, "glibc.malloc.tcache_count=0", 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MallocArenasToSet(c.cores, c.arenaMax, c.tunables), c.want)
        << c.cores << " cores, MALLOC_ARENA_MAX " << (c.arenaMax ? c.arenaMax : "unset") << ", GLIBC_TUNABLES "
        << (c.tunables ? c.tunables : "unset");
}

}  // namespace
}  // namespace zerra
