// The calls of the IAM protocol in one list: name, request, reply. The list
// drives the service's overrides, the call enumeration and the per-call controls
// (counting, recording, scripted answers), so each of those is written once.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "proto/iam.grpc.pb.h"

// S(name, request, reply) for the one server-streaming call, U(...) for the unary ones.
#define ZERRA_IAM_CALLS(S, U)                                                                        \
  S(ClientConnect, Empty, ClientInfo)                                                                \
  U(JwtKeySetGet, Empty, JwtKeySet)                                                                  \
  U(ServiceList, Empty, Services)                                                                    \
  U(ServiceMfaSet, Service, Empty)                                                                   \
  U(AccountPhoneCodeSend, Account::PhoneValidate, Code)                                              \
  U(AccountEmailCodeSend, Account::EmailValidate, Code)                                              \
  U(AccountCreateNormal, Account::CreateNormal, Account)                                             \
  U(AccountCreateSpecial, Account::CreateSpecial, Account)                                           \
  U(AccountAddToService, Account::Id, Empty)                                                         \
  U(AccountDelete, Account::Id, Empty)                                                               \
  U(AccountExists, Account::Id, Exist)                                                               \
  U(AccountGet, Account::GetReq, Account)                                                            \
  U(AccountList, Account::ListReq, Accounts)                                                         \
  U(AccountListByIDs, Account::ListByIDsReq, Accounts)                                               \
  U(AccountRename, Account::Rename, Empty)                                                           \
  U(AccountPhoneUpdate, Account::UpdatePhone, Empty)                                                 \
  U(AccountEmailUpdate, Account::UpdateEmail, Empty)                                                 \
  U(AccountWeChatUpdate, Account::UpdateWeChat, Empty)                                               \
  U(AccountAppleUpdate, Account::UpdateApple, Empty)                                                 \
  U(AccountGoogleUpdate, Account::UpdateGoogle, Empty)                                               \
  U(AccountLdapInfoUpdate, Account::LdapInfoUpdate, Empty)                                           \
  U(AccountMetadataUpdate, Account::UpdateMetadata, Empty)                                           \
  U(AccountPasswordSet, Account::SetPassword, Empty)                                                 \
  U(AccountPasskeyBindChallengeGet, PasskeyChallengeReq, PasskeyChallenge)                           \
  U(AccountPasskeyBind, PasskeyRequest, Empty)                                                       \
  U(AccountPasskeyUnbind, PasskeyUnbind, Empty)                                                      \
  U(AccountPasskeyUnbindAll, Account::Id, Empty)                                                     \
  U(AccountPasswordFlowInit, Account::PasswordFlowInit, Account::PasswordFlowInitResult)             \
  U(AccountPasswordFlowSendCode, Account::PasswordFlowSendCode, Account::PasswordFlowSendCodeResult) \
  U(AccountPasswordFlowVerify, Account::PasswordFlowVerify, Account::PasswordFlowState)              \
  U(AccountPasswordFlowComplete, Account::PasswordFlowComplete, Empty)                               \
  U(AccountPasswordFlowInspect, Account::PasswordFlowInspect, Account::PasswordFlowInspectResult)    \
  U(AccountCreateModify, Account::CreateNormal, Empty)                                               \
  U(LoginMethods, Service::Name, Authentication::LoginMethods)                                       \
  U(Logout, Authentication::Logout, Empty)                                                           \
  U(AppleRedirectUrl, Authentication::AppleRedirectUrlReq, Authentication::AppleRedirectUrlRes)      \
  U(DeviceInfoUpdate, Device::UpdateInfo, Empty)                                                     \
  U(DeviceDelete, Device::Id, Empty)                                                                 \
  U(TokenRefresh, Authentication::TokenRefresh, Authentication::TokenSet)                            \
  U(TokenVerify, Authentication::TokenVerify, Authentication::TokenVerifyResult)                     \
  U(TokenRevoke, Authentication::TokenRevoke, Empty)                                                 \
  U(AccountEnableMfa, Account::Id, Empty)                                                            \
  U(AccountDisableMfa, Account::Id, Empty)                                                           \
  U(TotpBindConfirm, Authentication::TotpBindConfirm, Empty)                                         \
  U(TotpBind, Authentication::TotpBindReq, Authentication::TotpBind)                                 \
  U(TotpUnbind, Authentication::TotpBindReq, Empty)                                                  \
  U(AuthFlowInit, Authentication::FlowInitReq, Authentication::FlowInitResult)                       \
  U(AuthFlowGetChallenge, Authentication::FlowGetChallengeReq, Authentication::FlowGetChallengeRes)  \
  U(AuthFlowVerify, Authentication::FlowVerifyReq, Authentication::LoginResult)                      \
  U(AuthFlowResume, Authentication::FlowResumeReq, Authentication::LoginResult)                      \
  U(AuthFlowMfaSetupInitiate, Authentication::FlowMfaSetupInitiateReq,                               \
    Authentication::FlowMfaSetupInitiateRes)                                                         \
  U(AuthFlowMfaSetupConfirm, Authentication::FlowMfaSetupConfirmReq, Authentication::LoginResult)    \
  U(AuthFlowMfaVerify, Authentication::FlowMfaVerifyReq, Authentication::LoginResult)                \
  U(AuthFlowInspect, Authentication::FlowInspectReq, Authentication::FlowInspectResult)              \
  U(GroupCreate, Group::Create, Group::Created)                                                      \
  U(GroupDelete, Group::Name, Empty)                                                                 \
  U(GroupExists, Group::Name, Exist)                                                                 \
  U(GroupRename, Group::Rename, Empty)                                                               \
  U(GroupLdapInfoUpdate, Group::LdapUpdate, Empty)                                                   \
  U(GroupMetadataUpdate, Group::GroupMetadata, Empty)                                                \
  U(GroupGet, Group::Name, Group)                                                                    \
  U(GroupList, Service, Groups)                                                                      \
  U(GroupMemberList, Group::Name, Accounts)                                                          \
  U(AccountJoinGroup, Group::NameAndAccounts, Empty)                                                 \
  U(AccountLeaveGroup, Group::NameAndAccounts, Empty)                                                \
  U(AccountGroupList, Group::ListGroup, Groups)                                                      \
  U(AccessCreate, Access::Create, Empty)                                                             \
  U(AccessUpdate, Access::Create, Empty)                                                             \
  U(AccessDelete, Access::Name, Empty)                                                               \
  U(AccessExists, Access::Name, Exist)                                                               \
  U(AccessList, Service, Accesses)                                                                   \
  U(AccessGrantToGroup, Access::AccessAndGroup, Empty)                                               \
  U(AccessRevokeFromGroup, Access::AccessAndGroup, Empty)                                            \
  U(AccountAccessList, Access::ServiceAndAccount, AccountAccesses)                                   \
  U(GroupAccessList, Group::Name, Accesses)

namespace zerra::testing::iam_standin {

// Expands the call list at compile time into an enum, a count and a request/reply type pair for
// each call. Every expansion follows the same steps: define a short helper macro, hand it to the
// list, undefine it again. Because the enumerators and kCallCount come from the same entries in
// the same order, Index maps each enumerator to its own slot in 0 to kCallCount - 1. A line added
// to or removed from the list therefore changes all of these together, and a line moved within it
// renumbers the calls between the old and the new place.
enum class Call : int {
// Keeps only the name and drops the two message types. The trailing comma separates the entries,
// and C++ accepts the one left after the last enumerator. No entry gets an explicit value, which
// is what keeps the numbering dense: ClientConnect is 0, JwtKeySetGet is 1, ServiceList is 2, and
// so on down the list. An explicit value here would break the use of Index as an array position.
#define ZERRA_IAM_ENUM(name, req, rep) name,
  // The same helper stands in for both S and U, since the streaming call needs an enumerator like
  // the unary ones. The helper is passed by its bare name, without parentheses, so the
  // preprocessor leaves it alone until the list's body puts an argument list after it.
  ZERRA_IAM_CALLS(ZERRA_IAM_ENUM, ZERRA_IAM_ENUM)
#undef ZERRA_IAM_ENUM
};

// Each entry contributes the text "+1", so the initializer reads 0 +1 +1 ... and the compiler
// folds it to the number of entries; a list of three would give 3. The lone semicolon after the
// #undef ends this declaration, so nothing else may be put between the two. As a constant
// expression the result can be used as an array size, and inline gives all files that include the
// header one shared definition.
inline constexpr size_t kCallCount = 0
#define ZERRA_IAM_COUNT(name, req, rep) +1
    ZERRA_IAM_CALLS(ZERRA_IAM_COUNT, ZERRA_IAM_COUNT)
#undef ZERRA_IAM_COUNT
    ;

// Position of a call in the list, for subscripting an array of kCallCount elements:
// Index(Call::ServiceList) is 2. The result is in range for every named enumerator. There is no
// check for a Call cast from some other integer, so a caller that makes one that way must test the
// range first.
inline constexpr size_t Index(Call c) {
  // A scoped enum does not convert to an integer by itself, so the cast has to be written out;
  // keeping it here spares the callers from repeating it.
  return static_cast<size_t>(c);
}

// The call's method name ("TokenVerify").
std::string_view CallName(Call c);

// The request and reply types of a call: CallTypes<Call::TokenVerify>::Request.
template <Call C>
struct CallTypes;
// Writes one explicit specialization for each entry. The list gives message names relative to
// ::iam, nested ones included, so the argument Access::Create becomes ::iam::Access::Create. The
// types are keyed by call and not by message, which lets calls share one: AccessCreate and
// AccessUpdate both have Access::Create as their Request. The primary template above stays
// undefined, so asking for the types of a value that is not in the list fails to compile instead
// of giving a wrong type.
#define ZERRA_IAM_TYPES(name, req, rep) \
  template <>                           \
  struct CallTypes<Call::name> {        \
    using Request = ::iam::req;         \
    using Reply = ::iam::rep;           \
  };
// Needs no separator or closing semicolon, because each expansion already ends in its own. It has
// to stay at namespace scope, after the primary template and the enum, as the specializations
// refer to both.
ZERRA_IAM_CALLS(ZERRA_IAM_TYPES, ZERRA_IAM_TYPES)
#undef ZERRA_IAM_TYPES

}  // namespace zerra::testing::iam_standin
