#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/path.h"
#include "base/printf.h"

namespace zerra {

const Err ErrNotExist = Err::New("file does not exist");

namespace {

Err OsError(std::string_view op, const std::string& path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, std::strerror(err));
  if (err == ENOENT || err == ENOTDIR) return Err::Wrap(std::move(text), ErrNotExist);
  return Err::New(std::move(text));
}

bool WriteAll(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Follows symbolic links to the file that is finally written, which may not exist yet.
std::string FinalTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) break;
    link.resize(static_cast<size_t>(n));
    target = link.starts_with('/') ? CleanPath(link) : JoinPath({DirPath(target), link});
  }
  return target;
}

Err WriteInPlace(int fd, const std::string& path, std::string_view data) {
  if (!WriteAll(fd, data, 0)) return OsError("write", path, errno);
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return OsError("truncate", path, errno);
  if (::fsync(fd) != 0) return OsError("sync", path, errno);
  return Err();
}

void SyncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  const std::string target = FinalTarget(path);
  // Opening for writing first proves the file may be changed at all; the
  // descriptor also serves the in-place fallback. O_NONBLOCK keeps a FIFO from hanging.
  Fd old(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  const bool exists = old.get() >= 0;
  if (!exists && errno != ENOENT) return OsError("open", target, errno);
  if (exists) {
    if (::fstat(old.get(), &st) != 0) return OsError("stat", target, errno);
    if (!S_ISREG(st.st_mode)) return Errorf("write %s: not a regular file", target);
    ::fcntl(old.get(), F_SETFL, 0);
  }

  const std::string dir = DirPath(target);
  std::string base = target.substr(target.rfind('/') + 1);
  std::string tmp = JoinPath({dir, "." + base + ".tmp-XXXXXX"});
  Fd t(::mkostemp(tmp.data(), O_CLOEXEC));
  if (t.get() < 0) {
    // A read-only directory around a writable file: the file is mounted on its own.
    if (exists && errno == EROFS) return WriteInPlace(old.get(), target, data);
    return OsError("create temporary file for", target, errno);
  }
  auto discard = [&](Err e) {
    ::unlink(tmp.c_str());
    return e;
  };

  if (::fchmod(t.get(), exists ? (st.st_mode & 07777) : new_mode) != 0)
    return discard(OsError("chmod", tmp, errno));
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(t.get(), st.st_uid, st.st_gid) != 0) {
    // Replacing the file would change its owner: rewrite it where it is instead.
    ::unlink(tmp.c_str());
    return WriteInPlace(old.get(), target, data);
  }
  if (!WriteAll(t.get(), data, 0)) return discard(OsError("write", tmp, errno));
  if (::fsync(t.get()) != 0) return discard(OsError("sync", tmp, errno));
  if (t.Close() != 0) return discard(OsError("close", tmp, errno));

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (exists && (err == EBUSY || err == EXDEV)) return WriteInPlace(old.get(), target, data);
    return OsError("rename", target, err);
  }
  SyncDir(dir);
  return Err();
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Close() {
  int r = ::close(fd_);
  fd_ = -1;
  return r;
}

Err MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Err();
    return OsError("mkdir", path, ENOTDIR);
  }
  // Each prefix in turn, from the first component after the root.
  for (size_t end = path.find_first_not_of('/');; ++end) {
    end = path.find('/', end);
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return OsError("mkdir", prefix, errno);
    if (end == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return OsError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return OsError("mkdir", path, ENOTDIR);
  return Err();
}

Err SyncFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", path, errno);
  if (::fsync(fd.get()) != 0) return OsError("sync", path, errno);
  return Err();
}

}  // namespace zerra
