// The controller's client of the outside IAM server: the calls its start-up makes.
// The driver's Instance implements it; tests use the recording fake of testing/.
//
//   auto services = client.ServiceList();            // service name -> MFA forced
//   if (Err e = client.ServiceMfaSet("zerra", true)) ...
//
// Every failure is an errors::Error record; an account that does not exist is the
// code "shared.account.not_found". Optional records are passed by pointer, null
// for none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "iamdriver/structs/account.h"
#include "iamdriver/structs/client_info.h"
#include "iamdriver/structs/group.h"
#include "iamdriver/structs/login.h"
#include "iamdriver/structs/tls.h"
#include "service-api/common/http.h"

namespace zerra::tbrc {
// A forward declaration is enough because the calls below take only pointers to it; a caller that
// builds or reads one needs the full definition.
struct TimeControl;
}

namespace zerra::iamdriver {

// What the client-information stream changed in the verified-token cache: the
// access tokens a push revoked, or a break after which every token was dropped.
struct TokenEvent {
  // Empty by default, so an event built for a break need not fill it.
  std::vector<std::string> revoked{};
  // The type does not make the two fields exclusive. With two entries in revoked and false here,
  // just those two tokens are affected; with true here, a listener must forget all it holds, even
  // if revoked is empty.
  bool cleared = false;
};
using TokenObserver = std::function<void(const TokenEvent&)>;

// The server calls are pure virtual and the observer is kept here, so implementations report cache
// changes in one way, through notifyTokenEvent. A call added as pure virtual must be implemented
// in each concrete subclass before that subclass can be created again. The std::mutex member makes
// a Client neither copyable nor movable; hand it around by reference or pointer.
class Client {
 public:
  // Virtual so that deleting through a Client pointer runs the subclass's destructor. The subclass
  // is destroyed before this base, so a subclass that notifies from its own thread must stop that
  // thread in its destructor, while observerMu_ and observer_ still exist.
  virtual ~Client();

  // The observer of revocations and breaks, called after the cache changed and
  // with none of the client's locks held; a later one replaces it, empty: none.
  void SetTokenObserver(TokenObserver observer);

  // MfaNeeded is a result, not an error.
  virtual Result<structs::VerifiedToken> TokenVerify(const std::string& serviceName,
                                                     const std::string& accessToken) = 0;

  // The map is sorted by service name, so the server's order is lost: "zerra" then "echo" is
  // iterated as "echo", "zerra".
  virtual Result<std::map<std::string, bool>> ServiceList() = 0;
  // An Err is true on failure while a Result is true on success, so the checks of the two kinds of
  // call read in opposite ways.
  virtual Err ServiceMfaSet(const std::string& serviceName, bool enable) = 0;
  // Two answers in one: the Result's own truth says that the call worked, and the bool inside says
  // whether the group is there. Testing the Result alone takes a missing group for an existing
  // one.
  virtual Result<bool> GroupExists(const std::string& serviceName, const std::string& groupName) = 0;
  // Answers the name the server gave the new group.
  virtual Result<std::string> GroupCreate(const std::string& serviceName, const std::string& groupName,
                                          const std::string& prefix, const std::string& suffix,
                                          const std::string& metadata,
                                          const structs::GroupLDAPInfo* ldapInfo) = 0;
  // As with GroupExists, a failed call is not a false. A caller that creates the rule when it is
  // absent must rule out the error first.
  virtual Result<bool> AccessExists(const std::string& serviceName, const std::string& accessName) = 0;
  // Four strings stand in a row, so a swapped scope and operation still compile. A null access
  // means a rule without time control.
  virtual Err AccessCreate(const std::string& serviceName, const std::string& name, const std::string& scope,
                           const std::string& operation, const tbrc::TimeControl* access) = 0;
  // One Err stands for the whole list; there is no result per entry.
  virtual Err AccessGrantToGroup(const std::string& serviceName, const std::string& groupName,
                                 const std::vector<std::string>& accesses) = 0;
  // The phone is two separate strings here, not a structs::Phone. Absence arrives as an error, so
  // a caller that creates missing accounts must tell the not-found code from other failures before
  // it goes on to AccountCreateNormal.
  virtual Result<structs::Account> AccountGet(const std::string& serviceName, const std::string& accountID,
                                              const std::string& username, const std::string& countryCode,
                                              const std::string& number, const std::string& email) = 0;
  // The e-mail address and the phone each bring a code and a skip flag, but the address is a plain
  // string while the phone is a pointer that may be null. Pointers convert silently to bool, so
  // check the argument order when changing a call.
  virtual Result<structs::Account> AccountCreateNormal(
      const std::string& serviceName, const std::string& username, const std::string& metadata,
      const structs::AccountLDAPInfo* ldapInfo, const std::string& password, const std::string& email,
      const std::string& emailCode, bool skipEmailValidation, const structs::Phone* phone,
      const std::string& phoneCode, bool skipPhoneValidation) = 0;
  // Takes the ID of an existing account, not its username.
  virtual Err AccountAddToService(const std::string& serviceName, const std::string& accountID) = 0;
  virtual Err AccountJoinGroup(const std::string& serviceName, const std::string& groupName,
                               const std::vector<std::string>& accountIDs) = 0;
  // The account's groups in the service, in the server's order.
  virtual Result<std::vector<structs::Group>> AccountGroupList(const std::string& serviceName,
                                                               const std::string& accountID) = 0;
  // The rules granted to the group, in the server's order.
  virtual Result<std::vector<structs::Access>> GroupAccessList(const std::string& serviceName,
                                                               const std::string& groupName) = 0;
  // Service name -> the account's access rules listed under it.
  virtual Result<std::map<std::string, std::vector<structs::Access>>> AccountAccessList(
      const std::string& serviceName, const std::string& accountID) = 0;

  // Tokens, passwords and logins.
  virtual Result<structs::TokenSet> TokenRefresh(const std::string& serviceName,
                                                 const std::string& userClaims,
                                                 const std::optional<structs::TokenSet>& tokenSet,
                                                 Duration durationAccess) = 0;
  // Neither the old password nor a code is a parameter, so a caller that needs proof from the user
  // must obtain it beforehand or use the AccountPasswordFlow calls, which carry it.
  virtual Err AccountPasswordSet(const std::string& serviceName, const std::string& accountID,
                                 const std::string& newPassword, bool allowOverwrite) = 0;
  // Names a device of the account, where TokenRevoke names a single access token.
  virtual Err Logout(const std::string& serviceName, const std::string& accountID,
                     const std::string& deviceID) = 0;

  // Accounts.
  virtual Err AccountPhoneUpdate(const std::string& serviceName, const std::string& accountID,
                                 const std::string& countryCode, const std::string& number,
                                 const std::string& phoneCode, bool skipPhoneValidation) = 0;
  // The code and the skip flag are separate arguments, so a caller that skips validation still
  // passes a string for the code.
  virtual Err AccountEmailUpdate(const std::string& serviceName, const std::string& accountID,
                                 const std::string& email, const std::string& emailCode,
                                 bool skipEmailValidation) = 0;
  virtual Err AccountDelete(const std::string& serviceName, const std::string& accountID) = 0;
  // Takes AccountGet's search strings without the ID. There is no page or limit argument, so the
  // caller holds the whole answer in memory.
  virtual Result<std::vector<structs::Account>> AccountList(const std::string& serviceName,
                                                            const std::string& username,
                                                            const std::string& countryCode,
                                                            const std::string& number,
                                                            const std::string& email) = 0;

  // Groups, memberships and rules.
  virtual Result<structs::Group> GroupGet(const std::string& serviceName, const std::string& groupName) = 0;
  virtual Result<std::vector<structs::Group>> GroupList(const std::string& serviceName) = 0;
  virtual Result<std::vector<structs::Account>> GroupMemberList(const std::string& serviceName,
                                                                const std::string& groupName) = 0;
  virtual Err GroupMetadataUpdate(const std::string& serviceName, const std::string& groupName,
                                  const std::string& metadata) = 0;
  virtual Err GroupDelete(const std::string& serviceName, const std::string& groupName) = 0;
  virtual Err AccountLeaveGroup(const std::string& serviceName, const std::string& groupName,
                                const std::vector<std::string>& accountIDs) = 0;
  // Takes the same fields as AccessCreate, with no way to mark one as unchanged: to alter the
  // operation alone, pass the current scope and time control too, since a null access means none.
  virtual Err AccessUpdate(const std::string& serviceName, const std::string& name, const std::string& scope,
                           const std::string& operation, const tbrc::TimeControl* access) = 0;
  virtual Err AccessDelete(const std::string& serviceName, const std::string& name) = 0;

  // Logins, verification codes, password recovery, second factors, bindings and
  // devices: the calls behind the controller's own login and account operations.
  // The phone country-code policy of the handshake; no call.
  virtual structs::CountryCodes CountryCodes() const = 0;
  // The entries have the type that AuthFlowInit takes as its method, so a chosen one can be passed
  // on as it is.
  virtual Result<std::vector<structs::CredentialMethod>> LoginMethods(const std::string& serviceName) = 0;
  // The country code and the number are separate strings, such as "86" and "13800000000".
  virtual Result<structs::CodeSent> AccountPhoneCodeSend(const std::string& serviceName,
                                                         const std::string& countryCode,
                                                         const std::string& number,
                                                         bool sendWhenExistOnly) = 0;
  virtual Result<structs::CodeSent> AccountEmailCodeSend(const std::string& serviceName,
                                                         const std::string& email,
                                                         bool sendWhenExistOnly) = 0;
  // Starts a login. The username is given at this step, while the challenge and verify steps
  // identify the login by a flow token, which the caller must keep between them. The two durations
  // are adjacent and of one type: swapping 15 minutes and 30 days compiles, and asks for the long
  // life on the access token.
  virtual Result<structs::AuthFlowStart> AuthFlowInit(
      const std::string& serviceName, const structs::DeviceInfo* device, const std::string& userClaims,
      Duration durationAccess, Duration durationRefresh, bool createIfNotExist,
      const structs::CredentialMethod& method, const std::string& username, const structs::Phone* phone,
      const std::string& email) = 0;
  virtual Result<structs::AuthChallenge> AuthFlowGetChallenge(const std::string& serviceName,
                                                              const std::string& flowToken,
                                                              const structs::MfaType& mfaMethod,
                                                              const std::string& domain) = 0;
  // One call serves the different kinds of credential, each with its own string; a password login
  // fills password and leaves the other credentials empty. With nine strings in a row, a shifted
  // argument still compiles. The result type differs from the LoginResult of the second-factor
  // steps, so do not take success of the call for a finished login.
  virtual Result<structs::LoginVerifyResult> AuthFlowVerify(
      const std::string& serviceName, const std::string& flowToken, const std::string& password,
      const std::string& code, const std::string& weChatAppID, const std::string& weChatCode,
      const std::string& appleIDToken, const std::string& googleIDToken, const std::string& data) = 0;
  // Takes an access token, not a flow token; both are strings, so the compiler will not catch a
  // mix-up.
  virtual Result<structs::LoginResult> AuthFlowResume(const std::string& serviceName,
                                                      const std::string& accessToken) = 0;
  // First half of setting up a second factor during a login; AuthFlowMfaSetupConfirm is the other.
  // Phone may be null, but email is a reference and is passed empty when unused.
  virtual Result<structs::MfaSetupStart> AuthFlowMfaSetupInitiate(const std::string& serviceName,
                                                                  const std::string& flowToken,
                                                                  const structs::MfaType& method,
                                                                  const structs::Phone* phone,
                                                                  const std::string& email) = 0;
  virtual Result<structs::LoginResult> AuthFlowMfaSetupConfirm(const std::string& serviceName,
                                                               const std::string& inputFlowToken,
                                                               const std::string& code) = 0;
  // Same shape as AuthFlowMfaSetupConfirm and the same result type, but for a factor that needs no
  // setup first.
  virtual Result<structs::LoginResult> AuthFlowMfaVerify(const std::string& serviceName,
                                                         const std::string& inputFlowToken,
                                                         const std::string& code) = 0;
  // The e-mail address comes before the phone here and after it in AccountGet. Reusing
  // AccountGet's argument list would compile and put "86" in email, the number in countryCode and
  // the address in number.
  virtual Result<structs::PasswordFlowStart> AccountPasswordFlowInit(
      const std::string& serviceName, const std::string& accountID, const std::string& username,
      const std::string& email, const std::string& countryCode, const std::string& number) = 0;
  virtual Result<structs::CodeSent> AccountPasswordFlowSendCode(
      const std::string& serviceName, const std::string& flowToken,
      const structs::PasswordVerifyMethod& method) = 0;
  // Proof is a code or the old password. Success returns no new token, so the same flow token goes
  // on to AccountPasswordFlowComplete.
  virtual Err AccountPasswordFlowVerify(const std::string& serviceName, const std::string& flowToken,
                                        const std::string& code, const std::string& oldPassword) = 0;
  // Carries no proof and names no account: both rest on the flow token, so
  // AccountPasswordFlowVerify has to come first.
  virtual Err AccountPasswordFlowComplete(const std::string& serviceName, const std::string& flowToken,
                                          const std::string& newPassword) = 0;
  // Concerns one account, where ServiceMfaSet concerns a whole service.
  virtual Err AccountEnableMFA(const std::string& serviceName, const std::string& accountID) = 0;
  virtual Err AccountDisableMFA(const std::string& serviceName, const std::string& accountID) = 0;
  // First of two steps: the user loads the returned secret into an authenticator, and
  // TotpBindConfirm takes a code made from it. Keep the secret out of logs.
  virtual Result<structs::TotpSecret> TotpBind(const std::string& serviceName,
                                               const std::string& accountID) = 0;
  virtual Err TotpBindConfirm(const std::string& serviceName, const std::string& accountID,
                              const std::string& code) = 0;
  virtual Err TotpUnbind(const std::string& serviceName, const std::string& accountID) = 0;
  virtual Err AccountWeChatUpdate(const std::string& serviceName, const std::string& accountID,
                                  const std::string& weChatAppID, const std::string& weChatCode) = 0;
  virtual Err AccountAppleUpdate(const std::string& serviceName, const std::string& accountID,
                                 const std::string& appleIDToken) = 0;
  virtual Err AccountGoogleUpdate(const std::string& serviceName, const std::string& accountID,
                                  const std::string& googleIDToken) = 0;
  // The domain precedes the account ID here and in AccountPasskeyBind, unlike in
  // AccountPasskeyUnbind. A passkey belongs to one domain, so both binding steps need the same
  // value.
  virtual Result<structs::PasskeyChallenge> AccountPasskeyBindChallengeGet(const std::string& serviceName,
                                                                           const std::string& domain,
                                                                           const std::string& accountID) = 0;
  virtual Err AccountPasskeyBind(const std::string& serviceName, const std::string& domain,
                                 const std::string& accountID, const std::string& sessionID,
                                 const std::string& deviceID, const std::string& data) = 0;
  virtual Err AccountPasskeyUnbind(const std::string& serviceName, const std::string& accountID,
                                   const std::string& passkeyID) = 0;
  // Takes a structs::Device, not the structs::DeviceInfo of AuthFlowInit.
  virtual Err DeviceInfoUpdate(const std::string& serviceName, const std::string& accountID,
                               const structs::Device& device) = 0;
  virtual Err DeviceDelete(const std::string& serviceName, const std::string& accountID,
                           const std::string& deviceID) = 0;

  // What the plug-ins' IAM facades call besides the above.
  // The rename switch and the services' forced MFA as the IAM server last told; no call.
  virtual bool RenameEnabled() const = 0;
  // A plain bool has no room for an error, so a caller that must tell a failure from "not forced"
  // should use ServiceList.
  virtual bool MfaEnforced(const std::string& serviceName) const = 0;
  virtual Err TokenRevoke(const std::string& serviceName, const std::string& accessToken) = 0;
  // The key set comes as text; parsing it is left to the caller.
  virtual Result<std::string> JWKSGet() = 0;
  virtual Result<bool> AccountExists(const std::string& serviceName, const std::string& accountID) = 0;
  // The result does not pair records with the requested IDs, so match on the account itself and
  // not on its position.
  virtual Result<std::vector<structs::Account>> AccountListByIDs(
      const std::string& serviceName, const std::vector<std::string>& accountIDs) = 0;
  virtual Err AccountRename(const std::string& serviceName, const std::string& accountID,
                            const std::string& newUsername) = 0;
  virtual Err AccountMetadataUpdate(const std::string& serviceName, const std::string& accountID,
                                    const std::string& metadata) = 0;
  virtual Err AccountPasskeyUnbindAll(const std::string& serviceName, const std::string& accountID) = 0;
  virtual Result<structs::PasswordFlowInspectResult> AccountPasswordFlowInspect(
      const std::string& serviceName, const std::string& flowToken) = 0;
  virtual Result<std::vector<structs::Access>> AccessList(const std::string& serviceName) = 0;
  // Takes the rules from the group; AccessDelete is the call for the rule itself.
  virtual Err AccessRevokeFromGroup(const std::string& serviceName, const std::string& groupName,
                                    const std::vector<std::string>& accesses) = 0;
  // The calls here address groups by name, so names that callers have stored go stale once this
  // succeeds.
  virtual Err GroupRename(const std::string& serviceName, const std::string& oldName,
                          const std::string& newName) = 0;
  virtual Result<structs::AuthFlowInspectResult> AuthFlowInspect(const std::string& serviceName,
                                                                 const std::string& flowToken) = 0;
  // The sign-in callback; the service comes from the request's sign-in state.
  virtual void AppleRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r) = 0;

 protected:
  // Runs the observer on the calling thread, so a slow one delays the caller and an exception
  // reaches it. Call it after the cache change and without locks the observer might need.
  // Notifications from two threads can run the observer at once. Replacing it does not wait
  // either: if one thread has copied the old pointer and another then sets an empty observer, the
  // old one is still called, so what it captures must outlive such a call.
  void notifyTokenEvent(const TokenEvent& event);

 private:
  // Because it is free during the call, an observer may itself call SetTokenObserver; std::mutex
  // is not recursive, so holding it there would deadlock.
  std::mutex observerMu_;  // guards the pointer only; the observer runs outside it
  // Null means no observer. SetTokenObserver turns an empty function into null, so
  // notifyTokenEvent needs to test only the pointer before calling.
  std::shared_ptr<const TokenObserver> observer_;
};

}  // namespace zerra::iamdriver
