// Structured errors: the record every failure travels as, and the per-service
// Instance that makes and adopts records and routes them to logs by code.
//
//   auto inst = errors::Register("zerra");
//   inst->SetLogger("shared.system.internal", LogFunc::At(log::R(), log::logLevelError), {});
//   Err e = inst->New("zerra.node.not_found", errors::WithMeta("id", id));
//   errors::CodeOf(e);                     // "zerra.node.not_found"
//   e.As<errors::Error>()->Marshal();      // the JSON form
//
// A record lives inside a zerra::Err (Err::FromRecord) and stays reachable through
// every error that wraps it. Adoption (FromError) changes that same record in place,
// so a record must not be adopted by two tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "modules/log/zerra_logger.h"

namespace zerra::errors {

class Error final : public ErrorRecord {
 public:
  std::string Code;
  std::map<std::string, std::string> Meta;  // ascending keys
  std::string Reason;
  std::vector<std::string> Chain;  // the originating service first
  std::string TraceID;

  // "code {a=1,b=2} [x>zerra] trace=T: reason".
  std::string Text() const override;
  // The first service of the chain, or "".
  std::string Origin() const;

  // {"code":..,"meta":..,"reason":..,"chain":..,"trace_id":..}: meta and reason left
  // out when empty, chain null when empty; <, > and & escaped.
  json::OrderedValue MarshalJSON() const;
  std::string Marshal() const;
  // Fills the record from its JSON form; unknown members are ignored, members of
  // the wrong type fail.
  Err UnmarshalJSON(std::string_view text);
};

// Fills `record` from a decoded JSON form (as UnmarshalJSON).
Err Decode(const json::Value& v, Error& record);

// Changes a record while it is made (New); later options overwrite earlier ones.
using Option = std::function<void(Error&)>;
Option WithReason(std::string reason);
Option WithMeta(std::string key, std::string value);

// A log function of the routing: writes one text. Bound to a log level with At, it
// also tells whether that level is written now, so stacks are captured only then.
class LogFunc {
 public:
  LogFunc() = default;  // absent: skipped
  LogFunc(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  static LogFunc At(log::ZERRALogger& log, log::Level level);

  explicit operator bool() const { return static_cast<bool>(write_); }
  bool Enabled() const { return log_ == nullptr || log_->Enabled(level_); }
  void operator()(std::string_view text) const { write_(text); }

 private:
  std::function<void(std::string_view)> write_;
  log::ZERRALogger* log_ = nullptr;
  log::Level level_ = log::logLevelInfo;
};

class Instance {
 public:
  explicit Instance(std::string service) : service_(std::move(service)) {}

  const std::string& Service() const { return service_; }

  // A new record of `code` made by this service, with a fresh trace identifier
  // unless an option set one. Logged with a stack.
  template <class... O>
  Err New(std::string code, O&&... options) {
    const Option list[] = {Option(std::forward<O>(options))..., Option()};
    return NewWith(std::move(code), std::span(list, sizeof...(O)));
  }
  Err NewWith(std::string code, std::span<const Option> options);

  // The record inside `err`, adopted by this service (logged, no stack), or a new
  // "shared.system.internal" record for a plain error; nothing for no error.
  Err FromError(const Err& err);
  // The record written in `text` (its JSON form), adopted, or a new
  // "shared.system.internal" record whose reason is the text.
  Err FromErrorString(std::string_view text);

  Instance& SetDefaultLogger(LogFunc err, LogFunc stack);
  // `pattern` ending in "*" routes every code starting with the text before it;
  // any other pattern routes that code alone.
  Instance& SetLogger(std::string pattern, LogFunc err, LogFunc stack);

 private:
  struct loggers {
    LogFunc err;
    LogFunc stack;
  };
  struct wildcardLogger {
    std::string prefix;
    std::shared_ptr<const loggers> lg;
  };

  Err Adopt(std::shared_ptr<Error> record);
  std::shared_ptr<const loggers> resolve(std::string_view code) const;
  void logEvent(const Error& record, bool is_new) const;

  std::string service_;
  mutable std::shared_mutex mu;
  std::shared_ptr<const loggers> defaultLog;
  std::map<std::string, std::shared_ptr<const loggers>, std::less<>> exactLog;
  std::vector<wildcardLogger> wildcardLog;
};

// A new instance for `service`, with no routing and no default loggers.
std::shared_ptr<Instance> Register(std::string service);

// The text form of a new random UUID.
std::string NewTraceID();

// The code of the first record in `err` or what it wraps; "" when there is none.
std::string CodeOf(const Err& err);
bool Is(const Err& err, std::string_view code);

// The stack of the calling thread, one frame a line, without the `skip` innermost callers.
std::string CurrentStack(int skip = 0);

}  // namespace zerra::errors
