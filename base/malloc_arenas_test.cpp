/*
 * Checks the arena count chosen from core count and environment values, which are passed in as
 * plain arguments, and that destroying a trimmer does not wait out its period.
 */
#include "base/malloc_arenas.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zerra {
namespace {

TEST(MallocArenas, OnePerCoreUnlessTheOperatorChoseACount) {
  struct Case {
    unsigned cores;
    const char* arenaMax;
    const char* tunables;
    int want;
  };
  // An empty MALLOC_ARENA_MAX counts as unset, and tunables that set something else, such as
  // tcache_count, still leave one arena per core.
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

// Shutdown must not wait for the next pass.
TEST(MallocTrimmer, StopsAtOnceWhateverItsPeriod) {
  // With a one-hour period, a destructor that slept until the next pass would far overrun the
  // ten-second bound.
  const auto start = std::chrono::steady_clock::now();
  { MallocTrimmer trimmer(std::chrono::hours(1)); }
  { MallocTrimmer trimmer(std::chrono::milliseconds(1)); std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zerra
