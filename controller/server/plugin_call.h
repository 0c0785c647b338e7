// A call into a plug-in; an exception that escapes it is the call's failure with its text.
#pragma once

#include <exception>

#include "base/err.h"

namespace zerra::server {

template <class F>
Err callPlugin(F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Err::New(e.what());
  } catch (...) {
    return Err::New("unknown exception");
  }
}

}  // namespace zerra::server
