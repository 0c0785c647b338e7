// The published node records by id, with an index from certificate serial to node
// id kept by the same writes, so node authentication finds a serial without a scan.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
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
  }

  // The node whose CurrentCertSerial is `serial` byte for byte; none for "".
  Ptr FindBySerial(const std::string& serial) const {
    if (serial.empty()) return nullptr;
    std::shared_lock g(mu_);
    auto it = bySerial_.find(serial);
    if (it == bySerial_.end()) return nullptr;
    for (const auto& id : it->second)
      if (auto n = map_.Get(id)) return *n;
    return nullptr;
  }

 private:
  static const std::string& serialOf(const structs::Node* n) {
    static const std::string none;
    return n ? n->CurrentCertSerial : none;
  }
  void reindex(const std::string& id, const structs::Node* before, const structs::Node* after) {
    const std::string& from = serialOf(before);
    const std::string& to = serialOf(after);
    if (from == to) return;
    if (!from.empty()) {
      auto it = bySerial_.find(from);
      if (it != bySerial_.end()) {
        std::erase(it->second, id);
        if (it->second.empty()) bySerial_.erase(it);
      }
    }
    if (!to.empty()) bySerial_[to].push_back(id);
  }

  mutable std::shared_mutex mu_;
  ConcurrentMap<std::string, Ptr> map_;
  // Serial text to the ids holding it; two nodes share one only when seeded so.
  std::unordered_map<std::string, std::vector<std::string>> bySerial_;
};

}  // namespace zerra::server
