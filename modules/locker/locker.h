// Named locks for the whole process. The process picks once how they are kept:
// in process ("standalone"), or in Redis so several processes share them
// ("distributed": one server with a set-if-absent key, or a majority of several
// servers with Redlock).
//
//   locker::Init("standalone");
//   locker::LockOption opt;
//   opt.WithHoldingTime(std::chrono::seconds(30));
//   if (Err err = locker::Lock("topology", opt)) ...;
//   ...
//   if (Err err = locker::Unlock("topology", opt)) ...;  // held too long: a warning, yet released
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/err.h"

namespace zerra::locker {

// The options of one lock call.
class LockOption {
 public:
  // The holder's identifier; distributed locks store it and release only a lock that carries it.
  void WithIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  // How long Lock may wait (distributed locks; the in-process lock waits without limit).
  void WithWaitingTime(Duration waiting) { waiting_ = waiting; }
  // How long a hold may last: the expiry of a distributed lock, the holding limit of
  // an in-process one (0: no limit).
  void WithHoldingTime(Duration holding) { holding_ = holding; }

  const std::string& identifier() const { return identifier_; }
  Duration waiting() const { return waiting_; }
  Duration holding() const { return holding_; }

 private:
  std::string identifier_;
  Duration waiting_{0};
  Duration holding_{0};
};

struct RedisOpts {
  std::string Addr;  // "host:port"
  std::string Password;
  int DBIndex = 0;
};

struct RedisConfig {
  std::vector<RedisOpts> RedisSets;
  std::string Mode;  // "standard" (the first server) or "redlock" (all of them)
};

// The fixed errors, for matching with Err::Is.
extern const Err errWouldWait;             // "locker would wait"
extern const Err errNotInit;               // "locker not initialized"
extern const Err errOptionNotSet;          // "LockOption not set"
extern const Err errNameNotSet;            // "locker name not set"
extern const Err errIdentifierNotSet;      // "locker identifier not set"
extern const Err errWaitingNotSet;         // "locker waiting not set"
extern const Err errHoldingNotSet;         // "locker holding not set"
extern const Err errHoldingLimitExceeded;  // "locker holding limit exceeded"

// Where locks are kept. `option` may be null (no option given).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Err Lock(std::string_view name, const LockOption* option) = 0;
  virtual Err Unlock(std::string_view name, const LockOption* option) = 0;
  // Takes the lock only when that needs no waiting of any kind. Providers that must
  // ask a server to know answer errWouldWait without asking.
  virtual Err TryLock(std::string_view, const LockOption*) { return errWouldWait; }
};

// Chooses the provider: mode "standalone", or "distributed" with `redis_config`.
// On failure the earlier provider (if any) stays. Holding times and waiting limits
// are measured on `clock`, which must outlive the provider.
Err Init(std::string_view mode, const RedisConfig* redis_config = nullptr, Clock& clock = Clock::Real());

Err Lock(std::string_view name, const LockOption& option);
Err Lock(std::string_view name, const LockOption* option = nullptr);
Err Unlock(std::string_view name, const LockOption& option);
// Lock without waiting: no error when taken; errWouldWait when the name is held, or
// when the provider cannot tell without a round trip (distributed locks). For
// threads that must never wait; release with Unlock as usual.
Err TryLock(std::string_view name, const LockOption& option);
Err Unlock(std::string_view name, const LockOption* option = nullptr);

// Lock and Unlock calls that reached a provider since the process started: the
// named-lock operations a load figure counts.
uint64_t Calls();

}  // namespace zerra::locker
