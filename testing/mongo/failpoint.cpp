/*
 * Keeps one configurable failure that can be asked, command by command, whether the command has to
 * fail. Configure checks a whole request and then replaces the stored mode, counters, names and
 * code; Fire consults that state and updates it. Both work on it under the same mutex, so a
 * command sees either the old setting or the new one, not a mixture.
 */
#include "testing/mongo/failpoint.h"

namespace zerra::testing::mongo {

namespace {

std::unexpected<CmdError> Bad(std::string message) {
  return std::unexpected(CmdError{kBadValue, std::move(message)});
}

}  // namespace

std::expected<Doc, CmdError> FailPoints::Configure(const std::string& db, const Doc& cmd) {
  if (db != "admin")
    return std::unexpected(
        CmdError{kUnauthorized, "configureFailPoint may only be run against the admin database."});
  bson_value_t name, mode, data;
  if (!FindField(cmd, "configureFailPoint", &name) || StringOr(&name, "") != "failCommand")
    return Bad("unknown fail point: " + (FindField(cmd, "configureFailPoint", &name) ? ValueText(name) : ""));
  if (!FindField(cmd, "mode", &mode)) return Bad("missing mode");

  Mode next;
  int64_t count = 0;
  if (mode.value_type == BSON_TYPE_UTF8) {
    std::string m = StringOr(&mode, "");
    if (m == "off")
      next = Mode::kOff;
    else if (m == "alwaysOn")
      next = Mode::kAlwaysOn;
    else
      return Bad("unknown fail point mode: " + m);
  } else if (mode.value_type == BSON_TYPE_DOCUMENT) {
    bson_value_t n;
    if (FindField(mode, "times", &n))
      next = Mode::kTimes;
    else if (FindField(mode, "skip", &n))
      next = Mode::kSkip;
    else
      return Bad("mode must be 'off', 'alwaysOn', {times: n} or {skip: n}");
    if (!AsInt64(n, &count) || count < 0) return Bad("times and skip take a non-negative number");
  } else {
    return Bad("mode must be a string or a document");
  }

  std::set<std::string, std::less<>> commands;
  int64_t code = 0;
  // Switching off needs no data document; the names then stay empty and the code 0.
  if (next != Mode::kOff) {
    bson_value_t list, code_value;
    bson_iter_t it;
    if (!FindField(cmd, "data", &data) || !FindField(data, "failCommands", &list) ||
        list.value_type != BSON_TYPE_ARRAY || !IterValue(list, &it))
      return Bad("data.failCommands must be an array of command names");
    while (bson_iter_next(&it)) {
      if (!BSON_ITER_HOLDS_UTF8(&it)) return Bad("data.failCommands must be an array of command names");
      commands.insert(bson_iter_utf8(&it, nullptr));
    }
    // The upper bound keeps the narrowing to int32_t below lossless.
    if (!FindField(data, "errorCode", &code_value) || !AsInt64(code_value, &code) || code <= 0 ||
        code > INT32_MAX)
      return Bad("data.errorCode must be a positive number");
  }

  // Up to here only locals were written, so a refused request leaves the previous setting in
  // force.
  std::lock_guard lock(mu_);
  bson_t reply = BSON_INITIALIZER;
  // The reply reports how often the outgoing setting fired, so it has to be built before entered_
  // is reset.
  BSON_APPEND_INT64(&reply, "count", entered_);
  BSON_APPEND_DOUBLE(&reply, "ok", 1.0);
  mode_ = next;
  count_ = count;
  entered_ = 0;
  commands_ = std::move(commands);
  code_ = static_cast<int32_t>(code);
  // Fire decrements before it compares with 0, so a count starting at 0 would go to -1 and keep
  // failing commands.
  if (mode_ == Mode::kTimes && count_ == 0) mode_ = Mode::kOff;
  return Doc::Take(&reply);
}

std::optional<CmdError> FailPoints::Fire(std::string_view name) {
  std::lock_guard lock(mu_);
  // A command that is not named returns here, before the count is touched.
  if (mode_ == Mode::kOff || !commands_.contains(name)) return std::nullopt;
  if (mode_ == Mode::kSkip && count_ > 0) {
    --count_;
    return std::nullopt;
  }
  // With times 2 the first hit leaves 1; the second leaves 0 and switches the mode off, yet still
  // fails, because the error is returned below.
  if (mode_ == Mode::kTimes && --count_ == 0) mode_ = Mode::kOff;
  ++entered_;
  return CmdError{code_, "Failing command via 'failCommand' failpoint"};
}

}  // namespace zerra::testing::mongo
