// The seam over ZERRAServer.
#include "controller/api/grpc/backend.h"
#include "controller/server/server.h"

namespace zerra::grpcapi {
namespace {

// Adapts one ZERRAServer to the ManagementBackend interface, so that callers depend on the
// interface and not on the server class. NewServerBackend at the end wraps the server and hands
// the object out under its base type. A call then passes straight to server_, and its value or
// error comes back as the server gave it, save for a few methods that repack arguments or results.
// The object holds no state but that pointer, takes no lock and checks no rights, so such steps
// belong to the caller or the server.
class ServerBackend final : public ManagementBackend {
 public:
  // Shares ownership, so the server lives at least as long as the backend. The pointer is stored
  // without a null test and the methods dereference it directly, so it has to be non-null here.
  explicit ServerBackend(std::shared_ptr<server::ZERRAServer> server) : server_(std::move(server)) {}

  // Resolves the call to both a user and a device ID, the two things Logout needs;
  // GetCallerByToken yields the user alone. The server's result is rebuilt as CallerDevice member
  // by member, so a new member has to be carried over by hand.
  Result<CallerDevice> GetCallerWithDeviceID(CallContext& ctx) override {
    auto caller = server_->GetCallerWithDeviceID(ctx);
    // The value is there only on success, so the error has to leave before caller->User is read.
    if (!caller) return Fail(caller.error());
    return CallerDevice{.User = std::move(caller->User), .DeviceID = std::move(caller->DeviceID)};
  }
  Result<structs::User> GetCallerByToken(CallContext& ctx) override { return server_->GetCallerByToken(ctx); }

  // The answer is a plain bool with no room for an error, so trouble in the lookup can reach the
  // caller just as true or false.
  bool IsUserAdmin(const uuid::UUID& accountID) override { return server_->IsUserAdmin(accountID); }
  // An empty Err means the user may do the operations; a set one is the refusal to send back, as
  // ScopeManager does. Mind the sense: the name reads like a question, yet a result that tests
  // true means no.
  Err CanUserOperateItem(const structs::User& user, int itemType, const std::string& itemID,
                         const std::vector<std::string>& operations) override {
    return server_->CanUserOperateItem(user, itemType, itemID, operations);
  }
  // Returns IDs and no error, unlike CanUserOperateItem, which gives one verdict on one item.
  // There is a single itemType for the whole list, so items of different types need separate
  // calls.
  std::vector<std::string> GetUserAuthedItems(const structs::User& user, int itemType,
                                              const std::vector<std::string>& itemIDs,
                                              const std::vector<std::string>& operations) override {
    return server_->GetUserAuthedItems(user, itemType, itemIDs, operations);
  }

  // Nothing in this class releases the lock on return, so a successful Lock needs its Unlock on
  // every path out, including the failing ones. Keep the returned string, since Unlock asks for a
  // key beside the name.
  Result<std::string> Lock(std::string_view name) override { return server_->Lock(name); }
  // Returns nothing, so the caller gets no word on whether the name and key matched a held lock.
  void Unlock(std::string_view name, std::string_view key) override { server_->Unlock(name, key); }

  // Built anew on each call from the server's ServiceMap, so the result is a snapshot that does
  // not follow later changes. With three entries, where a has a Controller, b is a null pointer
  // and c has no Controller, the result holds a alone with its Version.
  ServiceVersions Services() override {
    ServiceVersions out;
    // The range-for keeps the result of Items() alive until the loop ends even if it is a
    // temporary, so name and service stay valid.
    for (const auto& [name, service] : server_->ServiceMap.Items())
      if (service && service->Controller) out.emplace(name, service->Version);
    return out;
  }

  // The Result keeps failure apart from an empty list, so test it before reading the nodes. The
  // two lookups that follow obey the same rule.
  Result<std::vector<NodePtr>> GetNodesOfNetwork(const std::string& networkID, bool includeSub) override {
    return server_->GetNodesOfNetwork(networkID, includeSub);
  }
  Result<std::vector<NodePtr>> GetNodesInNodeGroup(const std::string& nodeGroupID) override {
    return server_->GetNodesInNodeGroup(nodeGroupID);
  }
  Result<std::vector<NodePtr>> GetNodesWithoutNodeGroup(const std::string& networkID,
                                                        const std::string& service) override {
    return server_->GetNodesWithoutNodeGroup(networkID, service);
  }
  // Has no error channel, unlike the lookups above: an ID that was not found can show only in the
  // contents of the answer.
  NodesWithLinks GetNodesByIds(const std::vector<std::string>& nodeIDs, bool includeLinks) override {
    auto found = server_->GetNodesByIds(nodeIDs, includeLinks);
    // Repacks the server's answer as the interface's own type. found is a local that ends here, so
    // both parts are moved instead of copied.
    return NodesWithLinks{.nodes = std::move(found.nodes), .links = std::move(found.links)};
  }
  // Unpacks NodeFields into the server's positional parameters. networkID sits between Description
  // and Managed, a place UpdateNode does not have, so the two argument lists cannot be copied from
  // one another. needLock is left for the server to act on.
  Result<NodePtr> CreateNode(const NodeFields& f, const std::string& networkID,
                             const std::map<std::string, structs::Interface>& interfaces,
                             const std::map<std::string, std::string>& meta, bool needLock) override {
    return server_->CreateNode(f.Name, f.Type, f.Description, networkID, f.Managed, f.Location, f.Ipmi,
                               f.Management, f.DeviceInfo, interfaces, meta, needLock);
  }
  // Takes no network, interfaces or meta, so this call cannot change them; interfaces have their
  // own methods below. updateServices travels beside serviceNames, so an empty list by itself does
  // not say whether services are to be touched. A new NodeFields member reaches the server only
  // once it is added to this argument list and to CreateNode's.
  Err UpdateNode(const std::string& nodeID, const NodeFields& f, const std::vector<std::string>& serviceNames,
                 bool updateServices) override {
    return server_->UpdateNode(nodeID, f.Name, f.Type, f.Description, f.Managed, f.Location, f.Ipmi,
                               f.Management, f.DeviceInfo, serviceNames, updateServices);
  }
  Err DeleteNode(const std::string& nodeID) override { return server_->DeleteNode(nodeID); }
  Err AddNodeInterface(const std::string& nodeID, const std::string& name,
                       const structs::Interface& newInterface) override {
    return server_->AddNodeInterface(nodeID, name, newInterface);
  }
  // Both names are plain strings, so swapping them compiles and asks for the opposite rename.
  Err UpdateNodeInterface(const std::string& nodeID, const std::string& oldName, const std::string& newName,
                          const structs::Interface& newInterface) override {
    return server_->UpdateNodeInterface(nodeID, oldName, newName, newInterface);
  }
  Err RemoveNodeInterface(const std::string& nodeID, const std::string& name) override {
    return server_->RemoveNodeInterface(nodeID, name);
  }
  // config is opaque at this level: it is neither parsed nor checked before the server gets it.
  Err SetNodeServiceConfig(const std::string& nodeID, const std::string& serviceName,
                           const std::string& config) override {
    return server_->SetNodeServiceConfig(nodeID, serviceName, config);
  }
  // Receives the outcome as err, so failed actions can be recorded as well as successful ones;
  // pass an empty Err for success. The void return gives the caller no sign of whether the record
  // was written.
  void AuditEnrollment(const std::string& action, const std::string& actor, const std::string& nodeID,
                       const std::string& detail, const Err& err) override {
    server_->AuditEnrollment(action, actor, nodeID, detail, err);
  }

  // Loading and exporting are not symmetric: loading takes a whole Topo with no network ID, while
  // exporting is asked for one network.
  Err LoadTopoNetworks(const structs::Topo& topo) override { return server_->LoadTopoNetworks(topo); }
  Result<structs::Topo> ExportTopoNetwork(const std::string& networkID) override {
    return server_->ExportTopoNetwork(networkID);
  }
  // Takes the user instead of a network ID and returns no Result, so there is no error to test.
  // GetNetworkTopo has the same shape.
  server::AvailableNetworks GetAvailableNetwork(const structs::User& caller) override {
    return server_->GetAvailableNetwork(caller);
  }
  server::NetworkTopo GetNetworkTopo(const structs::User& caller) override {
    return server_->GetNetworkTopo(caller);
  }
  Result<server::DisplayedTopo> GetNetworkByID(const std::string& networkID,
                                               const std::string& tier) override {
    return server_->GetNetworkByID(networkID, tier);
  }
  Result<server::NetworkAvailableTiers> GetNetworkAvailableTiers(const std::string& networkID) override {
    return server_->GetNetworkAvailableTiers(networkID);
  }
  // The new network comes back as a pointer to const: a caller can read it, but changes have to go
  // through UpdateNetwork.
  Result<std::shared_ptr<const structs::Network>> CreateNetwork(
      const std::string& name, const std::string& desc, const std::vector<std::string>& tiers,
      const std::string& parentID, const std::optional<structs::Location>& location, bool needLock) override {
    return server_->CreateNetwork(name, desc, tiers, parentID, location, needLock);
  }
  // There is no parentID, so this call cannot move a network under another parent. An absent
  // location and a default Location reach the server as different values, so pass std::nullopt
  // when none is meant.
  Err UpdateNetwork(const std::string& networkID, const std::string& name, const std::string& desc,
                    const std::vector<std::string>& tiers,
                    const std::optional<structs::Location>& location) override {
    return server_->UpdateNetwork(networkID, name, desc, tiers, location);
  }
  Err DeleteNetwork(const std::string& networkID) override { return server_->DeleteNetwork(networkID); }

  // Takes whole nodes instead of IDs, so they have to be looked up first. They are pointers to
  // const and are only read.
  server::NodeGroupsOfNodes GetNodeGroupIDsAndConfigsUnderNodeBatch(
      const std::map<std::string, std::shared_ptr<const structs::Node>>& nodes) override {
    return server_->GetNodeGroupIDsAndConfigsUnderNodeBatch(nodes);
  }
  commonapi::EnrollmentState NodeEnrollmentState(const structs::Node& node) override {
    return server_->NodeEnrollmentState(node);
  }

  // A missing group can show only in the pointer, as there is no error beside it, so test it
  // before use.
  NodeGroupPtr GetNodeGroupByID(const std::string& groupID) override {
    return server_->GetNodeGroupByID(groupID);
  }
  std::vector<NodeGroupPtr> GetNodeGroupsByIDs(const std::vector<std::string>& ids) override {
    return server_->GetNodeGroupsByIDs(ids);
  }
  std::vector<std::string> ListNodeGroupsOfServices(const std::string& networkID,
                                                    const std::string& service) override {
    return server_->ListNodeGroupsOfServices(networkID, service);
  }
  // The network, service and meta are given here and are not among UpdateNodeGroup's parameters,
  // so a later update cannot reach them. The six strings in a row would compile in any order.
  Err CreateNodeGroup(const std::string& name, const std::string& networkID, const std::string& remark,
                      const std::string& service, const std::string& config, const std::string& meta,
                      const std::vector<std::string>& nodeIDs) override {
    return server_->CreateNodeGroup(name, networkID, remark, service, config, meta, nodeIDs);
  }
  // This class has no separate calls to add or remove single nodes of a group, so changes in
  // membership go through nodeIDs here.
  Err UpdateNodeGroup(const std::string& groupID, const std::string& name, const std::string& remark,
                      const std::string& config, const std::vector<std::string>& nodeIDs) override {
    return server_->UpdateNodeGroup(groupID, name, remark, config, nodeIDs);
  }
  Err DeleteNodeGroup(const std::string& groupID) override { return server_->DeleteNodeGroup(groupID); }

  Result<std::vector<structs::LinkDisplay>> GetLinksOfNode(const std::string& nodeID) override {
    return server_->GetLinksOfNode(nodeID);
  }
  // The server's method is spelled with a small g, unlike the interface's.
  std::shared_ptr<const structs::Link> GetLinkByID(const std::string& linkID) override {
    return server_->getLinkByID(linkID);
  }
  // The server's result carries the created link, while the interface promises an Err alone, so
  // the link is dropped. A caller who needs it has to look it up afterwards, for example through
  // GetLinksOfNode.
  Err CreateLink(const std::string& fromNode, const std::string& fromInterface, const std::string& toNode,
                 const std::string& toInterface, const std::string& desc, int64_t bandwidth) override {
    auto link = server_->CreateLink(fromNode, fromInterface, toNode, toInterface, desc, bandwidth);
    // The two types test in opposite senses: a true Result is success, a true Err is failure.
    // Success is therefore turned into an empty Err, which tests false.
    return link ? Err() : link.error();
  }
  // Both ends are passed in full, so an update names all four end strings even when one changes.
  // After linkID the order is the same as in CreateLink.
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
  // services is a set, so repeated names collapse before the server sees them: a, b, a arrives as
  // a, b.
  Result<server::ServiceStats> GetServiceStatsUnderNetwork(const std::string& networkID,
                                                           const std::set<std::string>& services) override {
    return server_->GetServiceStatsUnderNetwork(networkID, services);
  }
  Result<std::map<std::string, std::string>> GetServiceMetrics(const std::string& serviceName,
                                                               const std::string& networkID) override {
    return server_->GetServiceMetrics(serviceName, networkID);
  }

  Result<std::vector<structs::User>> GetUsersByIDs(const std::string& service,
                                                   const std::vector<uuid::UUID>& ids) override {
    return server_->GetUsersByIDs(service, ids);
  }
  Result<server::UserLists> ListUsers(const std::vector<std::string>& services) override {
    return server_->ListUsers(services);
  }
  // All five parameters are strings, so a swap would compile; keep the order the same in the
  // signature and the call when editing.
  Err CreateUser(const std::string& username, const std::string& password, const std::string& email,
                 const std::string& countryCode, const std::string& number) override {
    return server_->CreateUser(username, password, email, countryCode, number);
  }
  // Covers contact data only. Passwords go through ResetPassword or the AuthPasswordFlow methods.
  Err UpdateUser(const uuid::UUID& accountID, const std::string& email, const std::string& countryCode,
                 const std::string& number) override {
    return server_->UpdateUser(accountID, email, countryCode, number);
  }
  Err DeleteUser(const uuid::UUID& accountID) override { return server_->DeleteUser(accountID); }
  Result<structs::UserGroup> GetUserGroupByName(const std::string& groupName, bool needAccess) override {
    return server_->GetUserGroupByName(groupName, needAccess);
  }
  // Reads the limit from the server's options and enforces nothing; the handler has to compare the
  // number of names in its request with it.
  size_t MaxUserGroupNamesPerCall() override { return server_->options().MaxUserGroupNamesPerCall; }
  Result<std::map<int, std::vector<std::string>>> ListUserGroups() override {
    return server_->ListUserGroups();
  }
  Err CreateUserGroup(const std::string& groupName, const std::string& remark,
                      const std::vector<std::string>& networkIDs,
                      const std::vector<std::string>& operations) override {
    return server_->CreateUserGroup(groupName, remark, networkIDs, operations);
  }
  Err UpdateUserGroup(const std::string& groupName, const std::string& remark,
                      const std::vector<std::string>& networkIDs,
                      const std::vector<std::string>& operations) override {
    return server_->UpdateUserGroup(groupName, remark, networkIDs, operations);
  }
  Err DeleteUserGroup(const std::string& groupName) override { return server_->DeleteUserGroup(groupName); }
  Err AddUsersToUserGroup(const std::string& groupName, const std::vector<uuid::UUID>& accountIDs) override {
    return server_->AddUsersToUserGroup(groupName, accountIDs);
  }
  // Passes on who is asking as well, which AddUsersToUserGroup does not, so the server can take
  // the caller into account.
  Err RemoveUsersFromUserGroup(const uuid::UUID& callerID, const std::string& groupName,
                               const std::vector<uuid::UUID>& accountIDs) override {
    return server_->RemoveUsersFromUserGroup(callerID, groupName, accountIDs);
  }

  Result<std::vector<iamdriver::structs::CredentialMethod>> AuthListLoginMethods() override {
    return server_->AuthListLoginMethods();
  }
  iamdriver::structs::CountryCodes AuthListPhoneCountries() override {
    return server_->AuthListPhoneCountries();
  }
  Result<server::CodeSendAnswer> PhoneSendCode(const std::string& countryCode, const std::string& number,
                                               bool sendOnlyWhenExists) override {
    return server_->PhoneSendCode(countryCode, number, sendOnlyWhenExists);
  }
  Result<server::CodeSendAnswer> EmailSendCode(const std::string& email, bool sendOnlyWhenExists) override {
    return server_->EmailSendCode(email, sendOnlyWhenExists);
  }
  // No flow state is kept in this class, so later steps name their flow by flowToken. device and
  // phone are raw pointers forwarded without being read: the caller keeps ownership and has to
  // keep them alive during the call, and a null reaches the server as it is.
  Result<iamdriver::structs::AuthFlowStart> AuthFlowInit(const iamdriver::structs::DeviceInfo* device,
                                                         const iamdriver::structs::CredentialMethod& method,
                                                         const std::string& username,
                                                         const iamdriver::structs::Phone* phone,
                                                         const std::string& email) override {
    return server_->AuthFlowInit(device, method, username, phone, email);
  }
  Result<server::ChallengeAnswer> AuthFlowGetChallenge(const std::string& flowToken,
                                                       const iamdriver::structs::MfaType& mfaMethod,
                                                       const std::string& domain) override {
    return server_->AuthFlowGetChallenge(flowToken, mfaMethod, domain);
  }
  // One method serves several kinds of login, so it has a slot for each kind of proof. All eight
  // parameters are strings, so a misplaced one compiles and sends, say, an Apple token as a Google
  // one.
  Result<server::LoginResult> AuthFlowVerify(const std::string& flowToken, const std::string& password,
                                             const std::string& code, const std::string& weChatAppID,
                                             const std::string& weChatCode, const std::string& appleIDToken,
                                             const std::string& googleIDToken,
                                             const std::string& data) override {
    return server_->AuthFlowVerify(flowToken, password, code, weChatAppID, weChatCode, appleIDToken,
                                   googleIDToken, data);
  }
  // Takes an access token where the neighbouring steps take a flowToken; both are strings, so the
  // compiler will not catch a mix-up.
  Result<server::LoginResult> AuthFlowResume(const std::string& accessToken) override {
    return server_->AuthFlowResume(accessToken);
  }
  // First half of a pair: this call names the method and its phone or email, and
  // AuthFlowMfaSetupConfirm brings the code under the same flowToken. phone follows the pointer
  // rules of AuthFlowInit.
  Result<server::MfaSetupAnswer> AuthFlowMfaSetupInitiate(const std::string& flowToken,
                                                          const iamdriver::structs::MfaType& method,
                                                          const iamdriver::structs::Phone* phone,
                                                          const std::string& email) override {
    return server_->AuthFlowMfaSetupInitiate(flowToken, method, phone, email);
  }
  Result<server::LoginResult> AuthFlowMfaSetupConfirm(const std::string& flowToken,
                                                      const std::string& code) override {
    return server_->AuthFlowMfaSetupConfirm(flowToken, code);
  }
  Result<server::LoginResult> AuthFlowMfaVerify(const std::string& flowToken,
                                                const std::string& code) override {
    return server_->AuthFlowMfaVerify(flowToken, code);
  }
  Result<iamdriver::structs::TokenSet> TokenRefresh(const std::string& oldAccessToken,
                                                    const std::string& refreshToken) override {
    return server_->TokenRefresh(oldAccessToken, refreshToken);
  }
  // accountID is a uuid::UUID here, while AuthPasswordFlowInit and the bind and unbind methods
  // take it as a string, so a caller going from one to the other has to convert.
  Err Logout(const uuid::UUID& accountID, const std::string& deviceID) override {
    return server_->Logout(accountID, deviceID);
  }
  // Starts a second token-based flow, separate from login. AuthPasswordFlowComplete takes just the
  // token and the new password, so the code or old password has to be given to
  // AuthPasswordFlowVerify beforehand.
  Result<iamdriver::structs::PasswordFlowStart> AuthPasswordFlowInit(const std::string& accountID,
                                                                     const std::string& username,
                                                                     const std::string& email,
                                                                     const std::string& countryCode,
                                                                     const std::string& number) override {
    return server_->AuthPasswordFlowInit(accountID, username, email, countryCode, number);
  }
  Result<server::CodeSendAnswer> AuthPasswordFlowSendCode(
      const std::string& flowToken, const iamdriver::structs::PasswordVerifyMethod& method) override {
    return server_->AuthPasswordFlowSendCode(flowToken, method);
  }
  Err AuthPasswordFlowVerify(const std::string& flowToken, const std::string& code,
                             const std::string& oldPassword) override {
    return server_->AuthPasswordFlowVerify(flowToken, code, oldPassword);
  }
  Err AuthPasswordFlowComplete(const std::string& flowToken, const std::string& newPassword) override {
    return server_->AuthPasswordFlowComplete(flowToken, newPassword);
  }
  // Works from an account ID alone, with no flowToken, code or old password. Whether the caller
  // may do so has to be settled before the call.
  Err ResetPassword(const uuid::UUID& accountID, const std::string& newPassword) override {
    return server_->ResetPassword(accountID, newPassword);
  }
  // scope tells what kind of IDs scopeList holds: networks, node groups or nodes. The list allows
  // several, though the handlers in service_commands.cpp pass one. StopService and ResetService
  // take the same arguments.
  Err StartService(const std::string& serviceName, commonapi::ServiceScope scope,
                   const std::vector<std::string>& scopeList) override {
    return server_->StartService(serviceName, scope, scopeList);
  }
  Err StopService(const std::string& serviceName, commonapi::ServiceScope scope,
                  const std::vector<std::string>& scopeList) override {
    return server_->StopService(serviceName, scope, scopeList);
  }
  Err ResetService(const std::string& serviceName, commonapi::ServiceScope scope,
                   const std::vector<std::string>& scopeList) override {
    return server_->ResetService(serviceName, scope, scopeList);
  }
  // Success means that a reply queue came back, not that the nodes succeeded; their own errors are
  // inside the answers read from it.
  Result<capi::ReplyQueue> ApplyServiceOps(const std::string& serviceName, commonapi::ServiceScope scope,
                                           const std::vector<std::string>& scopeList,
                                           const std::string& command, const std::string& params) override {
    return server_->ApplyServiceOps(serviceName, scope, scopeList, command, params);
  }

  // The node forms name the service on each call. The node group forms do not, as a group is given
  // its service in CreateNodeGroup.
  Result<capi::ReplyQueue> AddConfigOpsToNode(const std::string& serviceName, const std::string& nodeID,
                                              const std::vector<std::string>& configParams) override {
    return server_->AddConfigOpsToNode(serviceName, nodeID, configParams);
  }
  // Changes one operation, found by configOpID, while adding and deleting take lists.
  Result<capi::ReplyQueue> UpdateNodeConfigOp(const std::string& serviceName, const std::string& nodeID,
                                              const std::string& configOpID,
                                              const std::string& newParam) override {
    return server_->UpdateNodeConfigOp(serviceName, nodeID, configOpID, newParam);
  }
  Result<capi::ReplyQueue> DeleteConfigOpsFromNode(const std::string& serviceName, const std::string& nodeID,
                                                   const std::vector<std::string>& configOpIDs) override {
    return server_->DeleteConfigOpsFromNode(serviceName, nodeID, configOpIDs);
  }
  Result<capi::ReplyQueue> AddConfigOpsToNodeGroup(const std::string& nodeGroupID,
                                                   const std::vector<std::string>& configParams) override {
    return server_->AddConfigOpsToNodeGroup(nodeGroupID, configParams);
  }
  Result<capi::ReplyQueue> UpdateNodeGroupConfigOp(const std::string& nodeGroupID,
                                                   const std::string& configOpID,
                                                   const std::string& newParam) override {
    return server_->UpdateNodeGroupConfigOp(nodeGroupID, configOpID, newParam);
  }
  Result<capi::ReplyQueue> DeleteConfigOpsFromNodeGroup(
      const std::string& nodeGroupID, const std::vector<std::string>& configOpIDs) override {
    return server_->DeleteConfigOpsFromNodeGroup(nodeGroupID, configOpIDs);
  }
  Result<server::MintedToken> MintEnrollmentToken(const std::string& nodeID, Duration ttl,
                                                  const std::string& label) override {
    return server_->MintEnrollmentToken(nodeID, ttl, label);
  }
  // Takes the token itself, while FindNodeByTokenID, GetEnrollmentStatus and RevokeEnrollmentToken
  // take its tokenID. Both are strings, so keep them apart by name.
  Result<server::BootstrapScript> RenderBootstrapScript(const std::string& token) override {
    return server_->RenderBootstrapScript(token);
  }
  Result<NodePtr> UnbindNode(const std::string& nodeID, const std::string& reason) override {
    return server_->UnbindNode(nodeID, reason);
  }
  NodePtr FindNodeByTokenID(const std::string& tokenID) override { return server_->FindNodeByTokenID(tokenID); }
  // nodeID comes first here but second in ListEnrollmentTokens, where the network leads.
  Result<server::EnrollmentStatus> GetEnrollmentStatus(const std::string& nodeID,
                                                       const std::string& tokenID) override {
    return server_->GetEnrollmentStatus(nodeID, tokenID);
  }
  std::vector<server::EnrollmentTokenInfo> ListEnrollmentTokens(const std::string& networkID,
                                                                const std::string& nodeID) override {
    return server_->ListEnrollmentTokens(networkID, nodeID);
  }
  Err RevokeEnrollmentToken(const std::string& tokenID) override {
    return server_->RevokeEnrollmentToken(tokenID);
  }

  // The methods from here to AuthUnbindPasskey hand back the server's Err, apart from two that
  // also yield data: the TOTP QR code and the passkey challenge.
  Err AuthEnableMFA(const std::string& accountID) override {
    return server_->AuthEnableMFA(accountID);
  }
  Err AuthDisableMFA(const std::string& accountID) override {
    return server_->AuthDisableMFA(accountID);
  }
  // Comes before AuthBindTotp: in usual TOTP practice the user scans the QR code, and a code from
  // their app then proves that the secret was taken over.
  Result<server::TotpQrCode> AuthGenerateTotpQrCode(const std::string& accountID) override {
    return server_->AuthGenerateTotpQrCode(accountID);
  }
  Err AuthBindTotp(const std::string& accountID, const std::string& code) override {
    return server_->AuthBindTotp(accountID, code);
  }
  Err AuthUnbindTotp(const std::string& accountID) override {
    return server_->AuthUnbindTotp(accountID);
  }
  Err AuthBindEmail(const std::string& accountID, const std::string& email, const std::string& code) override {
    return server_->AuthBindEmail(accountID, email, code);
  }
  Err AuthUnbindEmail(const std::string& accountID) override {
    return server_->AuthUnbindEmail(accountID);
  }
  Err AuthBindPhone(const std::string& accountID, const std::string& countryCode, const std::string& number, const std::string& code) override {
    return server_->AuthBindPhone(accountID, countryCode, number, code);
  }
  Err AuthUnbindPhone(const std::string& accountID) override {
    return server_->AuthUnbindPhone(accountID);
  }
  Err AuthBindWeChat(const std::string& accountID, const std::string& appID, const std::string& code) override {
    return server_->AuthBindWeChat(accountID, appID, code);
  }
  Err AuthUnbindWeChat(const std::string& accountID) override {
    return server_->AuthUnbindWeChat(accountID);
  }
  Err AuthBindApple(const std::string& accountID, const std::string& idToken) override {
    return server_->AuthBindApple(accountID, idToken);
  }
  Err AuthUnbindApple(const std::string& accountID) override {
    return server_->AuthUnbindApple(accountID);
  }
  Err AuthBindGoogle(const std::string& accountID, const std::string& idToken) override {
    return server_->AuthBindGoogle(accountID, idToken);
  }
  Err AuthUnbindGoogle(const std::string& accountID) override {
    return server_->AuthUnbindGoogle(accountID);
  }
  // domain comes first and accountID second, the reverse of AuthBindPasskey, which starts with the
  // account. Both are strings, so crossing them compiles.
  Result<iamdriver::structs::PasskeyChallenge> AuthGetPasskeyBindChallenge(const std::string& domain, const std::string& accountID) override {
    return server_->AuthGetPasskeyBindChallenge(domain, accountID);
  }
  // In WebAuthn the answer is checked against the challenge that was issued, so
  // AuthGetPasskeyBindChallenge has to come first, for the same domain.
  Err AuthBindPasskey(const std::string& accountID, const std::string& deviceID, const std::string& domain, const std::string& sessionID, const std::string& data) override {
    return server_->AuthBindPasskey(accountID, deviceID, domain, sessionID, data);
  }
  // Takes a second ID, unlike the other AuthUnbind methods, so that one passkey can be singled
  // out.
  Err AuthUnbindPasskey(const std::string& accountID, const std::string& passkeyID) override {
    return server_->AuthUnbindPasskey(accountID, passkeyID);
  }
  Err DeviceUnbind(const std::string& accountID, const std::string& deviceID) override {
    return server_->DeviceUnbind(accountID, deviceID);
  }
  Err DeviceRename(const std::string& accountID, const std::string& deviceID, const std::string& name) override {
    return server_->DeviceRename(accountID, deviceID, name);
  }

 private:
  // Set in the constructor and not reassigned, so several threads can read the pointer itself.
  // Whether the calls behind it may overlap is up to the server.
  std::shared_ptr<server::ZERRAServer> server_;
};

}  // namespace

// The class sits in an unnamed namespace, so other source files can create it only through here.
// The server is taken by value and moved on, which avoids an extra change of the reference count.
std::shared_ptr<ManagementBackend> NewServerBackend(std::shared_ptr<server::ZERRAServer> server) {
  return std::make_shared<ServerBackend>(std::move(server));
}

}  // namespace zerra::grpcapi
