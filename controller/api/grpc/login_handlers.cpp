// Login, code-sending, token and password-recovery handlers: they carry a user from
// nothing to a pair of tokens. The flows live on the IAM server; the handlers check
// the required fields, translate the management enums to the IAM client's texts and
// back, and convert the answers. Every refusal of theirs comes before any IAM call.
#include <array>
#include <optional>
#include <string_view>

#include "controller/api/grpc/management.h"

namespace zerra::grpcapi {

namespace {

namespace is = iamdriver::structs;
using Auth = pb::Auth;

// One row of a translation between a management enum number and an IAM client text.
struct EnumText {
  int number;
  std::string_view text;
};

// The rows serve both directions: TextOf reads them for requests, NumberOf for answers. A method
// without a row is refused in AuthFlowInit and listed as 0 by AuthListLoginMethods, so a new
// method needs its row here.
constexpr std::array kCredentialMethods = {
    EnumText{Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD, is::CredentialMethodUsernamePassword},
    EnumText{Auth::CREDENTIAL_METHOD_PHONE_PASSWORD, is::CredentialMethodPhonePassword},
    EnumText{Auth::CREDENTIAL_METHOD_EMAIL_PASSWORD, is::CredentialMethodEmailPassword},
    EnumText{Auth::CREDENTIAL_METHOD_PHONE_CODE, is::CredentialMethodPhoneCode},
    EnumText{Auth::CREDENTIAL_METHOD_EMAIL_CODE, is::CredentialMethodEmailCode},
    EnumText{Auth::CREDENTIAL_METHOD_WECHAT, is::CredentialMethodWeChat},
    EnumText{Auth::CREDENTIAL_METHOD_APPLE, is::CredentialMethodApple},
    EnumText{Auth::CREDENTIAL_METHOD_GOOGLE, is::CredentialMethodGoogle},
    EnumText{Auth::CREDENTIAL_METHOD_PASSKEY, is::CredentialMethodPasskey},
};
// Read for the method a client picks in a challenge or a set-up, and for the methods a login
// result offers.
constexpr std::array kMfaMethods = {
    EnumText{Auth::MFA_METHOD_TOTP, is::MfaTypeTOTP},
    EnumText{Auth::MFA_METHOD_EMAIL, is::MfaTypeEmail},
    EnumText{Auth::MFA_METHOD_SMS, is::MfaTypeSMS},
};
// Read for the methods AuthPasswordFlowInit offers and for the one AuthPasswordFlowSendCode is
// asked to use.
constexpr std::array kPasswordVerifyMethods = {
    EnumText{Auth::PASSWORD_VERIFY_METHOD_OLD_PASSWORD, is::PasswordVerifyMethodOldPassword},
    EnumText{Auth::PASSWORD_VERIFY_METHOD_EMAIL, is::PasswordVerifyMethodEmail},
    EnumText{Auth::PASSWORD_VERIFY_METHOD_SMS, is::PasswordVerifyMethodSMS},
};

// The text of a number; none for a number outside the table.
template <size_t N>
std::optional<std::string> TextOf(const std::array<EnumText, N>& table, int number) {
  // The first matching row wins, so a number or a text should stand in one row of its table.
  for (const EnumText& row : table)
    if (row.number == number) return std::string(row.text);
  return std::nullopt;
}
// The number of a text; 0 for a text outside the table.
template <size_t N>
int NumberOf(const std::array<EnumText, N>& table, std::string_view text) {
  // Callers that fill lists add the 0 like any other number, so an unknown text keeps its place
  // and the list keeps its length.
  for (const EnumText& row : table)
    if (row.text == text) return row.number;
  return 0;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a state is added. A value outside the enum falls through to UNSPECIFIED.
Auth::FlowState FlowStateOf(is::LoginFlowState state) {
  switch (state) {
    case is::LoginFlowAuthenticated:
      return Auth::FLOW_STATE_AUTHENTICATED;
    case is::LoginFlowMFAVerify:
      return Auth::FLOW_STATE_MFA_VERIFY;
    case is::LoginFlowMFASetup:
      return Auth::FLOW_STATE_MFA_SETUP;
    case is::LoginFlowChallengeRequired:
      return Auth::FLOW_STATE_CHALLENGE_REQUIRED;
    case is::LoginFlowVerifyRequired:
      return Auth::FLOW_STATE_VERIFY_REQUIRED;
  }
  return Auth::FLOW_STATE_UNSPECIFIED;
}

// Unlike FlowStateOf this has a default: a state other than the two named answers UNSPECIFIED,
// with no error.
Auth::PasswordFlowInitState PasswordFlowStateOf(is::PasswordFlowInitState state) {
  switch (state) {
    case is::PasswordFlowInitMethodRequired:
      return Auth::PASSWORD_FLOW_INIT_STATE_METHOD_REQUIRED;
    case is::PasswordFlowInitNoRecovery:
      return Auth::PASSWORD_FLOW_INIT_STATE_NO_RECOVERY;
    default:
      return Auth::PASSWORD_FLOW_INIT_STATE_UNSPECIFIED;
  }
}

// A wait in whole seconds, rounded up; a negative wait counts as none.
int64_t NextSeconds(Duration wait) {
  // The count is in nanoseconds: 59.2 s is 59200000000, which gives 59 and a remainder, so 60;
  // exactly 60 s leaves no remainder and stays 60. Rounding up keeps a client that waits the given
  // seconds from coming back too early.
  constexpr int64_t kSecond = 1000000000;
  const int64_t ns = wait.count();
  if (ns <= 0) return 0;
  return ns / kSecond + (ns % kSecond != 0 ? 1 : 0);
}

// Presence comes as its own argument because a protobuf getter returns a default message for an
// unset field, so the phone alone cannot tell absent from empty.
std::optional<is::Phone> PhoneOf(bool present, const Auth::Phone& phone) {
  if (!present) return std::nullopt;
  return is::Phone{.CountryCode = phone.country_code(), .Number = phone.number()};
}

// Category, type and language cross by number, with no table between, so the enums on both sides
// must keep the same numbers. The id and the connection fields of the message are not passed on.
is::DeviceInfo DeviceOf(const pb::Device::Info& d) {
  return is::DeviceInfo{.Category = static_cast<is::DeviceCategory>(d.category()),
                        .Type = static_cast<is::DeviceType>(d.type()),
                        .OS = d.os(),
                        .Language = static_cast<is::DeviceLanguage>(d.language()),
                        .Name = d.name(),
                        .Model = d.model(),
                        .SerialNumber = d.serial_number(),
                        .Version = d.version()};
}

// The token set and the account are written only when the core gave them, so their presence tells
// a client how far the login has come: a result that still waits for MFA has a flow token and no
// token set.
Auth::LoginResult LoginResultOf(const server::LoginResult& r) {
  Auth::LoginResult m;
  m.set_state(FlowStateOf(r.State));
  m.set_flow_token(r.FlowToken);
  if (r.TokenSet) {
    m.mutable_token_set()->set_access_token(r.TokenSet->AccessToken);
    m.mutable_token_set()->set_refresh_token(r.TokenSet->RefreshToken);
  }
  if (r.Account) {
    pb::User* account = m.mutable_account();
    account->set_id(r.Account->ID);
    account->set_username(r.Account->Username);
    account->set_email(r.Account->Email);
    // mutable_phone creates the message even when both texts are empty, so an account in the
    // answer has a phone field whether or not the user has a phone.
    account->mutable_phone()->set_country_code(r.Account->Phone.CountryCode);
    account->mutable_phone()->set_number(r.Account->Phone.Number);
  }
  // A method the table lacks goes out as 0 but keeps its masked target and country code.
  for (const is::MfaMethodInfo& info : r.AvailableMfaMethods) {
    Auth::MfaMethodInfo* out = m.add_available_mfa_methods();
    out->set_method(static_cast<Auth::MfaMethod>(NumberOf(kMfaMethods, info.Method)));
    out->set_masked_target(info.MaskedTarget);
    out->set_country_code(info.CountryCode);
  }
  for (const is::MfaType& method : r.AvailableSetupMethods)
    m.add_available_setup_methods(static_cast<Auth::MfaMethod>(NumberOf(kMfaMethods, method)));
  return m;
}

// Shared end of the login steps: an error passes through as it is, a result is converted.
// AuthFlowVerify, AuthFlowResume and both MFA handlers that finish a step return through it, so
// their answers have one shape.
Result<Auth::LoginResult> Answer(const Result<server::LoginResult>& r) {
  if (!r) return Fail(r.error());
  return LoginResultOf(*r);
}

// The code is copied as the core gives it; whether it is withheld has been settled before this
// point. The wait becomes whole seconds through NextSeconds.
Result<Auth::Code> Answer(const Result<server::CodeSendAnswer>& sent) {
  if (!sent) return Fail(sent.error());
  Auth::Code m;
  m.set_result(sent->Result);
  m.set_code(sent->Code);
  m.set_next(NextSeconds(sent->NextAllowed));
  return m;
}

}  // namespace

// Needs no caller, as a client asks before it logs in. One number is added for each text:
// username_password, passkey, fax gives 1, 9, 0.
Result<pb::Auth::LoginMethods> managementServer::AuthListLoginMethods(CallContext&, const pb::Empty&) {
  auto methods = server_->AuthListLoginMethods();
  if (!methods) return Fail(methods.error());
  Auth::LoginMethods m;
  for (const std::string& method : *methods)
    m.add_methods(static_cast<Auth::CredentialMethod>(NumberOf(kCredentialMethods, method)));
  return m;
}

// The core answers with a plain value here, not a Result, so this handler has no error path.
Result<pb::Auth::CountryCodeList> managementServer::AuthListPhoneCountries(CallContext&, const pb::Empty&) {
  const is::CountryCodes codes = server_->AuthListPhoneCountries();
  Auth::CountryCodeList m;
  m.set_type(codes.Mode);
  for (const std::string& code : codes.Codes) m.add_codes(code);
  return m;
}

// The fields are checked in order and the first empty one is named, so an empty request is refused
// for country_code alone.
Result<pb::Auth::Code> managementServer::AuthSendCodeToPhone(CallContext&, const pb::Auth::Phone& req) {
  if (req.country_code().empty()) return Fail(RequiredFieldMissing("country_code"));
  if (req.number().empty()) return Fail(RequiredFieldMissing("number"));
  return Answer(server_->PhoneSendCode(req.country_code(), req.number(), req.send_only_when_exists()));
}

// The send_only_when_exists flag goes to the core unread; only the address is checked.
Result<pb::Auth::Code> managementServer::AuthSendCodeToEmail(CallContext&, const pb::Auth::Email& req) {
  if (req.email().empty()) return Fail(RequiredFieldMissing("email"));
  return Answer(server_->EmailSendCode(req.email(), req.send_only_when_exists()));
}

// First step of a login. The flow token in the answer is what the client sends with the challenge
// and verify steps that follow, and the state tells it which step is next.
Result<pb::Auth::FlowInitRes> managementServer::AuthFlowInit(CallContext&, const pb::Auth::FlowInitReq& req) {
  // A missing device message and a device without a name get the same refusal, and it names
  // device_name, not the path of the field in the request.
  if (!req.has_device_info() || req.device_info().name().empty())
    return Fail(RequiredFieldMissing("device_name"));
  // A login cannot start without a method, so 0 and unknown numbers are refused, where
  // AuthFlowGetChallenge lets them through.
  auto method = TextOf(kCredentialMethods, req.method());
  if (!method) return Fail(ParamInvalid("method"));
  // The phone and the device are locals because the call takes their addresses: they must live
  // until it returns. A null pointer stands for no phone.
  const std::optional<is::Phone> phone = PhoneOf(req.has_phone(), req.phone());
  const is::DeviceInfo device = DeviceOf(req.device_info());
  auto started =
      server_->AuthFlowInit(&device, *method, req.username(), phone ? &*phone : nullptr, req.email());
  if (!started) return Fail(started.error());
  Auth::FlowInitRes m;
  m.set_state(FlowStateOf(started->State));
  m.set_flow_token(started->FlowToken);
  return m;
}

Result<pb::Auth::FlowGetChallengeRes> managementServer::AuthFlowGetChallenge(
    CallContext&, const pb::Auth::FlowGetChallengeReq& req) {
  if (req.flow_token().empty()) return Fail(RequiredFieldMissing("flow_token"));
  // No method, or one outside the table, chooses none.
  const std::string method = TextOf(kMfaMethods, req.mfa_method()).value_or("");
  auto challenge = server_->AuthFlowGetChallenge(req.flow_token(), method, req.domain());
  if (!challenge) return Fail(challenge.error());
  // The answer has room for a sent code and for challenge data alike; both are copied, whatever
  // the method was.
  Auth::FlowGetChallengeRes m;
  m.set_result(challenge->Result);
  m.set_next(NextSeconds(challenge->NextAllowed));
  m.set_code(challenge->Code);
  m.set_data(challenge->Data);
  return m;
}

// The request carries the credentials of several methods side by side and no method number. All of
// them are passed on, empty where unused, and only the flow token is checked here.
Result<pb::Auth::LoginResult> managementServer::AuthFlowVerify(CallContext&,
                                                               const pb::Auth::FlowVerifyReq& req) {
  if (req.flow_token().empty()) return Fail(RequiredFieldMissing("flow_token"));
  return Answer(server_->AuthFlowVerify(req.flow_token(), req.password(), req.code(), req.wechat_app_id(),
                                        req.wechat_code(), req.apple_id_token(), req.google_id_token(),
                                        req.data()));
}

// The access token comes in the request body, not from the call context, so no caller is looked
// up.
Result<pb::Auth::LoginResult> managementServer::AuthFlowResume(CallContext&,
                                                               const pb::Auth::FlowResumeReq& req) {
  if (req.access_token().empty()) return Fail(RequiredFieldMissing("access_token"));
  return Answer(server_->AuthFlowResume(req.access_token()));
}

// Only the method is checked here; an empty flow token is passed on and is for the IAM side to
// refuse.
Result<pb::Auth::FlowMfaSetupInitiateRes> managementServer::AuthFlowMfaSetupInitiate(
    CallContext&, const pb::Auth::FlowMfaSetupInitiateReq& req) {
  auto method = TextOf(kMfaMethods, req.method());
  if (!method) return Fail(ParamInvalid("method"));
  // Kept in a local, since the call below takes its address.
  const std::optional<is::Phone> phone = PhoneOf(req.has_phone(), req.phone());
  auto setup =
      server_->AuthFlowMfaSetupInitiate(req.flow_token(), *method, phone ? &*phone : nullptr, req.email());
  if (!setup) return Fail(setup.error());
  // The TOTP fields and the code-sending fields share one answer and are all copied, so a client
  // reads those that fit the method it asked for.
  Auth::FlowMfaSetupInitiateRes m;
  m.set_totp_image(setup->TotpImage);
  m.set_totp_issuer(setup->TotpIssuer);
  m.set_totp_secret(setup->TotpSecret);
  m.set_result(setup->Result);
  m.set_next(NextSeconds(setup->NextAllowed));
  m.set_code(setup->Code);
  return m;
}

// Neither field is checked here: an empty token or code is answered by the IAM side. The result
// has the same shape as that of a verify step.
Result<pb::Auth::LoginResult> managementServer::AuthFlowMfaSetupConfirm(
    CallContext&, const pb::Auth::FlowMfaSetupConfirmReq& req) {
  return Answer(server_->AuthFlowMfaSetupConfirm(req.flow_token(), req.code()));
}

// The flow token expected is the one from the login result that asked for MFA.
Result<pb::Auth::LoginResult> managementServer::AuthFlowMfaVerify(CallContext&,
                                                                  const pb::Auth::FlowMfaVerifyReq& req) {
  return Answer(server_->AuthFlowMfaVerify(req.flow_token(), req.code()));
}

// The pair in the request is the credential, so no caller is looked up and a refresh needs no
// token in the call context. The client goes on with the pair in the answer.
Result<pb::Auth::Tokens> managementServer::AuthRefreshToken(CallContext&, const pb::Auth::Tokens& req) {
  auto tokens = server_->TokenRefresh(req.access_token(), req.refresh_token());
  if (!tokens) return Fail(tokens.error());
  Auth::Tokens m;
  m.set_access_token(tokens->AccessToken);
  m.set_refresh_token(tokens->RefreshToken);
  return m;
}

// The request is empty: both the user and the device come from the token in the call context, so a
// caller can end no login but its own.
Result<pb::Empty> managementServer::AuthLogout(CallContext& ctx, const pb::Empty&) {
  auto caller = TokenCaller(ctx);
  if (!caller) return Fail(caller.error());
  // Only the device the caller's own token names; the account's other logins stay.
  if (Err e = server_->Logout(caller->User.ID, caller->DeviceID)) return Fail(e);
  return pb::Empty();
}

// Looks the caller up through ProfileCaller, whose result is the user that userToProtoUser
// converts.
Result<pb::User> managementServer::AuthGetCurrentUser(CallContext& ctx, const pb::Empty&) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  return userToProtoUser(*caller);
}

// First step of a recovery, open to callers without a token. The five ways to name the account are
// passed on as given, with no check that one is filled in. The answer lists the ways to prove
// ownership and the flow token for the steps after it.
Result<pb::Auth::PasswordFlowInitRes> managementServer::AuthPasswordFlowInit(
    CallContext&, const pb::Auth::PasswordFlowInitReq& req) {
  auto started = server_->AuthPasswordFlowInit(req.account_id(), req.username(), req.email(),
                                               req.country_code(), req.number());
  if (!started) return Fail(started.error());
  Auth::PasswordFlowInitRes m;
  m.set_state(PasswordFlowStateOf(started->State));
  m.set_flow_token(started->FlowToken);
  for (const is::PasswordFlowMethod& method : started->Methods) {
    Auth::PasswordFlowMethod* out = m.add_methods();
    out->set_method(static_cast<Auth::PasswordVerifyMethod>(NumberOf(kPasswordVerifyMethods, method.Method)));
    out->set_masked_target(method.MaskedTarget);
    out->set_country_code(method.CountryCode);
  }
  return m;
}

// Second step: sends a code by one of the offered methods. The token is checked before the method,
// so an empty request is refused for flow_token.
Result<pb::Auth::PasswordFlowSendCodeRes> managementServer::AuthPasswordFlowSendCode(
    CallContext&, const pb::Auth::PasswordFlowSendCodeReq& req) {
  if (req.flow_token().empty()) return Fail(RequiredFieldMissing("flow_token"));
  auto method = TextOf(kPasswordVerifyMethods, req.method());
  if (!method) return Fail(ParamInvalid("method"));
  // Goes through the shared Answer to get the same rounding of the wait, then moves the three
  // fields into this call's own message type.
  auto sent = Answer(server_->AuthPasswordFlowSendCode(req.flow_token(), *method));
  if (!sent) return Fail(sent.error());
  Auth::PasswordFlowSendCodeRes m;
  m.set_result(sent->result());
  m.set_next(sent->next());
  m.set_code(sent->code());
  return m;
}

// Takes a code or the old password, whichever proves the chosen method; both are passed on and the
// core decides.
Result<pb::Empty> managementServer::AuthPasswordFlowVerify(CallContext&,
                                                           const pb::Auth::PasswordFlowVerifyReq& req) {
  if (req.flow_token().empty()) return Fail(RequiredFieldMissing("flow_token"));
  if (Err e = server_->AuthPasswordFlowVerify(req.flow_token(), req.code(), req.old_password()))
    return Fail(e);
  return pb::Empty();
}

// Last step, with the same flow token as the steps before it. The token is checked first, so an
// empty request is refused for flow_token and not for new_password.
Result<pb::Empty> managementServer::AuthPasswordFlowComplete(CallContext&,
                                                             const pb::Auth::PasswordFlowCompleteReq& req) {
  if (req.flow_token().empty()) return Fail(RequiredFieldMissing("flow_token"));
  if (req.new_password().empty()) return Fail(RequiredFieldMissing("new_password"));
  if (Err e = server_->AuthPasswordFlowComplete(req.flow_token(), req.new_password())) return Fail(e);
  return pb::Empty();
}

// The rights are checked before the id is parsed, so a caller without them gets the same refusal
// for a good id and a bad one.
Result<pb::Empty> managementServer::AuthResetPassword(CallContext& ctx, const pb::Auth::ResetPassword& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  // Parsing accepts several spellings of a UUID, and the parsed value is what goes on, so the IAM
  // server sees one form.
  auto id = uuid::StringToUUID(req.account_id());
  if (!id) return Fail(ParamInvalid("account_id"));
  if (Err e = server_->ResetPassword(*id, req.password())) return Fail(e);
  return pb::Empty();
}

}  // namespace zerra::grpcapi
