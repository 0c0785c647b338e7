/*
 * Builds, decodes, adopts and logs structured error records. Text that arrives as JSON is decoded
 * by Decode into a record, and Adopt then fills in what it lacks; NewWith builds a record from a
 * code and options. These paths end in logEvent, which picks the log functions by the record's
 * code, and the record is then wrapped into an Err. The routing tables are the shared state:
 * setters take the lock exclusively, resolve takes it shared and hands out a shared_ptr that
 * outlives the lock.
 */
#include "modules/errors/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "modules/uuid/uuid.h"

namespace zerra::errors {
namespace {

constexpr std::string_view kInternal = "shared.system.internal";
// Differs from every trace identifier and from "": options may set any value.
constexpr std::string_view kTraceUnset{"\0unset", 6};

// Reads one text member; a null leaves the field as it is.
Err ReadText(const json::Value& v, const char* key, std::string& out) {
  // A missing member counts like a null, so a caller's preset field survives both.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_string()) return Err::New(std::string("json: member \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string Error::Text() const {
  std::string out = Code;
  if (!Meta.empty()) {
    out += " {";
    bool first = true;
    for (const auto& [k, v] : Meta) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += '=';
      out += v;
    }
    out += '}';
  }
  if (!Chain.empty()) {
    out += " [";
    for (size_t i = 0; i < Chain.size(); ++i) {
      if (i) out += '>';
      out += Chain[i];
    }
    out += ']';
  }
  if (!TraceID.empty()) out += " trace=" + TraceID;
  if (!Reason.empty()) out += ": " + Reason;
  return out;
}

std::string Error::Origin() const {
  return Chain.empty() ? std::string() : Chain.front();
}

// The order of the assignments is the order of the members in the output, which the tests compare
// as text.
json::OrderedValue Error::MarshalJSON() const {
  json::OrderedValue v = json::OrderedValue::object();
  v["code"] = Code;
  if (!Meta.empty()) {
    json::OrderedValue meta = json::OrderedValue::object();
    for (const auto& [k, val] : Meta) meta[k] = val;
    v["meta"] = std::move(meta);
  }
  if (!Reason.empty()) v["reason"] = Reason;
  v["chain"] = Chain.empty() ? json::OrderedValue(nullptr) : json::OrderedValue(Chain);
  v["trace_id"] = TraceID;
  return v;
}

std::string Error::Marshal() const {
  return json::Marshal(MarshalJSON());
}

Err Error::UnmarshalJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  return Decode(*parsed, *this);
}

// Works on a copy and moves it into `rec` only at the end, so a failure halfway leaves `rec` as it
// was. A null document succeeds and changes nothing.
Err Decode(const json::Value& v, Error& rec) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return Err::New("json: cannot unmarshal " + std::string(v.type_name()) + " into an error");
  Error out = rec;
  for (auto [key, field] :
       {std::pair{"code", &out.Code}, {"reason", &out.Reason}, {"trace_id", &out.TraceID}})
    if (Err e = ReadText(v, key, *field)) return e;
  // Meta is merged into what the record already holds: {"a":"1"} read over {"b":"2"} gives both
  // keys. A null member clears the map, a null value becomes "".
  if (auto it = v.find("meta"); it != v.end()) {
    if (it->is_null()) {
      out.Meta.clear();
    } else if (!it->is_object()) {
      return Err::New("json: member \"meta\" is not an object");
    } else {
      for (const auto& [k, val] : it->items()) {
        if (!val.is_string() && !val.is_null())
          return Err::New("json: meta value of \"" + k + "\" is not a string");
        out.Meta[k] = val.is_null() ? std::string() : val.get<std::string>();
      }
    }
  }
  // Unlike meta, a chain that is present replaces the old one, since its order tells the path and
  // a merge would mix two paths.
  if (auto it = v.find("chain"); it != v.end()) {
    if (it->is_null()) {
      out.Chain.clear();
    } else if (!it->is_array()) {
      return Err::New("json: member \"chain\" is not a list");
    } else {
      out.Chain.clear();
      for (const auto& name : *it) {
        if (!name.is_string() && !name.is_null())
          return Err::New("json: a name of \"chain\" is not a string");
        out.Chain.push_back(name.is_null() ? std::string() : name.get<std::string>());
      }
    }
  }
  rec = std::move(out);
  return {};
}

// The lambda copies the text into the record instead of moving it, so one Option can serve several
// calls.
Option WithReason(std::string reason) {
  return [reason = std::move(reason)](Error& e) { e.Reason = reason; };
}

Option WithMeta(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Error& e) { e.Meta[key] = value; };
}

// `lg` is held by reference and by pointer, so the logger must outlive the LogFunc and its copies.
// Setting log_ and level_ is what lets Enabled() ask the logger before a text or stack is built.
LogFunc LogFunc::At(log::ZERRALogger& lg, log::Level level) {
  LogFunc f([&lg, level](std::string_view text) {
    // Written as a line of that level; panic and fatal levels do not end anything here.
    if (lg.Enabled(level)) lg.WriteLine(level, text, std::source_location::current());
  });
  f.log_ = &lg;
  f.level_ = level;
  return f;
}

std::shared_ptr<Instance> Register(std::string service) {
  return std::make_shared<Instance>(std::move(service));
}

std::string NewTraceID() {
  return uuid::ToString(uuid::New());
}

std::string CodeOf(const Err& err) {
  auto rec = err.As<Error>();
  return rec ? rec->Code : std::string();
}

// With an empty `code` this is true for no error, for an error without a record and for a record
// whose code is empty.
bool Is(const Err& err, std::string_view code) {
  return CodeOf(err) == code;
}

std::string CurrentStack(int skip) {
  // Deeper stacks are cut to the 64 innermost frames.
  void* frames[64];
  int n = backtrace(frames, 64);
  // One allocated block holds the array and its strings, so a single free at the end releases
  // both. It may be null, and each frame then shows as "?".
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {  // without this function and `skip` callers
    std::string line = symbols ? symbols[i] : "?";
    // "module(mangled+0x1f) [0x...]": show the demangled function.
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame such as "module(+0x1f)" has no name between the parenthesis and the plus, and stays
    // as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      // Fails for names that are not C++ symbols, and the raw line is kept. The result is
      // allocated with malloc, hence std::free, which accepts null.
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name) line = std::string(name) + "\n\t" + line;
      std::free(name);
    }
    out += line;
    out += '\n';
  }
  std::free(symbols);
  return out;
}

Err Instance::NewWith(std::string code, std::span<const Option> options) {
  auto rec = std::make_shared<Error>();
  rec->Code = std::move(code);
  rec->Chain = {service_};
  // The marker tells "no option touched the trace" from "an option set it to nothing"; only the
  // first gets a new identifier.
  rec->TraceID = kTraceUnset;
  for (const auto& opt : options)
    if (opt) opt(*rec);
  if (rec->TraceID == kTraceUnset) rec->TraceID = NewTraceID();
  logEvent(*rec, true);
  return Err::FromRecord(std::move(rec));
}

// Fills only what is missing. For service "zerra" the chain [iam] becomes [iam, zerra], and a
// second adoption leaves it so, because only the last name is compared.
Err Instance::Adopt(std::shared_ptr<Error> rec) {
  if (rec->Code.empty()) rec->Code = kInternal;
  if (rec->Chain.empty() || rec->Chain.back() != service_) rec->Chain.push_back(service_);
  if (rec->TraceID.empty()) rec->TraceID = NewTraceID();
  logEvent(*rec, false);
  return Err::FromRecord(std::move(rec));
}

Err Instance::FromError(const Err& err) {
  if (!err) return {};
  if (auto rec = err.As<Error>()) return Adopt(std::move(rec));
  return FromErrorString(err.Message());
}

Err Instance::FromErrorString(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.starts_with('{')) {
    auto parsed = json::Parse(trimmed);
    // Dereferences `parsed`, so it may be called only after the checks for success and for an
    // object; the order of the condition below ensures that.
    auto present = [&](const char* key) {
      auto it = parsed->find(key);
      return it != parsed->end() && !it->is_null();
    };
    if (parsed && parsed->is_object() && (present("code") || present("chain") || present("trace_id"))) {
      auto rec = std::make_shared<Error>();
      // A true Err means failure: a record with a member of the wrong type falls through and is
      // kept as plain text.
      if (!Decode(*parsed, *rec)) return Adopt(std::move(rec));
    }
  }
  auto rec = std::make_shared<Error>();
  rec->Code = kInternal;
  rec->Reason = std::string(text);
  rec->Chain = {service_};
  rec->TraceID = NewTraceID();
  logEvent(*rec, true);
  return Err::FromRecord(std::move(rec));
}

Instance& Instance::SetDefaultLogger(LogFunc err, LogFunc stack) {
  auto lg = std::make_shared<const loggers>(loggers{std::move(err), std::move(stack)});
  std::unique_lock g(mu);
  defaultLog = std::move(lg);
  return *this;
}

Instance& Instance::SetLogger(std::string pattern, LogFunc err, LogFunc stack) {
  auto lg = std::make_shared<const loggers>(loggers{std::move(err), std::move(stack)});
  std::unique_lock g(mu);
  // A bare "*" leaves the empty prefix, which matches every code and so takes the place of the
  // default loggers.
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.pop_back();
    for (auto& w : wildcardLog) {
      if (w.prefix == pattern) {
        w.lg = std::move(lg);
        return *this;
      }
    }
    wildcardLog.push_back({std::move(pattern), std::move(lg)});
    return *this;
  }
  exactLog[std::move(pattern)] = std::move(lg);
  return *this;
}

// An exact rule wins, then the longest matching prefix, then the default, which may be null. For
// "shared.auth.x", "shared.auth." (12 characters) beats "shared." (7), in whatever order they were
// set.
std::shared_ptr<const Instance::loggers> Instance::resolve(std::string_view code) const {
  std::shared_lock g(mu);
  if (auto it = exactLog.find(code); it != exactLog.end()) return it->second;
  const wildcardLogger* best = nullptr;
  for (const auto& w : wildcardLog)
    if (code.starts_with(w.prefix) && (!best || w.prefix.size() > best->prefix.size())) best = &w;
  return best ? best->lg : defaultLog;
}

void Instance::logEvent(const Error& rec, bool is_new) const {
  auto lg = resolve(rec.Code);  // the lock is released here: log functions may make records
  if (!lg) return;
  // Meta, reason, chain and trace may be a caller's or a remote server's texts:
  // escaped, a line break in them cannot forge a log line.
  if (lg->err && lg->err.Enabled()) lg->err(EscapeControl(rec.Text()));
  if (is_new && lg->stack && lg->stack.Enabled()) lg->stack(CurrentStack(1));
}

}  // namespace zerra::errors
