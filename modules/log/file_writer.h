// File output of a log: a writer that appends each line to its file (a file that was
// removed, moved or rotated away is noticed before the next line, which creates it
// again), and the size check that
// rotates a file into numbered ".rotated-N" files before a line would pass the limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/err.h"

namespace zerra::log {

inline constexpr mode_t defaultLoggerFileMode = 0644;

class logFileWriter {
 public:
  // Creates the file's directory (and missing parents) when it does not exist.
  static Result<std::shared_ptr<logFileWriter>> New(std::string path);

  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Appends `bytes` in one write; the file is created when missing.
  Err Write(std::string_view bytes);
  const std::string& path() const { return logFile; }

 private:
  explicit logFileWriter(std::string dir, std::string file)
      : logPath(std::move(dir)), logFile(std::move(file)) {}
  // One stat per line instead of an open and close: the descriptor is kept while
  // the path still names the same file.
  Err reopenIfReplaced();

  std::string logPath;
  std::string logFile;
  std::mutex mu;
  int fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
};

struct RotateConf {
  std::string FilePath;
  int MaxRotateFileNum = 0;
  int64_t MaxLogFileSize = 0;  // bytes; 0: never rotate
  mode_t Mode = defaultLoggerFileMode;
};

// The rotation state of one file: the bytes counted for the live file.
class hook {
 public:
  // Creates the file when missing and starts counting from its current size.
  static Result<std::unique_ptr<hook>> New(RotateConf conf);

  // Called with each line before it is written: rotates first when the line would
  // take the file past the limit, then counts it.
  Err Fire(std::string_view line);

  int64_t size() const;

 private:
  explicit hook(RotateConf conf) : conf(std::move(conf)) {}
  Err active();
  Err rotate();

  RotateConf conf;
  int64_t size_ = 0;
  mutable std::mutex m;
};

}  // namespace zerra::log
