// What a plug-in reads and changes through its controller API: the network tree,
// the nodes of a network with their links, one node, its node groups, and its own
// configuration and metadata on nodes and groups.
//
// The views read published records and take no named lock. The group changes take
// "topology" before the group's lock, as every writer of a group record does, write
// the store first and publish the changed copy after; the configuration pushes run
// after the locks are released and are not awaited.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "common/error_handler.h"
#include "controller/server/plugin_records.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "controller/server/store_ops.h"

namespace zerra::server {

namespace {

using GroupPtr = std::shared_ptr<const structs::NodeGroup>;

Err nodeNotFound(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id));
}
// Also the answer for a group of another service, so a plug-in cannot tell a foreign group from an
// absent one.
Err groupNotFound(const std::string& id) {
  return common::NewError("shared.group.not_found", errors::WithMeta("id", id));
}

// The group of the smallest id among `groups`, so a node that stored data left in
// two groups of one service always shows the same one.
GroupPtr firstGroup(std::vector<GroupPtr> groups) {
  // min_element returns the end iterator for an empty range, which must not be dereferenced.
  if (groups.empty()) return nullptr;
  return *std::min_element(groups.begin(), groups.end(),
                           [](const GroupPtr& a, const GroupPtr& b) { return a->ID < b->ID; });
}

// The calling service's group under "topology" and the group's own lock.
struct LockedGroup {
  // Declared in the order the locks are taken.
  LockGuard topology;
  LockGuard own;
  // The published record as read under both locks. It is const and shared with readers, so a
  // change goes into a copy of it.
  GroupPtr group;

  // Releases in the reverse of the order taken, for callers that push configuration afterwards. It
  // leaves `group` alone, so references into the record stay valid as long as the LockedGroup
  // lives.
  void Unlock() {
    own.Unlock();
    topology.Unlock();
  }
};

// Gives both locks and the record together, or an error with nothing left locked, since guards
// already taken end with the failed call.
Result<LockedGroup> lockServiceGroup(ZERRAServer& srv, const std::string& service,
                                     const std::string& groupID) {
  auto topology = srv.ScopedLock("topology");
  if (!topology) return Fail(topology.error());
  auto own = srv.ScopedLock(groupID);
  if (!own) return Fail(own.error());
  // Read only after both locks are held. A record fetched earlier could miss a change by another
  // writer, and publishing a copy of it would undo that change.
  GroupPtr group = srv.getNodeGroupByID(groupID);
  if (!group || group->Service != service) return Fail(groupNotFound(groupID));
  return LockedGroup{std::move(*topology), std::move(*own), std::move(group)};
}

// Sets one text field of the group in the store, then publishes the changed copy.
Err setGroupText(ZERRAServer& srv, const LockedGroup& locked, const std::string& key,
                 std::string structs::NodeGroup::*field, const std::string& text) {
  // `key` and `field` have to name the same field, once for the store and once for the record in
  // memory: "config" goes with Config and "meta" with Meta. A mismatched pair would compile and
  // let store and memory drift apart.
  auto coll = srv.getNodeGroupColl();
  if (!coll) return coll.error();
  // A failed write returns here, before anything is published, so memory keeps the old text.
  if (auto r = (*coll)->UpdateRecord(idQuery(locked.group->ID), oneField(key, text)); r.err)
    return common::FromError(r.err);
  // Views may still be reading the current record, so the change is made in a copy that then
  // replaces it.
  auto next = std::make_shared<structs::NodeGroup>(*locked.group);
  (*next).*field = text;
  srv.nodeGroups.SetIfPresent(locked.group->ID, std::move(next));
  return {};
}

}  // namespace

Result<std::vector<capi::Network>> serviceApiForService::GetNetworks() {
  auto srv = live();
  if (!srv) return Fail(unavailable("GetNetworks"));
  std::vector<capi::Network> out;
  for (const std::string& id : *srv->Roots()) {
    // A new set for each root, handed by reference down the conversion. It stops the walk where
    // stored sub-networks lead back to a network already on the way down, which would otherwise
    // recurse without end.
    std::set<std::string> path;
    // A root that converts to nothing is left out of the tree and does not fail the whole call.
    if (auto network = convertNetworkToAPINetwork(*srv, id, path)) out.push_back(std::move(*network));
  }
  return out;
}

Result<capi::NodesOfNetwork> serviceApiForService::GetNodesOfNetwork(const std::string& networkID,
                                                                     bool filterUnavailable) {
  auto srv = live();
  if (!srv) return Fail(unavailable("GetNodesOfNetwork"));
  auto found = srv->getNodesOfNetwork(networkID);
  if (!found) return Fail(found.error());

  // The ids are collected first so that the groups of all the nodes come from one lookup.
  std::vector<std::string> ids;
  for (const auto& [id, node] : found->nodes) ids.push_back(id);
  auto groups = srv->getNodeGroupsUnderNodes(serviceName_, ids);
  // emplace below keeps the first entry for a node, so sorting by id decides the winner. A node
  // left in groups "a" and "b" shows "a", the same choice firstGroup makes for GetNodeByID.
  std::sort(groups.begin(), groups.end(), [](const GroupPtr& a, const GroupPtr& b) { return a->ID < b->ID; });
  std::map<std::string, GroupPtr> groupOf;
  for (const GroupPtr& g : groups)
    for (const std::string& member : g->Nodes) groupOf.emplace(member, g);

  capi::NodesOfNetwork out;
  for (const auto& [id, node] : found->nodes) {
    // The filter asks whether the node has an entry for the calling service, not what state that
    // entry reports. A node whose service is present but in the unavailable state stays in the
    // result.
    if (filterUnavailable && !node->Services.contains(serviceName_)) continue;
    auto g = groupOf.find(id);
    out.Nodes.push_back(
        convertNodeToAPINode(*srv, *node, serviceName_, g == groupOf.end() ? nullptr : g->second.get()));
  }
  // Every link with an end on a direct node, also when that end was filtered out.
  for (const auto& link : found->links)
    out.Links.push_back(
        {.ID = link->ID,
         .Description = link->Description,
         .Bandwidth = link->Bandwidth,
         .From = {.NodeID = link->NodePair[0].NodeID, .Interface = link->NodePair[0].Interface},
         .To = {.NodeID = link->NodePair[1].NodeID, .Interface = link->NodePair[1].Interface}});
  return out;
}

// A node that does not run the calling service is still returned; the service's part of the view
// is then missing.
Result<capi::Node> serviceApiForService::GetNodeByID(const std::string& nodeID) {
  auto srv = live();
  if (!srv) return Fail(unavailable("GetNodeByID"));
  auto node = srv->getNodeByID(nodeID);
  if (!node) return Fail(nodeNotFound(nodeID));
  GroupPtr group = firstGroup(srv->getNodeGroupsUnderNode(serviceName_, nodeID));
  return convertNodeToAPINode(*srv, *node, serviceName_, group.get());
}

// Groups in sub-networks of `networkID` are included, and an unknown network gives an empty list,
// not an error.
Result<std::vector<capi::NodeGroup>> serviceApiForService::ListNodeGroups(const std::string& networkID) {
  auto srv = live();
  if (!srv) return Fail(unavailable("ListNodeGroups"));
  std::vector<capi::NodeGroup> out;
  for (const GroupPtr& g : srv->GetNodeGroupsByIDs(srv->ListNodeGroupsOfServices(networkID, serviceName_)))
    out.push_back(convertNodeGroupToAPINodeGroup(*g));
  return out;
}

Result<capi::NodeGroup> serviceApiForService::GetNodeGroupByID(const std::string& nodeGroupID) {
  auto srv = live();
  if (!srv) return Fail(unavailable("GetNodeGroupByID"));
  GroupPtr group = srv->getNodeGroupByID(nodeGroupID);
  if (!group || group->Service != serviceName_) return Fail(groupNotFound(nodeGroupID));
  return convertNodeGroupToAPINodeGroup(*group);
}

Err serviceApiForService::SetConfigOfNode(const std::string& nodeID, const std::string& config) {
  auto srv = live();
  if (!srv) return unavailable("SetConfigOfNode");
  if (Err e = wellFormed({{"config", config}})) return e;
  return srv->SetNodeServiceConfig(nodeID, serviceName_, config);
}

Err serviceApiForService::UpdateNodeMetadata(const std::string& nodeID, const std::string& meta) {
  auto srv = live();
  if (!srv) return unavailable("UpdateNodeMetadata");
  if (Err e = wellFormed({{"meta", meta}})) return e;
  // An unknown id is answered here without taking a lock. The check is repeated below because the
  // node may be deleted while this call waits.
  if (!srv->getNodeByID(nodeID)) return nodeNotFound(nodeID);
  auto guard = srv->ScopedLock(nodeID);
  if (!guard) return guard.error();
  auto node = srv->getNodeByID(nodeID);  // as it is under the lock
  if (!node) return nodeNotFound(nodeID);
  auto coll = srv->getNodeColl();
  if (!coll) return coll.error();

  auto next = std::make_shared<structs::Node>(*node);
  // try_emplace leaves an existing entry untouched, so a node that already has the service keeps
  // its configuration and state and only Meta changes. Otherwise a new entry holding nothing but
  // the metadata is added.
  auto [entry, added] = next->Services.try_emplace(serviceName_, structs::NodeService{.Meta = meta});
  if (!added) entry->second.Meta = meta;
  // The whole services map is written, the entries of other services included. That is why the
  // copy must start from the record read under the node's lock: an older one would write back
  // outdated entries.
  if (auto r = (*coll)->UpdateRecord(idQuery(nodeID), oneField("services", next->Services)); r.err)
    return common::FromError(r.err);
  srv->nodes.SetIfPresent(nodeID, std::move(next));
  return {};
}

Err serviceApiForService::CreateNodeGroup(const std::string& networkID, const std::string& name,
                                          const std::string& description, const std::string& metadata) {
  auto srv = live();
  if (!srv) return unavailable("CreateNodeGroup");
  if (Err e = wellFormed({{"name", name}, {"description", description}, {"metadata", metadata}})) return e;
  // The server takes the name before the network, the reverse of this method. The group starts
  // with an empty configuration and no members.
  return srv->CreateNodeGroup(name, networkID, description, serviceName_, "", metadata, {});
}

Err serviceApiForService::DeleteNodeGroup(const std::string& nodeGroupID) {
  auto srv = live();
  if (!srv) return unavailable("DeleteNodeGroup");
  // A plug-in deletes its own service's groups only; a group never changes its service.
  GroupPtr group = srv->getNodeGroupByID(nodeGroupID);
  // A missing group is passed on, and the server's own delete answers that it was not found.
  if (group && group->Service != serviceName_) return groupNotFound(nodeGroupID);
  return srv->DeleteNodeGroup(nodeGroupID);
}

Err serviceApiForService::SetConfigOfNodeGroup(const std::string& nodeGroupID, const std::string& config) {
  auto srv = live();
  if (!srv) return unavailable("SetConfigOfNodeGroup");
  if (Err e = wellFormed({{"config", config}})) return e;
  auto locked = lockServiceGroup(*srv, serviceName_, nodeGroupID);
  if (!locked) return locked.error();
  if (Err e = setGroupText(*srv, *locked, "config", &structs::NodeGroup::Config, config)) return e;
  // The member list belonging to the record just changed, kept for the push after the locks are
  // gone.
  const std::vector<std::string> members = locked->group->Nodes;
  locked->Unlock();
  srv->updateServiceConfigToNodes(serviceName_, members);
  return {};
}

// Metadata is not sent to nodes, so there is no early Unlock and the guards hold until the method
// returns.
Err serviceApiForService::UpdateNodeGroupMetadata(const std::string& nodeGroupID, const std::string& meta) {
  auto srv = live();
  if (!srv) return unavailable("UpdateNodeGroupMetadata");
  if (Err e = wellFormed({{"meta", meta}})) return e;
  auto locked = lockServiceGroup(*srv, serviceName_, nodeGroupID);
  if (!locked) return locked.error();
  return setGroupText(*srv, *locked, "meta", &structs::NodeGroup::Meta, meta);
}

Err serviceApiForService::AddNodesToNodeGroup(const std::string& nodeGroupID,
                                              const std::vector<std::string>& nodeIDs) {
  auto srv = live();
  if (!srv) return unavailable("AddNodesToNodeGroup");
  auto locked = lockServiceGroup(*srv, serviceName_, nodeGroupID);
  if (!locked) return locked.error();
  // Stays valid after Unlock below, because `locked` keeps owning the record.
  const structs::NodeGroup& group = *locked->group;

  // Each new member once, in the order of the request, as the store keeps them.
  std::unordered_set<std::string> seen(group.Nodes.begin(), group.Nodes.end());
  std::vector<std::string> added;
  // insert reports false for a current member as well as for a repeat within the request. With
  // members [n1], the request [n1, n2, n2] gives added = [n2].
  for (const std::string& id : nodeIDs)
    if (seen.insert(id).second) added.push_back(id);
  // Refused only when nothing new remains; a request that mixes members and new nodes goes through
  // for the new ones.
  if (added.empty())
    return common::NewError("shared.group.member_already_exists", errors::WithMeta("id", nodeGroupID));
  // Runs under "topology", so two calls adding the same free node to different groups cannot both
  // pass the check before either one has published its change.
  if (Err e = srv->checkNodesInNodeGroup(group.Service, added)) return e;
  auto coll = srv->getNodeGroupColl();
  if (!coll) return coll.error();
  if (Err e = (*coll)->ArrayAppend(idQuery(nodeGroupID), oneField("nodes", added), true))
    return common::FromError(e);

  auto next = std::make_shared<structs::NodeGroup>(group);
  // Appended at the end, matching the order the store gets from ArrayAppend.
  next->Nodes.insert(next->Nodes.end(), added.begin(), added.end());
  srv->nodeGroups.SetIfPresent(nodeGroupID, std::move(next));
  locked->Unlock();
  // Only the new members are sent the configuration; for the others nothing has changed.
  srv->updateServiceConfigToNodes(serviceName_, added);
  return {};
}

Err serviceApiForService::RemoveNodesFromNodeGroup(const std::string& nodeGroupID,
                                                   const std::vector<std::string>& nodeIDs) {
  auto srv = live();
  if (!srv) return unavailable("RemoveNodesFromNodeGroup");
  auto locked = lockServiceGroup(*srv, serviceName_, nodeGroupID);
  if (!locked) return locked.error();
  const structs::NodeGroup& group = *locked->group;

  const std::unordered_set<std::string> requested(nodeIDs.begin(), nodeIDs.end());
  std::vector<std::string> removed, kept;
  // One pass splits the members and keeps their order. Members [n1, n2, s1] with the request [n2,
  // x] give removed = [n2] and kept = [n1, s1].
  for (const std::string& id : group.Nodes) (requested.contains(id) ? removed : kept).push_back(id);
  // Ids that are not members are ignored as long as at least one other is; a request without a
  // single member is an error.
  if (removed.empty())
    return common::NewError("shared.group.member_not_found", errors::WithMeta("id", nodeGroupID));
  auto coll = srv->getNodeGroupColl();
  if (!coll) return coll.error();
  if (Err e = (*coll)->ArrayDelete(idQuery(nodeGroupID), oneField("nodes", removed)))
    return common::FromError(e);

  auto next = std::make_shared<structs::NodeGroup>(group);
  next->Nodes = std::move(kept);
  srv->nodeGroups.SetIfPresent(nodeGroupID, std::move(next));
  locked->Unlock();
  // The removed nodes fall back to their own configuration.
  srv->updateServiceConfigToNodes(serviceName_, removed);
  return {};
}

}  // namespace zerra::server
