/*
 * Tests how the pool grows, shrinks, queues and stops. Gate keeps tasks inside, so thread and
 * queue counts stand still while they are read, and Eventually waits for the threads to get that
 * far. The gate must be opened before Stop or the pool's destructor runs, as both wait for running
 * tasks to end.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/eventually_test_util.h"

namespace zerra {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Tasks that stay inside until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside = 0, most = 0;

  void Enter() {
    int now = ++inside;
    // Raises most to now unless it is already as high. A failed exchange reloads m, so the loop
    // also ends once another thread has stored an equal or larger count.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    --inside;
  }
  void Open() {
    std::lock_guard lk(mu);
    // Set under mu, so a task between its check and its sleep cannot miss the wake-up; one that
    // enters later passes straight through.
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, GrowsOnDemandUpToTheBoundThenQueues) {
  WorkerPool pool({.min_threads = 1, .max_threads = 8});
  Gate gate;
  std::latch done(12);
  for (int i = 0; i < 12; i++)
    EXPECT_TRUE(pool.Submit([&] {
      gate.Enter();
      done.count_down();
    }));
  ASSERT_TRUE(Eventually([&] { return gate.inside == 8; })) << "every blocked task gets its own thread";
  EXPECT_EQ(pool.Threads(), 8u);
  EXPECT_EQ(pool.Queued(), 4u);
  gate.Open();
  done.wait();
  EXPECT_EQ(gate.most, 8);
}

TEST(WorkerPool, ThreadsAboveTheMinimumEndWhenIdle) {
  FakeClock clock;
  WorkerPool pool({.min_threads = 2, .max_threads = 6, .idle_timeout = 30s}, clock);
  Gate gate;
  for (int i = 0; i < 6; i++) pool.Submit([&] { gate.Enter(); });
  ASSERT_TRUE(Eventually([&] { return gate.inside == 6; }));
  gate.Open();
  clock.BlockUntilWaiters(6);  // all idle with more than the minimum alive: each waits on the clock
  clock.Advance(29s);
  EXPECT_EQ(pool.Threads(), 6u);
  // Brings the idle time to 30s, so the four threads above the minimum of 2 end.
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == 2; }));

  std::latch ran(1);
  pool.Submit([&] { ran.count_down(); });
  ran.wait();
}

TEST(WorkerPool, SubmitNeverBlocksAndAThrowingTaskKeepsItsThread) {
  WorkerPool pool({.min_threads = 0, .max_threads = 1});
  Gate gate;
  pool.Submit([&] { gate.Enter(); });
  ASSERT_TRUE(Eventually([&] { return gate.inside == 1; }));
  // Runs on the only thread ahead of the 1000 tasks below, so the exception must not stop that
  // thread from taking them.
  pool.Submit([] { throw std::runtime_error("boom"); });
  std::atomic<int> ran = 0;
  for (int i = 0; i < 1000; i++) pool.Submit([&] { ran++; });  // all queued behind the blocked one
  EXPECT_EQ(pool.Queued(), 1001u);
  EXPECT_EQ(pool.Threads(), 1u);
  gate.Open();
  pool.Stop();
  EXPECT_EQ(ran, 1000) << "Stop runs what was queued";
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Submit([&] { ran++; }));
}

TEST(WorkerPool, StopWithNothingToDoAndDestructionJoin) {
  for (size_t min : {0u, 3u}) {
    WorkerPool pool({.min_threads = min, .max_threads = 4});
    EXPECT_EQ(pool.Threads(), min);
    pool.Stop();
    pool.Stop();
    EXPECT_EQ(pool.Threads(), 0u);
  }
  std::atomic<int> ran = 0;
  {
    // The destructor at the end of this block runs what is queued and joins the threads, so the
    // count is final below.
    WorkerPool pool({.max_threads = 3});
    for (int i = 0; i < 100; i++) pool.Submit([&] { ran++; });
  }
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace zerra
