// gRPC runs a call's reactions after the call was started, and one after another,
// ordering them through mutexes a race checker cannot see into (the library is not
// built with it). HandOff before handing an object to gRPC, and TakeOver at the start
// of each reaction, state that order, so the checker still watches everything else.
// Both do nothing outside a thread-sanitizer build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zerra {

inline void HandOff(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#else
  (void)object;
#endif
}

inline void TakeOver(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#else
  (void)object;
#endif
}

}  // namespace zerra
