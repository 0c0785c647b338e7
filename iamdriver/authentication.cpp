// The login calls: the credential methods of a service, the steps of a login
// flow with its second factors, and logout. Each fills its request, makes the
// one call and converts the reply; the flow itself lives in the IAM server.
#include "iamdriver/authentication.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "iamdriver/account.h"
#include "iamdriver/device.h"
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

namespace {

using Stub = ::iam::Iam::Stub;

// Wire number i + 1 is the text at i.
constexpr std::array<std::string_view, 9> kCredentialMethods = {structs::CredentialMethodUsernamePassword,
                                                                structs::CredentialMethodPhonePassword,
                                                                structs::CredentialMethodEmailPassword,
                                                                structs::CredentialMethodPhoneCode,
                                                                structs::CredentialMethodEmailCode,
                                                                structs::CredentialMethodWeChat,
                                                                structs::CredentialMethodApple,
                                                                structs::CredentialMethodGoogle,
                                                                structs::CredentialMethodPasskey};
// Position is the wire number here too: totp 1, email 2, sms 3. Reordering or inserting an entry
// changes both what is sent and how replies are read, so a new method belongs at the end.
constexpr std::array<std::string_view, 3> kMfaTypes = {structs::MfaTypeTOTP, structs::MfaTypeEmail,
                                                       structs::MfaTypeSMS};

// The wire number of `text` in `table` (exact case), 0 when absent.
template <size_t N>
int numberOf(const std::array<std::string_view, N>& table, std::string_view text) {
  // The shift by one keeps 0 free for "not found": "apple" sits at index 6 and gives 7, while
  // "Apple" is not in the table and gives 0.
  auto it = std::find(table.begin(), table.end(), text);
  return it == table.end() ? 0 : static_cast<int>(it - table.begin()) + 1;
}

// The reverse of numberOf. The range is checked before indexing because a reply can hold a number
// the table doesn't know; 0, negatives and anything above N give the empty text.
template <size_t N>
std::string textOf(const std::array<std::string_view, N>& table, int number) {
  return number >= 1 && number <= static_cast<int>(N) ? std::string(table[number - 1]) : std::string();
}

// Cuts towards zero and does not round: 1.9 ms becomes 1, and 999 µs becomes 0.
int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// For the steps whose result has no place for AccountCreated, which is dropped here. The reply
// must hold a value: callers return on an error first, since the dereference doesn't check.
structs::LoginResult loginOf(const Result<Auth::LoginResult>& reply) {
  return loginResultReturn(*reply).Login;
}

}  // namespace

// ---- conversions ----

Auth::CredentialMethod credentialMethodToProtoCredentialMethod(const structs::CredentialMethod& method) {
  // An unknown text is no error on this side. It goes out as 0 and the server decides what to make
  // of it.
  return static_cast<Auth::CredentialMethod>(numberOf(kCredentialMethods, method));
}

// Takes an int because a protobuf enum field can hold a number that has no name in the enum.
structs::CredentialMethod protoCredentialMethodToCredentialMethod(int method) {
  return textOf(kCredentialMethods, method);
}

// Also gets the empty text, when a challenge is asked for outside the second factor; that maps to
// 0 like an unknown one.
Auth::MfaMethod mfaTypeToProtoMfaMethod(const structs::MfaType& method) {
  return static_cast<Auth::MfaMethod>(numberOf(kMfaTypes, method));
}

structs::MfaType protoMfaTypeToMfaType(int method) {
  return textOf(kMfaTypes, method);
}

// The switch names the four states in which a login is still under way. All other numbers,
// FLOW_STATE_AUTHENTICATED among them, share the default branch.
structs::LoginFlowState protoAuthFlowStateToAuthFlowState(int state) {
  switch (state) {
    case Auth::FLOW_STATE_MFA_VERIFY:
      return structs::LoginFlowMFAVerify;
    case Auth::FLOW_STATE_MFA_SETUP:
      return structs::LoginFlowMFASetup;
    case Auth::FLOW_STATE_CHALLENGE_REQUIRED:
      return structs::LoginFlowChallengeRequired;
    case Auth::FLOW_STATE_VERIFY_REQUIRED:
      return structs::LoginFlowVerifyRequired;
    default:
      return structs::LoginFlowAuthenticated;
  }
}

// Unlike the login states, an unknown phase stays visible as such: 3 gives FlowPhaseUnspecified.
structs::FlowPhase protoFlowPhaseToFlowPhase(int phase) {
  switch (phase) {
    case Auth::FLOW_PHASE_CREDENTIAL:
      return structs::FlowPhaseCredential;
    case Auth::FLOW_PHASE_MFA:
      return structs::FlowPhaseMFA;
    default:
      return structs::FlowPhaseUnspecified;
  }
}

// Entries are converted one for one, so an index in the result is the index in the reply. Dropping
// the unknown ones would break that.
std::vector<structs::MfaMethodInfo> protoMfaMethodInfosToMfaMethodInfos(
    const google::protobuf::RepeatedPtrField<Auth::MfaMethodInfo>& infos) {
  std::vector<structs::MfaMethodInfo> out;
  out.reserve(infos.size());
  for (const auto& info : infos)
    out.push_back({.Method = protoMfaTypeToMfaType(info.method()),
                   .MaskedTarget = info.masked_target(),
                   .CountryCode = info.country_code()});
  return out;
}

// Protobuf stores repeated enums as plain ints, hence the element type. As above, the result has
// as many entries as the reply.
std::vector<structs::MfaType> protoMfaMethodsToMfaTypes(const google::protobuf::RepeatedField<int>& methods) {
  std::vector<structs::MfaType> out;
  out.reserve(methods.size());
  for (int m : methods) out.push_back(protoMfaTypeToMfaType(m));
  return out;
}

// Shared by the verify step, which returns the whole record, and by loginOf, which keeps only the
// Login part.
structs::LoginVerifyResult loginResultReturn(const Auth::LoginResult& in) {
  structs::LoginVerifyResult out{.AccountCreated = in.account_created()};
  auto& login = out.Login;
  // Reading an absent message yields a default one, so without the presence check a reply without
  // an account would look like an account with empty fields. The token set below is guarded for
  // the same reason.
  if (in.has_account()) login.Account = protoAccountToAccount(in.account());
  // State and TokenSet are filled independently. Resuming with a token that already has its second
  // factor gives LoginFlowAuthenticated and no tokens, so callers must test TokenSet before using
  // it.
  login.State = protoAuthFlowStateToAuthFlowState(in.state());
  if (in.has_token_set())
    login.TokenSet = structs::TokenSet{.AccessToken = in.token_set().access_token(),
                                       .RefreshToken = in.token_set().refresh_token()};
  login.FlowToken = in.flow_token();
  login.AvailableMfaMethods = protoMfaMethodInfosToMfaMethodInfos(in.available_mfa_methods());
  login.AvailableSetupMethods = protoMfaMethodsToMfaTypes(in.available_setup_methods());
  return out;
}

structs::AuthFlowInspectResult protoFlowInspectToResult(const Auth::FlowInspectResult& in) {
  // The phone is read without a presence check because its record is not optional: an absent one
  // yields two empty texts. An expiry of 0 is a real time, the start of 1970, and not the zero
  // Time.
  structs::AuthFlowInspectResult out{
      .Phase = protoFlowPhaseToFlowPhase(in.phase()),
      .State = protoAuthFlowStateToAuthFlowState(in.state()),
      .Method = protoCredentialMethodToCredentialMethod(in.method()),
      .ExpireAt = timeFromUnixMillis(in.expire_at()),
      .AttemptsRemaining = in.attempts_remaining(),
      .AccountID = in.account_id(),
      .Username = in.username(),
      .Email = in.email(),
      .Phone = {.CountryCode = in.phone().country_code(), .Number = in.phone().number()},
      .DeviceID = in.device_id(),
      .AvailableMfaMethods = protoMfaMethodInfosToMfaMethodInfos(in.available_mfa_methods())};
  // Device stays unset unless the server sent one, so callers can tell "no device" from a device
  // with empty fields.
  if (in.has_device()) out.Device = protoDeviceInfoToDeviceInfo(in.device());
  return out;
}

// The waiting time arrives as a count of whole seconds and becomes a typed duration here, so no
// caller has to know the unit: 60 is one minute.
structs::AuthChallenge protoChallengeToResult(const Auth::FlowGetChallengeRes& in) {
  return {.Result = protoCodeResultToResult(in.result()),
          .NextAllowed = std::chrono::seconds(in.next_allowed()),
          .Code = in.code(),
          .Data = in.data()};
}

// One record serves every set-up method. Fields are copied as they came, so those the server left
// out stay empty.
structs::MfaSetupStart protoMfaSetupToStart(const Auth::FlowMfaSetupInitiateRes& in) {
  return {.TotpImage = in.totp_image(),
          .TotpIssuer = in.totp_issuer(),
          .TotpSecret = in.totp_secret(),
          .Result = protoCodeResultToResult(in.result()),
          .NextAllowed = std::chrono::seconds(in.next_allowed()),
          .Code = in.code()};
}

// ---- calls ----

Result<std::vector<structs::CredentialMethod>> Instance::LoginMethods(const std::string& serviceName) {
  ::iam::Service::Name req;
  req.set_service_name(serviceName);
  // The member pointer chooses the remote call, and its request and reply types go with it. This
  // shape repeats below: fill the request, invoke, pass an error on unchanged, convert the reply.
  auto reply = invoke(&Stub::LoginMethods, req);
  if (!reply) return Fail(reply.error());
  std::vector<structs::CredentialMethod> out;
  // Unknown methods are left out here, unlike in the second-factor lists, so the result can be
  // shorter than the reply: 9, 0, 1, 10 gives "passkey", "username_password".
  for (int m : reply->methods())
    if (auto text = protoCredentialMethodToCredentialMethod(m); !text.empty()) out.push_back(std::move(text));
  return out;
}

// Opens a flow. The returned FlowToken identifies it in the steps that follow, and State tells
// which step comes next. `device` and `phone` may be null; both are copied into the request and
// not kept.
Result<structs::AuthFlowStart> Instance::AuthFlowInit(const std::string& serviceName,
                                                      const structs::DeviceInfo* device,
                                                      const std::string& userClaims, Duration durationAccess,
                                                      Duration durationRefresh, bool createIfNotExist,
                                                      const structs::CredentialMethod& method,
                                                      const std::string& username,
                                                      const structs::Phone* phone, const std::string& email) {
  Auth::FlowInitReq req;
  req.set_service_name(serviceName);
  // Null leaves the field unset. The phone below works the same way, and there a record with empty
  // texts still marks the field as present, which the server can tell from no phone at all.
  if (device) *req.mutable_device() = deviceInfoToProtoDeviceInfo(*device);
  req.set_user_claims(userClaims);
  // Durations travel as whole milliseconds, so a lifetime below one millisecond is sent as 0.
  req.set_duration_access(millis(durationAccess));
  req.set_duration_refresh(millis(durationRefresh));
  req.set_create_if_not_exist(createIfNotExist);
  req.set_method(credentialMethodToProtoCredentialMethod(method));
  req.set_username(username);
  if (phone) phoneToProto(*phone, req.mutable_phone());
  req.set_email(email);
  auto reply = invoke(&Stub::AuthFlowInit, req);
  if (!reply) return Fail(reply.error());
  // The reply is local and not used again, so the token can be moved out instead of copied.
  return structs::AuthFlowStart{.State = protoAuthFlowStateToAuthFlowState(reply->state()),
                                .FlowToken = std::move(*reply->mutable_flow_token())};
}

// Serves both factors. For a second factor `mfaMethod` names the way to deliver the code; for a
// code login it is left empty and goes out as 0.
Result<structs::AuthChallenge> Instance::AuthFlowGetChallenge(const std::string& serviceName,
                                                              const std::string& flowToken,
                                                              const structs::MfaType& mfaMethod,
                                                              const std::string& domain) {
  Auth::FlowGetChallengeReq req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  req.set_mfa_method(mfaTypeToProtoMfaMethod(mfaMethod));
  req.set_domain(domain);
  auto reply = invoke(&Stub::AuthFlowGetChallenge, req);
  if (!reply) return Fail(reply.error());
  return protoChallengeToResult(*reply);
}

// One call for every credential method. The caller fills the arguments its method needs and leaves
// the others empty; nothing here checks that they suit the method the flow was started with.
Result<structs::LoginVerifyResult> Instance::AuthFlowVerify(
    const std::string& serviceName, const std::string& flowToken, const std::string& password,
    const std::string& code, const std::string& weChatAppID, const std::string& weChatCode,
    const std::string& appleIDToken, const std::string& googleIDToken, const std::string& data) {
  Auth::FlowVerifyReq req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  req.set_password(password);
  req.set_code(code);
  // Calling mutable_wechat() is enough to make the sub-message present, so it must not run when
  // both texts are empty. One of them suffices, and the other is then sent empty. The second call
  // returns the same sub-message, not a new one.
  if (!weChatAppID.empty() || !weChatCode.empty()) {
    req.mutable_wechat()->set_app_id(weChatAppID);
    req.mutable_wechat()->set_code(weChatCode);
  }
  req.set_apple_id_token(appleIDToken);
  req.set_google_id_token(googleIDToken);
  req.set_data(data);
  auto reply = invoke(&Stub::AuthFlowVerify, req);
  if (!reply) return Fail(reply.error());
  // The whole record is returned, because this step also reports whether an account was created.
  return loginResultReturn(*reply);
}

// Starts from an access token instead of a flow token. The result is either finished or carries a
// new FlowToken for the missing second factor.
Result<structs::LoginResult> Instance::AuthFlowResume(const std::string& serviceName,
                                                      const std::string& accessToken) {
  Auth::FlowResumeReq req;
  req.set_service_name(serviceName);
  req.set_access_token(accessToken);
  auto reply = invoke(&Stub::AuthFlowResume, req);
  if (!reply) return Fail(reply.error());
  return loginOf(reply);
}

// Reports on a flow by its token. The account fields can be empty, as the server need not reveal
// an account before the credential has passed.
Result<structs::AuthFlowInspectResult> Instance::AuthFlowInspect(const std::string& serviceName,
                                                                 const std::string& flowToken) {
  Auth::FlowInspectReq req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  auto reply = invoke(&Stub::AuthFlowInspect, req);
  if (!reply) return Fail(reply.error());
  return protoFlowInspectToResult(*reply);
}

// First half of setting up a second factor; AuthFlowMfaSetupConfirm completes it with the same
// flow token. `phone` may be null, as for TOTP.
Result<structs::MfaSetupStart> Instance::AuthFlowMfaSetupInitiate(const std::string& serviceName,
                                                                  const std::string& flowToken,
                                                                  const structs::MfaType& method,
                                                                  const structs::Phone* phone,
                                                                  const std::string& email) {
  Auth::FlowMfaSetupInitiateReq req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  req.set_method(mfaTypeToProtoMfaMethod(method));
  if (phone) phoneToProto(*phone, req.mutable_phone());
  req.set_email(email);
  auto reply = invoke(&Stub::AuthFlowMfaSetupInitiate, req);
  if (!reply) return Fail(reply.error());
  return protoMfaSetupToStart(*reply);
}

// Takes the code that proves the new factor works and, on success, returns the login it completes.
Result<structs::LoginResult> Instance::AuthFlowMfaSetupConfirm(const std::string& serviceName,
                                                               const std::string& inputFlowToken,
                                                               const std::string& code) {
  Auth::FlowMfaSetupConfirmReq req;
  req.set_service_name(serviceName);
  req.set_flow_token(inputFlowToken);
  req.set_code(code);
  auto reply = invoke(&Stub::AuthFlowMfaSetupConfirm, req);
  if (!reply) return Fail(reply.error());
  return loginOf(reply);
}

// For an account that already has a second factor. The token must be the one the credential step
// returned, not the one from AuthFlowInit.
Result<structs::LoginResult> Instance::AuthFlowMfaVerify(const std::string& serviceName,
                                                         const std::string& inputFlowToken,
                                                         const std::string& code) {
  Auth::FlowMfaVerifyReq req;
  req.set_service_name(serviceName);
  req.set_flow_token(inputFlowToken);
  req.set_code(code);
  auto reply = invoke(&Stub::AuthFlowMfaVerify, req);
  if (!reply) return Fail(reply.error());
  return loginOf(reply);
}

Err Instance::Logout(const std::string& serviceName, const std::string& accountID,
                     const std::string& deviceID) {
  // The qualified name is needed: inside this class plain `Logout` means the method, not the
  // message.
  Auth::Logout req;
  req.set_service_name(serviceName);
  // The account goes into the field named just `id`.
  req.set_id(accountID);
  req.set_device_id(deviceID);
  // The reply carries nothing a caller needs, so only success or the error is passed on. No cached
  // token is dropped here; that happens when the server's push arrives.
  return outcome(invoke(&Stub::Logout, req));
}

}  // namespace zerra::iamdriver
