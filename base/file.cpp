#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/oserror.h"
#include "base/path.h"
#include "base/printf.h"

namespace zerra {

const Err ErrNotExist = Err::New("file does not exist");

namespace {

// The process's umask, read without changing it (umask(2) can only set it, which
// would race with other threads creating files); 022 where /proc cannot tell.
mode_t CurrentUmask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 022;
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned int m = 0;
    if (std::sscanf(line, "Umask: %o", &m) == 1) {
      mask = static_cast<mode_t>(m & 0777);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

Err OsError(std::string_view op, const std::string& path, int err) {
  std::string text = OsErrorText(op, path, err);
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

// The folder part of `path` with every link in it resolved (its lexical form when
// it cannot be resolved, e.g. because it does not exist).
std::string RealParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf)) return buf;
  return CleanPath(parent);
}

// Follows symbolic links to the file that is finally written, which may not exist
// yet. A relative link is read from the folder the link really is in: joining it to
// the lexical folder goes wrong when that folder is itself a link and the target
// climbs out with "..".
std::string FinalTarget(const std::string& path) {
  std::string target = path;
  bool followed = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) break;
    link.resize(static_cast<size_t>(n));
    target = link.starts_with('/') ? link : RealParent(target) + "/" + link;
    followed = true;
  }
  if (!followed) return target;
  // A path the folder of which holds no links, so that the temporary file lands beside the target.
  return JoinPath({RealParent(target), target.substr(target.rfind('/') + 1)});
}

// ".<name>.tmp-": the prefix of the temporary files written for a file called <name>.
std::string TempPrefix(const std::string& target) {
  return "." + target.substr(target.rfind('/') + 1) + ".tmp-";
}

constexpr size_t kTempSuffixLen = 6;  // mkostemp's XXXXXX

constexpr mode_t kKeepMode = static_cast<mode_t>(-1);

// `mode` is set before the new bytes go in, unless it is kKeepMode.
Err WriteInPlace(int fd, const std::string& path, std::string_view data, mode_t mode) {
  if (mode != kKeepMode && ::fchmod(fd, mode) != 0) return OsError("chmod", path, errno);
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
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(OsError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read %s: not a regular file", path));
  ::fcntl(fd.get(), F_SETFL, 0);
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

Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode, FileModePolicy policy) {
  const std::string target = FinalTarget(path);
  const bool force = policy == FileModePolicy::kForceMode;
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
  RemoveStaleTempFiles(target);
  std::string tmp = JoinPath({dir, TempPrefix(target) + std::string(kTempSuffixLen, 'X')});
  Fd t(::mkostemp(tmp.data(), O_CLOEXEC));
  if (t.get() < 0) {
    // A writable file in a directory that is read-only (the file is mounted on its
    // own) or that this user may not create files in: rewrite the file where it is.
    if (exists && (errno == EROFS || errno == EACCES || errno == EPERM))
      return WriteInPlace(old.get(), target, data, force ? new_mode : kKeepMode);
    return OsError("create temporary file for", target, errno);
  }
  auto discard = [&](Err e) {
    ::unlink(tmp.c_str());
    return e;
  };

  const mode_t mode = force ? new_mode : exists ? (st.st_mode & 07777) : (new_mode & ~CurrentUmask());
  if (::fchmod(t.get(), mode) != 0)
    return discard(OsError("chmod", tmp, errno));
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(t.get(), st.st_uid, st.st_gid) != 0) {
    // Replacing the file would change its owner: rewrite it where it is instead.
    ::unlink(tmp.c_str());
    return WriteInPlace(old.get(), target, data, force ? new_mode : kKeepMode);
  }
  if (!WriteAll(t.get(), data, 0)) return discard(OsError("write", tmp, errno));
  if (::fsync(t.get()) != 0) return discard(OsError("sync", tmp, errno));
  if (t.Close() != 0) return discard(OsError("close", tmp, errno));

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (exists && (err == EBUSY || err == EXDEV))
      return WriteInPlace(old.get(), target, data, force ? new_mode : kKeepMode);
    return OsError("rename", target, err);
  }
  SyncDir(dir);
  return Err();
}

void RemoveStaleTempFiles(const std::string& path, std::chrono::seconds min_age) {
  const std::string dir = DirPath(path);
  const std::string prefix = TempPrefix(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t cutoff = std::time(nullptr) - static_cast<time_t>(min_age.count());
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + kTempSuffixLen || !name.starts_with(prefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime <= cutoff)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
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

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

}  // namespace zerra
