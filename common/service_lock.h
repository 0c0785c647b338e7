// The lock object a service plug-in receives: every key of the plug-in is locked
// under a name of its own ("service-<service>-lock-<key>", the service part escaped
// where it could be read otherwise), so plug-ins never exclude each other by
// choosing the same key.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/err.h"
#include "modules/locker/locker.h"
#include "service-api/controller/lock.h"

namespace zerra::common {

struct ServiceLock : capi::Lock {
  std::string ServiceName;
  Duration HoldingTime{0};
  Duration WaitingTime{0};

  ServiceLock() = default;
  explicit ServiceLock(std::string service, Duration holding = Duration{0}, Duration waiting = Duration{0})
      : ServiceName(std::move(service)), HoldingTime(holding), WaitingTime(waiting) {}

  // The errors are the named lock's own (plain errors, not error records).
  Err Lock(std::string_view key, std::string_view identifier) const override;
  Err Unlock(std::string_view key, std::string_view identifier) const override;

  std::string initKey(std::string_view key) const;
  locker::LockOption initLockOption(std::string_view identifier) const;
};

}  // namespace zerra::common
