// Redlock: a lock held on a majority of independent Redis servers. A name counts
// as locked when it was set on more than half of the servers within its validity
// (the expiry less the time the attempt took and an allowance for clock drift).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "modules/redis/client.h"

namespace zerra::locker {

class RedlockClient {
 public:
  explicit RedlockClient(std::vector<std::shared_ptr<redis::Client>> servers, Clock& clock = Clock::Real());

  // Sets `name` to `value` with `expiry` on a majority, retrying after short random
  // pauses until the monotonic `deadline` of the clock.
  Err Acquire(std::string_view name, std::string_view value, Duration expiry, Duration deadline);
  // Deletes `name` where it still holds `value`, on every server. An error unless a
  // majority released it.
  Err Release(std::string_view name, std::string_view value, Duration deadline);

  size_t quorum() const { return servers_.size() / 2 + 1; }
  // The clock's monotonic time, against which deadlines are given.
  Duration Now() const { return clock_.Monotonic(); }

 private:
  Err TryOnce(std::string_view name, std::string_view value, Duration expiry, Duration deadline);
  // Releases on every server; the number that released.
  size_t ReleaseAll(std::string_view name, std::string_view value, Duration deadline, std::vector<Err>& errs);
  // What server `i` may take of the time left: an equal share, so one slow server
  // cannot leave the others none; at most `cap`.
  Duration ServerTimeout(size_t i, Duration deadline, Duration cap) const;

  std::vector<std::shared_ptr<redis::Client>> servers_;
  Clock& clock_;
};

// The release script shared by the Redis providers: deletes KEYS[1] only while it
// holds ARGV[1]; answers 1 when it deleted, else 0.
const redis::Script& ReleaseScript();

}  // namespace zerra::locker
