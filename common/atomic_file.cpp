/*
 * Replaces a file's content by writing a temporary sibling, syncing it and renaming it over the
 * target, so a reader opening the path finds the old content or the new, not a partial mix. Each
 * step runs only if the earlier ones succeeded, and a failure before or at the rename removes the
 * temporary. A separate call syncs a file that is already written.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/printf.h"

namespace zerra {
namespace {

Err Errno(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Staying in the target's directory keeps the rename within one filesystem; pid and counter keep
// concurrent writers apart. "/x/a" in process 12 first gives "/x/.a.12.0.tmp".
std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> seq{0};
  std::string dir = DirOf(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  return Sprintf("%s/.%s.%d.%d.tmp", dir == "/" ? "" : dir, base, getpid(), seq.fetch_add(1));
}

Err WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path, errno);
    }
    // A write may be short, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The rename is durable only once the directory entry is on disk.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const std::string tmp = TempName(path);
  // An existing target's replacement stays owner-only until fchmod copies the old mode, which the
  // umask doesn't trim.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : new_mode);
  if (fd < 0) return Errno("open", tmp, errno);
  Err err = WriteAll(fd, data, tmp);
  if (!err && exists && ::fchmod(fd, st.st_mode & 07777) != 0) err = Errno("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = Errno("sync", tmp, errno);
  // Closes even after a failure, but keeps the first error.
  if (::close(fd) != 0 && !err) err = Errno("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errno("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDir(DirOf(path));
  return {};
}

Err SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  Err err;
  if (::fsync(fd) != 0) err = Errno("sync", path, errno);
  ::close(fd);
  return err;
}

}  // namespace zerra
