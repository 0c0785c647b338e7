// The recent answers of caller resolution per account: the profile with groups and
// rights (GetCallerByToken) and the administrator test (IsUserAdmin), each kept for
// a time to live on the server's clock.
//
//   const uint64_t gen = cache.Generation();   // before asking the IAM server
//   ... fetch ...
//   cache.StoreCaller(id, user, gen);          // dropped when anything was forgotten since
//
// Every forgetting bumps the generation, so a fetch that raced a change never
// stores the state from before it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "controller/structs/user.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

class CallerCache {
 public:
  // A time to live that is not positive switches the cache off.
  CallerCache(Clock& clock, Duration ttl, size_t capacity);

  uint64_t Generation() const;
  // The caller's own copy of a fresh answer.
  std::optional<structs::User> Caller(const uuid::UUID& id) const;
  std::optional<bool> Admin(const uuid::UUID& id) const;
  // Stored only when nothing was forgotten since `generation` was read; a new
  // account is not stored when the cache is full of fresh entries.
  void StoreCaller(const uuid::UUID& id, structs::User user, uint64_t generation);
  void StoreAdmin(const uuid::UUID& id, bool admin, uint64_t generation);

  void Forget(const uuid::UUID& id);
  void ForgetAll();

 private:
  template <class T>
  struct Answer {
    T value;
    Duration fetchedAt;
  };
  struct Entry {
    std::optional<Answer<std::shared_ptr<const structs::User>>> caller;
    std::optional<Answer<bool>> admin;
  };

  bool fresh(Duration fetchedAt, Duration now) const { return now - fetchedAt < ttl_; }
  // The account's entry to store into; nullptr when the answer must be dropped. mu_ held.
  Entry* slotLocked(const uuid::UUID& id, uint64_t generation, Duration now);

  Clock& clock_;
  const Duration ttl_;
  const size_t capacity_;
  mutable std::mutex mu_;  // short sections only: no call is made while held
  uint64_t generation_ = 0;
  std::unordered_map<uuid::UUID, Entry> entries_;
};

}  // namespace zerra::server
