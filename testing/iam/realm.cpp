/*
 * Issues, checks, refreshes and revokes signed access tokens for accounts that belong to services,
 * with all state in memory behind one mutex. Issue needs a known service, an account in it and a
 * signing key; it records the signed token by its id and the refresh token by its hash.
 * CheckAccess judges a token by signature and claims, then by those records, and serves both
 * Verify and Refresh. Refresh spends the old record and goes back to Issue, while Revoke marks a
 * record and pushes its token. The mutex is not recursive, so a method that locks must not be
 * called with it held.
 */
#include "testing/iam/realm.h"

#include <algorithm>

#include "modules/uuid/uuid.h"
#include "testing/iam/totp.h"

namespace zerra::testing::iam_standin {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultAccessLifetime = 60min;
constexpr auto kDefaultRefreshLifetime = 720min;

// A claim that is missing or not a string reads as empty, so callers can't tell these cases apart.
std::string Text(const json::Value& claims, const char* key) {
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives nullopt for a missing or non-numeric claim, which keeps "absent" apart from 0. JWT times
// may carry a fraction, which is cut off: 1700000000.9 becomes 1700000000.
std::optional<int64_t> Number(const json::Value& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// JWT allows "aud" to be one string or an array, and both are accepted. Issue writes an array of
// one. The name must match exactly, and array entries that are not strings are passed over.
bool AudienceHolds(const json::Value& claims, const std::string& service) {
  auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return *it == service;
  if (!it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const json::Value& a) { return a.is_string() && a == service; });
}

}  // namespace

Realm::Realm(Clock& clock) : clock_(clock), errors_(errors::Register(kErrorService)) {}

// Touches nothing that mu_ guards, so it may be called with the lock held, as AddAccount and
// Refresh do.
Err Realm::Error(std::string code, std::string reason, std::map<std::string, std::string> meta) const {
  std::vector<errors::Option> options;
  if (!reason.empty()) options.push_back(errors::WithReason(std::move(reason)));
  for (auto& [k, v] : meta) options.push_back(errors::WithMeta(k, v));
  return errors_->NewWith(std::move(code), options);
}

// Replaces the earlier callback. A revocation that has already copied the old one still calls
// that.
void Realm::OnRevoke(std::function<void(std::vector<std::string>)> push) {
  std::lock_guard lock(mu_);
  push_ = std::move(push);
}

// ---- keys ----

void Realm::SetSigningKey(SigningKey key) {
  // A fresh ring drops the earlier keys, so tokens signed with them no longer verify. Threads that
  // got the old ring from Keys() finish their work on it undisturbed.
  auto ring = std::make_shared<KeyRing>();
  ring->Add(std::move(key), true);
  std::lock_guard lock(mu_);
  keys_ = std::move(ring);
}

// Works in three steps: reserve a key id under the lock, make the key without it, then put a
// changed copy of the ring in place under the lock again.
Result<std::string> Realm::RotateKey(bool retire_old) {
  std::string kid;
  {
    std::lock_guard lock(mu_);
    // Taken before the key is made, so that two rotations at once get different ids. A failed one
    // leaves a gap: if standin-2 fails, the next is standin-3.
    kid = "standin-" + std::to_string(next_kid_++);
  }
  auto key = NewSigningKey(kid);  // slow: outside the lock
  if (!key) return Fail(key.error());
  std::lock_guard lock(mu_);
  // Copies the ring as it is now, not as it was at the start, so a key added by another rotation
  // in the meantime is kept.
  auto ring = keys_ ? std::make_shared<KeyRing>(*keys_) : std::make_shared<KeyRing>();
  ring->Add(std::move(*key), retire_old);
  keys_ = std::move(ring);
  return kid;
}

void Realm::SetKeySetText(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  key_set_text_ = std::move(text);
}

std::string Realm::KeySetText() const {
  // Keys() takes the lock itself and would deadlock inside the block below.
  auto keys = Keys();
  {
    std::lock_guard lock(mu_);
    if (key_set_text_) return *key_set_text_;
  }
  return keys ? keys->KeySetJSON() : R"({"keys":[]})";
}

// The shared pointer keeps the ring alive after a later replacement. It is null until a first key
// is set.
std::shared_ptr<const KeyRing> Realm::Keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

// ---- handshake and services ----

void Realm::SetHandshake(Handshake h) {
  std::lock_guard lock(mu_);
  handshake_ = std::move(h);
}

::iam::ClientInfo Realm::FirstClientInfo() const {
  std::lock_guard lock(mu_);
  ::iam::ClientInfo info;
  info.set_version(handshake_.version);
  info.set_rename_enabled(handshake_.rename_enabled);
  // Cast without a range check, so that a number outside the enum reaches the client too.
  info.set_phone_support_type(static_cast<::iam::ClientInfo::CountryCodeMode>(handshake_.phone_support_type));
  for (const auto& c : handshake_.phone_support_list) info.add_phone_support_list(c);
  for (const auto& s : services_) {
    auto* w = info.add_supported_services();
    w->set_service_name(s.name);
    w->set_force_mfa(s.force_mfa);
  }
  return info;
}

// Replacing in place keeps the service's position in the lists. Accounts refer to services by
// name, so their membership survives.
void Realm::AddService(ServiceSeed s) {
  std::lock_guard lock(mu_);
  for (auto& existing : services_) {
    if (existing.name == s.name) {
      existing = std::move(s);
      return;
    }
  }
  services_.push_back(std::move(s));
}

// Verify reads the flag on every call, so a change also affects tokens issued earlier.
Err Realm::SetServiceMfa(const std::string& name, bool force_mfa) {
  {
    std::lock_guard lock(mu_);
    for (auto& s : services_) {
      if (s.name == name) {
        s.force_mfa = force_mfa;
        return {};
      }
    }
  }
  return Error("shared.service.not_found", "service not found", {{"service", name}});
}

std::vector<ServiceSeed> Realm::Services() const {
  std::lock_guard lock(mu_);
  return services_;
}

// Returns a copy because the pointer from FindServiceLocked is good only under the lock.
std::optional<ServiceSeed> Realm::FindService(const std::string& name) const {
  std::lock_guard lock(mu_);
  const ServiceSeed* s = FindServiceLocked(name);
  return s ? std::optional<ServiceSeed>(*s) : std::nullopt;
}

// The caller must hold the lock and drop the pointer before releasing it: AddService may grow the
// vector and move its elements.
const ServiceSeed* Realm::FindServiceLocked(const std::string& name) const {
  for (const auto& s : services_)
    if (s.name == name) return &s;
  return nullptr;
}

// Locks through FindService, so call it before taking the lock.
Err Realm::CheckService(const std::string& service) const {
  if (FindService(service)) return {};
  return Error("shared.service.not_found", "service not found", {{"service", service}});
}

// ---- accounts ----

Result<std::string> Realm::AddAccount(const AccountSeed& seed) {
  if (seed.username.empty()) {
    return Fail(
        Error("shared.request.required_field_missing", "user name is empty", {{"field", "username"}}));
  }
  AccountRecord a;
  a.id = uuid::ToString(uuid::New());
  a.username = seed.username;
  a.services.insert(seed.services.begin(), seed.services.end());
  a.account_type = seed.account_type;
  a.mfa_enabled = seed.mfa_enabled;
  a.email = seed.email;
  a.phone_country_code = seed.phone_country_code;
  a.phone_number = seed.phone_number;
  a.totp_secret = seed.totp_secret;
  a.created_at = a.updated_at = clock_.Now().Unix();
  // An account without a password keeps an empty hash, which no password matches.
  if (!seed.password.empty()) a.password = HashPassword(seed.password);  // slow: outside the lock
  if (!a.totp_secret.empty() && !totp::DecodeBase32(a.totp_secret)) {
    return Fail(Error("shared.request.param_invalid", "TOTP secret is not base32", {{"field", "totp_secret"}}));
  }
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insertion, so two calls with one name can't both pass. User
  // names are unique across the whole realm, not per service.
  if (usernames_.contains(a.username)) {
    return Fail(Error("shared.resource.already_exists", "user name taken", {{"field", "username"}}));
  }
  // All services are checked before the first write, so a refused account leaves nothing behind
  // and uses up no sequence number.
  for (const auto& s : a.services) {
    if (FindServiceLocked(s) == nullptr) {
      return Fail(Error("shared.service.not_found", "service not found", {{"service", s}}));
    }
  }
  usernames_[a.username] = a.id;
  a.seq = next_seq_++;
  // Copied first, as the record is moved into the map on the next line.
  std::string id = a.id;
  accounts_.emplace(id, std::move(a));
  return id;
}

std::optional<AccountRecord> Realm::FindAccount(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(id);
  return it != accounts_.end() ? std::optional<AccountRecord>(it->second) : std::nullopt;
}

std::optional<std::string> Realm::FindAccountByName(const std::string& username) const {
  std::lock_guard lock(mu_);
  auto it = usernames_.find(username);
  return it != usernames_.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

// Services go first because AddAccount refuses names it doesn't know. The first bad account ends
// the run, and what was added before it stays.
Err Realm::ApplySeed(const Seed& seed) {
  for (const auto& s : seed.services) AddService(s);
  for (const auto& a : seed.accounts) {
    if (auto id = AddAccount(a); !id) return Err::Wrap("seed account " + a.username, id.error());
  }
  return {};
}

// ---- tokens ----

Result<TokenPair> Realm::Issue(const TokenGrant& grant) {
  // The checks and the key lookup each lock for themselves, and signing runs unlocked; the lock is
  // held only to store the two records at the end.
  if (Err e = CheckService(grant.service)) return Fail(e);
  auto account = FindAccount(grant.account_id);
  if (!account || !account->services.contains(grant.service)) {
    return Fail(Error("shared.account.not_found", "account not in service", {{"id", grant.account_id}}));
  }
  auto keys = Keys();
  if (!keys || keys->empty()) return Fail(Error("shared.system.internal", "no signing key"));

  // One reading serves all times. At second 1000 with the default lifetime, "iat" and "nbf" are
  // 1000 and "exp" is 4600, so CheckAccess accepts the token from 1000 up to 4599.
  Time now = clock_.Now();
  // Zero and negative values both take the default.
  auto access_lifetime = grant.access_lifetime > 0ms ? grant.access_lifetime : kDefaultAccessLifetime;
  auto refresh_lifetime = grant.refresh_lifetime > 0ms ? grant.refresh_lifetime : kDefaultRefreshLifetime;
  std::string jti = uuid::ToString(uuid::New());
  json::OrderedValue claims = {
      {"sub", account->id},
      {"username", account->username},
      {"device_id", grant.device_id},
      {"user_claims", grant.user_claims},
      {"mfa_verified", grant.mfa_verified},
      {"account_type", account->account_type},
      {"token_type", "access"},
      {"iat", now.Unix()},
      {"nbf", now.Unix()},
      {"exp", now.Add(access_lifetime).Unix()},
      {"jti", jti},
      {"iss", kErrorService},
      {"aud", json::OrderedValue::array({grant.service})},
  };
  auto access = SignToken(keys->Current(), claims);
  if (!access) return Fail(Error("shared.system.internal", access.error().Message()));
  TokenPair pair{std::move(*access), RandomToken()};

  // Carries the id of the access token, so that Refresh accepts the two only as a pair, and the
  // lifetime itself, so that the next refresh token gets the same span.
  RefreshRecord r{grant.service,      grant.account_id,          grant.device_id, jti,
                  grant.mfa_verified, now.Add(refresh_lifetime), refresh_lifetime};
  std::lock_guard lock(mu_);
  access_[jti] = AccessRecord{pair.access_token, grant.service, grant.account_id, false, grant.device_id};
  // Only the hash of the refresh token is kept, whereas the access token is stored whole because
  // RevokeIds has to push its text.
  refresh_[Sha256Hex(pair.refresh_token)] = std::move(r);
  return pair;
}

// Signature and times come first, without the lock; the records are looked at last. With
// check_expiry false, all the other checks still apply.
Result<json::Value> Realm::CheckAccess(const std::string& service, const std::string& token,
                                       bool check_expiry) {
  auto invalid = [&](std::string reason) {
    return Fail(Error("shared.auth.access_token_invalid", std::move(reason)));
  };
  auto keys = Keys();
  if (!keys) return invalid("no signing key");
  auto verified = VerifyToken(*keys, token);
  if (!verified) return invalid(verified.error().Message());
  const json::Value& claims = verified->claims;

  int64_t now = clock_.Now().Unix();
  auto exp = Number(claims, "exp");
  if (!exp) return invalid("token has no expiry");
  if (auto nbf = Number(claims, "nbf"); nbf && now < *nbf) return invalid("token is not valid yet");
  // Expiry has its own error code, unlike the other refusals here. The token is already expired in
  // the second named by "exp".
  if (check_expiry && now >= *exp) return Fail(Error("shared.auth.access_token_expired"));
  if (!AudienceHolds(claims, service)) return invalid("token not issued for service");

  std::lock_guard lock(mu_);
  auto rec = access_.find(Text(claims, "jti"));
  // Only a revoked record refuses. An id with no record passes, since a token signed with a key of
  // the ring need not have come from Issue.
  if (rec != access_.end() && rec->second.revoked) return invalid("token revoked");
  auto account = accounts_.find(Text(claims, "sub"));
  // Asks the account as it is now, not as it was at issue, so leaving a service ends the use of
  // its tokens there.
  if (account == accounts_.end() || !account->second.services.contains(service)) {
    return invalid("account not in service");
  }
  return std::move(verified->claims);
}

Err Realm::Verify(const ::iam::Authentication::TokenVerify& req,
                  ::iam::Authentication::TokenVerifyResult* reply) {
  if (req.access_token().empty()) {
    return Error("shared.request.required_field_missing", "access token is empty",
                 {{"field", "access_token"}});
  }
  // The whole service is fetched, not just checked, because force_mfa is needed below.
  auto service = FindService(req.service_name());
  if (!service)
    return Error("shared.service.not_found", "service not found", {{"service", req.service_name()}});
  auto claims = CheckAccess(req.service_name(), req.access_token(), true);
  if (!claims) return claims.error();

  bool mfa_enabled = false;
  if (auto account = FindAccount(Text(*claims, "sub"))) mfa_enabled = account->mfa_enabled;
  auto mfa_verified = claims->find("mfa_verified");
  // A missing claim or one that is not a boolean counts as not verified.
  bool verified = mfa_verified != claims->end() && mfa_verified->is_boolean() && mfa_verified->get<bool>();
  bool normal = Number(*claims, "account_type").value_or(0) == 0;
  // The demand comes from the current service and account, the rest from the token's claims. An
  // account with MFA on, an unverified token and type 0 gives true; the same with type 1 gives
  // false.
  reply->set_mfa_verification_needed((service->force_mfa || mfa_enabled) && !verified && normal);
  return {};
}

Err Realm::Refresh(const ::iam::Authentication::TokenRefresh& req, ::iam::Authentication::TokenSet* reply) {
  if (!req.has_token())
    return Error("shared.request.required_field_missing", "token is missing", {{"field", "token"}});
  if (req.token().refresh_token().empty()) {
    return Error("shared.request.required_field_missing", "refresh token is empty",
                 {{"field", "refresh_token"}});
  }
  if (req.token().access_token().empty()) {
    return Error("shared.request.required_field_missing", "access token is empty",
                 {{"field", "access_token"}});
  }
  if (Err e = CheckService(req.service_name())) return e;
  // An expired access token is fine here, but a revoked one is not, so revoking an access token
  // also blocks the refresh token issued with it.
  auto claims = CheckAccess(req.service_name(), req.token().access_token(), false);
  if (!claims) return claims.error();

  // Checked and spent in one step, so that one refresh token passes once.
  std::string hash = Sha256Hex(req.token().refresh_token());
  // Filled under the lock but used after it, because Issue locks again.
  TokenGrant grant;
  {
    auto refused = [&](std::string reason) {
      return Error("shared.auth.unauthenticated", std::move(reason));
    };
    std::lock_guard lock(mu_);
    auto it = refresh_.find(hash);
    if (it == refresh_.end()) return refused("refresh token not valid");
    RefreshRecord& r = it->second;
    if (r.spent) return refused("refresh token already used");
    // At the exact moment of expiry the token is already refused.
    if (!clock_.Now().Before(r.expires)) return refused("refresh token expired");
    if (r.service != req.service_name()) return refused("refresh token not issued for service");
    // All three must match, so a refresh token can't be combined with another access token, not
    // even one of the same account and device.
    if (r.account_id != Text(*claims, "sub") || r.device_id != Text(*claims, "device_id") ||
        r.access_jti != Text(*claims, "jti")) {
      return refused("refresh token not issued with this access token");
    }
    // Set only after every check has passed, so a refused attempt doesn't use the token up.
    r.spent = true;
    // The user claims come from the request, while the MFA result is carried over from the old
    // pair. A negative duration becomes 0 and so the default: -5 gives 60 minutes, 90000 gives 90
    // seconds.
    grant = TokenGrant{r.service,      r.account_id,
                       r.device_id,    req.user_claims(),
                       r.mfa_verified, std::chrono::milliseconds(std::max<int64_t>(req.duration_access(), 0)),
                       r.lifetime};
  }
  auto pair = Issue(grant);
  if (!pair) return pair.error();
  reply->set_access_token(std::move(pair->access_token));
  reply->set_refresh_token(std::move(pair->refresh_token));
  return {};
}

// Checks signature and audience but no times, so an expired token can be revoked too.
Err Realm::Revoke(const ::iam::Authentication::TokenRevoke& req) {
  if (req.token().empty())
    return Error("shared.request.required_field_missing", "token is empty", {{"field", "token"}});
  if (Err e = CheckService(req.service_name())) return e;
  auto keys = Keys();
  auto verified = keys ? VerifyToken(*keys, req.token()) : Fail(Err::New("no signing key"));
  if (!verified) return Error("shared.auth.access_token_invalid", verified.error().Message());
  if (!AudienceHolds(verified->claims, req.service_name())) {
    return Error("shared.auth.access_token_invalid", "token not issued for service");
  }
  std::string jti = Text(verified->claims, "jti");
  // Records are kept by this id, so a token without one could not be marked.
  if (jti.empty()) return Error("shared.auth.access_token_invalid", "token has no id");
  {
    // A minted token was never recorded: remember it, so that it is refused from now on.
    std::lock_guard lock(mu_);
    // The lookup creates an empty record for an unknown id, and the empty token text tells it from
    // one made by Issue, which is left as it is.
    auto& rec = access_[jti];
    if (rec.token.empty()) rec = AccessRecord{req.token(), req.service_name(), Text(verified->claims, "sub")};
  }
  // Must stay outside the block above, since RevokeIds takes the lock.
  RevokeIds({jti});
  return {};
}

// Unknown ids are skipped. An id that is already revoked is pushed again.
void Realm::RevokeIds(const std::vector<std::string>& jtis) {
  std::vector<std::string> tokens;
  std::function<void(std::vector<std::string>)> push;
  {
    std::lock_guard lock(mu_);
    for (const auto& jti : jtis) {
      auto it = access_.find(jti);
      if (it == access_.end()) continue;
      it->second.revoked = true;
      tokens.push_back(it->second.token);
    }
    // Copied so that the call below runs without the lock; the callback may then use the realm
    // without a deadlock.
    push = push_;
  }
  if (!tokens.empty() && push) push(std::move(tokens));
}

}  // namespace zerra::testing::iam_standin
