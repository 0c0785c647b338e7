#include "common/timer_queue.h"

#include <algorithm>

namespace zerra::common {

TimerQueue::TimerQueue(Clock& clock) : clock_(clock) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TimerQueue::~TimerQueue() {
  Stop();
}

void TimerQueue::Stop() {
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    stopping_ = true;
    ++generation_;
  }
  changed_.notify_all();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard g(mu_);
  entries_.clear();
  deadlines_.clear();
}

TimerQueue::ID TimerQueue::At(Duration deadline, Callback fn) {
  ID id;
  bool wake;
  {
    std::lock_guard g(mu_);
    id = next_++;
    wake = ArmLocked(Key{deadline, id}, Entry{std::move(fn)});
  }
  if (wake) changed_.notify_all();
  return id;
}

TimerQueue::ID TimerQueue::Every(Duration period, Callback fn, Duration grid) {
  period = std::max(period, Duration(1));
  ID id;
  bool wake;
  {
    std::lock_guard g(mu_);
    id = next_++;
    const Duration now = clock_.Monotonic();
    Duration first = now + period;
    if (grid > Duration::zero() && first % grid != Duration::zero()) first += grid - first % grid;
    wake = ArmLocked(Key{first, id}, Entry{std::move(fn), period});
  }
  if (wake) changed_.notify_all();
  return id;
}

bool TimerQueue::ArmLocked(Key key, Entry entry) {
  // The thread sleeps until the earliest entry: only a new earliest one must wake it.
  // With thousands of streams each arming a send deadline behind ticks already due
  // sooner, waking it for every entry would cost a thread switch per send.
  const bool earliest = entries_.empty() || key < entries_.begin()->first;
  deadlines_.emplace(key.second, key.first);
  entries_.emplace(key, std::move(entry));
  if (earliest) ++generation_;
  return earliest;
}

bool TimerQueue::Cancel(ID id) {
  std::lock_guard g(mu_);
  if (id == running_) {  // a periodic entry is not armed again
    const bool armed = runningPeriodic_ && !cancelRunning_;
    cancelRunning_ = true;
    return armed;
  }
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  entries_.erase(Key{it->second, id});
  deadlines_.erase(it);
  ++generation_;
  return true;
}

size_t TimerQueue::Pending() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

void TimerQueue::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const uint64_t seen = generation_;
    if (entries_.empty()) {
      // Idle: not a waiter on the clock, so tests that count its waiters see only theirs.
      changed_.wait(lk, stop, [&] { return stopping_ || generation_ != seen; });
      continue;
    }
    const Duration next = entries_.begin()->first.first;
    if (next > clock_.Monotonic()) {
      clock_.WaitUntil(
          changed_, lk, next, [&] { return stopping_ || generation_ != seen; }, stop);
      continue;  // look again: the time, the entries or both changed
    }
    auto node = entries_.extract(entries_.begin());
    const ID id = node.key().second;
    deadlines_.erase(id);
    Entry& e = node.mapped();
    running_ = id;
    runningPeriodic_ = e.period > Duration::zero();
    cancelRunning_ = false;
    lk.unlock();
    e.fn();
    lk.lock();
    running_ = 0;
    if (e.period > Duration::zero() && !cancelRunning_ && !stopping_) {
      // The next tick on the entry's own beat that is not past: a beat the clock
      // has just reached is due and runs at once; earlier ones are skipped.
      const Duration now = clock_.Monotonic();
      Duration at = node.key().first + e.period;
      if (at < now) at += ((now - at + e.period - Duration(1)) / e.period) * e.period;
      node.key() = Key{at, id};
      deadlines_.emplace(id, at);
      entries_.insert(std::move(node));
    }
  }
}

}  // namespace zerra::common
