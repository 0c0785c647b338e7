// What a plug-in drives through its controller API: its service on the nodes of a
// scope, operations to one node, configuration operations on its nodes and groups,
// node creation and deletion, and enrollment. Each call binds the calling service's
// name to the controller's own function, so a plug-in cannot act for another service.
#include <optional>

#include "common/error_handler.h"
#include "controller/server/plugin_records.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

using commonapi::ServiceScopeNode;
using commonapi::ServiceScopeNodeGroup;

// The answer of the four configuration calls to a scope that is neither a node nor a node group.
// Calls such as StartService hand their scope to the server unjudged.
Err scopeInvalid() {
  return common::NewError("shared.request.param_invalid", errors::WithMeta("field", "service_scope"));
}
// One answer for two cases: a group that does not exist and, on a write, a group that belongs to
// another service.
Err groupNotFound(const std::string& id) {
  return common::NewError("shared.group.not_found", errors::WithMeta("id", id));
}

}  // namespace

// The record getNodeByID returns lives until the end of this expression, so the raw pointer stays
// valid for the check. The answer holds for that moment only; a caller that reads the node later
// has to check again, as ListConfigOps does.
Err serviceApiForService::ensureServiceEligible(const ZERRAServer& srv, const std::string& nodeID) const {
  return serviceEligible(srv.getNodeByID(nodeID).get(), nodeID);
}

// Takes the record and not just the id, so that a caller under a lock can check the very record it
// goes on to read. A missing node is told apart from a node without the service: for alpha, an
// unknown X gives "zerra.node.not_found", a node carrying only beta gives
// "shared.auth.permission_denied".
Err serviceApiForService::serviceEligible(const structs::Node* node, const std::string& nodeID) const {
  if (!node) return common::NewError("zerra.node.not_found", errors::WithMeta("id", nodeID));
  if (!node->Services.contains(serviceName_))
    return common::NewError("shared.auth.permission_denied", errors::WithMeta("id", nodeID),
                            errors::WithReason("service is not eligible for this node"));
  return {};
}

// The node must not be null: its id is read before anything else. It is taken by value because the
// current record replaces it; when the node is no longer found, the record passed in is described
// instead.
capi::NodeIdentity serviceApiForService::nodeIdentity(const ZERRAServer& srv,
                                                      std::shared_ptr<const structs::Node> node) const {
  // As published once the called function released its locks.
  if (auto now = srv.getNodeByID(node->ID)) node = std::move(now);
  // Id, state and names are taken from one record, so they fit together even if the node changes
  // meanwhile.
  capi::NodeIdentity out{.NodeID = node->ID, .EnrollmentState = srv.NodeEnrollmentState(*node)};
  for (const auto& [name, service] : node->Services) out.ServiceNames.push_back(name);
  return out;
}

// An empty result does not prove that the group exists. An unknown id passes and is left to the
// server function called next; only a group known to carry another service's name is stopped here.
Err serviceApiForService::ownGroupOnly(const ZERRAServer& srv, const std::string& groupID) const {
  auto group = srv.getNodeGroupByID(groupID);
  if (group && group->Service != serviceName_) return groupNotFound(groupID);
  return {};
}

// No eligibility check here: the node need not carry the service yet, since this call is what puts
// it there.
Err serviceApiForService::AddServiceToNode(const std::string& nodeID) {
  // The shared pointer keeps the server alive until the call returns, although the object itself
  // holds it weakly. Each controller call here begins this way.
  auto srv = live();
  if (!srv) return unavailable("AddServiceToNode");
  return srv->loadNodeService(serviceName_, nodeID);
}

Err serviceApiForService::DeleteServiceFromNode(const std::string& nodeID) {
  auto srv = live();
  if (!srv) return unavailable("DeleteServiceFromNode");
  return srv->unloadNodeService(serviceName_, nodeID);
}

Err serviceApiForService::StartService(capi::ServiceScope scope, const std::vector<std::string>& scopeList) {
  auto srv = live();
  if (!srv) return unavailable("StartService");
  // The server's error, if any, goes back to the plug-in unchanged.
  return srv->StartService(serviceName_, scope, scopeList);
}

Err serviceApiForService::StopService(capi::ServiceScope scope, const std::vector<std::string>& scopeList) {
  auto srv = live();
  if (!srv) return unavailable("StopService");
  return srv->StopService(serviceName_, scope, scopeList);
}

Err serviceApiForService::ResetService(capi::ServiceScope scope, const std::vector<std::string>& scopeList) {
  auto srv = live();
  if (!srv) return unavailable("ResetService");
  return srv->ResetService(serviceName_, scope, scopeList);
}

// Returns the queue without reading it, so collecting the replies is the plug-in's part;
// SendServiceOpsToNode does the waiting itself.
Result<capi::ReplyQueue> serviceApiForService::SendServiceOps(capi::ServiceScope scope,
                                                              const std::vector<std::string>& scopeList,
                                                              const std::string& opCmd,
                                                              const std::string& opParams) {
  auto srv = live();
  if (!srv) return Fail(unavailable("SendServiceOps"));
  // Checked before the server is called, so a refused text is neither stored nor sent. If both
  // texts are malformed, the command is the one named.
  if (Err e = wellFormed({{"op_cmd", opCmd}, {"op_params", opParams}})) return Fail(e);
  return srv->ApplyServiceOps(serviceName_, scope, scopeList, opCmd, opParams);
}

// Sends to a scope of one node and blocks the caller until the first answer. A successful Result
// is not yet a successful operation: for a silent or unreachable node the answer comes back with
// its FrameworkError set.
Result<capi::OpsResponse> serviceApiForService::SendServiceOpsToNode(const std::string& nodeID,
                                                                     const std::string& opCmd,
                                                                     const std::string& opParams) {
  auto srv = live();
  if (!srv) return Fail(unavailable("SendServiceOpsToNode"));
  if (Err e = wellFormed({{"op_cmd", opCmd}, {"op_params", opParams}})) return Fail(e);
  auto replies = srv->ApplyServiceOps(serviceName_, ServiceScopeNode, {nodeID}, opCmd, opParams);
  // A request the server refuses, such as one for an unknown node, ends here, with no queue to
  // wait on.
  if (!replies) return Fail(replies.error());
  // The wait must not keep the server alive: its timeout answer comes from the server.
  srv.reset();
  // One answer always comes while the server lives: the reply, the unreachable
  // answer or the timeout answer.
  if (auto answer = replies->Receive()) return *answer;
  // The queue ended without an answer, which is reported like a server that was gone from the
  // start.
  return Fail(unavailable("SendServiceOpsToNode"));
}

// The two scopes are guarded differently. The node function receives the service name; the group
// function receives only the group id, so ownGroupOnly has to run before it, or a plug-in could
// change another service's group. UpdateConfigOp and DeleteConfigOps follow the same pattern.
Result<capi::ReplyQueue> serviceApiForService::AddConfigOps(capi::ServiceScope scope,
                                                            const std::string& scopeID,
                                                            const std::vector<std::string>& configParams) {
  auto srv = live();
  if (!srv) return Fail(unavailable("AddConfigOps"));
  // All texts are checked before one is stored, so {"ok", malformed} adds nothing. Every item is
  // reported under the same field name, without its position.
  for (const std::string& param : configParams)
    if (Err e = wellFormed({{"config_params", param}})) return Fail(e);
  if (scope == ServiceScopeNode) return srv->AddConfigOpsToNode(serviceName_, scopeID, configParams);
  if (scope != ServiceScopeNodeGroup) return Fail(scopeInvalid());
  if (Err e = ownGroupOnly(*srv, scopeID)) return Fail(e);
  return srv->AddConfigOpsToNodeGroup(scopeID, configParams);
}

Result<capi::ReplyQueue> serviceApiForService::UpdateConfigOp(capi::ServiceScope scope,
                                                              const std::string& scopeID,
                                                              const std::string& configOpID,
                                                              const std::string& configParam) {
  auto srv = live();
  if (!srv) return Fail(unavailable("UpdateConfigOp"));
  if (Err e = wellFormed({{"config_param", configParam}})) return Fail(e);
  if (scope == ServiceScopeNode)
    return srv->UpdateNodeConfigOp(serviceName_, scopeID, configOpID, configParam);
  // Past this line scopeID is known to be a group id, which the owner check relies on.
  if (scope != ServiceScopeNodeGroup) return Fail(scopeInvalid());
  if (Err e = ownGroupOnly(*srv, scopeID)) return Fail(e);
  return srv->UpdateNodeGroupConfigOp(scopeID, configOpID, configParam);
}

Result<capi::ReplyQueue> serviceApiForService::DeleteConfigOps(capi::ServiceScope scope,
                                                               const std::string& scopeID,
                                                               const std::vector<std::string>& configOpIDs) {
  auto srv = live();
  if (!srv) return Fail(unavailable("DeleteConfigOps"));
  if (scope == ServiceScopeNode) return srv->DeleteConfigOpsFromNode(serviceName_, scopeID, configOpIDs);
  if (scope != ServiceScopeNodeGroup) return Fail(scopeInvalid());
  if (Err e = ownGroupOnly(*srv, scopeID)) return Fail(e);
  return srv->DeleteConfigOpsFromNodeGroup(scopeID, configOpIDs);
}

// Reads under the lock of the node or group and converts before the guard is released on return.
// For a node, only the calling service's operations are listed.
Result<std::vector<capi::ConfigOp>> serviceApiForService::ListConfigOps(capi::ServiceScope scope,
                                                                        const std::string& scopeID) {
  auto srv = live();
  if (!srv) return Fail(unavailable("ListConfigOps"));
  if (scope == ServiceScopeNodeGroup) {
    // Reading another service's group is allowed.
    if (!srv->getNodeGroupByID(scopeID)) return Fail(groupNotFound(scopeID));
    // The lookup above turns away an unknown id without waiting for a lock. Taking the lock may
    // wait, so the group is looked up again afterwards.
    auto guard = srv->ScopedLock(scopeID);
    if (!guard) return Fail(guard.error());
    auto group = srv->getNodeGroupByID(scopeID);  // as it is under the lock
    if (!group) return Fail(groupNotFound(scopeID));
    return convertConfigOpsToAPI(group->ConfigOps);
  }
  if (scope != ServiceScopeNode) return Fail(scopeInvalid());
  // Checked before locking too, so a plug-in without a claim to the node is refused without
  // waiting.
  if (Err e = ensureServiceEligible(*srv, scopeID)) return Fail(e);
  auto guard = srv->ScopedLock(scopeID);
  if (!guard) return Fail(guard.error());
  // Checked again on the record read under the lock: the service may have left the
  // node, or the node may be gone, meanwhile.
  auto node = srv->getNodeByID(scopeID);
  if (Err e = serviceEligible(node.get(), scopeID)) return Fail(e);
  // Neither the pointer nor at() can fail here: serviceEligible has just found the service on this
  // same record.
  return convertConfigOpsToAPI(node->Services.at(serviceName_).ConfigOps);
}

Result<capi::NodeIdentity> serviceApiForService::CreateNode(const capi::CreateNodeRequest& req) {
  auto srv = live();
  if (!srv) return Fail(unavailable("CreateNode"));
  if (Err e = wellFormed({{"name", req.NodeName}, {"label", req.Label}})) return Fail(e);
  // An empty name becomes "node-" and a fresh UUID, 5 + 36 = 41 characters, so unnamed nodes do
  // not collide.
  const std::string name = req.NodeName.empty() ? "node-" + uuid::ToString(uuid::New()) : req.NodeName;
  const std::string type = req.Type.empty() ? "server" : req.Type;
  auto node = srv->CreateNodeForService(serviceName_, name, type, req.Label, req.ParentNetworkID,
                                        req.AllowExisting, req.UpdateInfo);
  if (!node) return Fail(node.error());
  // For an existing node taken over through AllowExisting, the names include the services it
  // already carried.
  return nodeIdentity(*srv, *node);
}

Err serviceApiForService::DeleteNode(const capi::DeleteNodeRequest& req) {
  auto srv = live();
  if (!srv) return unavailable("DeleteNode");
  if (Err e = ensureServiceEligible(*srv, req.NodeID)) return e;
  return srv->deleteNodeForService(serviceName_, req.NodeID, req.Reason, req.DeleteEmptyNode);
}

// The server's function takes no service name, so the eligibility check here is what limits a
// plug-in to its own nodes. It comes before the lifetime check: a foreign node is refused as such
// even if the TTL is out of range.
Result<capi::EnrollmentToken> serviceApiForService::MintEnrollmentToken(const capi::MintTokenRequest& req) {
  auto srv = live();
  if (!srv) return Fail(unavailable("MintEnrollmentToken"));
  if (Err e = wellFormed({{"label", req.Label}})) return Fail(e);
  if (Err e = ensureServiceEligible(*srv, req.NodeID)) return Fail(e);
  auto ttl = TokenTTLFromSeconds(req.TTLSeconds);  // zero: the configured default
  if (!ttl) return Fail(ttl.error());
  auto minted = srv->MintEnrollmentToken(req.NodeID, *ttl, req.Label);
  if (!minted) return Fail(minted.error());
  return capi::EnrollmentToken{.Token = std::move(minted->Token),
                               .TokenID = std::move(minted->TokenID),
                               .NodeID = req.NodeID,
                               .ExpiresAt = minted->ExpiresAt.Unix()};
}

Result<capi::NodeIdentity> serviceApiForService::UnbindNode(const capi::UnbindNodeRequest& req) {
  auto srv = live();
  if (!srv) return Fail(unavailable("UnbindNode"));
  // This check ties the call to the plug-in's own nodes, since UnbindNode on the server is given
  // only the id and the reason.
  if (Err e = ensureServiceEligible(*srv, req.NodeID)) return Fail(e);
  auto node = srv->UnbindNode(req.NodeID, req.Reason);
  if (!node) return Fail(node.error());
  return nodeIdentity(*srv, *node);
}

// The token alone selects the node, whatever services it carries.
Result<capi::BootstrapScript> serviceApiForService::RenderBootstrapScript(
    const capi::RenderScriptRequest& req) {
  auto srv = live();
  if (!srv) return Fail(unavailable("RenderBootstrapScript"));
  // Rendering spends the token: a second call with the same one is answered
  // "shared.auth.unauthenticated", so the caller must keep the content it gets.
  auto script = srv->RenderBootstrapScript(req.Token);
  if (!script) return Fail(script.error());
  return capi::BootstrapScript{.Content = std::move(script->Content),
                               .ContentType = "text/x-shellscript",
                               .NodeID = std::move(script->NodeID),
                               .CertNotAfter = script->CertNotAfter.Unix()};
}

// A reference by token id alone is answered for any node.
Result<capi::EnrollmentStatus> serviceApiForService::GetEnrollmentStatus(const capi::EnrollmentRef& ref) {
  auto srv = live();
  if (!srv) return Fail(unavailable("GetEnrollmentStatus"));
  // Applies also when a token id comes along, so naming a node always requires the service on it.
  if (!ref.NodeID.empty())
    if (Err e = ensureServiceEligible(*srv, ref.NodeID)) return Fail(e);
  auto status = srv->GetEnrollmentStatus(ref.NodeID, ref.TokenID);
  if (!status) return Fail(status.error());
  // LastEventAt is passed on as it is, while the expiry times of the token and the certificate are
  // converted to Unix seconds in their calls.
  return capi::EnrollmentStatus{.NodeID = std::move(status->NodeID),
                                .TokenID = std::move(status->TokenID),
                                .EnrollmentState = status->EnrollmentState,
                                .NodeState = status->NodeState,
                                .LastEventAt = status->LastEventAt};
}

}  // namespace zerra::server
