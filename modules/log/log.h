// Named loggers, one registry per process (it lives in libzerra.so).
//
// A Logger bundles four logs: the runtime log R (the only one with a console once
// configured), the API log A, the performance log P and the entity log E (JSON),
// plus the handles of the structured database logs. The default logger (empty name)
// exists from the first use on with built-in settings; most code logs through the
// shortcuts:
//
//   log::R().Infof("node %s is online", id);
//   log::A().Info("[managerGrpc] /zerra_management.Management/Login -> OK (1.2ms)");
//
// Programs configure a logger once with Init; plug-in loggers are named after their
// service and fetched with GetLogger. The built-in files live in /var/log/zerra (or
// $ZERRA_LOG_DIR when set), as "ZERRALogger_rlog.log" and so on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/err.h"
#include "modules/log/zerra_logger.h"

namespace zerra::log {

struct AlogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  std::string LogFormat;     // "standard" or "json"
  std::string StdLogFormat;  // no effect: the API log has no console
  bool DisableTimestamp = false;
  std::string TimestampFormat;
  bool Color = false;  // no effect
};

struct PlogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  std::string LogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
};

struct ElogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
};

struct RlogConf {
  std::string LogFile;
  std::string FileLogLevel;
  std::string StdLogLevel;
  bool ReportCaller = false;
  std::string FileLogFormat;
  std::string StdLogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
  bool Color = false;
};

// Settings of one logger. Empty texts keep a log's current setting.
struct LoggerConfig {
  std::string LoggerName;  // empty: the default logger
  AlogConf Aconf;
  PlogConf Pconf;
  ElogConf Econf;
  RlogConf Rconf;
  bool StructuredEnable = false;
  int MaxRotateFileNum = 0;
  int64_t MaxLogFileSize = 0;  // bytes; 0: no rotation by size
  std::string LogPrefix;
};

// Handles of the structured database logs (modules/log/structured.h).
class ZERRAStructuredWriter;
class ZERRAStructuredFinder;
class ZERRAStructuredComplexFinder;
class ZERRAStructuredPivotFinder;
class ZERRAStructuredComplexPivotFinder;
class ZERRAStructuredCounter;
class ZERRAStructuredComplexCounter;

class logger;

class Logger {
 public:
  const std::string& name() const { return name_; }

  ZERRALogger& R() const;
  ZERRALogger& A() const;
  ZERRALogger& P() const;
  ZERRALogger& E() const;

  ZERRAStructuredWriter& Write() const { return *write_; }
  ZERRAStructuredFinder& Find() const { return *find_; }
  ZERRAStructuredComplexFinder& ComplexFind() const { return *complex_find_; }
  ZERRAStructuredPivotFinder& PivotFind() const { return *pivot_find_; }
  ZERRAStructuredComplexPivotFinder& ComplexPivotFind() const { return *complex_pivot_find_; }
  ZERRAStructuredCounter& Count() const { return *count_; }
  ZERRAStructuredComplexCounter& ComplexCount() const { return *complex_count_; }
  bool StructuredEnabled() const { return logDBEnabled->load(); }

  // Changes one threshold: logName "rlog", "alog", "plog" or "elog"; for "rlog" the
  // logType "file", "standard" (console) or "all". A duration of 0 is permanent;
  // otherwise the old threshold returns after it.
  Err SetLogLevel(std::string_view logName, std::string_view logLevel, std::string_view logType,
                  Duration duration);

  // Ends the logger: its logs write nothing more. A named logger leaves the registry;
  // finishing the default logger registers a fresh default one.
  void Finish();

  // The log implementation behind one of the names "rlog", "alog", "plog", "elog".
  logger* Log(std::string_view logName) const;

  // Made by the registry (Init) or for a log that is never registered.
  Logger(std::string name, std::shared_ptr<std::atomic<bool>> enabled);
  ~Logger();

 private:
  friend Err Init(const LoggerConfig& config);

  std::string name_;
  std::shared_ptr<logger> r_, a_, p_, e_;
  std::shared_ptr<ZERRAStructuredWriter> write_;
  std::shared_ptr<ZERRAStructuredFinder> find_;
  std::shared_ptr<ZERRAStructuredComplexFinder> complex_find_;
  std::shared_ptr<ZERRAStructuredPivotFinder> pivot_find_;
  std::shared_ptr<ZERRAStructuredComplexPivotFinder> complex_pivot_find_;
  std::shared_ptr<ZERRAStructuredCounter> count_;
  std::shared_ptr<ZERRAStructuredComplexCounter> complex_count_;
  std::shared_ptr<std::atomic<bool>> logDBEnabled;
};

// Creates the logger `config.LoggerName` or re-applies settings to the existing one.
Err Init(const LoggerConfig& config);

// The registered logger, or "logger %s not exist".
Result<std::shared_ptr<Logger>> GetLogger(std::string_view name);

// The default logger and its members.
Logger& Default();
ZERRALogger& R();
ZERRALogger& A();
ZERRALogger& P();
ZERRALogger& E();
ZERRAStructuredWriter& Write();
ZERRAStructuredFinder& Find();
ZERRAStructuredComplexFinder& ComplexFind();
ZERRAStructuredPivotFinder& PivotFind();
ZERRAStructuredComplexPivotFinder& ComplexPivotFind();
ZERRAStructuredCounter& Count();
ZERRAStructuredComplexCounter& ComplexCount();

// The clock of line times and timed level changes (tests pass a FakeClock; nullptr
// restores the real one). A timed change waits on the clock it started with, or, while
// earlier ones of its log are pending, on theirs; an idle log holds no clock.
void SetClock(Clock* clock);
Clock& CurrentClock();

// The directory of the built-in log files.
std::string BuiltinDir();

}  // namespace zerra::log
