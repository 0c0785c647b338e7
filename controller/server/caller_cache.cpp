/*
 * Lookups and stores share one map and one generation counter under a single mutex. Both stores go
 * through slotLocked, which rejects answers from an older generation and finds room. The two
 * halves of an entry age separately, so one may be served while the other has expired. Lookups
 * leave expired answers in place; a store at capacity or a forgetting removes them.
 */
#include "controller/server/caller_cache.h"

#include <algorithm>

namespace zerra::server {

CallerCache::CallerCache(Clock& clock, Duration ttl, size_t capacity)
    : clock_(clock), ttl_(std::max(ttl, Duration::zero())), capacity_(capacity) {}

uint64_t CallerCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<structs::User> CallerCache::Caller(const uuid::UUID& id) const {
  if (ttl_ <= Duration::zero()) return std::nullopt;
  std::shared_ptr<const structs::User> user;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.caller) return std::nullopt;
    // The limit is exclusive: with a ttl of 5s, an answer stored at 10s is served at 14s but not
    // at 15s.
    if (!fresh(it->second.caller->fetchedAt, clock_.Monotonic())) return std::nullopt;
    // Sharing ownership keeps the record alive if another thread erases the entry before the copy
    // below.
    user = it->second.caller->value;
  }
  return *user;  // copied outside the lock
}

std::optional<bool> CallerCache::Admin(const uuid::UUID& id) const {
  if (ttl_ <= Duration::zero()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.admin) return std::nullopt;
  if (!fresh(it->second.admin->fetchedAt, clock_.Monotonic())) return std::nullopt;
  return it->second.admin->value;
}

CallerCache::Entry* CallerCache::slotLocked(const uuid::UUID& id, uint64_t generation, Duration now) {
  // One counter covers all accounts: a fetch begun at generation 4 is dropped once forgetting any
  // account makes it 5.
  if (generation != generation_) return nullptr;
  if (auto it = entries_.find(id); it != entries_.end()) return &it->second;
  if (entries_.size() >= capacity_) {
    // An entry survives while either half is fresh. Known accounts returned above, so they can be
    // refreshed even when full.
    std::erase_if(entries_, [&](const auto& kv) {
      const Entry& e = kv.second;
      return !(e.caller && fresh(e.caller->fetchedAt, now)) && !(e.admin && fresh(e.admin->fetchedAt, now));
    });
    if (entries_.size() >= capacity_) return nullptr;
  }
  return &entries_[id];
}

void CallerCache::StoreCaller(const uuid::UUID& id, structs::User user, uint64_t generation) {
  if (ttl_ <= Duration::zero()) return;
  auto shared = std::make_shared<const structs::User>(std::move(user));
  const Duration now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  if (Entry* e = slotLocked(id, generation, now))
    e->caller = Answer<std::shared_ptr<const structs::User>>{shared, now};
}

void CallerCache::StoreAdmin(const uuid::UUID& id, bool admin, uint64_t generation) {
  if (ttl_ <= Duration::zero()) return;
  const Duration now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  if (Entry* e = slotLocked(id, generation, now)) e->admin = Answer<bool>{admin, now};
}

void CallerCache::Forget(const uuid::UUID& id) {
  std::lock_guard lock(mu_);
  // Bumped even when nothing is cached for the account, since a fetch for it may be under way.
  ++generation_;
  entries_.erase(id);
}

void CallerCache::ForgetAll() {
  std::unordered_map<uuid::UUID, Entry> gone;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    gone.swap(entries_);
  }  // the records are freed outside the lock
}

}  // namespace zerra::server
