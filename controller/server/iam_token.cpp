// Caller identity: a management request's access token to a verified caller, with
// the account's profile, groups and rights when asked; and the caller cache in
// front of the IAM server, which the token stream's revocations and this
// controller's own changes empty.
#include <string>

#include "common/error_handler.h"
#include "controller/server/caller_cache.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"
#include "modules/jwks/jwks.h"

namespace zerra::server {

namespace {

constexpr char kZerra[] = "zerra";

Err noIAMClient() {
  return common::NewError("shared.system.internal", errors::WithReason("no IAM client"));
}

}  // namespace

// Every token check in this code passes through here. The null test on IamServer therefore also
// covers the later AccountGet in GetCallerByToken, which dereferences it without a test of its
// own.
Result<iamdriver::structs::VerifiedToken> ZERRAServer::verifyIAMAccessToken(const std::string& accessToken) {
  if (!IamServer) return Fail(noIAMClient());
  auto verified = IamServer->TokenVerify(kZerra, accessToken);
  // A token can verify and still have its second factor outstanding. Turning that into an error
  // here means callers treat any success as a completed login.
  if (verified && verified->MfaNeeded) return Fail(common::NewError("shared.auth.mfa.needed"));
  return verified;
}

// Turns the request's authorization metadata into a token plus a parsed UUID. It fails when the
// metadata is absent, the token is refused, or the account ID does not parse.
Result<VerifiedCaller> ZERRAServer::verifiedCaller(const management::CallContext& ctx) {
  auto token = ctx.Metadata("authorization");
  if (!token)
    return Fail(common::NewError("shared.auth.unauthenticated", errors::WithReason("cannot find the token")));
  auto verified = verifyIAMAccessToken(*token);
  if (!verified) return Fail(common::FromError(verified.error()));
  // The caller cache and the rights lookup are keyed by UUID, so a subject such as "admin" is
  // rejected even though its token verified.
  auto id = uuid::StringToUUID(verified->AccountID);
  if (!id)
    return Fail(
        common::NewError("shared.auth.access_token_invalid", errors::WithReason("account id is not uuid")));
  return VerifiedCaller{.Token = std::move(*verified), .ID = *id};
}

// Costs one token verification and never touches the cache or the account, so only ID and Username
// are filled in on the user.
Result<CallerWithDevice> ZERRAServer::GetCallerWithDeviceID(const management::CallContext& ctx) {
  auto caller = verifiedCaller(ctx);
  if (!caller) return Fail(caller.error());
  return CallerWithDevice{.User = {.ID = caller->ID, .Username = caller->Token.Username},
                          .DeviceID = caller->Token.DeviceID};
}

Result<structs::User> ZERRAServer::GetCaller(const management::CallContext& ctx) {
  auto caller = GetCallerWithDeviceID(ctx);
  if (!caller) return Fail(caller.error());
  return std::move(caller->User);
}

// The token is verified on each call, even when the cache has an entry. A hit saves only the
// account and rights lookups.
Result<structs::User> ZERRAServer::GetCallerByToken(const management::CallContext& ctx) {
  auto caller = verifiedCaller(ctx);
  if (!caller) return Fail(caller.error());
  // Identity always comes from the token in hand; the cache holds the rest.
  if (auto cached = callerCache_->Caller(caller->ID)) {
    cached->ID = caller->ID;
    cached->Username = caller->Token.Username;
    return std::move(*cached);
  }
  // Must be read before the lookups below. StoreCaller receives it with the result, so the cache
  // can tell that the data was fetched before a Forget that arrived meanwhile.
  const uint64_t generation = callerCache_->Generation();
  structs::User user{.ID = caller->ID, .Username = caller->Token.Username};
  auto account = IamServer->AccountGet(kZerra, caller->Token.AccountID, "", "", "", "");
  if (!account) return Fail(common::FromError(account.error()));
  applyAccountProfile(&user, &*account);
  auto rights = getGroupsAndAccessesUnderUser(kZerra, caller->ID, true);
  if (!rights) return Fail(rights.error());
  user.Groups = std::move(rights->Groups);
  user.Accesses = std::move(rights->Accesses);
  // Incomplete rights still go to this caller but are not stored, so the next request asks again
  // instead of reusing a partial set.
  if (rights->Complete) callerCache_->StoreCaller(caller->ID, user, generation);
  return user;
}

// Leaves the user untouched if either pointer is null. ID, Username, Groups and Accesses are not
// set here; the caller supplies them.
void ZERRAServer::applyAccountProfile(structs::User* user, const iamdriver::structs::Account* account) {
  if (!user || !account) return;
  user->Email = account->Email;
  user->Phone = {.CountryCode = account->Phone.CountryCode, .Number = account->Phone.Number};
  user->HasPassword = account->Password;
  user->Totp = account->Totp;
  user->MfaEnabled = account->MfaEnabled;
  user->CreatedAt = account->TimeInfo.CreatedAt.Unix();
  user->UpdatedAt = account->TimeInfo.UpdatedAt.Unix();
  // Each linked login is copied only when the account has one; otherwise the user's field keeps
  // its prior value.
  if (const auto& w = account->WeChat)
    user->WeChat = structs::WeChat{.Bound = w->Bound, .Nickname = w->Nickname, .ImgURL = w->HeadImgURL};
  if (const auto& a = account->Apple)
    user->Apple = structs::Apple{.Bound = a->Bound,
                                 .Email = a->Email,
                                 .EmailVerified = a->EmailVerified,
                                 .PrivateEmail = a->IsPrivateEmail};
  if (const auto& g = account->Google)
    user->Google = structs::Google{.Bound = g->Bound,
                                   .Email = g->Email,
                                   .EmailVerified = g->EmailVerified,
                                   .Nickname = g->Name,
                                   .ImgURL = g->Picture};
  // Appends without clearing, so pass a fresh user: applying an account with two passkeys twice
  // would leave four.
  for (const auto& p : account->Passkeys)
    user->Passkeys.push_back({.ID = p.ID, .DeviceID = p.DeviceID, .CredentialID = p.CredentialID});
}

bool ZERRAServer::IsUserAdmin(const uuid::UUID& accountID) {
  // Tests whether an answer is cached, not what it is, so a stored false also returns here without
  // a lookup.
  if (auto cached = callerCache_->Admin(accountID)) return *cached;
  const uint64_t generation = callerCache_->Generation();
  auto admin = manageAccessOf(uuid::ToString(accountID), kZerra);
  // A failed lookup answers false but is not stored, so a passing error does not stick and the
  // next call tries again.
  if (!admin) return false;
  callerCache_->StoreAdmin(accountID, *admin, generation);
  return *admin;
}

void ZERRAServer::Forget(const uuid::UUID& accountID) {
  callerCache_->Forget(accountID);
}

void ZERRAServer::ForgetAll() {
  callerCache_->ForgetAll();
}

// The returned function holds the cache rather than the server, so it can outlive this object. An
// account ID that is not a UUID is ignored.
std::function<void(const std::string&)> ZERRAServer::AccountForgetter() const {
  return [cache = callerCache_](const std::string& accountID) {
    if (auto id = uuid::StringToUUID(accountID)) cache->Forget(*id);
  };
}

void ZERRAServer::observeTokenEvents() {
  if (!IamServer) return;
  // The observer keeps the cache alive, never the server.
  IamServer->SetTokenObserver([cache = callerCache_](const iamdriver::TokenEvent& event) {
    // A cleared event names no particular accounts, so everything goes and the revoked list is not
    // read.
    if (event.cleared) return cache->ForgetAll();
    for (const std::string& token : event.revoked) {
      // The subject is used only to choose which entry to drop. One unreadable token empties the
      // whole cache, which also covers the tokens left in the list.
      auto claims = jwks::ReadClaimsUnverified(token);
      auto id = claims ? uuid::StringToUUID(claims->Subject) : Fail(claims.error());
      if (!id) return cache->ForgetAll();  // whose it was is unknown: forgetting more is safe
      cache->Forget(*id);
    }
  });
}

}  // namespace zerra::server
