/*
 * Runs insertions and removals against the two-level map and then checks what is left. The
 * concurrent tests hold their threads at a latch to start them together, and join them before
 * reading. The single-threaded test checks that an inner map outlives its last entry and is used
 * again.
 */
#include "controller/utils/nested_cmap.h"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zerra::utils {
namespace {

TEST(NestedCMap, ConcurrentFirstInsertionsKeepOneInnerMap) {
  // Every writer races to create the same few outer keys; no inner entry may be lost
  // to an inner map that another writer replaced.
  constexpr int kWriters = 8, kPerWriter = 500, kOuter = 4;
  for (int round = 0; round < 10; ++round) {
    NestedCMap<std::string> pairs;
    std::latch start(kWriters);
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerWriter; ++i) {
          const std::string peer = std::to_string(w) + "-" + std::to_string(i);
          // Peer names differ between writers, so no two writes share an inner key, while i % 4
          // sends each writer to all four outer keys.
          SetNestedCMap(pairs, "node" + std::to_string(i % kOuter), peer, "link-" + peer);
        }
      });
    // Destroying a jthread joins it, so the counts below see finished writers: 8 * 500 = 4000
    // inner entries.
    writers.clear();
    ASSERT_EQ(pairs.Count(), size_t{kOuter});
    size_t inner_total = 0;
    pairs.ForEach([&](const std::string&, const auto& inner) { inner_total += inner->Count(); });
    ASSERT_EQ(inner_total, size_t{kWriters * kPerWriter}) << "round " << round;
    // 5 % 4 is 1, so peer 3-5 was stored under node1.
    EXPECT_EQ((*pairs.Get("node1"))->Get("3-5"), "link-3-5");
  }
}

TEST(NestedCMap, EmptiedInnerMapStaysAndIsReused) {
  NestedCMap<std::string> pairs;
  SetNestedCMap(pairs, "a", "b", std::string("l1"));
  auto inner = *pairs.Get("a");
  RemoveNestedCMap(pairs, "a", "b");
  RemoveNestedCMap(pairs, "a", "missing");
  RemoveNestedCMap(pairs, "nobody", "b");
  ASSERT_TRUE(pairs.Has("a"));
  EXPECT_TRUE((*pairs.Get("a"))->Empty());
  EXPECT_FALSE(pairs.Has("nobody"));

  SetNestedCMap(pairs, "a", "c", std::string("l2"));
  // Compares pointers: the same inner map object is back in use, not an equal new one.
  EXPECT_EQ(*pairs.Get("a"), inner);
  EXPECT_EQ(inner->Get("c"), "l2");

  SetNestedCMap(pairs, "a", "c", std::string("l3"));
  EXPECT_EQ(inner->Get("c"), "l3");
}

TEST(NestedCMap, ConcurrentSetAndRemove) {
  NestedCMap<int> m;
  std::latch start(2);
  std::jthread adder([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 2000; ++i) SetNestedCMap(m, "x", std::to_string(i), i);
  });
  std::jthread remover([&] {
    start.arrive_and_wait();
    // A removal may run before its key is added, or before the inner map exists, so whether an
    // even key remains is left open.
    for (int i = 0; i < 2000; i += 2) RemoveNestedCMap(m, "x", std::to_string(i));
  });
  adder.join();
  remover.join();
  // Odd keys were never removed.
  for (int i = 1; i < 2000; i += 2) ASSERT_EQ((*m.Get("x"))->Get(std::to_string(i)), i);
}

}  // namespace
}  // namespace zerra::utils
