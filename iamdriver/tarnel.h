// The IAM client: one connection to the IAM server, the version handshake on the
// client-information stream, and the two tasks that keep its state current (the
// stream watcher, which reconnects and applies revoked tokens, and the token
// sweeper, which drops expired entries of the verified-token cache).
//
//   auto iam = iamdriver::NewInstance("127.0.0.1", 50426, &tls);
//   if (!iam) return iam.error();          // an errors::Error record or a plain text
//   (*iam)->SupportedServices();
//
// The driver logs nothing; every failure of a call is the IAM server's error record
// with "qv.drivers.tarnel.iam" at the end of its chain.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "iamdriver/client.h"
#include "iamdriver/common.h"
#include "iamdriver/structs/account.h"
#include "iamdriver/structs/client_info.h"
#include "iamdriver/structs/group.h"
#include "iamdriver/structs/login.h"
#include "iamdriver/structs/tls.h"
#include "iamdriver/token.h"
#include "modules/errors/errors.h"
#include "proto/iam.grpc.pb.h"
#include "service-api/common/http.h"

namespace zerra::iamdriver {

using structs::PhoneCountryCodeMode;
using structs::PhoneCountryCodeModeAll;
using structs::PhoneCountryCodeModeExclude;
using structs::PhoneCountryCodeModeInclude;

// The tuning of one Instance. NewInstance starts from these defaults.
struct options {
  Duration keySetUpdateInterval = std::chrono::hours(1);     // age after which the key set is fetched again
  Duration keepaliveTime = std::chrono::seconds(10);         // transport ping after this much inactivity
  Duration keepaliveTimeout = std::chrono::seconds(3);       // wait for the ping's answer
  Duration tokenCleanupInterval = std::chrono::seconds(10);  // period of the token sweeper
  Duration reconnectInitDelay = std::chrono::seconds(1);     // first back-off of the stream watcher
  Duration reconnectMaxDelay = std::chrono::seconds(60);     // largest back-off

  // Deadline of every unary call and bound of the wait for the stream's first
  // message, so a server that accepts connections but never answers cannot hang
  // its callers; not positive: none.
  Duration callTimeout = std::chrono::seconds(30);
  // The clock of the back-off, the sweeper and token expiry (gRPC deadlines and
  // keepalive run on the real clock).
  Clock* clock = &Clock::Real();
  // The trusted roots when TLS is on and no CA block is given.
  std::string systemRootsFile = "/etc/ssl/certs/ca-certificates.crt";
  // A token whose key id the key set lacks makes one fetch of the key set at most
  // this often (a rotated key is known at once; made-up ids cannot drive fetches).
  Duration unknownKeyRefetchInterval = std::chrono::seconds(60);
};

using Option = std::function<void(options&)>;

Option WithKeySetUpdateInterval(Duration d);
Option WithKeepalive(Duration time, Duration timeout);
// Periods that are not positive take their defaults; a largest delay below the
// first becomes the first.
Option WithTokenCleanupInterval(Duration d);
Option WithReconnectDelays(Duration init, Duration max);
Option WithCallTimeout(Duration d);
Option WithClock(Clock& clock);
Option WithSystemRootsFile(std::string path);
Option WithUnknownKeyRefetchInterval(Duration d);

// Transport credentials, and the name to verify the server's certificate against
// (empty: the target's host).
struct Credentials {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::string serverName;
};

// Plaintext when neither switch is on, else TLS that always verifies the server's
// chain and name, with a client certificate under mutual TLS. The PEM blocks are
// read and checked here, so a bad one fails with a clear text. Errors are plain
// texts and never quote key or certificate bytes.
Result<Credentials> getCredentials(const structs::TLSConfig& tlsConfig,
                                   const std::string& systemRootsFile = options{}.systemRootsFile);

class Instance;
using InstancePtr = std::unique_ptr<Instance>;

// Connects to host:port, checks the server's version and starts both tasks. An
// absent `tlsConfig` fails with "tlsConfig is nil"; credential errors are plain
// texts, later failures "shared.*" records.
Result<InstancePtr> NewInstance(const std::string& host, uint16_t port, const structs::TLSConfig* tlsConfig,
                                const std::vector<Option>& opts = {});

class Instance final : public Client {
 public:
  ~Instance() override;  // runs Close: no task is left behind
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Ends both tasks, the stream and every call in flight; every later call fails.
  // A second Close answers an error.
  Err Close();

  // Fixed at the handshake.
  bool RenameEnabled() const override { return renameEnabled_; }
  structs::CountryCodes CountryCodes() const override { return {countryCodeMode_, countryCodes_}; }
  // The services of the last handshake, in its order; empty while reconnecting.
  std::vector<std::string> SupportedServices() const;
  // Whether the service forces multi-factor authentication; false for one not known.
  bool MfaEnforced(const std::string& serviceName) const override;

  // Makes one unary call with a fresh context registered for Close and the call
  // deadline; a failure is the mapped record, through wrapError.
  template <class Req, class Rep>
  Result<Rep> invoke(grpc::Status (::iam::Iam::Stub::*call)(grpc::ClientContext*, const Req&, Rep*),
                     const Req& request) {
    CallContext ctx(calls_, opts_.callTimeout);
    Rep reply;
    grpc::Status status = (client_.get()->*call)(ctx.get(), request, &reply);
    if (!status.ok()) return Fail(wrapError(handleGrpcError(status)));
    return reply;
  }

  // A failed call's status as an error record: the status message is read as the
  // JSON form of a record and adopted, anything else becomes "shared.system.internal"
  // with the message as reason. The status code is not looked at.
  Err handleGrpcError(const grpc::Status& status);
  // The record of `err` adopted by the driver's error instance; nothing for nothing.
  Err wrapError(const Err& err);

  // ---- tokens (token.cpp) ----

  // Checks the token's signature and times against the server's key set, then
  // asks the server once per token and service whether MFA is still needed; a
  // positive answer is cached until the token expires, is revoked or the stream
  // breaks. MfaNeeded is a result, not an error.
  Result<structs::VerifiedToken> TokenVerify(const std::string& serviceName,
                                             const std::string& accessToken) override;
  // A new token pair; the lifetime goes out in whole milliseconds. The cache is not touched.
  Result<structs::TokenSet> TokenRefresh(const std::string& serviceName, const std::string& userClaims,
                                         const std::optional<structs::TokenSet>& tokenSet,
                                         Duration durationAccess) override;
  // The server revokes the token; the cache keeps it until the server's push.
  Err TokenRevoke(const std::string& serviceName, const std::string& accessToken) override;
  // The key set text as the server sent it.
  Result<std::string> JWKSGet() override;
  // The claims of a token whose signature and times are good.
  Result<UserClaims> parseToken(const std::string& tokenString);

  // ---- accounts (account.cpp) ----
  // Each is one call; arguments go out unchecked and the server decides. Optional
  // records are passed by pointer, null for none. A failure is the server's record.

  Result<structs::CodeSent> AccountPhoneCodeSend(const std::string& serviceName,
                                                 const std::string& countryCode, const std::string& number,
                                                 bool sendWhenExistOnly) override;
  Result<structs::CodeSent> AccountEmailCodeSend(const std::string& serviceName, const std::string& email,
                                                 bool sendWhenExistOnly) override;
  Result<structs::Account> AccountCreateNormal(const std::string& serviceName, const std::string& username,
                                               const std::string& metadata,
                                               const structs::AccountLDAPInfo* ldapInfo,
                                               const std::string& password, const std::string& email,
                                               const std::string& emailCode, bool skipEmailValidation,
                                               const structs::Phone* phone, const std::string& phoneCode,
                                               bool skipPhoneValidation) override;
  // The account type and its key come before the service name.
  Result<structs::Account> AccountCreateSpecial(AccountType accountType, const std::string& specialKey,
                                                const std::string& serviceName, const std::string& username,
                                                const std::string& metadata,
                                                const structs::AccountLDAPInfo* ldapInfo,
                                                const std::string& password, const std::string& email,
                                                const std::string& emailCode, bool skipEmailValidation,
                                                const structs::Phone* phone, const std::string& phoneCode,
                                                bool skipPhoneValidation);
  Err AccountAddToService(const std::string& serviceName, const std::string& accountID) override;
  // The verified-token cache keeps the account's tokens until the server's push.
  Err AccountDelete(const std::string& serviceName, const std::string& accountID) override;
  Result<bool> AccountExists(const std::string& serviceName, const std::string& accountID) override;
  // Sends a phone even when both of its texts are empty.
  Result<structs::Account> AccountGet(const std::string& serviceName, const std::string& accountID,
                                      const std::string& username, const std::string& countryCode,
                                      const std::string& number, const std::string& email) override;
  Result<std::vector<structs::Account>> AccountList(const std::string& serviceName,
                                                    const std::string& username,
                                                    const std::string& countryCode, const std::string& number,
                                                    const std::string& email) override;
  Result<std::vector<structs::Account>> AccountListByIDs(const std::string& serviceName,
                                                         const std::vector<std::string>& accountIDs) override;
  Err AccountRename(const std::string& serviceName, const std::string& accountID,
                    const std::string& newUsername) override;
  // Empty values with the skip flag ask the server to remove a binding.
  Err AccountPhoneUpdate(const std::string& serviceName, const std::string& accountID,
                         const std::string& countryCode, const std::string& number,
                         const std::string& phoneCode, bool skipPhoneValidation) override;
  Err AccountEmailUpdate(const std::string& serviceName, const std::string& accountID,
                         const std::string& email, const std::string& emailCode,
                         bool skipEmailValidation) override;
  Err AccountWeChatUpdate(const std::string& serviceName, const std::string& accountID,
                          const std::string& weChatAppID, const std::string& weChatCode) override;
  Err AccountAppleUpdate(const std::string& serviceName, const std::string& accountID,
                         const std::string& appleIDToken) override;
  Err AccountGoogleUpdate(const std::string& serviceName, const std::string& accountID,
                          const std::string& googleIDToken) override;
  Err AccountLDAPInfoUpdate(const std::string& serviceName, const std::string& accountID,
                            const structs::AccountLDAPInfo* ldapInfo);
  Err AccountMetadataUpdate(const std::string& serviceName, const std::string& accountID,
                            const std::string& metadata) override;
  Err AccountPasswordSet(const std::string& serviceName, const std::string& accountID,
                         const std::string& newPassword, bool allowOverwrite) override;
  Result<structs::PasskeyChallenge> AccountPasskeyBindChallengeGet(const std::string& serviceName,
                                                                   const std::string& domain,
                                                                   const std::string& accountID) override;
  Err AccountPasskeyBind(const std::string& serviceName, const std::string& domain,
                         const std::string& accountID, const std::string& sessionID,
                         const std::string& deviceID, const std::string& data) override;
  Err AccountPasskeyUnbind(const std::string& serviceName, const std::string& accountID,
                           const std::string& passkeyID) override;
  Err AccountPasskeyUnbindAll(const std::string& serviceName, const std::string& accountID) override;
  // Sends a phone only when its country code or number is not empty.
  Result<structs::PasswordFlowStart> AccountPasswordFlowInit(
      const std::string& serviceName, const std::string& accountID, const std::string& username,
      const std::string& email, const std::string& countryCode, const std::string& number) override;
  Result<structs::CodeSent> AccountPasswordFlowSendCode(const std::string& serviceName,
                                                        const std::string& flowToken,
                                                        const structs::PasswordVerifyMethod& method) override;
  // Success is a passed verification: the server refuses a failed one with an error.
  Err AccountPasswordFlowVerify(const std::string& serviceName, const std::string& flowToken,
                                const std::string& code, const std::string& oldPassword) override;
  Err AccountPasswordFlowComplete(const std::string& serviceName, const std::string& flowToken,
                                  const std::string& newPassword) override;
  Result<structs::PasswordFlowInspectResult> AccountPasswordFlowInspect(const std::string& serviceName,
                                                                        const std::string& flowToken) override;

  // ---- access rules (access.cpp) ----
  // Each is one call; arguments go out unchecked and the server decides. A time
  // control is passed by pointer, null for none.

  Err AccessCreate(const std::string& serviceName, const std::string& name, const std::string& scope,
                   const std::string& operation, const tbrc::TimeControl* access) override;
  // Sends the same message as AccessCreate.
  Err AccessUpdate(const std::string& serviceName, const std::string& name, const std::string& scope,
                   const std::string& operation, const tbrc::TimeControl* access) override;
  Err AccessDelete(const std::string& serviceName, const std::string& name) override;
  // False together with the error when the call fails.
  Result<bool> AccessExists(const std::string& serviceName, const std::string& accessName) override;
  Result<std::vector<structs::Access>> AccessList(const std::string& serviceName) override;
  Result<std::map<std::string, std::vector<structs::Access>>> AccountAccessList(
      const std::string& serviceName, const std::string& accountID) override;
  Result<std::vector<structs::Access>> GroupAccessList(const std::string& serviceName,
                                                       const std::string& groupName) override;
  Err AccessGrantToGroup(const std::string& serviceName, const std::string& groupName,
                         const std::vector<std::string>& accesses) override;
  Err AccessRevokeFromGroup(const std::string& serviceName, const std::string& groupName,
                            const std::vector<std::string>& accesses) override;

  // ---- groups and memberships (group.cpp) ----

  // Answers the name the server reports for the new group; LDAP information goes
  // out only when given.
  Result<std::string> GroupCreate(const std::string& serviceName, const std::string& groupName,
                                  const std::string& prefix, const std::string& suffix,
                                  const std::string& metadata,
                                  const structs::GroupLDAPInfo* ldapInfo) override;
  Err GroupDelete(const std::string& serviceName, const std::string& groupName) override;
  // False together with the error when the call fails.
  Result<bool> GroupExists(const std::string& serviceName, const std::string& groupName) override;
  Err GroupRename(const std::string& serviceName, const std::string& oldName, const std::string& newName) override;
  Err GroupLDAPInfoUpdate(const std::string& serviceName, const std::string& groupName,
                          const structs::GroupLDAPInfo* ldapInfo);
  Err GroupMetadataUpdate(const std::string& serviceName, const std::string& groupName,
                          const std::string& metadata) override;
  Result<structs::Group> GroupGet(const std::string& serviceName, const std::string& groupName) override;
  Result<std::vector<structs::Group>> GroupList(const std::string& serviceName) override;
  Result<std::vector<structs::Account>> GroupMemberList(const std::string& serviceName,
                                                        const std::string& groupName) override;
  Err AccountJoinGroup(const std::string& serviceName, const std::string& groupName,
                       const std::vector<std::string>& accountIDs) override;
  Err AccountLeaveGroup(const std::string& serviceName, const std::string& groupName,
                        const std::vector<std::string>& accountIDs) override;
  Result<std::vector<structs::Group>> AccountGroupList(const std::string& serviceName,
                                                       const std::string& accountID) override;

  // ---- devices (device.cpp), MFA and TOTP (mfa.cpp) ----

  // Sends every field of `device`: read the device first to change only some.
  Err DeviceInfoUpdate(const std::string& serviceName, const std::string& accountID,
                       const structs::Device& device) override;
  // The verified-token cache keeps the device's tokens until the server's push.
  Err DeviceDelete(const std::string& serviceName, const std::string& accountID,
                   const std::string& deviceID) override;
  Err AccountEnableMFA(const std::string& serviceName, const std::string& accountID) override;
  Err AccountDisableMFA(const std::string& serviceName, const std::string& accountID) override;
  Result<structs::TotpSecret> TotpBind(const std::string& serviceName, const std::string& accountID) override;
  Err TotpBindConfirm(const std::string& serviceName, const std::string& accountID,
                      const std::string& code) override;
  Err TotpUnbind(const std::string& serviceName, const std::string& accountID) override;

  // ---- services (service.cpp) ----

  // Service name -> force-MFA flag. A successful call also replaces the MFA table
  // (a name listed twice keeps its later flag); a failed one leaves it alone.
  // SupportedServices is not touched.
  Result<std::map<std::string, bool>> ServiceList() override;
  // After a successful call the MFA table holds the flag for the service.
  Err ServiceMfaSet(const std::string& serviceName, bool mfaRequired) override;

  // ---- logins (authentication.cpp) and the Apple sign-in callback (apple.cpp) ----
  // Each is one call; arguments go out unchecked (an unknown method text as 0)
  // and the server decides. Optional records are passed by pointer, null for none.
  // A flow state the driver does not know reads as LoginFlowAuthenticated:
  // callers test the error first and then that tokens came.

  // The service's credential methods in the server's order, unknown ones left out.
  Result<std::vector<structs::CredentialMethod>> LoginMethods(const std::string& serviceName) override;
  // Lifetimes go out in whole milliseconds.
  Result<structs::AuthFlowStart> AuthFlowInit(const std::string& serviceName,
                                              const structs::DeviceInfo* device,
                                              const std::string& userClaims, Duration durationAccess,
                                              Duration durationRefresh, bool createIfNotExist,
                                              const structs::CredentialMethod& method,
                                              const std::string& username, const structs::Phone* phone,
                                              const std::string& email) override;
  Result<structs::AuthChallenge> AuthFlowGetChallenge(const std::string& serviceName,
                                                      const std::string& flowToken,
                                                      const structs::MfaType& mfaMethod,
                                                      const std::string& domain) override;
  // The WeChat request goes out only when its app id or code is not empty.
  Result<structs::LoginVerifyResult> AuthFlowVerify(
      const std::string& serviceName, const std::string& flowToken, const std::string& password,
      const std::string& code, const std::string& weChatAppID, const std::string& weChatCode,
      const std::string& appleIDToken, const std::string& googleIDToken, const std::string& data) override;
  Result<structs::LoginResult> AuthFlowResume(const std::string& serviceName,
                                              const std::string& accessToken) override;
  Result<structs::AuthFlowInspectResult> AuthFlowInspect(const std::string& serviceName,
                                                         const std::string& flowToken) override;
  Result<structs::MfaSetupStart> AuthFlowMfaSetupInitiate(const std::string& serviceName,
                                                          const std::string& flowToken,
                                                          const structs::MfaType& method,
                                                          const structs::Phone* phone,
                                                          const std::string& email) override;
  Result<structs::LoginResult> AuthFlowMfaSetupConfirm(const std::string& serviceName,
                                                       const std::string& inputFlowToken,
                                                       const std::string& code) override;
  Result<structs::LoginResult> AuthFlowMfaVerify(const std::string& serviceName,
                                                 const std::string& inputFlowToken,
                                                 const std::string& code) override;
  // Ends one device's login; the verified-token cache keeps its tokens until the server's push.
  Err Logout(const std::string& serviceName, const std::string& accountID,
             const std::string& deviceID) override;
  // Answers the browser coming back from an Apple sign-in: reads the form and the
  // sign-in state, asks the server where to go and redirects there. Refusals are
  // plain-text answers; nothing is logged.
  void AppleRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r) override;

  errors::Instance& errHandler() { return errHandler_; }
  const options& opts() const { return opts_; }

 private:
  friend Result<InstancePtr> newInstance(const std::string& host, uint16_t port, const Credentials& creds,
                                         const options& opts);
  friend class InstanceTestAccess;

  // ClientConnect with its first message received.
  struct Stream;
  using StreamPtr = std::unique_ptr<Stream>;
  using TokenCache = std::unordered_map<std::string, std::unordered_map<std::string, UserClaims>>;

  explicit Instance(const options& opts);

  // Opens ClientConnect and waits (at most callTimeout) for its first message.
  Result<StreamPtr> openStream();
  // Rename flag and phone codes, from the first handshake only.
  Err applyHandshake(const ::iam::ClientInfo& first);
  // The supported services and the MFA table, from each stream's first message.
  void applyServices(const ::iam::ClientInfo& first);
  void clearState();
  void revoke(const ::iam::ClientInfo& info);
  void sweep();
  void watch(std::stop_token stop, StreamPtr stream);
  void sweepEvery(std::stop_token stop);

  using KeySetPtr = std::shared_ptr<const jwks::JWKS>;
  // The key set, fetched when absent or due.
  Result<KeySetPtr> currentKeySet();
  // After a parse that did not know the token's key id with `used`: a fresher set,
  // fetched at most once per unknownKeyRefetchInterval; nullptr when none is allowed.
  KeySetPtr keySetForUnknownKey(const KeySetPtr& used);
  // Fetches and reads the key set, with `lock` (on keySetLock_) released meanwhile;
  // no other fetch may be in flight.
  Result<KeySetPtr> fetchKeySet(std::unique_lock<std::mutex>& lock);
  // Until the fetch in flight ends, at most a call's deadline; false when it did not.
  bool awaitKeySetFetch(std::unique_lock<std::mutex>& lock);

  errors::Instance errHandler_{kErrorService};
  options opts_;
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<::iam::Iam::Stub> client_;
  CallRegistry calls_;  // the cancellation of every call and the stream

  bool renameEnabled_ = false;
  PhoneCountryCodeMode countryCodeMode_{};
  std::vector<std::string> countryCodes_;

  std::mutex tokenLock_;
  TokenCache verifiedAccessTokens_;  // service -> access token -> claims
  // Counts revocation pushes and clears, so a verification that raced one stores nothing.
  uint64_t tokenEpoch_ = 0;

  mutable std::shared_mutex serviceMfaConfigLock_;
  std::vector<std::string> supportedServices_;
  std::unordered_map<std::string, bool> serviceMfaConfig_;

  // Guards the key-set fields below for moments only: a fetch runs without it, one
  // at a time, and verifiers that need its result wait on keySetFetched_.
  std::mutex keySetLock_;
  std::condition_variable keySetFetched_;
  bool keySetFetching_ = false;
  Time keySetUpdatedAt_{};
  KeySetPtr keySet_;
  std::optional<Duration> unknownKeyFetchAt_;  // monotonic time of the last fetch for an unknown key id
  // Fetches ended so far, and the failure of the last one (none after a success):
  // a verifier that waited for a fetch that failed takes that failure.
  uint64_t keySetFetches_ = 0;
  Err keySetFetchErr_;

  std::mutex closeMu_;  // one Close at a time
  std::jthread watcher_;
  std::jthread sweeper_;
};

// Connects with ready credentials: the channel, the handshake and both tasks.
Result<InstancePtr> newInstance(const std::string& host, uint16_t port, const Credentials& creds,
                                const options& opts);

}  // namespace zerra::iamdriver
