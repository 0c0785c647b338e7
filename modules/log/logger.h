// The one implementation of ZERRALogger: a file output and, for the runtime log
// once configured, a console output. Internal to the log module.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "modules/log/file_writer.h"
#include "modules/log/format.h"
#include "modules/log/log.h"
#include "modules/log/zerra_logger.h"

namespace zerra::log {

// The settings of one log, gathered from its logger's config: the runtime log's
// fields (the other logs leave some empty) and the logger-wide ones.
struct logConf : RlogConf {
  int MaxRotateFileNum = 0;
  int64_t MaxLogFileSize = 0;
  std::string LogPrefix;
};

class logger final : public ZERRALogger {
 public:
  // A log with the built-in settings of `name` ("rlog", "alog", "plog" or "elog").
  explicit logger(std::string name);
  ~logger() override;

  void WriteLine(Level level, std::string_view text, const std::source_location& caller) override;

  Err init(const logConf& conf);
  Err setFileLogLevel(std::string_view level, Duration duration);
  Err setStdLogLevel(std::string_view level, Duration duration);
  void finish();

  Level FileThreshold() const { return static_cast<Level>(file_threshold_.load()); }
  Level StdThreshold() const { return static_cast<Level>(std_threshold_.load()); }
  bool MultiOutput() const { return has_std_.load(); }

  // Blocks until at most `n` timed level changes are still waiting to restore.
  void WaitTimedChanges(size_t n);

 private:
  struct Output {
    std::shared_ptr<const Formatter> formatter;
    bool report_caller = false;
  };
  enum class Target { kFile, kStd };
  // A timed change to undo: `target` goes back to the level it had before.
  struct Restore {
    Target target;
    int old_level;
    Duration span;
  };

  void setMultiOutput();
  Err setLogFile(const std::string& path);
  Err setFileLogFormatter(const logConf& c);
  Err setStdLogFormatter(const logConf& c);
  Result<std::shared_ptr<const Formatter>> MakeFormatter(std::string_view format, bool colours,
                                                         const logConf& c) const;
  void setLogPrefix(const logConf& c);
  Err setLogRotate(const logConf& c);
  void setCallerReport(bool on);

  Err setLevel(Target target, std::string_view level, Duration duration);
  void StoreThreshold(Target target, int level);
  void StartRestore(Target target, int old_level, Duration duration);
  void RunRestorer(std::stop_token stop);
  void ApplyRestore(const Restore& r);
  void UpdateEnabled();
  void WriteConsole(Level level, const std::string& bytes);
  void StopTimedChanges();

  std::mutex mutex;  // the writes and the set-up of this log
  std::string name;
  std::unique_ptr<Output> stdLogger;  // the console, once switched on
  std::unique_ptr<Output> fileLogger;
  std::shared_ptr<logFileWriter> writer_;  // null when the built-in folder cannot be made
  std::unique_ptr<hook> rotate_;

  std::mutex level_mu_;  // orders threshold changes (readers use the atomics)
  std::atomic<int> file_threshold_{static_cast<int>(logLevelInfo)};
  std::atomic<int> std_threshold_{static_cast<int>(logLevelInfo)};
  std::atomic<bool> has_file_{true};
  std::atomic<bool> has_std_{false};

  // Timed changes wait in one restorer thread per log, started by the first of them.
  // Each restores the level it replaced, at its deadline; the later-ending one decides.
  std::mutex restore_mu_;
  std::condition_variable_any restore_cv_;     // wakes the restorer
  std::condition_variable done_cv_;            // wakes WaitTimedChanges
  std::multimap<Duration, Restore> restores_;  // by deadline; equal ones in the order made
  Clock* restore_clock_ = nullptr;             // the clock of the pending deadlines
  bool restores_changed_ = false;
  size_t waiting_ = 0;  // changes not yet restored, the one being applied included
  bool finished_ = false;
  std::jthread restorer_;
};

// The built-in file of a log: BuiltinDir() + "/ZERRALogger_" + name + ".log".
std::string BuiltinPath(std::string_view name);

}  // namespace zerra::log
