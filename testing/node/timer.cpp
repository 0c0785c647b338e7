/*
 * Runs queued callbacks on one worker thread, ordered by due time and then by insertion number.
 * After adds a task under mu_ and wakes the worker, which takes each due task out of the map and
 * calls it with the lock released, so a task may itself call After. Settle relies on the idle_ and
 * added_ flags that Run keeps up to date under the same mutex.
 */
#include "testing/node/timer.h"

namespace zerra::testing::node {

Timer::Timer(Clock& clock) : clock_(clock), thread_([this](std::stop_token stop) { Run(stop); }) {}

Timer::~Timer() {
  thread_.request_stop();
  {
    std::lock_guard lk(mu_);
    wake_.notify_all();
  }
  thread_.join();
}

void Timer::After(Duration delay, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  tasks_.emplace(std::pair{clock_.Monotonic() + delay, next_seq_++}, std::move(fn));
  added_ = true;
  wake_.notify_all();
}

size_t Timer::Pending() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

bool Timer::SettledLocked() const {
  // idle_ alone is not enough: After may have queued a task that the worker has not yet woken up
  // for.
  return idle_ && !added_ && (tasks_.empty() || tasks_.begin()->first.first > clock_.Monotonic());
}

void Timer::Settle() {
  std::unique_lock lk(mu_);
  settled_.wait(lk, [&] { return SettledLocked() || thread_.get_stop_token().stop_requested(); });
}

void Timer::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    added_ = false;
    while (!tasks_.empty() && tasks_.begin()->first.first <= clock_.Monotonic()) {
      auto fn = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      lk.unlock();
      fn();
      fn = nullptr;  // whatever the task holds goes here, not under the lock
      lk.lock();
    }
    // Without tasks the wait still ends now and then; added_ wakes it sooner.
    Duration deadline =
        tasks_.empty() ? clock_.Monotonic() + std::chrono::hours(1) : tasks_.begin()->first.first;
    idle_ = true;
    settled_.notify_all();
    clock_.WaitUntil(
        wake_, lk, deadline, [&] { return added_; }, stop);
    idle_ = false;
  }
  idle_ = true;
  settled_.notify_all();
}

}  // namespace zerra::testing::node
