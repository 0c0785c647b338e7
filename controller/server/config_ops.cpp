// Configuration operations of nodes and node groups. A change is made on a copy of
// the record, stored, then published, and sent to the node or to every member of
// the group with one answer per node through a pending request. Nothing is sent
// and no request exists when the change fails.
//
// A node's operations change under the node's lock. A group's change under
// "topology" and then the group's lock, as every writer of a group record holds
// "topology": a member removed by a node's deletion and an operation added here
// each publish a copy, and neither may miss the other's change.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "modules/errors/errors.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

using structs::ConfigOp;
using Ops = std::vector<ConfigOp>;

// Changes a list of operations in place and answers the operations to send.
using OpsChange = std::function<Ops(Ops&)>;

constexpr std::string_view kTopology = "topology";
constexpr char kAddOps[] = "ADD_OPS";
constexpr char kUpdateOp[] = "UPDATE_OP";
constexpr char kDeleteOps[] = "DELETE_OPS";

Err serviceNotFound(const std::string& service) {
  return common::NewError("shared.service.not_found", errors::WithMeta("service", service));
}

// New operations with their ids, made before any lock is taken.
Ops newOps(const std::vector<std::string>& params) {
  Ops ops;
  ops.reserve(params.size());
  for (const std::string& p : params) ops.push_back({.ID = uuid::ToString(uuid::New()), .ConfigParam = p});
  return ops;
}

OpsChange appendOps(Ops added) {
  return [added = std::move(added)](Ops& ops) {
    ops.insert(ops.end(), added.begin(), added.end());
    return added;
  };
}

// An id that names no operation changes nothing, and the node is told all the same.
OpsChange updateOp(const std::string& id, const std::string& param) {
  return [id, param](Ops& ops) {
    auto it = std::find_if(ops.begin(), ops.end(), [&](const ConfigOp& op) { return op.ID == id; });
    if (it != ops.end()) it->ConfigParam = param;
    return Ops{{.ID = id, .ConfigParam = param}};
  };
}

// Keeps, in order, the operations whose ids are not listed; answers the others.
OpsChange removeOps(const std::vector<std::string>& ids) {
  return [doomed = std::unordered_set<std::string>(ids.begin(), ids.end())](Ops& ops) {
    Ops kept, removed;
    for (ConfigOp& op : ops) (doomed.contains(op.ID) ? removed : kept).push_back(std::move(op));
    ops = std::move(kept);
    return removed;
  };
}

size_t opsBytes(const Ops& ops) {
  size_t n = 0;
  for (const ConfigOp& op : ops) n += op.ID.size() + op.ConfigParam.size();
  return n;
}

size_t opsBytes(const std::map<std::string, structs::NodeService>& services) {
  size_t n = 0;
  for (const auto& [_, ns] : services) n += opsBytes(ns.ConfigOps);
  return n;
}

// A change may not grow a record's operations past the bound; one that shrinks
// them always passes, also above a bound lowered since.
Err checkOpsBytes(size_t before, size_t after, size_t limit) {
  if (after <= limit || after <= before) return {};
  return common::NewError(
      "shared.request.param_invalid", errors::WithMeta("field", "op_params"),
      errors::WithReason(Sprintf("configuration operations of %d bytes are more than the %d allowed", after, limit)));
}

// The record of a service that the node gets through its first operations.
structs::NodeService placeholderService() {
  return {.Version = {.Major = 0, .Minor = 0, .Build = commonapi::Build{.Number = 0, .Suffix = 0}},
          .State = commonapi::ServiceStateUnavailable};
}

// `addMissing`: a node without the service gets a record of it; otherwise that fails.
Result<capi::ReplyQueue> changeNodeOps(ZERRAServer& srv, const std::string& service,
                                       const std::string& nodeID, const char* command, bool addMissing,
                                       const OpsChange& change) {
  auto nodeNotFound = [&] {
    return Fail(common::NewError("zerra.node.not_found", errors::WithMeta("id", nodeID)));
  };
  if (!srv.nodes.Has(nodeID)) return nodeNotFound();
  auto guard = srv.ScopedLock(nodeID);
  if (!guard) return Fail(guard.error());
  auto node = srv.getNodeByID(nodeID);  // as it is under the lock
  if (!node) return nodeNotFound();
  auto loaded = srv.ServiceMap.Get(service);
  if (!loaded) return Fail(serviceNotFound(service));

  auto next = std::make_shared<structs::Node>(*node);
  auto entry = next->Services.find(service);
  if (entry == next->Services.end()) {
    if (!addMissing)
      return Fail(common::NewError("shared.service.not_found", errors::WithMeta("service", service),
                                   errors::WithMeta("id", nodeID),
                                   errors::WithReason("service not loaded on node")));
    entry = next->Services.emplace(service, placeholderService()).first;
  }
  Ops sent = change(entry->second.ConfigOps);
  if (Err e = checkOpsBytes(opsBytes(node->Services), opsBytes(next->Services), srv.options().MaxConfigOpsBytes))
    return Fail(e);
  auto coll = srv.getNodeColl();
  if (!coll) return Fail(coll.error());
  if (auto r = (*coll)->UpdateRecord(idQuery(nodeID), oneField("services", next->Services)); r.err)
    return Fail(r.err);
  srv.nodes.SetIfPresent(nodeID, next);
  return srv.publishForReplies(service, command, "", "", sent, {nodeID}, (*loaded)->Timeout);
}

Result<capi::ReplyQueue> changeGroupOps(ZERRAServer& srv, const std::string& groupID, const char* command,
                                        const OpsChange& change) {
  auto groupNotFound = [&] {
    return Fail(common::NewError("shared.group.not_found", errors::WithMeta("id", groupID)));
  };
  if (!srv.getNodeGroupByID(groupID)) return groupNotFound();
  auto topology = srv.ScopedLock(kTopology);
  if (!topology) return Fail(topology.error());
  auto own = srv.ScopedLock(groupID);
  if (!own) return Fail(own.error());
  auto group = srv.getNodeGroupByID(groupID);  // as it is under the locks
  if (!group) return groupNotFound();
  auto loaded = srv.ServiceMap.Get(group->Service);
  if (!loaded) return Fail(serviceNotFound(group->Service));

  auto next = std::make_shared<structs::NodeGroup>(*group);
  Ops sent = change(next->ConfigOps);
  if (Err e = checkOpsBytes(opsBytes(group->ConfigOps), opsBytes(next->ConfigOps), srv.options().MaxConfigOpsBytes))
    return Fail(e);
  auto coll = srv.getNodeGroupColl();
  if (!coll) return Fail(coll.error());
  if (auto r = (*coll)->UpdateRecord(idQuery(groupID), oneField("configops", next->ConfigOps)); r.err)
    return Fail(r.err);
  srv.nodeGroups.SetIfPresent(groupID, next);
  return srv.publishForReplies(next->Service, command, "", "", sent, next->Nodes, (*loaded)->Timeout);
}

}  // namespace

Result<capi::ReplyQueue> ZERRAServer::AddConfigOpsToNode(const std::string& serviceName,
                                                         const std::string& nodeID,
                                                         const std::vector<std::string>& configParams) {
  return changeNodeOps(*this, serviceName, nodeID, kAddOps, true, appendOps(newOps(configParams)));
}

Result<capi::ReplyQueue> ZERRAServer::UpdateNodeConfigOp(const std::string& serviceName,
                                                         const std::string& nodeID,
                                                         const std::string& configOpID,
                                                         const std::string& newParam) {
  return changeNodeOps(*this, serviceName, nodeID, kUpdateOp, false, updateOp(configOpID, newParam));
}

Result<capi::ReplyQueue> ZERRAServer::DeleteConfigOpsFromNode(const std::string& serviceName,
                                                              const std::string& nodeID,
                                                              const std::vector<std::string>& configOpIDs) {
  return changeNodeOps(*this, serviceName, nodeID, kDeleteOps, false, removeOps(configOpIDs));
}

Result<capi::ReplyQueue> ZERRAServer::AddConfigOpsToNodeGroup(const std::string& nodeGroupID,
                                                              const std::vector<std::string>& configParams) {
  return changeGroupOps(*this, nodeGroupID, kAddOps, appendOps(newOps(configParams)));
}

Result<capi::ReplyQueue> ZERRAServer::UpdateNodeGroupConfigOp(const std::string& nodeGroupID,
                                                              const std::string& configOpID,
                                                              const std::string& newParam) {
  return changeGroupOps(*this, nodeGroupID, kUpdateOp, updateOp(configOpID, newParam));
}

Result<capi::ReplyQueue> ZERRAServer::DeleteConfigOpsFromNodeGroup(
    const std::string& nodeGroupID, const std::vector<std::string>& configOpIDs) {
  return changeGroupOps(*this, nodeGroupID, kDeleteOps, removeOps(configOpIDs));
}

}  // namespace zerra::server
