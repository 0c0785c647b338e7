#include "base/clock.h"

#include <algorithm>

namespace zerra {

bool Clock::SleepFor(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  Duration deadline = DeadlineAfter(d);
  WaitUntil(cv, lk, deadline, [] { return false; }, stop);
  return !stop.stop_requested() && Monotonic() >= deadline;
}

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

Time RealClock::Now() const { return Time::FromSystem(std::chrono::system_clock::now()); }

Duration RealClock::Monotonic() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

bool RealClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Duration deadline,
                          const std::function<bool()>& ready, std::stop_token stop) {
  auto tp = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  return cv.wait_until(lk, stop, tp, ready);
}

FakeClock::FakeClock(Time start) : wall_(start) {}

Time FakeClock::Now() const {
  std::lock_guard g(mu_);
  return wall_;
}

Duration FakeClock::Monotonic() const {
  std::lock_guard g(mu_);
  return mono_;
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Duration deadline,
                          const std::function<bool()>& ready, std::stop_token stop) {
  // Lock order: a waiter's mutex, then mu_; Advance takes wake_mu_, then each
  // waiter's mutex. So (un)registering happens with the waiter's mutex released.
  Waiter self{&cv, lk.mutex()};
  lk.unlock();
  {
    std::lock_guard g(wake_mu_);
    waiters_.push_back(&self);
  }
  changed_.notify_all();
  {
    // The stop callback takes the waiter's mutex, so it is registered and removed
    // with that mutex released: it runs inline when stop was already requested, and
    // removing it waits for a run on the stopping thread.
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard g(*self.mu);
      cv.notify_all();
    });
    lk.lock();
    while (!ready() && !stop.stop_requested() && Monotonic() < deadline) cv.wait(lk);
    lk.unlock();
  }
  {
    std::lock_guard g(wake_mu_);
    std::erase(waiters_, &self);
  }
  changed_.notify_all();
  lk.lock();
  return ready();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard g(mu_);
    mono_ += d;
    wall_ = wall_.Add(d);
  }
  // Taking each waiter's own mutex orders this wake-up after its check of the time.
  std::lock_guard g(wake_mu_);
  for (auto* w : waiters_) {
    std::lock_guard wg(*w->mu);
    w->cv->notify_all();
  }
}

void FakeClock::BlockUntilWaiters(size_t n) const {
  std::unique_lock lk(wake_mu_);
  changed_.wait(lk, [&] { return waiters_.size() >= n; });
}

size_t FakeClock::Waiters() const {
  std::lock_guard g(wake_mu_);
  return waiters_.size();
}

}  // namespace zerra
