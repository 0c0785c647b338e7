// libmongoc's load-time constructor maps a shared-memory segment, /dev/shm/mongoc-<pid>,
// for performance counters that only an outside statistics tool reads. A process killed
// before it exits leaves the segment's name behind, and a later process that gets the same
// pid cannot create its own and prints "mongoc: Falling back to malloc for counters." on
// standard error, in the middle of a command line's output.
//
// libzerra depends on libmongoc, so its constructors run after libmongoc's: by then the
// segment exists, and removing its name leaves the mapping in place with nothing left to
// orphan. (A segment found under this pid that libmongoc did not create is a dead
// process's, and goes the same way.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace {

[[gnu::constructor]] void ForgetMongocCounterSegment() {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%d", static_cast<int>(::getpid()));
  ::shm_unlink(name);
}

}  // namespace
