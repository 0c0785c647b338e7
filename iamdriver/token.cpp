/*
 * Verifies access tokens locally against a cached key set and asks the IAM server only for what it
 * cannot decide itself; refresh, revocation and reading the raw key set go straight to the server.
 * TokenVerify looks up the service, has parseToken check signature and claims, and then uses the
 * token cache or a server call. The key set is shared under keySetLock_ and fetched by one
 * verifier at a time while the others wait on a condition variable. The token cache has its own
 * lock and an epoch that keeps an outdated answer from being stored.
 */
#include "iamdriver/token.h"

#include "base/printf.h"
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {
namespace {

using Stub = ::iam::Iam::Stub;

// An absent or null claim gives an empty string, not an error; only a value of another type fails.
Result<std::string> Text(const json::Value& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("%s must be a string", name));
  return it->get<std::string>();
}

// Fills a UserClaims from the token's payload for the parser.
class ClaimsReader final : public jwks::Claims {
 public:
  explicit ClaimsReader(UserClaims& out) : out_(out) {}
  Err Decode(const json::Value& claims) override { return out_.Decode(claims); }
  const jwks::RegisteredClaims& Registered() const override { return out_.RegisteredClaims; }

 private:
  // A reference, so the claims must outlive the reader; parseToken keeps both on its stack for the
  // length of one parse.
  UserClaims& out_;
};

}  // namespace

// Fills the fields one after another and stops at the first bad claim, so after an error the
// object may be partly filled and must not be used.
Err UserClaims::Decode(const json::Value& claims) {
  if (Err e = RegisteredClaims.Decode(claims)) return e;
  for (auto [field, name] : {std::pair{&TokenType, "token_type"},
                             {&DeviceID, "device_id"},
                             {&UserClaims, "user_claims"},
                             {&Username, "username"}}) {
    auto v = Text(claims, name);
    if (!v) return v.error();
    *field = std::move(*v);
  }
  if (auto it = claims.find("mfa_verified"); it != claims.end() && !it->is_null()) {
    if (!it->is_boolean()) return Err::New("mfa_verified must be a boolean");
    MfaVerified = it->get<bool>();
  }
  if (auto it = claims.find("account_type"); it != claims.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Err::New("account_type must be an integer");
    AccountType = static_cast<iamdriver::AccountType>(it->get<int64_t>());
  }
  return Err();
}

// Call with the lock held; it is released during the server call and held again on return, on
// success and on failure alike.
Result<Instance::KeySetPtr> Instance::fetchKeySet(std::unique_lock<std::mutex>& lock) {
  keySetFetching_ = true;
  lock.unlock();
  // The call runs without the lock: verifications with a usable set go on meanwhile.
  std::string reason;
  KeySetPtr fetched;
  auto reply = invoke(&Stub::JwtKeySetGet, ::iam::Empty());
  if (!reply) {
    reason = "failed to fetch key set: " + reply.error().Message();
  } else if (auto set = jwks::FromJSON(reply->key_set())) {
    fetched = std::make_shared<const jwks::JWKS>(std::move(*set));
  } else {
    reason = "failed to parse key set: " + set.error().Message();
  }
  lock.lock();
  keySetFetching_ = false;
  ++keySetFetches_;
  // The woken waiters cannot go on before the caller releases the lock, and by then the new set or
  // the error is in place.
  keySetFetched_.notify_all();
  if (!fetched) {
    if (reply) keySet_.reset();  // unreadable: the next verification fetches again
    keySetFetchErr_ = errHandler_.New("shared.dependency.error", errors::WithReason(std::move(reason)));
    return Fail(keySetFetchErr_);
  }
  keySet_ = std::move(fetched);
  keySetUpdatedAt_ = opts_.clock->Now();
  keySetFetchErr_ = Err();
  return keySet_;
}

bool Instance::awaitKeySetFetch(std::unique_lock<std::mutex>& lock) {
  // Compares a counter and not the fetching flag: if another fetch starts before this waiter
  // wakes, the flag is set again, but the count has moved, say from 4 to 5. Returns false when
  // callTimeout passes first.
  const uint64_t seen = keySetFetches_;
  return keySetFetched_.wait_for(lock, opts_.callTimeout, [&] { return keySetFetches_ != seen; });
}

Result<Instance::KeySetPtr> Instance::currentKeySet() {
  std::unique_lock lock(keySetLock_);
  for (bool waited = false;; waited = true) {
    // The end of the interval is included: with 60s, a set is still served at exactly 60s after
    // its fetch and replaced after that.
    if (keySet_ && !opts_.clock->Now().After(keySetUpdatedAt_.Add(opts_.keySetUpdateInterval)))
      return keySet_;
    // A verifier that waited takes the fetch's failure too: otherwise, against a
    // server that does not answer, each would wait out a call deadline of its own.
    if (waited && keySetFetchErr_) return Fail(keySetFetchErr_);
    // The flag is tested and set under the same lock, so only one verifier starts a fetch.
    if (!keySetFetching_) return fetchKeySet(lock);
    if (!awaitKeySetFetch(lock))
      return Fail(errHandler_.New("shared.dependency.error",
                                  errors::WithReason("timed out waiting for the key set")));
  }
}

// Returns a set other than `used`, or null when there is none to try, in which case the caller
// keeps its first error.
Instance::KeySetPtr Instance::keySetForUnknownKey(const KeySetPtr& used) {
  std::unique_lock lock(keySetLock_);
  if (keySetFetching_ && !awaitKeySetFetch(lock)) return nullptr;
  if (keySet_ && keySet_ != used) return keySet_;  // fetched meanwhile by another verifier
  // Monotonic time, so setting the wall clock neither blocks nor hastens a refetch. The saturating
  // sum keeps a huge interval from overflowing into the past.
  const Duration now = opts_.clock->Monotonic();
  if (unknownKeyFetchAt_ && now < AddSaturated(*unknownKeyFetchAt_, opts_.unknownKeyRefetchInterval))
    return nullptr;
  // Stamped before the fetch, so a failed one counts too, and a run of tokens with unknown keys
  // does not cause a call each.
  unknownKeyFetchAt_ = now;
  KeySetPtr old = keySet_;
  auto fresh = fetchKeySet(lock);
  if (!fresh) {
    keySet_ = old;  // a failed refetch keeps the set that was good
    return nullptr;
  }
  return *fresh;
}

Result<UserClaims> Instance::parseToken(const std::string& tokenString) {
  if (tokenString.empty())
    return Fail(errHandler_.New("shared.auth.access_token_invalid", errors::WithReason("token is empty")));
  auto set = currentKeySet();
  if (!set) return Fail(set.error());

  // A token without an expiry would be good for ever: it is refused.
  jwks::ParseOptions opts{.TimeFunc = [clock = opts_.clock] { return clock->Now(); },
                          .RequireExpiration = true};
  UserClaims claims;
  auto parse = [&](const jwks::JWKS& keys) {
    // A second parse starts from blank claims; otherwise fields read in the first attempt could
    // remain.
    claims = UserClaims{};
    ClaimsReader reader(claims);
    auto token = keys.ParseWithClaims(tokenString, reader, opts);
    return token ? Err() : token.error();
  };
  Err err = parse(**set);
  if (auto pe = jwks::ParseErrorOf(err); pe && pe->Kind == jwks::Failure::kUnknownKey) {
    // The server may have rotated its key since the set was fetched.
    if (KeySetPtr fresh = keySetForUnknownKey(*set)) err = parse(*fresh);
  }
  if (!err) return claims;
  auto pe = jwks::ParseErrorOf(err);
  // Reported as expired only if expiry is the sole failed claim; a token that also fails another
  // one is invalid.
  if (pe && pe->Kind == jwks::Failure::kClaims && pe->FailedClaims == jwks::kExpired)
    return Fail(errHandler_.New("shared.auth.access_token_expired"));
  return Fail(errHandler_.New("shared.auth.access_token_invalid", errors::WithReason(err.Message())));
}

Result<structs::VerifiedToken> Instance::TokenVerify(const std::string& serviceName,
                                                     const std::string& accessToken) {
  bool forceMfa = false;
  {
    // Held only for the lookup, so a slow key fetch or server call does not hold up changes to the
    // table.
    std::shared_lock lock(serviceMfaConfigLock_);
    auto it = serviceMfaConfig_.find(serviceName);
    if (it == serviceMfaConfig_.end())
      return Fail(errHandler_.New("shared.service.not_found", errors::WithReason("service not found")));
    forceMfa = it->second;
  }
  auto claims = parseToken(accessToken);
  if (!claims) return Fail(claims.error());
  if (claims->ExpiredAt(opts_.clock->Now())) return Fail(errHandler_.New("shared.auth.access_token_expired"));

  std::optional<UserClaims> cached;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(tokenLock_);
    auto& tokens = verifiedAccessTokens_[serviceName];
    if (auto it = tokens.find(accessToken); it != tokens.end()) cached = it->second;
    // Read under the same lock as the lookup, so any later change of the cache shows as a
    // different epoch.
    epoch = tokenEpoch_;
  }
  bool mfaNeeded = false;
  if (cached) {
    // Uses the current flag, so a token cached before MFA was enforced needs it from the next
    // verification on.
    mfaNeeded = forceMfa && !cached->MfaVerified && cached->AccountType == AccountTypeNormal;
  } else {
    ::iam::Authentication::TokenVerify req;
    req.set_service_name(serviceName);
    req.set_access_token(accessToken);
    auto reply = invoke(&Stub::TokenVerify, req);
    if (!reply) return Fail(reply.error());
    mfaNeeded = reply->mfa_verification_needed();
    // A token still waiting for MFA is not cached, so the next verification asks the server again
    // and can see that it was completed.
    if (!mfaNeeded) {
      std::lock_guard lock(tokenLock_);
      // A revocation or a clear since the lookup may concern this very token.
      if (epoch == tokenEpoch_) verifiedAccessTokens_[serviceName][accessToken] = *claims;
    }
  }
  return structs::VerifiedToken{.MfaNeeded = mfaNeeded,
                                .AccountID = claims->RegisteredClaims.Subject,
                                .Username = claims->Username,
                                .DeviceID = claims->DeviceID,
                                .UserClaims = claims->UserClaims};
}

Result<structs::TokenSet> Instance::TokenRefresh(const std::string& serviceName,
                                                 const std::string& userClaims,
                                                 const std::optional<structs::TokenSet>& tokenSet,
                                                 Duration durationAccess) {
  ::iam::Authentication::TokenRefresh req;
  req.set_service_name(serviceName);
  req.set_user_claims(userClaims);
  // Without a token set the request's token field stays unset, which differs from sending two
  // empty strings.
  if (tokenSet) {
    req.mutable_token()->set_access_token(tokenSet->AccessToken);
    req.mutable_token()->set_refresh_token(tokenSet->RefreshToken);
  }
  // Whole milliseconds, cut toward zero: 1.5ms is sent as 1.
  req.set_duration_access(std::chrono::duration_cast<std::chrono::milliseconds>(durationAccess).count());
  auto reply = invoke(&Stub::TokenRefresh, req);
  if (!reply) return Fail(reply.error());
  return structs::TokenSet{.AccessToken = reply->access_token(), .RefreshToken = reply->refresh_token()};
}

// Only tells the server; the local cache is not touched here. Entries leave it when the watcher
// reads the revocation from the stream.
Err Instance::TokenRevoke(const std::string& serviceName, const std::string& accessToken) {
  ::iam::Authentication::TokenRevoke req;
  req.set_service_name(serviceName);
  req.set_token(accessToken);
  auto reply = invoke(&Stub::TokenRevoke, req);
  return reply ? Err() : reply.error();
}

// Asks the server each time and returns the text unparsed; the cached set is neither used nor
// renewed.
Result<std::string> Instance::JWKSGet() {
  auto reply = invoke(&Stub::JwtKeySetGet, ::iam::Empty());
  if (!reply) return Fail(reply.error());
  return std::move(*reply->mutable_key_set());
}

}  // namespace zerra::iamdriver
