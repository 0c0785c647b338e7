/*
 * Drives the lanes with tasks that block until the test opens their key, so running and waiting
 * counts can be checked while they hold still. Keys is shared by the test and the pool's threads
 * under its own mutex and records what ran and what was refused. The tests open the key of each
 * started task before they wait for the pool to stop.
 */
#include "base/keyed_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually_test_util.h"

namespace zerra {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Tasks that block until their key is opened; records the order they ran in and
// the most of one key inside at once.
struct Keys {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> open;
  std::map<std::string, int> inside, most;
  std::vector<std::string> ran;
  int refused = 0;

  KeyedLanes::Task Task(const std::string& key, std::string name) {
    return [this, key, name](bool run) {
      std::unique_lock lk(mu);
      if (!run) {
        ++refused;
        return;
      }
      // Counts itself before taking the maximum, so a single task gives 1.
      most[key] = std::max(most[key], ++inside[key]);
      ran.push_back(name);
      // Waiting releases the mutex, which lets other tasks enter and be counted. A key not yet
      // opened reads as false.
      cv.wait(lk, [&] { return open[key]; });
      --inside[key];
    };
  }
  void Open(const std::string& key) {
    std::lock_guard g(mu);
    open[key] = true;
    cv.notify_all();
  }
  size_t Ran() {
    std::lock_guard g(mu);
    return ran.size();
  }
};

// The weight bound counts a key's tasks running and waiting, lets a lone heavy task
// in, is the key's own, and frees what an ended task held.
TEST(KeyedLanes, AKeyIsRefusedPastItsWeightUnlessItHasNoTask) {
  WorkerPool pool({.min_threads = 2, .max_threads = 2});
  KeyedLanes lanes(pool, {.in_flight = 1, .queued = 64, .weight = 100});
  Keys keys;
  ASSERT_TRUE(lanes.Submit("a", keys.Task("a", "a0"), 500)) << "a key without tasks takes any weight";
  EXPECT_FALSE(lanes.Submit("a", keys.Task("a", "a1"), 0)) << "the running task alone is past the bound";
  ASSERT_TRUE(lanes.Submit("b", keys.Task("b", "b0"), 60));
  ASSERT_TRUE(lanes.Submit("b", keys.Task("b", "b1"), 40)) << "up to the bound";
  // 60 and 40 make exactly 100, which is allowed; one more makes 101.
  EXPECT_FALSE(lanes.Submit("b", keys.Task("b", "b2"), 1)) << "one past it";
  keys.Open("a");
  // Polled because the lane is retired only after the task has returned, a moment after the key
  // opens.
  ASSERT_TRUE(Eventually([&] { return lanes.Running("a") == 0; }));
  ASSERT_TRUE(lanes.Submit("a", keys.Task("a", "a2"), 100)) << "the ended task's weight is free again";
  keys.Open("b");
  // The four are a0, a2, b0 and b1; the refused a1 and b2 never run.
  ASSERT_TRUE(Eventually([&] { return keys.Ran() == 4 && lanes.Running("b") == 0; }));
  EXPECT_TRUE(lanes.Submit("b", keys.Task("b", "b3"), 100));
  ASSERT_TRUE(Eventually([&] { return keys.Ran() == 5; }));
  pool.Stop();
}

TEST(KeyedLanes, ABlockedKeyWaitsBehindItselfOnlyAndIsRefusedPastItsQueue) {
  WorkerPool pool({.min_threads = 4, .max_threads = 4});
  KeyedLanes lanes(pool, {.in_flight = 2, .queued = 3});
  Keys keys;
  // Two running and three waiting make five, so a sixth is refused.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lanes.Submit("a", keys.Task("a", "a" + std::to_string(i))));
  EXPECT_FALSE(lanes.Submit("a", keys.Task("a", "a-extra"))) << "past the queue bound";
  ASSERT_TRUE(Eventually([&] { return keys.Ran() == 2; }));
  EXPECT_EQ(lanes.Running("a"), 2u);
  EXPECT_EQ(lanes.Waiting("a"), 3u);

  // The other threads stay free for other keys.
  ASSERT_TRUE(lanes.Submit("b", keys.Task("b", "b0")));
  ASSERT_TRUE(lanes.Submit("c", keys.Task("c", "c0")));
  // a0, a1, b0 and c0 now hold all four threads, while three tasks of "a" wait without one.
  EXPECT_TRUE(Eventually([&] { return keys.Ran() == 4; }));
  keys.Open("b");
  keys.Open("c");

  keys.Open("a");
  ASSERT_TRUE(Eventually([&] { return keys.Ran() == 7 && lanes.Running("a") == 0; }));
  pool.Stop();
  EXPECT_EQ(keys.most["a"], 2);
  std::vector<std::string> order;
  for (const auto& name : keys.ran)
    if (name[0] == 'a') order.push_back(name);
  // Started in order, two at a time: each ran, whichever of a pair entered first.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
  EXPECT_EQ(lanes.Waiting("a"), 0u);
}

TEST(KeyedLanes, TasksThePoolRefusesAreToldSo) {
  WorkerPool pool({.min_threads = 1, .max_threads = 1});
  KeyedLanes lanes(pool, {.in_flight = 1, .queued = 8});
  Keys keys;
  ASSERT_TRUE(lanes.Submit("a", keys.Task("a", "a0")));
  ASSERT_TRUE(Eventually([&] { return keys.Ran() == 1; }));
  // a0 holds the only thread, so these three stay in the lane and have not reached the pool.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(lanes.Submit("a", keys.Task("a", "a" + std::to_string(i))));
  std::thread stopper([&] { pool.Stop(); });
  // The key may open only once the pool refuses work; before that, the pool could still accept a1
  // and run it.
  ASSERT_TRUE(Eventually([&] { return !pool.Submit([] {}); })) << "the stop has begun";
  keys.Open("a");
  stopper.join();
  EXPECT_EQ(keys.Ran(), 1u);
  EXPECT_EQ(keys.refused, 3);
  // Submit reports that the lane took the task, not that it will run. The pool's refusal reaches
  // the task within this call, so the count is 4 right after it.
  EXPECT_TRUE(lanes.Submit("b", keys.Task("b", "b0")));
  EXPECT_EQ(keys.refused, 4);
  EXPECT_EQ(lanes.Running("a"), 0u);
}

}  // namespace
}  // namespace zerra
