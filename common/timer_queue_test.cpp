// The timer queue on the fake clock: order, periodic re-arming, cancellation, and
// one thread however many entries wait.
#include "common/timer_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace zerra::common {
namespace {

using namespace std::chrono_literals;

// What the callbacks did, in order, and a way to wait for it.
class Ran {
 public:
  TimerQueue::Callback Note(std::string what) {
    return [this, what] {
      std::lock_guard g(mu_);
      done_.push_back(what);
      cv_.notify_all();
    };
  }
  // Until `n` runs happened (false after 30 s of real time).
  bool Wait(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return done_.size() >= n; });
  }
  std::vector<std::string> Done() {
    std::lock_guard g(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> done_;
};

// Passes `d` once the queue's thread waits on the clock (with nothing due).
void Advance(FakeClock& clock, Duration d) {
  clock.BlockUntilWaiters(1);
  clock.Advance(d);
}

TEST(TimerQueue, RunsCallbacksInDeadlineOrderWhenTheirTimeComes) {
  FakeClock clock;
  Ran ran;
  TimerQueue timers(clock);
  timers.After(3s, ran.Note("3s"));
  timers.After(1s, ran.Note("1s"));
  timers.At(clock.Monotonic() + 2s, ran.Note("2s"));
  timers.After(1s, ran.Note("1s, armed later"));
  Advance(clock, 1500ms);
  ASSERT_TRUE(ran.Wait(2));
  EXPECT_EQ(ran.Done(), (std::vector<std::string>{"1s", "1s, armed later"}));
  Advance(clock, 1500ms);
  ASSERT_TRUE(ran.Wait(4));
  EXPECT_EQ(ran.Done(), (std::vector<std::string>{"1s", "1s, armed later", "2s", "3s"}));
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(TimerQueue, ADeadlineThatPassedRunsAtOnce) {
  FakeClock clock;
  Ran ran;
  TimerQueue timers(clock);
  timers.After(0s, ran.Note("now"));
  timers.At(Duration(0), ran.Note("long ago"));
  EXPECT_TRUE(ran.Wait(2));
}

TEST(TimerQueue, PeriodicEntriesAreArmedAgainOnTheirBeat) {
  FakeClock clock;
  Ran ran;
  TimerQueue timers(clock);
  const auto id = timers.Every(5s, ran.Note("tick"));
  Advance(clock, 4s);
  Advance(clock, 1s);
  ASSERT_TRUE(ran.Wait(1));
  Advance(clock, 5s);
  ASSERT_TRUE(ran.Wait(2));
  // Missed ticks are skipped, not made up for.
  Advance(clock, 17s);
  ASSERT_TRUE(ran.Wait(3));
  Advance(clock, 2s);  // the beat: 25, 30 ... now 27 -> 30
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(ran.Done().size(), 3u);
  Advance(clock, 1s);
  ASSERT_TRUE(ran.Wait(4));
  EXPECT_TRUE(timers.Cancel(id));
  clock.Advance(1h);  // nothing pending: the thread does not wait on the clock
  EXPECT_EQ(ran.Done().size(), 4u);
  EXPECT_EQ(timers.Pending(), 0u);
}

// The clock can reach the next beat while a tick still runs (a busy machine, or a
// test that moves a fake clock as soon as the tick's effect is seen): that beat is
// due, not missed.
TEST(TimerQueue, ATickDueWhenItsEntryIsArmedAgainRunsAtOnce) {
  FakeClock clock;
  Ran ran;
  TimerQueue timers(clock);
  std::atomic<int> runs = 0;
  auto note = ran.Note("tick");
  timers.Every(1s, [&] {
    if (runs++ == 0) clock.Advance(1s);  // the next beat arrives before this run ends
    note();
  });
  Advance(clock, 1s);
  EXPECT_TRUE(ran.Wait(2));
}

// Entries of one period armed at different times tick on the same grid instants:
// the first tick comes at the grid point at or before one period after arming.
TEST(TimerQueue, PeriodicEntriesOnAGridTickTogether) {
  FakeClock clock;
  Ran ran;
  TimerQueue timers(clock);
  clock.Advance(3ms);
  timers.Every(100ms, ran.Note("a"), 10ms);  // one period on: 103 ms, on the grid 110 ms
  clock.Advance(4ms);
  timers.Every(100ms, ran.Note("b"), 10ms);  // 107 ms, on the grid 110 ms
  timers.Every(100ms, ran.Note("off grid"));
  Advance(clock, 99ms);  // 106 ms: nothing due yet
  clock.BlockUntilWaiters(1);
  EXPECT_TRUE(ran.Done().empty());
  Advance(clock, 1ms);  // 107 ms: the entry without a grid, one period after arming
  ASSERT_TRUE(ran.Wait(1));
  EXPECT_EQ(ran.Done().back(), "off grid");
  Advance(clock, 2ms);  // 109 ms: a grid tick never comes before its full period
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(ran.Done().size(), 1u);
  Advance(clock, 1ms);  // 110 ms: both grid ticks at once
  ASSERT_TRUE(ran.Wait(3));
  const auto first = ran.Done();
  EXPECT_THAT(std::vector<std::string>(first.begin() + 1, first.end()), testing::UnorderedElementsAre("a", "b"));
  Advance(clock, 100ms);  // 210 ms: the grid entries' next beat (the other one's came at 207 ms)
  ASSERT_TRUE(ran.Wait(6));
}

TEST(TimerQueue, ACancelledEntryNeverRuns) {
  FakeClock clock;
  Ran ran;
  TimerQueue timers(clock);
  const auto gone = timers.After(1s, ran.Note("cancelled"));
  timers.After(2s, ran.Note("kept"));
  EXPECT_TRUE(timers.Cancel(gone));
  EXPECT_FALSE(timers.Cancel(gone));
  Advance(clock, 2s);
  ASSERT_TRUE(ran.Wait(1));
  EXPECT_EQ(ran.Done(), std::vector<std::string>{"kept"});
  EXPECT_FALSE(timers.Cancel(12345));
}

TEST(TimerQueue, APeriodicEntryCanCancelItselfFromItsOwnRun) {
  FakeClock clock;
  Ran ran;
  TimerQueue timers(clock);
  TimerQueue::ID id = 0;
  std::mutex idMu;
  {
    std::lock_guard g(idMu);
    id = timers.Every(1s, [&] {
      ran.Note("tick")();
      std::lock_guard g(idMu);
      timers.Cancel(id);
    });
  }
  Advance(clock, 1s);
  ASSERT_TRUE(ran.Wait(1));
  clock.Advance(10s);
  EXPECT_EQ(ran.Done().size(), 1u);
  EXPECT_EQ(timers.Pending(), 0u);
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TimerQueue, TenThousandPendingEntriesAddNoThread) {
  FakeClock clock;
  TimerQueue timers(clock);
  const size_t before = Threads();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10000; ++i) timers.After(std::chrono::seconds(1 + i % 100), [&] { ran++; });
  EXPECT_EQ(timers.Pending(), 10000u);
  EXPECT_EQ(Threads(), before);
  Advance(clock, 100s);
  while (ran < 10000) std::this_thread::yield();
  EXPECT_EQ(Threads(), before);
}

TEST(TimerQueue, StoppingDropsWhatIsPending) {
  FakeClock clock;
  Ran ran;
  auto timers = std::make_unique<TimerQueue>(clock);
  timers->After(1s, ran.Note("never"));
  timers->Stop();
  EXPECT_EQ(timers->Pending(), 0u);
  timers.reset();
  clock.Advance(1h);
  EXPECT_TRUE(ran.Done().empty());
}

}  // namespace
}  // namespace zerra::common
