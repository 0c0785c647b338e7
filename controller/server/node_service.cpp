// A node's own configuration of one service, and the node operations made for
// plug-ins: creating a node for a plug-in's service (or placing the service on the
// node of that name in the tree), and taking the service off a node, deleting the
// node when the plug-in asks for it and no service is left.
#include <utility>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/service_config.h"
#include "controller/server/store_ops.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "service-api/common/node_type.h"

namespace zerra::server {

namespace {

using NodePtr = std::shared_ptr<const structs::Node>;

constexpr std::string_view kTopology = "topology";

Err nodeNotFound(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id));
}

// The steps of deleteNodeForService under both locks.
Err takeServiceOffNode(ZERRAServer& srv, const std::string& serviceName, const std::string& nodeID,
                       bool deleteEmptyNode) {
  NodePtr node = srv.getNodeByID(nodeID);
  if (!node) return nodeNotFound(nodeID);
  if (!node->Services.contains(serviceName))
    return common::NewError("shared.auth.permission_denied", errors::WithMeta("id", nodeID),
                            errors::WithReason("service is not eligible for this node"));
  if (Err e = srv.unloadNodeServiceLocked(serviceName, node)) return e;
  if (!node->Services.empty() || !deleteEmptyNode) return {};

  // The node can no longer authenticate, even when its deletion fails below; the
  // stored enrollment fields are left as they are.
  auto unbound = std::make_shared<structs::Node>(*node);
  unbound->CurrentCertSerial.clear();
  unbound->CertNotAfter = Time{};
  unbound->EnrollmentToken.reset();
  srv.refreshEnrollmentState(*unbound);
  node = unbound;
  srv.nodes.SetIfPresent(nodeID, node);
  if (Err e = srv.deleteNodeLocked(node)) return e;
  srv.kickServiceNode(nodeID);
  return {};
}

}  // namespace

Err ZERRAServer::SetNodeServiceConfig(const std::string& nodeID, const std::string& serviceName,
                                      const std::string& config) {
  if (Err e = checkServiceConfig(config)) return e;
  if (!getNodeByID(nodeID)) return nodeNotFound(nodeID);
  auto guard = ScopedLock(nodeID);
  if (!guard) return guard.error();
  NodePtr node = getNodeByID(nodeID);  // as it is under the lock
  if (!node) return nodeNotFound(nodeID);
  auto coll = getNodeColl();
  if (!coll) return coll.error();

  auto next = std::make_shared<structs::Node>(*node);
  // A service the node does not carry yet is entered unplaced: nothing is loaded.
  auto entry = next->Services.try_emplace(serviceName, unplacedService("")).first;
  entry->second.Config = config;
  entry->second.Message.clear();
  if (auto r = (*coll)->UpdateRecord(idQuery(nodeID), oneField("services", next->Services)); r.err)
    return r.err;
  nodes.SetIfPresent(nodeID, std::move(next));
  guard->Unlock();
  updateServiceConfigToNodes(serviceName, {nodeID});
  return {};
}

Result<NodePtr> ZERRAServer::CreateNodeForService(const std::string& serviceName, const std::string& name,
                                                  const structs::NodeType& nodeType, const std::string& label,
                                                  const std::string& parentNetworkID, bool allowExisting,
                                                  bool updateInfo) {
  auto guard = ScopedLock(kTopology);
  if (!guard) return Fail(guard.error());
  if (!commonapi::NodeTypeSupported(nodeType))
    return Fail(common::NewError("zerra.node.type_not_supported", errors::WithMeta("type", nodeType)));
  auto network = getNetworkByID(parentNetworkID);
  if (!network) return Fail(networkNotFound(parentNetworkID));
  if (NodePtr existing = getNodeByNameInRootTree(name, network->RootID)) {
    if (!allowExisting)
      return Fail(common::NewError("zerra.node.already_exists", errors::WithMeta("name", name)));
    return addServiceToExistingNode(serviceName, existing, nodeType, label, updateInfo);
  }
  return CreateNode(name, nodeType, label, parentNetworkID, true, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, {}, {{serviceName, ""}}, false);
}

Result<NodePtr> ZERRAServer::addServiceToExistingNode(const std::string& serviceName, const NodePtr& node,
                                                      const structs::NodeType& nodeType,
                                                      const std::string& label, bool updateInfo) {
  auto guard = ScopedLock(node->ID);
  if (!guard) return Fail(guard.error());
  NodePtr current = getNodeByID(node->ID);  // as it is under the lock
  if (!current) return Fail(nodeNotFound(node->ID));
  if (updateInfo) {
    auto coll = getNodeColl();
    if (!coll) return Fail(coll.error());
    auto update = utils::JBuilder();
    update.Set("type", nodeType);
    update.Set("description", label);
    if (auto r = (*coll)->UpdateRecord(idQuery(current->ID), update.Build()); r.err)
      return Fail(internalError(r.err));
    auto next = std::make_shared<structs::Node>(*current);
    next->Type = nodeType;
    next->Description = label;
    current = next;
    nodes.SetIfPresent(current->ID, current);
  }
  // A node without a stream gets the service when it connects.
  if (Err e = loadNodeServiceLocked(serviceName, current); e && !errors::Is(e, "zerra.node.connect_failed"))
    return Fail(e);
  return current;
}

Err ZERRAServer::deleteNodeForService(const std::string& serviceName, const std::string& nodeID,
                                      const std::string& reason, bool deleteEmptyNode) {
  auto topology = ScopedLock(kTopology);
  if (!topology) return topology.error();
  auto own = ScopedLock(nodeID);
  if (!own) return own.error();
  // From here every way out is audited, then the locks go, the node's first.
  Err e = takeServiceOffNode(*this, serviceName, nodeID, deleteEmptyNode);
  AuditEnrollment("DeleteNode", serviceName, nodeID, reason, e);
  own->Unlock();
  topology->Unlock();
  return e;
}

}  // namespace zerra::server
