// What the IAM stand-in keeps: services, accounts, signing keys, issued tokens
// and the values of the client-information handshake. Every method may be called
// from any thread; each holds the one lock only briefly (tokens are signed and
// verified outside it).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "modules/errors/errors.h"
#include "proto/iam.pb.h"
#include "testing/iam/keys.h"

namespace zerra::testing::iam_standin {

inline constexpr char kErrorService[] = "iam-standin";

struct Handshake {
  std::string version = "v26.10.0";
  bool rename_enabled = false;
  int phone_support_type = 1;  // any number, so that refusals can be tested
  std::vector<std::string> phone_support_list{};
};

struct ServiceSeed {
  std::string name{};
  bool force_mfa = false;
  std::vector<::iam::Authentication::CredentialMethod> login_methods{};
};

struct AccountSeed {
  std::string username{};
  std::string password{};  // not kept in the clear
  std::string email{};
  std::string phone_country_code{};
  std::string phone_number{};
  std::string totp_secret{};
  bool mfa_enabled = false;
  std::vector<std::string> services{};
  int64_t account_type = 0;  // 0 normal, 1 maintainer
};

struct Seed {
  std::vector<ServiceSeed> services{};
  std::vector<AccountSeed> accounts{};
};

// A password as PBKDF2-HMAC-SHA256 of a random salt; empty: none.
struct PasswordHash {
  std::string salt{};
  std::string hash{};
  int iterations = 0;
  bool empty() const { return hash.empty(); }
};
// Whether `password` hashes to `h` (never for an empty hash).
bool PasswordMatches(const PasswordHash& h, const std::string& password);

struct AccountRecord {
  std::string id{};  // uuid text
  std::string username{};
  std::set<std::string> services{};
  int64_t account_type = 0;
  bool mfa_enabled = false;
  std::string email{};
  std::string phone_country_code{};
  std::string phone_number{};
  std::string totp_secret{};          // base32
  std::string pending_totp_secret{};  // made by TotpBind, bound by TotpBindConfirm
  uint64_t seq = 0;                   // creation order
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool username_modified = false;
  std::string metadata{};
  std::optional<::iam::Account::LdapInfo> ldap_info{};
  PasswordHash password{};
  std::optional<::iam::Account::WeChat> wechat{};
  std::optional<::iam::Account::Apple> apple{};
  std::optional<::iam::Account::Google> google{};
  std::vector<::iam::Account::Passkey> passkeys{};
  // Keyed by a key of their own ("device-1", ...), never by the device's id.
  std::vector<std::pair<std::string, ::iam::Device>> devices{};
};

// A group of accounts, named per service.
struct GroupRecord {
  std::string service{};
  std::string name{};
  uint64_t seq = 0;  // creation order
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::string metadata{};
  std::optional<::iam::Group::LdapInfo> ldap_info{};
  std::vector<std::string> members{};  // account ids, join order
  std::vector<std::string> grants{};   // access rule names, grant order
};

// An access rule, named per service.
struct AccessRule {
  std::string service{};
  std::string name{};
  uint64_t seq = 0;  // creation order
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::string scope{};
  std::string operation{};
  std::optional<::iam::Access::Time> time{};  // as received
};

// One verification code sent to a target (an e-mail address, or "country-code number").
struct SentCode {
  std::string code{};
  Time sent{};
  Time expires{};
  bool used = false;
};

// A password-reset flow, kept under the SHA-256 of its token.
struct PasswordFlow {
  std::string service{};
  std::string account_id{};
  std::vector<::iam::Account::PasswordFlowMethod> methods{};
  ::iam::Account::PasswordVerifyMethod pending = ::iam::Account::PVM_UNSPECIFIED;
  bool verified = false;
  Time expires{};
  int attempts_left = 0;
};

// A login flow, kept under the SHA-256 of its current token.
struct LoginFlow {
  using Auth = ::iam::Authentication;
  std::string service{};
  Auth::CredentialMethod method = Auth::CREDENTIAL_METHOD_UNSPECIFIED;
  Auth::FlowState state = Auth::FLOW_STATE_UNSPECIFIED;
  std::string username{};  // the identifier the flow was started with
  std::string email{};
  ::iam::Account::Phone phone{};
  ::iam::Device::Info device{};
  std::string device_id{};  // once the credential passed
  std::string user_claims{};
  std::chrono::milliseconds access_lifetime{0};
  std::chrono::milliseconds refresh_lifetime{0};
  bool create_if_not_exist = false;
  std::string account_id{};  // once the credential passed
  bool account_created = false;
  std::string challenge{};  // passkey
  Auth::MfaMethod mfa_method = Auth::MFA_METHOD_UNSPECIFIED;  // the factor challenged or being set up
  std::string mfa_target{};                                   // where its codes went
  std::string setup_secret{};                                 // TOTP being set up
  ::iam::Account::Phone setup_phone{};                        // phone being set up
  std::vector<Auth::MfaMethodInfo> mfa_methods{};
  Time expires{};
  int attempts_left = 0;
};

// Contact details masked: "a***@example.org", "138****0000" (short numbers keep their last two digits).
std::string MaskEmail(const std::string& email);
std::string MaskNumber(const std::string& number);

// What a token pair is issued for. Zero lifetimes take the defaults (60 min, 720 min).
struct TokenGrant {
  std::string service{};
  std::string account_id{};
  std::string device_id{};
  std::string user_claims{};
  bool mfa_verified = false;
  std::chrono::milliseconds access_lifetime{0};
  std::chrono::milliseconds refresh_lifetime{0};
};

struct TokenPair {
  std::string access_token{};
  std::string refresh_token{};
};

class Realm {
 public:
  // `clock` must outlive the realm.
  explicit Realm(Clock& clock);

  // Makes the error records of the stand-in: code, meta, a reason, chain
  // ["iam-standin"], a new trace id.
  Err Error(std::string code, std::string reason = {}, std::map<std::string, std::string> meta = {}) const;

  // Called (outside the lock) with the access tokens of each revocation.
  void OnRevoke(std::function<void(std::vector<std::string>)> push);

  // ---- keys ----
  void SetSigningKey(SigningKey key);
  // A new key (kid standin-2, standin-3, ...) signs from now on; the old ones are
  // kept for verification unless retired. Returns the new key id.
  Result<std::string> RotateKey(bool retire_old);
  // Served instead of the real key set while set; nullopt restores it.
  void SetKeySetText(std::optional<std::string> text);
  std::string KeySetText() const;
  std::shared_ptr<const KeyRing> Keys() const;

  // ---- handshake and services ----
  void SetHandshake(Handshake h);
  ::iam::ClientInfo FirstClientInfo() const;
  void AddService(ServiceSeed s);  // replaces a service of that name in place
  Err SetServiceMfa(const std::string& name, bool force_mfa);
  std::vector<ServiceSeed> Services() const;
  std::optional<ServiceSeed> FindService(const std::string& name) const;

  // ---- accounts ----
  Result<std::string> AddAccount(const AccountSeed& seed);  // the new account's id
  std::optional<AccountRecord> FindAccount(const std::string& id) const;
  std::optional<std::string> FindAccountByName(const std::string& username) const;  // the id
  // Adds a login device to an account; returns the device's key in the account's map.
  Result<std::string> AddDevice(const std::string& account_id, const ::iam::Device& device);

  // ---- account calls ----
  Err SendCode(const std::string& service, const std::string& target, bool when_exists_only, bool exists,
               ::iam::Code* reply);
  Err PhoneCodeSend(const ::iam::Account::PhoneValidate& req, ::iam::Code* reply);
  Err EmailCodeSend(const ::iam::Account::EmailValidate& req, ::iam::Code* reply);
  Err CreateNormal(const ::iam::Account::CreateNormal& req, ::iam::Account* reply);
  Err Get(const ::iam::Account::GetReq& req, ::iam::Account* reply) const;
  Err List(const ::iam::Account::ListReq& req, ::iam::Accounts* reply) const;
  Err ListByIDs(const ::iam::Account::ListByIDsReq& req, ::iam::Accounts* reply) const;
  Err Exists(const ::iam::Account::Id& req, ::iam::Exist* reply) const;
  Err AddToService(const ::iam::Account::Id& req);
  Err Delete(const ::iam::Account::Id& req);
  Err Rename(const ::iam::Account::Rename& req);
  Err MetadataUpdate(const ::iam::Account::UpdateMetadata& req);
  Err LdapInfoUpdate(const ::iam::Account::LdapInfoUpdate& req);
  Err PasswordSet(const ::iam::Account::SetPassword& req);
  Err EmailUpdate(const ::iam::Account::UpdateEmail& req);
  Err PhoneUpdate(const ::iam::Account::UpdatePhone& req);
  // WeChat, Apple, Google: empty values remove the binding, "test:<subject>" binds a test identity.
  Err WeChatUpdate(const ::iam::Account::UpdateWeChat& req);
  Err AppleUpdate(const ::iam::Account::UpdateApple& req);
  Err GoogleUpdate(const ::iam::Account::UpdateGoogle& req);

  // ---- passkeys ----
  Err PasskeyChallenge(const ::iam::PasskeyChallengeReq& req, ::iam::PasskeyChallenge* reply);
  Err PasskeyBind(const ::iam::PasskeyRequest& req);
  Err PasskeyUnbind(const ::iam::PasskeyUnbind& req);
  Err PasskeyUnbindAll(const ::iam::Account::Id& req);

  // ---- password reset ----
  Err FlowInit(const ::iam::Account::PasswordFlowInit& req, ::iam::Account::PasswordFlowInitResult* reply);
  Err FlowSendCode(const ::iam::Account::PasswordFlowSendCode& req,
                   ::iam::Account::PasswordFlowSendCodeResult* reply);
  Err FlowVerify(const ::iam::Account::PasswordFlowVerify& req, ::iam::Account::PasswordFlowState* reply);
  Err FlowComplete(const ::iam::Account::PasswordFlowComplete& req);
  Err FlowInspect(const ::iam::Account::PasswordFlowInspect& req,
                  ::iam::Account::PasswordFlowInspectResult* reply);

  // ---- login (login.cpp) ----
  Err LoginMethods(const ::iam::Service::Name& req, ::iam::Authentication::LoginMethods* reply) const;
  Err AuthFlowInit(const ::iam::Authentication::FlowInitReq& req, ::iam::Authentication::FlowInitResult* reply);
  Err AuthFlowGetChallenge(const ::iam::Authentication::FlowGetChallengeReq& req,
                           ::iam::Authentication::FlowGetChallengeRes* reply);
  Err AuthFlowVerify(const ::iam::Authentication::FlowVerifyReq& req, ::iam::Authentication::LoginResult* reply);
  Err AuthFlowMfaVerify(const ::iam::Authentication::FlowMfaVerifyReq& req,
                        ::iam::Authentication::LoginResult* reply);
  Err AuthFlowMfaSetupInitiate(const ::iam::Authentication::FlowMfaSetupInitiateReq& req,
                               ::iam::Authentication::FlowMfaSetupInitiateRes* reply);
  Err AuthFlowMfaSetupConfirm(const ::iam::Authentication::FlowMfaSetupConfirmReq& req,
                              ::iam::Authentication::LoginResult* reply);
  Err AuthFlowResume(const ::iam::Authentication::FlowResumeReq& req, ::iam::Authentication::LoginResult* reply);
  Err AuthFlowInspect(const ::iam::Authentication::FlowInspectReq& req,
                      ::iam::Authentication::FlowInspectResult* reply);
  Err Logout(const ::iam::Authentication::Logout& req);
  Err AppleRedirectUrl(const ::iam::Authentication::AppleRedirectUrlReq& req,
                       ::iam::Authentication::AppleRedirectUrlRes* reply) const;
  // A whole password login (TOTP answered when asked) of a seeded account.
  Result<TokenPair> PasswordLogin(const std::string& service, const std::string& username,
                                  const std::string& password);

  // ---- groups, memberships, access rules (groups.cpp) ----
  Err GroupCreate(const ::iam::Group::Create& req, ::iam::Group::Created* reply);
  Err GroupDelete(const ::iam::Group::Name& req);
  Err GroupExists(const ::iam::Group::Name& req, ::iam::Exist* reply) const;
  Err GroupRename(const ::iam::Group::Rename& req);
  Err GroupLdapInfoUpdate(const ::iam::Group::LdapUpdate& req);
  Err GroupMetadataUpdate(const ::iam::Group::GroupMetadata& req);
  Err GroupGet(const ::iam::Group::Name& req, ::iam::Group* reply) const;
  Err GroupList(const ::iam::Service& req, ::iam::Groups* reply) const;
  Err GroupMemberList(const ::iam::Group::Name& req, ::iam::Accounts* reply) const;
  Err JoinGroup(const ::iam::Group::NameAndAccounts& req);
  Err LeaveGroup(const ::iam::Group::NameAndAccounts& req);
  Err AccountGroupList(const ::iam::Group::ListGroup& req, ::iam::Groups* reply) const;
  Err AccessCreate(const ::iam::Access::Create& req);
  Err AccessUpdate(const ::iam::Access::Create& req);
  Err AccessDelete(const ::iam::Access::Name& req);
  Err AccessExists(const ::iam::Access::Name& req, ::iam::Exist* reply) const;
  Err AccessList(const ::iam::Service& req, ::iam::Accesses* reply) const;
  Err GrantToGroup(const ::iam::Access::AccessAndGroup& req);
  Err RevokeFromGroup(const ::iam::Access::AccessAndGroup& req);
  Err GroupAccessList(const ::iam::Group::Name& req, ::iam::Accesses* reply) const;
  Err AccountAccessList(const ::iam::Access::ServiceAndAccount& req, ::iam::AccountAccesses* reply) const;

  // ---- devices, MFA, TOTP (groups.cpp) ----
  Err DeviceInfoUpdate(const ::iam::Device::UpdateInfo& req);
  // Removes the device and revokes (and pushes) its tokens.
  Err DeviceDelete(const ::iam::Device::Id& req);
  Err SetMfa(const ::iam::Account::Id& req, bool enabled);
  Err TotpBind(const ::iam::Authentication::TotpBindReq& req, ::iam::Authentication::TotpBind* reply);
  Err TotpBindConfirm(const ::iam::Authentication::TotpBindConfirm& req);
  Err TotpUnbind(const ::iam::Authentication::TotpBindReq& req);
  // The current code of the account's pending TOTP secret, else of its bound one.
  Result<std::string> TotpNow(const std::string& account_id) const;
  void SetTotpIssuer(std::string issuer);

  // ---- codes and passwords ----
  std::vector<SentCode> Outbox(const std::string& target) const;
  void SetCodeCooldown(std::chrono::seconds d);
  void SetCodeLifetime(std::chrono::seconds d);
  void SetPasswordIterations(int n);
  void SetFlowLifetime(std::chrono::seconds d);
  void SetFlowAttempts(int n);
  // Bounds of what unauthenticated callers can make the stand-in keep: flows of
  // each kind alive at once, and the bytes of one login start.
  void SetFlowLimits(size_t live_flows, size_t login_request_bytes);
  static std::string PhoneTarget(const std::string& country_code, const std::string& number);

  Err ApplySeed(const Seed& seed);

  // ---- tokens ----
  Result<TokenPair> Issue(const TokenGrant& grant);
  Err Verify(const ::iam::Authentication::TokenVerify& req, ::iam::Authentication::TokenVerifyResult* reply);
  Err Refresh(const ::iam::Authentication::TokenRefresh& req, ::iam::Authentication::TokenSet* reply);
  Err Revoke(const ::iam::Authentication::TokenRevoke& req);
  // Revokes the given token ids and pushes their tokens in one message.
  void RevokeIds(const std::vector<std::string>& jtis);

  Clock& clock() const { return clock_; }

 private:
  struct AccessRecord {
    std::string token;
    std::string service;
    std::string account_id;
    bool revoked = false;
    std::string device_id{};
  };
  struct RefreshRecord {
    std::string service;
    std::string account_id;
    std::string device_id;
    std::string access_jti;
    bool mfa_verified = false;
    Time expires;
    std::chrono::milliseconds lifetime{0};
    bool spent = false;
  };
  // The verified claims of an access token for `service`, or the refusal.
  // `check_expiry` false accepts an expired token (for the refresh).
  // The account `id` when it belongs to `service`; the lock is held.
  AccountRecord* AccountInServiceLocked(const std::string& service, const std::string& id);
  const AccountRecord* AccountInServiceLocked(const std::string& service, const std::string& id) const;
  // Runs `change` on the account `id` of `service` under the lock and stamps the change.
  Err ChangeAccount(const std::string& service, const std::string& id,
                    const std::function<Err(AccountRecord&)>& change);
  // The wire account, its groups in `service` included; the lock is held.
  ::iam::Account ToWireLocked(const AccountRecord& a, const std::string& service) const;
  static ::iam::Account ToWire(const AccountRecord& a);  // without groups
  using NameKey = std::pair<std::string, std::string>;   // service, name
  Result<GroupRecord*> GroupLocked(const std::string& service, const std::string& name);
  Result<const GroupRecord*> GroupLocked(const std::string& service, const std::string& name) const;
  // The groups of `service` (all: empty) that hold the account, in creation order; the lock is held.
  std::vector<const GroupRecord*> GroupsOfLocked(const std::string& service,
                                                 const std::string& account_id) const;
  ::iam::Group GroupToWireLocked(const GroupRecord& g) const;
  // Runs `change` on the group under the lock and stamps the change.
  Err ChangeGroup(const std::string& service, const std::string& name,
                  const std::function<void(GroupRecord&)>& change);
  Err AccessChange(const ::iam::Access::AccessAndGroup& req, bool grant);
  // The first non-empty of id, user name, phone (both texts), e-mail, in `service`; the lock is held.
  const AccountRecord* LookUpLocked(const std::string& service, const std::string& id,
                                    const std::string& username, const ::iam::Account::Phone& phone,
                                    const std::string& email) const;
  // Takes a good, unused, unexpired code for `target`; the lock is held.
  Err UseCodeLocked(const std::string& target, const std::string& code);
  PasswordHash HashPassword(const std::string& password) const;
  // The live (known, unexpired, not exhausted) flow of `token` in `service`; the lock is held.
  Result<PasswordFlow*> LiveFlowLocked(const std::string& service, const std::string& token);
  // Sets a password and revokes (and pushes) the account's tokens when it replaced one.
  Err StorePassword(const std::string& service, const std::string& id, PasswordHash hash,
                    bool allow_overwrite);
  // Revokes (and pushes) the tokens of an account, in one service or (empty) all.
  void RevokeAccountTokens(const std::string& account_id, const std::string& service);
  // The live flow of `token` in `service`, in one of `states`; the lock is held.
  Result<LoginFlow*> LoginFlowLocked(const std::string& service, const std::string& token,
                                     std::initializer_list<::iam::Authentication::FlowState> states);
  // Moves the flow past its credential: to MFA (under a new token) or to the end.
  Err AdvanceLogin(const std::string& old_token, ::iam::Authentication::LoginResult* reply);
  // When the account needs a second factor, keeps `f` in state 2 or 3 under a new token and answers it.
  bool ToMfaLocked(LoginFlow& f, const AccountRecord& a, ::iam::Authentication::LoginResult* reply);
  // The id of the account's device with `info`, registered when new; the lock is held.
  std::string DeviceIdLocked(AccountRecord& a, const ::iam::Device::Info& info);
  // A new account of `service` made by a login; returns its id. The lock is held.
  std::string CreateLoginAccountLocked(const std::string& service, AccountRecord a);
  // Whether `code` is a current code of `secret` not accepted for the account before; the lock is held.
  bool TotpAcceptLocked(const std::string& account_id, const std::string& secret, const std::string& code);
  // Issues the flow's tokens and answers the account; the flow is gone.
  Err FinishLogin(const LoginFlow& flow, bool mfa_verified, ::iam::Authentication::LoginResult* reply);
  // Keeps `flow` under a new token and answers it.
  std::string StoreLoginFlowLocked(LoginFlow flow);
  // Revokes (and pushes) a device's access tokens, in one service or (empty) all, and spends its refresh tokens.
  void RevokeDeviceTokens(const std::string& account_id, const std::string& device_id, const std::string& service);
  Result<json::Value> CheckAccess(const std::string& service, const std::string& token, bool check_expiry);
  Err CheckService(const std::string& service) const;
  const ServiceSeed* FindServiceLocked(const std::string& name) const;

  Clock& clock_;
  std::shared_ptr<errors::Instance> errors_;
  std::function<void(std::vector<std::string>)> push_;

  mutable std::mutex mu_;
  std::shared_ptr<const KeyRing> keys_;  // replaced, never changed in place
  int next_kid_ = 2;
  std::optional<std::string> key_set_text_;
  Handshake handshake_;
  std::vector<ServiceSeed> services_;
  std::map<std::string, AccountRecord> accounts_;  // by id
  std::map<std::string, std::string> usernames_;   // user name -> id
  std::map<std::string, AccessRecord> access_;     // by jti
  std::map<std::string, RefreshRecord> refresh_;   // by SHA-256 of the token, hex
  uint64_t next_seq_ = 1;
  int next_device_ = 1;
  std::map<std::string, std::vector<SentCode>> outbox_;  // by target
  std::chrono::seconds code_cooldown_{60};
  std::chrono::seconds code_lifetime_{600};
  std::map<std::string, PasswordFlow> flows_;  // by SHA-256 of the token, hex
  std::chrono::seconds flow_lifetime_{600};
  int flow_attempts_ = 5;
  size_t max_live_flows_ = 1000;
  size_t max_login_request_bytes_ = 16 << 10;
  std::map<std::string, LoginFlow> login_flows_;  // by SHA-256 of the token, hex
  std::map<std::string, std::map<std::string, Time>> totp_spent_;  // account -> accepted code -> until
  std::map<NameKey, GroupRecord> groups_;
  std::map<NameKey, AccessRule> rules_;
  uint64_t next_group_seq_ = 1;
  std::string totp_issuer_ = "iam-standin";
  std::atomic<int> password_iterations_{100000};  // read outside the lock
};

}  // namespace zerra::testing::iam_standin
