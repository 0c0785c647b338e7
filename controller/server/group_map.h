// The published node groups by id, with an index from member node id to the ids of
// the groups holding it kept by the same writes, so the configuration of a node and
// the membership checks find a node's groups without walking every group's members.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/cmap.h"
#include "controller/structs/records.h"

namespace zerra::server {

class GroupMap {
 public:
  using Ptr = std::shared_ptr<const structs::NodeGroup>;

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

  // Writers hold the index lock, so a member look-up sees a record and its index
  // entries change together.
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
    byMember_.clear();
  }

  // The groups whose Nodes hold `nodeID`, each once, in no defined order.
  std::vector<Ptr> GroupsOf(const std::string& nodeID) const {
    std::vector<Ptr> out;
    std::shared_lock g(mu_);
    auto it = byMember_.find(nodeID);
    if (it == byMember_.end()) return out;
    out.reserve(it->second.size());
    for (const std::string& id : it->second)
      if (auto group = map_.Get(id)) out.push_back(std::move(*group));
    return out;
  }

 private:
  using Members = std::unordered_set<std::string_view>;

  static Members membersOf(const structs::NodeGroup* g) {
    Members out;
    if (g) out.insert(g->Nodes.begin(), g->Nodes.end());
    return out;
  }
  void reindex(const std::string& id, const structs::NodeGroup* before, const structs::NodeGroup* after) {
    if (before && after && before->Nodes == after->Nodes) return;
    const Members was = membersOf(before), is = membersOf(after);
    for (std::string_view member : was) {
      if (is.contains(member)) continue;
      auto it = byMember_.find(std::string(member));
      if (it == byMember_.end()) continue;
      std::erase(it->second, id);
      if (it->second.empty()) byMember_.erase(it);
    }
    for (std::string_view member : is)
      if (!was.contains(member)) byMember_[std::string(member)].push_back(id);
  }

  mutable std::shared_mutex mu_;
  ConcurrentMap<std::string, Ptr> map_;
  // Member node id to the ids of the groups holding it (a node is in few groups).
  std::unordered_map<std::string, std::vector<std::string>> byMember_;
};

}  // namespace zerra::server
