// Nodes: the queries, creation with its announcement to the plug-ins, changes of the
// fields and of the services placed, deletion with everything that refers to the
// node, and the location shown for a node. Link look-ups by id live here too, as the
// node queries are their readers.
#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/server/link_display.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"
#include "modules/uuid/uuid.h"
#include "service-api/common/node_type.h"

namespace zerra::server {

namespace {

using structs::Node;
using NodePtr = std::shared_ptr<const Node>;
using LinkPtr = std::shared_ptr<const structs::Link>;
using NetworkPtr = std::shared_ptr<const structs::Network>;

// The lock that guards the tree and its names. It is held from the name check to the last write,
// so two calls cannot both find a name free and then both take it.
constexpr std::string_view kTopology = "topology";

Err nodeNotFound(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id));
}
Err nodeExists(const std::string& name) {
  return common::NewError("zerra.node.already_exists", errors::WithMeta("name", name));
}
Err typeNotSupported(const std::string& type) {
  return common::NewError("zerra.node.type_not_supported", errors::WithMeta("type", type));
}

std::vector<std::string> withoutID(const std::vector<std::string>& ids, const std::string& drop) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids)
    if (id != drop) out.push_back(id);
  return out;
}

// The link ids of the nodes' pair-index entries, each once, in the order met.
std::vector<std::string> linkIDsOf(const utils::NestedCMap<std::string>& linkPairs, const auto& nodeIDs) {
  std::vector<std::string> out;
  // The index lists a link under both its ends, so with both nodes in nodeIDs it turns up twice.
  // For n-a1 and n-a2 joined by one link, the second insert finds it seen and the id is given
  // once.
  std::unordered_set<std::string> seen;
  for (const std::string& id : nodeIDs)
    if (auto peers = linkPairs.Get(id))
      for (auto& [peer, link] : (*peers)->Items())
        if (seen.insert(link).second) out.push_back(std::move(link));
  return out;
}

}  // namespace

structs::NodeService unplacedService(const std::string& meta) {
  structs::NodeService s;
  s.Version.Build = commonapi::Build{};
  s.Meta = meta;
  return s;
}

LinkPtr ZERRAServer::getLinkByID(const std::string& linkID) const {
  auto l = links.Get(linkID);
  return l ? *l : nullptr;
}

// Clears links from memory; deleting their records is up to the caller. Pop fetches and removes in
// one step, so an id that is unknown or repeated is skipped.
void ZERRAServer::forgetLinks(const std::vector<std::string>& linkIDs) {
  for (const std::string& id : linkIDs) {
    auto link = links.Pop(id);
    if (!link) continue;
    const std::string& a = (*link)->NodePair[0].NodeID;
    const std::string& b = (*link)->NodePair[1].NodeID;
    // Both directions are removed because the index holds the pair once from each end. A leftover
    // entry would keep offering the id of a link that is gone.
    utils::RemoveNestedCMap(linkPairs, a, b);
    utils::RemoveNestedCMap(linkPairs, b, a);
  }
}

std::vector<LinkPtr> ZERRAServer::getLinksByIDs(const std::vector<std::string>& ids) const {
  std::vector<LinkPtr> out;
  for (const std::string& id : ids)
    if (auto l = getLinkByID(id)) out.push_back(std::move(l));
  return out;
}

NodePtr ZERRAServer::getNodeByNameInRootTree(const std::string& name, const std::string& rootID) const {
  // The name index gives the few nodes so named, one per root tree; a node counts
  // when its network is `rootID` or lies below it.
  for (NodePtr& n : nodes.FindByName(name))
    if (networkWithin(n->NetworkID, rootID)) return std::move(n);
  return nullptr;
}

bool ZERRAServer::networkWithin(const std::string& networkID, const std::string& ancestorID) const {
  std::unordered_set<std::string> seen;  // a damaged tree may loop
  // The climb starts at the network itself, so a network is within itself. For A1 below A below R,
  // asking about R looks at A1, A and R and gives true. It ends without a match when a parent is
  // not found, or when an id comes up a second time.
  for (NetworkPtr n = getNetworkByID(networkID); n && seen.insert(n->ID).second;
       n = getNetworkByID(n->ParentID))
    if (n->ID == ancestorID) return true;
  return false;
}

// The scope is the network given and those below it. To cover a whole tree the caller has to pass
// the root's id, as CreateNode and UpdateNode do.
bool ZERRAServer::checkNodeNameExistsInNetwork(const std::string& name, const std::string& networkID) const {
  return getNodeByNameInRootTree(name, networkID) != nullptr;
}

Result<NetworkNodes> ZERRAServer::getNodesOfNetwork(const std::string& networkID) const {
  auto network = getNetworkByID(networkID);
  if (!network) return Fail(networkNotFound(networkID));
  NetworkNodes out;
  std::vector<std::string> found;
  for (auto& n : getNodesByIDs(network->SubNodes)) {
    found.push_back(n->ID);
    out.nodes.emplace(n->ID, std::move(n));
  }
  // Includes links with just one end among these nodes; the node at the other end is not added to
  // the answer.
  out.links = getLinksByIDs(linkIDsOf(linkPairs, found));
  return out;
}

Result<std::vector<NodePtr>> ZERRAServer::GetNodesOfNetwork(const std::string& networkID,
                                                            bool includeSub) const {
  auto network = getNetworkByID(networkID);
  if (!network) return Fail(networkNotFound(networkID));
  if (includeSub) return getAllNodesInNetwork(networkID);
  return getNodesByIDs(network->SubNodes);
}

Result<std::vector<NodePtr>> ZERRAServer::GetNodesInNodeGroup(const std::string& nodeGroupID) const {
  auto group = nodeGroups.Get(nodeGroupID);
  if (!group) return Fail(common::NewError("shared.group.not_found", errors::WithMeta("id", nodeGroupID)));
  return getNodesByIDs((*group)->Nodes);
}

Result<std::vector<NodePtr>> ZERRAServer::GetNodesWithoutNodeGroup(const std::string& networkID,
                                                                   const std::string& service) const {
  if (!getNetworkByID(networkID)) return Fail(networkNotFound(networkID));
  // Groups of the service count wherever they belong, not just those of this network. A node whose
  // one group is for alpha is left out when alpha is asked for, but stays in the answer for
  // another service.
  std::unordered_set<std::string> grouped;
  nodeGroups.ForEach([&](const std::string&, const std::shared_ptr<const structs::NodeGroup>& g) {
    if (g->Service == service) grouped.insert(g->Nodes.begin(), g->Nodes.end());
  });
  auto all = getAllNodesInNetwork(networkID);
  std::erase_if(all, [&](const NodePtr& n) { return grouped.contains(n->ID); });
  return all;
}

NodesWithLinks ZERRAServer::GetNodesByIds(const std::vector<std::string>& nodeIDs, bool includeLinks) const {
  NodesWithLinks out;
  std::vector<std::string> found;
  // A node asked for twice is entered once. The list found keeps the nodes asked for apart from
  // those nameOf adds later, whose own links are not followed.
  for (auto& n : getNodesByIDs(nodeIDs))
    if (out.nodes.emplace(n->ID, n).second) found.push_back(n->ID);
  if (!includeLinks) return out;

  // An end's name comes from the answer, else from `nodes`, which adds that node.
  auto nameOf = [&](const std::string& id) -> std::string {
    if (auto it = out.nodes.find(id); it != out.nodes.end()) return it->second->Name;
    auto n = getNodeByID(id);
    if (!n) return "";
    return out.nodes.emplace(id, std::move(n)).first->second->Name;
  };
  for (const LinkPtr& l : getLinksByIDs(linkIDsOf(linkPairs, found))) {
    std::string fromName = nameOf(l->NodePair[0].NodeID);
    out.links.push_back(nodeLinkDisplay(*l, std::move(fromName), nameOf(l->NodePair[1].NodeID)));
  }
  return out;
}

// Runs in four stages: checks, store writes, changes of the maps, announcement. Up to the first
// store write a refusal leaves nothing behind. A caller that passes needLock as false must hold
// the topology lock itself, or the name check loses its protection.
Result<NodePtr> ZERRAServer::CreateNode(const std::string& name, const structs::NodeType& nodeType,
                                        const std::string& desc, const std::string& networkID, bool managed,
                                        const std::optional<structs::Location>& location,
                                        const std::optional<structs::Ipmi>& ipmi,
                                        const std::optional<structs::Management>& management,
                                        const std::optional<structs::DeviceInfo>& info,
                                        const std::map<std::string, structs::Interface>& interfaces,
                                        const std::map<std::string, std::string>& meta, bool needLock) {
  LockGuard guard;
  if (needLock) {
    auto g = ScopedLock(kTopology);
    if (!g) return Fail(g.error());
    guard = std::move(*g);
  }
  if (!commonapi::NodeTypeSupported(nodeType)) return Fail(typeNotSupported(nodeType));
  for (const auto& [ifName, iface] : interfaces)
    if (!iface.Valid())
      return Fail(common::NewError("shared.request.param_invalid", errors::WithMeta("interface", ifName),
                                   errors::WithReason("interface tags not valid")));
  auto network = getNetworkByID(networkID);
  if (!network) return Fail(networkNotFound(networkID));
  if (checkNodeNameExistsInNetwork(name, network->RootID)) return Fail(nodeExists(name));
  if (!checkLocationValid(location, networkID)) return Fail(locationInvalid());
  auto nodeColl = getNodeColl();
  if (!nodeColl) return Fail(nodeColl.error());
  auto netColl = getNetworkColl();
  if (!netColl) return Fail(netColl.error());

  auto record = std::make_shared<Node>(Node{
      .ID = uuid::ToString(uuid::New()),
      .Name = name,
      .Type = nodeType,
      .Description = desc,
      .NetworkID = networkID,
      .RootID = network->RootID,
      .Managed = managed,
      .Location = location,
      .TopoInfo =
          structs::Info{.Interfaces = interfaces, .Ipmi = ipmi, .Management = management, .DeviceInfo = info},
      .ServiceNode = structs::ServiceNode{}});
  for (const auto& [service, text] : meta) record->Services.emplace(service, unplacedService(text));

  const std::string entry = oneField("subnodes", record->ID);
  // The parent's list is written before the record. If this fails, the insert is not tried; if the
  // insert fails, the same entry is handed to undoInsert, and the caller gets the insert's error
  // whether or not the rollback worked.
  if (Err e = (*netColl)->ArrayAppend(idQuery(networkID), entry, true)) return Fail(internalError(e));
  if (Err e = (*nodeColl)->AddRecord(*record)) {
    if (undoInsert(**nodeColl, record->ID, **netColl, networkID, entry))
      log::R().Errorf("failed to rollback deleting node %s under network %s", record->ID, networkID);
    return Fail(internalError(e));
  }

  // The maps change after both writes have succeeded, so readers do not see a node that the store
  // refused.
  nodes.Set(record->ID, record);
  // The network is replaced by a copy that has the new id, since readers may still hold the old
  // record.
  if (auto current = getNetworkByID(networkID)) {
    auto next = std::make_shared<structs::Network>(*current);
    next->SubNodes.push_back(record->ID);
    networks.SetIfPresent(networkID, std::move(next));
  }
  emitNodeCreated(*record);
  return NodePtr(record);
}

// A node in memory may have details that its stored record lacks; unstoredDetails keeps the ids of
// such nodes. UpdateNode uses the answer to choose between setting keys below topoinfo and writing
// it whole.
bool ZERRAServer::detailsStored(const Node& node) const {
  return node.TopoInfo && !unstoredDetails.Has(node.ID);
}

// Saves the fields first and then, if asked, brings the services in line. The fields stay saved
// when the service part returns an error.
Err ZERRAServer::UpdateNode(const std::string& nodeID, const std::string& name,
                            const structs::NodeType& nodeType, const std::string& desc, bool managed,
                            const std::optional<structs::Location>& location,
                            const std::optional<structs::Ipmi>& ipmi,
                            const std::optional<structs::Management>& management,
                            const std::optional<structs::DeviceInfo>& info,
                            const std::vector<std::string>& serviceNames, bool updateServices) {
  // The topology lock comes before the node's own. Code that needs both must take them in this
  // order, or two calls could each wait for the lock the other holds.
  auto topology = ScopedLock(kTopology);
  if (!topology) return topology.error();
  auto own = ScopedLock(nodeID);
  if (!own) return own.error();
  if (!commonapi::NodeTypeSupported(nodeType)) return typeNotSupported(nodeType);
  NodePtr node = getNodeByID(nodeID);
  if (!node) return nodeNotFound(nodeID);
  // An unchanged name is not looked up, as the search would find this very node and refuse the
  // update.
  if (name != node->Name && checkNodeNameExistsInNetwork(name, node->RootID)) return nodeExists(name);
  if (!checkLocationValid(location, node->NetworkID)) return locationInvalid();
  auto coll = getNodeColl();
  if (!coll) return coll.error();

  auto next = std::make_shared<Node>(*node);
  next->Name = name;
  next->Description = desc;
  next->Type = nodeType;
  next->Managed = managed;
  next->Location = location;
  // Has to be asked before the next statement, which fills in an absent TopoInfo and could make it
  // look stored.
  const bool hadDetails = detailsStored(*next);
  structs::Info& details = next->TopoInfo ? *next->TopoInfo : next->TopoInfo.emplace();
  // Values that are not given replace the old ones with nothing, so callers must pass whatever
  // should stay. Interfaces already in the details are kept.
  details.Ipmi = ipmi;
  details.Management = management;
  details.DeviceInfo = info;

  auto update = utils::JBuilder();
  update.Set("name", name);
  update.Set("description", desc);
  update.Set("type", nodeType);
  update.Set("managed", managed);
  update.Set("location", location);
  if (hadDetails) {
    update.Set("topoinfo.ipmi", ipmi);
    update.Set("topoinfo.management", management);
    update.Set("topoinfo.deviceinfo", info);
  } else {
    // A stored record without details cannot take a key below them.
    update.Set("topoinfo", details);
  }
  if (auto r = (*coll)->UpdateRecord(idQuery(nodeID), update.Build()); r.err) return internalError(r.err);
  if (!hadDetails) unstoredDetails.Remove(nodeID);
  node = next;
  nodes.SetIfPresent(nodeID, node);
  if (!updateServices) return {};

  const std::set<std::string> wanted(serviceNames.begin(), serviceNames.end());
  // The names are checked before the first service is moved, so an unknown one leaves the
  // placements unchanged. A service the node already has passes even if ServiceMap does not know
  // it.
  for (const std::string& service : wanted)
    if (!node->Services.contains(service) && !ServiceMap.Has(service))
      return common::NewError("shared.service.not_found", errors::WithMeta("service", service));
  // Collected first, so that the walk over node->Services is over before node is handed to the
  // unloading calls. With a and b placed and b and c wanted, a is unloaded, c is loaded and b is
  // left alone.
  std::vector<std::string> unwanted;
  for (const auto& [service, placed] : node->Services)
    if (!wanted.contains(service)) unwanted.push_back(service);
  for (const std::string& service : unwanted)
    if (Err e = unloadNodeServiceLocked(service, node)) return e;
  for (const std::string& service : wanted) {
    if (node->Services.contains(service)) continue;
    // A node without a stream gets the service when it connects.
    if (Err e = loadNodeServiceLocked(service, node); e && !errors::Is(e, "zerra.node.connect_failed"))
      return e;
  }
  return {};
}

Err ZERRAServer::DeleteNode(const std::string& nodeID) {
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  NodePtr node = getNodeByID(nodeID);
  if (!node) return nodeNotFound(nodeID);
  return deleteNodeLocked(node);
}

// The caller must hold the topology lock. Deleting the node's record is the deciding step: if it
// fails, the error is returned and the maps are untouched. Later store failures are logged and the
// maps are still cleaned, so the call succeeds.
Err ZERRAServer::deleteNodeLocked(const NodePtr& node) {
  auto nodeColl = getNodeColl();
  if (!nodeColl) return nodeColl.error();
  auto linkColl = getLinkColl();
  if (!linkColl) return linkColl.error();
  auto netColl = getNetworkColl();
  if (!netColl) return netColl.error();
  auto groupColl = getNodeGroupColl();
  if (!groupColl) return groupColl.error();

  const std::string& id = node->ID;
  // Gathered now, because the node's entry in the index is removed further down and the ids could
  // not be found through it after that.
  const std::vector<std::string> doomedLinks = linkIDsOf(linkPairs, std::array{id});
  if (auto r = (*nodeColl)->DeleteRecord(idQuery(id)); r.err) return internalError(r.err);

  if (!doomedLinks.empty())
    if ((*linkColl)->DeleteRecords(idQuery(doomedLinks)))
      log::R().Errorf("failed to delete links under node %s when deleting node", id);
  if ((*netColl)->ArrayDelete(idQuery(node->NetworkID), oneField("subnodes", id)))
    log::R().Errorf("failed to delete node %s from network %s when deleting node", id, node->NetworkID);
  // Every group, not only those of the node's root: a group that kept the id of a
  // deleted node would fail every scope that names it.
  for (const auto& group : nodeGroups.GroupsOf(id)) {
    const std::string& groupID = group->ID;
    if ((*groupColl)->ArrayDelete(idQuery(groupID), oneField("nodes", id)))
      log::R().Errorf("failed to update node group nodes when deleting node %s", id);
    auto next = std::make_shared<structs::NodeGroup>(*group);
    next->Nodes = withoutID(group->Nodes, id);
    nodeGroups.SetIfPresent(groupID, std::move(next));
  }

  nodes.Remove(id);
  unstoredDetails.Remove(id);
  // Drops the node's own entry; forgetLinks below clears the reverse entries kept under its peers.
  linkPairs.Remove(id);
  if (auto network = getNetworkByID(node->NetworkID)) {
    auto next = std::make_shared<structs::Network>(*network);
    next->SubNodes = withoutID(network->SubNodes, id);
    networks.SetIfPresent(network->ID, std::move(next));
  }
  forgetLinks(doomedLinks);
  publishNotificationAsync("", id, "", "UNREGISTER", "", "", {}, [](const Err&) {});
  return {};
}

// Gives the node back as it is when there is nothing to inherit, null included. Otherwise the
// location goes into a copy, so the record in the map keeps its own.
NodePtr ZERRAServer::adjustLocationToNode(NodePtr node) const {
  if (!node) return node;
  auto inherited = inheritedLocation(node->Location, node->NetworkID);
  if (!inherited) return node;
  auto copy = std::make_shared<Node>(*node);
  copy->Location = std::move(inherited);
  return copy;
}

}  // namespace zerra::server
