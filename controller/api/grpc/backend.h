// What the management handlers ask of the controller core. Handlers see the core
// only through this seam: the daemon puts the ZERRAServer behind it, tests a
// scripted fake (testing/fixture/fake_backend.h). Each handler adds the core
// operations it calls, with the core's own signatures.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "controller/proto/management/call_context.h"
#include "controller/server/group_batch.h"
#include "controller/server/server.h"
#include "controller/structs/records.h"
#include "controller/structs/topo.h"
#include "controller/structs/user.h"
#include "modules/uuid/uuid.h"
#include "service-api/controller/queue.h"

namespace zerra::capi {
class ZERRAServiceController;
}
namespace zerra::server {
class ZERRAServer;
}

namespace zerra::grpcapi {

using management::CallContext;

// A caller resolved from its access token: `ID` and `Username` set, and the
// device the token was issued to.
struct CallerDevice {
  structs::User User;
  std::string DeviceID;
};

// Node records and answers of the node operations.
using NodePtr = std::shared_ptr<const structs::Node>;
struct NodesWithLinks {
  std::map<std::string, NodePtr> nodes;
  std::vector<structs::LinkDisplay> links;
};
// The values a node's creation and its replacing update both take.
struct NodeFields {
  std::string Name;
  structs::NodeType Type;
  std::string Description;
  bool Managed = false;
  std::optional<structs::Location> Location;
  std::optional<structs::Ipmi> Ipmi;
  std::optional<structs::Management> Management;
  std::optional<structs::DeviceInfo> DeviceInfo;
};

// The loaded plug-ins' versions by service name, as one snapshot: each the text read
// when the plug-in was loaded, or the error of that read.
using ServiceVersions = std::map<std::string, Result<std::string>>;

class ManagementBackend {
 public:
  virtual ~ManagementBackend() = default;

  // Caller identity: the token under the incoming key "authorization".
  virtual Result<CallerDevice> GetCallerWithDeviceID(CallContext& ctx) = 0;
  // The same caller with profile, groups and access rules.
  virtual Result<structs::User> GetCallerByToken(CallContext& ctx) = 0;

  // Access rights. A failed look-up answers no.
  virtual bool IsUserAdmin(const uuid::UUID& accountID) = 0;
  // No error when the caller may do one of `operations` on the item of `itemType`.
  virtual Err CanUserOperateItem(const structs::User& user, int itemType, const std::string& itemID,
                                 const std::vector<std::string>& operations) = 0;
  // The ids of `itemIDs` the caller may do one of `operations` on.
  virtual std::vector<std::string> GetUserAuthedItems(const structs::User& user, int itemType,
                                                      const std::vector<std::string>& itemIDs,
                                                      const std::vector<std::string>& operations) = 0;

  // Named locks: Lock answers the holder's key, which Unlock takes back.
  virtual Result<std::string> Lock(std::string_view name) = 0;
  virtual void Unlock(std::string_view name, std::string_view key) = 0;

  // The plug-ins whose Init succeeded. Reads memory only: it never calls a plug-in
  // nor waits.
  virtual ServiceVersions Services() = 0;

  // Nodes and their interfaces, as the core answers them (node handlers).
  virtual Result<std::vector<NodePtr>> GetNodesOfNetwork(const std::string& networkID, bool includeSub) = 0;
  virtual Result<std::vector<NodePtr>> GetNodesInNodeGroup(const std::string& nodeGroupID) = 0;
  virtual Result<std::vector<NodePtr>> GetNodesWithoutNodeGroup(const std::string& networkID,
                                                                const std::string& service) = 0;
  // With includeLinks the far-end nodes of the links are added to `nodes`.
  virtual NodesWithLinks GetNodesByIds(const std::vector<std::string>& nodeIDs, bool includeLinks) = 0;
  virtual Result<NodePtr> CreateNode(const NodeFields& fields, const std::string& networkID,
                                     const std::map<std::string, structs::Interface>& interfaces,
                                     const std::map<std::string, std::string>& meta, bool needLock) = 0;
  virtual Err UpdateNode(const std::string& nodeID, const NodeFields& fields,
                         const std::vector<std::string>& serviceNames, bool updateServices) = 0;
  virtual Err DeleteNode(const std::string& nodeID) = 0;
  virtual Err AddNodeInterface(const std::string& nodeID, const std::string& name,
                               const structs::Interface& newInterface) = 0;
  virtual Err UpdateNodeInterface(const std::string& nodeID, const std::string& oldName,
                                  const std::string& newName, const structs::Interface& newInterface) = 0;
  virtual Err RemoveNodeInterface(const std::string& nodeID, const std::string& name) = 0;
  virtual Err SetNodeServiceConfig(const std::string& nodeID, const std::string& serviceName,
                                   const std::string& config) = 0;
  virtual void AuditEnrollment(const std::string& action, const std::string& actor, const std::string& nodeID,
                               const std::string& detail, const Err& err) = 0;

  // The network tree: topology files, the views a caller may see, and changes.
  virtual Err LoadTopoNetworks(const structs::Topo& topo) = 0;
  virtual Result<structs::Topo> ExportTopoNetwork(const std::string& networkID) = 0;
  virtual server::AvailableNetworks GetAvailableNetwork(const structs::User& caller) = 0;
  virtual server::NetworkTopo GetNetworkTopo(const structs::User& caller) = 0;
  virtual Result<server::DisplayedTopo> GetNetworkByID(const std::string& networkID,
                                                       const std::string& tier) = 0;
  virtual Result<server::NetworkAvailableTiers> GetNetworkAvailableTiers(const std::string& networkID) = 0;
  virtual Result<std::shared_ptr<const structs::Network>> CreateNetwork(
      const std::string& name, const std::string& desc, const std::vector<std::string>& tiers,
      const std::string& parentID, const std::optional<structs::Location>& location, bool needLock) = 0;
  virtual Err UpdateNetwork(const std::string& networkID, const std::string& name, const std::string& desc,
                            const std::vector<std::string>& tiers,
                            const std::optional<structs::Location>& location) = 0;
  virtual Err DeleteNetwork(const std::string& networkID) = 0;

  // Per node, its group of each service and the configuration its groups give it.
  virtual server::NodeGroupsOfNodes GetNodeGroupIDsAndConfigsUnderNodeBatch(
      const std::map<std::string, std::shared_ptr<const structs::Node>>& nodes) = 0;
  // The node's enrollment state as of now, not the stored one.
  virtual commonapi::EnrollmentState NodeEnrollmentState(const structs::Node& node) = 0;

  // Node groups.
  using NodeGroupPtr = std::shared_ptr<const structs::NodeGroup>;
  virtual NodeGroupPtr GetNodeGroupByID(const std::string& groupID) = 0;
  virtual std::vector<NodeGroupPtr> GetNodeGroupsByIDs(const std::vector<std::string>& ids) = 0;
  virtual std::vector<std::string> ListNodeGroupsOfServices(const std::string& networkID,
                                                            const std::string& service) = 0;
  virtual Err CreateNodeGroup(const std::string& name, const std::string& networkID, const std::string& remark,
                              const std::string& service, const std::string& config, const std::string& meta,
                              const std::vector<std::string>& nodeIDs) = 0;
  virtual Err UpdateNodeGroup(const std::string& groupID, const std::string& name, const std::string& remark,
                              const std::string& config, const std::vector<std::string>& nodeIDs) = 0;
  virtual Err DeleteNodeGroup(const std::string& groupID) = 0;

  // Links, service lists, statistics and metrics.
  virtual Result<std::vector<structs::LinkDisplay>> GetLinksOfNode(const std::string& nodeID) = 0;
  // The stored link, or null.
  virtual std::shared_ptr<const structs::Link> GetLinkByID(const std::string& linkID) = 0;
  virtual Err CreateLink(const std::string& fromNode, const std::string& fromInterface, const std::string& toNode,
                         const std::string& toInterface, const std::string& desc, int64_t bandwidth) = 0;
  virtual Err UpdateLink(const std::string& linkID, const std::string& fromNode, const std::string& fromInterface,
                         const std::string& toNode, const std::string& toInterface, const std::string& desc,
                         int64_t bandwidth) = 0;
  virtual Err DeleteLink(const std::string& linkID) = 0;
  virtual std::vector<std::string> ListServices(bool includeZERRA) = 0;
  virtual Result<std::vector<std::string>> GetServicesInNetwork(const std::string& networkID) = 0;
  virtual Result<std::vector<std::string>> GetServicesInNodeGroup(const std::string& nodeGroupID) = 0;
  virtual Result<std::vector<std::string>> GetServicesInNode(const std::string& nodeID) = 0;
  virtual Result<server::NetworkStats> GetStatsOfNetwork(const std::string& networkID) = 0;
  virtual Result<server::NodeStats> GetNodeStatsUnderNetwork(const std::string& networkID) = 0;
  virtual Result<server::ServiceStats> GetServiceStatsUnderNetwork(const std::string& networkID,
                                                                   const std::set<std::string>& services) = 0;
  virtual Result<std::map<std::string, std::string>> GetServiceMetrics(const std::string& serviceName,
                                                                       const std::string& networkID) = 0;

  // Users and user groups of "zerra" on the IAM server; its errors come back adopted.
  virtual Result<std::vector<structs::User>> GetUsersByIDs(const std::string& service,
                                                           const std::vector<uuid::UUID>& ids) = 0;
  virtual Result<server::UserLists> ListUsers(const std::vector<std::string>& services) = 0;
  virtual Err CreateUser(const std::string& username, const std::string& password, const std::string& email,
                         const std::string& countryCode, const std::string& number) = 0;
  virtual Err UpdateUser(const uuid::UUID& accountID, const std::string& email,
                         const std::string& countryCode, const std::string& number) = 0;
  virtual Err DeleteUser(const uuid::UUID& accountID) = 0;
  virtual Result<structs::UserGroup> GetUserGroupByName(const std::string& groupName, bool needAccess) = 0;
  // Names one GetUserGroups call may ask for (server::Options).
  virtual size_t MaxUserGroupNamesPerCall() = 0;
  virtual Result<std::map<int, std::vector<std::string>>> ListUserGroups() = 0;
  virtual Err CreateUserGroup(const std::string& groupName, const std::string& remark,
                              const std::vector<std::string>& networkIDs,
                              const std::vector<std::string>& operations) = 0;
  virtual Err UpdateUserGroup(const std::string& groupName, const std::string& remark,
                              const std::vector<std::string>& networkIDs,
                              const std::vector<std::string>& operations) = 0;
  virtual Err DeleteUserGroup(const std::string& groupName) = 0;
  virtual Err AddUsersToUserGroup(const std::string& groupName,
                                  const std::vector<uuid::UUID>& accountIDs) = 0;
  virtual Err RemoveUsersFromUserGroup(const uuid::UUID& callerID, const std::string& groupName,
                                       const std::vector<uuid::UUID>& accountIDs) = 0;

  // Logins, code sends, tokens and password recovery (login handlers).
  virtual Result<std::vector<iamdriver::structs::CredentialMethod>> AuthListLoginMethods() = 0;
  virtual iamdriver::structs::CountryCodes AuthListPhoneCountries() = 0;
  virtual Result<server::CodeSendAnswer> PhoneSendCode(const std::string& countryCode,
                                                       const std::string& number,
                                                       bool sendOnlyWhenExists) = 0;
  virtual Result<server::CodeSendAnswer> EmailSendCode(const std::string& email, bool sendOnlyWhenExists) = 0;
  virtual Result<iamdriver::structs::AuthFlowStart> AuthFlowInit(
      const iamdriver::structs::DeviceInfo* device, const iamdriver::structs::CredentialMethod& method,
      const std::string& username, const iamdriver::structs::Phone* phone, const std::string& email) = 0;
  virtual Result<server::ChallengeAnswer> AuthFlowGetChallenge(const std::string& flowToken,
                                                               const iamdriver::structs::MfaType& mfaMethod,
                                                               const std::string& domain) = 0;
  virtual Result<server::LoginResult> AuthFlowVerify(
      const std::string& flowToken, const std::string& password, const std::string& code,
      const std::string& weChatAppID, const std::string& weChatCode, const std::string& appleIDToken,
      const std::string& googleIDToken, const std::string& data) = 0;
  virtual Result<server::LoginResult> AuthFlowResume(const std::string& accessToken) = 0;
  virtual Result<server::MfaSetupAnswer> AuthFlowMfaSetupInitiate(const std::string& flowToken,
                                                                  const iamdriver::structs::MfaType& method,
                                                                  const iamdriver::structs::Phone* phone,
                                                                  const std::string& email) = 0;
  virtual Result<server::LoginResult> AuthFlowMfaSetupConfirm(const std::string& flowToken,
                                                              const std::string& code) = 0;
  virtual Result<server::LoginResult> AuthFlowMfaVerify(const std::string& flowToken,
                                                        const std::string& code) = 0;
  virtual Result<iamdriver::structs::TokenSet> TokenRefresh(const std::string& oldAccessToken,
                                                            const std::string& refreshToken) = 0;
  virtual Err Logout(const uuid::UUID& accountID, const std::string& deviceID) = 0;
  virtual Result<iamdriver::structs::PasswordFlowStart> AuthPasswordFlowInit(const std::string& accountID,
                                                                             const std::string& username,
                                                                             const std::string& email,
                                                                             const std::string& countryCode,
                                                                             const std::string& number) = 0;
  virtual Result<server::CodeSendAnswer> AuthPasswordFlowSendCode(
      const std::string& flowToken, const iamdriver::structs::PasswordVerifyMethod& method) = 0;
  virtual Err AuthPasswordFlowVerify(const std::string& flowToken, const std::string& code,
                                     const std::string& oldPassword) = 0;
  virtual Err AuthPasswordFlowComplete(const std::string& flowToken, const std::string& newPassword) = 0;
  virtual Err ResetPassword(const uuid::UUID& accountID, const std::string& newPassword) = 0;
  // Service commands on a scope. Start, stop and reset return once the commands are
  // on their way; operations answer a queue with one record per node of the scope.
  virtual Err StartService(const std::string& serviceName, commonapi::ServiceScope scope,
                           const std::vector<std::string>& scopeList) = 0;
  virtual Err StopService(const std::string& serviceName, commonapi::ServiceScope scope,
                          const std::vector<std::string>& scopeList) = 0;
  virtual Err ResetService(const std::string& serviceName, commonapi::ServiceScope scope,
                           const std::vector<std::string>& scopeList) = 0;
  virtual Result<capi::ReplyQueue> ApplyServiceOps(const std::string& serviceName,
                                                   commonapi::ServiceScope scope,
                                                   const std::vector<std::string>& scopeList,
                                                   const std::string& command, const std::string& params) = 0;

  // Configuration operations of a node or of a group's members: the change is
  // stored, then sent; the queue answers once per node.
  virtual Result<capi::ReplyQueue> AddConfigOpsToNode(const std::string& serviceName,
                                                      const std::string& nodeID,
                                                      const std::vector<std::string>& configParams) = 0;
  virtual Result<capi::ReplyQueue> UpdateNodeConfigOp(const std::string& serviceName,
                                                      const std::string& nodeID,
                                                      const std::string& configOpID,
                                                      const std::string& newParam) = 0;
  virtual Result<capi::ReplyQueue> DeleteConfigOpsFromNode(const std::string& serviceName,
                                                           const std::string& nodeID,
                                                           const std::vector<std::string>& configOpIDs) = 0;
  virtual Result<capi::ReplyQueue> AddConfigOpsToNodeGroup(const std::string& nodeGroupID,
                                                           const std::vector<std::string>& configParams) = 0;
  virtual Result<capi::ReplyQueue> UpdateNodeGroupConfigOp(const std::string& nodeGroupID,
                                                           const std::string& configOpID,
                                                           const std::string& newParam) = 0;
  virtual Result<capi::ReplyQueue> DeleteConfigOpsFromNodeGroup(
      const std::string& nodeGroupID, const std::vector<std::string>& configOpIDs) = 0;
  // Enrollment tokens, the bootstrap script and unbinding (enrollment handlers).
  virtual Result<server::MintedToken> MintEnrollmentToken(const std::string& nodeID, Duration ttl,
                                                          const std::string& label) = 0;
  virtual Result<server::BootstrapScript> RenderBootstrapScript(const std::string& token) = 0;
  virtual Result<NodePtr> UnbindNode(const std::string& nodeID, const std::string& reason) = 0;
  // The node holding a token with this id, or null.
  virtual NodePtr FindNodeByTokenID(const std::string& tokenID) = 0;
  virtual Result<server::EnrollmentStatus> GetEnrollmentStatus(const std::string& nodeID,
                                                               const std::string& tokenID) = 0;
  virtual std::vector<server::EnrollmentTokenInfo> ListEnrollmentTokens(const std::string& networkID,
                                                                        const std::string& nodeID) = 0;
  virtual Err RevokeEnrollmentToken(const std::string& tokenID) = 0;

  // Second factors, bindings and devices of one account, named by its ID text.
  virtual Err AuthEnableMFA(const std::string& accountID) = 0;
  virtual Err AuthDisableMFA(const std::string& accountID) = 0;
  virtual Result<server::TotpQrCode> AuthGenerateTotpQrCode(const std::string& accountID) = 0;
  virtual Err AuthBindTotp(const std::string& accountID, const std::string& code) = 0;
  virtual Err AuthUnbindTotp(const std::string& accountID) = 0;
  virtual Err AuthBindEmail(const std::string& accountID, const std::string& email, const std::string& code) = 0;
  virtual Err AuthUnbindEmail(const std::string& accountID) = 0;
  virtual Err AuthBindPhone(const std::string& accountID, const std::string& countryCode, const std::string& number, const std::string& code) = 0;
  virtual Err AuthUnbindPhone(const std::string& accountID) = 0;
  virtual Err AuthBindWeChat(const std::string& accountID, const std::string& appID, const std::string& code) = 0;
  virtual Err AuthUnbindWeChat(const std::string& accountID) = 0;
  virtual Err AuthBindApple(const std::string& accountID, const std::string& idToken) = 0;
  virtual Err AuthUnbindApple(const std::string& accountID) = 0;
  virtual Err AuthBindGoogle(const std::string& accountID, const std::string& idToken) = 0;
  virtual Err AuthUnbindGoogle(const std::string& accountID) = 0;
  virtual Result<iamdriver::structs::PasskeyChallenge> AuthGetPasskeyBindChallenge(const std::string& domain, const std::string& accountID) = 0;
  virtual Err AuthBindPasskey(const std::string& accountID, const std::string& deviceID, const std::string& domain, const std::string& sessionID, const std::string& data) = 0;
  virtual Err AuthUnbindPasskey(const std::string& accountID, const std::string& passkeyID) = 0;
  virtual Err DeviceUnbind(const std::string& accountID, const std::string& deviceID) = 0;
  virtual Err DeviceRename(const std::string& accountID, const std::string& deviceID, const std::string& name) = 0;
};

// The seam over the process's ZERRAServer.
std::shared_ptr<ManagementBackend> NewServerBackend(std::shared_ptr<server::ZERRAServer> server);

}  // namespace zerra::grpcapi
