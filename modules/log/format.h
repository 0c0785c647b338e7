// The two line layouts of the logs: text ("[INFO ][time]: msg ") and indented JSON.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/timeval.h"
#include "modules/log/zerra_logger.h"

namespace zerra::log {

// One line before formatting. `time` is already shown at the local zone offset.
struct Entry {
  Level level = logLevelInfo;
  Time time;
  std::string_view message;
  const std::source_location* caller = nullptr;  // set when the output reports callers
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

struct TextFormat {
  bool ForceColors = false;
  bool DisableTimestamp = false;
  std::string TimestampFormat;  // strftime layout; empty: RFC 3339
};

struct JSONFormat {
  bool DisableTimestamp = false;
  std::string TimestampFormat;
};

class ZERRATextFormatter final : public Formatter {
 public:
  ZERRATextFormatter(std::string prefix, std::string name, TextFormat format)
      : Prefix(std::move(prefix)), Name(std::move(name)), format_(std::move(format)) {}
  std::string Format(const Entry& entry) const override;

  std::string Prefix;
  std::string Name;  // the log's name; never written

 private:
  TextFormat format_;
};

class ZERRAJSONFormatter final : public Formatter {
 public:
  ZERRAJSONFormatter(std::string prefix, std::string name, JSONFormat format)
      : Prefix(std::move(prefix)), Name(std::move(name)), format_(std::move(format)) {}
  std::string Format(const Entry& entry) const override;

  std::string Prefix;
  std::string Name;

 private:
  JSONFormat format_;
};

// The level as lines show it: PANIC, FATAL, ERROR, WARN, INFO, DEBUG, TRACE.
std::string_view LevelText(Level level);

// The time as a line shows it: RFC 3339 in whole seconds when `layout` is empty.
std::string FormatTime(const Time& t, std::string_view layout);
// `t` shown at the local zone offset of that instant.
Time LocalTime(const Time& t);

// "log/zerra/x.cpp:12": the last three parts of the source path and the line.
std::string CallerFile(const std::source_location& where);
// The function's own name out of the compiler's full signature ("Start" of
// "bool zerra::server::ZERRAServer::Start(int)"); a lambda reports its enclosing function.
std::string CallerFunction(std::string_view signature);

}  // namespace zerra::log
