// The seam over ZERRAServer.
#include "controller/api/grpc/backend.h"
#include "controller/server/server.h"

namespace zerra::grpcapi {
namespace {

class ServerBackend final : public ManagementBackend {
 public:
  explicit ServerBackend(std::shared_ptr<server::ZERRAServer> server) : server_(std::move(server)) {}

  Result<CallerDevice> GetCallerWithDeviceID(CallContext& ctx) override {
    auto caller = server_->GetCallerWithDeviceID(ctx);
    if (!caller) return Fail(caller.error());
    return CallerDevice{.User = std::move(caller->User), .DeviceID = std::move(caller->DeviceID)};
  }
  Result<structs::User> GetCallerByToken(CallContext& ctx) override { return server_->GetCallerByToken(ctx); }

  bool IsUserAdmin(const uuid::UUID& accountID) override { return server_->IsUserAdmin(accountID); }
  Err CanUserOperateItem(const structs::User& user, int itemType, const std::string& itemID,
                         const std::vector<std::string>& operations) override {
    return server_->CanUserOperateItem(user, itemType, itemID, operations);
  }
  std::vector<std::string> GetUserAuthedItems(const structs::User& user, int itemType,
                                              const std::vector<std::string>& itemIDs,
                                              const std::vector<std::string>& operations) override {
    return server_->GetUserAuthedItems(user, itemType, itemIDs, operations);
  }

  Result<std::string> Lock(std::string_view name) override { return server_->Lock(name); }
  void Unlock(std::string_view name, std::string_view key) override { server_->Unlock(name, key); }

  ServiceControllers Services() override {
    ServiceControllers out;
    for (const auto& [name, service] : server_->ServiceMap.Items())
      if (service && service->Controller) out.emplace(name, service->Controller);
    return out;
  }

  server::NodeGroupsOfNodes GetNodeGroupIDsAndConfigsUnderNodeBatch(
      const std::map<std::string, std::shared_ptr<const structs::Node>>& nodes) override {
    return server_->GetNodeGroupIDsAndConfigsUnderNodeBatch(nodes);
  }
  commonapi::EnrollmentState NodeEnrollmentState(const structs::Node& node) override {
    return server_->NodeEnrollmentState(node);
  }

  Result<std::vector<structs::LinkDisplay>> GetLinksOfNode(const std::string& nodeID) override {
    return server_->GetLinksOfNode(nodeID);
  }
  std::shared_ptr<const structs::Link> GetLinkByID(const std::string& linkID) override {
    return server_->getLinkByID(linkID);
  }
  Err CreateLink(const std::string& fromNode, const std::string& fromInterface, const std::string& toNode,
                 const std::string& toInterface, const std::string& desc, int64_t bandwidth) override {
    auto link = server_->CreateLink(fromNode, fromInterface, toNode, toInterface, desc, bandwidth);
    return link ? Err() : link.error();
  }
  Err UpdateLink(const std::string& linkID, const std::string& fromNode, const std::string& fromInterface,
                 const std::string& toNode, const std::string& toInterface, const std::string& desc,
                 int64_t bandwidth) override {
    return server_->UpdateLink(linkID, fromNode, fromInterface, toNode, toInterface, desc, bandwidth);
  }
  Err DeleteLink(const std::string& linkID) override { return server_->DeleteLink(linkID); }
  std::vector<std::string> ListServices(bool includeZERRA) override { return server_->ListServices(includeZERRA); }
  Result<std::vector<std::string>> GetServicesInNetwork(const std::string& networkID) override {
    return server_->GetServicesInNetwork(networkID);
  }
  Result<std::vector<std::string>> GetServicesInNodeGroup(const std::string& nodeGroupID) override {
    return server_->GetServicesInNodeGroup(nodeGroupID);
  }
  Result<std::vector<std::string>> GetServicesInNode(const std::string& nodeID) override {
    return server_->GetServicesInNode(nodeID);
  }
  Result<server::NetworkStats> GetStatsOfNetwork(const std::string& networkID) override {
    return server_->GetStatsOfNetwork(networkID);
  }
  Result<server::NodeStats> GetNodeStatsUnderNetwork(const std::string& networkID) override {
    return server_->GetNodeStatsUnderNetwork(networkID);
  }
  Result<server::ServiceStats> GetServiceStatsUnderNetwork(const std::string& networkID,
                                                           const std::set<std::string>& services) override {
    return server_->GetServiceStatsUnderNetwork(networkID, services);
  }
  Result<std::map<std::string, std::string>> GetServiceMetrics(const std::string& serviceName,
                                                               const std::string& networkID) override {
    return server_->GetServiceMetrics(serviceName, networkID);
  }

 private:
  std::shared_ptr<server::ZERRAServer> server_;
};

}  // namespace

std::shared_ptr<ManagementBackend> NewServerBackend(std::shared_ptr<server::ZERRAServer> server) {
  return std::make_shared<ServerBackend>(std::move(server));
}

}  // namespace zerra::grpcapi
