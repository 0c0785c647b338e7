/*
 * Keeps the process's loggers in one table by name and gives access to the default one, whose name
 * is empty. A `Logger` groups four line logs and a set of structured writers, finders and counters
 * that are handed one shared on/off flag. `Init` configures a logger and enters it in the table,
 * `GetLogger` finds it, and `Finish` takes it out, or replaces it if it is the default. Table
 * changes happen under `loggerLock`, while the free functions reach the default through an atomic
 * pointer without locking.
 */
#include "modules/log/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/printf.h"
#include "base/text.h"
#include "modules/log/logger.h"
#include "modules/log/structured.h"

namespace zerra::log {
namespace {

// Position equals the `Level` value; both `LevelName` and `ParseLevel` depend on that order.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

std::atomic<Clock*> g_clock{nullptr};

// `loggerLock` guards `loggers` and `retired`. `default_logger` is also read without it.
struct Registry {
  std::shared_mutex loggerLock;
  // `std::less<>` allows a lookup by `string_view` without building a string.
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
  // Passed to each default logger in turn, so the flag outlives any one of them.
  std::shared_ptr<std::atomic<bool>> defaultLogDBEnabled = std::make_shared<std::atomic<bool>>(false);
  std::atomic<Logger*> default_logger{nullptr};
  // Finished default loggers stay alive: code may still hold their logs.
  std::vector<std::shared_ptr<Logger>> retired;

  // Needs `loggerLock` held exclusively, except while the registry is being built. Overwriting the
  // entry drops the table's reference to the old default, so that one must be in `retired` first.
  void RegisterDefault() {
    auto d = std::make_shared<Logger>("", defaultLogDBEnabled);
    loggers[""] = d;
    // Release pairs with the acquire in `Default`, so a reader of the pointer sees a fully built
    // `Logger`.
    default_logger.store(d.get(), std::memory_order_release);
  }
};

// Never destroyed, so that logging keeps working while the process exits.
Registry& Reg() {
  // The language runs this initialiser once, even if several threads arrive together.
  static Registry* registry = [] {
    auto* r = new Registry;
    r->RegisterDefault();
    return r;
  }();
  return *registry;
}

// The rotation limits and the prefix are common to the logger's four logs and are added here.
logConf With(RlogConf r, const LoggerConfig& l) {
  return logConf{std::move(r), l.MaxRotateFileNum, l.MaxLogFileSize, l.LogPrefix};
}
logConf ConfOf(const AlogConf& a, const LoggerConfig& l) {
  // Filled by position, so the order must match the members of `RlogConf`. The empty strings stand
  // for settings not taken from an `AlogConf`.
  return With({a.LogFile, a.LogLevel, "", a.ReportCaller, a.LogFormat, "", a.DisableTimestamp,
               a.TimestampFormat, a.Color},
              l);
}
logConf ConfOf(const ElogConf& e, const LoggerConfig& l) {
  return With(
      {e.LogFile, e.LogLevel, "", e.ReportCaller, "", "", e.DisableTimestamp, e.TimestampFormat, false}, l);
}
logConf ConfOf(const PlogConf& p, const LoggerConfig& l) {
  return With({p.LogFile, p.LogLevel, "", p.ReportCaller, p.LogFormat, "", p.DisableTimestamp,
               p.TimestampFormat, false},
              l);
}
logConf ConfOf(const RlogConf& r, const LoggerConfig& l) {
  return With(r, l);
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  // An out-of-range value, including a negative one turned huge by the cast, gives "unknown".
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  // "warn" is an extra spelling outside the table. Case is ignored, so "WARN" and "Warning" give
  // the same level.
  if (EqualFold(name, "warn")) return logLevelWarning;
  for (size_t i = 0; i < std::size(kLevelNames); ++i)
    if (EqualFold(name, kLevelNames[i])) return static_cast<Level>(i);
  return Fail(Err::New(Sprintf("not a valid log level: %q", name)));
}

// The clock is not owned and must live as long as it is in use; null goes back to the real one.
void SetClock(Clock* clock) {
  g_clock.store(clock);
}

Clock& CurrentClock() {
  Clock* c = g_clock.load();
  return c ? *c : Clock::Real();
}

std::string BuiltinDir() {
  const char* dir = std::getenv("ZERRA_LOG_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? dir : "/var/log/zerra";
}

// Members are initialised in the order of their declaration, so `logDBEnabled`, which moves
// `enabled` away, must be declared after the parts that are given it.
Logger::Logger(std::string name, std::shared_ptr<std::atomic<bool>> enabled)
    : name_(std::move(name)),
      r_(std::make_shared<logger>("rlog")),
      a_(std::make_shared<logger>("alog")),
      p_(std::make_shared<logger>("plog")),
      e_(std::make_shared<logger>("elog")),
      write_(std::make_shared<ZERRAStructuredWriter>("logWriter", enabled)),
      find_(std::make_shared<ZERRAStructuredFinder>("logFinder", enabled)),
      complex_find_(std::make_shared<ZERRAStructuredComplexFinder>("logComplexFinder", enabled)),
      pivot_find_(std::make_shared<ZERRAStructuredPivotFinder>("logPivotFinder", enabled)),
      complex_pivot_find_(
          std::make_shared<ZERRAStructuredComplexPivotFinder>("logComplexPivotFinder", enabled)),
      count_(std::make_shared<ZERRAStructuredCounter>("logCounter", enabled)),
      complex_count_(std::make_shared<ZERRAStructuredComplexCounter>("logComplexCounter", enabled)),
      logDBEnabled(std::move(enabled)) {}

Logger::~Logger() = default;

ZERRALogger& Logger::R() const {
  return *r_;
}
ZERRALogger& Logger::A() const {
  return *a_;
}
ZERRALogger& Logger::P() const {
  return *p_;
}
ZERRALogger& Logger::E() const {
  return *e_;
}

// Names match exactly, and an unknown one gives null. The pointer stays owned by this `Logger`.
logger* Logger::Log(std::string_view logName) const {
  if (logName == "rlog") return r_.get();
  if (logName == "alog") return a_.get();
  if (logName == "plog") return p_.get();
  if (logName == "elog") return e_.get();
  return nullptr;
}

Err Logger::SetLogLevel(std::string_view logName, std::string_view logLevel, std::string_view logType,
                        Duration duration) {
  // `logType` is ignored for these three, as only their file level can be set; `rlog` also has a
  // standard output level.
  if (logName == "plog" || logName == "alog" || logName == "elog")
    return Log(logName)->setFileLogLevel(logLevel, duration);
  if (logName != "rlog") return Err::New(Sprintf("unkonw logger name %s", logName));
  if (logType == "file") return r_->setFileLogLevel(logLevel, duration);
  if (logType == "standard") return r_->setStdLogLevel(logLevel, duration);
  if (logType == "all") {
    // If this fails, the file level is left untouched.
    if (Err e = r_->setStdLogLevel(logLevel, duration)) return e;
    return r_->setFileLogLevel(logLevel, duration);
  }
  return Err::New(Sprintf("unknown logger type: %s, rlog support for file and standard", logType));
}

void Logger::Finish() {
  Registry& reg = Reg();
  std::unique_lock g(reg.loggerLock);
  for (auto* l : {a_.get(), e_.get(), p_.get(), r_.get()}) l->finish();
  auto it = reg.loggers.find(name_);
  // The table may hold another logger under this name, or none. A second `Finish` on a retired
  // default ends here too, without disturbing its successor.
  if (it == reg.loggers.end() || it->second.get() != this) return;
  if (!name_.empty()) {
    // This may drop the last reference and destroy the object, so no member is touched afterwards.
    reg.loggers.erase(it);
    return;
  }
  // The next default shares this flag and must start with it off.
  reg.defaultLogDBEnabled->store(false);
  reg.retired.push_back(it->second);
  reg.RegisterDefault();
}

Err Init(const LoggerConfig& config) {
  Registry& reg = Reg();
  std::unique_lock g(reg.loggerLock);
  std::shared_ptr<Logger> lg;
  // A known name is configured again in place, so references handed out earlier stay good.
  if (auto it = reg.loggers.find(config.LoggerName); it != reg.loggers.end()) {
    lg = it->second;
  } else {
    lg = std::make_shared<Logger>(config.LoggerName, std::make_shared<std::atomic<bool>>(false));
  }
  lg->logDBEnabled->store(config.StructuredEnable);
  const std::pair<logger*, logConf> steps[] = {
      {lg->Log("alog"), ConfOf(config.Aconf, config)},
      {lg->Log("elog"), ConfOf(config.Econf, config)},
      {lg->Log("plog"), ConfOf(config.Pconf, config)},
      {lg->Log("rlog"), ConfOf(config.Rconf, config)},
  };
  for (const auto& [log, conf] : steps) {
    // The first failure ends `Init`: logs already done keep their new settings, and a new logger
    // is not entered in the table.
    if (Err e = log->init(conf)) return e;
  }
  // Done last, so others can find a new logger only once its four logs are set up. For a known
  // name it stores the same pointer again.
  reg.loggers[config.LoggerName] = lg;
  return {};
}

Result<std::shared_ptr<Logger>> GetLogger(std::string_view name) {
  Registry& reg = Reg();
  std::shared_lock g(reg.loggerLock);
  auto it = reg.loggers.find(name);
  if (it == reg.loggers.end()) return Fail(Err::New(Sprintf("logger %s not exist", name)));
  // The caller gets a share of its own, so the logger survives a later `Finish`.
  return it->second;
}

// The reference stays valid after `Finish`, because `retired` keeps old defaults alive.
Logger& Default() {
  return *Reg().default_logger.load(std::memory_order_acquire);
}
// Looks up the default on each call, so it follows a replacement, whereas a stored reference stays
// with the old logger.
ZERRALogger& R() {
  return Default().R();
}
ZERRALogger& A() {
  return Default().A();
}
ZERRALogger& P() {
  return Default().P();
}
ZERRALogger& E() {
  return Default().E();
}
ZERRAStructuredWriter& Write() {
  return Default().Write();
}
ZERRAStructuredFinder& Find() {
  return Default().Find();
}
ZERRAStructuredComplexFinder& ComplexFind() {
  return Default().ComplexFind();
}
ZERRAStructuredPivotFinder& PivotFind() {
  return Default().PivotFind();
}
ZERRAStructuredComplexPivotFinder& ComplexPivotFind() {
  return Default().ComplexPivotFind();
}
ZERRAStructuredCounter& Count() {
  return Default().Count();
}
ZERRAStructuredComplexCounter& ComplexCount() {
  return Default().ComplexCount();
}

}  // namespace zerra::log
