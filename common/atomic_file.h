// Files that matter are replaced whole: a temporary file in the same directory is
// written, synced and renamed over the target, so a crash or a failed write leaves
// either the old content or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/err.h"

namespace zerra {

// Replaces `path` with `data`. An existing file keeps its mode; a new one gets
// `new_mode` (less the umask). On failure the previous file is left as it was.
Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode = 0644);

// Flushes a file to stable storage.
Err SyncFile(const std::string& path);

}  // namespace zerra
