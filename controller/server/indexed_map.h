// Published records by id with indexes that the same writes keep: a writer holds the
// index lock while it replaces a record and its index entries, so a look-up through
// an index sees both change together. Readers by id take only the map's own locks.
//
// `Index` gives Reindex(id, before, after) (either may be null) and Clear().
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cmap.h"

namespace zerra::server {

template <class T, class Index>
class IndexedMap {
 public:
  using Ptr = std::shared_ptr<const T>;

  std::optional<Ptr> Get(const std::string& id) const { return map_.Get(id); }
  bool Has(const std::string& id) const { return map_.Has(id); }
  size_t Count() const { return map_.Count(); }
  bool Empty() const { return map_.Empty(); }
  std::vector<std::pair<std::string, Ptr>> Items() const { return map_.Items(); }
  std::vector<std::string> Keys() const { return map_.Keys(); }
  template <class F>
  void ForEach(F&& fn) const {
    map_.ForEach(std::forward<F>(fn));
  }

  void Set(const std::string& id, Ptr v) {
    std::unique_lock g(mu_);
    auto old = map_.Get(id);
    index_.Reindex(id, old ? old->get() : nullptr, v.get());
    map_.Set(id, std::move(v));
  }
  bool SetIfAbsent(const std::string& id, Ptr v) {
    std::unique_lock g(mu_);
    if (map_.Has(id)) return false;
    index_.Reindex(id, nullptr, v.get());
    return map_.SetIfAbsent(id, std::move(v));
  }
  bool SetIfPresent(const std::string& id, Ptr v) {
    std::unique_lock g(mu_);
    auto old = map_.Get(id);
    if (!old) return false;
    index_.Reindex(id, old->get(), v.get());
    return map_.SetIfPresent(id, std::move(v));
  }
  // Replaces the record only while it is still `current`, for a change that keeps
  // every indexed field of it: the index stays as it is, so its lock is not taken
  // (a writer that swapped the record meanwhile makes this fail). False when the
  // record was replaced or removed.
  bool ReplaceKeepingKeys(const std::string& id, const Ptr& current, Ptr v) {
    return map_.SetIfCurrent(id, current, std::move(v));
  }
  bool Remove(const std::string& id) { return Pop(id).has_value(); }
  std::optional<Ptr> Pop(const std::string& id) {
    std::unique_lock g(mu_);
    auto old = map_.Pop(id);
    if (old) index_.Reindex(id, old->get(), nullptr);
    return old;
  }
  void Clear() {
    std::unique_lock g(mu_);
    map_.Clear();
    index_.Clear();
  }

 protected:
  // The records whose ids `idsOf(index)` answers (a pointer to a list, or null),
  // read under the index lock; ids without a record are skipped.
  template <class F>
  std::vector<Ptr> recordsAt(F&& idsOf) const {
    std::vector<Ptr> out;
    std::shared_lock g(mu_);
    if (const auto* ids = idsOf(index_))
      for (const std::string& id : *ids)
        if (auto r = map_.Get(id)) out.push_back(std::move(*r));
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  ConcurrentMap<std::string, Ptr> map_;
  Index index_;
};

// A key's ids in an index: the list, or null without one.
template <class Map, class Key>
const std::vector<std::string>* IdsAt(const Map& index, const Key& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

// Moves `id` from the list of key `from` to that of key `to` (either may be absent).
template <class Map>
void MoveID(Map& index, const std::string& id, const std::string* from, const std::string* to) {
  if (from) {
    auto it = index.find(*from);
    if (it != index.end()) {
      std::erase(it->second, id);
      if (it->second.empty()) index.erase(it);
    }
  }
  if (to) index[*to].push_back(id);
}

}  // namespace zerra::server
