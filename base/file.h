// Whole-file reads and safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/err.h"

namespace zerra {

// An owned file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Closes now, reporting the result (a deferred write error can show up here).
  int Close();

 private:
  int fd_;
};

// Wrapped by file errors whose cause is a missing file or directory.
extern const Err ErrNotExist;

// The file's contents. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Replaces the contents of `path` so that a reader sees the old or the new bytes,
// never a mix: a temporary file in the same directory is written, synced and
// renamed over the file. A symbolic link is followed and its target replaced. An
// existing file keeps its mode and owner; a new one gets `new_mode` less the
// umask. When the file cannot be opened for writing nothing is touched. Only
// where a rename cannot replace the file (a file mounted on its own) is it
// rewritten in place.
//
// With kForceMode the file ends with exactly `new_mode`, new or not (files that
// hold secrets: a mode loosened once must not keep leaking them).
enum class FileModePolicy { kKeepExisting, kForceMode };
Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode = 0600,
                    FileModePolicy policy = FileModePolicy::kKeepExisting);

// Removes what interrupted writes of `path` left behind: the hidden temporary
// files ".<name>.tmp-XXXXXX" beside it that this process's user owns and that
// were last changed at least `min_age` ago (younger ones may belong to a write
// that is running now). WriteFileAtomic calls it before each write.
void RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age = std::chrono::minutes(1));

// Makes the directory and its missing parents, each with `mode` (before the
// process's file-creation mask). An existing directory is fine; an existing file
// of that path is an error. Errors read "mkdir <path>: <reason>".
Err MakeDirAll(const std::string& path, mode_t mode);

// Flushes a file to stable storage.
Err SyncFile(const std::string& path);

// Raises this process's soft open-file limit to its hard limit, since every
// connection holds a descriptor and a server that meets the limit while accepting
// may stop accepting for good. Returns the soft limit in force afterwards (0 when
// it cannot be read; RLIM_INFINITY when there is none).
uint64_t RaiseOpenFileLimit();

}  // namespace zerra
