// The controller API a plug-in receives at Init, one object per service. It holds
// the server weakly: a server whose start-up failed is gone while the plug-in may
// still hold this object.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "service-api/controller/api.h"

namespace zerra::structs {
struct Node;
}

namespace zerra::server {

class ZERRAServer;

class serviceApiForService final : public capi::ZERRAController {
 public:
  serviceApiForService(std::string serviceName, std::weak_ptr<ZERRAServer> server)
      : serviceName_(std::move(serviceName)), server_(std::move(server)) {}

  const std::string& serviceName() const { return serviceName_; }

  Result<capi::ReplyQueue> AddConfigOps(capi::ServiceScope, const std::string&,
                                        const std::vector<std::string>&) override;
  Err AddNodesToNodeGroup(const std::string&, const std::vector<std::string>&) override;
  Err AddServiceToNode(const std::string&) override;
  Result<capi::NodeIdentity> CreateNode(const capi::CreateNodeRequest&) override;
  Err CreateNodeGroup(const std::string&, const std::string&, const std::string&,
                      const std::string&) override;
  Result<capi::ReplyQueue> DeleteConfigOps(capi::ServiceScope, const std::string&,
                                           const std::vector<std::string>&) override;
  Err DeleteNode(const capi::DeleteNodeRequest&) override;
  Err DeleteNodeGroup(const std::string&) override;
  Err DeleteServiceFromNode(const std::string&) override;
  Result<capi::EnrollmentStatus> GetEnrollmentStatus(const capi::EnrollmentRef&) override;
  Result<std::shared_ptr<iam::Instance>> GetIAM() override;
  Result<std::vector<capi::Network>> GetNetworks() override;
  Result<capi::Node> GetNodeByID(const std::string&) override;
  Result<capi::NodeGroup> GetNodeGroupByID(const std::string&) override;
  Result<capi::NodesOfNetwork> GetNodesOfNetwork(const std::string&, bool) override;
  Result<std::shared_ptr<commonapi::DocDBHandler>> InitDocDB(const std::string&) override;
  Result<std::shared_ptr<capi::Lock>> InitLocker() override;
  Result<logapi::Logger> InitLogger() override;
  Result<std::shared_ptr<redis::Client>> InitRedis() override;
  Result<std::shared_ptr<commonapi::TSDBHandler>> InitTSDB(const std::string&) override;
  Result<std::vector<capi::ConfigOp>> ListConfigOps(capi::ServiceScope, const std::string&) override;
  Result<std::vector<capi::NodeGroup>> ListNodeGroups(const std::string&) override;
  Result<capi::EnrollmentToken> MintEnrollmentToken(const capi::MintTokenRequest&) override;
  Err RemoveNodesFromNodeGroup(const std::string&, const std::vector<std::string>&) override;
  Result<capi::BootstrapScript> RenderBootstrapScript(const capi::RenderScriptRequest&) override;
  Err ResetService(capi::ServiceScope, const std::vector<std::string>&) override;
  Result<capi::ReplyQueue> SendServiceOps(capi::ServiceScope, const std::vector<std::string>&,
                                          const std::string&, const std::string&) override;
  Result<capi::OpsResponse> SendServiceOpsToNode(const std::string&, const std::string&,
                                                 const std::string&) override;
  Err SetConfigOfNode(const std::string&, const std::string&) override;
  Err SetConfigOfNodeGroup(const std::string&, const std::string&) override;
  Err StartService(capi::ServiceScope, const std::vector<std::string>&) override;
  Err StopService(capi::ServiceScope, const std::vector<std::string>&) override;
  Result<capi::NodeStateChangeQueue> SubscribeNodeStateChanges() override;
  Result<capi::NodeIdentity> UnbindNode(const capi::UnbindNodeRequest&) override;
  Result<capi::ReplyQueue> UpdateConfigOp(capi::ServiceScope, const std::string&, const std::string&,
                                          const std::string&) override;
  Err UpdateNodeGroupMetadata(const std::string&, const std::string&) override;
  Err UpdateNodeMetadata(const std::string&, const std::string&) override;

 private:
  // The answer of every operation once the server is gone.
  Err unavailable(std::string_view op) const;
  // Texts a plug-in hands in are kept in records or sent to nodes, and both the
  // management and the node protocol carry them as text fields: one malformed byte
  // would make every answer that holds the record unreadable. The first field (name,
  // text) that is not well-formed UTF-8 is "shared.request.param_invalid".
  static Err wellFormed(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  // The server while it lives.
  std::shared_ptr<ZERRAServer> live() const;
  // Whether the node is held in memory and carries this service; takes no lock.
  Err ensureServiceEligible(const ZERRAServer& srv, const std::string& nodeID) const;
  Err serviceEligible(const structs::Node* node, const std::string& nodeID) const;
  // The node as published now: its id, its services' names, its enrollment state.
  capi::NodeIdentity nodeIdentity(const ZERRAServer& srv, std::shared_ptr<const structs::Node> node) const;
  // "shared.group.not_found" for a group of another service; an unknown group passes.
  Err ownGroupOnly(const ZERRAServer& srv, const std::string& groupID) const;

  std::string serviceName_;
  std::weak_ptr<ZERRAServer> server_;
};

}  // namespace zerra::server
