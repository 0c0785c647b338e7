#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace zerra {

// The C library's allocator gives each thread that meets a locked arena a new
// one, up to 8 per core. With tens of threads each arena keeps its own free
// holes and partly used pages: at tens of thousands of connections that is
// kilobytes per connection. One arena per core keeps that down while as many
// threads as there are cores can still allocate at once.
//
// The arena count to set for a process on `cores` cores, or 0 to leave the
// allocator alone because the operator chose one: `envArenaMax` is the value of
// MALLOC_ARENA_MAX and `envTunables` that of GLIBC_TUNABLES (null when unset).
int MallocArenasToSet(unsigned cores, const char* envArenaMax, const char* envTunables);

// Applies MallocArenasToSet to this process. Call it first in main, before any
// thread allocates: arenas made before it stay. Returns the count set, or 0.
int BoundMallocArenas();

// Hands the allocator's whole free pages back to the system every `period`, on a
// thread of its own. A storm of connections leaves the memory of thousands of
// finished TLS handshakes as holes between the connections' own buffers; the
// allocator keeps them until asked. One pass takes some milliseconds at tens of
// thousands of connections. Stops and joins when destroyed.
class MallocTrimmer {
 public:
  static constexpr std::chrono::seconds kDefaultPeriod{30};
  explicit MallocTrimmer(std::chrono::milliseconds period = kDefaultPeriod);
  ~MallocTrimmer();
  MallocTrimmer(const MallocTrimmer&) = delete;
  MallocTrimmer& operator=(const MallocTrimmer&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace zerra
