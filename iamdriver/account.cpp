// The account, code, binding, password, passkey and password-reset calls: each
// fills its request, makes the one call and converts the reply.
#include "iamdriver/account.h"

#include "iamdriver/device.h"
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

namespace {

using Stub = ::iam::Iam::Stub;
using A = ::iam::Account;

// The inverse of ldapInfoToProto further down. The two list the same fields, and one added to a
// single side would be lost on the way through the driver.
structs::AccountLDAPInfo ldapInfoFromProto(const A::LdapInfo& in) {
  structs::AccountLDAPInfo out{.PosixAccountEnabled = in.posix_account_enabled(),
                               .ID = in.id(),
                               .GIDNumber = in.gid_number(),
                               .LoginShell = in.login_shell(),
                               .HomeDirectory = in.home_directory(),
                               .ShadowAccountEnabled = in.shadow_account_enabled(),
                               .ShadowWarning = in.shadow_warning(),
                               .ShadowMax = in.shadow_max(),
                               .SambaSamAccountEnabled = in.samba_sam_account_enabled(),
                               .SambaSID = in.samba_sid(),
                               .SambaNTPassword = in.samba_nt_password(),
                               .SambaLMPassword = in.samba_lm_password(),
                               .SambaAccountFlags = in.samba_account_flags()};
  // The wire wraps the values in a message because a protobuf map cannot hold a repeated field
  // directly. A name without values is kept with an empty vector.
  for (const auto& [name, values] : in.others())
    out.Others.emplace(name, std::vector<std::string>(values.values().begin(), values.values().end()));
  return out;
}

// An absent phone message reads as its default, so the result is a Phone with two empty strings
// and not an error.
structs::Phone phoneFromProto(const A::Phone& in) {
  return {.CountryCode = in.country_code(), .Number = in.number()};
}

// Keeps the order of the wire. A method number this side does not know still yields an entry, with
// the default method and its target and country code intact.
std::vector<structs::PasswordFlowMethod> methodsFromProto(
    const google::protobuf::RepeatedPtrField<A::PasswordFlowMethod>& in) {
  std::vector<structs::PasswordFlowMethod> out;
  out.reserve(in.size());
  for (const auto& m : in)
    out.push_back({.Method = protoPasswordVerifyMethodToVerifyMethod(m.method()),
                   .MaskedTarget = m.masked_target(),
                   .CountryCode = m.country_code()});
  return out;
}

// The request of both creations.
A::CreateNormal createRequest(const std::string& serviceName, const std::string& username,
                              const std::string& metadata, const structs::AccountLDAPInfo* ldapInfo,
                              const std::string& password, const std::string& email,
                              const std::string& emailCode, bool skipEmailValidation,
                              const structs::Phone* phone, const std::string& phoneCode,
                              bool skipPhoneValidation) {
  A::CreateNormal req;
  req.set_service_name(serviceName);
  req.set_username(username);
  req.set_metadata(metadata);
  // A null ldapInfo leaves the field absent. Calling mutable_ldap_info() without the check would
  // send a present message full of defaults, which the receiver can tell from none.
  if (ldapInfo) ldapInfoToProto(*ldapInfo, req.mutable_ldap_info());
  req.set_password(password);
  req.set_email(email);
  req.set_email_code(emailCode);
  req.set_skip_email_validation(skipEmailValidation);
  // The phone is optional here, unlike in AccountGet and AccountPhoneUpdate, which send it even
  // when both parts are empty.
  if (phone) phoneToProto(*phone, req.mutable_phone());
  req.set_phone_code(phoneCode);
  // The skip flags and the codes are independent fields: a code is sent even when its validation
  // is to be skipped, and nothing here checks that one of the two is given.
  req.set_skip_phone_validation(skipPhoneValidation);
  return req;
}

// Code and PasswordFlowSendCodeResult carry the same three fields.
template <class Reply>
structs::CodeSent codeSent(const Reply& reply) {
  // next_allowed is a number of seconds to wait, not a point in time: 60 becomes a duration of one
  // minute. The result goes through protoCodeResultToResult because the local numbering differs
  // from the wire's.
  return {.Result = protoCodeResultToResult(reply.result()),
          .NextAllowed = std::chrono::seconds(reply.next_allowed()),
          .Code = reply.code()};
}

}  // namespace

// Serves the calls that need just a service and an account id. It stands outside the unnamed
// namespace, so other source files can link to it.
A::Id idRequest(const std::string& serviceName, const std::string& accountID) {
  A::Id req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  return req;
}

// ---- conversions ----

Time timeFromUnixSeconds(int64_t sec) {
  // Local() changes the zone the time is shown in and not the instant. A field never set on the
  // wire is 0 and gives the start of 1970, so IsZero() cannot be used to detect it.
  return Time::FromUnix(sec).Local();
}

// Serves times the protocol sends in milliseconds. C++ division rounds toward zero, so a negative
// ms leaves a negative remainder that has to be corrected below.
Time timeFromUnixMillis(int64_t ms) {
  int64_t sec = ms / 1000, rest = ms % 1000;
  if (rest < 0) {  // floor, so the nanoseconds are never negative
    // For -1500 the division gives -1 and -500; the correction makes that -2 and 500, which is
    // still -1.5 seconds. A value of -1 becomes second -1 and 999 milliseconds.
    --sec;
    rest += 1000;
  }
  // rest is now between 0 and 999, so the nanoseconds stay between 0 and 999,000,000, below one
  // full second.
  return Time::FromUnix(sec, rest * 1'000'000).Local();
}

// Writes into a message the caller owns, so out must not be null. Callers pass mutable_phone(),
// and that call alone makes the field present, even if both strings are empty.
void phoneToProto(const structs::Phone& phone, A::Phone* out) {
  out->set_country_code(phone.CountryCode);
  out->set_number(phone.Number);
}

// Fills a message owned by the caller, which must not be null. The plain fields are overwritten,
// while the values in others are appended, so out is expected to be a fresh message.
void ldapInfoToProto(const structs::AccountLDAPInfo& in, A::LdapInfo* out) {
  out->set_posix_account_enabled(in.PosixAccountEnabled);
  out->set_id(in.ID);
  out->set_gid_number(in.GIDNumber);
  out->set_login_shell(in.LoginShell);
  out->set_home_directory(in.HomeDirectory);
  out->set_shadow_account_enabled(in.ShadowAccountEnabled);
  out->set_shadow_warning(in.ShadowWarning);
  out->set_shadow_max(in.ShadowMax);
  out->set_samba_sam_account_enabled(in.SambaSamAccountEnabled);
  out->set_samba_sid(in.SambaSID);
  out->set_samba_nt_password(in.SambaNTPassword);
  out->set_samba_lm_password(in.SambaLMPassword);
  out->set_samba_account_flags(in.SambaAccountFlags);
  // Indexing the protobuf map creates the entry before any value is added, so a name with an empty
  // list still goes out. That matches ldapInfoFromProto, which keeps such names too.
  auto& others = *out->mutable_others();
  for (const auto& [name, values] : in.Others)
    others[name].mutable_values()->Add(values.begin(), values.end());
}

// The plain fields are copied first and the optional parts follow where the message has them. The
// phone has no presence check, so an account without one gets empty strings. Groups and passkeys
// keep the order of the wire.
structs::Account protoAccountToAccount(const A& in) {
  structs::Account out{.TimeInfo = {.CreatedAt = timeFromUnixSeconds(in.created_at()),
                                    .UpdatedAt = timeFromUnixSeconds(in.updated_at())},
                       .ID = in.id(),
                       .Username = in.username(),
                       .UsernameModified = in.username_modified(),
                       .Metadata = in.metadata(),
                       .Password = in.password(),
                       .Totp = in.totp(),
                       .Phone = phoneFromProto(in.phone()),
                       .Email = in.email(),
                       .MfaEnabled = in.mfa_enabled(),
                       .Groups = {in.groups().begin(), in.groups().end()}};
  // Without the check, an absent message would read as LDAP details with all defaults, and a
  // caller could no longer tell that the account has none.
  if (in.has_ldap_info()) out.LDAPInfo = ldapInfoFromProto(in.ldap_info());
  // Absent and present with Bound false are different results: the first leaves WeChat empty, the
  // second gives a record that says it is not bound. The Apple and Google parts below work the
  // same way.
  if (in.has_wechat()) {
    const auto& w = in.wechat();
    out.WeChat = structs::AccountWeChatInfo{
        .Bound = w.bound(), .Nickname = w.nickname(), .HeadImgURL = w.head_img_url()};
  }
  if (in.has_apple()) {
    const auto& a = in.apple();
    out.Apple = structs::AccountAppleInfo{.Bound = a.bound(),
                                          .Email = a.email(),
                                          .EmailVerified = a.email_verified(),
                                          .IsPrivateEmail = a.is_private_email()};
  }
  if (in.has_google()) {
    const auto& g = in.google();
    out.Google = structs::AccountGoogleInfo{.Bound = g.bound(),
                                            .Email = g.email(),
                                            .EmailVerified = g.email_verified(),
                                            .Name = g.name(),
                                            .Picture = g.picture()};
  }
  // A passkey's DeviceID is copied as it stands; nothing here checks that it names one of the
  // devices filled in below. The devices are stored under the wire's map key, while their own id
  // is kept inside the record.
  out.Passkeys.reserve(in.passkeys_size());
  for (const auto& p : in.passkeys())
    out.Passkeys.push_back({.ID = p.id(), .DeviceID = p.device_id(), .CredentialID = p.credential_id()});
  // A device without info (the wire allows it) gets an empty DeviceInfo.
  for (const auto& [key, device] : in.devices())
    out.Devices.emplace(key, structs::Device{protoDeviceInfoToDeviceInfo(device.info()), device.id()});
  return out;
}

// The result has one entry per message and in the same order; an empty reply gives an empty
// vector, not an error.
std::vector<structs::Account> protoAccountsToAccounts(const ::iam::Accounts& in) {
  std::vector<structs::Account> out;
  out.reserve(in.accounts_size());
  for (const auto& a : in.accounts()) out.push_back(protoAccountToAccount(a));
  return out;
}

// Takes a plain int because the sender may know results that this side does not. The local
// numbering is one above the wire's, so ResultCooldownRequired comes out as its wire number plus
// one.
structs::CodeSendResult protoCodeResultToResult(int result) {
  // Anything outside the known range becomes the default value and is never cast. A result added
  // after ResultCooldownRequired needs this bound moved, and the two enumerations must keep the
  // same order for the shift to hold.
  if (result < ::iam::Code::ResultCodeSentOrIgnored || result > ::iam::Code::ResultCooldownRequired)
    return structs::CodeSendResult{};
  return static_cast<structs::CodeSendResult>(result + 1);
}

// Gives other files access to the template above for the Code message. AccountPasswordFlowSendCode
// uses the template directly, since its reply is a different message type.
structs::CodeSent protoCodeToResult(const ::iam::Code& code) {
  return codeSent(code);
}

// Maps by name and not by number, so the two sides may number their methods differently. It takes
// an int so that a number outside the known ones can reach the default branch.
structs::PasswordVerifyMethod protoPasswordVerifyMethodToVerifyMethod(int method) {
  switch (method) {
    case A::PVM_OLD_PASSWORD:
      return structs::PasswordVerifyMethod(structs::PasswordVerifyMethodOldPassword);
    case A::PVM_EMAIL:
      return structs::PasswordVerifyMethod(structs::PasswordVerifyMethodEmail);
    case A::PVM_SMS:
      return structs::PasswordVerifyMethod(structs::PasswordVerifyMethodSMS);
    default:
      // Unspecified and unknown methods both end here, so the caller cannot tell which of the two
      // was sent.
      return {};
  }
}

// The inverse of protoPasswordVerifyMethodToVerifyMethod: the three known methods survive a round
// trip. A new method has to be added to both functions, or it falls through to PVM_UNSPECIFIED
// here.
A::PasswordVerifyMethod verifyMethodToProtoPasswordVerifyMethod(const structs::PasswordVerifyMethod& method) {
  if (method == structs::PasswordVerifyMethodOldPassword) return A::PVM_OLD_PASSWORD;
  if (method == structs::PasswordVerifyMethodEmail) return A::PVM_EMAIL;
  if (method == structs::PasswordVerifyMethodSMS) return A::PVM_SMS;
  return A::PVM_UNSPECIFIED;
}

structs::PasswordFlowStart protoPasswordFlowInitToStart(const A::PasswordFlowInitResult& in) {
  // Starts as unspecified, so a state that neither test below recognises stays that way. The token
  // and the methods are copied in any case, and callers need to look at State before relying on
  // them.
  structs::PasswordFlowInitState state = structs::PasswordFlowInitUnspecified;
  if (in.state() == A::PasswordFlowInitResult::STATE_METHOD_REQUIRED)
    state = structs::PasswordFlowInitMethodRequired;
  if (in.state() == A::PasswordFlowInitResult::STATE_NO_RECOVERY) state = structs::PasswordFlowInitNoRecovery;
  return {.State = state, .FlowToken = in.flow_token(), .Methods = methodsFromProto(in.methods())};
}

// Both the pending method and the list of methods go through the same mapping, so they can be
// compared with each other by value.
structs::PasswordFlowInspectResult protoPasswordFlowInspectToResult(const A::PasswordFlowInspectResult& in) {
  // expire_at is in milliseconds, unlike the created and updated times of an account. Read with
  // timeFromUnixSeconds, it would land a thousand times too far from 1970.
  return {.AccountID = in.account_id(),
          .Verified = in.verified(),
          .PendingMethod = protoPasswordVerifyMethodToVerifyMethod(in.pending_method()),
          .ExpireAt = timeFromUnixMillis(in.expire_at()),
          .AttemptsRemaining = in.attempts_remaining(),
          .Username = in.username(),
          .Email = in.email(),
          .Phone = phoneFromProto(in.phone()),
          .Methods = methodsFromProto(in.methods())};
}

// ---- calls ----

Result<structs::CodeSent> Instance::AccountPhoneCodeSend(const std::string& serviceName,
                                                         const std::string& countryCode,
                                                         const std::string& number, bool sendWhenExistOnly) {
  // The flag is passed on for the server to act on; nothing is looked up here first. Whether a
  // code went out has to be read from Result in the reply, as a successful call alone does not say
  // so.
  A::PhoneValidate req;
  req.set_service_name(serviceName);
  req.set_send_when_exist_only(sendWhenExistOnly);
  req.set_country_code(countryCode);
  req.set_number(number);
  auto reply = invoke(&Stub::AccountPhoneCodeSend, req);
  if (!reply) return Fail(reply.error());
  return protoCodeToResult(*reply);
}

Result<structs::CodeSent> Instance::AccountEmailCodeSend(const std::string& serviceName,
                                                         const std::string& email, bool sendWhenExistOnly) {
  // Works like the phone variant and returns the same kind of result, so callers can treat
  // NextAllowed and Result alike for both channels.
  A::EmailValidate req;
  req.set_service_name(serviceName);
  req.set_send_when_exist_only(sendWhenExistOnly);
  req.set_email(email);
  auto reply = invoke(&Stub::AccountEmailCodeSend, req);
  if (!reply) return Fail(reply.error());
  return protoCodeToResult(*reply);
}

Result<structs::Account> Instance::AccountCreateNormal(
    const std::string& serviceName, const std::string& username, const std::string& metadata,
    const structs::AccountLDAPInfo* ldapInfo, const std::string& password, const std::string& email,
    const std::string& emailCode, bool skipEmailValidation, const structs::Phone* phone,
    const std::string& phoneCode, bool skipPhoneValidation) {
  // A null ldapInfo or phone is allowed and leaves that part out of the request. The reply is the
  // created account, so no AccountGet is needed to learn its id.
  auto reply = invoke(&Stub::AccountCreateNormal,
                      createRequest(serviceName, username, metadata, ldapInfo, password, email, emailCode,
                                    skipEmailValidation, phone, phoneCode, skipPhoneValidation));
  if (!reply) return Fail(reply.error());
  return protoAccountToAccount(*reply);
}

Result<structs::Account> Instance::AccountCreateSpecial(
    AccountType accountType, const std::string& specialKey, const std::string& serviceName,
    const std::string& username, const std::string& metadata, const structs::AccountLDAPInfo* ldapInfo,
    const std::string& password, const std::string& email, const std::string& emailCode,
    bool skipEmailValidation, const structs::Phone* phone, const std::string& phoneCode,
    bool skipPhoneValidation) {
  // Wraps the request of AccountCreateNormal and adds the account type and the key. The nested
  // part is built by the same helper, so a new creation field shows up in both calls.
  A::CreateSpecial req;
  req.set_account_type(accountType);
  req.set_special_key(specialKey);
  *req.mutable_account_info() =
      createRequest(serviceName, username, metadata, ldapInfo, password, email, emailCode,
                    skipEmailValidation, phone, phoneCode, skipPhoneValidation);
  auto reply = invoke(&Stub::AccountCreateSpecial, req);
  if (!reply) return Fail(reply.error());
  return protoAccountToAccount(*reply);
}

Err Instance::AccountAddToService(const std::string& serviceName, const std::string& accountID) {
  return outcome(invoke(&Stub::AccountAddToService, idRequest(serviceName, accountID)));
}

Err Instance::AccountDelete(const std::string& serviceName, const std::string& accountID) {
  return outcome(invoke(&Stub::AccountDelete, idRequest(serviceName, accountID)));
}

Result<bool> Instance::AccountExists(const std::string& serviceName, const std::string& accountID) {
  auto reply = invoke(&Stub::AccountExists, idRequest(serviceName, accountID));
  // An account that does not exist is a successful reply with false. An error means that the
  // question was not answered and must not be read as "no".
  if (!reply) return Fail(reply.error());
  return reply->exist();
}

Result<structs::Account> Instance::AccountGet(const std::string& serviceName, const std::string& accountID,
                                              const std::string& username, const std::string& countryCode,
                                              const std::string& number, const std::string& email) {
  // All the identifying fields are sent as given, empty ones included. Nothing here picks one of
  // them or checks that at least one is filled.
  A::GetReq req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  req.set_username(username);
  phoneToProto({countryCode, number}, req.mutable_phone());  // always present
  req.set_email(email);
  auto reply = invoke(&Stub::AccountGet, req);
  if (!reply) return Fail(reply.error());
  return protoAccountToAccount(*reply);
}

Result<std::vector<structs::Account>> Instance::AccountList(const std::string& serviceName,
                                                            const std::string& username,
                                                            const std::string& countryCode,
                                                            const std::string& number,
                                                            const std::string& email) {
  // Takes the same filters as AccountGet except for the id. No match and a failed call differ: the
  // first is an empty vector, the second an error.
  A::ListReq req;
  req.set_service_name(serviceName);
  req.set_username(username);
  phoneToProto({countryCode, number}, req.mutable_phone());  // always present
  req.set_email(email);
  auto reply = invoke(&Stub::AccountList, req);
  if (!reply) return Fail(reply.error());
  return protoAccountsToAccounts(*reply);
}

Result<std::vector<structs::Account>> Instance::AccountListByIDs(const std::string& serviceName,
                                                                 const std::vector<std::string>& accountIDs) {
  A::ListByIDsReq req;
  req.set_service_name(serviceName);
  // The ids go out in the given order with duplicates kept, and an empty vector still makes the
  // call. The result follows the order of the reply, so match accounts by their ID and not by
  // position.
  req.mutable_ids()->Add(accountIDs.begin(), accountIDs.end());
  auto reply = invoke(&Stub::AccountListByIDs, req);
  if (!reply) return Fail(reply.error());
  return protoAccountsToAccounts(*reply);
}

Err Instance::AccountRename(const std::string& serviceName, const std::string& accountID,
                            const std::string& newUsername) {
  // The account is found by its id; the old name is not sent, so there is no check here that the
  // caller knew the current one.
  A::Rename req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  req.set_new_username(newUsername);
  return outcome(invoke(&Stub::AccountRename, req));
}

Err Instance::AccountPhoneUpdate(const std::string& serviceName, const std::string& accountID,
                                 const std::string& countryCode, const std::string& number,
                                 const std::string& phoneCode, bool skipPhoneValidation) {
  // Empty countryCode and number are sent as a present phone with two empty strings, not as a
  // missing one.
  A::UpdatePhone req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  phoneToProto({countryCode, number}, req.mutable_phone());  // always present
  req.set_phone_code(phoneCode);
  req.set_skip_phone_validation(skipPhoneValidation);
  return outcome(invoke(&Stub::AccountPhoneUpdate, req));
}

Err Instance::AccountEmailUpdate(const std::string& serviceName, const std::string& accountID,
                                 const std::string& email, const std::string& emailCode,
                                 bool skipEmailValidation) {
  // The address and its code travel in one request, so the check and the change are a single call.
  // With skipEmailValidation set, emailCode is still sent as given.
  A::UpdateEmail req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  req.set_email(email);
  req.set_email_code(emailCode);
  req.set_skip_email_validation(skipEmailValidation);
  return outcome(invoke(&Stub::AccountEmailUpdate, req));
}

Err Instance::AccountWeChatUpdate(const std::string& serviceName, const std::string& accountID,
                                  const std::string& weChatAppID, const std::string& weChatCode) {
  A::UpdateWeChat req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  // The first mutable_wechat() creates the nested message and the second returns the same one, so
  // both values end up together.
  req.mutable_wechat()->set_app_id(weChatAppID);  // always present
  req.mutable_wechat()->set_code(weChatCode);
  return outcome(invoke(&Stub::AccountWeChatUpdate, req));
}

Err Instance::AccountAppleUpdate(const std::string& serviceName, const std::string& accountID,
                                 const std::string& appleIDToken) {
  A::UpdateApple req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  // The token is passed on as text; it is neither decoded nor checked in the driver.
  req.set_apple_id_token(appleIDToken);
  return outcome(invoke(&Stub::AccountAppleUpdate, req));
}

Err Instance::AccountGoogleUpdate(const std::string& serviceName, const std::string& accountID,
                                  const std::string& googleIDToken) {
  A::UpdateGoogle req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  req.set_google_id_token(googleIDToken);
  return outcome(invoke(&Stub::AccountGoogleUpdate, req));
}

Err Instance::AccountLDAPInfoUpdate(const std::string& serviceName, const std::string& accountID,
                                    const structs::AccountLDAPInfo* ldapInfo) {
  // Takes the whole set of LDAP fields and not a change to some of them, so a caller that wants to
  // alter one value has to fill in the others as well.
  A::LdapInfoUpdate req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  // Null leaves info absent, which the receiver can tell from a present message with all defaults.
  if (ldapInfo) ldapInfoToProto(*ldapInfo, req.mutable_info());
  return outcome(invoke(&Stub::AccountLdapInfoUpdate, req));
}

Err Instance::AccountMetadataUpdate(const std::string& serviceName, const std::string& accountID,
                                    const std::string& metadata) {
  A::UpdateMetadata req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  // Metadata is opaque here: it is sent as given, with no parsing and no merging with what the
  // account already holds.
  req.set_metadata(metadata);
  return outcome(invoke(&Stub::AccountMetadataUpdate, req));
}

Err Instance::AccountPasswordSet(const std::string& serviceName, const std::string& accountID,
                                 const std::string& newPassword, bool allowOverwrite) {
  A::SetPassword req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  req.set_new_password(newPassword);
  // With allowOverwrite false the request is sent all the same. Whether the account already has a
  // password is not looked up here, so a refusal arrives as the returned Err.
  req.set_allow_overwrite(allowOverwrite);
  return outcome(invoke(&Stub::AccountPasswordSet, req));
}

Result<structs::PasskeyChallenge> Instance::AccountPasskeyBindChallengeGet(const std::string& serviceName,
                                                                           const std::string& domain,
                                                                           const std::string& accountID) {
  ::iam::PasskeyChallengeReq req;
  req.set_service_name(serviceName);
  req.set_domain(domain);
  req.set_account_id(accountID);
  auto reply = invoke(&Stub::AccountPasskeyBindChallengeGet, req);
  if (!reply) return Fail(reply.error());
  // The caller has to keep SessionID, since the driver stores nothing between the calls and
  // AccountPasskeyBind takes it as an argument.
  return structs::PasskeyChallenge{.SessionID = reply->session_id(), .Data = reply->data()};
}

Err Instance::AccountPasskeyBind(const std::string& serviceName, const std::string& domain,
                                 const std::string& accountID, const std::string& sessionID,
                                 const std::string& deviceID, const std::string& data) {
  ::iam::PasskeyRequest req;
  // The second step: domain and account are sent again next to the session id, as the driver does
  // not remember them from the challenge call. The data goes out unread.
  req.set_service_name(serviceName);
  req.set_domain(domain);
  req.set_account_id(accountID);
  req.set_session_id(sessionID);
  req.set_device_id(deviceID);
  req.set_data(data);
  return outcome(invoke(&Stub::AccountPasskeyBind, req));
}

Err Instance::AccountPasskeyUnbind(const std::string& serviceName, const std::string& accountID,
                                   const std::string& passkeyID) {
  ::iam::PasskeyUnbind req;
  // The passkey is named by its id, the ID field of an account's Passkeys, and not by the
  // CredentialID stored beside it.
  req.set_service_name(serviceName);
  req.set_account_id(accountID);
  req.set_passkey_id(passkeyID);
  return outcome(invoke(&Stub::AccountPasskeyUnbind, req));
}

Err Instance::AccountPasskeyUnbindAll(const std::string& serviceName, const std::string& accountID) {
  // No passkey id is needed, so the plain account request is enough.
  return outcome(invoke(&Stub::AccountPasskeyUnbindAll, idRequest(serviceName, accountID)));
}

Result<structs::PasswordFlowStart> Instance::AccountPasswordFlowInit(
    const std::string& serviceName, const std::string& accountID, const std::string& username,
    const std::string& email, const std::string& countryCode, const std::string& number) {
  // Starts the password flow. The FlowToken in the result is what ties the later calls together:
  // sending a code, verifying, inspecting and completing all take it, and the driver itself keeps
  // no flow state.
  A::PasswordFlowInit req;
  req.set_service_name(serviceName);
  req.set_account_id(accountID);
  req.set_username(username);
  req.set_email(email);
  // The phone is present as soon as one part is filled: "86" with an empty number is sent, two
  // empty strings are not. AccountGet, in contrast, sends an empty phone.
  if (!countryCode.empty() || !number.empty()) phoneToProto({countryCode, number}, req.mutable_phone());
  auto reply = invoke(&Stub::AccountPasswordFlowInit, req);
  if (!reply) return Fail(reply.error());
  return protoPasswordFlowInitToStart(*reply);
}

Result<structs::CodeSent> Instance::AccountPasswordFlowSendCode(const std::string& serviceName,
                                                                const std::string& flowToken,
                                                                const structs::PasswordVerifyMethod& method) {
  A::PasswordFlowSendCode req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  // A default or unknown method goes out as PVM_UNSPECIFIED; the call is made anyway and is not
  // refused here.
  req.set_method(verifyMethodToProtoPasswordVerifyMethod(method));
  auto reply = invoke(&Stub::AccountPasswordFlowSendCode, req);
  if (!reply) return Fail(reply.error());
  // The reply is not a Code message, so protoCodeToResult does not fit; the template reads the
  // same three fields from this type.
  return codeSent(*reply);
}

Err Instance::AccountPasswordFlowVerify(const std::string& serviceName, const std::string& flowToken,
                                        const std::string& code, const std::string& oldPassword) {
  A::PasswordFlowVerify req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  // The code and the old password are both sent, whichever method the flow uses, and the unused
  // one may be empty. The method itself is not part of this request.
  req.set_code(code);
  req.set_old_password(oldPassword);
  // A failed verification is an error of the server; the reply's state is not read.
  return outcome(invoke(&Stub::AccountPasswordFlowVerify, req));
}

Err Instance::AccountPasswordFlowComplete(const std::string& serviceName, const std::string& flowToken,
                                          const std::string& newPassword) {
  // The account is identified through the flow token alone, so no account id is passed along with
  // the new password.
  A::PasswordFlowComplete req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  req.set_new_password(newPassword);
  return outcome(invoke(&Stub::AccountPasswordFlowComplete, req));
}

Result<structs::PasswordFlowInspectResult> Instance::AccountPasswordFlowInspect(
    const std::string& serviceName, const std::string& flowToken) {
  A::PasswordFlowInspect req;
  req.set_service_name(serviceName);
  req.set_flow_token(flowToken);
  auto reply = invoke(&Stub::AccountPasswordFlowInspect, req);
  if (!reply) return Fail(reply.error());
  // Reports how far a flow has got, including Verified, PendingMethod and AttemptsRemaining. This
  // is the way to learn the state after AccountPasswordFlowVerify, which returns just an Err.
  return protoPasswordFlowInspectToResult(*reply);
}

}  // namespace zerra::iamdriver
