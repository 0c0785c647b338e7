// The account calls of the realm: verification codes, creation, look-ups,
// membership of services, renames, metadata, LDAP attributes, passwords and
// the e-mail and phone bindings. The other bindings and passkeys are in
// bindings.cpp, the password reset in password_flow.cpp.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "modules/uuid/uuid.h"
#include "testing/iam/realm.h"
#include "testing/iam/service.h"

namespace zerra::testing::iam_standin {
namespace {

// Aborts the process when the generator fails, so a caller cannot get the zero-filled buffer back
// and use it as a salt.
std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) std::abort();
  return bytes;
}

// Takes 32 random bits modulo 1000000 and pads with zeros, so 42 becomes "000042". The length is
// always six, which the length check in UseCodeLocked relies on; the buffer holds the digits and
// the closing NUL.
std::string SixDigits() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000);
  return buf;
}

// Derives 32 bytes, the digest size of SHA-256. The lengths are passed explicitly because a random
// salt may contain NUL bytes.
std::string Pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(out.size()),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

using Meta = std::map<std::string, std::string>;

}  // namespace

// Builds the outbox key of a phone: "+49" and "1701" give "+49 1701". Sending and redeeming must
// both go through here, otherwise a code is filed under one key and looked for under another.
std::string Realm::PhoneTarget(const std::string& country_code, const std::string& number) {
  return country_code + " " + number;
}

// Stores the salt and the iteration count beside the hash, so a later SetPasswordIterations leaves
// existing passwords verifiable. It does not take mu_, which lets callers do this slow work before
// locking.
PasswordHash Realm::HashPassword(const std::string& password) const {
  PasswordHash h{RandomBytes(16), {}, password_iterations_.load()};
  h.hash = Pbkdf2(password, h.salt, h.iterations);
  return h;
}

// Repeats the derivation with the record's own salt and iteration count, not the realm's current
// setting. An account without a password matches nothing, not even an empty password.
bool PasswordMatches(const PasswordHash& h, const std::string& password) {
  if (h.empty()) return false;
  std::string hash = Pbkdf2(password, h.salt, h.iterations);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its time does not depend on where they differ.
  return hash.size() == h.hash.size() && CRYPTO_memcmp(hash.data(), h.hash.data(), hash.size()) == 0;
}

::iam::Account Realm::ToWire(const AccountRecord& a) {
  ::iam::Account w;
  w.set_created_at(a.created_at);
  w.set_updated_at(a.updated_at);
  w.set_id(a.id);
  w.set_username(a.username);
  w.set_username_modified(a.username_modified);
  w.set_metadata(a.metadata);
  // Optional parts are copied only when present, so the reader can tell an absent part from an
  // empty one.
  if (a.ldap_info) *w.mutable_ldap_info() = *a.ldap_info;
  // Only the fact that a password exists goes out, not its hash or salt. The TOTP secret is
  // reduced to a flag in the same way.
  w.set_password(!a.password.empty());
  if (!a.phone_number.empty()) {
    w.mutable_phone()->set_country_code(a.phone_country_code);
    w.mutable_phone()->set_number(a.phone_number);
  }
  w.set_email(a.email);
  w.set_totp(!a.totp_secret.empty());
  if (a.wechat) *w.mutable_wechat() = *a.wechat;
  if (a.apple) *w.mutable_apple() = *a.apple;
  if (a.google) *w.mutable_google() = *a.google;
  for (const auto& p : a.passkeys) *w.add_passkeys() = p;
  w.set_mfa_enabled(a.mfa_enabled);
  for (const auto& [key, device] : a.devices) (*w.mutable_devices())[key] = device;
  return w;
}

// Finds the account by id alone, with no check of service membership, and leaves updated_at as it
// is. The returned key is the one under which ToWire lists the device.
Result<std::string> Realm::AddDevice(const std::string& account_id, const ::iam::Device& device) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return Fail(Error("shared.account.not_found", "", {{"id", account_id}}));
  // The counter belongs to the realm, not to the account: if one account gets "device-7", the next
  // device of any account is "device-8". A failed look-up uses up no number.
  std::string key = "device-" + std::to_string(next_device_++);
  it->second.devices.emplace_back(key, device);
  return key;
}

// The caller holds mu_ and keeps it while using the pointer, since Delete may erase the record. An
// unknown id and an account outside the service both give nullptr, so callers answer the two
// alike.
AccountRecord* Realm::AccountInServiceLocked(const std::string& service, const std::string& id) {
  auto it = accounts_.find(id);
  return it != accounts_.end() && it->second.services.contains(service) ? &it->second : nullptr;
}

const AccountRecord* Realm::AccountInServiceLocked(const std::string& service, const std::string& id) const {
  // The cast is sound because the other overload only searches and changes nothing; the result
  // becomes const again on return.
  return const_cast<Realm*>(this)->AccountInServiceLocked(service, id);
}

// Shared frame of the simple updates: check the service, lock, find the account, run `change`,
// stamp the time. `change` runs with mu_ held, so it may call UseCodeLocked but not methods that
// take the lock themselves, such as Outbox or SendCode.
Err Realm::ChangeAccount(const std::string& service, const std::string& id,
                         const std::function<Err(AccountRecord&)>& change) {
  if (Err e = CheckService(service)) return e;
  std::lock_guard lock(mu_);
  AccountRecord* a = AccountInServiceLocked(service, id);
  if (a == nullptr) return Error("shared.account.not_found", "account not found", {{"id", id}});
  // Nothing is rolled back on failure, so `change` has to finish its checks before it writes to
  // the record. A refused change leaves updated_at alone.
  if (Err e = change(*a)) return e;
  a->updated_at = clock_.Now().Unix();
  return {};
}

// ---- codes ----

void Realm::SetCodeCooldown(std::chrono::seconds d) {
  // SendCode adds the cooldown to the last sending time when it is asked again, so a new value
  // also applies to codes already sent.
  std::lock_guard lock(mu_);
  code_cooldown_ = d;
}

void Realm::SetCodeLifetime(std::chrono::seconds d) {
  // Unlike the cooldown, the lifetime is fixed into each code when it is sent; codes already in
  // the outbox keep their expiry.
  std::lock_guard lock(mu_);
  code_lifetime_ = d;
}

void Realm::SetPasswordIterations(int n) {
  // Zero and negative values become 1, since PBKDF2 needs at least one iteration. Only hashes made
  // afterwards use the new count.
  password_iterations_ = std::max(1, n);
}

// Returns a copy taken under the lock, so the caller can read it while more codes are sent. The
// list runs from oldest to newest and includes used and expired codes. For a phone, `target` has
// the form made by PhoneTarget.
std::vector<SentCode> Realm::Outbox(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = outbox_.find(target);
  return it != outbox_.end() ? it->second : std::vector<SentCode>{};
}

// "Sending" means appending a code to the outbox of `target`, where Outbox reads it and
// UseCodeLocked redeems it. A cooldown is reported in the reply, not as an error, so callers must
// look at the result field. Takes mu_ itself.
Err Realm::SendCode(const std::string& service, const std::string& target, bool when_exists_only, bool exists,
                    ::iam::Code* reply) {
  if (Err e = CheckService(service)) return e;
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  // The result is the same as for a code really sent, so this reply does not say that the account
  // is missing. No outbox entry is made, and so no cooldown starts.
  if (when_exists_only && !exists) {
    reply->set_result(::iam::Code::ResultCodeSentOrIgnored);
    return {};
  }
  auto& sent = outbox_[target];
  if (!sent.empty()) {
    // Only the newest code counts. With a cooldown of 60 seconds and a code sent at 12:00:00, a
    // request at 12:00:45 is refused with 15 seconds left, and one at exactly 12:01:00 goes
    // through.
    Time allowed = sent.back().sent.Add(code_cooldown_);
    if (now.Before(allowed)) {
      // Rounded up, so that waiting the reported seconds is enough: 14.2 seconds left are reported
      // as 15. The reply carries this remaining time, not a point in time.
      auto left = std::chrono::ceil<std::chrono::seconds>(allowed.Sub(now));
      reply->set_result(::iam::Code::ResultCooldownRequired);
      reply->set_next_allowed(left.count());
      return {};
    }
  }
  // Earlier codes stay in the list and remain valid until they are used or expire; a new code does
  // not replace them.
  sent.push_back(SentCode{SixDigits(), now, now.Add(code_lifetime_)});
  reply->set_result(::iam::Code::ResultCodeSentOrIgnored);
  return {};
}

// Spends the first unused, unexpired code of `target` that matches, searching from the oldest. The
// caller holds mu_, so two requests cannot spend the same code. An unknown target and a wrong,
// expired or used code all give the same error.
Err Realm::UseCodeLocked(const std::string& target, const std::string& code) {
  auto it = outbox_.find(target);
  Time now = clock_.Now();
  if (!code.empty() && it != outbox_.end()) {
    for (auto& c : it->second) {
      // The expiry is exclusive: a code with a lifetime of 300 seconds is already refused at
      // exactly 300. The length test must come before CRYPTO_memcmp, which would otherwise read
      // past a shorter string.
      if (!c.used && now.Before(c.expires) && code.size() == c.code.size() &&
          CRYPTO_memcmp(c.code.data(), code.data(), code.size()) == 0) {
        // The code is marked, not removed, because SendCode measures the cooldown from the last
        // entry and Outbox still shows it.
        c.used = true;
        return {};
      }
    }
  }
  return Error("shared.auth.unauthenticated", "verification code not valid");
}

Err Realm::PhoneCodeSend(const ::iam::Account::PhoneValidate& req, ::iam::Code* reply) {
  if (req.number().empty()) {
    return Error("shared.request.required_field_missing", "phone number is empty", {{"field", "number"}});
  }
  bool exists = false;
  {
    // The lock covers only the search and is released before SendCode, which takes mu_ again.
    std::lock_guard lock(mu_);
    for (const auto& [_, a] : accounts_) {
      // Country code and number must both match, on an account of the requested service; the same
      // phone in another service does not count.
      exists = exists || (a.services.contains(req.service_name()) && a.phone_number == req.number() &&
                          a.phone_country_code == req.country_code());
    }
  }
  return SendCode(req.service_name(), PhoneTarget(req.country_code(), req.number()),
                  req.send_when_exist_only(), exists, reply);
}

Err Realm::EmailCodeSend(const ::iam::Account::EmailValidate& req, ::iam::Code* reply) {
  if (req.email().empty()) {
    return Error("shared.request.required_field_missing", "e-mail is empty", {{"field", "email"}});
  }
  bool exists = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, a] : accounts_) {
      // The address is compared byte for byte, so a difference in case is a different address.
      exists = exists || (a.services.contains(req.service_name()) && a.email == req.email());
    }
  }
  return SendCode(req.service_name(), req.email(), req.send_when_exist_only(), exists, reply);
}

// ---- accounts ----

Err Realm::CreateNormal(const ::iam::Account::CreateNormal& req, ::iam::Account* reply) {
  if (req.username().empty()) {
    return Error("shared.request.required_field_missing", "user name is empty", {{"field", "username"}});
  }
  if (Err e = CheckService(req.service_name())) return e;
  // The record is built and the password hashed before mu_ is taken, so the slow derivation does
  // not hold up other calls. Nothing is visible to them until the inserts at the end.
  AccountRecord a;
  a.id = uuid::ToString(uuid::New());
  a.username = req.username();
  a.services = {req.service_name()};
  a.metadata = req.metadata();
  if (req.has_ldap_info()) a.ldap_info = req.ldap_info();
  a.email = req.email();
  a.phone_country_code = req.phone().country_code();
  a.phone_number = req.phone().number();
  a.created_at = a.updated_at = clock_.Now().Unix();
  // Without a password the hash stays empty: ToWire then reports none, PasswordMatches refuses
  // every attempt, and PasswordSet can set one without allow_overwrite.
  if (!req.password().empty()) a.password = HashPassword(req.password());

  std::lock_guard lock(mu_);
  // User names are unique across the whole realm, not per service, so a name used in one service
  // is taken in all others.
  if (usernames_.contains(a.username)) {
    return Error("shared.resource.already_exists", "user name taken", {{"field", "username"}});
  }
  // Codes are checked last, so that a refused creation does not spend them.
  if (!a.email.empty() && !req.skip_email_validation()) {
    if (Err e = UseCodeLocked(a.email, req.email_code())) return e;
  }
  if (!a.phone_number.empty() && !req.skip_phone_validation()) {
    if (Err e = UseCodeLocked(PhoneTarget(a.phone_country_code, a.phone_number), req.phone_code())) return e;
  }
  // Numbers the accounts in order of creation. The ids are fresh UUIDs and carry no such order, so
  // List and LookUpLocked rely on this number.
  a.seq = next_seq_++;
  usernames_[a.username] = a.id;
  *reply = ToWire(a);
  // This must come last: the move empties `a`, which the name index and the reply still needed.
  accounts_.emplace(a.id, std::move(a));
  return {};
}

// The first field given decides alone, in the order id, user name, phone number, e-mail. With a
// wrong id and a correct user name the result is nullptr; there is no fall-back to the next field.
// The caller holds mu_ for as long as it uses the pointer.
const AccountRecord* Realm::LookUpLocked(const std::string& service, const std::string& id,
                                         const std::string& username, const ::iam::Account::Phone& phone,
                                         const std::string& email) const {
  if (!id.empty()) return AccountInServiceLocked(service, id);
  if (!username.empty()) {
    auto it = usernames_.find(username);
    return it != usernames_.end() ? AccountInServiceLocked(service, it->second) : nullptr;
  }
  const AccountRecord* found = nullptr;
  // A country code without a number does not count as a phone, and the search then goes by e-mail.
  bool by_phone = !phone.number().empty();
  for (const auto& [_, a] : accounts_) {
    if (!a.services.contains(service)) continue;
    // The test for an empty e-mail keeps a request without any criterion from matching the
    // accounts that have no address.
    bool match = by_phone ? a.phone_number == phone.number() && a.phone_country_code == phone.country_code()
                          : !email.empty() && a.email == email;
    // Several accounts may share a phone or an e-mail; the oldest one wins whatever the order of
    // the map. Of matches with seq 8 and 3, the one with 3 is returned.
    if (match && (found == nullptr || a.seq < found->seq)) found = &a;
  }
  return found;
}

Err Realm::Get(const ::iam::Account::GetReq& req, ::iam::Account* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  const AccountRecord* found =
      LookUpLocked(req.service_name(), req.id(), req.username(), req.phone(), req.email());
  if (found == nullptr) return Error("shared.account.not_found", "account not found");
  *reply = ToWireLocked(*found, req.service_name());
  return {};
}

// The filters are combined, and an empty one lets everything through, so a request without filters
// lists the whole service. Unlike in LookUpLocked, a country code works on its own here. No match
// gives an empty list, not an error.
Err Realm::List(const ::iam::Account::ListReq& req, ::iam::Accounts* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  std::vector<const AccountRecord*> list;
  for (const auto& [_, a] : accounts_) {
    if (!a.services.contains(req.service_name())) continue;
    if (!req.username().empty() && a.username != req.username()) continue;
    if (!req.email().empty() && a.email != req.email()) continue;
    if (!req.phone().country_code().empty() && a.phone_country_code != req.phone().country_code()) continue;
    if (!req.phone().number().empty() && a.phone_number != req.phone().number()) continue;
    list.push_back(&a);
  }
  // Sorting by creation number gives a stable order that does not depend on the ids. The pointers
  // stay valid because mu_ is held until the reply is filled.
  std::sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->seq < y->seq; });
  for (const auto* a : list) *reply->add_accounts() = ToWireLocked(*a, req.service_name());
  return {};
}

Err Realm::ListByIDs(const ::iam::Account::ListByIDsReq& req, ::iam::Accounts* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  // Answers in the order of the request. Ids that are unknown or outside the service are skipped
  // silently, so asking for a, x, b with x unknown returns a and b; a repeated id is returned
  // twice.
  for (const auto& id : req.ids()) {
    if (const auto* a = AccountInServiceLocked(req.service_name(), id))
      *reply->add_accounts() = ToWireLocked(*a, req.service_name());
  }
  return {};
}

Err Realm::Exists(const ::iam::Account::Id& req, ::iam::Exist* reply) const {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  reply->set_exist(AccountInServiceLocked(req.service_name(), req.id()) != nullptr);
  return {};
}

Err Realm::AddToService(const ::iam::Account::Id& req) {
  if (Err e = CheckService(req.service_name())) return e;
  std::lock_guard lock(mu_);
  // Looks in all accounts, not through AccountInServiceLocked, because the account is normally not
  // yet a member. Adding it a second time changes nothing and succeeds.
  auto it = accounts_.find(req.id());
  if (it == accounts_.end())
    return Error("shared.account.not_found", "account not found", {{"id", req.id()}});
  it->second.services.insert(req.service_name());
  return {};
}

// Ends the membership in one service; the account itself disappears only with its last one. An
// account in services A and B that is deleted from A can still be used in B and keeps its user
// name.
Err Realm::Delete(const ::iam::Account::Id& req) {
  if (Err e = CheckService(req.service_name())) return e;
  {
    std::lock_guard lock(mu_);
    AccountRecord* a = AccountInServiceLocked(req.service_name(), req.id());
    if (a == nullptr) return Error("shared.account.not_found", "account not found", {{"id", req.id()}});
    a->services.erase(req.service_name());
    // Groups are keyed by service first, so only those of this service lose the member.
    for (auto& [key, g] : groups_) {
      if (key.first == req.service_name()) std::erase(g.members, req.id());
    }
    if (a->services.empty()) {
      // The name index goes first, while the record still holds the name; after the next line `a`
      // points to nothing. The name is then free for a new account.
      usernames_.erase(a->username);
      accounts_.erase(req.id());
    }
  }
  // Called after the block has released mu_, because RevokeAccountTokens locks it itself. Tokens
  // for the account's other services stay valid.
  RevokeAccountTokens(req.id(), req.service_name());
  return {};
}

Err Realm::Rename(const ::iam::Account::Rename& req) {
  if (Err e = CheckService(req.service_name())) return e;
  if (req.new_username().empty()) {
    return Error("shared.request.required_field_missing", "user name is empty", {{"field", "new_username"}});
  }
  std::lock_guard lock(mu_);
  if (!handshake_.rename_enabled) return Error("shared.request.not_supported", "renaming is switched off");
  AccountRecord* a = AccountInServiceLocked(req.service_name(), req.id());
  if (a == nullptr) return Error("shared.account.not_found", "account not found", {{"id", req.id()}});
  // Must stand before the check for taken names, which would otherwise find the account's own
  // entry and refuse. Renaming to the same name succeeds without setting username_modified.
  if (a->username == req.new_username()) return {};
  if (usernames_.contains(req.new_username())) {
    return Error("shared.resource.already_exists", "user name taken", {{"field", "new_username"}});
  }
  // The index and the record change together under the lock; if they differed, a look-up by name
  // would fail or find the wrong account.
  usernames_.erase(a->username);
  usernames_[req.new_username()] = a->id;
  a->username = req.new_username();
  a->username_modified = true;
  a->updated_at = clock_.Now().Unix();
  return {};
}

Err Realm::MetadataUpdate(const ::iam::Account::UpdateMetadata& req) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    // Replaces the metadata as a whole; nothing is merged with the old value.
    a.metadata = req.metadata();
    return Err();
  });
}

Err Realm::LdapInfoUpdate(const ::iam::Account::LdapInfoUpdate& req) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    // A request without info removes the stored LDAP attributes.
    a.ldap_info = req.has_info() ? std::optional(req.info()) : std::nullopt;
    return Err();
  });
}

Err Realm::PasswordSet(const ::iam::Account::SetPassword& req) {
  if (Err e = CheckService(req.service_name())) return e;
  if (req.new_password().empty()) {
    return Error("shared.request.required_field_missing", "password is empty", {{"field", "new_password"}});
  }
  // The hash is computed as an argument, before StorePassword takes mu_, so a refused request
  // costs the derivation too.
  return StorePassword(req.service_name(), req.id(), HashPassword(req.new_password()), req.allow_overwrite());
}

Err Realm::StorePassword(const std::string& service, const std::string& id, PasswordHash hash,
                         bool allow_overwrite) {
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    AccountRecord* a = AccountInServiceLocked(service, id);
    if (a == nullptr) return Error("shared.account.not_found", "account not found", {{"id", id}});
    // Remembered for after the lock: a first password leaves existing tokens alone, while a
    // replaced one revokes them.
    replaced = !a->password.empty();
    if (replaced && !allow_overwrite)
      return Error("shared.resource.state_invalid", "the account has a password");
    a->password = std::move(hash);
    a->updated_at = clock_.Now().Unix();
  }
  // The empty service name means all services, since the password belongs to the account and not
  // to one membership. It runs outside the block because the callee takes mu_.
  if (replaced) RevokeAccountTokens(id, {});
  return {};
}

Err Realm::EmailUpdate(const ::iam::Account::UpdateEmail& req) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    // With validation skipped, an empty address is allowed and removes the e-mail. Otherwise the
    // code must have been sent to the new address, not to the old one.
    if (!req.skip_email_validation()) {
      if (req.email().empty()) {
        return Error("shared.request.required_field_missing", "e-mail is empty", {{"field", "email"}});
      }
      if (Err e = UseCodeLocked(req.email(), req.email_code())) return e;
    }
    a.email = req.email();
    return Err();
  });
}

Err Realm::PhoneUpdate(const ::iam::Account::UpdatePhone& req) {
  return ChangeAccount(req.service_name(), req.id(), [&](AccountRecord& a) {
    if (!req.skip_phone_validation()) {
      if (req.phone().number().empty()) {
        return Error("shared.request.required_field_missing", "phone number is empty", {{"field", "number"}});
      }
      // The same key that PhoneCodeSend used, built from the new number. Spending the code comes
      // before the assignments, so a failure leaves the old phone in place.
      std::string target = PhoneTarget(req.phone().country_code(), req.phone().number());
      if (Err e = UseCodeLocked(target, req.phone_code())) return e;
    }
    // Clearing the number clears the country code too; a leftover one would still match a List
    // request that filters by country code alone.
    a.phone_country_code = req.phone().number().empty() ? std::string() : req.phone().country_code();
    a.phone_number = req.phone().number();
    return Err();
  });
}

// An empty `service` selects the tokens of every service. Call it without holding mu_, which is
// taken here for the search.
void Realm::RevokeAccountTokens(const std::string& account_id, const std::string& service) {
  std::vector<std::string> jtis;
  {
    std::lock_guard lock(mu_);
    for (const auto& [jti, rec] : access_) {
      // Access tokens are only collected here, leaving out those already revoked, and are handed
      // to RevokeIds once the lock is released.
      if (rec.account_id == account_id && !rec.revoked && (service.empty() || rec.service == service)) {
        jtis.push_back(jti);
      }
    }
    for (auto& [_, r] : refresh_) {
      // Refresh tokens are marked spent in the same locked section, so both kinds are picked from
      // one state of the realm.
      if (r.account_id == account_id && (service.empty() || r.service == service)) r.spent = true;
    }
  }
  RevokeIds(jtis);
}

// Binds each account call to its method on the realm. The handlers keep a reference to `r`, so the
// realm must live as long as the service can still call them. Where the reply pointer has no name,
// the call reports only success or an error.
void ServeAccountCalls(IamService& s, Realm& r) {
  using A = ::iam::Account;
  s.Serve<Call::AccountPhoneCodeSend>([&r](const auto& req, auto* rep) { return r.PhoneCodeSend(req, rep); });
  s.Serve<Call::AccountEmailCodeSend>([&r](const auto& req, auto* rep) { return r.EmailCodeSend(req, rep); });
  s.Serve<Call::AccountCreateNormal>([&r](const auto& req, auto* rep) { return r.CreateNormal(req, rep); });
  // One handler serves both calls for special accounts, which thus get a definite error whatever
  // the request contains.
  auto not_supported = [&r](const auto&, auto*) {
    return r.Error("shared.request.not_supported", "the stand-in does not make special accounts");
  };
  s.Serve<Call::AccountCreateSpecial>(not_supported);
  s.Serve<Call::AccountCreateModify>(not_supported);
  s.Serve<Call::AccountAddToService>([&r](const A::Id& req, auto*) { return r.AddToService(req); });
  s.Serve<Call::AccountDelete>([&r](const A::Id& req, auto*) { return r.Delete(req); });
  s.Serve<Call::AccountExists>([&r](const auto& req, auto* rep) { return r.Exists(req, rep); });
  s.Serve<Call::AccountGet>([&r](const auto& req, auto* rep) { return r.Get(req, rep); });
  s.Serve<Call::AccountList>([&r](const auto& req, auto* rep) { return r.List(req, rep); });
  s.Serve<Call::AccountListByIDs>([&r](const auto& req, auto* rep) { return r.ListByIDs(req, rep); });
  s.Serve<Call::AccountRename>([&r](const auto& req, auto*) { return r.Rename(req); });
  s.Serve<Call::AccountPhoneUpdate>([&r](const auto& req, auto*) { return r.PhoneUpdate(req); });
  s.Serve<Call::AccountEmailUpdate>([&r](const auto& req, auto*) { return r.EmailUpdate(req); });
  s.Serve<Call::AccountLdapInfoUpdate>([&r](const auto& req, auto*) { return r.LdapInfoUpdate(req); });
  s.Serve<Call::AccountMetadataUpdate>([&r](const auto& req, auto*) { return r.MetadataUpdate(req); });
  s.Serve<Call::AccountPasswordSet>([&r](const auto& req, auto*) { return r.PasswordSet(req); });
  s.Serve<Call::AccountWeChatUpdate>([&r](const auto& req, auto*) { return r.WeChatUpdate(req); });
  s.Serve<Call::AccountAppleUpdate>([&r](const auto& req, auto*) { return r.AppleUpdate(req); });
  s.Serve<Call::AccountGoogleUpdate>([&r](const auto& req, auto*) { return r.GoogleUpdate(req); });
  s.Serve<Call::AccountPasskeyBindChallengeGet>(
      [&r](const auto& req, auto* rep) { return r.PasskeyChallenge(req, rep); });
  s.Serve<Call::AccountPasskeyBind>([&r](const auto& req, auto*) { return r.PasskeyBind(req); });
  s.Serve<Call::AccountPasskeyUnbind>([&r](const auto& req, auto*) { return r.PasskeyUnbind(req); });
  s.Serve<Call::AccountPasskeyUnbindAll>([&r](const A::Id& req, auto*) { return r.PasskeyUnbindAll(req); });
  s.Serve<Call::AccountPasswordFlowInit>([&r](const auto& req, auto* rep) { return r.FlowInit(req, rep); });
  s.Serve<Call::AccountPasswordFlowSendCode>(
      [&r](const auto& req, auto* rep) { return r.FlowSendCode(req, rep); });
  s.Serve<Call::AccountPasswordFlowVerify>(
      [&r](const auto& req, auto* rep) { return r.FlowVerify(req, rep); });
  s.Serve<Call::AccountPasswordFlowComplete>([&r](const auto& req, auto*) { return r.FlowComplete(req); });
  s.Serve<Call::AccountPasswordFlowInspect>(
      [&r](const auto& req, auto* rep) { return r.FlowInspect(req, rep); });
}

}  // namespace zerra::testing::iam_standin
