// The management operations, listed once. Everything that needs one entry per
// operation (the server interface and its not-implemented base, the gRPC
// registration, the REST routes, the clients) expands this list instead of
// spelling the operations out again.
//
//   X(Name, Request, Response, Verb, Path)
//
// Request and Response are message types of package zerra_management in their
// C++ spelling (Auth_FlowInitReq for Auth.FlowInitReq). Verb is Get, Post, Put
// or Delete for an operation with a REST route (Path below "/api/v1"), None
// with an empty Path for the five that are served over gRPC only. POST and PUT
// routes read the request from the JSON body, the others from the query.
// The order is the schema's: it is the method order of the service.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "controller/proto/management/zerra_management.pb.h"

// clang-format off
#define ZERRA_MANAGEMENT_OPERATIONS(X) \
  X(GetInfo, Empty, ControllerInfo, Get, "/info") \
  X(UpdatePort, UpdatePortReq, Empty, Post, "/info/port") \
  X(AuthListLoginMethods, Empty, Auth_LoginMethods, Get, "/auth/login/methods") \
  X(AuthListPhoneCountries, Empty, Auth_CountryCodeList, Get, "/auth/phone/countries") \
  X(AuthSendCodeToPhone, Auth_Phone, Auth_Code, Post, "/auth/phone/sendCode") \
  X(AuthSendCodeToEmail, Auth_Email, Auth_Code, Post, "/auth/email/sendCode") \
  X(AuthFlowInit, Auth_FlowInitReq, Auth_FlowInitRes, Post, "/auth/flow/init") \
  X(AuthFlowGetChallenge, Auth_FlowGetChallengeReq, Auth_FlowGetChallengeRes, Post, "/auth/flow/challenge") \
  X(AuthFlowVerify, Auth_FlowVerifyReq, Auth_LoginResult, Post, "/auth/flow/verify") \
  X(AuthFlowResume, Auth_FlowResumeReq, Auth_LoginResult, Post, "/auth/flow/resume") \
  X(AuthRefreshToken, Auth_Tokens, Auth_Tokens, Post, "/auth/token") \
  X(AuthLogout, Empty, Empty, Post, "/auth/logout") \
  X(AuthGetCurrentUser, Empty, User, Get, "/auth/user") \
  X(AuthPasswordFlowInit, Auth_PasswordFlowInitReq, Auth_PasswordFlowInitRes, Post, "/auth/password/flow/init") \
  X(AuthPasswordFlowSendCode, Auth_PasswordFlowSendCodeReq, Auth_PasswordFlowSendCodeRes, Post, "/auth/password/flow/sendCode") \
  X(AuthPasswordFlowVerify, Auth_PasswordFlowVerifyReq, Empty, Post, "/auth/password/flow/verify") \
  X(AuthPasswordFlowComplete, Auth_PasswordFlowCompleteReq, Empty, Post, "/auth/password/flow/complete") \
  X(AuthResetPassword, Auth_ResetPassword, Empty, Post, "/auth/password/reset") \
  X(AuthEnableUserMfa, Empty, Empty, Post, "/auth/mfa/enable") \
  X(AuthDisableUserMfa, Empty, Empty, Post, "/auth/mfa/disable") \
  X(AuthGenerateTotpQrCode, Empty, Auth_TotpQrCode, Get, "/auth/mfa/totp/qrcode") \
  X(AuthBindTotp, Auth_BindTotp, Empty, Post, "/auth/mfa/totp/bind") \
  X(AuthUnbindTotp, User_ID, Empty, Delete, "/auth/mfa/totp/bind") \
  X(AuthBindEmail, Auth_BindEmail, Empty, Post, "/auth/bind/email") \
  X(AuthUnbindEmail, User_ID, Empty, Delete, "/auth/bind/email") \
  X(AuthBindPhone, Auth_BindPhone, Empty, Post, "/auth/bind/phone") \
  X(AuthUnbindPhone, User_ID, Empty, Delete, "/auth/bind/phone") \
  X(AuthBindWeChat, Auth_BindWeChat, Empty, Post, "/auth/bind/wechat") \
  X(AuthUnbindWeChat, User_ID, Empty, Delete, "/auth/bind/wechat") \
  X(AuthBindAppleId, Auth_BindApple, Empty, Post, "/auth/bind/apple") \
  X(AuthUnbindAppleId, User_ID, Empty, Delete, "/auth/bind/apple") \
  X(AuthBindGoogleId, Auth_BindGoogle, Empty, Post, "/auth/bind/google") \
  X(AuthUnbindGoogleId, User_ID, Empty, Delete, "/auth/bind/google") \
  X(AuthGetPasskeyBindChallenge, Auth_PasskeyDomain, Auth_PasskeyChallenge, Post, "/auth/bind/passkey/challenge") \
  X(AuthBindPasskey, Auth_BindPasskey, Empty, Post, "/auth/bind/passkey") \
  X(AuthUnbindPasskey, Auth_UnbindPasskey, Empty, Delete, "/auth/bind/passkey") \
  X(DeviceUnbind, Device_UnbindReq, Empty, Delete, "/auth/device") \
  X(DeviceRename, Device_RenameReq, Empty, Put, "/auth/device/name") \
  X(AuthFlowMfaSetupInitiate, Auth_FlowMfaSetupInitiateReq, Auth_FlowMfaSetupInitiateRes, Post, "/auth/flow/mfa/setup/initiate") \
  X(AuthFlowMfaSetupConfirm, Auth_FlowMfaSetupConfirmReq, Auth_LoginResult, Post, "/auth/flow/mfa/setup/confirm") \
  X(AuthFlowMfaVerify, Auth_FlowMfaVerifyReq, Auth_LoginResult, Post, "/auth/flow/mfa/verify") \
  X(GetUsersByIDs, User_GetReq, User_List, Get, "/user") \
  X(ListUsers, Node_Service_Names, User_ServiceUsers, Get, "/user/list") \
  X(CreateUser, User_Create, Empty, Post, "/user") \
  X(UpdateUser, User_Update, Empty, Put, "/user") \
  X(DeleteUser, User_ID, Empty, Delete, "/user") \
  X(GetUserGroups, UserGroup_GetReq, UserGroup_List, Get, "/user/group") \
  X(ListUserGroups, Empty, UserGroup_Names, Get, "/user/group/list") \
  X(CreateUserGroup, UserGroup_Create, Empty, Post, "/user/group") \
  X(UpdateUserGroup, UserGroup_Update, Empty, Put, "/user/group") \
  X(DeleteUserGroup, UserGroup_Name, Empty, Delete, "/user/group") \
  X(AddUsersToGroup, UserGroup_UserReq, Empty, Post, "/user/group/users") \
  X(RemoveUsersFromGroup, UserGroup_UserReq, Empty, Put, "/user/group/users") \
  X(ImportTopoFromFile, NetworkTopo, Empty, None, "") \
  X(ExportTopoFile, Network_Id, NetworkTopo, None, "") \
  X(ListAvailableNetworks, Empty, Network_List, Get, "/network/available") \
  X(DisplayNetworks, Network_GetReq, Network_Display, Get, "/network/display") \
  X(GetNetworkTopo, Empty, Network_TopoLists, Get, "/network/topo") \
  X(GetNetworkAvailableTiers, Network_Id, Network_Tiers, Get, "/network/tier") \
  X(CreateNetwork, Network_Create, Empty, Post, "/network") \
  X(UpdateNetwork, Network_Update, Empty, Put, "/network") \
  X(DeleteNetwork, Network_Id, Empty, Delete, "/network") \
  X(GetNodesByIds, Node_GetReq, Node_List, Get, "/node") \
  X(GetNodesOfNetwork, Node_ListReq, Node_Infos, Get, "/node/network") \
  X(GetNodesOfNodeGroup, NodeGroup_Id, Node_Infos, Get, "/node/group/nodes") \
  X(GetNodesWithoutNodeGroup, Node_ListReq, Node_Infos, Get, "/node/service") \
  X(SetNodeServiceConfig, Node_SetConfig, Empty, Put, "/node/config") \
  X(CreateNode, Node_Create, Enrollment_NodeIdentity, Post, "/node") \
  X(UpdateNode, Node_Update, Empty, Put, "/node") \
  X(DeleteNode, Node_Id, Empty, Delete, "/node") \
  X(AddNodeConfigOps, Node_SetConfigOp, Ops_Responses, Post, "/node/config_op") \
  X(UpdateNodeConfigOp, Node_SetConfigOp, Ops_Responses, Put, "/node/config_op") \
  X(RemoveNodeConfigOps, Node_SetConfigOp, Ops_Responses, Delete, "/node/config_op") \
  X(AddNodeInterface, Node_NodeInfo_OperateInterface, Empty, Post, "/node/interface") \
  X(UpdateNodeInterface, Node_NodeInfo_OperateInterface, Empty, Put, "/node/interface") \
  X(RemoveNodeInterface, Node_NodeInfo_OperateInterface, Empty, Delete, "/node/interface") \
  X(MintEnrollmentToken, Enrollment_MintTokenReq, Enrollment_Token, Post, "/enrollment/token") \
  X(FetchBootstrapScript, Enrollment_ScriptReq, Enrollment_Script, Post, "/enrollment/script") \
  X(UnbindNode, Enrollment_UnbindReq, Enrollment_NodeIdentity, Post, "/enrollment/unbind") \
  X(GetEnrollmentStatus, Enrollment_StatusReq, Enrollment_Status, Get, "/enrollment/status") \
  X(ListEnrollmentTokens, Enrollment_ListReq, Enrollment_TokenList, Get, "/enrollment/tokens") \
  X(RevokeEnrollmentToken, Enrollment_TokenId, Empty, Delete, "/enrollment/token") \
  X(GetNodeGroupsByIds, NodeGroup_Ids, NodeGroup_List, Get, "/node/group") \
  X(ListNodeGroups, NodeGroup_ListReq, NodeGroup_Ids, Get, "/node/group/list") \
  X(CreateNodeGroup, NodeGroup_Create, Empty, Post, "/node/group") \
  X(UpdateNodeGroup, NodeGroup_Update, Empty, Put, "/node/group") \
  X(DeleteNodeGroup, NodeGroup_Id, Empty, Delete, "/node/group") \
  X(AddNodeGroupConfigOps, NodeGroup_SetConfigOp, Ops_Responses, Post, "/node/group/config_op") \
  X(UpdateNodeGroupConfigOp, NodeGroup_SetConfigOp, Ops_Responses, Put, "/node/group/config_op") \
  X(RemoveNodeGroupConfigOps, NodeGroup_SetConfigOp, Ops_Responses, Delete, "/node/group/config_op") \
  X(GetLinksOfNode, Node_Id, Link_List, Get, "/link/node") \
  X(CreateLink, Link_Create, Empty, Post, "/link") \
  X(UpdateLink, Link_Update, Empty, Put, "/link") \
  X(DeleteLink, Link_Id, Empty, Delete, "/link") \
  X(GetAllServices, IncludeZerra, Node_Service_Names, Get, "/service") \
  X(GetServicesOfNetwork, Network_Id, Node_Service_Names, Get, "/service/network") \
  X(GetServicesOfNodeGroup, NodeGroup_Id, Node_Service_Names, Get, "/service/group") \
  X(GetServicesOfNode, Node_Id, Node_Service_Names, Get, "/service/node") \
  X(StartServiceOnNetwork, Ops_GeneralReq, Empty, Post, "/service/start/network") \
  X(StartServiceOnNodeGroup, Ops_GeneralReq, Empty, Post, "/service/start/node/group") \
  X(StartServiceOnNode, Ops_GeneralReq, Empty, Post, "/service/start/node") \
  X(StopServiceOnNetwork, Ops_GeneralReq, Empty, Post, "/service/stop/network") \
  X(StopServiceOnNodeGroup, Ops_GeneralReq, Empty, Post, "/service/stop/node/group") \
  X(StopServiceOnNode, Ops_GeneralReq, Empty, Post, "/service/stop/node") \
  X(ResetServiceOnNetwork, Ops_GeneralReq, Empty, Post, "/service/reset/network") \
  X(ResetServiceOnNodeGroup, Ops_GeneralReq, Empty, Post, "/service/reset/node/group") \
  X(ResetServiceOnNode, Ops_GeneralReq, Empty, Post, "/service/reset/node") \
  X(ApplyServiceOpsOnNetwork, Ops_Request, Ops_Responses, None, "") \
  X(ApplyServiceOpsOnNodeGroup, Ops_Request, Ops_Responses, None, "") \
  X(ApplyServiceOpsOnNode, Ops_Request, Ops_Responses, None, "") \
  X(GetStatsOfNetwork, Network_Id, Network_Stats, Get, "/network/stats") \
  X(GetStatsOfNodes, Network_Id, Node_Stats, Get, "/network/stats/node") \
  X(GetStatsOfServices, Node_Service_Stats_GetReq, Node_Service_Stats, Get, "/network/stats/service") \
  X(GetMetricsOfService, Node_Service_Metrics_GetReq, Node_Service_Metrics, Get, "/service/metric")
// clang-format on

namespace zerra::management {

// The operation list's verb token is pasted onto HttpVerb::k, so Get becomes kGet; a new verb in
// the list needs an enumerator with that spelling here, or the table below doesn't compile. A path
// alone doesn't identify a route: "/user" appears with Get, Post, Put and Delete, and only verb
// and path together tell those four operations apart.
enum class HttpVerb { kNone, kGet, kPost, kPut, kDelete };

// Package and service name as gRPC uses them in a method path. The row macro below spells the same
// text out again, because the preprocessor can only join string literals and can't use this
// constant. Change both together, or full_method no longer equals "/" + kServiceName + "/" + name.
inline constexpr std::string_view kServiceName = "zerra_management.Management";

// One operation as data, for code that picks operations at run time
// (a generic caller by name, the REST route table).
struct Operation {
  // Made from the list's identifier, so it matches the ManagementServer method and the
  // OperationIndex enumerator letter for letter. It views a string literal, so it stays valid for
  // the whole program and may be kept without copying.
  std::string_view name;         // "GetInfo"
  // Joined from two adjacent literals at compile time. This is the path a gRPC call carries, with
  // its leading slash; FindOperation doesn't accept this form.
  std::string_view full_method;  // "/zerra_management.Management/GetInfo"
  // kNone goes together with an empty path. Test for it before building a route:
  // ImportTopoFromFile, ExportTopoFile and the three ApplyServiceOps operations all share the
  // empty path, so it can't serve as a key.
  HttpVerb verb;
  std::string_view path;  // below "/api/v1"; empty without a route
  // A function to call, not the descriptor itself: the generated descriptor() can't run at compile
  // time, while its address is a constant, and that is what lets kOperations be constexpr.
  // Operations may share a type, as GetInfo and AuthLogout both take Empty, so a descriptor
  // doesn't lead back to one operation.
  const google::protobuf::Descriptor* (*request)();
  // Same arrangement as `request`. The two may be equal: AuthRefreshToken takes and answers
  // Auth_Tokens. An operation with nothing to answer still has a descriptor here, that of Empty,
  // so the pointer is set in every row.
  const google::protobuf::Descriptor* (*response)();
};

// The operations in schema order; an operation's index is its method index.
// clang-format off
inline constexpr std::array kOperations = {
#define ZERRA_MANAGEMENT_OPERATION_ROW(name, req, resp, verb, path)                    \
  Operation{#name, "/zerra_management.Management/" #name, HttpVerb::k##verb, path,     \
            &::zerra_management::req::descriptor, &::zerra_management::resp::descriptor},
    ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_OPERATION_ROW)
#undef ZERRA_MANAGEMENT_OPERATION_ROW
};
// clang-format on

// Method index of every operation, by name: OperationIndex::GetInfo == 0.
struct OperationIndex {
  // An unscoped enum, so that an enumerator converts to an array index without a cast, as in
  // kOperations[OperationIndex::GetInfo]. The enclosing struct keeps the many operation names out
  // of the namespace. Since the type is std::size_t, comparing with a container's size mixes no
  // signed and unsigned values.
  enum : std::size_t {
// Keeps only the name and drops the other four columns. The comma after the last name is allowed
// in an enum.
#define ZERRA_MANAGEMENT_OPERATION_INDEX(name, req, resp, verb, path) name,
    // Enumerators count up from 0 in list order: GetInfo is 0, UpdatePort 1, AuthListLoginMethods
    // 2. kOperations expands the same list, so a value here is also the position of that
    // operation's row there. Adding a row in the middle of the list shifts every later index, so
    // code should use the names and not store the numbers. There is no enumerator for the count;
    // kOperations.size() gives it.
    ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_OPERATION_INDEX)
#undef ZERRA_MANAGEMENT_OPERATION_INDEX
  };
};

// The operation of that name ("GetInfo", not the full method name), or nullptr.
constexpr const Operation* FindOperation(std::string_view name) {
  // A linear scan with an exact, case-sensitive comparison. The first match is the only one,
  // because a name listed twice would also be declared twice in OperationIndex and fail to
  // compile. The pointer refers to the static table: it needs no freeing, stays valid, and
  // subtracting kOperations.data() from it gives the method index. Being constexpr, the lookup can
  // also run in a static_assert.
  for (const auto& op : kOperations)
    if (op.name == name) return &op;
  // Reached for an empty name, for "getinfo" with the wrong case and for
  // "/zerra_management.Management/GetInfo". Callers that take the name from outside must check for
  // this before they dereference the result.
  return nullptr;
}

}  // namespace zerra::management
