// The IAM facade a plug-in receives (GetIAM): the IAM server's accounts, groups,
// access rules, login flows and tokens, each operation working on the plug-in's own
// service. Operations in the facade's slot order (alphabetical).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "service-api/common/http.h"
#include "service-api/iam/records.h"

namespace zerra::iam {

// A set of pure virtual calls, so a plug-in can only hold it by pointer or reference. The
// declaration order fixes the virtual table on the common ABIs: adding, removing or moving an
// operation shifts the slots after it and breaks plug-ins built against the earlier header.
// Failures come back as an Err or inside a Result; MfaEnforced, RenameEnabled and
// SupportedCountryCodesGet return plain values and have no way to report one.
class Instance {
 public:
  // Virtual so that deleting through an Instance pointer runs the implementation's destructor. It
  // takes part in the slot order too, ahead of AccessCreate.
  virtual ~Instance() = default;

  // Creating or updating a rule requires a time control.
  virtual Err AccessCreate(const std::string& name, const std::string& scope, const std::string& operation,
                           const std::optional<TimeControl>& time) = 0;
  virtual Err AccessDelete(const std::string& name) = 0;
  // False and an error are different answers: check first that the Result holds a value, then read
  // the bool. Testing the Result alone would take "no" for "yes". GroupExists and AccountExists
  // follow the same rule.
  virtual Result<bool> AccessExists(const std::string& name) = 0;
  // The strings are rule names, as in Access::AccessName. One Err covers the whole list, so its
  // type does not tell which rule was refused.
  virtual Err AccessGrantToGroup(const std::string& groupName, const std::vector<std::string>& accesses) = 0;
  virtual Result<std::vector<Access>> AccessList() = 0;
  virtual Err AccessRevokeFromGroup(const std::string& groupName,
                                    const std::vector<std::string>& accesses) = 0;
  // The name picks the rule and there is no parameter for a new one, so an update cannot rename a
  // rule as GroupRename does a group.
  virtual Err AccessUpdate(const std::string& name, const std::string& scope, const std::string& operation,
                           const std::optional<TimeControl>& time) = 0;
  // Service name -> the account's rules in it; services without rules are left out.
  virtual Result<std::map<std::string, std::vector<Access>>> AccountAccessList(
      const std::string& accountID) = 0;
  // Takes Apple's identity token and no profile fields, so a caller cannot set the email or flags
  // of AccountAppleInfo directly through this call.
  virtual Err AccountAppleUpdate(const std::string& accountID, const std::string& appleIDToken) = 0;
  // The new account's id.
  virtual Result<std::string> AccountCreate(const std::string& username, const std::string& metadata,
                                            const std::string& password, const std::string& email,
                                            const std::string& emailCode, bool skipEmailValidation,
                                            const std::optional<Phone>& phone, const std::string& phoneCode,
                                            bool skipPhoneValidation) = 0;
  virtual Err AccountDelete(const std::string& accountID) = 0;
  virtual Err AccountDisableMFA(const std::string& accountID) = 0;
  // A Result without an error does not yet mean that a code went out: CodeSent::Result may still
  // be Forbidden or CooldownRequired, with the wait in NextAllowed. AccountPhoneCodeSend and
  // AccountPasswordFlowSendCode answer with the same record.
  virtual Result<CodeSent> AccountEmailCodeSend(const std::string& email, bool sendWhenExistOnly) = 0;
  virtual Err AccountEmailUpdate(const std::string& accountID, const std::string& email,
                                 const std::string& emailCode, bool skipEmailValidation) = 0;
  virtual Err AccountEnableMFA(const std::string& accountID) = 0;
  virtual Result<bool> AccountExists(const std::string& accountID) = 0;
  // Two levels to check: the Result for failure, then the optional for "no such account". A phone
  // takes up two of the arguments, country code and number.
  virtual Result<std::optional<Account>> AccountGet(const std::string& accountID, const std::string& username,
                                                    const std::string& countryCode, const std::string& number,
                                                    const std::string& email) = 0;
  virtual Err AccountGoogleUpdate(const std::string& accountID, const std::string& googleIDToken) = 0;
  virtual Result<std::vector<Group>> AccountGroupList(const std::string& accountID) = 0;
  // One group, many accounts, and one Err for them all; after a failure read GroupMemberList to
  // learn who is in the group.
  virtual Err AccountJoinGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) = 0;
  virtual Err AccountLeaveGroup(const std::string& groupName, const std::vector<std::string>& accountIDs) = 0;
  virtual Result<std::vector<Account>> AccountList(const std::string& username,
                                                   const std::string& countryCode, const std::string& number,
                                                   const std::string& email) = 0;
  // Nothing in the type ties the answer's positions or length to accountIDs, so match the records
  // by Account::ID.
  virtual Result<std::vector<Account>> AccountListByIDs(const std::vector<std::string>& accountIDs) = 0;
  virtual Err AccountMetadataUpdate(const std::string& accountID, const std::string& metadata) = 0;
  // Second half of binding a passkey: sessionID is the SessionID that
  // AccountPasskeyBindChallengeGet returned for the same domain and account.
  virtual Err AccountPasskeyBind(const std::string& domain, const std::string& accountID,
                                 const std::string& sessionID, const std::string& deviceID,
                                 const std::string& data) = 0;
  // First half of binding a passkey. Keep the SessionID until the device has answered Data;
  // AccountPasskeyBind needs both.
  virtual Result<PasskeyChallenge> AccountPasskeyBindChallengeGet(const std::string& domain,
                                                                  const std::string& accountID) = 0;
  virtual Err AccountPasskeyUnbind(const std::string& accountID, const std::string& passkeyID) = 0;
  virtual Err AccountPasskeyUnbindAll(const std::string& accountID) = 0;
  // Last step of the password flow, although declared first. AccountPasswordFlowInit gives the
  // flow token, AccountPasswordFlowSendCode has a code sent where the method needs one,
  // AccountPasswordFlowVerify takes the proof, and this call sets the new password.
  virtual Err AccountPasswordFlowComplete(const std::string& flowToken, const std::string& newPassword) = 0;
  // Check State before going on: PasswordFlowInitNoRecovery is an answer without an error that
  // still leaves the user no method to continue with.
  virtual Result<PasswordFlowStart> AccountPasswordFlowInit(const std::string& accountID,
                                                            const std::string& username,
                                                            const std::string& email,
                                                            const std::string& countryCode,
                                                            const std::string& number) = 0;
  virtual Result<PasswordFlowInspectResult> AccountPasswordFlowInspect(const std::string& flowToken) = 0;
  virtual Result<CodeSent> AccountPasswordFlowSendCode(const std::string& flowToken,
                                                       const PasswordVerifyMethod& method) = 0;
  // Both kinds of proof share this call: code belongs to the email and sms methods, oldPassword to
  // old_password.
  virtual Err AccountPasswordFlowVerify(const std::string& flowToken, const std::string& code,
                                        const std::string& oldPassword) = 0;
  // Stands apart from the password flow: it takes neither a flow token nor the old password.
  // Account::Password tells beforehand whether there is one to overwrite.
  virtual Err AccountPasswordSet(const std::string& accountID, const std::string& newPassword,
                                 bool allowOverwrite) = 0;
  virtual Result<CodeSent> AccountPhoneCodeSend(const std::string& countryCode, const std::string& number,
                                                bool sendWhenExistOnly) = 0;
  // An absent phone sends an empty country code and number.
  virtual Err AccountPhoneUpdate(const std::string& accountID, const std::optional<Phone>& phone,
                                 const std::string& phoneCode, bool skipPhoneValidation) = 0;
  virtual Err AccountRename(const std::string& accountID, const std::string& newUsername) = 0;
  virtual Err AccountWeChatUpdate(const std::string& accountID, const std::string& weChatAppID,
                                  const std::string& weChatCode) = 0;
  // The sign-in callback of Apple; the service comes from the request's sign-in state.
  virtual void AppleRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r) = 0;
  // The answer combines a code-send result with Data, so for a method that sends a code look at
  // Result and NextAllowed as with CodeSent.
  virtual Result<AuthChallenge> AuthFlowGetChallenge(const std::string& flowToken, const MfaType& mfaMethod,
                                                     const std::string& domain) = 0;
  // Opens a login and returns no tokens, just the state and the flow token for the next call. A
  // plain integer does not convert to Duration; pass a chrono value such as
  // std::chrono::minutes(5).
  virtual Result<AuthFlowStart> AuthFlowInit(const std::optional<DeviceInfo>& device,
                                             const std::string& userClaims, Duration durationAccess,
                                             Duration durationRefresh, bool createIfNotExist,
                                             const CredentialMethod& method, const std::string& username,
                                             const std::optional<Phone>& phone, const std::string& email) = 0;
  virtual Result<AuthFlowInspectResult> AuthFlowInspect(const std::string& flowToken) = 0;
  // Follows AuthFlowMfaSetupInitiate. The parameter is called inputFlowToken because LoginResult
  // carries a FlowToken of its own, which is the one to continue with.
  virtual Result<LoginResult> AuthFlowMfaSetupConfirm(const std::string& inputFlowToken,
                                                      const std::string& code) = 0;
  virtual Result<MfaSetupStart> AuthFlowMfaSetupInitiate(const std::string& flowToken, const MfaType& method,
                                                         const std::optional<Phone>& phone,
                                                         const std::string& email) = 0;
  virtual Result<LoginResult> AuthFlowMfaVerify(const std::string& inputFlowToken,
                                                const std::string& code) = 0;
  // Takes an access token, unlike the other AuthFlow operations that continue a flow by its flow
  // token.
  virtual Result<LoginResult> AuthFlowResume(const std::string& accessToken) = 0;
  // One call for all credential methods, hence the long list: fill what the method given to
  // AuthFlowInit needs and leave the rest empty. Success does not mean logged in; read
  // Login.State, which may ask for a second factor.
  virtual Result<LoginVerifyResult> AuthFlowVerify(
      const std::string& inputFlowToken, const std::string& password, const std::string& code,
      const std::string& weChatAppID, const std::string& weChatCode, const std::string& appleIDToken,
      const std::string& googleIDToken, const std::string& data) = 0;
  virtual Err DeviceDelete(const std::string& accountID, const std::string& deviceID) = 0;
  // An absent device is sent with the nil id and empty information.
  virtual Err DeviceInfoUpdate(const std::string& accountID, const std::optional<Device>& device) = 0;
  virtual Result<std::vector<Access>> GroupAccessList(const std::string& groupName) = 0;
  // The name under which the server made the group.
  virtual Result<std::string> GroupCreate(const std::string& groupName, const std::string& prefix,
                                          const std::string& suffix, const std::string& metadata) = 0;
  virtual Err GroupDelete(const std::string& groupName) = 0;
  virtual Result<bool> GroupExists(const std::string& groupName) = 0;
  // An absent group is an empty optional inside a successful Result, as with AccountGet.
  virtual Result<std::optional<Group>> GroupGet(const std::string& groupName) = 0;
  virtual Result<std::vector<Group>> GroupList() = 0;
  virtual Result<std::vector<Account>> GroupMemberList(const std::string& groupName) = 0;
  virtual Err GroupMetadataUpdate(const std::string& groupName, const std::string& metadata) = 0;
  virtual Err GroupRename(const std::string& oldName, const std::string& newName) = 0;
  // The IAM server's key set as JSON text.
  virtual Result<std::string> JWKSGet() = 0;
  virtual Result<std::vector<CredentialMethod>> LoginMethods() = 0;
  // Addresses a login by account and device, whereas TokenRevoke addresses it by the access token.
  virtual Err Logout(const std::string& accountID, const std::string& deviceID) = 0;
  virtual bool MfaEnforced() = 0;
  virtual bool RenameEnabled() = 0;
  virtual Err ServiceMfaSet(bool mfaRequired) = 0;
  virtual CountryCodes SupportedCountryCodesGet() = 0;
  // Returns a whole TokenSet, so store both tokens and not the access token alone. Only the access
  // lifetime can be chosen here; the refresh lifetime is a parameter of AuthFlowInit.
  virtual Result<TokenSet> TokenRefresh(const std::string& userClaims,
                                        const std::optional<TokenSet>& tokenSet, Duration durationAccess) = 0;
  virtual Err TokenRevoke(const std::string& accessToken) = 0;
  // A token can verify and still have MfaNeeded set, so check that field before treating the
  // account as fully logged in.
  virtual Result<VerifiedToken> TokenVerify(const std::string& accessToken) = 0;
  // Starts the binding by handing out the secret; TotpBindConfirm finishes it with a code made
  // from that secret.
  virtual Result<TotpSecret> TotpBind(const std::string& accountID) = 0;
  virtual Err TotpBindConfirm(const std::string& accountID, const std::string& code) = 0;
  virtual Err TotpUnbind(const std::string& accountID) = 0;
};

}  // namespace zerra::iam
