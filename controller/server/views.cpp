// The read-only views of the network forest: the networks and nodes a caller may see,
// and the displayed topology of one network with its subtrees collapsed. They read
// memory only and take no named lock.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "service-api/common/types.h"

namespace zerra::server {

// Works out which networks and nodes a caller may see and flattens one network's subtree for
// display. Both caller views first test for an access to the controller's own service, which opens
// the whole forest; otherwise they start from the network ids in the caller's accesses. The
// display walk is a recursion that carries one DisplayWalk by reference, so output, found tiers
// and visited ids are shared by all its levels. That struct holds references, so the output and
// the tier text must outlive the walk.
struct DisplayWalk {
  DisplayedTopo& out;
  const std::string& tier;  // the cut; empty: none
  std::set<std::string> tiers{};
  std::unordered_set<std::string> visited{};  // a damaged tree with a loop still ends
};

namespace {

using structs::Network;
using NetworkPtr = std::shared_ptr<const Network>;

// An access of the controller's own service grants the whole forest.
bool seesEverything(const structs::User& caller) {
  // The operations are not looked at: an access to the service with view alone counts as well.
  return std::any_of(caller.Accesses.begin(), caller.Accesses.end(),
                     [](const structs::Access& a) { return a.Service == "zerra"; });
}

// Whether a network or node located at its tier is shown at the cut `tier`: at the
// cut or finer, or without a tier.
bool shownAtTier(const std::string& tier, const std::optional<structs::Location>& location) {
  if (tier.empty() || !location || location->Tier.empty()) return true;
  // The list runs from coarse to fine, so whichever tier is met first decides. At the cut
  // "building", a "city" is met before the cut and hidden, while for a "room" the cut comes first
  // and it is shown. Equal tiers show because the cut is compared first.
  for (std::string_view t : commonapi::LocationTiers) {
    if (t == tier) return true;
    if (t == location->Tier) return false;
  }
  return false;
}

void addTier(std::set<std::string>& tiers, const std::optional<structs::Location>& location) {
  if (location && !location->Tier.empty()) tiers.insert(location->Tier);
}

}  // namespace

AvailableNetworks ZERRAServer::GetAvailableNetwork(const structs::User& caller) const {
  AvailableNetworks out;
  if (seesEverything(caller)) {
    // The subtree list starts with the network itself, so here a root lands in both tops and
    // below.
    for (const NetworkPtr& root : getRootNetworks()) {
      out.tops.emplace(root->ID, root);
      for (NetworkPtr& n : getAllNetworksInNetwork(root->ID)) out.below.emplace(n->ID, std::move(n));
    }
    return out;
  }
  for (const structs::Access& access : caller.Accesses)
    for (const std::string& id : access.Networks) {
      if (out.tops.contains(id) || out.below.contains(id)) continue;
      auto subtree = getAllNetworksInNetwork(id);
      // An id without a record has an empty subtree; skipping it also keeps front() valid.
      if (subtree.empty()) continue;
      out.tops.emplace(id, subtree.front());
      for (size_t i = 1; i < subtree.size(); ++i) {
        // Accesses come in no set order. With A1 before its parent A, A1 is a top at first and
        // moves below when A's subtree is read; with A first, the test above skips A1.
        out.tops.erase(subtree[i]->ID);
        out.below.emplace(subtree[i]->ID, std::move(subtree[i]));
      }
    }
  return out;
}

NetworkTopo ZERRAServer::GetNetworkTopo(const structs::User& caller) const {
  NetworkTopo out;
  if (seesEverything(caller)) {
    auto roots = Roots();
    out.tops.assign(roots->begin(), roots->end());
    for (auto& [id, n] : networks.Items()) out.networks.emplace(std::move(id), std::move(n));
    for (auto& [id, n] : nodes.Items()) out.nodes.emplace(std::move(id), std::move(n));
    return out;
  }
  // The ids are collected in full first, so their order in the accesses does not matter.
  std::set<std::string> accessible;
  for (const structs::Access& access : caller.Accesses)
    for (const std::string& id : access.Networks)
      if (getNetworkByID(id)) accessible.insert(id);
  for (const std::string& id : accessible) {
    NetworkPtr n = getNetworkByID(id);
    if (!n) continue;
    bool below = false;
    // The walk starts at the parent, or the network would find itself. It must stop at the first
    // true, since a further step would overwrite the answer.
    walkUpNetworks(n->ParentID, [&](const Network& up) { return below = accessible.contains(up.ID); });
    if (below) continue;
    out.tops.push_back(id);
    for (NetworkPtr& sub : getAllNetworksInNetwork(id)) out.networks.emplace(sub->ID, std::move(sub));
    for (auto& node : getAllNodesInNetwork(id)) out.nodes.emplace(node->ID, std::move(node));
  }
  return out;
}

Result<DisplayedTopo> ZERRAServer::GetNetworkByID(const std::string& networkID,
                                                  const std::string& tier) const {
  NetworkPtr network = getNetworkByID(networkID);
  if (!network) return Fail(networkNotFound(networkID));
  DisplayedTopo out;
  DisplayWalk walk{.out = out, .tier = tier};
  // The requested network is not listed itself; its nodes go under the empty key.
  getDisplayedTopo(network, "", walk, true);
  out.links = getLinksInTopo(out.networks, out.nodes);
  out.tiers.assign(walk.tiers.begin(), walk.tiers.end());
  return out;
}

void ZERRAServer::getDisplayedTopo(const NetworkPtr& network, const std::string& parent, DisplayWalk& walk,
                                   bool add) const {
  if (!walk.visited.insert(network->ID).second) return;
  addTier(walk.tiers, network->Location);
  for (const std::string& id : network->SubNodes) {
    auto node = adjustLocationToNode(getNodeByID(id));
    if (!node) continue;
    // Tiers are noted before the cut is applied, so hidden ones are reported too.
    addTier(walk.tiers, node->Location);
    if (!shownAtTier(walk.tier, node->Location)) continue;
    walk.out.nodeLists[parent].push_back(id);
    walk.out.nodes.emplace(id, std::move(node));
  }
  for (const std::string& id : network->SubNetworks) {
    NetworkPtr sub = adjustLocationToNetwork(getNetworkByID(id));
    if (!sub) continue;
    // The first shown network on a path becomes the display network, and everything deeper is
    // folded into it. A hidden one passes its own parent and flag on, so its children take its
    // place.
    if (add && shownAtTier(walk.tier, sub->Location)) {
      walk.out.networks.emplace(id, sub);
      getDisplayedTopo(sub, id, walk, false);
    } else {
      getDisplayedTopo(sub, parent, walk, add);
    }
  }
}

}  // namespace zerra::server
