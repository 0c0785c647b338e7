/*
 * Takes and releases named locks in Redis, either on one server with a single SET command and a
 * release script, or through a Redlock client. Both providers check the options first, then turn
 * the waiting time into a deadline for the attempt. The option's identifier marks the holder, so
 * Unlock must be given the one that Lock used.
 */
#include "base/printf.h"
#include "base/redact.h"
#include "modules/locker/providers.h"

namespace zerra::locker {
namespace {

// The checks both Redis providers make before locking.
Err CheckLockOption(const LockOption* option) {
  // The null check has to come first, as the later lines read through the pointer.
  if (option == nullptr) return errOptionNotSet;
  if (option->identifier().empty()) return errIdentifierNotSet;
  if (option->waiting() <= Duration::zero()) return errWaitingNotSet;
  if (option->holding() <= Duration::zero()) return errHoldingNotSet;
  return {};
}

// Releasing needs only the identifier, so the waiting and holding times are not checked here.
Err CheckUnlockOption(const LockOption* option) {
  if (option == nullptr) return errOptionNotSet;
  if (option->identifier().empty()) return errIdentifierNotSet;
  return {};
}

}  // namespace

Result<std::shared_ptr<redis::Client>> initRedis(const RedisOpts& opts) {
  redis::Options o;
  o.addr = opts.Addr;
  o.password = opts.Password;
  o.db = opts.DBIndex;
  auto client = redis::Client::New(std::move(o));
  if (!client) return Fail(Errorf("fail to ping redis server (%s), err=%v", RedactAddress(opts.Addr), client.error()));
  // New alone is not taken as proof of a working server; the ping makes a bad one fail here, not
  // at the first lock.
  if (Err err = (*client)->Ping(std::chrono::seconds(2)))
    return Fail(Errorf("fail to ping redis server (%s), err=%v", RedactAddress(opts.Addr), err));
  return client;
}

dLock::dLock(RedisConfig config, std::shared_ptr<redis::Client> client, Clock& clock)
    : redisConfig(std::move(config)), db(std::move(client)), clock_(clock) {}

Err dLock::Lock(std::string_view name, const LockOption* option) {
  if (Err err = CheckLockOption(option)) return err;
  // PX takes whole milliseconds above zero. Rounding up keeps the lock from ending early: 1.5 ms
  // becomes 2.
  auto ms = std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(option->holding()).count(), 1);
  std::string expiry = std::to_string(ms);
  Duration deadline = clock_.DeadlineAfter(option->waiting());
  // Retried at once until set or the deadline: the lock's holder may release any moment.
  for (;;) {
    // Each round gets only the time that remains: with 3 s to wait and 1 s spent, the next call
    // may take 2 s.
    Duration left = deadline - clock_.Monotonic();
    if (left <= Duration::zero()) return Err::New("[lock] waiting limit exceeded");
    // NX sets the key only if it is absent, even for the same identifier, so the lock is not
    // reentrant. Expiry goes in the same command, so a crash cannot leave a lock without one.
    auto reply = db->Do({"SET", name, option->identifier(), "NX", "PX", expiry}, left);
    // A failed call ends the wait at once; only a reply other than OK leads to another try.
    if (!reply) return Err::Wrap("[lock] waiting limit exceeded", reply.error());
    if (reply->IsOk()) return {};
  }
}

Err dLock::Unlock(std::string_view name, const LockOption* option) {
  if (Err err = CheckUnlockOption(option)) return err;
  const std::string keys[] = {std::string(name)};
  const std::string args[] = {option->identifier()};
  auto reply = ReleaseScript().Run(*db, keys, args, std::chrono::seconds(1));
  if (!reply) return Errorf("failed to parse script return value, err=%v", reply.error());
  if (reply->type != redis::Reply::Type::kInteger)
    return Errorf("failed to parse script return value, err=%v", Err::New("not an integer"));
  // Zero from the script is reported as a hold that ran out; other integers count as released.
  if (reply->integer == 0) return Err::New("[unlock] holding limit exceeded");
  return {};
}

dRedLock::dRedLock(RedisConfig config, std::unique_ptr<RedlockClient> redlock)
    : redisConfig(std::move(config)), lockerNewer(std::move(redlock)) {}

Err dRedLock::Lock(std::string_view name, const LockOption* option) {
  if (Err err = CheckLockOption(option)) return err;
  // The deadline is built from the Redlock client's own clock, the one Acquire's deadline belongs
  // to.
  Duration deadline = lockerNewer->Now() + option->waiting();
  if (Err err = lockerNewer->Acquire(name, option->identifier(), option->holding(), deadline))
    return Errorf("[lock] waiting limit exceeded, err=%v", err);
  return {};
}

Err dRedLock::Unlock(std::string_view name, const LockOption* option) {
  if (Err err = CheckUnlockOption(option)) return err;
  Duration deadline = lockerNewer->Now() + option->waiting();
  if (Err err = lockerNewer->Release(name, option->identifier(), deadline))
    return Errorf("[unlock] unlock limit exceeded (3s), err=%v", err);
  return {};
}

}  // namespace zerra::locker
