// Links between the nodes of one root: creation, changes and deletion under the
// "topology" lock with at most one link per pair of nodes, the links of one node,
// and the display links of a displayed topology.
#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error_handler.h"
#include "controller/server/link_display.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

using structs::Link;
using structs::LinkDisplay;
using NodePtr = std::shared_ptr<const structs::Node>;
using LinkPtr = std::shared_ptr<const Link>;

constexpr std::string_view kTopology = "topology";

Err paramInvalid(const std::string& reason) {
  return common::NewError("shared.request.param_invalid", errors::WithReason(reason));
}
Err nodeMissing(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id),
                          errors::WithReason("node " + id + " not found"));
}
Err linkMissing(const std::string& id) {
  return common::NewError("zerra.link.not_found", errors::WithMeta("id", id),
                          errors::WithReason("link " + id + " not found"));
}

// An empty name means that no interface was chosen and passes on its own. A node without TopoInfo
// has nothing to match, so a non-empty name fails there.
bool hasInterface(const structs::Node& node, const std::string& name) {
  return name.empty() || (node.TopoInfo && node.TopoInfo->Interfaces.contains(name));
}

struct Ends {
  NodePtr from, to;
};

// Both nodes, the from-node looked up first.
Result<Ends> lookupEnds(const ZERRAServer& srv, const std::string& fromNode, const std::string& toNode) {
  Ends ends{srv.getNodeByID(fromNode), nullptr};
  if (!ends.from) return Fail(nodeMissing(fromNode));
  ends.to = srv.getNodeByID(toNode);
  if (!ends.to) return Fail(nodeMissing(toNode));
  return ends;
}

Err checkInterfaces(const Ends& ends, const std::string& fromInterface, const std::string& toInterface) {
  // The from end goes first, so with two bad names the error carries the from one. Writing out
  // std::pair on the first element is what lets the second one be plain braces.
  for (const auto& [node, name] : {std::pair{ends.from.get(), &fromInterface}, {ends.to.get(), &toInterface}})
    if (!hasInterface(*node, *name))
      return common::NewError("shared.request.param_invalid", errors::WithMeta("interface", *name),
                              errors::WithReason("interface not found"));
  return {};
}

// A node that is gone gives an empty name, so its link is still listed rather than failing the
// whole call.
std::string nameOf(const ZERRAServer& srv, const std::string& nodeID) {
  auto n = srv.getNodeByID(nodeID);
  return n ? n->Name : "";
}

}  // namespace

Result<std::vector<LinkDisplay>> ZERRAServer::GetLinksOfNode(const std::string& nodeID) const {
  NodePtr node = getNodeByID(nodeID);
  if (!node) return Fail(nodeMissing(nodeID));
  std::vector<LinkDisplay> out;
  auto peers = linkPairs.Get(nodeID);
  if (!peers) return out;
  for (const auto& [peer, linkID] : (*peers)->Items()) {
    LinkPtr l = getLinkByID(linkID);
    // No lock is taken here, so a link can be deleted between the reading of the index and this
    // look-up.
    if (!l) continue;
    // The entry keeps the record's own direction, and the names have to follow it. Asked for n1, a
    // link stored as n4 to n1 comes out with "n4" as the from name.
    if (l->NodePair[0].NodeID == nodeID)
      out.push_back(nodeLinkDisplay(*l, node->Name, nameOf(*this, l->NodePair[1].NodeID)));
    else
      out.push_back(nodeLinkDisplay(*l, nameOf(*this, l->NodePair[0].NodeID), node->Name));
  }
  return out;
}

Result<LinkPtr> ZERRAServer::CreateLink(const std::string& fromNode, const std::string& fromInterface,
                                        const std::string& toNode, const std::string& toInterface,
                                        const std::string& desc, int64_t bandwidth) {
  // Held until return. Without it two calls for the same pair could both pass the duplicate check
  // below and both write.
  auto guard = ScopedLock(kTopology);
  if (!guard) return Fail(guard.error());
  if (fromNode == toNode) return Fail(paramInvalid("node shall be different"));
  auto ends = lookupEnds(*this, fromNode, toNode);
  if (!ends) return Fail(ends.error());
  if (ends->from->RootID != ends->to->RootID) return Fail(paramInvalid("link cannot across root"));
  if (Err e = checkInterfaces(*ends, fromInterface, toInterface)) return Fail(e);
  // One look from the from side covers both directions, because creation writes the pair entry
  // under each end: a link from n1 to n4 also stops one from n4 to n1.
  if (auto peers = linkPairs.Get(fromNode); peers && (*peers)->Has(toNode))
    return Fail(common::NewError(
        "zerra.link.exists", errors::WithMeta("from", fromNode), errors::WithMeta("to", toNode),
        errors::WithReason("the link between " + fromNode + " and " + toNode + " already exists")));
  auto coll = getLinkColl();
  if (!coll) return Fail(coll.error());

  auto record =
      std::make_shared<const Link>(Link{.ID = uuid::ToString(uuid::New()),
                                        .Description = desc,
                                        .Bandwidth = bandwidth,
                                        .NodePair = {{{fromNode, fromInterface}, {toNode, toInterface}}}});
  // The store is written before memory, so a failed insert returns with the link maps untouched.
  if (Err e = (*coll)->AddRecord(*record)) return Fail(internalError(e));
  // The record goes in ahead of its pair entries, so a reader who gets the id from the index
  // without the lock finds the record behind it.
  links.Set(record->ID, record);
  utils::SetNestedCMap(linkPairs, fromNode, toNode, record->ID);
  utils::SetNestedCMap(linkPairs, toNode, fromNode, record->ID);
  return record;
}

Err ZERRAServer::UpdateLink(const std::string& linkID, const std::string& fromNode,
                            const std::string& fromInterface, const std::string& toNode,
                            const std::string& toInterface, const std::string& desc, int64_t bandwidth) {
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  LinkPtr link = getLinkByID(linkID);
  if (!link) return linkMissing(linkID);
  const std::string& a = link->NodePair[0].NodeID;
  const std::string& b = link->NodePair[1].NodeID;
  // The ends may swap places but not be replaced, as the pair index is not rewritten here. Passing
  // the same node twice matches neither order and is refused too.
  if (!((fromNode == a && toNode == b) || (fromNode == b && toNode == a)))
    return paramInvalid("links nodes cannot change");
  auto ends = lookupEnds(*this, fromNode, toNode);
  if (!ends) return ends.error();
  if (Err e = checkInterfaces(*ends, fromInterface, toInterface)) return e;
  auto coll = getLinkColl();
  if (!coll) return coll.error();

  // Changes go into a copy, because readers may still hold the old record through their shared
  // pointers.
  auto next = std::make_shared<Link>(*link);
  next->Description = desc;
  next->Bandwidth = bandwidth;
  next->NodePair = {{{fromNode, fromInterface}, {toNode, toInterface}}};
  auto update = utils::JBuilder();
  update.Set("description", desc);
  update.Set("bandwidth", bandwidth);
  update.Set("nodepair", next->NodePair);
  if (auto r = (*coll)->UpdateRecord(idQuery(linkID), update.Build()); r.err) return internalError(r.err);
  // The pair of nodes is the same, so the pair index stays.
  links.SetIfPresent(linkID, std::move(next));
  return {};
}

Err ZERRAServer::DeleteLink(const std::string& linkID) {
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  if (!getLinkByID(linkID)) return linkMissing(linkID);
  auto coll = getLinkColl();
  if (!coll) return coll.error();
  if (auto r = (*coll)->DeleteRecord(idQuery(linkID)); r.err) return internalError(r.err);
  forgetLinks({linkID});
  return {};
}

// The work has three steps: give each node of interest a Place, walk the pair index from those
// places, then turn the two sum maps into entries. Links between two shown nodes are listed one by
// one; those between two displayed networks, or between one and a shown node outside it, are added
// up.
std::vector<LinkDisplay> ZERRAServer::getLinksInTopo(
    const std::map<std::string, std::shared_ptr<const structs::Network>>& networks,
    const std::map<std::string, NodePtr>& nodes) const {
  // Per node id: the display network whose subtree holds the node, and the shown
  // record. The views point into `members`, `networks` and `nodes`, which outlive
  // the walk, so one hash look-up answers both questions for every link end.
  struct Place {
    const std::string* id = nullptr;
    // Null for a node outside the displayed networks. Owners are compared by address, which works
    // because they all point to keys of the one map.
    const std::string* owner = nullptr;  // the key in `networks`
    const structs::Node* shown = nullptr;
    std::string_view shownID;  // the key in `nodes`
  };
  // Growing this vector moves the shared pointers but not the records, so views and pointers into
  // a record's ID stay good.
  std::vector<NodePtr> members;
  std::unordered_map<std::string_view, Place> places;
  places.reserve(nodes.size());
  for (const auto& [networkID, network] : networks)
    for (NodePtr& n : getAllNodesInNetwork(networkID)) {
      Place& p = places[n->ID];
      p.id = &n->ID;
      // If subtrees overlap, the node stays with the first network in key order.
      if (!p.owner) p.owner = &networkID;
      members.push_back(std::move(n));
    }
  for (const auto& [id, node] : nodes) {
    Place& p = places[id];
    if (!p.id) p.id = &id;
    p.shown = node.get();
    p.shownID = id;
  }

  using Ends = std::pair<std::string_view, std::string_view>;
  // Sums are kept wider than a bandwidth: any number of 64-bit figures adds up
  // exactly, and a sum past the 64-bit range is shown as the range's end.
  using Sum = __int128;
  std::map<Ends, Sum> betweenNetworks;  // (lower id, higher id)
  std::map<Ends, Sum> networkToNode;    // (network id, node id)
  // Clamping waits until the sum is complete: max + max - max passes the range on the way yet
  // shows exactly max.
  auto shown = [](Sum s) {
    return static_cast<int64_t>(
        std::clamp<Sum>(s, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
  };
  std::vector<LinkDisplay> out;
  // Every link is met from both of its ends: the symmetric entries are taken from
  // the end with the lower id, a network-to-node one from the network's side.
  for (const auto& [id, self] : places) {
    auto peers = linkPairs.Get(*self.id);
    if (!peers) continue;
    (*peers)->ForEach([&](const std::string& peer, const std::string& linkID) {
      LinkPtr l = getLinkByID(linkID);
      if (!l) return;
      auto it = places.find(peer);
      // Null when the peer is neither in a displayed network nor shown; none of the three cases
      // below then applies.
      const Place* other = it == places.end() ? nullptr : &it->second;
      const std::string* theirs = other ? other->owner : nullptr;
      const bool peerShown = other && other->shown;
      // Both ends would pass but for the id test, which lets one of them through and so keeps the
      // bandwidth from counting twice.
      if (self.owner && theirs && self.owner != theirs && id < peer) {
        const std::string_view a = *self.owner, b = *theirs;
        betweenNetworks[a < b ? Ends{a, b} : Ends{b, a}] += l->Bandwidth;
      }
      // No id test here: the link counts from the network's side, and a shown node inside that
      // same network is left out. With r1 outside the networks and links of 7 and 3 into A, A's
      // two nodes add up to 10 and r1, having no owner, adds nothing.
      if (self.owner && peerShown && theirs != self.owner)
        networkToNode[{*self.owner, other->shownID}] += l->Bandwidth;
      // One link can land here and in the sums as well, when a shown node also lies in a displayed
      // network.
      if (self.shown && peerShown && id < peer) {
        // Shown nodes are the server's records (or copies with their names).
        const bool selfFirst = l->NodePair[0].NodeID == id;
        const std::string& selfName = self.shown->Name;
        const std::string& peerName = other->shown->Name;
        out.push_back(nodeLinkDisplay(*l, selfFirst ? selfName : peerName, selfFirst ? peerName : selfName));
      }
    });
  }

  out.reserve(out.size() + betweenNetworks.size() + networkToNode.size());
  // A pair is listed once any link joined it, even if the sum is zero, as with 5 and -5.
  for (const auto& [ends, bandwidth] : betweenNetworks)
    out.push_back(
        {.FromID = std::string(ends.first), .ToID = std::string(ends.second), .Bandwidth = shown(bandwidth)});
  for (const auto& [ends, bandwidth] : networkToNode)
    out.push_back({.FromID = std::string(ends.first),
                   .ToID = std::string(ends.second),
                   .ToNode = true,
                   .Bandwidth = shown(bandwidth)});
  return out;
}

}  // namespace zerra::server
