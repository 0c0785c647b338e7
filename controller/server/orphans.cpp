/*
 * Takes records whose references lead nowhere out of a loaded inventory and answers the ids it
 * dropped or trimmed; the store itself is not written here. The work runs from the top down,
 * networks, then nodes, then links and groups, because each step tests against the ids that stayed
 * in an earlier one. Records are first only marked, in a vector parallel to theirs, and are moved
 * once all decisions are made.
 */
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "controller/server/inventory.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

using IDSet = std::unordered_set<std::string_view>;

// Networks whose parent is missing, and everything below them.
std::vector<bool> orphanedNetworks(const std::vector<structs::Network>& networks) {
  IDSet ids;
  std::unordered_map<std::string_view, std::vector<size_t>> children;
  for (size_t i = 0; i < networks.size(); ++i) {
    ids.insert(networks[i].ID);
    // Keyed by the parent's ID, whether or not that parent exists, and holding positions in
    // `networks`.
    if (!networks[i].ParentID.empty()) children[networks[i].ParentID].push_back(i);
  }
  std::vector<bool> dropped(networks.size(), false);
  std::vector<size_t> pending;
  for (size_t i = 0; i < networks.size(); ++i) {
    // Finds the starting points only. If X names a missing parent, and Y lies under X and Z under
    // Y, this loop marks X; the walk below then marks Y and, through it, Z.
    const std::string& parent = networks[i].ParentID;
    if (!parent.empty() && !ids.contains(parent)) {
      dropped[i] = true;
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    const size_t at = pending.back();
    pending.pop_back();
    auto below = children.find(networks[at].ID);
    if (below == children.end()) continue;
    for (size_t c : below->second) {
      // Keeps a network from being queued twice.
      if (dropped[c]) continue;
      dropped[c] = true;
      pending.push_back(c);
    }
  }
  return dropped;
}

// Moves the records `dropped` marks out of `records`, keeping the order of the rest.
template <class T>
void eraseMarked(std::vector<T>& records, const std::vector<bool>& dropped) {
  size_t out = 0;
  for (size_t i = 0; i < records.size(); ++i)
    if (!dropped[i]) {
      // Skips moving a record onto itself while nothing before it has been dropped.
      if (out != i) records[out] = std::move(records[i]);
      ++out;
    }
  records.resize(out);
}

// The set views the IDs inside `records`, so it is valid only while those stay where they are.
template <class T>
IDSet staying(const std::vector<T>& records, const std::vector<bool>& dropped) {
  IDSet ids;
  ids.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i)
    if (!dropped[i]) ids.insert(records[i].ID);
  return ids;
}

// Marks the records whose `ref` is not in `stay`, logging each with that reference.
template <class T, class Ref>
std::vector<bool> markMissing(const std::vector<T>& records, const IDSet& stay, Ref ref, const char* line,
                              std::vector<std::string>& ids) {
  // `ref` answers the first reference that is not in `stay`, or null when the record may remain.
  // `line` must take two values: the record's ID, then the missing one.
  std::vector<bool> dropped(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string* missing = ref(records[i], stay);
    if (!missing) continue;
    dropped[i] = true;
    ids.push_back(records[i].ID);
    log::R().Warnf(line, records[i].ID, *missing);
  }
  return dropped;
}

struct PairHash {
  // The order of the pair affects the hash and equality, so callers must put the two ids in a
  // fixed order first.
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const size_t a = std::hash<std::string_view>()(p.first);
    return a ^ (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Marks, among the links not dropped yet, those from a node to itself and every
// link of a pair of nodes after the first one (in store order), whichever end
// comes first: one link per pair is what the pair index can find.
void markSurplusLinks(const std::vector<structs::Link>& links, std::vector<bool>& dropped,
                      std::vector<std::string>& ids) {
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::string_view, PairHash> first;
  for (size_t i = 0; i < links.size(); ++i) {
    // A link already reported for a missing node must not be reported again.
    if (dropped[i]) continue;
    const structs::Link& l = links[i];
    const std::string_view a = l.NodePair[0].NodeID, b = l.NodePair[1].NodeID;
    if (a == b) {
      log::R().Warnf("remove link %s from node %s to itself", l.ID, a);
    } else {
      // The smaller id goes first, so a link from n1 to n2 and a later one from n2 to n1 share the
      // key (n1, n2), and the later one is dropped.
      auto [at, added] = first.try_emplace(a < b ? std::pair(a, b) : std::pair(b, a), l.ID);
      if (added) continue;
      log::R().Warnf("remove duplicate link %s (link %s joins nodes %s and %s already)", l.ID, at->second, a,
                     b);
    }
    dropped[i] = true;
    ids.push_back(l.ID);
  }
}

}  // namespace

Orphans dropOrphans(Inventory& inv) {
  Orphans out;
  // Without networks every node and group would count as orphaned and be removed, so the inventory
  // is left as it is and an error is logged instead.
  if (inv.networks.empty()) {
    if (!inv.nodes.empty() || !inv.links.empty() || !inv.groups.empty())
      log::R().Errorf(
          "no network is stored beside %d nodes, %d links and %d node groups: orphaned records are not "
          "removed",
          inv.nodes.size(), inv.links.size(), inv.groups.size());
    return out;
  }

  const std::vector<bool> netDropped = orphanedNetworks(inv.networks);
  for (size_t i = 0; i < inv.networks.size(); ++i)
    if (netDropped[i]) {
      out.networks.push_back(inv.networks[i].ID);
      log::R().Warnf("remove orphaned network %s (parent network %s is gone)", inv.networks[i].ID,
                     inv.networks[i].ParentID);
    }
  const IDSet netStay = staying(inv.networks, netDropped);

  auto missingNetwork = [](const auto& r, const IDSet& stay) -> const std::string* {
    return stay.contains(r.NetworkID) ? nullptr : &r.NetworkID;
  };
  const std::vector<bool> nodeDropped = markMissing(
      inv.nodes, netStay, missingNetwork, "remove orphaned node %s (network %s is gone)", out.nodes);
  const IDSet nodeStay = staying(inv.nodes, nodeDropped);

  // Not const, since the surplus links are marked in the same vector afterwards.
  std::vector<bool> linkDropped = markMissing(
      inv.links, nodeStay,
      [](const structs::Link& l, const IDSet& stay) -> const std::string* {
        for (const auto& end : l.NodePair)
          if (!stay.contains(end.NodeID)) return &end.NodeID;
        return nullptr;
      },
      "remove orphaned link %s (node %s is gone)", out.links);
  markSurplusLinks(inv.links, linkDropped, out.links);

  const std::vector<bool> groupDropped = markMissing(
      inv.groups, netStay, missingNetwork, "remove orphaned node group %s (network %s is gone)", out.groups);

  // A group that stays loses only its missing members: n1, n9, n2 becomes n1, n2 if n9 is gone. It
  // is kept even when no member is left.
  for (size_t i = 0; i < inv.groups.size(); ++i) {
    if (groupDropped[i]) continue;
    structs::NodeGroup& g = inv.groups[i];
    std::vector<std::string> gone;
    std::erase_if(g.Nodes, [&](const std::string& id) {
      if (nodeStay.contains(id)) return false;
      gone.push_back(id);
      return true;
    });
    if (gone.empty()) continue;
    log::R().Warnf("remove missing nodes %v from node group %s", gone, g.ID);
    out.trimmedGroups.push_back({g.ID, g.Nodes});
  }

  // The sets above view ids inside the records: move records only now.
  eraseMarked(inv.networks, netDropped);
  eraseMarked(inv.nodes, nodeDropped);
  eraseMarked(inv.links, linkDropped);
  eraseMarked(inv.groups, groupDropped);
  return out;
}

}  // namespace zerra::server
