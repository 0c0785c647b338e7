// The password reset: a flow is started by naming an account, verified with a
// code sent to one of its targets or with its current password, and completed
// by setting a new password. Flows are named by a random token, kept only as
// its SHA-256; each lives a while and allows a few verification attempts.
#include "testing/iam/realm.h"

namespace zerra::testing::iam_standin {
namespace {

using A = ::iam::Account;

// Derives the methods from what the account has, in a fixed order: old password, e-mail, SMS. An
// empty list tells FlowInit that there is no way to recover the account.
std::vector<A::PasswordFlowMethod> RecoveryMethods(const AccountRecord& a) {
  std::vector<A::PasswordFlowMethod> methods;
  auto add = [&](A::PasswordVerifyMethod m, std::string masked, std::string country_code) {
    A::PasswordFlowMethod& method = methods.emplace_back();
    method.set_method(m);
    method.set_masked_target(std::move(masked));
    method.set_country_code(std::move(country_code));
  };
  if (!a.password.empty()) add(A::PVM_OLD_PASSWORD, "", "");
  if (!a.email.empty()) add(A::PVM_EMAIL, MaskEmail(a.email), "");
  if (!a.phone_number.empty()) add(A::PVM_SMS, MaskNumber(a.phone_number), a.phone_country_code);
  return methods;
}

// Where the codes of a method go; empty for a method without codes.
std::string CodeTarget(const AccountRecord& a, A::PasswordVerifyMethod m) {
  // May itself be empty, which callers treat like a method without codes.
  if (m == A::PVM_EMAIL) return a.email;
  if (m == A::PVM_SMS && !a.phone_number.empty())
    return Realm::PhoneTarget(a.phone_country_code, a.phone_number);
  return {};
}

// Looks at the methods recorded when the flow began, not at the account as it is now.
bool Offers(const PasswordFlow& flow, A::PasswordVerifyMethod m) {
  return std::any_of(flow.methods.begin(), flow.methods.end(),
                     [m](const auto& x) { return x.method() == m; });
}

}  // namespace

// "a***@example.org": enough to recognise, not enough to read.
std::string MaskEmail(const std::string& email) {
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0) return "***";
  return email.substr(0, 1) + "***" + email.substr(at);
}

// "138****0000"; short numbers keep only their last two digits.
std::string MaskNumber(const std::string& number) {
  // The stars are always four, so they do not tell the length: "13812340000" gives "138****0000".
  if (number.size() >= 8) return number.substr(0, 3) + "****" + number.substr(number.size() - 4);
  // The min keeps the subtraction from wrapping below zero: "5" gives "****5" and an empty number
  // just the stars.
  return "****" + number.substr(number.size() - std::min<size_t>(2, number.size()));
}

void Realm::SetFlowLifetime(std::chrono::seconds d) {
  std::lock_guard lock(mu_);
  // Applies to resets started from now on; FlowInit has already fixed the expiry of the others.
  flow_lifetime_ = d;
}

void Realm::SetFlowAttempts(int n) {
  std::lock_guard lock(mu_);
  // At least one, or LiveFlowLocked would refuse a new flow from the start.
  flow_attempts_ = std::max(1, n);
}

void Realm::SetFlowLimits(size_t live_flows, size_t login_request_bytes) {
  std::lock_guard lock(mu_);
  // FlowInit compares the number of resets with this only when a new one starts, so lowering it
  // ends none that are running.
  max_live_flows_ = live_flows;
  max_login_request_bytes_ = login_request_bytes;
}

// The caller must hold mu_. The pointer leads into flows_, so it is good only until the lock is
// released or the entry erased.
Result<PasswordFlow*> Realm::LiveFlowLocked(const std::string& service, const std::string& token) {
  auto refuse = [&](std::string reason) {
    return Fail(Error("shared.resource.state_invalid", std::move(reason)));
  };
  if (token.empty()) {
    return Fail(
        Error("shared.request.required_field_missing", "flow token is empty", {{"field", "flow_token"}}));
  }
  // The map is keyed by the hash, so the token has to be hashed for each lookup. A flow of another
  // service is reported like one that does not exist.
  auto it = flows_.find(Sha256Hex(token));
  if (it == flows_.end() || it->second.service != service) return refuse("no such password-reset flow");
  // The instant of expiry already counts as expired.
  if (!clock_.Now().Before(it->second.expires)) return refuse("the password-reset flow has expired");
  if (it->second.attempts_left <= 0) return refuse("no verification attempts left");
  return &it->second;
}

Err Realm::FlowInit(const A::PasswordFlowInit& req, A::PasswordFlowInitResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  // Drops expired flows before the count below, so that they take up no room.
  std::erase_if(flows_, [&](const auto& f) { return !now.Before(f.second.expires); });
  const AccountRecord* a =
      LookUpLocked(req.service_name(), req.account_id(), req.username(), req.phone(), req.email());
  if (a == nullptr) return Error("shared.account.not_found", "account not found");
  PasswordFlow flow{req.service_name(), a->id, RecoveryMethods(*a)};
  // Not an error: the reply carries the state alone, and neither a token nor a flow is created.
  if (flow.methods.empty()) {
    reply->set_state(A::PasswordFlowInitResult::STATE_NO_RECOVERY);
    return {};
  }
  if (flows_.size() >= max_live_flows_)
    return Error("shared.system.unavailable", "too many password-reset flows in progress");
  flow.expires = now.Add(flow_lifetime_);
  flow.attempts_left = flow_attempts_;
  // The plain token goes to the caller only; flows_ gets its hash.
  std::string token = RandomToken();
  // Must come before the move below, which empties flow.
  for (const auto& m : flow.methods) *reply->add_methods() = m;
  flows_[Sha256Hex(token)] = std::move(flow);
  reply->set_state(A::PasswordFlowInitResult::STATE_METHOD_REQUIRED);
  reply->set_flow_token(std::move(token));
  return {};
}

Err Realm::FlowSendCode(const A::PasswordFlowSendCode& req, A::PasswordFlowSendCodeResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  // Copied out under the lock, so that SendCode runs without holding mu_.
  std::string target;
  {
    std::lock_guard lock(mu_);
    auto flow = LiveFlowLocked(req.service_name(), req.flow_token());
    if (!flow) return flow.error();
    auto account = accounts_.find((*flow)->account_id);
    if (account == accounts_.end()) return Error("shared.account.not_found", "account not found");
    // Both conditions count: the old password may be offered by the flow, but it has no target and
    // is refused below.
    if (Offers(**flow, req.method())) target = CodeTarget(account->second, req.method());
    if (target.empty()) {
      return Error("shared.request.param_invalid", "the flow offers no code by this method",
                   {{"field", "method"}});
    }
    (*flow)->pending = req.method();
  }
  ::iam::Code sent;
  // The flow already has the method as pending, which is how FlowVerify finds the same target
  // again. It stays set even if the sending fails.
  if (Err e = SendCode(req.service_name(), target, false, true, &sent)) return e;
  reply->set_result(sent.result());
  reply->set_next_allowed(sent.next_allowed());
  return {};
}

Err Realm::FlowVerify(const A::PasswordFlowVerify& req, A::PasswordFlowState* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  if (req.code().empty() && req.old_password().empty()) {
    return Error("shared.request.required_field_missing", "neither a code nor the old password",
                 {{"field", "code"}});
  }
  // Settles the attempt on the flow, which may have changed while the password was hashed.
  auto settle = [&](bool passed) -> Err {
    // Needs mu_ held. It looks the flow up again instead of keeping a pointer, since another call
    // may have completed, expired or used it up in the meantime.
    auto flow = LiveFlowLocked(req.service_name(), req.flow_token());
    if (!flow) return flow.error();
    if (!passed) {
      // At zero LiveFlowLocked refuses the flow, even for the right code or password.
      --(*flow)->attempts_left;
      return Error("shared.auth.unauthenticated", "verification failed");
    }
    (*flow)->verified = true;
    reply->set_state(A::PasswordFlowState::STATE_VERIFIED);
    return {};
  };
  PasswordHash stored;
  {
    std::lock_guard lock(mu_);
    auto flow = LiveFlowLocked(req.service_name(), req.flow_token());
    if (!flow) return flow.error();
    auto account = accounts_.find((*flow)->account_id);
    if (account == accounts_.end()) return Error("shared.account.not_found", "account not found");
    // A code takes precedence: if both are given, the old password is not looked at.
    if (!req.code().empty()) {
      // The target follows from the method last sent, not from the request. Without a target the
      // attempt counts as failed, and no code is used up.
      std::string target = CodeTarget(account->second, (*flow)->pending);
      return settle(!target.empty() && !UseCodeLocked(target, req.code()));
    }
    // A copy of the hash, so that the slow comparison needs neither the lock nor the account.
    stored = account->second.password;
  }
  bool passed = PasswordMatches(stored, req.old_password());  // slow: outside the lock
  std::lock_guard lock(mu_);
  return settle(passed);
}

Err Realm::FlowComplete(const A::PasswordFlowComplete& req) {
  if (Err e = CheckService(req.service_name())) return e;
  // Checked before the costly hashing.
  if (req.new_password().empty()) {
    return Error("shared.request.required_field_missing", "password is empty", {{"field", "new_password"}});
  }
  PasswordHash hash = HashPassword(req.new_password());  // slow: before the lock
  std::string account_id;
  {
    std::lock_guard lock(mu_);
    auto flow = LiveFlowLocked(req.service_name(), req.flow_token());
    if (!flow) return flow.error();
    if (!(*flow)->verified) return Error("shared.resource.state_invalid", "the flow is not verified");
    // Copied before the erase, which leaves flow dangling.
    account_id = (*flow)->account_id;
    // Erased under the same lock that saw it verified, so of two completions at once only one gets
    // through. If storing the password then fails, a new flow is needed.
    flows_.erase(Sha256Hex(req.flow_token()));
  }
  if (Err e = StorePassword(req.service_name(), account_id, std::move(hash), true)) return e;
  RevokeAccountTokens(account_id, {});  // whatever StorePassword left
  return {};
}

Err Realm::FlowInspect(const A::PasswordFlowInspect& req, A::PasswordFlowInspectResult* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  // The same refusals as for a verification, so an expired or used-up flow cannot be inspected.
  // Looking costs no attempt.
  auto flow = LiveFlowLocked(req.service_name(), req.flow_token());
  if (!flow) return flow.error();
  const PasswordFlow& f = **flow;
  auto account = accounts_.find(f.account_id);
  if (account == accounts_.end()) return Error("shared.account.not_found", "account not found");
  const AccountRecord& a = account->second;
  reply->set_account_id(a.id);
  reply->set_verified(f.verified);
  reply->set_pending_method(f.pending);
  reply->set_expire_at(f.expires.UnixMilli());
  reply->set_attempts_remaining(f.attempts_left);
  reply->set_username(a.username);
  // Contact details masked, as in the start's reply: the caller has not proven anything yet.
  if (!a.email.empty()) reply->set_email(MaskEmail(a.email));
  if (!a.phone_number.empty()) {
    reply->mutable_phone()->set_country_code(a.phone_country_code);
    reply->mutable_phone()->set_number(MaskNumber(a.phone_number));
  }
  for (const auto& m : f.methods) *reply->add_methods() = m;
  return {};
}

}  // namespace zerra::testing::iam_standin
