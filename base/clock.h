// The injectable clock. Everything that waits, expires or times out asks a Clock,
// so tests drive time with FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/timeval.h"

namespace zerra {

using Duration = std::chrono::nanoseconds;

// a + b, held at the largest or smallest duration instead of overflowing, so that
// a deadline "now + Duration::max()" means "never".
constexpr Duration AddSaturated(Duration a, Duration b) {
  Duration::rep sum;
  if (!__builtin_add_overflow(a.count(), b.count(), &sum)) return Duration(sum);
  return b.count() > 0 ? Duration::max() : Duration::min();
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Time Now() const = 0;
  // Monotonic time since an arbitrary start; use it for deadlines and elapsed times.
  virtual Duration Monotonic() const = 0;
  // The monotonic deadline `span` from now (Duration::max() for a span without limit).
  Duration DeadlineAfter(Duration span) const { return AddSaturated(Monotonic(), span); }

  // Waits on `cv` (with `lk` held) until `ready()` holds, the monotonic `deadline`
  // passes or `stop` is requested. Returns ready().
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Duration deadline,
                         const std::function<bool()>& ready, std::stop_token stop = {}) = 0;

  // Sleeps for `d` unless `stop` is requested first; true when the whole span passed.
  bool SleepFor(Duration d, std::stop_token stop = {});

  // The process's real clock.
  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  Time Now() const override;
  Duration Monotonic() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Duration deadline,
                 const std::function<bool()>& ready, std::stop_token stop = {}) override;
};

// A clock that moves only when told. Waiters wake when Advance passes their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Date(2026, 1, 1));
  Time Now() const override;
  Duration Monotonic() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, Duration deadline,
                 const std::function<bool()>& ready, std::stop_token stop = {}) override;

  void Advance(Duration d);
  // Blocks until at least `n` threads wait on this clock (so a test can advance
  // knowing the waiter is in place).
  void BlockUntilWaiters(size_t n) const;
  size_t Waiters() const;

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mu;
  };
  mutable std::mutex mu_;       // the time
  mutable std::mutex wake_mu_;  // the waiters
  mutable std::condition_variable changed_;
  Time wall_;
  Duration mono_{0};
  std::vector<Waiter*> waiters_;
};

}  // namespace zerra
