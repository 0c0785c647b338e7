#include "testing/node/counters.h"

#include <fmt/format.h>

namespace zerra::testing::node {

std::string StatusCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return fmt::format("CODE_{}", code);
}

std::string Counters::Line() const {
  std::string line = fmt::format(
      "started={} registered={} notifications={} checks={} sync_ops={} answered={} replies={} "
      "reply_failures={} "
      "ended={}",
      started.load(), registered.load(), notifications.load(), checks.load(), sync_ops.load(),
      answered.load(), replies.load(), reply_failures.load(), ended.load());
  for (size_t code = 0; code < ended_by_code.size(); ++code) {
    if (uint64_t n = ended_by_code[code].load())
      line += fmt::format(" ended.{}={}", StatusCodeName(int(code)), n);
  }
  return line;
}

void Counters::Changed() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

bool Counters::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                         std::stop_token stop) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, stop, timeout, ready);
}

}  // namespace zerra::testing::node
