// A sharded concurrent map: each shard is a hash map under its own read-write lock,
// so readers of different keys never wait on each other.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zerra {

template <class K, class V, class Hash = std::hash<K>, size_t kShards = 32>
class ConcurrentMap {
 public:
  std::optional<V> Get(const K& k) const {
    const Shard& s = ShardOf(k);
    std::shared_lock g(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  bool Has(const K& k) const {
    const Shard& s = ShardOf(k);
    std::shared_lock g(s.mu);
    return s.items.contains(k);
  }

  void Set(const K& k, V v) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    s.items.insert_or_assign(k, std::move(v));
  }

  // Sets the value only when the key is absent; true when it was set.
  bool SetIfAbsent(const K& k, V v) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    return s.items.try_emplace(k, std::move(v)).second;
  }

  // Replaces the value only while the key is present; true when it was replaced.
  // Publishing a changed copy of a record this way never brings back a record that
  // was removed meanwhile.
  bool SetIfPresent(const K& k, V v) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return false;
    it->second = std::move(v);
    return true;
  }

  // Replaces the value only while it still equals `expected`; true when it was replaced.
  bool SetIfCurrent(const K& k, const V& expected, V v) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end() || !(it->second == expected)) return false;
    it->second = std::move(v);
    return true;
  }

  // Calls fn(exists, current) under the shard's write lock and stores what it returns.
  template <class F>
  V Upsert(const K& k, F&& fn) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.items.find(k);
    V next = it == s.items.end() ? fn(false, static_cast<const V*>(nullptr)) : fn(true, &it->second);
    s.items.insert_or_assign(k, next);
    return next;
  }

  // Removes the key; true when it was there.
  bool Remove(const K& k) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    return s.items.erase(k) > 0;
  }

  // Removes the key when pred(exists, value) holds, under the shard's write lock.
  template <class F>
  bool RemoveIf(const K& k, F&& pred) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.items.find(k);
    bool exists = it != s.items.end();
    if (!pred(exists, exists ? &it->second : static_cast<const V*>(nullptr))) return false;
    if (exists) s.items.erase(it);
    return exists;
  }

  // Removes and returns the value.
  std::optional<V> Pop(const K& k) {
    Shard& s = ShardOf(k);
    std::unique_lock g(s.mu);
    auto it = s.items.find(k);
    if (it == s.items.end()) return std::nullopt;
    V v = std::move(it->second);
    s.items.erase(it);
    return v;
  }

  size_t Count() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock g(s.mu);
      n += s.items.size();
    }
    return n;
  }

  bool Empty() const { return Count() == 0; }

  // A copy of every item; shards are read one after another, so concurrent writes
  // to other shards may or may not be seen.
  std::vector<std::pair<K, V>> Items() const {
    std::vector<std::pair<K, V>> out;
    for (const auto& s : shards_) {
      std::shared_lock g(s.mu);
      out.insert(out.end(), s.items.begin(), s.items.end());
    }
    return out;
  }

  std::vector<K> Keys() const {
    std::vector<K> out;
    for (const auto& s : shards_) {
      std::shared_lock g(s.mu);
      for (const auto& [k, v] : s.items) out.push_back(k);
    }
    return out;
  }

  // Calls fn(key, value) for every item under each shard's read lock; fn must not touch the map.
  template <class F>
  void ForEach(F&& fn) const {
    for (const auto& s : shards_) {
      std::shared_lock g(s.mu);
      for (const auto& [k, v] : s.items) fn(k, v);
    }
  }

  void Clear() {
    for (auto& s : shards_) {
      std::unique_lock g(s.mu);
      s.items.clear();
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> items;
  };
  Shard& ShardOf(const K& k) { return shards_[Hash{}(k) % kShards]; }
  const Shard& ShardOf(const K& k) const { return shards_[Hash{}(k) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace zerra
