// The compiled IAM protocol against the IAM server's published layout: names,
// numbers, JSON names, enum values and the calls in their declared order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/iam.pb.h"
#include "testing/fixture/proto_schema.h"

namespace iam {
namespace {

using ::testing::ElementsAreArray;
using ::zerra::testing::CountSchema;
using ::zerra::testing::DescribeMethods;
using ::zerra::testing::ExpectEnumValues;
using ::zerra::testing::ExpectMessageFields;
using ::zerra::testing::MethodPaths;
using ::zerra::testing::SchemaCounts;

// Any message of the schema would lead to the same file descriptor; Account is just the way in.
// The descriptor belongs to the generated code's pool and lives as long as the program, so callers
// keep the plain pointer and never free it.
const google::protobuf::FileDescriptor* File() {
  return Account::descriptor()->file();
}

// These totals back up the field table in MessageFields, which covers only a selection of
// messages. A message added to or dropped from the schema changes a count here even when the table
// does not name it, so a deliberate schema change has to update both places.
TEST(IamSchema, FileAndCounts) {
  const auto* file = File();
  EXPECT_EQ(file->name(), "proto/iam.proto");
  EXPECT_EQ(file->package(), "iam");
  // Proto3 is a condition for the wire forms checked at the end of the file: it leaves a plain
  // zero value out of the output, and it keeps an enum number that the schema does not list in the
  // field itself.
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // With no imports the schema is self-contained. Even the empty message is its own iam.Empty and
  // not the well-known google.protobuf.Empty, so the type names in the call list all start with
  // the iam package.
  EXPECT_EQ(file->dependency_count(), 0);
  // The four map entries are the devices of an account, the others of the account and group LDAP
  // information, and the accesses of AccountAccesses. The ten enums are the ones listed one by one
  // in EveryEnum. With no oneofs, setting one field never clears another, so a request can carry,
  // for example, both a username and an email.
  EXPECT_EQ(
      CountSchema(file),
      (SchemaCounts{.top_level_messages = 20, .messages = 102, .map_entries = 4, .enums = 10, .oneofs = 0}));
  // This count covers only enums declared at the top level of the file, so zero here agrees with
  // the ten counted above. Nesting matters to callers because it gives the C++ names their message
  // prefix, as in ClientInfo::COUNTRY_CODE_MODE_EXCLUDE.
  EXPECT_EQ(file->enum_type_count(), 0) << "every enum is nested in a message";
  EXPECT_EQ(file->service_count(), 1);
}

// Representative messages of every family: each map, each gap in the numbering,
// every scalar type the schema uses, enum and nested-message fields.
TEST(IamSchema, MessageFields) {
  // A row reads as number, name, type and JSON name, with repeated before the type where it
  // applies; an empty list expects a message without fields. The number is what identifies a field
  // on the wire, so the gaps must stay: PasswordFlowVerify skips 3, FlowGetChallengeRes skips 4,
  // and FlowVerifyReq skips 8 and 9. Closing one would make old and new peers read different
  // fields. DevicesEntry is the message protobuf creates for the devices map, with the key always
  // numbered 1 and the value 2.
  ExpectMessageFields(
      File(),
      {
          {"iam.Empty", {}},
          {"iam.ClientInfo",
           {"1 supported_services repeated iam.Service supportedServices", "2 version string version",
            "3 rename_enabled bool renameEnabled",
            "4 phone_support_type iam.ClientInfo.CountryCodeMode phoneSupportType",
            "5 phone_support_list repeated string phoneSupportList",
            "6 revoked_access_tokens repeated string revokedAccessTokens"}},
          {"iam.Code",
           {"1 result iam.Code.Result result", "2 code string code", "3 next_allowed int64 nextAllowed"}},
          {"iam.Device.Info",
           {"1 category int64 category", "2 type int64 type", "3 os string os", "4 language int64 language",
            "5 name string name", "6 model string model", "7 serial_number string serialNumber",
            "8 push_token string pushToken", "9 metadata string metadata", "10 version string version"}},
          {"iam.Device.UpdateInfo",
           {"1 service_name string serviceName", "2 account_id string accountId",
            "3 device iam.Device device"}},
          {"iam.PasskeyRequest",
           {"1 service_name string serviceName", "2 domain string domain", "3 account_id string accountId",
            "4 session_id string sessionId", "5 device_id string deviceId", "6 data string data"}},
          {"iam.Account",
           {"1 created_at int64 createdAt", "2 updated_at int64 updatedAt", "3 id string id",
            "4 username string username", "5 username_modified bool usernameModified",
            "6 metadata string metadata", "7 ldap_info iam.Account.LdapInfo ldapInfo",
            "8 password bool password", "9 phone iam.Account.Phone phone", "10 email string email",
            "11 totp bool totp", "12 wechat iam.Account.WeChat wechat", "13 apple iam.Account.Apple apple",
            "14 google iam.Account.Google google", "15 passkeys repeated iam.Account.Passkey passkeys",
            "16 mfa_enabled bool mfaEnabled", "17 groups repeated string groups",
            "18 devices map<string, iam.Device> devices"}},
          {"iam.Account.DevicesEntry", {"1 key string key", "2 value iam.Device value"}},
          {"iam.Account.GetReq",
           {"1 service_name string serviceName", "2 id string id", "3 username string username",
            "4 phone iam.Account.Phone phone", "5 email string email"}},
          {"iam.Account.CreateNormal",
           {"1 service_name string serviceName", "2 username string username", "3 metadata string metadata",
            "4 ldap_info iam.Account.LdapInfo ldapInfo", "5 password string password", "6 email string email",
            "7 email_code string emailCode", "8 skip_email_validation bool skipEmailValidation",
            "9 phone iam.Account.Phone phone", "10 phone_code string phoneCode",
            "11 skip_phone_validation bool skipPhoneValidation"}},
          {"iam.Account.CreateSpecial",
           {"1 account_type int64 accountType", "2 special_key string specialKey",
            "3 account_info iam.Account.CreateNormal accountInfo"}},
          {"iam.Account.SetPassword",
           {"1 service_name string serviceName", "2 id string id", "3 new_password string newPassword",
            "4 allow_overwrite bool allowOverwrite"}},
          {"iam.Account.PasswordFlowSendCodeResult",
           {"1 result iam.Code.Result result", "2 next_allowed int64 nextAllowed", "3 code string code"}},
          {"iam.Account.PasswordFlowVerify",
           {"1 service_name string serviceName", "2 flow_token string flowToken", "4 code string code",
            "5 old_password string oldPassword"}},
          {"iam.Account.PasswordFlowInspectResult",
           {"1 account_id string accountId", "2 verified bool verified",
            "3 pending_method iam.Account.PasswordVerifyMethod pendingMethod", "4 expire_at int64 expireAt",
            "5 attempts_remaining int32 attemptsRemaining", "6 username string username",
            "7 email string email", "8 phone iam.Account.Phone phone",
            "9 methods repeated iam.Account.PasswordFlowMethod methods"}},
          {"iam.Account.LdapInfo",
           {"1 posix_account_enabled bool posixAccountEnabled", "2 id uint32 id",
            "3 gid_number uint32 gidNumber", "4 login_shell string loginShell",
            "5 home_directory string homeDirectory", "6 shadow_account_enabled bool shadowAccountEnabled",
            "7 shadow_warning int64 shadowWarning", "8 shadow_max int64 shadowMax",
            "9 samba_sam_account_enabled bool sambaSamAccountEnabled", "10 samba_sid string sambaSid",
            "11 samba_nt_password string sambaNtPassword", "12 samba_lm_password string sambaLmPassword",
            "13 samba_account_flags string sambaAccountFlags",
            "14 others map<string, iam.Account.LdapInfo.OtherItemValues> others"}},
          {"iam.Account.Fields", {"1 email bool email", "2 phone bool phone"}},
          {"iam.Authentication", {}},
          {"iam.Authentication.LoginMethods",
           {"1 methods repeated iam.Authentication.CredentialMethod methods"}},
          {"iam.Authentication.TokenRefresh",
           {"1 service_name string serviceName", "2 user_claims string userClaims",
            "3 token iam.Authentication.TokenSet token", "4 duration_access int64 durationAccess"}},
          {"iam.Authentication.FlowInitReq",
           {"1 service_name string serviceName", "2 device iam.Device.Info device",
            "3 user_claims string userClaims", "4 duration_access int64 durationAccess",
            "5 duration_refresh int64 durationRefresh", "6 create_if_not_exist bool createIfNotExist",
            "7 method iam.Authentication.CredentialMethod method", "8 username string username",
            "9 phone iam.Account.Phone phone", "10 email string email"}},
          {"iam.Authentication.FlowGetChallengeRes",
           {"1 result iam.Code.Result result", "2 next_allowed int64 nextAllowed", "3 code string code",
            "5 data string data"}},
          {"iam.Authentication.FlowVerifyReq",
           {"1 service_name string serviceName", "2 flow_token string flowToken",
            "3 password string password", "4 code string code", "5 wechat iam.Account.WeChatReq wechat",
            "6 apple_id_token string appleIdToken", "7 google_id_token string googleIdToken",
            "10 data string data"}},
          {"iam.Authentication.FlowInspectResult",
           {"1 phase iam.Authentication.FlowPhase phase", "2 state iam.Authentication.FlowState state",
            "3 method iam.Authentication.CredentialMethod method", "4 expire_at int64 expireAt",
            "5 attempts_remaining int32 attemptsRemaining", "6 account_id string accountId",
            "7 username string username", "8 email string email", "9 phone iam.Account.Phone phone",
            "10 device iam.Device.Info device", "11 device_id string deviceId",
            "12 available_mfa_methods repeated iam.Authentication.MfaMethodInfo availableMfaMethods"}},
          {"iam.Authentication.LoginResult",
           {"1 account iam.Account account", "2 state iam.Authentication.FlowState state",
            "3 token_set iam.Authentication.TokenSet tokenSet", "4 flow_token string flowToken",
            "5 available_mfa_methods repeated iam.Authentication.MfaMethodInfo availableMfaMethods",
            "6 available_setup_methods repeated iam.Authentication.MfaMethod availableSetupMethods",
            "7 account_created bool accountCreated"}},
          {"iam.Authentication.FlowMfaSetupInitiateRes",
           {"1 totp_image string totpImage", "2 totp_issuer string totpIssuer",
            "3 totp_secret string totpSecret", "4 result iam.Code.Result result",
            "5 next_allowed int64 nextAllowed", "6 code string code"}},
          {"iam.Authentication.TotpBindConfirm",
           {"1 service_name string serviceName", "2 code string code", "3 id string id"}},
          {"iam.Authentication.AppleRedirectUrlReq",
           {"1 service_name string serviceName",
            "2 platform iam.Authentication.AppleRedirectUrlReq.Platform platform",
            "3 id_token string idToken", "4 code string code", "5 nonce string nonce",
            "6 callback_port uint32 callbackPort"}},
          {"iam.Group",
           {"1 created_at int64 createdAt", "2 updated_at int64 updatedAt", "3 group_name string groupName",
            "4 service_name string serviceName", "5 group_members int64 groupMembers",
            "6 metadata string metadata", "7 ldap_info iam.Group.LdapInfo ldapInfo"}},
          {"iam.Group.Create",
           {"1 service_name string serviceName", "2 group_name string groupName",
            "3 metadata string metadata", "4 ldap_info iam.Group.LdapInfo ldapInfo", "5 prefix string prefix",
            "6 suffix string suffix"}},
          {"iam.Group.LdapInfo",
           {"1 posix_group_enabled bool posixGroupEnabled", "2 id uint32 id",
            "3 samba_sam_enabled bool sambaSamEnabled", "4 samba_sid string sambaSid",
            "5 samba_group_type int64 sambaGroupType",
            "6 others map<string, iam.Group.LdapInfo.OtherItemValues> others"}},
          {"iam.Group.LdapInfo.OtherItemValues", {"1 values repeated string values"}},
          {"iam.Group.NameAndAccounts",
           {"1 service_name string serviceName", "2 group_name string groupName",
            "3 ids repeated string ids"}},
          {"iam.AccountAccesses", {"1 accesses map<string, iam.Accesses> accesses"}},
          {"iam.Access",
           {"1 created_at int64 createdAt", "2 updated_at int64 updatedAt", "3 access_name string accessName",
            "4 scope string scope", "5 operation string operation", "6 time iam.Access.Time time"}},
          {"iam.Access.AccessAndGroup",
           {"1 service_name string serviceName", "2 group_name string groupName",
            "3 access_names repeated string accessNames"}},
          {"iam.Access.Time",
           {"1 time_ranges repeated iam.Access.Time.TimeRange timeRanges", "2 frequency int64 frequency",
            "3 end_time string endTime", "4 interval int64 interval", "5 indexes repeated int64 indexes",
            "6 ignore_loc bool ignoreLoc"}},
          {"iam.Access.Time.TimeRange", {"1 start string start", "2 end string end"}},
      });
}

TEST(IamSchema, EveryEnum) {
  // Only the number of an enum value travels in the binary form, while JSON uses its name, so both
  // are pinned. CountryCodeMode goes from 2 straight to 4, which leaves 3 free as the unlisted
  // number in WireForms. Zero is what a reader sees when the field was not sent: for most of these
  // enums that is an unspecified or unknown value, but for Code.Result it is
  // ResultCodeSentOrIgnored, a real outcome. Two enums can both have STATE_UNSPECIFIED because
  // each is nested in a different message.
  ExpectEnumValues(
      File(),
      {
          {"iam.ClientInfo.CountryCodeMode",
           {"COUNTRY_CODE_MODE_UNSPECIFIED=0", "COUNTRY_CODE_MODE_ALL=1", "COUNTRY_CODE_MODE_INCLUDE=2",
            "COUNTRY_CODE_MODE_EXCLUDE=4"}},
          {"iam.Code.Result",
           {"ResultCodeSentOrIgnored=0", "ResultCodeReturned=1", "ResultForbidden=2",
            "ResultCooldownRequired=3"}},
          {"iam.Account.PasswordVerifyMethod",
           {"PVM_UNSPECIFIED=0", "PVM_OLD_PASSWORD=1", "PVM_EMAIL=2", "PVM_SMS=3"}},
          {"iam.Account.PasswordFlowInitResult.State",
           {"STATE_UNSPECIFIED=0", "STATE_METHOD_REQUIRED=1", "STATE_NO_RECOVERY=2"}},
          {"iam.Account.PasswordFlowState.State", {"STATE_UNSPECIFIED=0", "STATE_VERIFIED=1"}},
          {"iam.Authentication.CredentialMethod",
           {"CREDENTIAL_METHOD_UNSPECIFIED=0", "CREDENTIAL_METHOD_USERNAME_PASSWORD=1",
            "CREDENTIAL_METHOD_PHONE_PASSWORD=2", "CREDENTIAL_METHOD_EMAIL_PASSWORD=3",
            "CREDENTIAL_METHOD_PHONE_CODE=4", "CREDENTIAL_METHOD_EMAIL_CODE=5", "CREDENTIAL_METHOD_WECHAT=6",
            "CREDENTIAL_METHOD_APPLE=7", "CREDENTIAL_METHOD_GOOGLE=8", "CREDENTIAL_METHOD_PASSKEY=9"}},
          {"iam.Authentication.FlowState",
           {"FLOW_STATE_UNSPECIFIED=0", "FLOW_STATE_AUTHENTICATED=1", "FLOW_STATE_MFA_VERIFY=2",
            "FLOW_STATE_MFA_SETUP=3", "FLOW_STATE_CHALLENGE_REQUIRED=4", "FLOW_STATE_VERIFY_REQUIRED=5"}},
          {"iam.Authentication.FlowPhase",
           {"FLOW_PHASE_UNSPECIFIED=0", "FLOW_PHASE_CREDENTIAL=1", "FLOW_PHASE_MFA=2"}},
          {"iam.Authentication.MfaMethod",
           {"MFA_METHOD_UNSPECIFIED=0", "MFA_METHOD_TOTP=1", "MFA_METHOD_EMAIL=2", "MFA_METHOD_SMS=3"}},
          {"iam.Authentication.AppleRedirectUrlReq.Platform",
           {"UNKNOWN=0", "ANDROID=1", "WINDOWS=2", "MAC_OS_DMG=3", "LINUX=4"}},
      });
}

// Every call as "Name(request) returns (reply)", in declared order.
const std::vector<std::string> kCalls = {
    "ClientConnect(iam.Empty) returns (stream iam.ClientInfo)",
    "JwtKeySetGet(iam.Empty) returns (iam.JwtKeySet)",
    "ServiceList(iam.Empty) returns (iam.Services)",
    "ServiceMfaSet(iam.Service) returns (iam.Empty)",
    "AccountPhoneCodeSend(iam.Account.PhoneValidate) returns (iam.Code)",
    "AccountEmailCodeSend(iam.Account.EmailValidate) returns (iam.Code)",
    "AccountCreateNormal(iam.Account.CreateNormal) returns (iam.Account)",
    "AccountCreateSpecial(iam.Account.CreateSpecial) returns (iam.Account)",
    "AccountAddToService(iam.Account.Id) returns (iam.Empty)",
    "AccountDelete(iam.Account.Id) returns (iam.Empty)",
    "AccountExists(iam.Account.Id) returns (iam.Exist)",
    "AccountGet(iam.Account.GetReq) returns (iam.Account)",
    "AccountList(iam.Account.ListReq) returns (iam.Accounts)",
    "AccountListByIDs(iam.Account.ListByIDsReq) returns (iam.Accounts)",
    "AccountRename(iam.Account.Rename) returns (iam.Empty)",
    "AccountPhoneUpdate(iam.Account.UpdatePhone) returns (iam.Empty)",
    "AccountEmailUpdate(iam.Account.UpdateEmail) returns (iam.Empty)",
    "AccountWeChatUpdate(iam.Account.UpdateWeChat) returns (iam.Empty)",
    "AccountAppleUpdate(iam.Account.UpdateApple) returns (iam.Empty)",
    "AccountGoogleUpdate(iam.Account.UpdateGoogle) returns (iam.Empty)",
    "AccountLdapInfoUpdate(iam.Account.LdapInfoUpdate) returns (iam.Empty)",
    "AccountMetadataUpdate(iam.Account.UpdateMetadata) returns (iam.Empty)",
    "AccountPasswordSet(iam.Account.SetPassword) returns (iam.Empty)",
    "AccountPasskeyBindChallengeGet(iam.PasskeyChallengeReq) returns (iam.PasskeyChallenge)",
    "AccountPasskeyBind(iam.PasskeyRequest) returns (iam.Empty)",
    "AccountPasskeyUnbind(iam.PasskeyUnbind) returns (iam.Empty)",
    "AccountPasskeyUnbindAll(iam.Account.Id) returns (iam.Empty)",
    "AccountPasswordFlowInit(iam.Account.PasswordFlowInit) returns (iam.Account.PasswordFlowInitResult)",
    "AccountPasswordFlowSendCode(iam.Account.PasswordFlowSendCode) returns "
    "(iam.Account.PasswordFlowSendCodeResult)",
    "AccountPasswordFlowVerify(iam.Account.PasswordFlowVerify) returns (iam.Account.PasswordFlowState)",
    "AccountPasswordFlowComplete(iam.Account.PasswordFlowComplete) returns (iam.Empty)",
    "AccountPasswordFlowInspect(iam.Account.PasswordFlowInspect) returns "
    "(iam.Account.PasswordFlowInspectResult)",
    "AccountCreateModify(iam.Account.CreateNormal) returns (iam.Empty)",
    "LoginMethods(iam.Service.Name) returns (iam.Authentication.LoginMethods)",
    "Logout(iam.Authentication.Logout) returns (iam.Empty)",
    "AppleRedirectUrl(iam.Authentication.AppleRedirectUrlReq) returns "
    "(iam.Authentication.AppleRedirectUrlRes)",
    "DeviceInfoUpdate(iam.Device.UpdateInfo) returns (iam.Empty)",
    "DeviceDelete(iam.Device.Id) returns (iam.Empty)",
    "TokenRefresh(iam.Authentication.TokenRefresh) returns (iam.Authentication.TokenSet)",
    "TokenVerify(iam.Authentication.TokenVerify) returns (iam.Authentication.TokenVerifyResult)",
    "TokenRevoke(iam.Authentication.TokenRevoke) returns (iam.Empty)",
    "AccountEnableMfa(iam.Account.Id) returns (iam.Empty)",
    "AccountDisableMfa(iam.Account.Id) returns (iam.Empty)",
    "TotpBindConfirm(iam.Authentication.TotpBindConfirm) returns (iam.Empty)",
    "TotpBind(iam.Authentication.TotpBindReq) returns (iam.Authentication.TotpBind)",
    "TotpUnbind(iam.Authentication.TotpBindReq) returns (iam.Empty)",
    "AuthFlowInit(iam.Authentication.FlowInitReq) returns (iam.Authentication.FlowInitResult)",
    "AuthFlowGetChallenge(iam.Authentication.FlowGetChallengeReq) returns "
    "(iam.Authentication.FlowGetChallengeRes)",
    "AuthFlowVerify(iam.Authentication.FlowVerifyReq) returns (iam.Authentication.LoginResult)",
    "AuthFlowResume(iam.Authentication.FlowResumeReq) returns (iam.Authentication.LoginResult)",
    "AuthFlowMfaSetupInitiate(iam.Authentication.FlowMfaSetupInitiateReq) returns "
    "(iam.Authentication.FlowMfaSetupInitiateRes)",
    "AuthFlowMfaSetupConfirm(iam.Authentication.FlowMfaSetupConfirmReq) returns "
    "(iam.Authentication.LoginResult)",
    "AuthFlowMfaVerify(iam.Authentication.FlowMfaVerifyReq) returns (iam.Authentication.LoginResult)",
    "AuthFlowInspect(iam.Authentication.FlowInspectReq) returns (iam.Authentication.FlowInspectResult)",
    "GroupCreate(iam.Group.Create) returns (iam.Group.Created)",
    "GroupDelete(iam.Group.Name) returns (iam.Empty)",
    "GroupExists(iam.Group.Name) returns (iam.Exist)",
    "GroupRename(iam.Group.Rename) returns (iam.Empty)",
    "GroupLdapInfoUpdate(iam.Group.LdapUpdate) returns (iam.Empty)",
    "GroupMetadataUpdate(iam.Group.GroupMetadata) returns (iam.Empty)",
    "GroupGet(iam.Group.Name) returns (iam.Group)",
    "GroupList(iam.Service) returns (iam.Groups)",
    "GroupMemberList(iam.Group.Name) returns (iam.Accounts)",
    "AccountJoinGroup(iam.Group.NameAndAccounts) returns (iam.Empty)",
    "AccountLeaveGroup(iam.Group.NameAndAccounts) returns (iam.Empty)",
    "AccountGroupList(iam.Group.ListGroup) returns (iam.Groups)",
    "AccessCreate(iam.Access.Create) returns (iam.Empty)",
    "AccessUpdate(iam.Access.Create) returns (iam.Empty)",
    "AccessDelete(iam.Access.Name) returns (iam.Empty)",
    "AccessExists(iam.Access.Name) returns (iam.Exist)",
    "AccessList(iam.Service) returns (iam.Accesses)",
    "AccessGrantToGroup(iam.Access.AccessAndGroup) returns (iam.Empty)",
    "AccessRevokeFromGroup(iam.Access.AccessAndGroup) returns (iam.Empty)",
    "AccountAccessList(iam.Access.ServiceAndAccount) returns (iam.AccountAccesses)",
    "GroupAccessList(iam.Group.Name) returns (iam.Accesses)",
};

// The list compared here is also the source of the expected paths in the next test, so a call
// added to the schema is entered once, at its declared position. Some entries span two source
// lines as adjacent string literals that the compiler joins. A comma lost between two entries
// would join them the same way and leave the list one element short.
TEST(IamSchema, CallsInDeclaredOrder) {
  const auto* service = File()->FindServiceByName("Iam");
  // The lookup takes the name without its package and gives null when there is no such service.
  // The assertion ends the test at that point, because the lines below dereference the pointer.
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "iam.Iam");
  // A separate count gives a short, clear failure when a call is added or lost, before the
  // element-by-element comparison prints its longer difference.
  EXPECT_EQ(service->method_count(), 75);
  // ElementsAreArray compares length and order as well as content, so two swapped calls fail even
  // though the set of calls is the same. Each string also fixes the request type, the reply type
  // and whether a side streams; in this list only the reply of ClientConnect does.
  EXPECT_THAT(DescribeMethods(service), ElementsAreArray(kCalls));
}

// A gRPC server finds a method by its exact path, and the comparison is case-sensitive. A client
// that respelled a name, for instance ListByIds for ListByIDs, would compile and connect, yet its
// call would be answered as unimplemented.
TEST(IamSchema, MethodPathsKeepTheCallNamesCase) {
  const auto* service = File()->FindServiceByName("Iam");
  ASSERT_NE(service, nullptr);
  std::vector<std::string> expected;
  // The call name is everything before the first parenthesis. For "JwtKeySetGet(iam.Empty) returns
  // (iam.JwtKeySet)" that parenthesis is at index 12, so the first 12 characters are kept and the
  // path becomes "/iam.Iam/JwtKeySetGet". Each entry must therefore have its name directly
  // followed by the request in parentheses, with no space between them.
  for (const auto& call : kCalls) expected.push_back("/iam.Iam/" + call.substr(0, call.find('(')));
  EXPECT_THAT(MethodPaths(service), ElementsAreArray(expected));
  const auto paths = MethodPaths(service);
  // These paths are spelled out in full, so they do not depend on the cutting and joining above.
  // They include the first and the last call of the service, and names such as AccountListByIDs,
  // where a change of case would show.
  for (const char* path : {"/iam.Iam/ClientConnect", "/iam.Iam/AccountListByIDs", "/iam.Iam/JwtKeySetGet",
                           "/iam.Iam/AppleRedirectUrl", "/iam.Iam/GroupAccessList"}) {
    EXPECT_THAT(paths, ::testing::Contains(path));
  }
}

// Gives the bytes as lowercase pairs separated by spaces, so an expected wire form can be read
// byte by byte and a mismatch prints legibly. An empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because plain char may be signed. A byte of 0x80 or more would
  // then be negative, and the shift below would give a negative index into the digits.
  for (unsigned char b : bytes) {
    // The separator goes before every byte but the first, so the result has no space at either end
    // to upset the comparison.
    if (!out.empty()) out += ' ';
    // The high four bits pick the first digit and the low four the second: 0x2a gives index 2 and
    // then index 10, which is "2a".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Wire forms the IAM server relies on: gaps in the numbering, implicit presence
// of zero values, sub-messages sent even when empty, unlisted enum numbers.
TEST(IamSchema, WireForms) {
  Account::PasswordFlowVerify verify;
  verify.set_code("a");
  verify.set_old_password("b");
  // A tag is the field number shifted left by three, plus the wire type, which is 2 for strings.
  // Code is field 4, so 4 * 8 + 2 = 34, or 0x22, followed by length 1 and 0x61 for "a". The old
  // password is field 5, which gives 42, or 0x2a, then length 1 and 0x62. Were the gap at 3
  // closed, the tags would be 1a and 22 instead. The service name and flow token are unset and
  // leave no bytes.
  EXPECT_EQ(Hex(verify.SerializeAsString()), "22 01 61 2a 01 62");

  Account::GetReq get;
  get.set_id("x");
  // Calling the mutable accessor is enough to create the phone message and mark it present, even
  // though nothing is set in it. Code that only wants to look at the phone has to use the const
  // getter, or it would change what is sent.
  get.mutable_phone();
  // The id is field 2, so its tag is 2 * 8 + 2 = 18, or 0x12, followed by length 1 and 0x78 for
  // "x". The phone is field 4 with tag 0x22 and length 0. Those last two bytes let the receiver
  // tell an empty phone from no phone at all, a difference that a plain string field cannot
  // express.
  EXPECT_EQ(Hex(get.SerializeAsString()), "12 01 78 22 00");

  Code sent_or_ignored;
  sent_or_ignored.set_result(Code::ResultCodeSentOrIgnored);
  // The value is zero and the field has no presence of its own, so setting it explicitly writes
  // nothing. The receiver gets the same result from an untouched message and cannot tell whether
  // the sender chose this outcome.
  EXPECT_EQ(sent_or_ignored.SerializeAsString(), "");

  ClientInfo exclude;
  exclude.set_phone_support_type(ClientInfo::COUNTRY_CODE_MODE_EXCLUDE);
  // The mode is field 4 with wire type 0, used for varints, so the tag is 4 * 8 + 0 = 32, or 0x20.
  // The second byte is the enum number 4 itself. Renumbering the value to close the gap at 3 would
  // change this byte and with it the meaning for the other side.
  EXPECT_EQ(Hex(exclude.SerializeAsString()), "20 04");

  ClientInfo unlisted;
  // The input is written by hand because it stands for a sender whose mode has no name here: 0x20
  // is the tag of field 4 and 0x03 the value. Parsing must succeed, since an unlisted enum number
  // is not an error in proto3.
  ASSERT_TRUE(unlisted.ParseFromString(std::string("\x20\x03", 2)));
  // The number stays in the field and is neither reset to zero nor set aside as an unknown field.
  // Code that switches on this mode therefore needs a branch for values outside the listed ones.
  // The cast to int allows a comparison with 3, which has no enumerator.
  EXPECT_EQ(static_cast<int>(unlisted.phone_support_type()), 3);
}

}  // namespace
}  // namespace iam
