#include "common/service_lock.h"

#include "base/printf.h"

namespace zerra::common {

Err ServiceLock::Lock(std::string_view key, std::string_view identifier) const {
  return locker::Lock(initKey(key), initLockOption(identifier));
}

Err ServiceLock::Unlock(std::string_view key, std::string_view identifier) const {
  return locker::Unlock(initKey(key), initLockOption(identifier));
}

std::string ServiceLock::initKey(std::string_view key) const {
  return Sprintf("service-%s-lock-%s", ServiceName, key);
}

locker::LockOption ServiceLock::initLockOption(std::string_view identifier) const {
  locker::LockOption opt;
  opt.WithIdentifier(std::string(identifier));
  opt.WithHoldingTime(HoldingTime);
  opt.WithWaitingTime(WaitingTime);
  return opt;
}

}  // namespace zerra::common
