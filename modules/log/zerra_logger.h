// The level interface of one log.
//
// Plug-ins receive logs through this interface across the shared-object boundary,
// so it has exactly one virtual operation, which writes a finished line. The level
// operations are templates: they format in the caller's own code, take the caller's
// location from a default argument and pass the text on.
//
//   log::R().Infof("node %s joined network %s", node, net);
//   log::R().Error("load failed: ", err);       // plain values, joined as Sprint does
//
// Panic-level operations throw LogPanic after writing; fatal-level operations
// flush and end the process with status 1.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/printf.h"

namespace zerra::log {

// Numbered from the most severe; a line is written when its level is not greater
// than an output's threshold.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

inline constexpr Level logLevelPanic = Level::kPanic;
inline constexpr Level logLevelFatal = Level::kFatal;
inline constexpr Level logLevelError = Level::kError;
inline constexpr Level logLevelWarning = Level::kWarning;
inline constexpr Level logLevelInfo = Level::kInfo;
inline constexpr Level logLevelDebug = Level::kDebug;
inline constexpr Level logLevelTrace = Level::kTrace;

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Case-insensitive; "warn" and "warning" both name the warning level.
Result<Level> ParseLevel(std::string_view name);

// Thrown by the panic-level operations once the line is written.
class LogPanic : public std::runtime_error {
 public:
  explicit LogPanic(const std::string& message) : std::runtime_error(message) {}
};

// The first value of a plain-form call and where the call was made. The value is
// converted only when the line is written.
class Located {
 public:
  template <class T>
  Located(const T& value, std::source_location where = std::source_location::current())
      : value_(&value), make_(&Make<T>), where_(where) {}

  fmtdetail::Arg Arg() const { return make_(value_); }
  const std::source_location& where() const { return where_; }

 private:
  template <class T>
  static fmtdetail::Arg Make(const void* v) {
    return fmtdetail::MakeArg(*static_cast<const T*>(v));
  }
  const void* value_;
  fmtdetail::Arg (*make_)(const void*);
  std::source_location where_;
};

// The format of a formatted-form call and where the call was made.
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatAt(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

#define ZERRA_LOG_LEVEL_OPS(Name, level)                                    \
  template <class... A>                                                     \
  void Name(Located first, const A&... rest) {                              \
    Print(level, first, rest...);                                           \
  }                                                                         \
  void Name(std::source_location where = std::source_location::current()) { \
    Emit(level, {}, where);                                                 \
  }                                                                         \
  template <class... A>                                                     \
  void Name##f(FormatAt format, const A&... args) {                         \
    if (!Enabled(level) && level > logLevelFatal) return;                   \
    Emit(level, Sprintf(format.text, args...), format.where);               \
  }

class ZERRALogger {
 public:
  virtual ~ZERRALogger() = default;

  // Writes one finished line to every output whose threshold lets `level` through.
  virtual void WriteLine(Level level, std::string_view text, const std::source_location& caller) = 0;

  // Whether any output of this log would write a line of `level` now.
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= enabled_up_to_.load(std::memory_order_relaxed);
  }

  ZERRA_LOG_LEVEL_OPS(Debug, logLevelDebug)
  ZERRA_LOG_LEVEL_OPS(Error, logLevelError)
  ZERRA_LOG_LEVEL_OPS(Fatal, logLevelFatal)
  ZERRA_LOG_LEVEL_OPS(Info, logLevelInfo)
  ZERRA_LOG_LEVEL_OPS(Panic, logLevelPanic)
  ZERRA_LOG_LEVEL_OPS(Trace, logLevelTrace)
  ZERRA_LOG_LEVEL_OPS(Warn, logLevelWarning)

 protected:
  // The highest level number any output writes (-1: none), kept by the implementation
  // so that lines nobody would write are not even formatted.
  std::atomic<int> enabled_up_to_{-1};

 private:
  template <class... A>
  void Print(Level level, const Located& first, const A&... rest) {
    if (!Enabled(level) && level > logLevelFatal) return;
    const fmtdetail::Arg values[] = {first.Arg(), fmtdetail::MakeArg(rest)...};
    Emit(level, fmtdetail::Join(values), first.where());
  }

  void Emit(Level level, const std::string& text, const std::source_location& where) {
    if (Enabled(level)) WriteLine(level, text, where);
    Finally(level, text);
  }

  // Panic and fatal end the caller's course once their line is written (or dropped).
  static void Finally(Level level, const std::string& text) {
    if (level == logLevelPanic) throw LogPanic(text);
    if (level == logLevelFatal) {
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
};

#undef ZERRA_LOG_LEVEL_OPS

}  // namespace zerra::log
