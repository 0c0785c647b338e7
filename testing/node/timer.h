// One thread that runs delayed tasks for every simulated node of a process, so a
// delayed reply costs a queue entry rather than a thread. Time comes from the
// injectable clock: with a FakeClock, tasks run when the test advances it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"

namespace zerra::testing::node {

class Timer {
 public:
  explicit Timer(Clock& clock = Clock::Real());
  // Stops and joins the thread; tasks not yet due are dropped.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` on the timer thread once `delay` has passed on the clock. Tasks due
  // at the same time run in the order they were added.
  void After(Duration delay, std::function<void()> fn);
  size_t Pending() const;
  // Blocks until every task due at the clock's current time has run and the
  // thread waits again (for tests on a fake clock).
  void Settle();

  Clock& clock() const { return clock_; }

 private:
  void Run(std::stop_token stop);
  bool SettledLocked() const;

  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;     // a task was added, or stop
  std::condition_variable_any settled_;  // the thread went back to waiting
  std::multimap<std::pair<Duration, uint64_t>, std::function<void()>> tasks_;
  uint64_t next_seq_ = 0;
  bool added_ = false;
  bool idle_ = false;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace zerra::testing::node
