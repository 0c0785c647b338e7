// Callbacks at deadlines of the injectable clock, all run by one thread: request
// timeouts and periodic ticks without a sleeping thread each.
//
//   common::TimerQueue timers(clock);
//   auto id = timers.After(10s, [] { ... });   // once, on the queue's thread
//   timers.Every(5s, [] { ... });              // every 5 s, first after 5 s
//   timers.Cancel(id);                         // never runs from here on
//
// A callback runs on the queue's thread and must not block: blocking work goes to a
// worker pool. The destructor stops the thread; entries still pending never run.
// The thread waits on the clock only while an entry is pending.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace zerra::common {

class TimerQueue {
 public:
  using ID = uint64_t;  // never 0
  using Callback = std::function<void()>;

  explicit TimerQueue(Clock& clock = Clock::Real());
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` once at the monotonic `deadline` of the clock (at once when it passed).
  ID At(Duration deadline, Callback fn);
  ID After(Duration delay, Callback fn) { return At(clock_.DeadlineAfter(delay), std::move(fn)); }
  // Runs `fn` every `period` (at least 1 ns), first one period from now; ticks that
  // were missed while a callback ran are skipped. With a `grid`, the first tick comes
  // at the first multiple of it on the monotonic clock that is not earlier than one
  // period from now (up to `grid` late, never early), so entries of the same period
  // armed at different times tick together and share the thread's wake-ups; a period
  // that is a multiple of the grid keeps them so.
  ID Every(Duration period, Callback fn, Duration grid = Duration::zero());
  // True when the entry was still to run: it is not started (again) after this
  // returns; a run already under way finishes.
  bool Cancel(ID id);
  // Entries still to run.
  size_t Pending() const;
  // Ends the thread; entries still pending never run. Idempotent; never from a callback.
  void Stop();

 private:
  struct Entry {
    Callback fn;
    Duration period{0};  // 0: once
  };
  using Key = std::pair<Duration, ID>;  // deadline, then the order of arming

  // With mu_ held: adds the entry; true when the thread must look again (it is the
  // earliest now).
  bool ArmLocked(Key key, Entry entry);
  void Run(std::stop_token stop);

  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<Key, Entry> entries_;
  std::unordered_map<ID, Duration> deadlines_;  // of the pending entries
  ID next_ = 1;
  uint64_t generation_ = 0;  // bumped by every change the thread must look at
  ID running_ = 0;           // the entry whose callback runs now
  bool runningPeriodic_ = false;
  bool cancelRunning_ = false;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace zerra::common
