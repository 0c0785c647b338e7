/*
 * Takes and releases one lock on several Redis servers, counting it as held only when a quorum
 * agrees. Acquire repeats TryOnce until it succeeds or the deadline passes; each attempt asks the
 * servers one after another and undoes itself through ReleaseAll when it falls short. Release
 * makes a single pass and does not retry. The value identifies the holder, so both calls must be
 * given the same one.
 */
#include "modules/locker/redlock.h"

#include <algorithm>
#include <random>

#include "base/printf.h"

namespace zerra::locker {
namespace {

using std::chrono::milliseconds;

// The share of the expiry one server may take to answer (at least 10 ms, at most 1 s).
Duration PerServerCap(Duration expiry) {
  // For example 10 s gives 500 ms, 100 ms is raised from 5 to 10 ms, and 30 s is cut from 1.5 s to
  // 1 s.
  return std::clamp<Duration>(expiry / 20, milliseconds(10), std::chrono::seconds(1));
}

// A pause of 10 to 60 ms between attempts, random so that rivals fall out of step.
Duration RetryPause() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return milliseconds(std::uniform_int_distribution<int>(10, 60)(rng));
}

Err Combine(std::string text, std::vector<Err> errs) {
  for (size_t i = 0; i < errs.size(); i++) text += (i == 0 ? ": " : "; ") + errs[i].Message();
  return errs.empty() ? Err::New(std::move(text)) : Err::Wrap(std::move(text), std::move(errs));
}

}  // namespace

// Comparing and deleting run as one step on the server. As two requests, the key could expire and
// be taken by another holder in between, and that holder's lock would be deleted.
const redis::Script& ReleaseScript() {
  static const redis::Script script(
      "if redis.call(\"get\", KEYS[1]) == ARGV[1] then return redis.call(\"del\", KEYS[1]) else return 0 "
      "end");
  return script;
}

RedlockClient::RedlockClient(std::vector<std::shared_ptr<redis::Client>> servers, Clock& clock)
    : servers_(std::move(servers)), clock_(clock) {}

Duration RedlockClient::ServerTimeout(size_t i, Duration deadline, Duration cap) const {
  // Splits the time left among the servers not yet asked: with 300 ms left and three servers the
  // first gets 100 ms, and time it does not use goes to the others. Past the deadline the share is
  // negative and is raised to 1 ms.
  Duration share = (deadline - clock_.Monotonic()) / static_cast<int64_t>(servers_.size() - i);
  return std::clamp<Duration>(share, milliseconds(1), cap);
}

Err RedlockClient::Acquire(std::string_view name, std::string_view value, Duration expiry,
                           Duration deadline) {
  // At least one attempt is made, even when the deadline has already passed. The pause is cut to
  // the time left, so a last attempt can start right at the deadline with about 1 ms for each
  // server.
  for (;;) {
    Err err = TryOnce(name, value, expiry, deadline);
    if (!err) return {};
    Duration left = deadline - clock_.Monotonic();
    if (left <= Duration::zero()) return err;
    clock_.SleepFor(std::min(RetryPause(), left));
  }
}

Err RedlockClient::TryOnce(std::string_view name, std::string_view value, Duration expiry,
                           Duration deadline) {
  Duration start = clock_.Monotonic();
  Duration cap = PerServerCap(expiry);
  // Rounded up to whole milliseconds and at least 1, because Redis refuses an expiry of 0.
  std::string px = std::to_string(std::max<int64_t>(std::chrono::ceil<milliseconds>(expiry).count(), 1));
  size_t taken = 0;
  std::vector<Err> errs;
  for (size_t i = 0; i < servers_.size(); i++) {
    auto reply = servers_[i]->Do({"SET", name, value, "NX", "PX", px}, ServerTimeout(i, deadline, cap));
    if (!reply)
      errs.push_back(reply.error());
    else if (reply->IsOk())
      taken++;
  }
  // The lock is good only for what is left of its expiry, less an allowance for
  // the servers' clocks running at different rates.
  Duration drift = expiry / 100 + milliseconds(2);
  // With a 10 s expiry and 300 ms spent asking, the drift is 102 ms and 9598 ms remain.
  Duration validity = expiry - (clock_.Monotonic() - start) - drift;
  if (taken >= quorum() && validity > Duration::zero()) return {};

  std::vector<Err> ignored;
  // Goes to every server, also those that gave an error, since a SET whose reply was lost may
  // still have taken effect. It gets a time limit of its own because the caller's may be used up.
  ReleaseAll(name, value, clock_.Monotonic() + cap * static_cast<int64_t>(servers_.size()), ignored);
  if (taken >= quorum()) return Err::New("lock validity time passed while acquiring");
  return Combine(Sprintf("lock taken on %d of %d servers, %d needed", taken, servers_.size(), quorum()),
                 std::move(errs));
}

Err RedlockClient::Release(std::string_view name, std::string_view value, Duration deadline) {
  std::vector<Err> errs;
  size_t released = ReleaseAll(name, value, deadline, errs);
  if (released >= quorum()) return {};
  return Combine(Sprintf("released on %d of %d servers, %d needed", released, servers_.size(), quorum()),
                 std::move(errs));
}

size_t RedlockClient::ReleaseAll(std::string_view name, std::string_view value, Duration deadline,
                                 std::vector<Err>& errs) {
  const std::string keys[] = {std::string(name)};
  const std::string args[] = {std::string(value)};
  size_t released = 0;
  for (size_t i = 0; i < servers_.size(); i++) {
    // The one-hour cap leaves the share of the deadline as the limit in practice.
    auto reply =
        ReleaseScript().Run(*servers_[i], keys, args, ServerTimeout(i, deadline, std::chrono::hours(1)));
    // A reply of 0 means that the key is absent or has another value; it counts neither as
    // released nor as an error.
    if (!reply)
      errs.push_back(reply.error());
    else if (reply->type == redis::Reply::Type::kInteger && reply->integer == 1)
      released++;
  }
  return released;
}

}  // namespace zerra::locker
