/*
 * Limits glibc's malloc arenas to the number of cores and gives free heap memory back to the
 * system at intervals from a thread of its own.
 */
#include "base/malloc_arenas.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace zerra {

// Returns 0 to leave the setting alone when the environment already chooses one.
int MallocArenasToSet(unsigned cores, const char* envArenaMax, const char* envTunables) {
  if (envArenaMax && *envArenaMax) return 0;
  if (envTunables && std::string_view(envTunables).find("glibc.malloc.arena_max=") != std::string_view::npos)
    return 0;
  // The core count can be reported as 0 when unknown, which becomes one arena.
  return static_cast<int>(std::max(1u, cores));
}

MallocTrimmer::MallocTrimmer(std::chrono::milliseconds period)
    : thread_([this, period](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "zerra-trim");
        std::unique_lock lock(mu_);
        for (;;) {
          // The predicate is never true, so only the period or a stop request ends the wait.
          wake_.wait_for(lock, stop, period, [] { return false; });
          if (stop.stop_requested()) return;
          ::malloc_trim(0);
        }
      }) {}

MallocTrimmer::~MallocTrimmer() {
  thread_.request_stop();
  thread_.join();
}

int BoundMallocArenas() {
  const int arenas = MallocArenasToSet(std::thread::hardware_concurrency(), std::getenv("MALLOC_ARENA_MAX"),
                                       std::getenv("GLIBC_TUNABLES"));
  if (arenas > 0 && ::mallopt(M_ARENA_MAX, arenas) != 1) return 0;
  return arenas;
}

}  // namespace zerra
