/*
 * Keeps one provider for the process and forwards named-lock calls to it. Init builds a provider
 * from the mode and then publishes its pointer atomically. Lock, Unlock and TryLock load that
 * pointer without a mutex, turn away calls made before an Init succeeded or with an empty name,
 * and pass the rest on. A later Init swaps only the pointer: nothing is carried over, so locks
 * kept in process before the swap are unknown to the new provider.
 */
#include "modules/locker/locker.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/printf.h"
#include "modules/locker/providers.h"

namespace zerra::locker {

const Err errWouldWait = Err::New("locker would wait");
const Err errNotInit = Err::New("locker not initialized");
const Err errOptionNotSet = Err::New("LockOption not set");
const Err errNameNotSet = Err::New("locker name not set");
const Err errIdentifierNotSet = Err::New("locker identifier not set");
const Err errWaitingNotSet = Err::New("locker waiting not set");
const Err errHoldingNotSet = Err::New("locker holding not set");
const Err errHoldingLimitExceeded = Err::New("locker holding limit exceeded");

namespace {

// The chosen provider; null until Init succeeds. Providers that a later Init
// replaced are kept, since calls already inside them may still be running.
std::atomic<Provider*> thisLocker{nullptr};
std::atomic<uint64_t> calls{0};
std::mutex initMu;
// Allocated once and never deleted, so the providers outlive static destruction and a thread still
// inside one at exit keeps a valid object.
std::vector<std::unique_ptr<Provider>>& madeProviders() {
  static auto* made = new std::vector<std::unique_ptr<Provider>>();
  return *made;
}

// Connects while building, so a server that cannot be reached fails Init. Standard mode uses the
// first entry of RedisSets and ignores the rest; redlock needs every entry to connect, since the
// first failure returns.
Result<std::unique_ptr<Provider>> NewDistributed(const RedisConfig* config, Clock& clock) {
  if (config == nullptr) return Fail(Err::New("redisConfig is <nil>"));
  if (config->Mode == "standard") {
    if (config->RedisSets.empty()) return Fail(Err::New("init redis failed, no node available"));
    auto db = initRedis(config->RedisSets.front());
    if (!db) return Fail(db.error());
    return std::make_unique<dLock>(*config, std::move(*db), clock);
  }
  if (config->Mode == "redlock") {
    std::vector<std::shared_ptr<redis::Client>> servers;
    for (const auto& opts : config->RedisSets) {
      auto db = initRedis(opts);
      if (!db) return Fail(Errorf("init redlocker failed: %v", db.error()));
      servers.push_back(std::move(*db));
    }
    // An empty RedisSets passes through the loop without an error, so it is caught here.
    if (servers.empty()) return Fail(Err::New("init redlocker failed, no node available"));
    return std::make_unique<dRedLock>(*config, std::make_unique<RedlockClient>(std::move(servers), clock));
  }
  return Fail(Errorf("unsupported redis mode (%s)", config->Mode));
}

}  // namespace

Err Init(std::string_view mode, const RedisConfig* redis_config, Clock& clock) {
  std::unique_ptr<Provider> provider;
  if (mode == "standalone") {
    provider = std::make_unique<sLock>(clock);
  } else if (mode == "distributed") {
    auto p = NewDistributed(redis_config, clock);
    if (!p) return p.error();
    provider = std::move(*p);
  } else {
    return Errorf("mode [%s] not supported", mode);
  }
  // Taken only once the provider is built, so a slow connect does not hold up another Init. The
  // release store pairs with the acquire loads in the lock calls: a thread that sees the pointer
  // also sees a fully built provider.
  std::lock_guard g(initMu);
  thisLocker.store(provider.get(), std::memory_order_release);
  madeProviders().push_back(std::move(provider));
  return {};
}

Err Lock(std::string_view name, const LockOption* option) {
  Provider* p = thisLocker.load(std::memory_order_acquire);
  if (p == nullptr) return errNotInit;
  if (name.empty()) return errNameNotSet;
  // Counted before the call, so calls that are still waiting or that end in an error are included.
  calls.fetch_add(1, std::memory_order_relaxed);
  return p->Lock(name, option);
}

Err Unlock(std::string_view name, const LockOption* option) {
  Provider* p = thisLocker.load(std::memory_order_acquire);
  if (p == nullptr) return errNotInit;
  if (name.empty()) return errNameNotSet;
  calls.fetch_add(1, std::memory_order_relaxed);
  return p->Unlock(name, option);
}

Err TryLock(std::string_view name, const LockOption& option) {
  Provider* p = thisLocker.load(std::memory_order_acquire);
  if (p == nullptr) return errNotInit;
  if (name.empty()) return errNameNotSet;
  Err answer = p->TryLock(name, &option);
  if (!answer) calls.fetch_add(1, std::memory_order_relaxed);  // counted when it took the lock
  return answer;
}

uint64_t Calls() {
  return calls.load(std::memory_order_relaxed);
}

Err Lock(std::string_view name, const LockOption& option) {
  return Lock(name, &option);
}
Err Unlock(std::string_view name, const LockOption& option) {
  return Unlock(name, &option);
}

}  // namespace zerra::locker
