// The controller's login, second-factor, password-recovery, binding and device
// operations: thin layers over the IAM client for service "zerra". Nothing here is
// kept between calls; flows, codes and bindings live in the IAM server. Passwords,
// codes, secrets and tokens pass through and are never logged.
#include <string>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

namespace is = iamdriver::structs;

// The IAM client calls below take this name as their first argument; CountryCodes is the one that
// takes none.
constexpr char kZerra[] = "zerra";

// The operations that call the client directly test IamServer first and answer with this error, so
// a controller without a client fails the request instead of dereferencing null.
Err noClient() {
  return common::NewError("shared.system.internal", errors::WithReason("no IAM client"));
}

// Operations that return a plain Err pass the client's answer through here even on success, so an
// empty Err has to come out empty. For a failure the code, meta and reason stay as the IAM server
// gave them and "zerra" ends the error's chain.
Err adopt(const Err& e) {
  return common::FromError(e);
}

// A step that reads as authenticated must carry an access token: the IAM client
// reads an unknown or unset state as authenticated, so a result without tokens is
// a failed answer, not a finished login.
Result<LoginResult> finishedLogin(Result<LoginResult> result) {
  // The failure goes first because the lines below read the value.
  if (!result) return Fail(adopt(result.error()));
  // Two shapes are refused: no token set at all, and a token set whose access token is empty.
  // Other states pass untouched, since a step that still waits for a second factor has a flow
  // token and rightly no tokens yet.
  if (result->State == is::LoginFlowAuthenticated &&
      (!result->TokenSet || result->TokenSet->AccessToken.empty()))
    return Fail(
        common::NewError("shared.dependency.error", errors::WithReason("login result without tokens")));
  return result;
}

}  // namespace

// Decides by run mode alone whether a code goes back to the caller. Outside dev the warning comes
// once per server object: exchange sets the flag atomically, so of several concurrent calls just
// one sees false. It stands last in the condition, so an ordinary send without a code doesn't use
// up the one warning. The warning text leaves the code out.
std::string ZERRAServer::handedCode(int64_t result, std::string code) {
  if (Conf->Mode == "dev") return code;
  // Whoever asks may name someone else's phone or address: the code stays with its owner.
  if ((result == is::CodeSendResultCodeReturned || !code.empty()) && !codeWithheldWarned_.exchange(true))
    log::R().Warnf("the IAM server returned a verification code; it is withheld outside run mode dev");
  // The caller still gets the result number beside this empty code, so it can tell that the server
  // returned one.
  return {};
}

// Read from the configuration on each call. These are the converted durations, not the raw minute
// counts beside them: 15 minutes reach the IAM server as 900000 milliseconds.
LoginDurations ZERRAServer::loginDurations() const {
  return {Conf->Login.Expiration.Access, Conf->Login.Expiration.Refresh};
}

Result<std::vector<is::CredentialMethod>> ZERRAServer::AuthListLoginMethods() {
  if (!IamServer) return Fail(noClient());
  auto methods = IamServer->LoginMethods(kZerra);
  if (!methods) return Fail(adopt(methods.error()));
  return methods;
}

// There is no error to return here, so a missing client looks like an empty country list. With a
// client the list comes from what it learned in the handshake, and no request goes out.
is::CountryCodes ZERRAServer::AuthListPhoneCountries() const {
  return IamServer ? IamServer->CountryCodes() : is::CountryCodes{};
}

Result<CodeSendAnswer> ZERRAServer::PhoneSendCode(const std::string& countryCode, const std::string& number,
                                                  bool sendOnlyWhenExists) {
  if (!IamServer) return Fail(noClient());
  auto sent = IamServer->AccountPhoneCodeSend(kZerra, countryCode, number, sendOnlyWhenExists);
  if (!sent) return Fail(adopt(sent.error()));
  // A refused send is an answer and not an error: a second request too soon gives Result 4 with
  // the remaining wait in NextAllowed, and both pass through unchanged. The code goes through
  // handedCode, as in each operation here that may get one back.
  return CodeSendAnswer{sent->Result, handedCode(sent->Result, std::move(sent->Code)), sent->NextAllowed};
}

Result<CodeSendAnswer> ZERRAServer::EmailSendCode(const std::string& email, bool sendOnlyWhenExists) {
  if (!IamServer) return Fail(noClient());
  auto sent = IamServer->AccountEmailCodeSend(kZerra, email, sendOnlyWhenExists);
  if (!sent) return Fail(adopt(sent.error()));
  return CodeSendAnswer{sent->Result, handedCode(sent->Result, std::move(sent->Code)), sent->NextAllowed};
}

// Starts a login flow; its token links the later steps. The state in the answer tells which comes
// next: AuthFlowVerify for a password, or AuthFlowGetChallenge first when a code must be sent.
// Device and phone may be null, as in an e-mail code login.
Result<is::AuthFlowStart> ZERRAServer::AuthFlowInit(const is::DeviceInfo* device,
                                                    const is::CredentialMethod& method,
                                                    const std::string& username, const is::Phone* phone,
                                                    const std::string& email) {
  if (!IamServer) return Fail(noClient());
  const LoginDurations lifetimes = loginDurations();
  // The empty string is the user claims and the false is create-if-not-exist, so an unknown user
  // never gets an account by logging in.
  auto started = IamServer->AuthFlowInit(kZerra, device, "", lifetimes.Access, lifetimes.Refresh, false,
                                         method, username, phone, email);
  if (!started) return Fail(adopt(started.error()));
  return started;
}

// Serves both stages of a login: an empty mfaMethod asks for the first factor's code, a named one
// for the second factor's challenge.
Result<ChallengeAnswer> ZERRAServer::AuthFlowGetChallenge(const std::string& flowToken,
                                                          const is::MfaType& mfaMethod,
                                                          const std::string& domain) {
  if (!IamServer) return Fail(noClient());
  auto challenge = IamServer->AuthFlowGetChallenge(kZerra, flowToken, mfaMethod, domain);
  if (!challenge) return Fail(adopt(challenge.error()));
  // The fields are filled by position, and the code's place differs between the answer types:
  // third here, second in CodeSendAnswer, last in MfaSetupAnswer. Strings and numbers moved to the
  // wrong place could go unnoticed.
  return ChallengeAnswer{challenge->Result, challenge->NextAllowed,
                         handedCode(challenge->Result, std::move(challenge->Code)),
                         std::move(challenge->Data)};
}

// One call for every login method: the caller fills the credential that fits the flow and leaves
// the others empty. They are all strings, so two swapped arguments still compile.
Result<LoginResult> ZERRAServer::AuthFlowVerify(const std::string& flowToken, const std::string& password,
                                                const std::string& code, const std::string& weChatAppID,
                                                const std::string& weChatCode,
                                                const std::string& appleIDToken,
                                                const std::string& googleIDToken, const std::string& data) {
  if (!IamServer) return Fail(noClient());
  auto verified = IamServer->AuthFlowVerify(kZerra, flowToken, password, code, weChatAppID, weChatCode,
                                            appleIDToken, googleIDToken, data);
  // The account-created flag is dropped: these logins never ask for an account to be made.
  if (!verified) return Fail(adopt(verified.error()));
  // The result need not be a finished login. A state that asks for a second factor passes through,
  // and its flow token goes on to AuthFlowMfaVerify or to AuthFlowMfaSetupInitiate.
  return finishedLogin(std::move(verified->Login));
}

// Skips finishedLogin on purpose: the caller already holds the access token it resumes with, so an
// authenticated answer without tokens is valid here and would be refused there.
Result<LoginResult> ZERRAServer::AuthFlowResume(const std::string& accessToken) {
  if (!IamServer) return Fail(noClient());
  auto resumed = IamServer->AuthFlowResume(kZerra, accessToken);
  if (!resumed) return Fail(adopt(resumed.error()));
  return resumed;
}

// The answer covers both kinds of factor: the TOTP fields for an authenticator app, and the
// result, wait and code for a factor whose code is sent. AuthFlowMfaSetupConfirm ends the set-up
// with the same flow token.
Result<MfaSetupAnswer> ZERRAServer::AuthFlowMfaSetupInitiate(const std::string& flowToken,
                                                             const is::MfaType& method,
                                                             const is::Phone* phone,
                                                             const std::string& email) {
  if (!IamServer) return Fail(noClient());
  auto setup = IamServer->AuthFlowMfaSetupInitiate(kZerra, flowToken, method, phone, email);
  if (!setup) return Fail(adopt(setup.error()));
  return MfaSetupAnswer{std::move(setup->TotpImage),  std::move(setup->TotpIssuer),
                        std::move(setup->TotpSecret), setup->Result,
                        setup->NextAllowed,           handedCode(setup->Result, std::move(setup->Code))};
}

Result<LoginResult> ZERRAServer::AuthFlowMfaSetupConfirm(const std::string& flowToken,
                                                         const std::string& code) {
  if (!IamServer) return Fail(noClient());
  // No error check is needed before this call, since finishedLogin adopts a failure itself.
  return finishedLogin(IamServer->AuthFlowMfaSetupConfirm(kZerra, flowToken, code));
}

Result<LoginResult> ZERRAServer::AuthFlowMfaVerify(const std::string& flowToken, const std::string& code) {
  if (!IamServer) return Fail(noClient());
  return finishedLogin(IamServer->AuthFlowMfaVerify(kZerra, flowToken, code));
}

Result<is::TokenSet> ZERRAServer::AuthRefreshToken(const std::string& accessToken,
                                                   const std::string& refreshToken) {
  // Neither the client check nor the adoption of errors happens here; TokenRefresh has to do both.
  return TokenRefresh(accessToken, refreshToken);
}

// Opens password recovery. The account may be named by any one of the identifiers with the rest
// empty, as by user name alone. The answer lists the ways to prove ownership; then follow
// AuthPasswordFlowSendCode where a code is needed, AuthPasswordFlowVerify and
// AuthPasswordFlowComplete, all with this flow's token.
Result<is::PasswordFlowStart> ZERRAServer::AuthPasswordFlowInit(const std::string& accountID,
                                                                const std::string& username,
                                                                const std::string& email,
                                                                const std::string& countryCode,
                                                                const std::string& number) {
  if (!IamServer) return Fail(noClient());
  auto started = IamServer->AccountPasswordFlowInit(kZerra, accountID, username, email, countryCode, number);
  if (!started) return Fail(adopt(started.error()));
  return started;
}

Result<CodeSendAnswer> ZERRAServer::AuthPasswordFlowSendCode(const std::string& flowToken,
                                                             const is::PasswordVerifyMethod& method) {
  if (!IamServer) return Fail(noClient());
  auto sent = IamServer->AccountPasswordFlowSendCode(kZerra, flowToken, method);
  if (!sent) return Fail(adopt(sent.error()));
  return CodeSendAnswer{sent->Result, handedCode(sent->Result, std::move(sent->Code)), sent->NextAllowed};
}

// Takes either the code that was sent or the old password, the other one empty. No cached caller
// is dropped at this step; that waits for the completion.
Err ZERRAServer::AuthPasswordFlowVerify(const std::string& flowToken, const std::string& code,
                                        const std::string& oldPassword) {
  if (!IamServer) return noClient();
  return adopt(IamServer->AccountPasswordFlowVerify(kZerra, flowToken, code, oldPassword));
}

Err ZERRAServer::AuthPasswordFlowComplete(const std::string& flowToken, const std::string& newPassword) {
  if (!IamServer) return noClient();
  // The client's own error is kept until the cache decision is made, and adopted only for the
  // return.
  Err e = IamServer->AccountPasswordFlowComplete(kZerra, flowToken, newPassword);
  // The flow names no account the controller knows, and that account's password flag may change.
  // Anyone may call this with made-up flow tokens, so only a completed flow clears the cache.
  if (!e) ForgetAll();
  return adopt(e);
}

// ---- Second factors and bindings of an account: its profile changes, so its cached
// caller goes after the call, whatever the call answered.

namespace {

// Runs one profile change and then drops the account's cached caller. The order matters: forgotten
// before the call, the caller could be cached again with the old profile by a request that arrives
// in between. A failure drops it too, because an error, such as a lost reply, doesn't prove that
// the server changed nothing.
template <class Call>
Err changeProfile(ZERRAServer& srv, const std::string& accountID, Call call) {
  // Nothing was asked of the server, so the cache stays as it is.
  if (!srv.IamServer) return noClient();
  Err e = call(*srv.IamServer);
  // The cache is keyed by UUID. An id that doesn't parse has no entry to drop, and the call's own
  // error tells the caller about it.
  if (auto id = uuid::StringToUUID(accountID)) srv.Forget(*id);
  return adopt(e);
}

}  // namespace

Err ZERRAServer::AuthEnableMFA(const std::string& accountID) {
  // The lambda captures by reference, which holds because changeProfile calls it before it
  // returns.
  return changeProfile(*this, accountID,
                       [&](iamdriver::Client& c) { return c.AccountEnableMFA(kZerra, accountID); });
}

Err ZERRAServer::AuthDisableMFA(const std::string& accountID) {
  return changeProfile(*this, accountID,
                       [&](iamdriver::Client& c) { return c.AccountDisableMFA(kZerra, accountID); });
}

Result<TotpQrCode> ZERRAServer::AuthGenerateTotpQrCode(const std::string& accountID) {
  if (!IamServer) return Fail(noClient());
  // The account is read before a secret is made, for two reasons: its user name becomes the
  // display name, and an unknown account stops here without a TotpBind.
  auto account = IamServer->AccountGet(kZerra, accountID, "", "", "", "");
  if (!account) return Fail(adopt(account.error()));
  // The cached caller isn't dropped for a new secret; AuthBindTotp does that when it confirms the
  // binding with a code.
  auto secret = IamServer->TotpBind(kZerra, accountID);
  if (!secret) return Fail(adopt(secret.error()));
  return TotpQrCode{std::move(secret->Image), std::move(secret->Issuer), std::move(secret->Secret),
                    account->Username};
}

Err ZERRAServer::AuthBindTotp(const std::string& accountID, const std::string& code) {
  return changeProfile(*this, accountID,
                       [&](iamdriver::Client& c) { return c.TotpBindConfirm(kZerra, accountID, code); });
}

Err ZERRAServer::AuthUnbindTotp(const std::string& accountID) {
  return changeProfile(*this, accountID,
                       [&](iamdriver::Client& c) { return c.TotpUnbind(kZerra, accountID); });
}

Err ZERRAServer::AuthBindEmail(const std::string& accountID, const std::string& email,
                               const std::string& code) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    // The last argument skips the check of the code; false makes the server verify it against the
    // new address.
    return c.AccountEmailUpdate(kZerra, accountID, email, code, false);
  });
}

Err ZERRAServer::AuthUnbindEmail(const std::string& accountID) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    // Unbinding is an update to an empty address. No code can exist for it, so the check is
    // skipped.
    return c.AccountEmailUpdate(kZerra, accountID, "", "", true);
  });
}

Err ZERRAServer::AuthBindPhone(const std::string& accountID, const std::string& countryCode,
                               const std::string& number, const std::string& code) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    // As for e-mail, false has the server check the code sent to this number.
    return c.AccountPhoneUpdate(kZerra, accountID, countryCode, number, code, false);
  });
}

Err ZERRAServer::AuthUnbindPhone(const std::string& accountID) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    // Country code, number and code are empty, and true skips the check that an empty code would
    // fail.
    return c.AccountPhoneUpdate(kZerra, accountID, "", "", "", true);
  });
}

Err ZERRAServer::AuthBindWeChat(const std::string& accountID, const std::string& appID,
                                const std::string& code) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    return c.AccountWeChatUpdate(kZerra, accountID, appID, code);
  });
}

Err ZERRAServer::AuthUnbindWeChat(const std::string& accountID) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    // This update has no skip flag; the empty app id and code themselves mean unbind. Apple and
    // Google work alike with an empty token.
    return c.AccountWeChatUpdate(kZerra, accountID, "", "");
  });
}

Err ZERRAServer::AuthBindApple(const std::string& accountID, const std::string& idToken) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    return c.AccountAppleUpdate(kZerra, accountID, idToken);
  });
}

Err ZERRAServer::AuthUnbindApple(const std::string& accountID) {
  return changeProfile(*this, accountID,
                       [&](iamdriver::Client& c) { return c.AccountAppleUpdate(kZerra, accountID, ""); });
}

Err ZERRAServer::AuthBindGoogle(const std::string& accountID, const std::string& idToken) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    return c.AccountGoogleUpdate(kZerra, accountID, idToken);
  });
}

Err ZERRAServer::AuthUnbindGoogle(const std::string& accountID) {
  return changeProfile(*this, accountID,
                       [&](iamdriver::Client& c) { return c.AccountGoogleUpdate(kZerra, accountID, ""); });
}

// The session id in the answer must come back in AuthBindPasskey, which ties the new passkey to
// this challenge. No profile changes yet, so the cache isn't touched.
Result<is::PasskeyChallenge> ZERRAServer::AuthGetPasskeyBindChallenge(const std::string& domain,
                                                                      const std::string& accountID) {
  if (!IamServer) return Fail(noClient());
  auto challenge = IamServer->AccountPasskeyBindChallengeGet(kZerra, domain, accountID);
  if (!challenge) return Fail(adopt(challenge.error()));
  return challenge;
}

Err ZERRAServer::AuthBindPasskey(const std::string& accountID, const std::string& deviceID,
                                 const std::string& domain, const std::string& sessionID,
                                 const std::string& data) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    // The client takes the domain before the account and the session before the device, unlike the
    // method's own parameters. All five are strings, so the compiler won't catch a wrong order.
    return c.AccountPasskeyBind(kZerra, domain, accountID, sessionID, deviceID, data);
  });
}

Err ZERRAServer::AuthUnbindPasskey(const std::string& accountID, const std::string& passkeyID) {
  return changeProfile(*this, accountID, [&](iamdriver::Client& c) {
    return c.AccountPasskeyUnbind(kZerra, accountID, passkeyID);
  });
}

// ---- Login devices.

Err ZERRAServer::DeviceUnbind(const std::string& accountID, const std::string& deviceID) {
  // Works without changeProfile: the IAM server pushes the tokens of the deleted device.
  if (!IamServer) return noClient();
  return adopt(IamServer->DeviceDelete(kZerra, accountID, deviceID));
}

Err ZERRAServer::DeviceRename(const std::string& accountID, const std::string& deviceID,
                              const std::string& name) {
  if (!IamServer) return noClient();
  auto account = IamServer->AccountGet(kZerra, accountID, "", "", "", "");
  if (!account) return adopt(account.error());
  // The update sends every field, so the stored ones are copied; the map's keys are
  // the server's own and need not be device ids.
  is::Device device{};
  // Searches by the stored ID instead of looking up the key, so a map key passed as deviceID finds
  // nothing.
  for (const auto& [key, stored] : account->Devices) {
    if (stored.ID != deviceID) continue;
    // Copies just the DeviceInfo part, which holds fields such as OS, model and push token; the ID
    // is set separately below.
    static_cast<is::DeviceInfo&>(device) = stored;
    break;
  }
  // Must follow the copy, which would otherwise put the old name back.
  device.Name = name;
  device.ID = deviceID;
  // With no match the update still goes out, carrying only the name and the id, and the server
  // answers that the device is not found. The controller doesn't make up that error itself.
  return adopt(IamServer->DeviceInfoUpdate(kZerra, accountID, device));
}

}  // namespace zerra::server
