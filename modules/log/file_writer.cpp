/*
 * Appends log lines to a file and, separately, counts their bytes to decide when the file must be
 * rotated. A caller passes each line to `hook::Fire` first and to `logFileWriter::Write` second.
 * The two share no memory, only the path: after a rotation or removal the writer finds that the
 * path names another file, or none, and opens it again. Each object has its own mutex, held for
 * the whole of `Fire` or `Write`.
 */
#include "modules/log/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/printf.h"

namespace zerra::log {
namespace fs = std::filesystem;

std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  // The cast matters because `tolower` is undefined for a negative `char`.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  return Sprintf("%s %s: %s", op, path, ErrnoText(err));
}

Result<std::shared_ptr<logFileWriter>> logFileWriter::New(std::string path) {
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Log folders are 0755 whatever the umask: others may read, only the owner writes.
    fs::path made;
    // Makes the parents one by one from the front. A part that exists answers EEXIST and is passed
    // over, which also covers another process making it at the same moment. The log file itself is
    // first opened by `Write`.
    for (const auto& part : fs::path(dir)) {
      made /= part;
      if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(Err::New(Sprintf("can't mkdirall directory: path = %v, err = %v", dir,
                                     OsErrorText("mkdir", made.string(), errno))));
      }
    }
  }
  return std::shared_ptr<logFileWriter>(new logFileWriter(std::move(dir), std::move(path)));
}

logFileWriter::~logFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller holds `mu`. Inode and device together identify a file, so a rename plus a new file
// under the old name shows up as a difference.
Err logFileWriter::reopenIfReplaced() {
  struct stat st {};
  if (fd_ >= 0 && ::stat(logFile.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_) return {};
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before the open below: if that fails, the destructor will not close the old number
    // again, and the next line tries afresh.
    fd_ = -1;
  }
  // O_NOFOLLOW: a link planted in the log folder must not redirect the appends.
  int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, defaultLoggerFileMode);
  if (fd < 0) {
    return Err::New(
        Sprintf("can't open file: path = %v, err = %v", logFile, OsErrorText("open", logFile, errno)));
  }
  // Asks the open descriptor rather than the path, so the identity belongs to the file being
  // written even if the path changes in between.
  if (::fstat(fd, &st) == 0) ino_ = st.st_ino, dev_ = st.st_dev;
  fd_ = fd;
  return {};
}

Err logFileWriter::Write(std::string_view bytes) {
  std::lock_guard g(mu);
  if (Err e = reopenIfReplaced()) return e;
  // A short write goes round again with the rest, and an interrupted one is repeated unchanged.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err::New(OsErrorText("write", logFile, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::unique_ptr<hook>> hook::New(RotateConf conf) {
  std::unique_ptr<hook> h(new hook(std::move(conf)));
  std::lock_guard g(h->m);
  if (Err e = h->active()) return Fail(e);
  return h;
}

int64_t hook::size() const {
  std::lock_guard g(m);
  return size_;
}

// The caller holds `m`. The descriptor serves only to create and measure the file; the hook itself
// writes no lines.
Err hook::active() {
  const std::string& path = conf.FilePath;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, conf.Mode);
  if (fd < 0) {
    return Errorf("could not open or create log file %s: %w ", path,
                  Err::New(OsErrorText("open", path, errno)));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Kept now because `close` may overwrite `errno`.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return Errorf("could not get log file size %s: %w ", path, Err::New(OsErrorText("stat", path, err)));
  }
  size_ = st.st_size;
  return {};
}

Err hook::rotate() {
  auto name = [&](int k) { return k < 0 ? conf.FilePath : conf.FilePath + ".rotated-" + std::to_string(k); };
  // Runs from the oldest to the live file (k = -1), so each rename finds its target already
  // vacated. With 3 kept: rotated-2 is deleted, 1 becomes 2, 0 becomes 1, the live file becomes 0.
  // With 0 kept the first step is already k = -1, and the live file is deleted.
  for (int k = conf.MaxRotateFileNum - 1; k >= -1; --k) {
    std::string from = name(k);
    if (k + 1 == conf.MaxRotateFileNum) {
      ::unlink(from.c_str());  // the oldest goes; a missing one is fine
      continue;
    }
    if (::access(from.c_str(), F_OK) != 0) continue;
    std::string to = name(k + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Errorf("could not rename %s to %s: %w ", from, to,
                    Err::New(Sprintf("rename %s %s: %s", from, to, ErrnoText(errno))));
    }
  }
  return active();
}

Err hook::Fire(std::string_view line) {
  std::lock_guard g(m);
  if (conf.MaxLogFileSize == 0) return {};
  auto len = static_cast<int64_t>(line.size());
  // Reaching the limit is allowed: 90 + 10 with a limit of 100 stays, 90 + 11 rotates. When
  // rotation fails, the line is not counted.
  if (size_ + len > conf.MaxLogFileSize) {
    if (Err e = rotate()) return Errorf("could not rotate log files: %w ", e);
  }
  size_ += len;
  return {};
}

}  // namespace zerra::log
