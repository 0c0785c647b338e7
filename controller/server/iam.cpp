#include "controller/server/iam.h"

#include <utility>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "modules/tbrc/control.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

namespace ds = iamdriver::structs;

constexpr char kControllerService[] = "zerra";

// A failure of the client, or of the rule validator, as the plug-in receives it.
Err adopt(const Err& err) {
  return err ? common::FromError(err) : Err{};
}
template <class T>
Result<T> adopt(Result<T> result) {
  if (!result) return Fail(common::FromError(result.error()));
  return result;
}

// Only the frequencies the rules know; any other value means once.
iam::RepeatFrequency narrowFrequency(int64_t f) {
  switch (f) {
    case iam::RepeatFrequencyDaily:
    case iam::RepeatFrequencyWeekly:
    case iam::RepeatFrequencyMonthly:
      return static_cast<iam::RepeatFrequency>(f);
    default:
      return iam::RepeatFrequencyOnlyOnce;
  }
}

// Plug-in times carry a fixed offset, which becomes the rule time's zone; back, the
// instant at the offset in force in its zone.
tbrc::Time toRuleTime(const Time& t) {
  return tbrc::Time(t);
}
Time fromRuleTime(const tbrc::Time& t) {
  return t.Instant();
}

iam::TimeControl timeControlTrans(const tbrc::TimeControl& tc) {
  iam::TimeControl out{.RepeatFrequency = narrowFrequency(tc.RepeatFrequency),
                       .RepeatEndTime = fromRuleTime(tc.RepeatEndTime),
                       .RepeatInterval = tc.RepeatInterval,
                       .RepeatIndexes = tc.RepeatIndexes,
                       .IgnoreLoc = tc.IgnoreLoc};
  out.TimeRanges.reserve(tc.TimeRanges.size());
  for (const tbrc::TimeRange& r : tc.TimeRanges)
    out.TimeRanges.push_back({.Start = fromRuleTime(r.Start), .End = fromRuleTime(r.End)});
  return out;
}

iam::Access iamAccessTrans(const ds::Access& a) {
  iam::Access out{
      .TimeInfo = a.TimeInfo, .AccessName = a.AccessName, .Scope = a.Scope, .Operation = a.Operation};
  if (a.Time) out.Time = timeControlTrans(*a.Time);
  return out;
}

std::vector<iam::Access> accessesTrans(const std::vector<ds::Access>& rules) {
  std::vector<iam::Access> out;
  out.reserve(rules.size());
  for (const ds::Access& a : rules) out.push_back(iamAccessTrans(a));
  return out;
}

iam::Group groupTrans(const ds::Group& g) {
  return {.TimeInfo = g.TimeInfo,
          .GroupName = g.GroupName,
          .GroupMembers = g.GroupMembers,
          .Metadata = g.Metadata};
}

std::vector<iam::Group> groupsTrans(const std::vector<ds::Group>& groups) {
  std::vector<iam::Group> out;
  out.reserve(groups.size());
  for (const ds::Group& g : groups) out.push_back(groupTrans(g));
  return out;
}

iam::Account accountTrans(const ds::Account& a, bool serviceAdmin) {
  iam::Account out{.TimeInfo = a.TimeInfo,
                   .ID = a.ID,
                   .Username = a.Username,
                   .UsernameModified = a.UsernameModified,
                   .Metadata = a.Metadata,
                   .Password = a.Password,
                   .Phone = a.Phone,
                   .Email = a.Email,
                   .Totp = a.Totp,
                   .WeChat = a.WeChat,
                   .Apple = a.Apple,
                   .Google = a.Google,
                   .Passkeys = a.Passkeys,
                   .MfaEnabled = a.MfaEnabled,
                   .ServiceAdmin = serviceAdmin,
                   .Groups = a.Groups};
  for (const auto& [key, device] : a.Devices) out.Devices.emplace(key, std::make_shared<iam::Device>(device));
  return out;
}

// An absent device goes out with the nil id and empty information; the IAM server decides.
ds::Device deviceToIAM(const std::optional<iam::Device>& device) {
  if (device) return *device;
  ds::Device nil;
  nil.ID = uuid::UUID{}.String();
  return nil;
}

// The control a rule is created or updated with: required, narrowed and validated.
Result<tbrc::TimeControl> ruleTimeControl(const std::optional<iam::TimeControl>& time) {
  if (!time)
    return Fail(common::NewError("shared.request.required_field_missing", errors::WithMeta("field", "time")));
  std::vector<tbrc::TimeRange> ranges;
  ranges.reserve(time->TimeRanges.size());
  for (const iam::TimeRange& r : time->TimeRanges)
    ranges.push_back({.Start = toRuleTime(r.Start), .End = toRuleTime(r.End)});
  auto tc = tbrc::InitTimeControl(
      std::move(ranges), static_cast<tbrc::RepeatFrequency>(narrowFrequency(time->RepeatFrequency)),
      toRuleTime(time->RepeatEndTime), time->RepeatInterval, time->RepeatIndexes, time->IgnoreLoc);
  if (!tc) return Fail(common::FromError(tc.error()));
  return tc;
}

template <class T>
const T* pointerTo(const std::optional<T>& record) {
  return record ? &*record : nullptr;
}

}  // namespace

Result<bool> manageAccessIn(iamdriver::Client& iam, const std::string& accountID, const std::string& scope) {
  auto accesses = iam.AccountAccessList(kControllerService, accountID);
  if (!accesses) return Fail(accesses.error());
  auto rules = accesses->find(kControllerService);
  if (rules == accesses->end()) return false;
  for (const ds::Access& a : rules->second)
    if (operationMatches(a.Operation, "manage") && scopeMatches(a.Scope, scope)) return true;
  return false;
}

serviceIAM::serviceIAM(std::string serviceName, std::shared_ptr<iamdriver::Client> client,
                       AccountChanged changed)
    : serviceName_(std::move(serviceName)), client_(std::move(client)), accountChanged_(std::move(changed)) {}

bool serviceIAM::isServiceAdmin(const std::string& accountID) {
  return manageAccessIn(*client_, accountID, serviceName_).value_or(false);
}

std::optional<iam::Account> serviceIAM::accountWithServiceAdmin(const ds::Account* account) {
  if (!account) return std::nullopt;
  return accountTrans(*account, isServiceAdmin(account->ID));
}

Result<std::vector<iam::Account>> serviceIAM::accountsWithServiceAdmin(
    Result<std::vector<ds::Account>> accounts) {
  if (!accounts) return Fail(common::FromError(accounts.error()));
  std::vector<iam::Account> out;
  out.reserve(accounts->size());
  for (const ds::Account& a : *accounts) out.push_back(*accountWithServiceAdmin(&a));
  return out;
}

Result<iam::LoginResult> serviceIAM::loginTrans(Result<ds::LoginResult> result) {
  if (!result) return Fail(common::FromError(result.error()));
  ds::LoginResult& r = *result;
  return iam::LoginResult{.Account = accountWithServiceAdmin(pointerTo(r.Account)),
                          .State = r.State,
                          .TokenSet = std::move(r.TokenSet),
                          .FlowToken = std::move(r.FlowToken),
                          .AvailableMfaMethods = std::move(r.AvailableMfaMethods),
                          .AvailableSetupMethods = std::move(r.AvailableSetupMethods)};
}

Err serviceIAM::changed(const std::string& accountID, Err err) {
  if (accountChanged_) accountChanged_(accountID);
  return adopt(err);
}

// ---- access rules ----

Err serviceIAM::AccessCreate(const std::string& name, const std::string& scope, const std::string& operation,
                             const std::optional<iam::TimeControl>& time) {
  auto tc = ruleTimeControl(time);
  if (!tc) return tc.error();
  return adopt(client_->AccessCreate(serviceName_, name, scope, operation, &*tc));
}

Err serviceIAM::AccessUpdate(const std::string& name, const std::string& scope, const std::string& operation,
                             const std::optional<iam::TimeControl>& time) {
  auto tc = ruleTimeControl(time);
  if (!tc) return tc.error();
  return adopt(client_->AccessUpdate(serviceName_, name, scope, operation, &*tc));
}

Err serviceIAM::AccessDelete(const std::string& name) {
  return adopt(client_->AccessDelete(serviceName_, name));
}

Result<bool> serviceIAM::AccessExists(const std::string& name) {
  return adopt(client_->AccessExists(serviceName_, name));
}

Err serviceIAM::AccessGrantToGroup(const std::string& groupName, const std::vector<std::string>& accesses) {
  return adopt(client_->AccessGrantToGroup(serviceName_, groupName, accesses));
}

Err serviceIAM::AccessRevokeFromGroup(const std::string& groupName,
                                      const std::vector<std::string>& accesses) {
  return adopt(client_->AccessRevokeFromGroup(serviceName_, groupName, accesses));
}

Result<std::vector<iam::Access>> serviceIAM::AccessList() {
  auto rules = adopt(client_->AccessList(serviceName_));
  if (!rules) return Fail(rules.error());
  return accessesTrans(*rules);
}

Result<std::vector<iam::Access>> serviceIAM::GroupAccessList(const std::string& groupName) {
  auto rules = adopt(client_->GroupAccessList(serviceName_, groupName));
  if (!rules) return Fail(rules.error());
  return accessesTrans(*rules);
}

Result<std::map<std::string, std::vector<iam::Access>>> serviceIAM::AccountAccessList(
    const std::string& accountID) {
  auto byService = adopt(client_->AccountAccessList(serviceName_, accountID));
  if (!byService) return Fail(byService.error());
  std::map<std::string, std::vector<iam::Access>> out;
  for (const auto& [service, rules] : *byService)
    if (!rules.empty()) out.emplace(service, accessesTrans(rules));
  return out;
}

// ---- accounts ----

Result<std::string> serviceIAM::AccountCreate(const std::string& username, const std::string& metadata,
                                              const std::string& password, const std::string& email,
                                              const std::string& emailCode, bool skipEmailValidation,
                                              const std::optional<iam::Phone>& phone,
                                              const std::string& phoneCode, bool skipPhoneValidation) {
  auto created = adopt(client_->AccountCreateNormal(serviceName_, username, metadata, nullptr, password,
                                                    email, emailCode, skipEmailValidation, pointerTo(phone),
                                                    phoneCode, skipPhoneValidation));
  if (!created) return Fail(created.error());
  return created->ID;
}

Err serviceIAM::AccountDelete(const std::string& accountID) {
  return changed(accountID, client_->AccountDelete(serviceName_, accountID));
}

Result<bool> serviceIAM::AccountExists(const std::string& accountID) {
  return adopt(client_->AccountExists(serviceName_, accountID));
}

Result<std::optional<iam::Account>> serviceIAM::AccountGet(const std::string& accountID,
                                                           const std::string& username,
                                                           const std::string& countryCode,
                                                           const std::string& number,
                                                           const std::string& email) {
  auto account = adopt(client_->AccountGet(serviceName_, accountID, username, countryCode, number, email));
  if (!account) return Fail(account.error());
  return accountWithServiceAdmin(&*account);
}

Result<std::vector<iam::Account>> serviceIAM::AccountList(const std::string& username,
                                                          const std::string& countryCode,
                                                          const std::string& number,
                                                          const std::string& email) {
  return accountsWithServiceAdmin(client_->AccountList(serviceName_, username, countryCode, number, email));
}

Result<std::vector<iam::Account>> serviceIAM::AccountListByIDs(const std::vector<std::string>& accountIDs) {
  return accountsWithServiceAdmin(client_->AccountListByIDs(serviceName_, accountIDs));
}

Result<std::vector<iam::Account>> serviceIAM::GroupMemberList(const std::string& groupName) {
  return accountsWithServiceAdmin(client_->GroupMemberList(serviceName_, groupName));
}

Result<iam::CodeSent> serviceIAM::AccountEmailCodeSend(const std::string& email, bool sendWhenExistOnly) {
  return adopt(client_->AccountEmailCodeSend(serviceName_, email, sendWhenExistOnly));
}

Result<iam::CodeSent> serviceIAM::AccountPhoneCodeSend(const std::string& countryCode,
                                                       const std::string& number, bool sendWhenExistOnly) {
  return adopt(client_->AccountPhoneCodeSend(serviceName_, countryCode, number, sendWhenExistOnly));
}

Err serviceIAM::AccountEmailUpdate(const std::string& accountID, const std::string& email,
                                   const std::string& emailCode, bool skipEmailValidation) {
  return changed(accountID,
                 client_->AccountEmailUpdate(serviceName_, accountID, email, emailCode, skipEmailValidation));
}

Err serviceIAM::AccountPhoneUpdate(const std::string& accountID, const std::optional<iam::Phone>& phone,
                                   const std::string& phoneCode, bool skipPhoneValidation) {
  const iam::Phone p = phone.value_or(iam::Phone{});
  return changed(accountID, client_->AccountPhoneUpdate(serviceName_, accountID, p.CountryCode, p.Number,
                                                        phoneCode, skipPhoneValidation));
}

Err serviceIAM::AccountRename(const std::string& accountID, const std::string& newUsername) {
  return changed(accountID, client_->AccountRename(serviceName_, accountID, newUsername));
}

Err serviceIAM::AccountMetadataUpdate(const std::string& accountID, const std::string& metadata) {
  return changed(accountID, client_->AccountMetadataUpdate(serviceName_, accountID, metadata));
}

Err serviceIAM::AccountWeChatUpdate(const std::string& accountID, const std::string& weChatAppID,
                                    const std::string& weChatCode) {
  return changed(accountID, client_->AccountWeChatUpdate(serviceName_, accountID, weChatAppID, weChatCode));
}

Err serviceIAM::AccountAppleUpdate(const std::string& accountID, const std::string& appleIDToken) {
  return changed(accountID, client_->AccountAppleUpdate(serviceName_, accountID, appleIDToken));
}

Err serviceIAM::AccountGoogleUpdate(const std::string& accountID, const std::string& googleIDToken) {
  return changed(accountID, client_->AccountGoogleUpdate(serviceName_, accountID, googleIDToken));
}

Err serviceIAM::AccountPasswordSet(const std::string& accountID, const std::string& newPassword,
                                   bool allowOverwrite) {
  return changed(accountID,
                 client_->AccountPasswordSet(serviceName_, accountID, newPassword, allowOverwrite));
}

Result<iam::PasskeyChallenge> serviceIAM::AccountPasskeyBindChallengeGet(const std::string& domain,
                                                                         const std::string& accountID) {
  return adopt(client_->AccountPasskeyBindChallengeGet(serviceName_, domain, accountID));
}

Err serviceIAM::AccountPasskeyBind(const std::string& domain, const std::string& accountID,
                                   const std::string& sessionID, const std::string& deviceID,
                                   const std::string& data) {
  return changed(accountID,
                 client_->AccountPasskeyBind(serviceName_, domain, accountID, sessionID, deviceID, data));
}

Err serviceIAM::AccountPasskeyUnbind(const std::string& accountID, const std::string& passkeyID) {
  return changed(accountID, client_->AccountPasskeyUnbind(serviceName_, accountID, passkeyID));
}

Err serviceIAM::AccountPasskeyUnbindAll(const std::string& accountID) {
  return changed(accountID, client_->AccountPasskeyUnbindAll(serviceName_, accountID));
}

Result<iam::PasswordFlowStart> serviceIAM::AccountPasswordFlowInit(const std::string& accountID,
                                                                   const std::string& username,
                                                                   const std::string& email,
                                                                   const std::string& countryCode,
                                                                   const std::string& number) {
  return adopt(
      client_->AccountPasswordFlowInit(serviceName_, accountID, username, email, countryCode, number));
}

Result<iam::CodeSent> serviceIAM::AccountPasswordFlowSendCode(const std::string& flowToken,
                                                              const iam::PasswordVerifyMethod& method) {
  return adopt(client_->AccountPasswordFlowSendCode(serviceName_, flowToken, method));
}

Err serviceIAM::AccountPasswordFlowVerify(const std::string& flowToken, const std::string& code,
                                          const std::string& oldPassword) {
  return adopt(client_->AccountPasswordFlowVerify(serviceName_, flowToken, code, oldPassword));
}

Err serviceIAM::AccountPasswordFlowComplete(const std::string& flowToken, const std::string& newPassword) {
  return adopt(client_->AccountPasswordFlowComplete(serviceName_, flowToken, newPassword));
}

Result<iam::PasswordFlowInspectResult> serviceIAM::AccountPasswordFlowInspect(const std::string& flowToken) {
  return adopt(client_->AccountPasswordFlowInspect(serviceName_, flowToken));
}

Err serviceIAM::AccountEnableMFA(const std::string& accountID) {
  return changed(accountID, client_->AccountEnableMFA(serviceName_, accountID));
}

Err serviceIAM::AccountDisableMFA(const std::string& accountID) {
  return changed(accountID, client_->AccountDisableMFA(serviceName_, accountID));
}

Result<iam::TotpSecret> serviceIAM::TotpBind(const std::string& accountID) {
  return adopt(client_->TotpBind(serviceName_, accountID));
}

Err serviceIAM::TotpBindConfirm(const std::string& accountID, const std::string& code) {
  return changed(accountID, client_->TotpBindConfirm(serviceName_, accountID, code));
}

Err serviceIAM::TotpUnbind(const std::string& accountID) {
  return changed(accountID, client_->TotpUnbind(serviceName_, accountID));
}

// ---- groups ----

Result<std::vector<iam::Group>> serviceIAM::AccountGroupList(const std::string& accountID) {
  auto groups = adopt(client_->AccountGroupList(serviceName_, accountID));
  if (!groups) return Fail(groups.error());
  return groupsTrans(*groups);
}

Result<std::vector<iam::Group>> serviceIAM::GroupList() {
  auto groups = adopt(client_->GroupList(serviceName_));
  if (!groups) return Fail(groups.error());
  return groupsTrans(*groups);
}

Result<std::optional<iam::Group>> serviceIAM::GroupGet(const std::string& groupName) {
  auto group = adopt(client_->GroupGet(serviceName_, groupName));
  if (!group) return Fail(group.error());
  return std::optional<iam::Group>(groupTrans(*group));
}

Err serviceIAM::AccountJoinGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) {
  return adopt(client_->AccountJoinGroup(serviceName_, groupName, accountIDs));
}

Err serviceIAM::AccountLeaveGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) {
  return adopt(client_->AccountLeaveGroup(serviceName_, groupName, accountIDs));
}

Result<std::string> serviceIAM::GroupCreate(const std::string& groupName, const std::string& prefix,
                                            const std::string& suffix, const std::string& metadata) {
  return adopt(client_->GroupCreate(serviceName_, groupName, prefix, suffix, metadata, nullptr));
}

Err serviceIAM::GroupDelete(const std::string& groupName) {
  return adopt(client_->GroupDelete(serviceName_, groupName));
}

Result<bool> serviceIAM::GroupExists(const std::string& groupName) {
  return adopt(client_->GroupExists(serviceName_, groupName));
}

Err serviceIAM::GroupMetadataUpdate(const std::string& groupName, const std::string& metadata) {
  return adopt(client_->GroupMetadataUpdate(serviceName_, groupName, metadata));
}

Err serviceIAM::GroupRename(const std::string& oldName, const std::string& newName) {
  return adopt(client_->GroupRename(serviceName_, oldName, newName));
}

// ---- devices, logins and tokens ----

Err serviceIAM::DeviceDelete(const std::string& accountID, const std::string& deviceID) {
  return adopt(client_->DeviceDelete(serviceName_, accountID, deviceID));
}

Err serviceIAM::DeviceInfoUpdate(const std::string& accountID, const std::optional<iam::Device>& device) {
  return adopt(client_->DeviceInfoUpdate(serviceName_, accountID, deviceToIAM(device)));
}

void serviceIAM::AppleRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r) {
  client_->AppleRedirect(w, r);
}

Result<iam::AuthChallenge> serviceIAM::AuthFlowGetChallenge(const std::string& flowToken,
                                                            const iam::MfaType& mfaMethod,
                                                            const std::string& domain) {
  return adopt(client_->AuthFlowGetChallenge(serviceName_, flowToken, mfaMethod, domain));
}

Result<iam::AuthFlowStart> serviceIAM::AuthFlowInit(
    const std::optional<iam::DeviceInfo>& device, const std::string& userClaims, iam::Duration durationAccess,
    iam::Duration durationRefresh, bool createIfNotExist, const iam::CredentialMethod& method,
    const std::string& username, const std::optional<iam::Phone>& phone, const std::string& email) {
  return adopt(client_->AuthFlowInit(serviceName_, pointerTo(device), userClaims, durationAccess,
                                     durationRefresh, createIfNotExist, method, username, pointerTo(phone),
                                     email));
}

Result<iam::AuthFlowInspectResult> serviceIAM::AuthFlowInspect(const std::string& flowToken) {
  return adopt(client_->AuthFlowInspect(serviceName_, flowToken));
}

Result<iam::MfaSetupStart> serviceIAM::AuthFlowMfaSetupInitiate(const std::string& flowToken,
                                                                const iam::MfaType& method,
                                                                const std::optional<iam::Phone>& phone,
                                                                const std::string& email) {
  return adopt(client_->AuthFlowMfaSetupInitiate(serviceName_, flowToken, method, pointerTo(phone), email));
}

Result<iam::LoginResult> serviceIAM::AuthFlowMfaSetupConfirm(const std::string& inputFlowToken,
                                                             const std::string& code) {
  return loginTrans(client_->AuthFlowMfaSetupConfirm(serviceName_, inputFlowToken, code));
}

Result<iam::LoginResult> serviceIAM::AuthFlowMfaVerify(const std::string& inputFlowToken,
                                                       const std::string& code) {
  return loginTrans(client_->AuthFlowMfaVerify(serviceName_, inputFlowToken, code));
}

Result<iam::LoginResult> serviceIAM::AuthFlowResume(const std::string& accessToken) {
  return loginTrans(client_->AuthFlowResume(serviceName_, accessToken));
}

Result<iam::LoginVerifyResult> serviceIAM::AuthFlowVerify(
    const std::string& inputFlowToken, const std::string& password, const std::string& code,
    const std::string& weChatAppID, const std::string& weChatCode, const std::string& appleIDToken,
    const std::string& googleIDToken, const std::string& data) {
  auto verified = client_->AuthFlowVerify(serviceName_, inputFlowToken, password, code, weChatAppID,
                                          weChatCode, appleIDToken, googleIDToken, data);
  if (!verified) return Fail(common::FromError(verified.error()));
  auto login = loginTrans(std::move(verified->Login));
  if (!login) return Fail(login.error());
  return iam::LoginVerifyResult{.AccountCreated = verified->AccountCreated, .Login = std::move(*login)};
}

Result<std::vector<iam::CredentialMethod>> serviceIAM::LoginMethods() {
  return adopt(client_->LoginMethods(serviceName_));
}

Err serviceIAM::Logout(const std::string& accountID, const std::string& deviceID) {
  return adopt(client_->Logout(serviceName_, accountID, deviceID));
}

Result<std::string> serviceIAM::JWKSGet() {
  return adopt(client_->JWKSGet());
}

Result<iam::TokenSet> serviceIAM::TokenRefresh(const std::string& userClaims,
                                               const std::optional<iam::TokenSet>& tokenSet,
                                               iam::Duration durationAccess) {
  return adopt(client_->TokenRefresh(serviceName_, userClaims, tokenSet, durationAccess));
}

Err serviceIAM::TokenRevoke(const std::string& accessToken) {
  return adopt(client_->TokenRevoke(serviceName_, accessToken));
}

Result<iam::VerifiedToken> serviceIAM::TokenVerify(const std::string& accessToken) {
  return adopt(client_->TokenVerify(serviceName_, accessToken));
}

// ---- the service ----

bool serviceIAM::MfaEnforced() {
  return client_->MfaEnforced(serviceName_);
}

bool serviceIAM::RenameEnabled() {
  return client_->RenameEnabled();
}

iam::CountryCodes serviceIAM::SupportedCountryCodesGet() {
  return client_->CountryCodes();
}

Err serviceIAM::ServiceMfaSet(bool mfaRequired) {
  return adopt(client_->ServiceMfaSet(serviceName_, mfaRequired));
}

}  // namespace zerra::server
