#include "common/service_lock.h"

#include "base/printf.h"

namespace zerra::common {

Err ServiceLock::Lock(std::string_view key, std::string_view identifier) const {
  return locker::Lock(initKey(key), initLockOption(identifier));
}

Err ServiceLock::Unlock(std::string_view key, std::string_view identifier) const {
  return locker::Unlock(initKey(key), initLockOption(identifier));
}

namespace {

// The service part of a lock name. The first "-lock-" of a name must end the service,
// or service "a" with key "x-lock-y" and service "a-lock-x" with key "y" would share
// a lock. So a service name that holds "-lock-" or ends with "-lock" is written with
// its '-' as "%2D" (and '%' as "%25"); names holding '%' are written so too, which
// keeps escaped names (always holding a '%') apart from plain ones (never holding one).
std::string ServicePart(std::string_view service) {
  if (service.find("-lock-") == std::string_view::npos && !service.ends_with("-lock") &&
      service.find('%') == std::string_view::npos)
    return std::string(service);
  std::string out;
  for (char c : service) {
    if (c == '-')
      out += "%2D";
    else if (c == '%')
      out += "%25";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string ServiceLock::initKey(std::string_view key) const {
  return Sprintf("service-%s-lock-%s", ServicePart(ServiceName), key);
}

locker::LockOption ServiceLock::initLockOption(std::string_view identifier) const {
  locker::LockOption opt;
  opt.WithIdentifier(std::string(identifier));
  opt.WithHoldingTime(HoldingTime);
  opt.WithWaitingTime(WaitingTime);
  return opt;
}

}  // namespace zerra::common
