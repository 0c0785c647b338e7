// The lock a plug-in receives (InitLocker): `key` names a resource of the service,
// `identifier` is the holder's own token, which Unlock must repeat.
#pragma once

#include <string_view>

#include "base/err.h"

namespace zerra::capi {

// Called Lock at the boundary; a class cannot carry a member of its own name.
class LockInterface {
 public:
  virtual ~LockInterface() = default;
  virtual Err Lock(std::string_view key, std::string_view identifier) const = 0;
  virtual Err Unlock(std::string_view key, std::string_view identifier) const = 0;
};

using Lock = LockInterface;

}  // namespace zerra::capi
