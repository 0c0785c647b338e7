/*
 * Checks ConcurrentMap first on one thread, where each expectation builds on the state left by
 * earlier calls, then on eight threads that write separate keys, race for common ones and bump one
 * counter. The closing totals are exact, so a lost update would show.
 */
#include "base/cmap.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zerra {
namespace {

TEST(ConcurrentMap, Operations) {
  ConcurrentMap<std::string, int> m;
  EXPECT_FALSE(m.Get("a"));
  m.Set("a", 1);
  EXPECT_EQ(m.Get("a"), 1);
  EXPECT_FALSE(m.SetIfAbsent("a", 2));
  EXPECT_EQ(m.Get("a"), 1);
  EXPECT_TRUE(m.SetIfAbsent("b", 2));
  EXPECT_EQ(m.Count(), 2u);
  EXPECT_FALSE(m.SetIfPresent("c", 3));  // a removed (or never added) key stays absent
  EXPECT_FALSE(m.Has("c"));
  EXPECT_TRUE(m.SetIfPresent("b", 4));
  EXPECT_EQ(m.Get("b"), 4);
  EXPECT_FALSE(m.SetIfCurrent("b", 3, 5));  // changed since 3 was read
  EXPECT_FALSE(m.SetIfCurrent("c", 4, 5));  // absent keys stay absent
  EXPECT_FALSE(m.Has("c"));
  EXPECT_TRUE(m.SetIfCurrent("b", 4, 5));
  EXPECT_EQ(m.Get("b"), 5);
  m.Set("b", 2);
  // "a" still holds 1, so 11 is stored and returned; the first RemoveIf below therefore finds no 1
  // and removes nothing.
  EXPECT_EQ(m.Upsert("a", [](bool exists, const int* v) { return exists ? *v + 10 : 0; }), 11);
  EXPECT_FALSE(m.RemoveIf("a", [](bool, const int* v) { return v && *v == 1; }));
  EXPECT_TRUE(m.RemoveIf("a", [](bool, const int* v) { return v && *v == 11; }));
  EXPECT_EQ(m.Pop("b"), 2);
  EXPECT_FALSE(m.Remove("b"));
  EXPECT_TRUE(m.Empty());
}

TEST(ConcurrentMap, ManyThreads) {
  ConcurrentMap<int, int> m;
  constexpr int kThreads = 8, kPer = 5000;
  std::vector<std::jthread> ts;
  std::atomic<int> won{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // These keys run from 0 to 39999, clear of the contested -1 to -5000 and the counter at
        // -100000.
        m.Set(t * kPer + i, i);
        if (m.SetIfAbsent(-1 - i, t)) won++;  // every thread races for the same keys
        m.Upsert(-100000, [](bool e, const int* v) { return e ? *v + 1 : 1; });
        if (i % 500 == 0) (void)m.Items().size();
      }
    });
  }
  // Destroying the jthreads joins them, so the totals are read after the last write.
  ts.clear();
  // 40000 separate keys, 5000 contested ones and the counter make 45001.
  EXPECT_EQ(m.Count(), static_cast<size_t>(kThreads * kPer + kPer + 1));
  EXPECT_EQ(won.load(), kPer);
  EXPECT_EQ(m.Get(-100000), kThreads * kPer);
}

}  // namespace
}  // namespace zerra
