// The process-wide error instance of service "zerra". Programs call
// InitErrorHandler once their logs are set up: it binds the runtime log of the
// default logger as it stands then.
//
//   "shared.system.internal"   record at error level, stack at debug level
//   every other code           record at debug level, stack at trace level
#pragma once

#include <string>
#include <utility>

#include "base/err.h"
#include "modules/errors/errors.h"

namespace zerra::common {

// Sets the instance up once per process; later calls (from any thread) return
// after that one set-up.
void InitErrorHandler();

// The instance; a use before InitErrorHandler sets it up at that moment.
errors::Instance& ErrHandler();

template <class... O>
Err NewError(std::string code, O&&... options) {
  return ErrHandler().New(std::move(code), std::forward<O>(options)...);
}

inline Err FromError(const Err& err) {
  return ErrHandler().FromError(err);
}

}  // namespace zerra::common
