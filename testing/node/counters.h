// Counters of a group of simulated nodes, updated from gRPC callbacks without
// waiting, and one line of text for them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerra::testing::node {

// Durations of one kind in log-spaced buckets (eight per doubling, from 1 µs up to
// about 12 days), added from gRPC callbacks without waiting. Several processes'
// buckets merge by adding counts, which percentiles of each could not.
class LatencyBuckets {
 public:
  static constexpr size_t kBuckets = 8 * 40;

  void Add(std::chrono::nanoseconds d);
  // "index:count" of the non-empty buckets, joined with ","; "-" when all are empty.
  std::string Text() const;
  // Adds the counts of a Text() to `counts` (resized to kBuckets); false when it does not parse.
  static bool Merge(std::string_view text, std::vector<uint64_t>& counts);
  // The upper bound, in microseconds, of the bucket that holds the share `q` of the
  // counts (0 when there are none): at most 9% above the true value.
  static double Quantile(const std::vector<uint64_t>& counts, double q);

 private:
  std::array<std::atomic<uint64_t>, kBuckets> n_{};
};

struct Counters {
  std::atomic<uint64_t> started{0};                       // registration streams opened
  std::atomic<uint64_t> registered{0};                    // registration answers received
  std::atomic<uint64_t> notifications{0};                 // commands received
  std::atomic<uint64_t> checks{0};                        // "CHECK" commands
  std::atomic<uint64_t> sync_ops{0};                      // "SYNC_OPS" commands
  std::atomic<uint64_t> answered{0};                      // commands that got at least one reply
  std::atomic<uint64_t> replies{0};                       // ReplyNotification calls sent
  std::atomic<uint64_t> reply_failures{0};                // of those, the ones that did not return OK
  std::atomic<uint64_t> ended{0};                         // streams ended, by any status
  std::atomic<uint64_t> retries{0};                       // registrations retried after a refusal
  std::atomic<uint64_t> reconnects{0};                    // answered streams that ended and were opened again
  std::array<std::atomic<uint64_t>, 17> ended_by_code{};  // by gRPC status code
  std::atomic<uint64_t> settled{0};                       // nodes whose first stream was answered or ended
  LatencyBuckets registration;  // from opening a stream to its registration answer

  // "registered=50 answered=0 ... ended=50 ended.CANCELLED=50" (codes that occurred only).
  std::string Line() const;

  // Wakes WaitUntil; called after a change that a waiter may be waiting for.
  void Changed();
  // Waits (real time, at most `timeout`, or until `stop`) until `ready()` holds.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                 std::stop_token stop = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// "OK", "CANCELLED", ... "UNAUTHENTICATED"; "CODE_<n>" for anything else.
std::string StatusCodeName(int code);

}  // namespace zerra::testing::node
