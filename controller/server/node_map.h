// The published node records by id, with indexes from certificate serial, from
// enrollment-token hash and from name to node id kept by the same writes, so node
// authentication, a token's fetch and a name check find their nodes without a scan.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cmap.h"
#include "controller/structs/records.h"

namespace zerra::server {

class NodeMap {
 public:
  using Ptr = std::shared_ptr<const structs::Node>;

  // Readers of records by id take no lock beyond the map's own.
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

  // Writers hold the index lock, so a serial look-up sees a record and its index
  // entry change together.
  void Set(const std::string& id, Ptr v) {
    std::unique_lock g(mu_);
    auto old = map_.Get(id);
    reindex(id, old ? old->get() : nullptr, v.get());
    map_.Set(id, std::move(v));
  }
  bool SetIfAbsent(const std::string& id, Ptr v) {
    std::unique_lock g(mu_);
    if (map_.Has(id)) return false;
    reindex(id, nullptr, v.get());
    return map_.SetIfAbsent(id, std::move(v));
  }
  bool SetIfPresent(const std::string& id, Ptr v) {
    std::unique_lock g(mu_);
    auto old = map_.Get(id);
    if (!old) return false;
    reindex(id, old->get(), v.get());
    return map_.SetIfPresent(id, std::move(v));
  }
  bool Remove(const std::string& id) { return Pop(id).has_value(); }
  std::optional<Ptr> Pop(const std::string& id) {
    std::unique_lock g(mu_);
    auto old = map_.Pop(id);
    if (old) reindex(id, old->get(), nullptr);
    return old;
  }
  void Clear() {
    std::unique_lock g(mu_);
    map_.Clear();
    bySerial_.clear();
    byTokenHash_.clear();
    byName_.clear();
  }

  // The node whose CurrentCertSerial is `serial` byte for byte; none for "".
  Ptr FindBySerial(const std::string& serial) const { return findFirst(bySerial_, serial); }
  // The nodes whose stored token has this SecretHash, expired or not; none for "".
  std::vector<Ptr> FindByTokenHash(const std::string& hash) const {
    std::vector<Ptr> out;
    if (hash.empty()) return out;
    std::shared_lock g(mu_);
    auto it = byTokenHash_.find(hash);
    if (it == byTokenHash_.end()) return out;
    for (const auto& id : it->second)
      if (auto n = map_.Get(id)) out.push_back(*n);
    return out;
  }
  // The nodes named `name` exactly, in every network.
  std::vector<Ptr> FindByName(const std::string& name) const {
    std::vector<Ptr> out;
    std::shared_lock g(mu_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return out;
    for (const auto& id : it->second)
      if (auto n = map_.Get(id)) out.push_back(*n);
    return out;
  }

 private:
  using Index = std::unordered_map<std::string, std::vector<std::string>>;

  Ptr findFirst(const Index& index, const std::string& key) const {
    if (key.empty()) return nullptr;
    std::shared_lock g(mu_);
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    for (const auto& id : it->second)
      if (auto n = map_.Get(id)) return *n;
    return nullptr;
  }
  static std::string_view serialOf(const structs::Node* n) {
    return n ? std::string_view(n->CurrentCertSerial) : std::string_view();
  }
  static std::string_view tokenHashOf(const structs::Node* n) {
    return n && n->EnrollmentToken ? std::string_view(n->EnrollmentToken->SecretHash) : std::string_view();
  }
  static void reindexKey(Index& index, const std::string& id, std::string_view from, std::string_view to) {
    if (from == to) return;
    if (!from.empty()) {
      auto it = index.find(std::string(from));
      if (it != index.end()) {
        std::erase(it->second, id);
        if (it->second.empty()) index.erase(it);
      }
    }
    if (!to.empty()) index[std::string(to)].push_back(id);
  }
  // Names are indexed even when empty: a record is a name's holder whatever it holds.
  void reindexName(const std::string& id, const structs::Node* before, const structs::Node* after) {
    if (before && after && before->Name == after->Name) return;
    if (before) {
      auto it = byName_.find(before->Name);
      if (it != byName_.end()) {
        std::erase(it->second, id);
        if (it->second.empty()) byName_.erase(it);
      }
    }
    if (after) byName_[after->Name].push_back(id);
  }
  void reindex(const std::string& id, const structs::Node* before, const structs::Node* after) {
    reindexKey(bySerial_, id, serialOf(before), serialOf(after));
    reindexKey(byTokenHash_, id, tokenHashOf(before), tokenHashOf(after));
    reindexName(id, before, after);
  }

  mutable std::shared_mutex mu_;
  ConcurrentMap<std::string, Ptr> map_;
  // Serial text to the ids holding it; two nodes share one only when seeded so.
  Index bySerial_;
  // A token's SecretHash to the ids holding it.
  Index byTokenHash_;
  // A name to the ids holding it: one per root tree, more only when seeded so.
  Index byName_;
};

}  // namespace zerra::server
