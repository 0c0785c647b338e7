/*
 * Runs a single log: it filters lines by level, formats them, writes them to a file and a console,
 * and puts temporary levels back when their time is over. The lock named mutex guards the outputs,
 * level_mu_ the changes of thresholds and restore_mu_ the pending timed changes; where the first
 * two are held together, mutex is taken first. A timed change goes from setLevel through
 * StartRestore to one background thread, which logs too, so none of these locks may be held while
 * joining it.
 */
#include "modules/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "base/text.h"
#include "modules/log/log.h"

namespace zerra::log {
namespace {

constexpr std::string_view kConsolePrefix = "ZERRALogger";

// Problems of the log itself go to standard error; they never reach the caller.
void Report(std::string_view what, const Err& err) {
  std::string line = std::string(what) + " " + err.Message() + "\n";
  std::string_view rest = line;
  // A write may take part of the line or be interrupted, so the rest is tried again. Other
  // failures end here, with nowhere left to report them.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether this process may append to `path`, or create it in its folder.
bool MayWrite(const std::string& path) {
  if (::access(path.c_str(), W_OK) == 0) return true;
  if (errno != ENOENT) return false;
  const size_t slash = path.rfind('/');
  // The folder of a.log is the current one, of /a.log the root, of /x/a.log it is /x. Creating a
  // file there takes write and search permission.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::shared_ptr<const Formatter> TextFormatter(const std::string& prefix, const std::string& name,
                                               bool colours, const logConf& c) {
  return std::make_shared<ZERRATextFormatter>(prefix, name,
                                              TextFormat{colours, c.DisableTimestamp, c.TimestampFormat});
}

std::shared_ptr<const Formatter> JSONFormatter(const std::string& prefix, const std::string& name,
                                               const logConf& c) {
  return std::make_shared<ZERRAJSONFormatter>(prefix, name,
                                              JSONFormat{c.DisableTimestamp, c.TimestampFormat});
}

}  // namespace

std::string BuiltinPath(std::string_view name) {
  return BuiltinDir() + "/ZERRALogger_" + std::string(name) + ".log";
}

logger::logger(std::string log_name) : name(std::move(log_name)) {
  // Without a built-in file this process may write (no folder, or another user's,
  // as /var/log/zerra is for a command line run without root) the log has no file
  // output until one is configured, and says nothing about it.
  const std::string path = BuiltinPath(name);
  if (auto w = logFileWriter::New(path); w && MayWrite(path)) writer_ = *w;
  fileLogger = std::make_unique<Output>(Output{TextFormatter("", name, false, {}), false});
  // Higher numbers let more through. The runtime and entity logs stay at info, the API log gets
  // debug, the performance log warning.
  int threshold = static_cast<int>(logLevelInfo);
  if (name == "alog") threshold = static_cast<int>(logLevelDebug);
  if (name == "elog") fileLogger->formatter = JSONFormatter("ZERRALogger", name, {});
  if (name == "plog") {
    fileLogger->report_caller = true;
    threshold = static_cast<int>(logLevelWarning);
  }
  std::lock_guard g(level_mu_);
  file_threshold_ = threshold;
  UpdateEnabled();
}

logger::~logger() {
  // The restorer thread uses this object, so it must end before the members are destroyed.
  StopTimedChanges();
}

// Sums up both outputs as the most verbose level that one of them takes: error for the file and
// info for the console give info, and no output gives -1. Callers hold level_mu_, so simultaneous
// changes cannot leave a stale result.
void logger::UpdateEnabled() {
  int up_to = -1;
  if (has_file_) up_to = file_threshold_.load();
  if (has_std_) up_to = std::max(up_to, std_threshold_.load());
  enabled_up_to_.store(up_to);
}

void logger::WriteLine(Level level, std::string_view text, const std::source_location& caller) {
  std::lock_guard g(mutex);
  int lv = static_cast<int>(level);
  bool to_file = fileLogger && lv <= file_threshold_.load();
  bool to_std = stdLogger && lv <= std_threshold_.load();
  if (!to_file && !to_std) return;
  Entry entry{level, LocalTime(CurrentClock().Now()), text, nullptr};
  if (to_file) {
    entry.caller = fileLogger->report_caller ? &caller : nullptr;
    std::string bytes = fileLogger->formatter->Format(entry);
    // The rotation check sees the line before it is written, so a line that would overflow the
    // file starts the next one. After a failed check the line is still written.
    if (rotate_) {
      if (Err e = rotate_->Fire(bytes)) Report("Failed to fire hook:", e);
    }
    if (writer_) {
      if (Err e = writer_->Write(bytes)) Report("Failed to write to log:", e);
    }
  }
  if (to_std) {
    entry.caller = stdLogger->report_caller ? &caller : nullptr;
    WriteConsole(level, stdLogger->formatter->Format(entry));
  }
}

void logger::WriteConsole(Level level, const std::string& bytes) {
  int fd = level <= logLevelWarning ? STDERR_FILENO : STDOUT_FILENO;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Report("Failed to write to log:",
             Err::New(OsErrorText("write", fd == STDERR_FILENO ? "/dev/stderr" : "/dev/stdout", errno)));
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The first failing step returns at once and the earlier ones stay in force: an unknown file
// format leaves the new file in use.
Err logger::init(const logConf& c) {
  std::lock_guard g(mutex);
  if (name == "rlog") {
    // Comes first, because the console format and level below need the output it creates.
    setMultiOutput();
    if (!c.StdLogFormat.empty()) {
      if (Err e = setStdLogFormatter(c)) return e;
    }
    if (!c.StdLogLevel.empty()) {
      // The duration has to be 0 throughout init: a timed change logs an announcement, and
      // WriteLine would then wait for the mutex already held here.
      if (Err e = setLevel(Target::kStd, c.StdLogLevel, Duration(0))) return e;
    }
  }
  if (!c.LogFile.empty()) {
    if (Err e = setLogFile(c.LogFile)) return e;
  }
  if (!c.FileLogLevel.empty()) {
    if (Err e = setLevel(Target::kFile, c.FileLogLevel, Duration(0))) return e;
  }
  // A format builds a formatter that includes the prefix, while a prefix alone rebuilds the
  // built-in kind. With neither, the current formatter stays and the time settings in c go unused.
  if (!c.FileLogFormat.empty()) {
    if (Err e = setFileLogFormatter(c)) return e;
  } else if (!c.LogPrefix.empty()) {
    setLogPrefix(c);
  }
  if (c.MaxLogFileSize != 0 || c.MaxRotateFileNum != 0) {
    if (Err e = setLogRotate(c)) return e;
  }
  // A bool has no empty value that means keep, so the performance log loses its built-in caller on
  // init unless ReportCaller is set.
  setCallerReport(c.ReportCaller);
  return {};
}

// Each init of the runtime log builds the console anew at info, so a console level or format from
// an earlier init has to be given again to last.
void logger::setMultiOutput() {
  logConf builtin;
  stdLogger = std::make_unique<Output>(
      Output{TextFormatter(std::string(kConsolePrefix), name, true, builtin), false});
  std::lock_guard g(level_mu_);
  std_threshold_ = static_cast<int>(logLevelInfo);
  has_std_ = true;
  UpdateEnabled();
}

Result<std::shared_ptr<const Formatter>> logger::MakeFormatter(std::string_view format, bool colours,
                                                               const logConf& c) const {
  if (format == "standard") return TextFormatter(c.LogPrefix, name, colours, c);
  if (format == "json") return JSONFormatter(c.LogPrefix, name, c);
  return Fail(Err::New("unknown formatter type, supported < standard | json >"));
}

Err logger::setStdLogFormatter(const logConf& c) {
  auto f = MakeFormatter(c.StdLogFormat, c.Color, c);
  if (!f) return f.error();
  stdLogger->formatter = *f;
  return {};
}

Err logger::setFileLogFormatter(const logConf& c) {
  auto f = MakeFormatter(c.FileLogFormat, false, c);
  if (!f) return f.error();
  fileLogger->formatter = *f;
  return {};
}

// The entity log stays JSON and the others stay text. An existing console swaps its built-in
// prefix for this one.
void logger::setLogPrefix(const logConf& c) {
  fileLogger->formatter =
      name == "elog" ? JSONFormatter(c.LogPrefix, name, c) : TextFormatter(c.LogPrefix, name, false, c);
  if (stdLogger) stdLogger->formatter = TextFormatter(c.LogPrefix, name, c.Color, c);
}

Err logger::setLogFile(const std::string& path) {
  auto w = logFileWriter::New(path);
  if (!w) return w.error();
  writer_ = *w;
  return {};
}

Err logger::setLogRotate(const logConf& c) {
  // One check per file: a later set-up replaces the earlier one.
  auto h = hook::New(RotateConf{c.LogFile.empty() ? BuiltinPath(name) : c.LogFile, c.MaxRotateFileNum,
                                c.MaxLogFileSize, defaultLoggerFileMode});
  if (!h) return h.error();
  rotate_ = std::move(*h);
  return {};
}

void logger::setCallerReport(bool on) {
  fileLogger->report_caller = on;
  if (stdLogger) stdLogger->report_caller = on;
}

Err logger::setFileLogLevel(std::string_view level, Duration duration) {
  return setLevel(Target::kFile, level, duration);
}

Err logger::setStdLogLevel(std::string_view level, Duration duration) {
  return setLevel(Target::kStd, level, duration);
}

void logger::StoreThreshold(Target target, int level) {
  (target == Target::kFile ? file_threshold_ : std_threshold_).store(level);
  UpdateEnabled();
}

Err logger::setLevel(Target target, std::string_view level, Duration duration) {
  if (target == Target::kStd && !has_std_)
    return Err::New("no valid std logger, please enable multi output first ");
  auto parsed = ParseLevel(level);
  if (!parsed) return parsed.error();
  int old;
  {
    // Reading the old level and storing the new one under one lock makes each of two simultaneous
    // changes remember the level it replaced.
    std::lock_guard g(level_mu_);
    old = (target == Target::kFile ? file_threshold_ : std_threshold_).load();
    StoreThreshold(target, static_cast<int>(*parsed));
  }
  if (duration != Duration(0)) {
    // The new threshold already applies to this line: a change from info to error hides it, one to
    // debug shows it.
    Infof(target == Target::kFile ? "file log level temporarily changed to [%s], duration is [%s]"
                                  : "std log level temporarily changed to [%s], duration is [%s]",
          level, FormatDuration(duration));
    StartRestore(target, old, duration);
  }
  return {};
}

void logger::StartRestore(Target target, int old_level, Duration duration) {
  std::lock_guard g(restore_mu_);
  if (finished_) return;  // a finished log writes nothing; its levels no longer matter
  // Deadlines of one clock only: changes made while others are pending keep theirs.
  if (restores_.empty()) restore_clock_ = &CurrentClock();
  restores_.emplace(restore_clock_->DeadlineAfter(duration), Restore{target, old_level, duration});
  // Counts a change until it is fully applied, which is after its entry has left restores_.
  ++waiting_;
  restores_changed_ = true;
  if (!restorer_.joinable()) restorer_ = std::jthread([this](std::stop_token stop) { RunRestorer(stop); });
  restore_cv_.notify_all();
}

void logger::RunRestorer(std::stop_token stop) {
  std::unique_lock lk(restore_mu_);
  while (!stop.stop_requested()) {
    // Cleared under the lock before the list is examined, so a change arriving later sets it again
    // and ends the wait.
    restores_changed_ = false;
    if (restores_.empty()) {
      // Idle without a clock, so a clock may go away while no change is pending.
      restore_cv_.wait(lk, stop, [&] { return restores_changed_; });
      continue;
    }
    auto first = restores_.begin();
    if (restore_clock_->Monotonic() < first->first) {
      // A new change may end sooner: its arrival wakes the wait to look again.
      restore_clock_->WaitUntil(
          restore_cv_, lk, first->first, [&] { return restores_changed_; }, stop);
      continue;
    }
    Restore r = first->second;
    restores_.erase(first);
    lk.unlock();
    ApplyRestore(r);
    lk.lock();
    // Lowered after the level is back and its line is logged, so WaitTimedChanges returns with
    // both done.
    --waiting_;
    done_cv_.notify_all();
  }
}

void logger::ApplyRestore(const Restore& r) {
  {
    // The level returns before the line is logged, so the restored threshold decides: back at info
    // the line appears, back at error it does not.
    std::lock_guard lg(level_mu_);
    StoreThreshold(r.target, r.old_level);
  }
  Infof(r.target == Target::kFile ? "file log level changed back to [%s] after duration [%s]"
                                  : "std log level changed back to [%s] after duration [%s]",
        LevelName(static_cast<Level>(r.old_level)), FormatDuration(r.span));
}

void logger::WaitTimedChanges(size_t n) {
  std::unique_lock lk(restore_mu_);
  done_cv_.wait(lk, [&] { return waiting_ <= n; });
}

void logger::StopTimedChanges() {
  std::jthread restorer;
  {
    std::lock_guard g(restore_mu_);
    finished_ = true;
    // Moved out so that the join happens without restore_mu_, which the thread needs to leave its
    // loop. A second call, from the destructor after finish, finds nothing to join.
    restorer = std::move(restorer_);
  }
  if (restorer.joinable()) {
    restorer.request_stop();
    restorer.join();
  }
  // Pending changes are dropped with the log.
  std::lock_guard g(restore_mu_);
  restores_.clear();
  waiting_ = 0;
  done_cv_.notify_all();
}

void logger::finish() {
  // Has to come before mutex is taken: the restorer may be logging a line that needs it, and the
  // join would hang.
  StopTimedChanges();
  std::lock_guard g(mutex);
  name.clear();
  stdLogger.reset();
  fileLogger.reset();
  writer_.reset();
  rotate_.reset();
  std::lock_guard lg(level_mu_);
  has_file_ = false;
  has_std_ = false;
  UpdateEnabled();
}

}  // namespace zerra::log
