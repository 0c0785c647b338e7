// The sign-in bindings of an account (WeChat, Apple, Google) and its passkeys.
// The stand-in asks no outside provider: a token "test:<subject>" stands for a
// verified identity of that subject.
#include "modules/uuid/uuid.h"
#include "testing/iam/realm.h"

namespace zerra::testing::iam_standin {
namespace {

// Turns account-update and passkey requests into edits of one AccountRecord, made inside a
// callback passed to ChangeAccount with the service name and account id. The three sign-in updates
// share UpdateBinding, which removes, sets or refuses; their own lambdas only copy the subject
// into the message. The passkey calls edit the record's passkeys list, except PasskeyChallenge,
// which just looks the account up under mu_ and replies with random tokens. A default Err means
// success.
constexpr std::string_view kTestPrefix = "test:";

// The subject of a test identity token, or nullopt when the token is not one.
std::optional<std::string> TestSubject(std::string_view token) {
  // The bare prefix names no subject, so "test:" is refused while "test:u1" yields "u1".
  if (!token.starts_with(kTestPrefix) || token.size() == kTestPrefix.size()) return std::nullopt;
  return std::string(token.substr(kTestPrefix.size()));
}

// Empty: remove the binding; a test identity: bind it; anything else is refused.
template <class Binding, class Fill>
Err UpdateBinding(Realm& realm, std::optional<Binding>& binding, std::string_view token, Fill fill) {
  if (token.empty()) {
    binding.reset();
    return {};
  }
  auto subject = TestSubject(token);
  if (!subject) return realm.Error("shared.auth.unauthenticated", "identity token not valid");
  // Built from scratch and assigned last: a rebind keeps nothing of the earlier binding, and a
  // refused token leaves that binding as it was.
  Binding b;
  b.set_bound(true);
  fill(b, *subject);
  binding = std::move(b);
  return {};
}

}  // namespace

Err Realm::WeChatUpdate(const ::iam::Account::UpdateWeChat& req) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    const auto& w = req.wechat();
    // Without this check an app id sent with no code would reach UpdateBinding as an empty token
    // and remove the binding. Only when both are empty does the call unbind.
    if (w.code().empty() && !w.app_id().empty()) {
      return Error("shared.auth.unauthenticated", "WeChat code not valid");
    }
    return UpdateBinding(*this, a.wechat, w.code(),
                         [](::iam::Account::WeChat& b, const std::string& s) { b.set_nickname(s); });
  });
}

Err Realm::AppleUpdate(const ::iam::Account::UpdateApple& req) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    return UpdateBinding(*this, a.apple, req.apple_id_token(),
                         [](::iam::Account::Apple& b, const std::string& s) {
                           b.set_email(s);
                           b.set_email_verified(true);
                         });
  });
}

Err Realm::GoogleUpdate(const ::iam::Account::UpdateGoogle& req) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    return UpdateBinding(*this, a.google, req.google_id_token(),
                         [](::iam::Account::Google& b, const std::string& s) {
                           b.set_email(s);
                           b.set_email_verified(true);
                           b.set_name(s);
                         });
  });
}

// ---- passkeys ----

Err Realm::PasskeyChallenge(const ::iam::PasskeyChallengeReq& req, ::iam::PasskeyChallenge* reply) {
  if (Err e = CheckService(req.service_name())) return e;
  {
    std::lock_guard lock(mu_);
    if (AccountInServiceLocked(req.service_name(), req.account_id()) == nullptr) {
      return Error("shared.account.not_found", "account not found", {{"id", req.account_id()}});
    }
  }
  reply->set_session_id(RandomToken());
  reply->set_data(RandomToken());
  return {};
}

Err Realm::PasskeyBind(const ::iam::PasskeyRequest& req) {
  // Checked in this order before the account is looked up, so with both empty the error names
  // session_id.
  for (auto [field, value] : {std::pair{"session_id", &req.session_id()}, std::pair{"data", &req.data()}}) {
    if (value->empty()) {
      return Error("shared.request.required_field_missing", std::string(field) + " is empty",
                   {{"field", field}});
    }
  }
  return ChangeAccount(req.service_name(), req.account_id(), [&](AccountRecord& a) {
    ::iam::Account::Passkey p;
    // PasskeyUnbind matches on this id, so binding the same data twice gives two entries that can
    // be removed separately.
    p.set_id(uuid::ToString(uuid::New()));
    p.set_device_id(req.device_id());
    p.set_credential_id(Sha256Hex(req.data()));
    a.passkeys.push_back(std::move(p));
    return Err();
  });
}

Err Realm::PasskeyUnbind(const ::iam::PasskeyUnbind& req) {
  return ChangeAccount(req.service_name(), req.account_id(), [&](AccountRecord& a) {
    auto gone = std::erase_if(a.passkeys, [&](const auto& p) { return p.id() == req.passkey_id(); });
    // Unbinding the same id twice fails the second time, whereas PasskeyUnbindAll also succeeds on
    // an empty list.
    if (gone == 0) return Error("shared.resource.not_found", "passkey not found", {{"id", req.passkey_id()}});
    return Err();
  });
}

Err Realm::PasskeyUnbindAll(const ::iam::Account::Id& req) {
  return ChangeAccount(req.service_name(), req.id(), [](AccountRecord& a) {
    a.passkeys.clear();
    return Err();
  });
}

}  // namespace zerra::testing::iam_standin
