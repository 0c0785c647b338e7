// Node groups: creation, changes and deletion under the one-group-per-service rule,
// the group look-ups, the batch view of the groups of many nodes, and the node ids
// a service scope covers.
//
// Every writer of a group record holds "topology", so two changes cannot both pass
// the membership check and put one node into two groups of a service. A change also
// takes the group's own lock, after "topology", which the plug-ins' group
// operations take too.
#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/service_config.h"
#include "controller/server/store_ops.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

using structs::NodeGroup;
using GroupPtr = std::shared_ptr<const NodeGroup>;

// Name of the lock shared by the create, update and delete paths below. They must all use the same
// name, or they would no longer exclude each other.
constexpr std::string_view kTopology = "topology";

Err groupNotFound(const std::string& id) {
  return common::NewError("shared.group.not_found", errors::WithMeta("id", id));
}
Err nameMissing() {
  return common::NewError("shared.request.required_field_missing", errors::WithMeta("field", "name"));
}

// The new members, then the current ones that leave, each once.
std::vector<std::string> affectedNodes(const std::vector<std::string>& next,
                                       const std::vector<std::string>& now) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // New members come first and later repeats are skipped: next {b, c} with now {a, b} gives b, c,
  // a.
  for (const auto* list : {&next, &now})
    for (const std::string& id : *list)
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace

// The answer holds only as long as the caller keeps "topology", so the lock must be held from this
// check until the record is stored. exceptGroupID lets a group keep its own members during an
// update, which would otherwise conflict with itself.
Err ZERRAServer::checkNodesInNodeGroup(const std::string& service, const std::vector<std::string>& nodeIDs,
                                       const std::string& exceptGroupID) const {
  // A group without members is allowed and cannot conflict with another.
  if (nodeIDs.empty()) return {};
  if (getNodesByIDs(nodeIDs).size() < nodeIDs.size()) {
    std::string missing;
    // Looks up each id again to name every missing node in one error, joined by commas as in
    // n1,n3.
    for (const std::string& id : nodeIDs) {
      if (getNodeByID(id)) continue;
      if (!missing.empty()) missing += ',';
      missing += id;
    }
    return common::NewError("zerra.node.not_found", errors::WithMeta("id", missing));
  }
  for (const GroupPtr& g : getNodeGroupsUnderNodes(service, nodeIDs))
    if (g->ID != exceptGroupID)
      return common::NewError("zerra.group.service_conflict", errors::WithMeta("service", service),
                              errors::WithReason("node group service conflict"));
  return {};
}

// Checks that need no shared state run before the lock is taken. The network look-up and the
// membership check run under it, so the result still holds when the record is written.
Err ZERRAServer::CreateNodeGroup(const std::string& name, const std::string& networkID,
                                 const std::string& remark, const std::string& service,
                                 const std::string& config, const std::string& meta,
                                 const std::vector<std::string>& nodeIDs) {
  if (!ServiceMap.Has(service))
    return common::NewError("shared.service.not_found", errors::WithMeta("service", service));
  if (name.empty()) return nameMissing();
  if (Err e = checkServiceConfig(config)) return e;
  auto coll = getNodeGroupColl();
  if (!coll) return coll.error();
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  if (!getNetworkByID(networkID)) return networkNotFound(networkID);
  if (Err e = checkNodesInNodeGroup(service, nodeIDs)) return e;

  auto record = std::make_shared<const NodeGroup>(NodeGroup{.ID = uuid::ToString(uuid::New()),
                                                            .NetworkID = networkID,
                                                            .Service = service,
                                                            .Name = name,
                                                            .Remark = remark,
                                                            .Nodes = nodeIDs,
                                                            .Config = config,
                                                            .Meta = meta});
  // The database is written before the in-memory map. If the write fails, the map is unchanged and
  // the caller gets the error with no half-created group in view.
  if (Err e = (*coll)->AddRecord(*record)) return internalError(e);
  nodeGroups.Set(record->ID, record);
  // Released before the nodes are updated, so that this work does not hold up other group changes.
  guard->Unlock();
  updateServiceConfigToNodes(service, nodeIDs);
  return {};
}

Err ZERRAServer::UpdateNodeGroup(const std::string& groupID, const std::string& name,
                                 const std::string& remark, const std::string& config,
                                 const std::vector<std::string>& nodeIDs) {
  auto topology = ScopedLock(kTopology);
  if (!topology) return topology.error();
  // Taken second, after "topology". Code that needs both locks must keep this order, or two
  // threads could each wait for the lock the other holds.
  auto own = ScopedLock(groupID);
  if (!own) return own.error();
  if (name.empty()) return nameMissing();
  if (Err e = checkServiceConfig(config)) return e;
  // Read only after both locks are held, so the member list used below is not replaced by another
  // update in between.
  GroupPtr group = getNodeGroupByID(groupID);
  if (!group) return groupNotFound(groupID);
  // Leaving members are included because their service configuration changes as well. With only
  // the new list, a node taken out of the group would not be updated.
  const std::vector<std::string> affected = affectedNodes(nodeIDs, group->Nodes);
  if (Err e = checkNodesInNodeGroup(group->Service, nodeIDs, groupID)) return e;
  auto coll = getNodeGroupColl();
  if (!coll) return coll.error();

  // Only these four fields can change. Service, network and meta keep their stored values, and the
  // copy made below carries them over in memory.
  auto update = utils::JBuilder();
  update.Set("name", name);
  update.Set("remark", remark);
  update.Set("nodes", nodeIDs);
  update.Set("config", config);
  if (auto r = (*coll)->UpdateRecord(idQuery(groupID), update.Build()); r.err) return internalError(r.err);
  // Records in the map are shared and const, so a change builds a new one and swaps it in. Readers
  // holding the old pointer go on seeing a consistent record.
  auto next = std::make_shared<NodeGroup>(*group);
  next->Name = name;
  next->Remark = remark;
  next->Nodes = nodeIDs;
  next->Config = config;
  nodeGroups.SetIfPresent(groupID, std::move(next));
  own->Unlock();
  topology->Unlock();
  // group still points to the record from before the change. Its service is the same in both, as
  // an update does not touch it.
  updateServiceConfigToNodes(group->Service, affected);
  return {};
}

// Works in the same order as creation: the database first, then the map, then the nodes once the
// lock is released. A failed delete leaves the group in place in memory.
Err ZERRAServer::DeleteNodeGroup(const std::string& groupID) {
  auto guard = ScopedLock(kTopology);
  if (!guard) return guard.error();
  GroupPtr group = getNodeGroupByID(groupID);
  if (!group) return groupNotFound(groupID);
  auto coll = getNodeGroupColl();
  if (!coll) return coll.error();
  if (auto r = (*coll)->DeleteRecord(idQuery(groupID)); r.err) return internalError(r.err);
  nodeGroups.Remove(groupID);
  guard->Unlock();
  // The local pointer keeps the removed record alive, so its service and members can still be read
  // here.
  updateServiceConfigToNodes(group->Service, group->Nodes);
  return {};
}

// Returns null for an unknown id. The record is immutable and shared, so a caller may keep it
// without a lock but will not see later changes in it.
GroupPtr ZERRAServer::getNodeGroupByID(const std::string& groupID) const {
  auto g = nodeGroups.Get(groupID);
  return g ? *g : nullptr;
}

GroupPtr ZERRAServer::GetNodeGroupByID(const std::string& groupID) const {
  return getNodeGroupByID(groupID);
}

// Unknown ids are skipped without an error, so the result can be shorter than the input and
// positions need not match. An id given twice is returned twice.
std::vector<GroupPtr> ZERRAServer::GetNodeGroupsByIDs(const std::vector<std::string>& ids) const {
  std::vector<GroupPtr> out;
  for (const std::string& id : ids)
    if (auto g = getNodeGroupByID(id)) out.push_back(std::move(g));
  return out;
}

std::vector<std::string> ZERRAServer::ListNodeGroupsOfServices(const std::string& networkID,
                                                               const std::string& service) const {
  // The ids of the subtree go into a set first, so that one pass over the groups needs only a
  // look-up for each.
  std::unordered_set<std::string> subtree;
  for (const auto& n : getAllNetworksInNetwork(networkID)) subtree.insert(n->ID);
  std::vector<std::string> out;
  if (subtree.empty()) return out;
  nodeGroups.ForEach([&](const std::string& id, const GroupPtr& g) {
    if (g->Service == service && subtree.contains(g->NetworkID)) out.push_back(id);
  });
  return out;
}

// For each given node, collects one group per service and a single configuration string. Groups
// are visited in id order, which decides both when there is more than one candidate.
NodeGroupsOfNodes ZERRAServer::GetNodeGroupIDsAndConfigsUnderNodeBatch(
    const std::map<std::string, std::shared_ptr<const structs::Node>>& nodes) const {
  NodeGroupsOfNodes out;
  // Creates an entry for every requested node, so nodes without a group appear with an empty map.
  // The loop below also relies on it to recognise the requested nodes.
  for (const auto& [id, node] : nodes) out.groups[id];
  std::vector<GroupPtr> all;
  nodeGroups.ForEach([&](const std::string&, const GroupPtr& g) { all.push_back(g); });
  // Sorting makes the choice repeatable: if g1 and g2 of one service both list a node, g1 is kept
  // and g2 only causes the warning.
  std::sort(all.begin(), all.end(), [](const GroupPtr& a, const GroupPtr& b) { return a->ID < b->ID; });

  for (const GroupPtr& g : all) {
    for (const std::string& member : g->Nodes) {
      auto it = out.groups.find(member);
      if (it == out.groups.end()) continue;
      auto [taken, added] = it->second.emplace(g->Service, g);
      if (!added) {
        // Stored by an older controller that did not serialise group changes.
        log::R().Warnf("node %s is in multiple groups for service %s (groups: %s, %s); using first found",
                       member, g->Service, taken->second->ID, g->ID);
        continue;
      }
      std::string& config = out.configs[member];
      // The first non-empty configuration wins across all services. If g1 has none and g3 of
      // another service has one, the node gets that of g3; a group rejected above does not take
      // part.
      if (config.empty()) config = g->Config;
    }
  }
  return out;
}

// Lists the node ids a scope covers, without removing duplicates: a node reached through two
// listed ids appears twice. A single unknown id fails the whole call, and no partial list is
// returned.
Result<std::vector<std::string>> ZERRAServer::getNodeIDsInScope(commonapi::ServiceScope scope,
                                                                const std::vector<std::string>& ids) const {
  std::vector<std::string> out;
  switch (scope) {
    case commonapi::ServiceScopeNetwork:
      for (const std::string& id : ids) {
        auto network = getNetworkByID(id);
        if (!network) return Fail(networkNotFound(id));
        out.insert(out.end(), network->SubNodes.begin(), network->SubNodes.end());
      }
      break;
    case commonapi::ServiceScopeNetworkWithSubnetworks: {
      // Breadth first over one work list. Each entry remembers which listed network
      // it descends from, so a network listed twice (or with an ancestor) counts
      // twice while a loop in stored sub-network lists is walked once.
      std::vector<std::pair<std::string, size_t>> work;
      // The position in ids is the origin, so the input {A, A} starts two separate walks, (A,0)
      // and (A,1).
      for (size_t i = 0; i < ids.size(); ++i) work.emplace_back(ids[i], i);
      std::set<std::pair<std::string, size_t>> seen;
      for (size_t next = 0; next < work.size(); ++next) {
        // Ends loops: if A lists B and B lists A, the work is (A,0), (B,0), (A,0), and the last is
        // skipped. Without this the list would grow forever.
        if (!seen.insert(work[next]).second) continue;
        // Copies the entry instead of referring to it, because emplace_back below may move the
        // vector's storage while id and origin are still needed.
        const auto [id, origin] = work[next];
        auto network = getNetworkByID(id);
        if (!network) return Fail(networkNotFound(id));
        out.insert(out.end(), network->SubNodes.begin(), network->SubNodes.end());
        for (const std::string& sub : network->SubNetworks) work.emplace_back(sub, origin);
      }
      break;
    }
    case commonapi::ServiceScopeNodeGroup:
      for (const std::string& id : ids) {
        auto group = getNodeGroupByID(id);
        if (!group) return Fail(groupNotFound(id));
        out.insert(out.end(), group->Nodes.begin(), group->Nodes.end());
      }
      break;
    case commonapi::ServiceScopeNode:
      out = ids;
      break;
    // Scope values outside the known ones are reported as a parameter error instead of giving an
    // empty list, which would look like a valid scope without nodes.
    default:
      return Fail(common::NewError("shared.request.param_invalid", errors::WithMeta("field", "scope"),
                                   errors::WithReason("invalid scope")));
  }
  // Covers every scope, including ids passed in directly. A stored member list that names a node
  // no longer known therefore fails the call with that node's id.
  for (const std::string& id : out)
    if (!getNodeByID(id)) return Fail(common::NewError("zerra.node.not_found", errors::WithMeta("id", id)));
  return out;
}

}  // namespace zerra::server
