/*
 * Tallies events and durations with atomics and turns them into text. A duration goes through Add
 * into a bucket, Text prints the buckets, Merge adds such texts into a plain vector, and Quantile
 * reads that. Values are loaded one by one, so a line printed during updates is no snapshot of a
 * single moment. Changed and WaitUntil share the mutex and condition variable for waiting on the
 * counters.
 */
#include "testing/node/counters.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace zerra::testing::node {

std::string StatusCodeName(int code) {
  // Indexed by the gRPC status code, 0 to 16, so the order must not change.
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
      "ended={} retries={} reconnects={}",
      started.load(), registered.load(), notifications.load(), checks.load(), sync_ops.load(),
      answered.load(), replies.load(), reply_failures.load(), ended.load(), retries.load(), reconnects.load());
  for (size_t code = 0; code < ended_by_code.size(); ++code) {
    if (uint64_t n = ended_by_code[code].load())
      line += fmt::format(" ended.{}={}", StatusCodeName(int(code)), n);
  }
  return line;
}

void LatencyBuckets::Add(std::chrono::nanoseconds d) {
  // Raising to 1 µs keeps the logarithm from going negative. For 100 µs, log2 is about 6.64, times
  // 8 is 53.15, so bucket 53; Quantile reports its upper edge, 2^(54/8) or about 107.6.
  const double us = std::max(1.0, double(d.count()) / 1e3);
  const size_t i = std::min(kBuckets - 1, static_cast<size_t>(std::log2(us) * 8));
  n_[i].fetch_add(1, std::memory_order_relaxed);
}

std::string LatencyBuckets::Text() const {
  std::string out;
  for (size_t i = 0; i < kBuckets; ++i)
    if (uint64_t n = n_[i].load(std::memory_order_relaxed)) out += fmt::format("{}{}:{}", out.empty() ? "" : ",", i, n);
  return out.empty() ? "-" : out;
}

bool LatencyBuckets::Merge(std::string_view text, std::vector<uint64_t>& counts) {
  // Parsed into a separate vector, so a text that turns out bad halfway leaves `counts` untouched.
  std::vector<uint64_t> add(kBuckets);
  if (text != "-") {
    for (;;) {
      const size_t comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      const size_t colon = item.find(':');
      if (colon == std::string_view::npos) return false;
      size_t i = 0;
      uint64_t n = 0;
      const char* end = item.data() + item.size();
      const auto a = std::from_chars(item.data(), item.data() + colon, i);
      const auto b = std::from_chars(item.data() + colon + 1, end, n);
      // Both numbers must use up their part: in "3:1;4:1" the count stops at the semicolon, and
      // the text is refused.
      if (a.ec != std::errc() || a.ptr != item.data() + colon || b.ec != std::errc() || b.ptr != end ||
          i >= kBuckets)
        return false;
      add[i] += n;
      if (comma == std::string_view::npos) break;
      text = text.substr(comma + 1);
    }
  }
  counts.resize(kBuckets);
  for (size_t i = 0; i < kBuckets; ++i) counts[i] += add[i];
  return true;
}

double LatencyBuckets::Quantile(const std::vector<uint64_t>& counts, double q) {
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;
  if (total == 0) return 0;
  // At least 1, so that `q` = 0 finds the first non-empty bucket instead of an empty bucket 0.
  const double want = std::max(1.0, std::ceil(q * double(total)));
  uint64_t seen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (double(seen) >= want) return std::exp2(double(i + 1) / 8);
  }
  return std::exp2(double(counts.size()) / 8);
}

void Counters::Changed() {
  // A waiter holds the mutex from testing `ready` until it sleeps, so taking it here keeps the
  // wakeup from falling in between and being lost.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

bool Counters::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                         std::stop_token stop) {
  std::unique_lock lk(mu_);
  // `ready` runs with the mutex held and must not call Changed. Its last value is the result, also
  // after a timeout or stop.
  return cv_.wait_for(lk, stop, timeout, ready);
}

}  // namespace zerra::testing::node
