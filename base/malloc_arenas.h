#pragma once

#include <string_view>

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

}  // namespace zerra
