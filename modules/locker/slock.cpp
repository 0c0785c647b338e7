#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/printf.h"
#include "modules/locker/providers.h"

namespace zerra::locker {

// One name of the table. The lock is a flag under the entry's own mutex rather than
// a mutex itself, so whichever thread unlocks need not be the one that locked.
struct sLock::internalLock {
  std::mutex mu;
  std::condition_variable freed;
  bool held = false;                 // guarded by mu
  Duration holdingLimit{0};          // 0: no limit; fixed when the entry is made
  int64_t count = 0;                 // holders and waiters; guarded by the table's mapLock
  std::atomic<int64_t> lastHold{0};  // monotonic nanoseconds of the current hold

  void Acquire() {
    std::unique_lock lk(mu);
    freed.wait(lk, [&] { return !held; });
    held = true;
  }
};

sLock::sLock(Clock& clock) : clock_(clock) {}
sLock::~sLock() = default;

Err sLock::Lock(std::string_view name, const LockOption* option) {
  std::unique_lock table(mapLock);
  if (auto it = locks.find(name); it != locks.end()) {
    std::shared_ptr<internalLock> e = it->second;
    e->count++;
    table.unlock();
    e->Acquire();
    e->lastHold = clock_.Monotonic().count();
    return {};
  }
  AddHeldLocked(name, option);
  return {};
}

Err sLock::TryLock(std::string_view name, const LockOption* option) {
  std::lock_guard table(mapLock);
  if (auto it = locks.find(name); it != locks.end()) {
    internalLock& e = *it->second;
    // Holders and waiters are all counted under the table's lock: none means free.
    if (e.count > 0) return errWouldWait;
    std::lock_guard g(e.mu);
    e.held = true;
    e.count = 1;
    e.lastHold = clock_.Monotonic().count();
    return {};
  }
  AddHeldLocked(name, option);
  return {};
}

void sLock::AddHeldLocked(std::string_view name, const LockOption* option) {
  auto e = std::make_shared<internalLock>();
  e->held = true;
  e->count = 1;
  e->holdingLimit = option ? option->holding() : Duration{0};
  e->lastHold = clock_.Monotonic().count();
  locks.emplace(std::string(name), std::move(e));
}

Err sLock::Unlock(std::string_view name, const LockOption* option) {
  std::shared_ptr<internalLock> waited;  // woken once the table is free again
  Err answer;
  {
    std::lock_guard table(mapLock);
    auto it = locks.find(name);
    if (it == locks.end()) return Errorf("locker [%s] not locked", name);
    internalLock& e = *it->second;
    {
      std::lock_guard g(e.mu);
      if (!e.held) return Errorf("locker [%s] not locked", name);
      Duration held_for = clock_.Monotonic() - Duration{e.lastHold.load()};
      if (e.holdingLimit > Duration::zero() && held_for > e.holdingLimit) answer = errHoldingLimitExceeded;
      e.held = false;
      e.count--;
    }
    if (e.count > 0) waited = it->second;
    if (locks.size() >= maxLen) Sweep();
  }
  if (waited) waited->freed.notify_one();
  return answer;
}

// Drops every entry that nobody holds or waits for. Waiters keep their entry alive
// through `count`, so a name in use is never dropped.
void sLock::Sweep() {
  std::erase_if(locks, [](const auto& kv) {
    internalLock& e = *kv.second;
    std::unique_lock l(e.mu, std::try_to_lock);
    return l.owns_lock() && !e.held && e.count == 0;
  });
}

size_t sLock::Size() const {
  std::lock_guard table(mapLock);
  return locks.size();
}

int64_t sLock::Count(std::string_view name) const {
  std::lock_guard table(mapLock);
  auto it = locks.find(name);
  return it == locks.end() ? -1 : it->second->count;
}

}  // namespace zerra::locker
