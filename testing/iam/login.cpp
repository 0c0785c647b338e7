// The login flows: a flow is started with a credential method and an
// identifier, passes its credential (a password, a code, a social token, a
// passkey answer), then a second factor when the account needs one, and ends
// with a token pair. Flows are named by a random token, kept only as its
// SHA-256, that changes whenever a step answers a new state.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>

#include "base/text.h"
#include "modules/uuid/uuid.h"
#include "testing/iam/realm.h"
#include "testing/iam/service.h"
#include "testing/iam/totp.h"

namespace zerra::testing::iam_standin {
namespace {

using Auth = ::iam::Authentication;
using namespace std::chrono_literals;

constexpr std::string_view kTestPrefix = "test:";
// Spent codes are remembered this long. It must not be shorter than the time totp::Check accepts
// one code, or a code could be forgotten while still valid and pass a second time.
constexpr auto kTotpReuseWindow = 90s;  // the steps a code is accepted in

// For these methods AuthFlowVerify takes its two-stage path, which compares the password with the
// lock released.
bool IsPasswordMethod(Auth::CredentialMethod m) {
  return m == Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD || m == Auth::CREDENTIAL_METHOD_PHONE_PASSWORD ||
         m == Auth::CREDENTIAL_METHOD_EMAIL_PASSWORD;
}

// Flows of these methods start in FLOW_STATE_CHALLENGE_REQUIRED, since a code has to be sent
// before it can be answered.
bool IsCodeMethod(Auth::CredentialMethod m) {
  return m == Auth::CREDENTIAL_METHOD_PHONE_CODE || m == Auth::CREDENTIAL_METHOD_EMAIL_CODE;
}

// The user name a social token of the stand-in names ("test:<user name>"), or empty.
std::string TestSubject(std::string_view token) {
  // The bare prefix counts as no name: "test:ann" gives "ann", while "test:" and "ann" both give
  // the empty string, which callers treat as a bad token.
  if (!token.starts_with(kTestPrefix) || token.size() == kTestPrefix.size()) return {};
  return std::string(token.substr(kTestPrefix.size()));
}

// The bound factors of an account: TOTP first, then the masked e-mail, then the masked phone.
std::vector<Auth::MfaMethodInfo> BoundFactors(const AccountRecord& a) {
  std::vector<Auth::MfaMethodInfo> out;
  // The order matters: PasswordLogin looks at the first entry alone to decide whether it can
  // answer with TOTP. An e-mail or phone number counts as a factor as soon as the account has one,
  // whether or not it was set up for MFA.
  if (!a.totp_secret.empty()) out.emplace_back().set_method(Auth::MFA_METHOD_TOTP);
  if (!a.email.empty()) {
    auto& m = out.emplace_back();
    m.set_method(Auth::MFA_METHOD_EMAIL);
    m.set_masked_target(MaskEmail(a.email));
  }
  if (!a.phone_number.empty()) {
    auto& m = out.emplace_back();
    m.set_method(Auth::MFA_METHOD_SMS);
    m.set_masked_target(MaskNumber(a.phone_number));
    m.set_country_code(a.phone_country_code);
  }
  return out;
}

// Where the codes of a code method go.
std::string CodeTarget(const LoginFlow& f) {
  // AuthFlowGetChallenge sends to this target and AuthFlowVerify checks the code against it, so
  // both must derive it here. A phone flow without a number gives an empty target.
  if (f.method == Auth::CREDENTIAL_METHOD_EMAIL_CODE) return f.email;
  return f.phone.number().empty() ? std::string()
                                  : Realm::PhoneTarget(f.phone.country_code(), f.phone.number());
}

}  // namespace

// A service with no configured methods is reported as offering user name and password.
// AuthFlowInit applies the same fallback, and the two must agree or a client would be told of a
// method it cannot start.
Err Realm::LoginMethods(const ::iam::Service::Name& req, Auth::LoginMethods* reply) const {
  auto s = FindService(req.service_name());
  if (!s) return Error("shared.service.not_found", "service not found", {{"service", req.service_name()}});
  if (s->login_methods.empty()) reply->add_methods(Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
  for (auto m : s->login_methods) reply->add_methods(m);
  return {};
}

// The caller holds mu_. The map key is the hash, so the returned token is the one copy of the name
// by which the flow can be reached; a caller that drops it strands the flow until it expires.
std::string Realm::StoreLoginFlowLocked(LoginFlow flow) {
  std::string token = RandomToken();
  login_flows_[Sha256Hex(token)] = std::move(flow);
  return token;
}

// Finds the flow behind a token and checks that the step is allowed: same service, not expired,
// attempts left, and a state listed in `states`. The caller holds mu_, and the returned pointer is
// good only until the lock is released or the entry is erased.
Result<LoginFlow*> Realm::LoginFlowLocked(const std::string& service, const std::string& token,
                                          std::initializer_list<Auth::FlowState> states) {
  auto refuse = [&](std::string reason) {
    return Fail(Error("shared.resource.state_invalid", std::move(reason)));
  };
  if (token.empty()) {
    return Fail(
        Error("shared.request.required_field_missing", "flow token is empty", {{"field", "flow_token"}}));
  }
  auto it = login_flows_.find(Sha256Hex(token));
  // A token presented for another service reads the same as an unknown one.
  if (it == login_flows_.end() || it->second.service != service) return refuse("no such login flow");
  LoginFlow& f = it->second;
  // The expiry moment itself already counts as expired, which matches the sweep in AuthFlowInit.
  if (!clock_.Now().Before(f.expires)) return refuse("the login flow has expired");
  // Failed steps lower the counter and leave the flow in the map, so the exhaustion shows up here
  // on the next call: with one attempt left, a wrong code answers "invalid code" and the call
  // after it answers "no attempts left".
  if (f.attempts_left <= 0) return refuse("no attempts left");
  if (std::find(states.begin(), states.end(), f.state) == states.end()) {
    return refuse("the login flow does not allow this step");
  }
  return &f;
}

// Starts a flow. Everything that can be judged from the request is checked before mu_ is taken,
// and no account is looked up, so an unknown user name gets a flow like a known one and fails
// later in AuthFlowVerify.
Err Realm::AuthFlowInit(const Auth::FlowInitReq& req, Auth::FlowInitResult* reply) {
  auto service = FindService(req.service_name());
  if (!service)
    return Error("shared.service.not_found", "service not found", {{"service", req.service_name()}});
  std::vector<Auth::CredentialMethod> offered = service->login_methods;
  if (offered.empty()) offered = {Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD};
  if (std::find(offered.begin(), offered.end(), req.method()) == offered.end()) {
    return Error("shared.request.param_invalid", "the service does not offer this login method",
                 {{"field", "method"}});
  }
  auto m = req.method();
  // The flow keeps parts of the request, such as the device and the user claims, until it ends, so
  // this bound also limits what one flow can hold in memory.
  if (req.ByteSizeLong() > max_login_request_bytes_)
    return Error("shared.request.param_invalid", "the login request is too large");
  auto missing = [&](const char* field) {
    return Error("shared.request.required_field_missing", std::string(field) + " is empty",
                 {{"field", field}});
  };
  // Each method needs its own identifier and no other: a phone method with an empty user name is
  // fine, a passkey without one is not.
  if ((m == Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD || m == Auth::CREDENTIAL_METHOD_PASSKEY) &&
      req.username().empty())
    return missing("username");
  if ((m == Auth::CREDENTIAL_METHOD_EMAIL_PASSWORD || m == Auth::CREDENTIAL_METHOD_EMAIL_CODE) &&
      req.email().empty())
    return missing("email");
  if ((m == Auth::CREDENTIAL_METHOD_PHONE_PASSWORD || m == Auth::CREDENTIAL_METHOD_PHONE_CODE) &&
      req.phone().number().empty())
    return missing("phone");

  LoginFlow f;
  f.service = req.service_name();
  f.method = m;
  // Code and passkey flows need AuthFlowGetChallenge first; password and social flows can go
  // straight to AuthFlowVerify.
  f.state = IsCodeMethod(m) || m == Auth::CREDENTIAL_METHOD_PASSKEY ? Auth::FLOW_STATE_CHALLENGE_REQUIRED
                                                                    : Auth::FLOW_STATE_VERIFY_REQUIRED;
  // Only the identifier of the method counts: the others are not looked at later.
  if (m == Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD || m == Auth::CREDENTIAL_METHOD_PASSKEY)
    f.username = req.username();
  if (m == Auth::CREDENTIAL_METHOD_EMAIL_PASSWORD || m == Auth::CREDENTIAL_METHOD_EMAIL_CODE)
    f.email = req.email();
  if (m == Auth::CREDENTIAL_METHOD_PHONE_PASSWORD || m == Auth::CREDENTIAL_METHOD_PHONE_CODE)
    f.phone = req.phone();
  f.device = req.device();
  f.user_claims = req.user_claims();
  // Negative durations are clamped to zero, so -5 becomes 0 ms; other values are taken as
  // milliseconds.
  f.access_lifetime = std::chrono::milliseconds(std::max<int64_t>(req.duration_access(), 0));
  f.refresh_lifetime = std::chrono::milliseconds(std::max<int64_t>(req.duration_refresh(), 0));
  f.create_if_not_exist = req.create_if_not_exist();
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  // Expired flows are swept before counting, so that abandoned logins do not use up
  // max_live_flows_. There is no other sweep in the login steps, which is why an expired flow can
  // still be found by its token until the next start.
  std::erase_if(login_flows_, [&](const auto& x) { return !now.Before(x.second.expires); });
  if (login_flows_.size() >= max_live_flows_)
    return Error("shared.system.unavailable", "too many login flows in progress");
  f.expires = now.Add(flow_lifetime_);
  f.attempts_left = flow_attempts_;
  // The state must be read before the flow is moved into the map on the next line.
  reply->set_state(f.state);
  reply->set_flow_token(StoreLoginFlowLocked(std::move(f)));
  return {};
}

// Serves two stages. In the credential stage it sends the login code or makes a passkey challenge;
// in the MFA stage it records which factor the user picked and sends a code if that factor needs
// one. The flow's state and token stay as they are, so it can be called again.
Err Realm::AuthFlowGetChallenge(const Auth::FlowGetChallengeReq& req, Auth::FlowGetChallengeRes* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  std::string target;
  bool exists = false;
  bool may_create = false;
  {
    std::lock_guard lock(mu_);
    auto flow = LoginFlowLocked(req.service_name(), req.flow_token(),
                                {Auth::FLOW_STATE_CHALLENGE_REQUIRED, Auth::FLOW_STATE_MFA_VERIFY});
    if (!flow) return flow.error();
    LoginFlow& f = **flow;
    if (f.state == Auth::FLOW_STATE_CHALLENGE_REQUIRED) {
      if (f.method == Auth::CREDENTIAL_METHOD_PASSKEY) {
        // A repeated call replaces the challenge, so only the latest one can be answered.
        f.challenge = RandomToken();
        reply->set_result(::iam::Code::ResultCodeSentOrIgnored);
        reply->set_data(f.challenge);
        return {};
      }
      target = CodeTarget(f);
      // Whether the account exists is handed to SendCode, not reported here, and the login goes on
      // either way. The unused identifiers are empty because AuthFlowInit stored just the one the
      // method needs.
      exists = LookUpLocked(f.service, "", "", f.phone, f.email) != nullptr;
      may_create = f.create_if_not_exist;
    } else {
      auto a = accounts_.find(f.account_id);
      if (a == accounts_.end()) return Error("shared.account.not_found", "account not found");
      f.mfa_method = req.mfa_method();
      // Cleared first so that a target from an earlier choice cannot outlive a switch to another
      // factor: after e-mail and then SMS without a number, the old address must not remain.
      f.mfa_target.clear();
      if (req.mfa_method() == Auth::MFA_METHOD_EMAIL) {
        f.mfa_target = a->second.email;
      } else if (req.mfa_method() == Auth::MFA_METHOD_SMS && !a->second.phone_number.empty()) {
        f.mfa_target = PhoneTarget(a->second.phone_country_code, a->second.phone_number);
      } else if (req.mfa_method() == Auth::MFA_METHOD_SMS) {
        f.mfa_target.clear();
      } else {
        reply->set_result(::iam::Code::ResultCodeSentOrIgnored);  // TOTP: nothing to send
        return {};
      }
      if (f.mfa_target.empty()) {
        return Error("shared.request.param_invalid", "the account has no such factor",
                     {{"field", "mfa_method"}});
      }
      target = f.mfa_target;
      // An MFA target was taken from the account record itself, so the account is known to exist.
      exists = true;
    }
  }
  ::iam::Code sent;
  // Runs after the lock is released, working on the copies made above, because the flow pointer is
  // no longer valid here.
  if (Err e = SendCode(req.service_name(), target, !may_create, exists, &sent)) return e;
  reply->set_result(sent.result());
  reply->set_next_allowed(sent.next_allowed());
  return {};
}

// Checks the credential. Passwords are handled in two locked sections with the slow comparison
// between them; the other methods are settled in the first. Both paths leave f.account_id set and
// then hand over to AdvanceLogin, which decides between a second factor and tokens.
Err Realm::AuthFlowVerify(const Auth::FlowVerifyReq& req, Auth::LoginResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  // A wrong credential and an unknown account read the same and cost an attempt.
  auto refused = [&](LoginFlow& f) {
    --f.attempts_left;
    return Error("shared.auth.unauthenticated", "invalid credentials");
  };
  PasswordHash stored;
  bool by_password = false;
  {
    std::lock_guard lock(mu_);
    // Both states are accepted because sending a challenge does not change the state: a code flow
    // is still in FLOW_STATE_CHALLENGE_REQUIRED when its code arrives.
    auto flow = LoginFlowLocked(req.service_name(), req.flow_token(),
                                {Auth::FLOW_STATE_VERIFY_REQUIRED, Auth::FLOW_STATE_CHALLENGE_REQUIRED});
    if (!flow) return flow.error();
    LoginFlow& f = **flow;
    const AccountRecord* a = nullptr;
    // The mark stays on the flow through a later MFA step, so the final reply can still say that
    // this login made the account.
    auto create = [&](AccountRecord n) {
      f.account_created = true;
      return &accounts_[CreateLoginAccountLocked(f.service, std::move(n))];
    };
    if (IsPasswordMethod(f.method)) {
      by_password = true;
      // Only the hash is copied, as the record may change once the lock is gone. For an unknown
      // account `stored` stays empty and the comparison below still runs; the refusal comes after
      // it, as for a wrong password.
      if (const auto* known = LookUpLocked(f.service, "", f.username, f.phone, f.email))
        stored = known->password;
    } else if (IsCodeMethod(f.method)) {
      // UseCodeLocked returns an error when the code is not accepted, so a true result means
      // refusal. The code is checked before the account is looked up, which means a new account is
      // made only after its e-mail or phone code has passed.
      if (UseCodeLocked(CodeTarget(f), req.code())) return refused(f);
      a = LookUpLocked(f.service, "", "", f.phone, f.email);
      if (a == nullptr && f.create_if_not_exist) {
        AccountRecord n;
        n.username = "user-" + uuid::ToString(uuid::New()).substr(0, 8);
        n.email = f.email;
        n.phone_country_code = f.phone.country_code();
        n.phone_number = f.phone.number();
        a = create(std::move(n));
      }
    } else if (f.method == Auth::CREDENTIAL_METHOD_PASSKEY) {
      a = LookUpLocked(f.service, "", f.username, {}, {});
      // The answer has to repeat the stored challenge exactly, and the account must have at least
      // one passkey. The empty check matters: without it, a flow that never asked for a challenge
      // would pass with empty data.
      if (f.challenge.empty() || req.data() != f.challenge || a == nullptr || a->passkeys.empty()) {
        return refused(f);
      }
      // A challenge is good for one successful answer.
      f.challenge.clear();
    } else {  // WeChat, Apple, Google: the token names the account
      std::string token = f.method == Auth::CREDENTIAL_METHOD_WECHAT  ? req.wechat().code()
                          : f.method == Auth::CREDENTIAL_METHOD_APPLE ? req.apple_id_token()
                                                                      : req.google_id_token();
      std::string name = TestSubject(token);
      if (name.empty()) return refused(f);
      a = LookUpLocked(f.service, "", name, {}, {});
      // The lookup is limited to this service but usernames_ is not. A name that exists without
      // being found for this service is refused, because creating it again would point its
      // usernames_ entry at a new account.
      if (a == nullptr && f.create_if_not_exist && !usernames_.contains(name)) {
        AccountRecord n;
        n.username = name;
        a = create(std::move(n));
      }
    }
    if (!by_password) {
      // Reached with a valid code or social token but no account, and either create_if_not_exist
      // unset or the name taken elsewhere. It costs an attempt like a wrong credential.
      if (a == nullptr) return refused(f);
      f.account_id = a->id;
    }
  }
  if (by_password) {
    bool passed = PasswordMatches(stored, req.password());  // slow: outside the lock
    std::lock_guard lock(mu_);
    // The flow has to be found again: while the lock was released it may have expired, been
    // finished by another call or run out of attempts. The account is looked up again for the same
    // reason.
    auto flow = LoginFlowLocked(req.service_name(), req.flow_token(), {Auth::FLOW_STATE_VERIFY_REQUIRED});
    if (!flow) return flow.error();
    LoginFlow& f = **flow;
    const auto* a = LookUpLocked(f.service, "", f.username, f.phone, f.email);
    if (!passed || a == nullptr) return refused(f);
    f.account_id = a->id;
  }
  // AdvanceLogin takes mu_ itself, so it is called with the lock released. If a parallel call has
  // already used up the token, it answers "no such login flow".
  return AdvanceLogin(req.flow_token(), reply);
}

// Completes a record that has just its name and contact fields and enters it in both accounts_ and
// usernames_. The caller holds mu_ and has made sure that the name is free.
std::string Realm::CreateLoginAccountLocked(const std::string& service, AccountRecord a) {
  a.id = uuid::ToString(uuid::New());
  a.services = {service};
  a.created_at = a.updated_at = clock_.Now().Unix();
  a.seq = next_seq_++;
  usernames_[a.username] = a.id;
  // Copied before the record is moved away, since it is needed as the key and as the result.
  std::string id = a.id;
  accounts_.emplace(id, std::move(a));
  return id;
}

// A device is recognised by its whole info message. Logging in twice with equal info, even an
// empty one, gives the same id; a change in one field gives a new device.
std::string Realm::DeviceIdLocked(AccountRecord& a, const ::iam::Device::Info& info) {
  for (const auto& [key, d] : a.devices) {
    if (google::protobuf::util::MessageDifferencer::Equals(d.info(), info)) return d.id();
  }
  ::iam::Device d;
  d.set_id(uuid::ToString(uuid::New()));
  *d.mutable_info() = info;
  a.devices.emplace_back("device-" + std::to_string(next_device_++), d);
  return d.id();
}

// Returns false and leaves the flow alone when no second factor is needed. Otherwise it puts the
// flow in an MFA state, stores a copy under a new token and fills the reply. The caller holds mu_
// and must have removed any older entry of the flow.
bool Realm::ToMfaLocked(LoginFlow& f, const AccountRecord& a, Auth::LoginResult* reply) {
  const ServiceSeed* s = FindServiceLocked(f.service);
  // Either the service or the account can demand a second factor, but only accounts of type 0 are
  // asked for one.
  bool required = ((s != nullptr && s->force_mfa) || a.mfa_enabled) && a.account_type == 0;
  if (!required) return false;
  f.mfa_methods = BoundFactors(a);
  // An account with no factor must set one up before it gets tokens. With force_mfa set, an
  // account that has just an e-mail goes to verify, and one with no secret, e-mail or phone goes
  // to setup.
  f.state = f.mfa_methods.empty() ? Auth::FLOW_STATE_MFA_SETUP : Auth::FLOW_STATE_MFA_VERIFY;
  // The choice starts open. AuthFlowMfaVerify reads an unspecified method as TOTP, so a TOTP code
  // can be answered without asking for a challenge.
  f.mfa_method = Auth::MFA_METHOD_UNSPECIFIED;
  f.mfa_target.clear();
  reply->set_state(f.state);
  if (f.state == Auth::FLOW_STATE_MFA_VERIFY) {
    for (const auto& m : f.mfa_methods) *reply->add_available_mfa_methods() = m;
  } else {
    for (auto m : {Auth::MFA_METHOD_TOTP, Auth::MFA_METHOD_EMAIL, Auth::MFA_METHOD_SMS})
      reply->add_available_setup_methods(m);
  }
  reply->set_account_created(f.account_created);
  // Expiry and remaining attempts travel with the copy: a flow that began with 5 attempts and lost
  // 2 to wrong passwords has 3 left for the second factor.
  reply->set_flow_token(StoreLoginFlowLocked(f));
  return true;
}

// Takes a flow whose credential has passed out of the map, then either stores it again for MFA
// under a new token or finishes it.
Err Realm::AdvanceLogin(const std::string& old_token, Auth::LoginResult* reply) {
  LoginFlow done;
  {
    std::lock_guard lock(mu_);
    auto it = login_flows_.find(Sha256Hex(old_token));
    if (it == login_flows_.end()) return Error("shared.resource.state_invalid", "no such login flow");
    LoginFlow f = std::move(it->second);
    login_flows_.erase(it);  // the old token stops working whatever comes next
    auto a = accounts_.find(f.account_id);
    if (a == accounts_.end()) return Error("shared.account.not_found", "account not found");
    // Done before the MFA decision, so that the device id is already known to AuthFlowInspect
    // during the second factor.
    if (f.device_id.empty()) f.device_id = DeviceIdLocked(a->second, f.device);
    if (ToMfaLocked(f, a->second, reply)) return {};
    done = std::move(f);
  }
  return FinishLogin(done, false, reply);
}

// Issues the token pair and fills the final reply. The flow must already be out of login_flows_
// and mu_ must be free, since it is locked here. `mfa_verified` goes into the issue request.
Err Realm::FinishLogin(const LoginFlow& f, bool mfa_verified, Auth::LoginResult* reply) {
  auto pair = Issue({f.service, f.account_id, f.device_id, f.user_claims, mfa_verified, f.access_lifetime,
                     f.refresh_lifetime});
  if (!pair) return pair.error();
  std::lock_guard lock(mu_);
  auto a = accounts_.find(f.account_id);
  // The account is looked up after issuing, so one deleted in the meantime gives an error, not a
  // reply without an account.
  if (a == accounts_.end()) return Error("shared.account.not_found", "account not found");
  reply->set_state(Auth::FLOW_STATE_AUTHENTICATED);
  reply->mutable_token_set()->set_access_token(std::move(pair->access_token));
  reply->mutable_token_set()->set_refresh_token(std::move(pair->refresh_token));
  *reply->mutable_account() = ToWireLocked(a->second, f.service);
  reply->set_account_created(f.account_created);
  return {};
}

// Accepts a TOTP code once per account. AuthFlowMfaVerify and AuthFlowMfaSetupConfirm share the
// record of spent codes, so the code that confirmed a setup cannot also pass the next login while
// it is remembered.
bool Realm::TotpAcceptLocked(const std::string& account_id, const std::string& secret,
                             const std::string& code) {
  auto key = totp::DecodeBase32(secret);
  Time now = clock_.Now();
  if (secret.empty() || !key || !totp::Check(*key, code, now.Unix())) return false;
  auto& spent = totp_spent_[account_id];
  std::erase_if(spent, [&](const auto& c) { return !now.Before(c.second); });
  // Inserting fails if the code is still listed, and that failure is the refusal. A code accepted
  // at 12:00:00 is refused until 12:01:30, when the line above drops it. Wrong codes do not get
  // this far and are not recorded.
  return spent.emplace(code, now.Add(kTotpReuseWindow)).second;
}

Err Realm::AuthFlowMfaVerify(const Auth::FlowMfaVerifyReq& req, Auth::LoginResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  LoginFlow done;
  {
    std::lock_guard lock(mu_);
    auto flow = LoginFlowLocked(req.service_name(), req.flow_token(), {Auth::FLOW_STATE_MFA_VERIFY});
    if (!flow) return flow.error();
    LoginFlow& f = **flow;
    auto a = accounts_.find(f.account_id);
    if (a == accounts_.end()) return Error("shared.account.not_found", "account not found");
    bool by_code = f.mfa_method == Auth::MFA_METHOD_EMAIL || f.mfa_method == Auth::MFA_METHOD_SMS;
    // The target check covers a chosen factor the account turned out not to have:
    // AuthFlowGetChallenge then leaves the method set and the target empty.
    bool passed = by_code ? !f.mfa_target.empty() && !UseCodeLocked(f.mfa_target, req.code())
                          : TotpAcceptLocked(f.account_id, a->second.totp_secret, req.code());
    if (!passed) {
      --f.attempts_left;
      return Error("shared.auth.unauthenticated", "invalid code");
    }
    // Moved out before the erase, which destroys the entry that `f` refers to. Erasing under the
    // same lock as the check lets one call at most finish the flow.
    done = std::move(f);
    login_flows_.erase(Sha256Hex(req.flow_token()));
  }
  return FinishLogin(done, true, reply);
}

// Starts binding a factor. What is being bound stays on the flow and reaches the account only in
// AuthFlowMfaSetupConfirm, so an abandoned setup changes nothing there. A repeated call replaces
// the earlier choice.
Err Realm::AuthFlowMfaSetupInitiate(const Auth::FlowMfaSetupInitiateReq& req,
                                    Auth::FlowMfaSetupInitiateRes* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  std::string target;
  {
    std::lock_guard lock(mu_);
    auto flow = LoginFlowLocked(req.service_name(), req.flow_token(), {Auth::FLOW_STATE_MFA_SETUP});
    if (!flow) return flow.error();
    LoginFlow& f = **flow;
    auto a = accounts_.find(f.account_id);
    if (a == accounts_.end()) return Error("shared.account.not_found", "account not found");
    auto missing = [&](const char* field) {
      return Error("shared.request.required_field_missing", std::string(field) + " is empty",
                   {{"field", field}});
    };
    switch (req.method()) {
      case Auth::MFA_METHOD_TOTP:
        // Each call makes a new secret, so an authenticator loaded with an earlier one no longer
        // confirms.
        f.setup_secret = totp::NewSecret();
        reply->set_totp_secret(f.setup_secret);
        reply->set_totp_issuer(totp_issuer_);
        reply->set_totp_image(totp::Uri(totp_issuer_, a->second.username, f.setup_secret));
        f.mfa_method = req.method();
        return {};
      case Auth::MFA_METHOD_EMAIL:
        if (req.email().empty()) return missing("email");
        target = req.email();
        break;
      case Auth::MFA_METHOD_SMS:
        if (req.phone().number().empty()) return missing("phone");
        target = PhoneTarget(req.phone().country_code(), req.phone().number());
        // Kept in parts beside the joined target, because the account stores country code and
        // number separately.
        f.setup_phone = req.phone();
        break;
      default:
        return Error("shared.request.param_invalid", "no such factor", {{"field", "method"}});
    }
    f.mfa_method = req.method();
    f.mfa_target = target;
  }
  ::iam::Code sent;
  // The method and target are already on the flow, so the code is later checked against the target
  // it was sent to.
  if (Err e = SendCode(req.service_name(), target, false, true, &sent)) return e;
  reply->set_result(sent.result());
  reply->set_next_allowed(sent.next_allowed());
  return {};
}

// Checks the first code of the new factor, writes the factor to the account and ends the login as
// MFA-verified, with no separate verify step.
Err Realm::AuthFlowMfaSetupConfirm(const Auth::FlowMfaSetupConfirmReq& req, Auth::LoginResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  LoginFlow done;
  {
    std::lock_guard lock(mu_);
    auto flow = LoginFlowLocked(req.service_name(), req.flow_token(), {Auth::FLOW_STATE_MFA_SETUP});
    if (!flow) return flow.error();
    LoginFlow& f = **flow;
    auto it = accounts_.find(f.account_id);
    if (it == accounts_.end()) return Error("shared.account.not_found", "account not found");
    AccountRecord& a = it->second;
    bool passed = false;
    if (f.mfa_method == Auth::MFA_METHOD_TOTP) {
      // Checked against the secret on the flow, as the account does not have it yet.
      passed = TotpAcceptLocked(a.id, f.setup_secret, req.code());
    } else if (!f.mfa_target.empty()) {
      passed = !UseCodeLocked(f.mfa_target, req.code());
    } else {
      // Confirming before a factor was chosen costs no attempt.
      return Error("shared.resource.state_invalid", "no factor is being set up");
    }
    if (!passed) {
      --f.attempts_left;
      return Error("shared.auth.unauthenticated", "invalid code");
    }
    if (f.mfa_method == Auth::MFA_METHOD_TOTP) a.totp_secret = f.setup_secret;
    if (f.mfa_method == Auth::MFA_METHOD_EMAIL) a.email = f.mfa_target;
    if (f.mfa_method == Auth::MFA_METHOD_SMS) {
      a.phone_country_code = f.setup_phone.country_code();
      a.phone_number = f.setup_phone.number();
    }
    // From now on this account is asked for a second factor even in services that do not force
    // one, provided its type is 0.
    a.mfa_enabled = true;
    a.updated_at = clock_.Now().Unix();
    done = std::move(f);
    login_flows_.erase(Sha256Hex(req.flow_token()));
  }
  return FinishLogin(done, true, reply);
}

// Continues from an access token. If that token was not MFA-verified and the account needs a
// second factor, a fresh flow starts at the MFA stage; otherwise the reply reports the account as
// authenticated, without tokens.
Err Realm::AuthFlowResume(const Auth::FlowResumeReq& req, Auth::LoginResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  if (req.access_token().empty()) {
    return Error("shared.request.required_field_missing", "access token is empty",
                 {{"field", "access_token"}});
  }
  auto claims = CheckAccess(req.service_name(), req.access_token(), true);
  if (!claims) return claims.error();
  // A claim that is missing or not a string reads as empty.
  auto text = [&](const char* key) {
    auto it = claims->find(key);
    return it != claims->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto verified = claims->find("mfa_verified");
  // Only a JSON true counts; a missing claim or the string "true" leads to the MFA check.
  bool mfa_verified = verified != claims->end() && verified->is_boolean() && verified->get<bool>();
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  AccountRecord* a = AccountInServiceLocked(req.service_name(), text("sub"));
  if (a == nullptr) return Error("shared.auth.access_token_invalid", "account not in service");
  if (!mfa_verified) {
    LoginFlow f;
    f.service = req.service_name();
    f.account_id = a->id;
    f.device_id = text("device_id");
    // The token carries just the device id, so the info is fetched from the account. If the device
    // is gone, the info stays empty.
    for (const auto& [key, d] : a->devices) {
      if (d.id() == f.device_id) f.device = d.info();
    }
    f.user_claims = text("user_claims");
    f.expires = now.Add(flow_lifetime_);
    f.attempts_left = flow_attempts_;
    if (ToMfaLocked(f, *a, reply)) return {};
  }
  reply->set_state(Auth::FLOW_STATE_AUTHENTICATED);  // no token is minted from an access token
  *reply->mutable_account() = ToWireLocked(*a, req.service_name());
  return {};
}

// Reports a flow without changing it: no attempt is spent and the token stays the same. An expired
// or exhausted flow is refused like in any other step.
Err Realm::AuthFlowInspect(const Auth::FlowInspectReq& req, Auth::FlowInspectResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  auto flow = LoginFlowLocked(req.service_name(), req.flow_token(),
                              {Auth::FLOW_STATE_MFA_VERIFY, Auth::FLOW_STATE_MFA_SETUP,
                               Auth::FLOW_STATE_CHALLENGE_REQUIRED, Auth::FLOW_STATE_VERIFY_REQUIRED});
  if (!flow) return flow.error();
  const LoginFlow& f = **flow;
  bool mfa = f.state == Auth::FLOW_STATE_MFA_VERIFY || f.state == Auth::FLOW_STATE_MFA_SETUP;
  reply->set_phase(mfa ? Auth::FLOW_PHASE_MFA : Auth::FLOW_PHASE_CREDENTIAL);
  reply->set_state(f.state);
  reply->set_method(f.method);
  reply->set_expire_at(f.expires.UnixMilli());
  reply->set_attempts_remaining(f.attempts_left);
  *reply->mutable_device() = f.device;
  reply->set_device_id(f.device_id);
  for (const auto& m : f.mfa_methods) *reply->add_available_mfa_methods() = m;
  // The account only once its credential has passed.
  auto a = accounts_.find(f.account_id);
  // In the credential stage the reply ends here, so a flow token alone does not reveal whether the
  // identifier belongs to an account.
  if (!mfa || a == accounts_.end()) return {};
  reply->set_account_id(a->second.id);
  reply->set_username(a->second.username);
  reply->set_email(a->second.email);
  if (!a->second.phone_number.empty()) {
    reply->mutable_phone()->set_country_code(a->second.phone_country_code);
    reply->mutable_phone()->set_number(a->second.phone_number);
  }
  return {};
}

// Ends the tokens of one account on one device; an empty `service` matches every service. Refresh
// tokens are marked spent under the lock, while access token ids are collected there and passed to
// RevokeIds after it is released.
void Realm::RevokeDeviceTokens(const std::string& account_id, const std::string& device_id,
                               const std::string& service) {
  std::vector<std::string> jtis;
  {
    std::lock_guard lock(mu_);
    auto match = [&](const auto& r) {
      return r.account_id == account_id && r.device_id == device_id &&
             (service.empty() || r.service == service);
    };
    for (const auto& [jti, rec] : access_) {
      if (match(rec) && !rec.revoked) jtis.push_back(jti);
    }
    for (auto& [_, r] : refresh_) {
      if (match(r)) r.spent = true;
    }
  }
  RevokeIds(jtis);
}

Err Realm::Logout(const Auth::Logout& req) {
  if (Err e = CheckService(req.service_name())) return e;
  {
    std::lock_guard lock(mu_);
    // The account must belong to the service named in the request, and that service's tokens alone
    // are then revoked; logins on the same device in other services go on.
    if (AccountInServiceLocked(req.service_name(), req.id()) == nullptr) {
      return Error("shared.account.not_found", "account not found", {{"id", req.id()}});
    }
  }
  RevokeDeviceTokens(req.id(), req.device_id(), req.service_name());
  return {};
}

Err Realm::AppleRedirectUrl(const Auth::AppleRedirectUrlReq& req, Auth::AppleRedirectUrlRes* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  if (TestSubject(req.id_token()).empty())
    return Error("shared.auth.unauthenticated", "Apple token not valid");
  // Port 0 is also what an unset field reads as, so leaving the port out is refused here too.
  if (req.callback_port() == 0) {
    return Error("shared.request.not_supported", "only a local callback is supported",
                 {{"field", "callback_port"}});
  }
  reply->set_redirect_url("http://127.0.0.1:" + std::to_string(req.callback_port()) +
                          "/callback?service=" + PercentEncode(req.service_name()) + "&platform=" +
                          PercentEncode(Auth::AppleRedirectUrlReq::Platform_Name(req.platform())) +
                          "&nonce=" + PercentEncode(req.nonce()));
  return {};
}

// Runs a whole login in one call through the same steps a client would use. It gets past a second
// factor only if that is TOTP; a login that needs setup, e-mail or SMS ends in an error.
Result<TokenPair> Realm::PasswordLogin(const std::string& service, const std::string& username,
                                       const std::string& password) {
  Auth::FlowInitReq init;
  init.set_service_name(service);
  init.set_method(Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
  init.set_username(username);
  Auth::FlowInitResult started;
  if (Err e = AuthFlowInit(init, &started)) return Fail(e);
  Auth::FlowVerifyReq verify;
  verify.set_service_name(service);
  verify.set_flow_token(started.flow_token());
  verify.set_password(password);
  Auth::LoginResult result;
  if (Err e = AuthFlowVerify(verify, &result)) return Fail(e);
  if (result.state() == Auth::FLOW_STATE_MFA_VERIFY && !result.available_mfa_methods().empty() &&
      result.available_mfa_methods(0).method() == Auth::MFA_METHOD_TOTP) {
    // Answered with the bound secret's current code; a code already used in
    // this step still passes here, so that tests may log in often.
    LoginFlow done;
    {
      std::lock_guard lock(mu_);
      auto flow = LoginFlowLocked(service, result.flow_token(), {Auth::FLOW_STATE_MFA_VERIFY});
      if (!flow) return Fail(flow.error());
      auto a = accounts_.find((*flow)->account_id);
      auto key = totp::DecodeBase32(a != accounts_.end() ? a->second.totp_secret : "");
      if (!key || key->empty()) return Fail(Err::New("the account has no TOTP secret"));
      done = std::move(**flow);
      // The flow is taken out and finished directly, without TotpAcceptLocked, so no code is
      // marked as spent.
      login_flows_.erase(Sha256Hex(result.flow_token()));
    }
    // Drops the MFA state and flow token, so that the reply holds just what FinishLogin fills in.
    result.Clear();
    if (Err e = FinishLogin(done, true, &result)) return Fail(e);
  }
  if (result.state() != Auth::FLOW_STATE_AUTHENTICATED) {
    return Fail(Err::New("the login of " + username + " needs a step other than TOTP (state " +
                         std::to_string(result.state()) + ")"));
  }
  return TokenPair{result.token_set().access_token(), result.token_set().refresh_token()};
}

// Connects each login call to its Realm method. The handlers hold `r` by reference, so the realm
// must outlive their use by the service.
void ServeLoginCalls(IamService& s, Realm& r) {
  s.Serve<Call::LoginMethods>([&r](const auto& req, auto* rep) { return r.LoginMethods(req, rep); });
  s.Serve<Call::AuthFlowInit>([&r](const auto& req, auto* rep) { return r.AuthFlowInit(req, rep); });
  s.Serve<Call::AuthFlowGetChallenge>(
      [&r](const auto& req, auto* rep) { return r.AuthFlowGetChallenge(req, rep); });
  s.Serve<Call::AuthFlowVerify>([&r](const auto& req, auto* rep) { return r.AuthFlowVerify(req, rep); });
  s.Serve<Call::AuthFlowMfaVerify>(
      [&r](const auto& req, auto* rep) { return r.AuthFlowMfaVerify(req, rep); });
  s.Serve<Call::AuthFlowMfaSetupInitiate>(
      [&r](const auto& req, auto* rep) { return r.AuthFlowMfaSetupInitiate(req, rep); });
  s.Serve<Call::AuthFlowMfaSetupConfirm>(
      [&r](const auto& req, auto* rep) { return r.AuthFlowMfaSetupConfirm(req, rep); });
  s.Serve<Call::AuthFlowResume>([&r](const auto& req, auto* rep) { return r.AuthFlowResume(req, rep); });
  s.Serve<Call::AuthFlowInspect>([&r](const auto& req, auto* rep) { return r.AuthFlowInspect(req, rep); });
  s.Serve<Call::Logout>([&r](const auto& req, auto*) { return r.Logout(req); });
  s.Serve<Call::AppleRedirectUrl>([&r](const auto& req, auto* rep) { return r.AppleRedirectUrl(req, rep); });
}

}  // namespace zerra::testing::iam_standin
