/*
 * Turns one `Entry` into the bytes of a log line, either as bracketed text or as an indented JSON
 * object. Both formatters use the same helpers for the time, the source file and the function
 * name, but differ in level names: text shows `LevelText`, JSON shows `LevelName`. Formatting
 * changes no formatter state. The zone cache in `LocalTime` is kept per thread, so it needs no
 * lock.
 */
#include "modules/log/format.h"

#include <ctime>

#include "base/json.h"

namespace zerra::log {
namespace {

// ANSI foreground codes: 31 red, 33 yellow, 36 cyan, 37 white.
int Colour(Level level) {
  switch (level) {
    case logLevelPanic:
    case logLevelFatal:
    case logLevelError:
      return 31;
    case logLevelWarning:
      return 33;
    case logLevelInfo:
      return 36;
    default:
      return 37;
  }
}

// The message without one trailing newline.
std::string_view TrimNewline(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return msg;
}

void AppendJSONMember(std::string& out, std::string_view key, std::string_view value) {
  // `out` starts as the two bytes "{\n", so a longer string means a member is already there and
  // needs a comma after it.
  if (out.size() > 2) out += ",\n";
  out += "  \"";
  // The key goes in unescaped, so it must hold nothing that JSON would escape; the value is
  // escaped by `Marshal`.
  out += key;
  out += "\": ";
  out += json::Marshal(json::Value(value));
}

}  // namespace

std::string_view LevelText(Level level) {
  // Indexed by the level's number, so the order must follow the `Level` enum. Each text has at
  // most five characters, the width the text layout pads to.
  static constexpr std::string_view kTexts[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  auto i = static_cast<size_t>(level);
  return i < std::size(kTexts) ? kTexts[i] : "UNKNO";
}

Time LocalTime(const Time& t) {
  // One zone look-up per second and thread: the offset cannot change within a second.
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local int cached_offset = 0;
  int64_t sec = t.Unix();
  if (sec != cached_sec) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&tt, &tm);
    cached_sec = sec;
    cached_offset = static_cast<int>(tm.tm_gmtoff);
  }
  return t.In(cached_offset);
}

std::string FormatTime(const Time& t, std::string_view layout) {
  if (layout.empty()) return t.RFC3339();
  // Adding the offset first makes `gmtime_r` yield local wall time: 07:15:30 UTC with offset 3600
  // becomes 08:15:30. The offset is then put back into `tm` so that `%z` prints +0100 and not
  // +0000.
  time_t shifted = static_cast<time_t>(t.Unix() + t.Offset());
  struct tm tm {};
  gmtime_r(&shifted, &tm);
  tm.tm_gmtoff = t.Offset();
  tm.tm_zone = nullptr;
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, std::string(layout).c_str(), &tm);
  return std::string(buf, n);
}

std::string CallerFile(const std::source_location& where) {
  std::string_view path = where.file_name();
  size_t start = path.size();
  // Each pass steps back one slash. For "/src/log/zerra/x.cpp" the third slash from the end stands
  // before "log", giving "log/zerra/x.cpp". A path with fewer slashes ends at `npos` and is kept
  // whole.
  for (int parts = 0; parts < 3 && start != std::string_view::npos && start > 0; ++parts)
    start = path.rfind('/', start - 1);
  std::string_view tail = (start == std::string_view::npos) ? path : path.substr(start + 1);
  return std::string(tail) + ":" + std::to_string(where.line());
}

std::string CallerFunction(std::string_view sig) {
  // These suffixes are cut first because they can hold parentheses of their own, which would be
  // taken for the parameter list.
  if (size_t with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  if (size_t lambda = sig.find("::<lambda"); lambda != std::string_view::npos) sig = sig.substr(0, lambda);
  // The parameter list is the last parenthesised group; the name stands before it.
  size_t close = sig.rfind(')');
  if (close == std::string_view::npos) return std::string(sig);
  int depth = 0;
  size_t open = close;
  // Counts depth backwards to find the partner of the last ")". In "f(int (*)(int))" the inner
  // pairs cancel out and the "(" right after `f` is found.
  for (size_t i = close + 1; i-- > 0;) {
    if (sig[i] == ')') ++depth;
    if (sig[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, open);
  // Drop template arguments of the function itself.
  if (!name.empty() && name.back() == '>' && name.find("operator") == std::string_view::npos) {
    // Goes back to the matching "<", so `M<int>` becomes `M`. Names containing "operator" skip
    // this, as their ">" may belong to the operator.
    int angle = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++angle;
      if (name[i] == '<' && --angle == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  // The last part after "::" or a space (the return type), outside template brackets.
  int angle = 0;
  // Separators inside brackets are skipped: in "std::pair<int, int> ns::f" the scan stops at the
  // "::" before `f`.
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '>') ++angle;
    if (c == '<') --angle;
    if (angle != 0) continue;
    if (c == ' ' || (c == ':' && i > 0 && name[i - 1] == ':')) return std::string(name.substr(i + 1));
  }
  return std::string(name);
}

std::string ZERRATextFormatter::Format(const Entry& e) const {
  std::string out;
  out.reserve(e.message.size() + Prefix.size() + 64);
  if (!Prefix.empty()) {
    out += '[';
    out += Prefix;
    out += ']';
  }
  std::string_view text = LevelText(e.level);
  out += '[';
  if (format_.ForceColors) {
    out += "\x1b[";
    out += std::to_string(Colour(e.level));
    out += 'm';
  }
  out += text;
  // Pads to five columns, so "INFO" gets one space. The padding falls inside the colour escapes.
  out.append(text.size() < 5 ? 5 - text.size() : 0, ' ');
  if (format_.ForceColors) out += "\x1b[0m";
  out += ']';
  if (!format_.DisableTimestamp) {
    out += '[';
    out += FormatTime(e.time, format_.TimestampFormat);
    out += ']';
  }
  out += ": ";
  out += TrimNewline(e.message);
  if (e.caller) {
    out += " (Caller:";
    out += CallerFile(*e.caller);
    out += ' ';
    out += CallerFunction(e.caller->function_name());
    out += ')';
  } else {
    // Without a caller the line still ends in a space before the newline.
    out += ' ';
  }
  out += '\n';
  return out;
}

std::string ZERRAJSONFormatter::Format(const Entry& e) const {
  // Members in byte order of their keys: file, func, level, msg, prefix, time.
  std::string out = "{\n";
  if (e.caller) {
    AppendJSONMember(out, "file", CallerFile(*e.caller));
    AppendJSONMember(out, "func", CallerFunction(e.caller->function_name()));
  }
  AppendJSONMember(out, "level", LevelName(e.level));
  // The message keeps its trailing newline here, escaped, whereas the text layout drops one.
  AppendJSONMember(out, "msg", e.message);
  if (!Prefix.empty()) AppendJSONMember(out, "prefix", Prefix);
  if (!format_.DisableTimestamp) AppendJSONMember(out, "time", FormatTime(e.time, format_.TimestampFormat));
  out += "\n}\n";
  return out;
}

}  // namespace zerra::log
