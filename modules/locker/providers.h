// The three places locks can be kept. The module's Init picks one; tests and
// benchmarks may also make their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/locker/locker.h"
#include "modules/locker/redlock.h"
#include "modules/redis/client.h"

namespace zerra::locker {

// From this many entries on, every Unlock sweeps the in-process table of unused names.
inline constexpr size_t maxLen = 10000;

// In process: one lock per name, waited for without limit, releasable by any thread.
class sLock final : public Provider {
 public:
  explicit sLock(Clock& clock = Clock::Real());
  ~sLock() override;

  // Never fails; waits as long as it takes. The option's holding time, when the
  // name has no entry yet, becomes the name's holding limit.
  Err Lock(std::string_view name, const LockOption* option) override;
  // Releases the name; answers errHoldingLimitExceeded (released all the same) when
  // it was held longer than its limit. A name not held is an error and changes nothing.
  Err Unlock(std::string_view name, const LockOption* option) override;
  // Takes a name nobody holds or waits for; errWouldWait otherwise.
  Err TryLock(std::string_view name, const LockOption* option) override;

  // Entries in the table.
  size_t Size() const;
  // Holders and waiters of a name; -1 when the name has no entry.
  int64_t Count(std::string_view name) const;

 private:
  struct internalLock;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void Sweep();
  // With mapLock held: a new entry for `name`, held by the caller.
  void AddHeldLocked(std::string_view name, const LockOption* option);

  Clock& clock_;
  mutable std::mutex mapLock;
  std::unordered_map<std::string, std::shared_ptr<internalLock>, NameHash, std::equal_to<>> locks;
};

// One Redis server: a key set only if absent, with the holding time as expiry.
class dLock final : public Provider {
 public:
  dLock(RedisConfig config, std::shared_ptr<redis::Client> db, Clock& clock = Clock::Real());
  Err Lock(std::string_view name, const LockOption* option) override;
  Err Unlock(std::string_view name, const LockOption* option) override;

 private:
  RedisConfig redisConfig;
  std::shared_ptr<redis::Client> db;
  Clock& clock_;
};

// A majority of several Redis servers (Redlock).
class dRedLock final : public Provider {
 public:
  dRedLock(RedisConfig config, std::unique_ptr<RedlockClient> redlock);
  Err Lock(std::string_view name, const LockOption* option) override;
  Err Unlock(std::string_view name, const LockOption* option) override;

 private:
  RedisConfig redisConfig;
  std::unique_ptr<RedlockClient> lockerNewer;
};

// A client of one server that answered a PING within 2 seconds.
Result<std::shared_ptr<redis::Client>> initRedis(const RedisOpts& opts);

}  // namespace zerra::locker
