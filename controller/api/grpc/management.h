// The controller's management service: one value serves the management gRPC
// server and the REST binding, which calls it in process. A handler sees its call
// only through CallContext and the core only through ManagementBackend, and keeps
// nothing between calls.
//
// Every handler first resolves its caller by its class (the helpers below), then
// checks its request, calls the core and converts the answer:
//
//   auto caller = AdminCaller(ctx);
//   if (!caller) return Fail(caller.error());
//   if (req.name().empty()) return Fail(RequiredFieldMissing("name"));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/published.h"
#include "controller/api/grpc/backend.h"
#include "controller/config/config.h"
#include "controller/proto/management/server.h"

namespace zerra::grpcapi {

namespace pb = ::zerra_management;
namespace config = controller::config;

// A process-wide text read and replaced whole, so a reader never sees half a write.
class SharedText {
 public:
  std::string Load() const { return *value_.load(); }
  void Store(std::string text) { value_.store(std::make_shared<const std::string>(std::move(text))); }

 private:
  Published<std::string> value_;
};

// The node-facing listen address as the running listener was started with it.
SharedText& grpcUrlController();
// ":<port>" after an UpdatePort of this process, else empty.
SharedText& grpcUrlPendingController();

// The errors a handler makes itself.
Err RequiredFieldMissing(std::string field);
Err ParamInvalid(std::string field);
Err PermissionDenied(std::string reason);
Err Internal(std::string reason);

// Operation lists of the item-right class.
inline const std::vector<std::string> kViewOrManage = {"view", "manage"};
inline const std::vector<std::string> kManage = {"manage"};

class managementServer : public management::UnimplementedManagementServer {
 public:
  // `conf` must outlive the server.
  explicit managementServer(std::shared_ptr<ManagementBackend> server,
                            config::ConfState& conf = config::Process());

  Result<std::string> CallerKey(CallContext& ctx) override;
  // GetInfo: the plug-ins' versions read at load, and the two address texts.
  bool AnswersFromMemory(std::size_t operation) const override;
  Result<pb::ControllerInfo> GetInfo(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Empty> UpdatePort(CallContext& ctx, const pb::UpdatePortReq& req) override;

  // Logins, code sends, tokens and password recovery (login_handlers.cpp). Public
  // but for AuthLogout (token), AuthGetCurrentUser (profile) and AuthResetPassword
  // (administrator). A verification code comes back only as the core hands it on.
  Result<pb::Auth::LoginMethods> AuthListLoginMethods(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Auth::CountryCodeList> AuthListPhoneCountries(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Auth::Code> AuthSendCodeToPhone(CallContext& ctx, const pb::Auth::Phone& req) override;
  Result<pb::Auth::Code> AuthSendCodeToEmail(CallContext& ctx, const pb::Auth::Email& req) override;
  Result<pb::Auth::FlowInitRes> AuthFlowInit(CallContext& ctx, const pb::Auth::FlowInitReq& req) override;
  Result<pb::Auth::FlowGetChallengeRes> AuthFlowGetChallenge(
      CallContext& ctx, const pb::Auth::FlowGetChallengeReq& req) override;
  Result<pb::Auth::LoginResult> AuthFlowVerify(CallContext& ctx, const pb::Auth::FlowVerifyReq& req) override;
  Result<pb::Auth::LoginResult> AuthFlowResume(CallContext& ctx, const pb::Auth::FlowResumeReq& req) override;
  Result<pb::Auth::FlowMfaSetupInitiateRes> AuthFlowMfaSetupInitiate(
      CallContext& ctx, const pb::Auth::FlowMfaSetupInitiateReq& req) override;
  Result<pb::Auth::LoginResult> AuthFlowMfaSetupConfirm(CallContext& ctx,
                                                        const pb::Auth::FlowMfaSetupConfirmReq& req) override;
  Result<pb::Auth::LoginResult> AuthFlowMfaVerify(CallContext& ctx,
                                                  const pb::Auth::FlowMfaVerifyReq& req) override;
  Result<pb::Auth::Tokens> AuthRefreshToken(CallContext& ctx, const pb::Auth::Tokens& req) override;
  Result<pb::Empty> AuthLogout(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::User> AuthGetCurrentUser(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Auth::PasswordFlowInitRes> AuthPasswordFlowInit(
      CallContext& ctx, const pb::Auth::PasswordFlowInitReq& req) override;
  Result<pb::Auth::PasswordFlowSendCodeRes> AuthPasswordFlowSendCode(
      CallContext& ctx, const pb::Auth::PasswordFlowSendCodeReq& req) override;
  Result<pb::Empty> AuthPasswordFlowVerify(CallContext& ctx,
                                           const pb::Auth::PasswordFlowVerifyReq& req) override;
  Result<pb::Empty> AuthPasswordFlowComplete(CallContext& ctx,
                                             const pb::Auth::PasswordFlowCompleteReq& req) override;
  Result<pb::Empty> AuthResetPassword(CallContext& ctx, const pb::Auth::ResetPassword& req) override;

  // Second factors, bindings and devices (account_handlers.cpp): bindings act on the
  // caller's own account; unbindings and devices on the own account or, for an
  // administrator, on the account the request names (resolveTargetAccount).
  Result<pb::Empty> AuthEnableUserMfa(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Empty> AuthDisableUserMfa(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Auth::TotpQrCode> AuthGenerateTotpQrCode(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Empty> AuthBindTotp(CallContext& ctx, const pb::Auth::BindTotp& req) override;
  Result<pb::Empty> AuthUnbindTotp(CallContext& ctx, const pb::User::ID& req) override;
  Result<pb::Empty> AuthBindEmail(CallContext& ctx, const pb::Auth::BindEmail& req) override;
  Result<pb::Empty> AuthUnbindEmail(CallContext& ctx, const pb::User::ID& req) override;
  Result<pb::Empty> AuthBindPhone(CallContext& ctx, const pb::Auth::BindPhone& req) override;
  Result<pb::Empty> AuthUnbindPhone(CallContext& ctx, const pb::User::ID& req) override;
  Result<pb::Empty> AuthBindWeChat(CallContext& ctx, const pb::Auth::BindWeChat& req) override;
  Result<pb::Empty> AuthUnbindWeChat(CallContext& ctx, const pb::User::ID& req) override;
  Result<pb::Empty> AuthBindAppleId(CallContext& ctx, const pb::Auth::BindApple& req) override;
  Result<pb::Empty> AuthUnbindAppleId(CallContext& ctx, const pb::User::ID& req) override;
  Result<pb::Empty> AuthBindGoogleId(CallContext& ctx, const pb::Auth::BindGoogle& req) override;
  Result<pb::Empty> AuthUnbindGoogleId(CallContext& ctx, const pb::User::ID& req) override;
  Result<pb::Auth::PasskeyChallenge> AuthGetPasskeyBindChallenge(CallContext& ctx,
                                                                 const pb::Auth::PasskeyDomain& req) override;
  Result<pb::Empty> AuthBindPasskey(CallContext& ctx, const pb::Auth::BindPasskey& req) override;
  Result<pb::Empty> AuthUnbindPasskey(CallContext& ctx, const pb::Auth::UnbindPasskey& req) override;
  Result<pb::Empty> DeviceUnbind(CallContext& ctx, const pb::Device::UnbindReq& req) override;
  Result<pb::Empty> DeviceRename(CallContext& ctx, const pb::Device::RenameReq& req) override;

  // Nodes and their interfaces (node_handlers.cpp). IPMI keys leave as kIpmiKeyMask;
  // an update sending the mask keeps the stored key.
  static constexpr std::string_view kIpmiKeyMask = "********";
  Result<pb::Node::List> GetNodesByIds(CallContext& ctx, const pb::Node::GetReq& req) override;
  Result<pb::Node::Infos> GetNodesOfNetwork(CallContext& ctx, const pb::Node::ListReq& req) override;
  Result<pb::Node::Infos> GetNodesOfNodeGroup(CallContext& ctx, const pb::NodeGroup::Id& req) override;
  Result<pb::Node::Infos> GetNodesWithoutNodeGroup(CallContext& ctx, const pb::Node::ListReq& req) override;
  Result<pb::Enrollment::NodeIdentity> CreateNode(CallContext& ctx, const pb::Node::Create& req) override;
  Result<pb::Empty> UpdateNode(CallContext& ctx, const pb::Node::Update& req) override;
  Result<pb::Empty> DeleteNode(CallContext& ctx, const pb::Node::Id& req) override;
  Result<pb::Empty> SetNodeServiceConfig(CallContext& ctx, const pb::Node::SetConfig& req) override;
  Result<pb::Empty> AddNodeInterface(CallContext& ctx, const pb::Node::NodeInfo::OperateInterface& req) override;
  Result<pb::Empty> UpdateNodeInterface(CallContext& ctx, const pb::Node::NodeInfo::OperateInterface& req) override;
  Result<pb::Empty> RemoveNodeInterface(CallContext& ctx, const pb::Node::NodeInfo::OperateInterface& req) override;

  // The network tree (network.cpp).
  Result<pb::Empty> ImportTopoFromFile(CallContext& ctx, const pb::NetworkTopo& req) override;
  Result<pb::NetworkTopo> ExportTopoFile(CallContext& ctx, const pb::Network_Id& req) override;
  Result<pb::Network::List> ListAvailableNetworks(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Network::Display> DisplayNetworks(CallContext& ctx, const pb::Network::GetReq& req) override;
  Result<pb::Network::TopoLists> GetNetworkTopo(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Network::Tiers> GetNetworkAvailableTiers(CallContext& ctx, const pb::Network_Id& req) override;
  Result<pb::Empty> CreateNetwork(CallContext& ctx, const pb::Network::Create& req) override;
  Result<pb::Empty> UpdateNetwork(CallContext& ctx, const pb::Network::Update& req) override;
  Result<pb::Empty> DeleteNetwork(CallContext& ctx, const pb::Network_Id& req) override;

  // Node groups (node_group.cpp). A change also needs "manage" on every node it
  // puts into the group.
  Result<pb::NodeGroup::List> GetNodeGroupsByIds(CallContext& ctx, const pb::NodeGroup::Ids& req) override;
  Result<pb::NodeGroup::Ids> ListNodeGroups(CallContext& ctx, const pb::NodeGroup::ListReq& req) override;
  Result<pb::Empty> CreateNodeGroup(CallContext& ctx, const pb::NodeGroup::Create& req) override;
  Result<pb::Empty> UpdateNodeGroup(CallContext& ctx, const pb::NodeGroup::Update& req) override;
  Result<pb::Empty> DeleteNodeGroup(CallContext& ctx, const pb::NodeGroup::Id& req) override;

  // Links, service lists, statistics and metrics (links_services.cpp).
  Result<pb::Link::List> GetLinksOfNode(CallContext& ctx, const pb::Node::Id& req) override;
  Result<pb::Empty> CreateLink(CallContext& ctx, const pb::Link::Create& req) override;
  Result<pb::Empty> UpdateLink(CallContext& ctx, const pb::Link::Update& req) override;
  Result<pb::Empty> DeleteLink(CallContext& ctx, const pb::Link::Id& req) override;
  Result<pb::Node::Service::Names> GetAllServices(CallContext& ctx, const pb::IncludeZerra& req) override;
  Result<pb::Node::Service::Names> GetServicesOfNetwork(CallContext& ctx, const pb::Network::Id& req) override;
  Result<pb::Node::Service::Names> GetServicesOfNodeGroup(CallContext& ctx, const pb::NodeGroup::Id& req) override;
  Result<pb::Node::Service::Names> GetServicesOfNode(CallContext& ctx, const pb::Node::Id& req) override;
  Result<pb::Network::Stats> GetStatsOfNetwork(CallContext& ctx, const pb::Network::Id& req) override;
  Result<pb::Node::Stats> GetStatsOfNodes(CallContext& ctx, const pb::Network::Id& req) override;
  Result<pb::Node::Service::Stats> GetStatsOfServices(CallContext& ctx,
                                                      const pb::Node::Service::Stats::GetReq& req) override;
  Result<pb::Node::Service::Metrics> GetMetricsOfService(CallContext& ctx,
                                                         const pb::Node::Service::Metrics::GetReq& req) override;
  // Users and user groups of the controller, for administrators (users.cpp).
  Result<pb::User::List> GetUsersByIDs(CallContext& ctx, const pb::User::GetReq& req) override;
  Result<pb::User::ServiceUsers> ListUsers(CallContext& ctx, const pb::Node::Service::Names& req) override;
  Result<pb::Empty> CreateUser(CallContext& ctx, const pb::User::Create& req) override;
  Result<pb::Empty> UpdateUser(CallContext& ctx, const pb::User::Update& req) override;
  Result<pb::Empty> DeleteUser(CallContext& ctx, const pb::User::ID& req) override;
  Result<pb::UserGroup::List> GetUserGroups(CallContext& ctx, const pb::UserGroup::GetReq& req) override;
  Result<pb::UserGroup::Names> ListUserGroups(CallContext& ctx, const pb::Empty& req) override;
  Result<pb::Empty> CreateUserGroup(CallContext& ctx, const pb::UserGroup::Create& req) override;
  Result<pb::Empty> UpdateUserGroup(CallContext& ctx, const pb::UserGroup::Update& req) override;
  Result<pb::Empty> DeleteUserGroup(CallContext& ctx, const pb::UserGroup::Name& req) override;
  Result<pb::Empty> AddUsersToGroup(CallContext& ctx, const pb::UserGroup::UserReq& req) override;
  Result<pb::Empty> RemoveUsersFromGroup(CallContext& ctx, const pb::UserGroup::UserReq& req) override;

  // Enrollment (enrollment.cpp). The token's text appears only in the mint's answer.
  Result<pb::Enrollment::Token> MintEnrollmentToken(CallContext& ctx, const pb::Enrollment::MintTokenReq& req) override;
  Result<pb::Enrollment::Script> FetchBootstrapScript(CallContext& ctx, const pb::Enrollment::ScriptReq& req) override;
  Result<pb::Enrollment::NodeIdentity> UnbindNode(CallContext& ctx, const pb::Enrollment::UnbindReq& req) override;
  Result<pb::Enrollment::Status> GetEnrollmentStatus(CallContext& ctx, const pb::Enrollment::StatusReq& req) override;
  Result<pb::Enrollment::TokenList> ListEnrollmentTokens(CallContext& ctx, const pb::Enrollment::ListReq& req) override;
  Result<pb::Empty> RevokeEnrollmentToken(CallContext& ctx, const pb::Enrollment::TokenId& req) override;
  // A profile caller with "manage" on the link and then on each end node of the
  // stored link, first end first.
  Result<structs::User> LinkManager(CallContext& ctx, const std::string& linkID);

  // Service commands on a scope (service_commands.cpp). Start, stop and reset answer
  // as soon as the commands are on their way; operations wait on the call's own
  // worker until every node of the scope is answered for, at most the service's
  // timeout, whether or not the client is still there.
  Result<pb::Empty> StartServiceOnNetwork(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> StartServiceOnNodeGroup(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> StartServiceOnNode(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> StopServiceOnNetwork(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> StopServiceOnNodeGroup(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> StopServiceOnNode(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> ResetServiceOnNetwork(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> ResetServiceOnNodeGroup(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Empty> ResetServiceOnNode(CallContext& ctx, const pb::Ops::GeneralReq& req) override;
  Result<pb::Ops::Responses> ApplyServiceOpsOnNetwork(CallContext& ctx, const pb::Ops::Request& req) override;
  Result<pb::Ops::Responses> ApplyServiceOpsOnNodeGroup(CallContext& ctx,
                                                        const pb::Ops::Request& req) override;
  Result<pb::Ops::Responses> ApplyServiceOpsOnNode(CallContext& ctx, const pb::Ops::Request& req) override;
  // Configuration operations of a node or a node group's members (config_ops.cpp):
  // stored first, then sent, and answered once per node like service operations.
  Result<pb::Ops::Responses> AddNodeConfigOps(CallContext& ctx, const pb::Node::SetConfigOp& req) override;
  Result<pb::Ops::Responses> UpdateNodeConfigOp(CallContext& ctx, const pb::Node::SetConfigOp& req) override;
  Result<pb::Ops::Responses> RemoveNodeConfigOps(CallContext& ctx, const pb::Node::SetConfigOp& req) override;
  Result<pb::Ops::Responses> AddNodeGroupConfigOps(CallContext& ctx,
                                                   const pb::NodeGroup::SetConfigOp& req) override;
  Result<pb::Ops::Responses> UpdateNodeGroupConfigOp(CallContext& ctx,
                                                     const pb::NodeGroup::SetConfigOp& req) override;
  Result<pb::Ops::Responses> RemoveNodeGroupConfigOps(CallContext& ctx,
                                                      const pb::NodeGroup::SetConfigOp& req) override;
  // Every record of the queue in arrival order, blocking until it is closed.
  static pb::Ops::Responses opsResponsesToProto(const capi::ReplyQueue& replies);
  // The record's time in the local zone as RFC 3339 with the fraction's trailing
  // zeros dropped; the errors as their texts, empty when there is none.
  static pb::Ops::Response opsResponseToProto(const capi::OpsResponse& answer);

  // Caller classes. Errors of resolution and of the checks pass unchanged.
  // Token class: `ID`, `Username` and the token's device.
  Result<CallerDevice> TokenCaller(CallContext& ctx);
  // Profile class: the caller with profile, groups and access rules.
  Result<structs::User> ProfileCaller(CallContext& ctx);
  // Administrator class: a token caller that administers the controller.
  Result<CallerDevice> AdminCaller(CallContext& ctx);
  // Own-or-administrator class: the caller's own account id (lower-case text) for
  // an empty target or the same text, else `target` unchanged for an administrator.
  Result<std::string> resolveTargetAccount(CallContext& ctx, const std::string& target);
  // Item-right class: a profile caller allowed one of `operations` on the item.
  Result<structs::User> ItemRightCaller(CallContext& ctx, int itemType, const std::string& itemID,
                                        const std::vector<std::string>& operations);
  // List-filter class: the ids of `itemIDs` the caller may view or manage, in
  // the order given; none is a refusal.
  Result<std::vector<std::string>> ListFilter(CallContext& ctx, int itemType,
                                              const std::vector<std::string>& itemIDs);

  // Record-to-message converters (converters.cpp). Pure copies: no record is
  // changed and nothing outlives the call. Records are published snapshots, so no
  // node lock is taken and no node or service is ever left out. Only the node
  // converters ask the core (groups, enrollment state). Lists are sorted by
  // name or ID in byte order where noted, else they keep the records' order.
  using NodePtr = std::shared_ptr<const structs::Node>;
  using NodeMap = std::map<std::string, NodePtr>;
  using NetworkMap = std::map<std::string, std::shared_ptr<const structs::Network>>;
  using NodeGroupPtr = std::shared_ptr<const structs::NodeGroup>;
  using GroupsOfNode = std::map<std::string, NodeGroupPtr>;  // service -> the node's group

  static pb::User::List usersToProtoUserList(const std::vector<structs::User>& users);
  static pb::User userToProtoUser(const structs::User& user);
  static pb::UserGroup::List groupsToProtoUserGroupList(const std::vector<structs::UserGroup>& groups);
  static pb::UserGroup groupToProtoUserGroup(const structs::UserGroup& group);
  static pb::UserGroup::Access accessToProtoAccess(const structs::Access& access);
  // Sorted by group name.
  static pb::NodeGroup::List groupsToProtoNodeGroups(const std::vector<NodeGroupPtr>& groups);
  static pb::NodeGroup groupToProtoNodeGroup(const structs::NodeGroup& group);
  // The topmost visible networks sorted by name, each with the visible networks
  // below it in sub-network order.
  static pb::Network::List networksToProtoAvailableNetworks(const NetworkMap& tops, const NetworkMap& all);
  static pb::Network::List::Topo networkToProtoAvailableNetwork(const structs::Network& network,
                                                                const NetworkMap& all);
  // `nodeLists`: network id (empty: the top level) -> the node ids shown in it;
  // each list comes out sorted by node name, links by ID.
  static pb::Network::Display networkToDisplayNetwork(
      const NetworkMap& networks, const std::map<std::string, std::vector<std::string>>& nodeLists,
      const NodeMap& nodes, const std::vector<structs::LinkDisplay>& links,
      const std::vector<std::string>& tiers);
  // None for an id not in `networks`.
  static std::optional<pb::Network> generateProtoNetwork(const std::string& networkID,
                                                         const NetworkMap& networks, const NodeMap& nodes);
  // Nodes sorted by name, links by ID, and the group configuration of each node in a group.
  pb::Node::List nodesToProtoNodes(const NodeMap& nodes, const std::vector<structs::LinkDisplay>& links);
  static std::map<std::string, pb::Node::Display> nodesToProtoNodeDisplays(const NodeMap& nodes);
  pb::Node nodeToProtoNode(const structs::Node& node, const GroupsOfNode& groups);
  // Sorted by node name.
  static pb::Node::Infos nodesToProtoNodeInfos(const std::vector<NodePtr>& nodes);
  // The REST JSON of nodesToProtoNodeInfos(nodes), byte for byte: each record's part
  // is printed once, by its first reader, and kept with the record.
  static std::string printedNodeInfos(const std::vector<NodePtr>& nodes);
  static pb::Node::Info nodeToProtoNodeInfo(const structs::Node& node);
  // "zerra.node.type_not_supported" for any number but 1 to 8.
  static Result<std::string> protoNodeTypeToNodeType(pb::Node::Type type);
  // TYPE_UNKNOWN for any text but the eight, compared whole and case-sensitively.
  static pb::Node::Type nodeTypeToProtoNodeType(std::string_view type);
  static pb::Node::ServiceNode serviceNodeToProtoServiceNode(
      const std::optional<structs::ServiceNode>& live,
      const std::map<std::string, structs::NodeService>& services, const GroupsOfNode& groups);
  static pb::Location locationToProtoLocation(const structs::Location& location);
  // The stored form of a location message: coordinates always, also when all three are 0.
  static structs::Location protoLocationToLocation(const pb::Location& location);
  static pb::Node::NodeInfo infoToProtoNodeInfo(const structs::Info& info);
  // Sorted by ID.
  static pb::Link::List linksToProtoLinks(const std::vector<structs::LinkDisplay>& links);
  static pb::Link linkToProtoLink(const structs::LinkDisplay& link);

 protected:
  // A core operation on a scope: the service, the scope and its target IDs.
  using ScopeCommand =
      std::function<Err(const std::string&, commonapi::ServiceScope, const std::vector<std::string>&)>;
  // The profile caller with "manage" on the scope's target `id`: a network for
  // scopes 1 and 2, a node group for 3, a node for 4.
  Result<structs::User> ScopeManager(CallContext& ctx, commonapi::ServiceScope scope, const std::string& id);
  Result<pb::Empty> configService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                  commonapi::ServiceScope scope, const ScopeCommand& command);
  Result<pb::Empty> startService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                 commonapi::ServiceScope scope);
  Result<pb::Empty> stopService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                commonapi::ServiceScope scope);
  Result<pb::Empty> resetService(CallContext& ctx, const pb::Ops::GeneralReq& req,
                                 commonapi::ServiceScope scope);
  Result<pb::Ops::Responses> applyServiceOps(CallContext& ctx, const pb::Ops::Request& req,
                                             commonapi::ServiceScope scope);
  // The checks of the configuration-operation handlers: "manage" on the node or
  // group, a parameter list, and for a group its record.
  Err NodeOpsChecks(CallContext& ctx, const pb::Node::SetConfigOp& req);
  Result<NodeGroupPtr> GroupOpsTarget(CallContext& ctx, const pb::NodeGroup::SetConfigOp& req);

  ManagementBackend& server() { return *server_; }
  config::ConfState& conf() { return conf_; }
  // "manage" on each node of `nodeIDs` not in `except`, in list order; the first refusal.
  Err CanManageNodes(const structs::User& caller, const std::vector<std::string>& nodeIDs,
                     const std::vector<std::string>& except = {});

 private:
  std::shared_ptr<ManagementBackend> server_;
  config::ConfState& conf_;
};

}  // namespace zerra::grpcapi
