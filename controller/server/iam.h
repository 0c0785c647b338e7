// The IAM facade a plug-in receives from GetIAM: every operation works on the
// plug-in's own service through the controller's one IAM client, and every account
// it hands out carries whether the account manages that service.
//
//   auto facade = std::make_shared<serviceIAM>("alpha", srv->IamServer, forget);
//   auto accounts = facade->AccountList("", "", "", "");   // ServiceAdmin set per account
//
// Failures are the client's errors adopted by the controller's error instance.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "iamdriver/client.h"
#include "service-api/iam/instance.h"

namespace zerra::server {

// Whether one of the account's rules in "zerra" allows "manage" on `scope`; the
// client's failure as it came.
Result<bool> manageAccessIn(iamdriver::Client& iam, const std::string& accountID, const std::string& scope);

// A facade is bound for life: the service name, the client and the callback are const members set
// by the constructor, so nothing can point it at another service later. They are also its whole
// state. A flow that spans several calls leaves nothing behind here, and the caller has to carry
// the flow token from one call to the next. Client calls such as GroupExists(kZerra, group) name
// the service first; the methods below have no such parameter.
class serviceIAM final : public iam::Instance {
 public:
  // Told the id of an account the facade changed, so the controller's cached
  // profile of that account is dropped (accounts are shared by every service).
  using AccountChanged = std::function<void(const std::string& accountID)>;

  // The client is shared and never closed here.
  serviceIAM(std::string serviceName, std::shared_ptr<iamdriver::Client> client, AccountChanged changed = {});

  // The reference points into the facade, so copy the string if it has to outlive the facade.
  const std::string& serviceName() const { return serviceName_; }

  // One string can carry several operations: start-up passes "view;manage" to the client's call of
  // the same name. Name, scope and operation are all strings, so a swapped pair still compiles.
  Err AccessCreate(const std::string& name, const std::string& scope, const std::string& operation,
                   const std::optional<iam::TimeControl>& time) override;
  Err AccessDelete(const std::string& name) override;
  // Testing the Result itself tells whether the look-up worked; the answer is the value inside it.
  // Hence the form "exists && *exists" that start-up uses on the client's call.
  Result<bool> AccessExists(const std::string& name) override;
  Err AccessGrantToGroup(const std::string& groupName, const std::vector<std::string>& accesses) override;
  Result<std::vector<iam::Access>> AccessList() override;
  Err AccessRevokeFromGroup(const std::string& groupName, const std::vector<std::string>& accesses) override;
  Err AccessUpdate(const std::string& name, const std::string& scope, const std::string& operation,
                   const std::optional<iam::TimeControl>& time) override;
  Result<std::map<std::string, std::vector<iam::Access>>> AccountAccessList(
      const std::string& accountID) override;
  Err AccountAppleUpdate(const std::string& accountID, const std::string& appleIDToken) override;
  // Answers a string, not an iam::Account, so ServiceAdmin is not part of the answer; a caller
  // that needs the flag has to fetch the account afterwards. A missing phone is nullopt, while a
  // missing email can be expressed just as an empty string.
  Result<std::string> AccountCreate(const std::string& username, const std::string& metadata,
                                    const std::string& password, const std::string& email,
                                    const std::string& emailCode, bool skipEmailValidation,
                                    const std::optional<iam::Phone>& phone, const std::string& phoneCode,
                                    bool skipPhoneValidation) override;
  Err AccountDelete(const std::string& accountID) override;
  Err AccountDisableMFA(const std::string& accountID) override;
  Result<iam::CodeSent> AccountEmailCodeSend(const std::string& email, bool sendWhenExistOnly) override;
  Err AccountEmailUpdate(const std::string& accountID, const std::string& email, const std::string& emailCode,
                         bool skipEmailValidation) override;
  Err AccountEnableMFA(const std::string& accountID) override;
  Result<bool> AccountExists(const std::string& accountID) override;
  // There are three outcomes: a failure, an empty optional, or an account. ServiceAdmin being
  // false in the account does not prove that it lacks the access, because isServiceAdmin also
  // answers false when its look-up fails.
  Result<std::optional<iam::Account>> AccountGet(const std::string& accountID, const std::string& username,
                                                 const std::string& countryCode, const std::string& number,
                                                 const std::string& email) override;
  Err AccountGoogleUpdate(const std::string& accountID, const std::string& googleIDToken) override;
  Result<std::vector<iam::Group>> AccountGroupList(const std::string& accountID) override;
  // The groups meant here belong to the facade's own service. The "<service>-admin" groups that
  // give manage access are made in "zerra" at start-up, so a facade for "alpha" does not reach
  // "alpha-admin" through this call.
  Err AccountJoinGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) override;
  Err AccountLeaveGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) override;
  Result<std::vector<iam::Account>> AccountList(const std::string& username, const std::string& countryCode,
                                                const std::string& number, const std::string& email) override;
  // The signature promises neither the order nor the number of the ids passed in, so do not pair
  // results with ids by position.
  Result<std::vector<iam::Account>> AccountListByIDs(const std::vector<std::string>& accountIDs) override;
  Err AccountMetadataUpdate(const std::string& accountID, const std::string& metadata) override;
  // The domain comes before the account id here and in AccountPasskeyBindChallengeGet, while
  // AccountPasskeyUnbind starts with the account id. All five parameters are strings, so the
  // compiler does not catch a mix-up.
  Err AccountPasskeyBind(const std::string& domain, const std::string& accountID,
                         const std::string& sessionID, const std::string& deviceID,
                         const std::string& data) override;
  Result<iam::PasskeyChallenge> AccountPasskeyBindChallengeGet(const std::string& domain,
                                                               const std::string& accountID) override;
  Err AccountPasskeyUnbind(const std::string& accountID, const std::string& passkeyID) override;
  Err AccountPasskeyUnbindAll(const std::string& accountID) override;
  // Takes no account id: the flow token alone says whose password is meant.
  Err AccountPasswordFlowComplete(const std::string& flowToken, const std::string& newPassword) override;
  // The email stands before the country code and number here, but after them in AccountGet and
  // AccountList. An argument list copied from one of those compiles and puts the values in the
  // wrong fields.
  Result<iam::PasswordFlowStart> AccountPasswordFlowInit(const std::string& accountID,
                                                         const std::string& username,
                                                         const std::string& email,
                                                         const std::string& countryCode,
                                                         const std::string& number) override;
  Result<iam::PasswordFlowInspectResult> AccountPasswordFlowInspect(const std::string& flowToken) override;
  Result<iam::CodeSent> AccountPasswordFlowSendCode(const std::string& flowToken,
                                                    const iam::PasswordVerifyMethod& method) override;
  // The method chosen in AccountPasswordFlowSendCode is not passed again. The code and the old
  // password are both plain strings, so the one that does not apply can be given just as an empty
  // string.
  Err AccountPasswordFlowVerify(const std::string& flowToken, const std::string& code,
                                const std::string& oldPassword) override;
  Err AccountPasswordSet(const std::string& accountID, const std::string& newPassword,
                         bool allowOverwrite) override;
  Result<iam::CodeSent> AccountPhoneCodeSend(const std::string& countryCode, const std::string& number,
                                             bool sendWhenExistOnly) override;
  Err AccountPhoneUpdate(const std::string& accountID, const std::optional<iam::Phone>& phone,
                         const std::string& phoneCode, bool skipPhoneValidation) override;
  Err AccountRename(const std::string& accountID, const std::string& newUsername) override;
  Err AccountWeChatUpdate(const std::string& accountID, const std::string& weChatAppID,
                          const std::string& weChatCode) override;
  // Returns nothing, so the caller learns of no failure through a return value; whatever the
  // outcome, the response object is the channel for it.
  void AppleRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r) override;
  Result<iam::AuthChallenge> AuthFlowGetChallenge(const std::string& flowToken, const iam::MfaType& mfaMethod,
                                                  const std::string& domain) override;
  // The access duration comes before the refresh duration and both have the same type, so swapping
  // them compiles.
  Result<iam::AuthFlowStart> AuthFlowInit(const std::optional<iam::DeviceInfo>& device,
                                          const std::string& userClaims, iam::Duration durationAccess,
                                          iam::Duration durationRefresh, bool createIfNotExist,
                                          const iam::CredentialMethod& method, const std::string& username,
                                          const std::optional<iam::Phone>& phone,
                                          const std::string& email) override;
  Result<iam::AuthFlowInspectResult> AuthFlowInspect(const std::string& flowToken) override;
  Result<iam::LoginResult> AuthFlowMfaSetupConfirm(const std::string& inputFlowToken,
                                                   const std::string& code) override;
  Result<iam::MfaSetupStart> AuthFlowMfaSetupInitiate(const std::string& flowToken,
                                                      const iam::MfaType& method,
                                                      const std::optional<iam::Phone>& phone,
                                                      const std::string& email) override;
  Result<iam::LoginResult> AuthFlowMfaVerify(const std::string& inputFlowToken,
                                             const std::string& code) override;
  // Starts from an access token, where AuthFlowInspect, AuthFlowVerify and the MFA steps take a
  // flow token. Both are strings and easy to confuse.
  Result<iam::LoginResult> AuthFlowResume(const std::string& accessToken) override;
  // All eight parameters are strings and position alone tells them apart. A credential that is not
  // in use still needs its place filled with an empty string.
  Result<iam::LoginVerifyResult> AuthFlowVerify(const std::string& inputFlowToken,
                                                const std::string& password, const std::string& code,
                                                const std::string& weChatAppID, const std::string& weChatCode,
                                                const std::string& appleIDToken,
                                                const std::string& googleIDToken,
                                                const std::string& data) override;
  Err DeviceDelete(const std::string& accountID, const std::string& deviceID) override;
  Err DeviceInfoUpdate(const std::string& accountID, const std::optional<iam::Device>& device) override;
  Result<std::vector<iam::Access>> GroupAccessList(const std::string& groupName) override;
  Result<std::string> GroupCreate(const std::string& groupName, const std::string& prefix,
                                  const std::string& suffix, const std::string& metadata) override;
  Err GroupDelete(const std::string& groupName) override;
  Result<bool> GroupExists(const std::string& groupName) override;
  // An empty optional is a successful answer without a group, so check the Result first and the
  // optional second.
  Result<std::optional<iam::Group>> GroupGet(const std::string& groupName) override;
  Result<std::vector<iam::Group>> GroupList() override;
  Result<std::vector<iam::Account>> GroupMemberList(const std::string& groupName) override;
  Err GroupMetadataUpdate(const std::string& groupName, const std::string& metadata) override;
  Err GroupRename(const std::string& oldName, const std::string& newName) override;
  Result<std::string> JWKSGet() override;
  Result<std::vector<iam::CredentialMethod>> LoginMethods() override;
  Err Logout(const std::string& accountID, const std::string& deviceID) override;
  // A plain bool has no room for a failure, unlike the Result<bool> of AccountExists; the caller
  // cannot tell an error from an answer. The same holds for RenameEnabled.
  bool MfaEnforced() override;
  bool RenameEnabled() override;
  // Concerns the plug-in's own service. The setting of "zerra" comes from the configuration and is
  // written by loadIAM.
  Err ServiceMfaSet(bool mfaRequired) override;
  iam::CountryCodes SupportedCountryCodesGet() override;
  // Takes a new access duration but no refresh duration; that one can be given just when the flow
  // starts, in AuthFlowInit.
  Result<iam::TokenSet> TokenRefresh(const std::string& userClaims,
                                     const std::optional<iam::TokenSet>& tokenSet,
                                     iam::Duration durationAccess) override;
  Err TokenRevoke(const std::string& accessToken) override;
  Result<iam::VerifiedToken> TokenVerify(const std::string& accessToken) override;
  // The facade keeps nothing between this call and TotpBindConfirm, which is matched to it by the
  // account id.
  Result<iam::TotpSecret> TotpBind(const std::string& accountID) override;
  Err TotpBindConfirm(const std::string& accountID, const std::string& code) override;
  Err TotpUnbind(const std::string& accountID) override;

 private:
  // Whether the account manages this service; a failed look-up answers false.
  bool isServiceAdmin(const std::string& accountID);
  // Turns the driver's account type into the plug-in API's. A pointer can be null and the optional
  // has an empty state, so "no account" can be expressed on both sides.
  std::optional<iam::Account> accountWithServiceAdmin(const iamdriver::structs::Account* account);
  // Takes the whole Result, so a list method can hand over the client's answer without unwrapping
  // it first. The manage checks declared in this header take one account id each; there is no
  // batch form.
  Result<std::vector<iam::Account>> accountsWithServiceAdmin(
      Result<std::vector<iamdriver::structs::Account>> accounts);
  // Turns the driver's login result into the type that AuthFlowMfaSetupConfirm, AuthFlowMfaVerify
  // and AuthFlowResume return. AuthFlowVerify returns a different type, iam::LoginVerifyResult.
  Result<iam::LoginResult> loginTrans(Result<iamdriver::structs::LoginResult> result);
  // The change of an account, after its call whatever it answered.
  Err changed(const std::string& accountID, Err err);

  // Kept as a copy, so the facade does not depend on the string it was built from.
  const std::string serviceName_;
  // Shared ownership keeps the client alive while a facade still holds it, even if the server lets
  // go of its own pointer. If the server's IamServer is later set to another client, existing
  // facades stay with the one they were given.
  const std::shared_ptr<iamdriver::Client> client_;
  // Empty when the constructor's default is used. Calling an empty std::function throws
  // std::bad_function_call, so test it before each call.
  const AccountChanged accountChanged_;
};

}  // namespace zerra::server
