#include "controller/server/service_api.h"

#include "common/error_handler.h"
#include "controller/server/iam.h"
#include "controller/server/server.h"

namespace zerra::server {

Err serviceApiForService::unavailable(std::string_view op) const {
  const char* reason = server_.expired() ? "the controller has shut down" : "not available yet";
  return common::NewError("shared.service.unavailable", errors::WithMeta("service", serviceName_),
                          errors::WithMeta("operation", std::string(op)), errors::WithReason(reason));
}

Result<capi::ReplyQueue> serviceApiForService::AddConfigOps(capi::ServiceScope, const std::string&,
                                                            const std::vector<std::string>&) {
  return Fail(unavailable("AddConfigOps"));
}

Err serviceApiForService::AddNodesToNodeGroup(const std::string&, const std::vector<std::string>&) {
  return unavailable("AddNodesToNodeGroup");
}

Err serviceApiForService::AddServiceToNode(const std::string&) {
  return unavailable("AddServiceToNode");
}

Result<capi::NodeIdentity> serviceApiForService::CreateNode(const capi::CreateNodeRequest&) {
  return Fail(unavailable("CreateNode"));
}

Err serviceApiForService::CreateNodeGroup(const std::string&, const std::string&, const std::string&,
                                          const std::string&) {
  return unavailable("CreateNodeGroup");
}

Result<capi::ReplyQueue> serviceApiForService::DeleteConfigOps(capi::ServiceScope, const std::string&,
                                                               const std::vector<std::string>&) {
  return Fail(unavailable("DeleteConfigOps"));
}

Err serviceApiForService::DeleteNode(const capi::DeleteNodeRequest&) {
  return unavailable("DeleteNode");
}

Err serviceApiForService::DeleteNodeGroup(const std::string&) {
  return unavailable("DeleteNodeGroup");
}

Err serviceApiForService::DeleteServiceFromNode(const std::string&) {
  return unavailable("DeleteServiceFromNode");
}

Result<capi::EnrollmentStatus> serviceApiForService::GetEnrollmentStatus(const capi::EnrollmentRef&) {
  return Fail(unavailable("GetEnrollmentStatus"));
}

// One facade per service, for a service the IAM server lists; the lock is held
// from the first check to the storing, so two requests cannot both succeed.
Result<std::shared_ptr<iam::Instance>> serviceApiForService::GetIAM() {
  auto srv = server_.lock();
  if (!srv) return Fail(unavailable("GetIAM"));
  std::lock_guard g(srv->serviceIAMsLock);
  if (srv->serviceIAMs.contains(serviceName_))
    return Fail(common::NewError("shared.resource.already_exists", errors::WithMeta("service", serviceName_),
                                 errors::WithReason("iam already initialized")));
  if (!srv->IamServer)
    return Fail(common::NewError("shared.resource.not_found", errors::WithMeta("service", serviceName_),
                                 errors::WithReason("iam config not found")));
  auto services = srv->IamServer->ServiceList();
  if (!services) return Fail(services.error());
  if (!services->contains(serviceName_))
    return Fail(common::NewError("shared.service.not_found",
                                 errors::WithReason("iam not configured for service " + serviceName_)));
  // Accounts are shared by every service: a change through the facade drops the
  // controller's cached profile of that account.
  auto facade = std::make_shared<serviceIAM>(serviceName_, srv->IamServer, srv->AccountForgetter());
  srv->serviceIAMs[serviceName_] = facade;
  return facade;
}

Result<std::vector<capi::Network>> serviceApiForService::GetNetworks() {
  return Fail(unavailable("GetNetworks"));
}

Result<capi::Node> serviceApiForService::GetNodeByID(const std::string&) {
  return Fail(unavailable("GetNodeByID"));
}

Result<capi::NodeGroup> serviceApiForService::GetNodeGroupByID(const std::string&) {
  return Fail(unavailable("GetNodeGroupByID"));
}

Result<capi::NodesOfNetwork> serviceApiForService::GetNodesOfNetwork(const std::string&, bool) {
  return Fail(unavailable("GetNodesOfNetwork"));
}

Result<std::shared_ptr<commonapi::DocDBHandler>> serviceApiForService::InitDocDB(const std::string&) {
  return Fail(unavailable("InitDocDB"));
}

Result<std::shared_ptr<capi::Lock>> serviceApiForService::InitLocker() {
  return Fail(unavailable("InitLocker"));
}

Result<logapi::Logger> serviceApiForService::InitLogger() {
  return Fail(unavailable("InitLogger"));
}

Result<std::shared_ptr<redis::Client>> serviceApiForService::InitRedis() {
  return Fail(unavailable("InitRedis"));
}

Result<std::shared_ptr<commonapi::TSDBHandler>> serviceApiForService::InitTSDB(const std::string&) {
  return Fail(unavailable("InitTSDB"));
}

Result<std::vector<capi::ConfigOp>> serviceApiForService::ListConfigOps(capi::ServiceScope,
                                                                        const std::string&) {
  return Fail(unavailable("ListConfigOps"));
}

Result<std::vector<capi::NodeGroup>> serviceApiForService::ListNodeGroups(const std::string&) {
  return Fail(unavailable("ListNodeGroups"));
}

Result<capi::EnrollmentToken> serviceApiForService::MintEnrollmentToken(const capi::MintTokenRequest&) {
  return Fail(unavailable("MintEnrollmentToken"));
}

Err serviceApiForService::RemoveNodesFromNodeGroup(const std::string&, const std::vector<std::string>&) {
  return unavailable("RemoveNodesFromNodeGroup");
}

Result<capi::BootstrapScript> serviceApiForService::RenderBootstrapScript(const capi::RenderScriptRequest&) {
  return Fail(unavailable("RenderBootstrapScript"));
}

Err serviceApiForService::ResetService(capi::ServiceScope, const std::vector<std::string>&) {
  return unavailable("ResetService");
}

Result<capi::ReplyQueue> serviceApiForService::SendServiceOps(capi::ServiceScope,
                                                              const std::vector<std::string>&,
                                                              const std::string&, const std::string&) {
  return Fail(unavailable("SendServiceOps"));
}

Result<capi::OpsResponse> serviceApiForService::SendServiceOpsToNode(const std::string&, const std::string&,
                                                                     const std::string&) {
  return Fail(unavailable("SendServiceOpsToNode"));
}

Err serviceApiForService::SetConfigOfNode(const std::string&, const std::string&) {
  return unavailable("SetConfigOfNode");
}

Err serviceApiForService::SetConfigOfNodeGroup(const std::string&, const std::string&) {
  return unavailable("SetConfigOfNodeGroup");
}

Err serviceApiForService::StartService(capi::ServiceScope, const std::vector<std::string>&) {
  return unavailable("StartService");
}

Err serviceApiForService::StopService(capi::ServiceScope, const std::vector<std::string>&) {
  return unavailable("StopService");
}

Result<capi::NodeStateChangeQueue> serviceApiForService::SubscribeNodeStateChanges() {
  return Fail(unavailable("SubscribeNodeStateChanges"));
}

Result<capi::NodeIdentity> serviceApiForService::UnbindNode(const capi::UnbindNodeRequest&) {
  return Fail(unavailable("UnbindNode"));
}

Result<capi::ReplyQueue> serviceApiForService::UpdateConfigOp(capi::ServiceScope, const std::string&,
                                                              const std::string&, const std::string&) {
  return Fail(unavailable("UpdateConfigOp"));
}

Err serviceApiForService::UpdateNodeGroupMetadata(const std::string&, const std::string&) {
  return unavailable("UpdateNodeGroupMetadata");
}

Err serviceApiForService::UpdateNodeMetadata(const std::string&, const std::string&) {
  return unavailable("UpdateNodeMetadata");
}

}  // namespace zerra::server
