// The controller's central object: the inventory in memory (networks, nodes, links,
// node groups), the loaded plug-ins, the databases, the named locks, start-up and
// shutdown. One per process, from a successful Init to the end.
//
//   auto srv = server::Init(conf, {});
//   if (!srv) return srv.error();
//   auto guard = (*srv)->ScopedLock("topology");   // a named lock, released on every way out
//   ...
//   (*srv)->Finish();                               // at shutdown
//
// Published records never change. A writer takes the record's named lock, reads the
// record again, changes a copy and publishes it with SetIfPresent, so a record that
// was deleted meanwhile stays deleted. Readers need no lock; a record they hold is a
// snapshot, and a later look-up shows later changes. Writers: a node record only
// under its node's lock; networks, links, `roots` and node groups under "topology".
//
// The members are the package's own: the operations of this folder use them, the
// API handlers go through the operations.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/cmap.h"
#include "base/err.h"
#include "base/published.h"
#include "base/queue.h"
#include "base/worker_pool.h"
#include "common/machine_id.h"
#include "common/timer_queue.h"
#include "controller/config/config.h"
#include "controller/proto/management/call_context.h"
#include "controller/server/bootstrap.h"
#include "controller/server/group_batch.h"
#include "controller/server/inventory.h"
#include "controller/server/group_map.h"
#include "controller/server/node_map.h"
#include "controller/server/peer_cert.h"
#include "controller/structs/records.h"
#include "controller/structs/topo.h"
#include "controller/structs/user.h"
#include "controller/utils/nested_cmap.h"
#include "iamdriver/client.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/docdb/collection.h"
#include "modules/db/docdb/docdb.h"
#include "modules/db/tsdb/tsdb.h"
#include "modules/log/log.h"
#include "modules/redis/client.h"
#include "service-api/common/types.h"
#include "service-api/common/version.h"
#include "service-api/controller/api.h"
#include "service-api/iam/instance.h"

namespace zerra::server {

namespace config = controller::config;
using dbconfig::DBConf;

// A node's open notification stream and a pending operation request (node sessions).
struct serviceStream;
struct notificationResponse;
struct opsRequest;
struct StateChannel;  // a plug-in's queue of node-state changes
class NodeStream;     // the sending side of a node's stream (node_stream.h)
class serviceDocDB;   // a plug-in's document database (service_data.h)
class serviceTSDB;    // a plug-in's time-series database (service_data.h)

// The databases a plug-in opened through its API; shared by every copy of its record.
struct ServiceDatabases {
  std::mutex mu;
  std::map<std::string, docdb::Database> DocDBs;
  std::map<std::string, tsdb::Database> TSDBs;
};

// One loaded plug-in.
struct Service {
  std::shared_ptr<capi::ZERRAServiceController> Controller;  // set once its Init succeeded
  // The version its static resource reported (or why it could not), read once with
  // Controller: it is fixed while the plug-in is loaded, so readers never call it.
  Result<std::string> Version = Fail(Err::New("version not read"));
  bool AutoStart = false;
  bool AutoStop = true;
  int64_t Timeout = 10;  // seconds
  std::shared_ptr<ServiceDatabases> DBs = std::make_shared<ServiceDatabases>();
};

// A plug-in's version text; an exception out of the plug-in is its error.
Result<std::string> ReadPluginVersion(capi::ZERRAServiceController& plugin);

// Published records by id.
template <class T>
using RecordMap = ConcurrentMap<std::string, std::shared_ptr<const T>>;

// What a new sub-network or node of a network may carry.
struct NetworkAvailableTiers {
  std::vector<std::string> networkTiers;
  std::vector<std::string> locationTiers;
};

// A node query's nodes with the display entries of their links.
struct NodesWithLinks {
  std::map<std::string, std::shared_ptr<const structs::Node>> nodes;
  std::vector<structs::LinkDisplay> links;
};

// The nodes directly in a network and every link with an end among them.
struct NetworkNodes {
  std::map<std::string, std::shared_ptr<const structs::Node>> nodes;
  std::vector<std::shared_ptr<const structs::Link>> links;
};

// Whom a start goes to: the scope's node ids, and the node groups of the service
// whose configuration fills in for nodes without their own.
struct StartTargets {
  std::vector<std::string> nodeIDs;
  std::vector<std::shared_ptr<const structs::NodeGroup>> groups;
};

// A registered node and the answer for each service it reported.
struct NodeRegistration {
  std::string NodeID;
  std::vector<structs::RegistrationResponse> Responses;
};

// The statistics of a network's subtree.
struct NetworkStats {
  int64_t nodes = 0;
  int64_t links = 0;
  int64_t groups = 0;
};
struct NodeStats {
  std::map<commonapi::NodeState, int64_t> states;
  std::map<std::string, int64_t> types;
};
using ServiceStats = std::map<std::string, std::map<commonapi::ServiceState, int64_t>>;

// The networks a caller may see: the topmost ones, and every network below them.
struct AvailableNetworks {
  std::map<std::string, std::shared_ptr<const structs::Network>> tops;
  std::map<std::string, std::shared_ptr<const structs::Network>> below;
};

// The networks and nodes a caller may see, with the ids of the topmost networks.
struct NetworkTopo {
  std::vector<std::string> tops;
  std::map<std::string, std::shared_ptr<const structs::Network>> networks;
  std::map<std::string, std::shared_ptr<const structs::Node>> nodes;
};

// One network's subtree with whole subtrees collapsed into display networks.
struct DisplayedTopo {
  std::map<std::string, std::shared_ptr<const structs::Network>> networks;  // the display networks
  // Display network id (empty: the requested network) -> the shown nodes placed in it.
  std::map<std::string, std::vector<std::string>> nodeLists;
  std::map<std::string, std::shared_ptr<const structs::Node>> nodes;  // every shown node
  std::vector<structs::LinkDisplay> links;
  std::vector<std::string> tiers;  // every location tier met in the subtree
};

// A node's enrollment as the status query answers it.
struct EnrollmentStatus {
  std::string NodeID;
  std::string TokenID;  // also of an expired stored token; empty without one
  capi::EnrollmentState EnrollmentState = commonapi::EnrollmentStateUnbound;
  commonapi::NodeState NodeState = commonapi::NodeStateUnregistered;
  int64_t LastEventAt = 0;  // Unix seconds of the last heartbeat; 0 without one
};

// One live token of the token list.
struct EnrollmentTokenInfo {
  std::string TokenID;
  std::string NodeID;
  int64_t ExpiresAt = 0;  // Unix seconds
};

// What a mint hands back; the text is nowhere else.
struct MintedToken {
  std::string Token;
  std::string TokenID;
  Time ExpiresAt;
};

// A rendered bootstrap script and the node it is for.
struct BootstrapScript {
  std::string Content;
  std::string NodeID;
  Time CertNotAfter;
};

class ZERRAServer;
class CallerCache;
struct DisplayWalk;  // the state of one displayed-topology walk (views.cpp)

// A user's groups by type and the rights their rules give.
struct UserGroupsAndAccesses {
  std::map<int, std::vector<std::string>> Groups;  // group type -> names, in the server's order
  std::vector<structs::Access> Accesses;
  bool Complete = true;  // false when a group's rules could not be read
};

// A caller resolved from its access token: ID and Username, and the device the
// token was issued to.
struct CallerWithDevice {
  structs::User User;
  std::string DeviceID;
};

// A token that passed verification, with its subject parsed.
struct VerifiedCaller {
  iamdriver::structs::VerifiedToken Token;
  uuid::UUID ID;
};

// What ListUsers answers: per service the account ids (36-character text) and the
// user names, position i of both lists naming the same account.
struct UserLists {
  std::map<std::string, std::vector<std::string>> IDs;
  std::map<std::string, std::vector<std::string>> Names;
};

// What a verification-code send answers: the IAM server's result as a number (1
// sent or ignored, 2 code returned, 3 forbidden, 4 cooldown required, 0 unknown),
// the code when it is handed on, and the wait before the next send.
struct CodeSendAnswer {
  int64_t Result = 0;
  std::string Code{};
  Duration NextAllowed{0};
};
// A login step's code or challenge: a code send's answer, and the challenge data.
struct ChallengeAnswer {
  int64_t Result = 0;
  Duration NextAllowed{0};
  std::string Code{};
  std::string Data{};
};
// The start of a second factor's set-up during a login: the new authenticator's
// image, issuer and secret, or a code send's answer.
struct MfaSetupAnswer {
  std::string TotpImage{};
  std::string TotpIssuer{};
  std::string TotpSecret{};
  int64_t Result = 0;
  Duration NextAllowed{0};
  std::string Code{};
};
// A new authenticator for an account, with the account's user name to show.
struct TotpQrCode {
  std::string Image{};
  std::string Issuer{};
  std::string Secret{};
  std::string DisplayName{};
};
// The outcome of one login step: Account, State, TokenSet, FlowToken,
// AvailableMfaMethods, AvailableSetupMethods, as the IAM client gave them.
using LoginResult = iamdriver::structs::LoginResult;
// The login token lifetimes of the configuration.
struct LoginDurations {
  Duration Access{};
  Duration Refresh{};
};

// Makes the IAM client for the server at host and port, connected.
using IAMClientFactory = std::function<Result<std::shared_ptr<iamdriver::Client>>(
    const std::string& host, uint16_t port, const iamdriver::structs::TLSConfig& tls)>;

struct Options {
  common::MachineIDSources MachineIDSources{};
  // Lock times, keep-alives and checkers run on it; it must outlive the server.
  Clock* clock = nullptr;  // nullptr: the real clock
  std::string PluginDir = "/usr/local/zerra/controller/services";
  // Where the plug-ins' own "<service>.conf" files are looked for, in order.
  std::vector<std::string> ServiceConfigPaths = config::DefaultConfigPaths();
  // Step 9 of Init; empty: loadServices.
  std::function<void(ZERRAServer&)> ServiceLoader{};
  size_t TaskPoolSize = 16;  // threads of the per-node fan-out (taskPool)
  // Step 6 of Init; empty: the IAM driver's client, on `clock`.
  IAMClientFactory NewIAMClient{};
  // A send on a node stream that has not finished after this fails, so one stuck
  // node cannot hold the locks its sender holds.
  Duration NodeSendTimeout = std::chrono::seconds(10);
  // The bytes of each text a node declares (name, network, type, service names) that
  // the registration's log lines keep; the rest is given as its size only.
  size_t NodeLoggedTextBytes = 256;
  // A push into a plug-in's full state-change queue waits at most this long; the
  // record is then dropped with a warning.
  Duration StateChangePushTimeout = std::chrono::seconds(5);
  // How long a caller's profile, groups and rights and its administrator test are
  // reused; 0: asked anew on every request.
  Duration CallerCacheTTL = std::chrono::seconds(10);
  size_t CallerCacheCapacity = 10000;  // accounts
  // A plug-in's Init or Start that has not returned after this is left running and the
  // plug-in is dropped (a late Start is followed by its Finish); loading goes on.
  Duration PluginStartTimeout = std::chrono::seconds(60);
  // At shutdown a plug-in's Stop, and then its Finish, that has not returned after
  // this is left running: the plug-in counts as not stopped and the next one is stopped.
  Duration PluginStopTimeout = std::chrono::seconds(30);
  // Where the plug-ins' own log files go (InitLogger).
  std::string PluginLogDir = "/var/log/zerra/controller";
  // The configuration operations one node (over all its services) or one node group
  // may hold, ids and parameters counted in bytes: a change that would pass this is
  // refused before it is stored, so a record stays far below the store's limit.
  size_t MaxConfigOpsBytes = size_t{1} << 20;
  // Group names one GetUserGroups call may ask for; each is one IAM call.
  size_t MaxUserGroupNamesPerCall = 100;
};

// Releases a named lock when it goes out of scope (or at Unlock, once).
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(ZERRAServer* server, std::string name, std::string key)
      : server_(server), name_(std::move(name)), key_(std::move(key)) {}
  LockGuard(LockGuard&& o) noexcept
      : server_(std::exchange(o.server_, nullptr)), name_(std::move(o.name_)), key_(std::move(o.key_)) {}
  LockGuard& operator=(LockGuard&& o) noexcept;
  ~LockGuard() { Unlock(); }

  const std::string& key() const { return key_; }
  bool held() const { return server_ != nullptr; }
  void Unlock();

 private:
  ZERRAServer* server_ = nullptr;
  std::string name_;
  std::string key_;
};

class ZERRAServer : public std::enable_shared_from_this<ZERRAServer> {
 public:
  ZERRAServer(std::shared_ptr<const config::Conf> conf, Options options);
  // Stops and joins the server's own tasks and its task pool; plug-ins are
  // stopped by Finish.
  ~ZERRAServer();
  ZERRAServer(const ZERRAServer&) = delete;
  ZERRAServer& operator=(const ZERRAServer&) = delete;

  // Stop of every plug-in; Finish only after a clean Stop.
  void Finish();

  // Takes the named lock, waiting as long as it takes; answers the holder's key.
  // Failure: "shared.system.internal" with the lock module's text as reason.
  Result<std::string> Lock(std::string_view name);
  // Releases it; a failure (a hold past lock.holding_time) is only logged.
  void Unlock(std::string_view name, std::string_view key);
  Result<LockGuard> ScopedLock(std::string_view name);
  // The lock only when it is free and taking it needs no waiting (an in-process lock
  // table); none otherwise. For threads that must never wait.
  std::optional<LockGuard> TryScopedLock(std::string_view name);

  // Start-up steps.
  Err initDB(const DBConf& docConf, const DBConf& tsConf);
  Err loadIAM();
  // Reads the stored inventory, sweeps its orphans from memory and store, publishes it.
  Err loadData();
  Result<Inventory> readInventory() const;
  void deleteOrphans(const Orphans& orphans) const;
  void publishInventory(Inventory inv);
  Err loadNetworkTopology();
  Err ensureDefaultRootNetwork();
  Err loadTopo(const structs::Topo& topo);
  // The checks of a document before an import: its size within
  // network.max_import_records (made before "topology" is taken), then its
  // validation with network.max_tree_depth. Answers the failure's text.
  Err checkTopoSize(const structs::Topo& topo) const;
  Err validTopo(const structs::Topo& topo) const;
  // Loads every plug-in of the plug-in directory that the configuration lists;
  // a plug-in that fails is logged and left out.
  Err loadServices();
  Err loadService(const config::ServiceDBs& db, const std::string& path, const std::string& name,
                  int64_t timeout, bool autoStart, bool autoStop);
  Err initIAMEnv();
  // Whether one of the account's rules in service "zerra" allows "manage" on `scope`;
  // a failed look-up counts as no.
  bool accountHasManageAccess(const std::string& accountID, const std::string& scope);
  // Rights (user.cpp). The item checks read the published maps and take no lock.
  // The account's groups in `service` by type and, with needAccess, the rights their
  // rules in "zerra" give; a failed AccountGroupList is the adopted error.
  Result<UserGroupsAndAccesses> getGroupsAndAccessesUnderUser(const std::string& service,
                                                              const uuid::UUID& accountID, bool needAccess);
  // Whether a rule of the account in "zerra" allows "manage" on scope "zerra";
  // through the caller cache, a failed call answers no and is not kept.
  bool IsUserAdmin(const uuid::UUID& accountID);
  // The same as accountHasManageAccess, with the failure.
  Result<bool> manageAccessOf(const std::string& accountID, const std::string& scope);

  // Caller identity (iam_token.cpp): the access token under the request's key
  // "authorization", verified for "zerra". Failures are the verifier's records
  // adopted, or "shared.auth.unauthenticated" / "shared.auth.access_token_invalid".
  // "shared.auth.mfa.needed" when the token is sound but MFA is still to pass.
  Result<iamdriver::structs::VerifiedToken> verifyIAMAccessToken(const std::string& accessToken);
  Result<VerifiedCaller> verifiedCaller(const management::CallContext& ctx);
  // No account call.
  Result<CallerWithDevice> GetCallerWithDeviceID(const management::CallContext& ctx);
  Result<structs::User> GetCaller(const management::CallContext& ctx);
  // With the account's profile, groups and rights, through the caller cache.
  Result<structs::User> GetCallerByToken(const management::CallContext& ctx);
  // Copies the account's profile into the user; nothing when either is absent.
  static void applyAccountProfile(structs::User* user, const iamdriver::structs::Account* account);
  // Drops the cached answers of one account, or of all, after a change on the IAM server.
  void Forget(const uuid::UUID& accountID);
  void ForgetAll();
  // Forget by the account's id text (a text that is no id forgets nothing); it
  // keeps the caller cache alive, never the server.
  std::function<void(const std::string&)> AccountForgetter() const;
  // Lets the IAM client's revocations and breaks empty the caller cache.
  void observeTokenEvents();
  const CallerCache& callerCache() const { return *callerCache_; }

  // Logins, second factors, password recovery, bindings and devices (auth.cpp):
  // each is one call of the IAM client for "zerra" (two for GenerateTotpQrCode and
  // DeviceRename); a failure is the IAM server's record adopted, with the other
  // results empty. Nothing here checks rights or arguments: the handlers do.
  Result<std::vector<iamdriver::structs::CredentialMethod>> AuthListLoginMethods();
  // The handshake's phone country-code policy; no call.
  iamdriver::structs::CountryCodes AuthListPhoneCountries() const;
  // A code the IAM server returned instead of sending it is handed on in run mode
  // "dev" only; elsewhere Code stays empty (Result still 2).
  Result<CodeSendAnswer> PhoneSendCode(const std::string& countryCode, const std::string& number,
                                       bool sendOnlyWhenExists);
  Result<CodeSendAnswer> EmailSendCode(const std::string& email, bool sendOnlyWhenExists);
  Result<iamdriver::structs::AuthFlowStart> AuthFlowInit(const iamdriver::structs::DeviceInfo* device,
                                                         const iamdriver::structs::CredentialMethod& method,
                                                         const std::string& username,
                                                         const iamdriver::structs::Phone* phone,
                                                         const std::string& email);
  Result<ChallengeAnswer> AuthFlowGetChallenge(const std::string& flowToken,
                                               const iamdriver::structs::MfaType& mfaMethod,
                                               const std::string& domain);
  // Verify, MfaSetupConfirm and MfaVerify refuse an authenticated result without an
  // access token ("shared.dependency.error"); Resume may end without new tokens.
  Result<LoginResult> AuthFlowVerify(const std::string& flowToken, const std::string& password,
                                     const std::string& code, const std::string& weChatAppID,
                                     const std::string& weChatCode, const std::string& appleIDToken,
                                     const std::string& googleIDToken, const std::string& data);
  Result<LoginResult> AuthFlowResume(const std::string& accessToken);
  Result<MfaSetupAnswer> AuthFlowMfaSetupInitiate(const std::string& flowToken,
                                                  const iamdriver::structs::MfaType& method,
                                                  const iamdriver::structs::Phone* phone,
                                                  const std::string& email);
  Result<LoginResult> AuthFlowMfaSetupConfirm(const std::string& flowToken, const std::string& code);
  Result<LoginResult> AuthFlowMfaVerify(const std::string& flowToken, const std::string& code);
  // TokenRefresh under its login name.
  Result<iamdriver::structs::TokenSet> AuthRefreshToken(const std::string& accessToken,
                                                        const std::string& refreshToken);
  Result<iamdriver::structs::PasswordFlowStart> AuthPasswordFlowInit(const std::string& accountID,
                                                                     const std::string& username,
                                                                     const std::string& email,
                                                                     const std::string& countryCode,
                                                                     const std::string& number);
  Result<CodeSendAnswer> AuthPasswordFlowSendCode(const std::string& flowToken,
                                                  const iamdriver::structs::PasswordVerifyMethod& method);
  Err AuthPasswordFlowVerify(const std::string& flowToken, const std::string& code,
                             const std::string& oldPassword);
  Err AuthPasswordFlowComplete(const std::string& flowToken, const std::string& newPassword);
  Err AuthEnableMFA(const std::string& accountID);
  Err AuthDisableMFA(const std::string& accountID);
  Result<TotpQrCode> AuthGenerateTotpQrCode(const std::string& accountID);
  Err AuthBindTotp(const std::string& accountID, const std::string& code);
  Err AuthUnbindTotp(const std::string& accountID);
  Err AuthBindEmail(const std::string& accountID, const std::string& email, const std::string& code);
  Err AuthUnbindEmail(const std::string& accountID);
  Err AuthBindPhone(const std::string& accountID, const std::string& countryCode, const std::string& number,
                    const std::string& code);
  Err AuthUnbindPhone(const std::string& accountID);
  Err AuthBindWeChat(const std::string& accountID, const std::string& appID, const std::string& code);
  Err AuthUnbindWeChat(const std::string& accountID);
  Err AuthBindApple(const std::string& accountID, const std::string& idToken);
  Err AuthUnbindApple(const std::string& accountID);
  Err AuthBindGoogle(const std::string& accountID, const std::string& idToken);
  Err AuthUnbindGoogle(const std::string& accountID);
  Result<iamdriver::structs::PasskeyChallenge> AuthGetPasskeyBindChallenge(const std::string& domain,
                                                                           const std::string& accountID);
  Err AuthBindPasskey(const std::string& accountID, const std::string& deviceID, const std::string& domain,
                      const std::string& sessionID, const std::string& data);
  Err AuthUnbindPasskey(const std::string& accountID, const std::string& passkeyID);
  Err DeviceUnbind(const std::string& accountID, const std::string& deviceID);
  // Changes only the name: the device's other information is read first and sent back.
  Err DeviceRename(const std::string& accountID, const std::string& deviceID, const std::string& name);
  LoginDurations loginDurations() const;

  // Users and user groups (user.cpp): accounts, groups and rules of "zerra" on the
  // IAM server. IAM failures are the server's records adopted. Changes hold "user"
  // or "group" ("user" then "group" for a removal) across their IAM calls.
  Result<iamdriver::structs::TokenSet> TokenRefresh(const std::string& oldAccessToken,
                                                    const std::string& refreshToken);
  Err ResetPassword(const uuid::UUID& accountID, const std::string& newPassword);
  Err Logout(const uuid::UUID& accountID, const std::string& deviceID);
  Err CreateUser(const std::string& username, const std::string& password, const std::string& email,
                 const std::string& countryCode, const std::string& number);
  Err UpdateUser(const uuid::UUID& accountID, const std::string& email, const std::string& countryCode,
                 const std::string& number);
  Err DeleteUser(const uuid::UUID& accountID);
  // Every entry must be "zerra" or a loaded plug-in; none: "zerra" alone.
  Result<UserLists> ListUsers(const std::vector<std::string>& services);
  // The listed accounts of `service` (empty: "zerra") among `ids`, in the server's
  // order, each with its groups in "zerra" (none when they cannot be read).
  Result<std::vector<structs::User>> GetUsersByIDs(const std::string& service,
                                                   const std::vector<uuid::UUID>& ids);
  Err CreateUserGroup(const std::string& groupName, const std::string& remark,
                      const std::vector<std::string>& networkIDs, const std::vector<std::string>& operations);
  Err UpdateUserGroup(const std::string& groupName, const std::string& remark,
                      const std::vector<std::string>& networkIDs, const std::vector<std::string>& operations);
  Err DeleteUserGroup(const std::string& groupName);
  Err AddUsersToUserGroup(const std::string& groupName, const std::vector<uuid::UUID>& accountIDs);
  // "zerra-admin" keeps at least one member and its caller.
  Err RemoveUsersFromUserGroup(const uuid::UUID& callerID, const std::string& groupName,
                               const std::vector<uuid::UUID>& accountIDs);
  // Group type -> names in the server's order; unreadable metadata counts as type 0.
  Result<std::map<int, std::vector<std::string>>> ListUserGroups();
  Result<structs::UserGroup> GetUserGroupByName(const std::string& groupName, bool needAccess);
  Result<std::vector<structs::User>> iamAccountListRaw(const std::string& serviceName,
                                                       const std::string& username,
                                                       const std::string& countryCode,
                                                       const std::string& number, const std::string& email);
  Result<std::vector<uuid::UUID>> accountIDsInGroup(const std::string& groupName);
  Err checkServiceLoaded(const std::string& service) const;
  Result<std::pair<std::string, std::string>> groupRuleTexts(
      const std::vector<std::string>& networkIDs, const std::vector<std::string>& operations) const;
  // No error when one of the user's rights serves one of `operations` on the item
  // (common::ItemType*), its network or an ancestor within network.max_tree_depth.
  Err CanUserOperateItem(const structs::User& user, int itemType, const std::string& itemID,
                         const std::vector<std::string>& operations) const;
  // The permitted ids of `itemIDs`, grouped by network in first-met order.
  std::vector<std::string> GetUserAuthedItems(const structs::User& user, int itemType,
                                              const std::vector<std::string>& itemIDs,
                                              const std::vector<std::string>& operations) const;
  // Whether `network` or an ancestor within network.max_tree_depth is in `permitted`.
  bool networkPermitted(std::shared_ptr<const structs::Network> network,
                        const std::unordered_set<std::string_view>& permitted) const;
  void startServiceConfiguringChecker();
  void startEnrollmentExpiryChecker();

  // The controller's collections, opened with their indexes.
  Result<std::shared_ptr<docdb::Collection<structs::Network>>> getNetworkColl() const;
  Result<std::shared_ptr<docdb::Collection<structs::Node>>> getNodeColl() const;
  Result<std::shared_ptr<docdb::Collection<structs::Link>>> getLinkColl() const;
  Result<std::shared_ptr<docdb::Collection<structs::NodeGroup>>> getNodeGroupColl() const;

  // The network tree (network.cpp). Mutations hold "topology" (CreateNetwork only with
  // needLock), write the store first and then publish new records and lists.
  Result<std::shared_ptr<const structs::Network>> CreateNetwork(
      const std::string& name, const std::string& desc, const std::vector<std::string>& tiers,
      const std::string& parentID, const std::optional<structs::Location>& location, bool needLock);
  Err UpdateNetwork(const std::string& networkID, const std::string& name, const std::string& desc,
                    const std::vector<std::string>& tiers, const std::optional<structs::Location>& location);
  // Takes the subtree with its nodes, their links and group memberships; nodes are
  // told "UNREGISTER" from the task pool, nothing waits for that.
  Err DeleteNetwork(const std::string& networkID);
  Result<NetworkAvailableTiers> GetNetworkAvailableTiers(const std::string& networkID) const;
  // The network and everything below it, breadth first, each once.
  std::vector<std::shared_ptr<const structs::Network>> getAllNetworksInNetwork(
      const std::string& networkID) const;
  std::shared_ptr<const structs::Network> getNetworkByID(const std::string& networkID) const;
  std::vector<std::shared_ptr<const structs::Network>> getRootNetworks() const;
  bool isRootNetwork(const std::string& networkID) const;
  bool checkNetworkNameExistsInNetwork(const std::string& name, const std::string& networkID) const;
  static bool checkNetworkTiers(const std::vector<std::string>& exists,
                                const std::vector<std::string>& tiers);
  bool checkLocationValid(const std::optional<structs::Location>& location,
                          const std::string& parentID) const;
  // The network itself, or a copy with the address and coordinates of the nearest
  // located ancestor when it has neither.
  std::shared_ptr<const structs::Network> adjustLocationToNetwork(
      std::shared_ptr<const structs::Network> network) const;
  // None when `own` has an address or coordinates; else `own`'s description and tier
  // with the address and coordinates of the nearest located network from `networkID` up.
  std::optional<structs::Location> inheritedLocation(const std::optional<structs::Location>& own,
                                                     const std::string& networkID) const;
  std::optional<structs::TopoNetwork> convertNetworkToTopo(
      const std::shared_ptr<const structs::Network>& network, structs::Topo& topo,
      std::map<std::string, std::string>& nodeNames) const;

  // Topology files (topo.cpp). An import creates the file's root trees whose names
  // are not taken, with new ids; it stores every record before memory changes, and
  // a failed import leaves memory as it was and takes its records out of the store.
  // LoadTopoNetworks holds "topology"; loadTopo (start-up) takes no lock.
  Err LoadTopoNetworks(const structs::Topo& topo);
  // Places the entry and its subtree: new records in `made`, their nodes taken from
  // `byName` and marked in `placedNames`. Stores nothing.
  Result<structs::Network> initNetworkFromTopo(const structs::TopoNetwork& entry,
                                               std::map<std::string, structs::Node>& byName,
                                               const std::string& parentID, const std::string& rootID,
                                               std::map<std::string, structs::Network>& made,
                                               std::set<std::string>& placedNames,
                                               const std::vector<std::string>& networkTiers) const;
  // The root network with its subtree, nodes and the links leaving from its nodes.
  Result<structs::Topo> ExportTopoNetwork(const std::string& networkID) const;
  // Visits `networkID` and its ancestors, at most network.max_tree_depth of them,
  // until `visit` answers true or the walk leaves the tree.
  void walkUpNetworks(const std::string& networkID,
                      const std::function<bool(const structs::Network&)>& visit) const;
  // Node look-ups of the tree walks.
  std::shared_ptr<const structs::Node> getNodeByID(const std::string& id) const;
  // Whether the node's stored record holds a details record that single keys can be
  // written below; records written without one hold null there.
  bool detailsStored(const structs::Node& node) const;
  std::vector<std::shared_ptr<const structs::Node>> getNodesByIDs(const std::vector<std::string>& ids) const;
  std::vector<std::shared_ptr<const structs::Node>> getAllNodesInNetwork(const std::string& networkID) const;

  // Nodes (node.cpp). Mutations hold "topology" (CreateNode only with needLock;
  // UpdateNode also the node's lock), write the store first, then publish.
  Result<std::vector<std::shared_ptr<const structs::Node>>> GetNodesOfNetwork(const std::string& networkID,
                                                                              bool includeSub) const;
  Result<std::vector<std::shared_ptr<const structs::Node>>> GetNodesInNodeGroup(
      const std::string& nodeGroupID) const;
  // The subtree's nodes that no group of `service` lists, whatever network the group is in.
  Result<std::vector<std::shared_ptr<const structs::Node>>> GetNodesWithoutNodeGroup(
      const std::string& networkID, const std::string& service) const;
  // With includeLinks the answer also holds the nodes at the far ends of the links.
  NodesWithLinks GetNodesByIds(const std::vector<std::string>& nodeIDs, bool includeLinks) const;
  Result<std::shared_ptr<const structs::Node>> CreateNode(
      const std::string& name, const structs::NodeType& nodeType, const std::string& desc,
      const std::string& networkID, bool managed, const std::optional<structs::Location>& location,
      const std::optional<structs::Ipmi>& ipmi, const std::optional<structs::Management>& management,
      const std::optional<structs::DeviceInfo>& info,
      const std::map<std::string, structs::Interface>& interfaces,
      const std::map<std::string, std::string>& meta, bool needLock);
  // Every field is replaced (absent ones cleared); with updateServices the node ends
  // up with exactly `serviceNames` placed.
  Err UpdateNode(const std::string& nodeID, const std::string& name, const structs::NodeType& nodeType,
                 const std::string& desc, bool managed, const std::optional<structs::Location>& location,
                 const std::optional<structs::Ipmi>& ipmi,
                 const std::optional<structs::Management>& management,
                 const std::optional<structs::DeviceInfo>& info, const std::vector<std::string>& serviceNames,
                 bool updateServices);
  Err DeleteNode(const std::string& nodeID);
  // The caller holds "topology". Only the node record's deletion can fail; the node
  // is told "UNREGISTER" from the task pool, nothing waits for that.
  Err deleteNodeLocked(const std::shared_ptr<const structs::Node>& node);
  Result<NetworkNodes> getNodesOfNetwork(const std::string& networkID) const;
  bool checkNodeNameExistsInNetwork(const std::string& name, const std::string& networkID) const;
  std::shared_ptr<const structs::Node> getNodeByNameInRootTree(const std::string& name,
                                                               const std::string& rootID) const;
  // Whether `networkID` is `ancestorID` or a network below it, by the parent links.
  bool networkWithin(const std::string& networkID, const std::string& ancestorID) const;
  // The node itself, or a copy with the address and coordinates of the nearest
  // located network when it has neither.
  std::shared_ptr<const structs::Node> adjustLocationToNode(std::shared_ptr<const structs::Node> node) const;
  std::shared_ptr<const structs::Link> getLinkByID(const std::string& linkID) const;
  std::vector<std::shared_ptr<const structs::Link>> getLinksByIDs(const std::vector<std::string>& ids) const;
  // Takes the links out of `links` and the pair index; the caller holds "topology".
  void forgetLinks(const std::vector<std::string>& linkIDs);

  // A node's interfaces and its own service configurations, and the node operations
  // made for plug-ins (node_interface.cpp, node_service.cpp). Interface changes hold
  // "topology", then the node's lock; the table is stored whole, then published.
  Err AddNodeInterface(const std::string& nodeID, const std::string& name,
                       const structs::Interface& newInterface);
  // A rename carries the links' ends at this node along; their store failures are only logged.
  Err UpdateNodeInterface(const std::string& nodeID, const std::string& oldName, const std::string& newName,
                          const structs::Interface& newInterface);
  // The links naming the interface at this node go with it.
  Err RemoveNodeInterface(const std::string& nodeID, const std::string& name);
  // Under the node's lock; the node is sent its configuration ("UPDATE") afterwards.
  Err SetNodeServiceConfig(const std::string& nodeID, const std::string& serviceName,
                           const std::string& config);
  // Holds "topology". A new managed node carrying the service, or with allowExisting
  // the node of that name in the network's root tree, wherever it is, with the service.
  Result<std::shared_ptr<const structs::Node>> CreateNodeForService(
      const std::string& serviceName, const std::string& name, const structs::NodeType& nodeType,
      const std::string& label, const std::string& parentNetworkID, bool allowExisting, bool updateInfo);
  // The caller holds "topology"; the node's lock is taken here.
  Result<std::shared_ptr<const structs::Node>> addServiceToExistingNode(
      const std::string& serviceName, const std::shared_ptr<const structs::Node>& node,
      const structs::NodeType& nodeType, const std::string& label, bool updateInfo);
  // Holds "topology", then the node's lock; once both are held the call is audited.
  Err deleteNodeForService(const std::string& serviceName, const std::string& nodeID,
                           const std::string& reason, bool deleteEmptyNode);

  // Links (link.cpp). Mutations hold "topology", write the store first, then publish.
  Result<std::vector<structs::LinkDisplay>> GetLinksOfNode(const std::string& nodeID) const;
  Result<std::shared_ptr<const structs::Link>> CreateLink(const std::string& fromNode,
                                                          const std::string& fromInterface,
                                                          const std::string& toNode,
                                                          const std::string& toInterface,
                                                          const std::string& desc, int64_t bandwidth);
  // The two nodes stay; naming them in the other order swaps the link's ends.
  Err UpdateLink(const std::string& linkID, const std::string& fromNode, const std::string& fromInterface,
                 const std::string& toNode, const std::string& toInterface, const std::string& desc,
                 int64_t bandwidth);
  Err DeleteLink(const std::string& linkID);
  // The display links between display networks (disjoint subtrees) and shown nodes:
  // bandwidths summed per pair of display networks and per display network and node
  // outside it, and one entry per linked pair of shown nodes. No defined order.
  std::vector<structs::LinkDisplay> getLinksInTopo(
      const std::map<std::string, std::shared_ptr<const structs::Network>>& networks,
      const std::map<std::string, std::shared_ptr<const structs::Node>>& nodes) const;

  // Views of the forest (views.cpp); memory only, no named lock.
  AvailableNetworks GetAvailableNetwork(const structs::User& caller) const;
  NetworkTopo GetNetworkTopo(const structs::User& caller) const;
  // Without a tier every direct sub-network is a display network; with one, the cut
  // moves down to the first network on each path at that tier or finer.
  Result<DisplayedTopo> GetNetworkByID(const std::string& networkID, const std::string& tier) const;
  // Places `network`'s shown nodes under `parent`; with `add` its shown sub-networks
  // become display networks holding everything below them.
  void getDisplayedTopo(const std::shared_ptr<const structs::Network>& network, const std::string& parent,
                        DisplayWalk& walk, bool add) const;

  // The root networks, in load and creation order. Keep the answer while reading
  // it: `for (auto& id : *Roots())` reads a list that is already gone.
  std::shared_ptr<const std::vector<std::string>> Roots() const { return roots.load(); }

  // The plug-ins' lock objects and Redis clients, one per service.
  std::shared_ptr<capi::Lock> getLockerForService(const std::string& service);
  Result<std::shared_ptr<redis::Client>> initServiceRedis(const std::string& service);
  Result<std::shared_ptr<redis::Client>> connectRedis(const std::string& owner,
                                                      const config::RedisSettings& c);
  void startRedisHealthCheck(const std::string& owner, std::shared_ptr<redis::Client> cli,
                             const config::RedisSettings& c);
  // A plug-in's named databases, each opened once per service (service_docdb.cpp, service_tsdb.cpp).
  Result<std::shared_ptr<serviceDocDB>> initServiceDocDB(const std::string& serviceName,
                                                         const std::string& dbName);
  Result<std::shared_ptr<serviceTSDB>> initServiceTSDB(const std::string& serviceName,
                                                       const std::string& dbName);

  // Node streams and the plug-ins' state-change queues (node_dispatch.cpp).
  // False when the node has a stream already.
  bool addNodeStream(const std::string& nodeID, std::shared_ptr<serviceStream> stream);
  void removeNodeStream(const std::string& nodeID);
  // The service's new queue, or nullptr when it has one already. Its capacity is the
  // larger of servicenode.state_change_buffer and the node count.
  std::shared_ptr<BoundedQueue<capi::NodeStateChange>> addStateChannel(const std::string& service);
  // The same with the capacity given; the caller holds stateChannelsLock for writing.
  std::shared_ptr<BoundedQueue<capi::NodeStateChange>> addStateChannelLocked(const std::string& service,
                                                                             size_t capacity);
  // The service's new queue, filled with one record per node held in memory (one
  // time stamp) before any broadcast can reach it; "shared.resource.conflict" when
  // the service has a queue already.
  Result<std::shared_ptr<BoundedQueue<capi::NodeStateChange>>> subscribeNodeStateChanges(
      const std::string& service);
  // Sends one notification on the node's stream and answers the send's result;
  // "zerra.node.connect_failed" when the node has no stream.
  Err publishNotificationToServiceNode(const std::string& requestID, const std::string& nodeID,
                                       const std::string& serviceName, const std::string& command,
                                       const std::string& serviceCommand, const std::string& serviceParams,
                                       const std::vector<structs::ConfigOp>& configOps = {});
  // The same without waiting: `done` gets the send's result (see NodeStream::SendAsync).
  void publishNotificationAsync(const std::string& requestID, const std::string& nodeID,
                                const std::string& serviceName, const std::string& command,
                                const std::string& serviceCommand, const std::string& serviceParams,
                                const std::vector<structs::ConfigOp>& configOps,
                                std::function<void(const Err&)> done);
  // The same, answering the failure the send had at once ("zerra.node.connect_failed",
  // a closed stream); one that comes later (a missed deadline) goes to `late`.
  Err publishNotificationQueued(const std::string& nodeID, const std::string& serviceName,
                                const std::string& command, const std::string& serviceParams,
                                std::function<void(const Err&)> late);
  // Ends the node's stream (once); nothing without a stream.
  void kickServiceNode(const std::string& nodeID);
  // Pushes `base` for `node` to every subscribed plug-in, each with its own service state.
  void broadcastNodeStateChange(const capi::NodeStateChange& base, const structs::Node& node);
  // UpdateHeartbeat's work on the node's record once its lock is held.
  void heartbeatLocked(const std::string& nodeID, const std::shared_ptr<const structs::Node>& current, Time beat,
                       commonapi::NodeState state);
  // One push into a plug-in's queue, bounded by Options::StateChangePushTimeout;
  // false when the record was dropped.
  bool pushStateChange(const std::string& service, StateChannel& channel,
                       const capi::NodeStateChange& change);
  void emitNodeCreated(const structs::Node& node);

  // Node sessions (node_states.cpp). Registration takes "topology", then the node's
  // lock; "topology" goes once the answer is decided, the node's lock after the store
  // writes. The node is the one the call's certificate names, whatever it declares.
  Result<NodeRegistration> RegisterServiceNode(const std::optional<CallPeer>& peer, const std::string& name,
                                               const std::string& parent, const std::string& network,
                                               const std::string& nodeType, const std::string& version,
                                               const structs::Info& info,
                                               const std::map<std::string, std::string>& services);
  // Registers an OFFLINE node's stream and sends it its SYNC_OPS lists as one batch;
  // answers the entry whose send lock and stop signal the stream loop uses.
  Result<std::shared_ptr<serviceStream>> AddNotificationChannel(const std::string& nodeID,
                                                                std::shared_ptr<NodeStream> stream);
  void DeleteNotificationChannel(const std::string& nodeID);
  // A zero `beat` keeps LastBeat; OFFLINE also makes every service UNAVAILABLE.
  Err UpdateHeartbeat(const std::string& nodeID, Time beat, commonapi::NodeState state);
  // The heartbeat of a node that is ONLINE already, recorded without waiting: only
  // LastBeat changes and nothing is announced. False, having changed nothing, when
  // that cannot be done so (the node is not ONLINE or is missing, its lock is held,
  // or the lock cannot be tried without a round trip): UpdateHeartbeat then does it
  // on a thread that may wait.
  bool TryHeartbeat(const std::string& nodeID, Time beat);
  void UpdateNodeServiceState(const std::string& nodeID, const std::string& serviceName,
                              commonapi::ServiceState state, bool timeout, const std::string& errStr);
  // Pushes one record when the node's stored enrollment state is not `old`; the
  // caller holds the node's lock.
  void emitEnrollmentTransition(const structs::Node& node, capi::EnrollmentState old);
  // One pass of the configuring checker: one task per node on the task pool.
  void checkServiceNodeHeartbeat();
  Err HandleMessageFromServiceOnServiceNode(const std::string& nodeID, const std::string& serviceName,
                                            const std::string& messageType, const std::string& message);

  // Places a service on a node and takes it off (service_load.cpp). The caller holds
  // the node's lock; `node` is the node's record and, once the store took the
  // change, the new published one.
  Err loadNodeServiceLocked(const std::string& serviceName, std::shared_ptr<const structs::Node>& node);
  Err unloadNodeServiceLocked(const std::string& serviceName, std::shared_ptr<const structs::Node>& node);
  // Sends each node its effective configuration ("UPDATE") from a task per node;
  // an empty service name sends every service the node has a configuration for.
  void updateServiceConfigToNodes(const std::string& serviceName, const std::vector<std::string>& nodeIDs);
  // Service name to configuration text: the node's own, and with getNodeServiceConfigs
  // filled in from the node groups that hold the node. With needLock the node's lock
  // is taken here; when it cannot be, no own configuration is read.
  Result<std::map<std::string, std::string>> getServiceConfigsUnderNode(const std::string& nodeID,
                                                                        bool needLock);
  Result<std::map<std::string, std::string>> getNodeServiceConfigs(const std::string& nodeID, bool needLock);
  // The groups of `service` (of every service when empty) that hold the node, or
  // any of the nodes; no defined order.
  std::vector<std::shared_ptr<const structs::NodeGroup>> getNodeGroupsUnderNode(
      const std::string& service, const std::string& nodeID) const;
  std::vector<std::shared_ptr<const structs::NodeGroup>> getNodeGroupsUnderNodes(
      const std::string& service, const std::vector<std::string>& nodeIDs) const;

  // A loaded service on its nodes (service_ops.cpp). Lists read published records
  // and name loaded services only, each once; "zerra" first when asked for.
  std::vector<std::string> ListServices(bool includeZERRA) const;
  Result<std::vector<std::string>> GetServicesInNetwork(const std::string& networkID) const;
  Result<std::vector<std::string>> GetServicesInNodeGroup(const std::string& nodeGroupID) const;
  Result<std::vector<std::string>> GetServicesInNode(const std::string& nodeID);
  // The locked forms above under the node's lock, taken here.
  Err loadNodeService(const std::string& serviceName, const std::string& nodeID);
  Err unloadNodeService(const std::string& serviceName, const std::string& nodeID);
  // Runs `change` with the node's record while holding its lock; "zerra.node.not_found"
  // when the node is not held in memory.
  Err withLockedNode(const std::string& nodeID,
                     const std::function<Err(std::shared_ptr<const structs::Node>&)>& change);
  // "START", "STOP", "RESET" from a task per node; they return before the sends are
  // done, and a failed send is only logged. A start carries each node's own
  // configuration of the service, or its group's; scopes 1 to 4 only.
  Err StartService(const std::string& serviceName, commonapi::ServiceScope scope,
                   const std::vector<std::string>& scopeList);
  Result<StartTargets> resolveStartScope(const std::string& serviceName, commonapi::ServiceScope scope,
                                         const std::vector<std::string>& scopeList) const;
  Err StopService(const std::string& serviceName, commonapi::ServiceScope scope,
                  const std::vector<std::string>& scopeList);
  Err ResetService(const std::string& serviceName, commonapi::ServiceScope scope,
                   const std::vector<std::string>& scopeList);
  // "OPERATIONS" to the scope's nodes under one pending request with the service's
  // timeout; the queue yields one answer per distinct node, then closes.
  Result<capi::ReplyQueue> ApplyServiceOps(const std::string& serviceName, commonapi::ServiceScope scope,
                                           const std::vector<std::string>& scopeList,
                                           const std::string& serviceOpCmd,
                                           const std::string& serviceOpParams);
  // The plug-in's metrics of the network, unchanged.
  Result<std::map<std::string, std::string>> GetServiceMetrics(const std::string& serviceName,
                                                               const std::string& networkID);

  // Node groups (node_group.cpp). Creation, change and deletion hold "topology" (a
  // change also the group's lock, after it), write the store first, then publish and
  // push the service's configuration to the nodes concerned without waiting.
  Err CreateNodeGroup(const std::string& name, const std::string& networkID, const std::string& remark,
                      const std::string& service, const std::string& config, const std::string& meta,
                      const std::vector<std::string>& nodeIDs);
  Err UpdateNodeGroup(const std::string& groupID, const std::string& name, const std::string& remark,
                      const std::string& config, const std::vector<std::string>& nodeIDs);
  Err DeleteNodeGroup(const std::string& groupID);
  std::shared_ptr<const structs::NodeGroup> GetNodeGroupByID(const std::string& groupID) const;
  std::shared_ptr<const structs::NodeGroup> getNodeGroupByID(const std::string& groupID) const;
  // The known groups in the order of the ids; unknown ids are skipped, repeated ones repeated.
  std::vector<std::shared_ptr<const structs::NodeGroup>> GetNodeGroupsByIDs(
      const std::vector<std::string>& ids) const;
  // The ids of the service's groups in the network's subtree; no defined order.
  std::vector<std::string> ListNodeGroupsOfServices(const std::string& networkID,
                                                    const std::string& service) const;
  // Per node: service to its group of that service (the smallest id when stored
  // data holds more), and the configuration its groups give it.
  NodeGroupsOfNodes GetNodeGroupIDsAndConfigsUnderNodeBatch(
      const std::map<std::string, std::shared_ptr<const structs::Node>>& nodes) const;
  // Fails when a node is unknown or already in a group of `service` other than `exceptGroupID`.
  Err checkNodesInNodeGroup(const std::string& service, const std::vector<std::string>& nodeIDs,
                            const std::string& exceptGroupID = "") const;
  // The node ids a service scope covers, in order, repeats kept; every one exists.
  Result<std::vector<std::string>> getNodeIDsInScope(commonapi::ServiceScope scope,
                                                     const std::vector<std::string>& ids) const;

  // Counts over a network's subtree, afresh on every call (stats.cpp); no named lock.
  Result<NetworkStats> GetStatsOfNetwork(const std::string& networkID) const;
  Result<NodeStats> GetNodeStatsUnderNetwork(const std::string& networkID) const;
  // Every loaded service when `services` is empty.
  Result<ServiceStats> GetServiceStatsUnderNetwork(const std::string& networkID,
                                                   const std::set<std::string>& services) const;

  // Pending operation requests (pending.cpp). A new request, entered before anything is sent.
  opsRequest newOpsRequest(const std::vector<std::string>& nodeIDs);
  // A node's reply to a request (the node endpoint's ReplyNotification): delivered
  // only while the request is pending and the node still to answer.
  void deliverNodeReply(const std::string& requestID, const std::string& nodeID,
                        const std::string& frameworkErr, const std::string& serviceResponse,
                        const std::string& serviceError);
  // Sends one command with a new request id to every node from the task pool and
  // answers the reply queue at once: one answer per distinct node, then closed.
  capi::ReplyQueue publishForReplies(const std::string& serviceName, const std::string& command,
                                     const std::string& serviceCommand, const std::string& serviceParams,
                                     const std::vector<structs::ConfigOp>& configOps,
                                     const std::vector<std::string>& nodeIDs, int64_t timeoutSec);
  // Answers the node of a request and closes the queue after the last one; false
  // when the request is gone or the node was answered for. Holds the lock briefly.
  bool answerNode(const std::string& requestID, capi::OpsResponse answer);

  // Configuration operations (config_ops.cpp): each change is stored, published and
  // then sent as "ADD_OPS", "UPDATE_OP" or "DELETE_OPS" to the node, or to the
  // group's members under the group's service. The queue yields one answer per node.
  Result<capi::ReplyQueue> AddConfigOpsToNode(const std::string& serviceName, const std::string& nodeID,
                                              const std::vector<std::string>& configParams);
  // An id that names no operation stores nothing new and is sent all the same.
  Result<capi::ReplyQueue> UpdateNodeConfigOp(const std::string& serviceName, const std::string& nodeID,
                                              const std::string& configOpID, const std::string& newParam);
  Result<capi::ReplyQueue> DeleteConfigOpsFromNode(const std::string& serviceName, const std::string& nodeID,
                                                   const std::vector<std::string>& configOpIDs);
  Result<capi::ReplyQueue> AddConfigOpsToNodeGroup(const std::string& nodeGroupID,
                                                   const std::vector<std::string>& configParams);
  Result<capi::ReplyQueue> UpdateNodeGroupConfigOp(const std::string& nodeGroupID,
                                                   const std::string& configOpID,
                                                   const std::string& newParam);
  Result<capi::ReplyQueue> DeleteConfigOpsFromNodeGroup(const std::string& nodeGroupID,
                                                        const std::vector<std::string>& configOpIDs);
  // Runs callbacks at deadlines of the server's clock, on one thread.
  common::TimerQueue& timers() { return *timers_; }

  // Enrollment (enrollment.cpp): the state now, and the audit line of an enrollment action.
  capi::EnrollmentState NodeEnrollmentState(const structs::Node& node) const;
  void AuditEnrollment(const std::string& action, const std::string& actor, const std::string& nodeID,
                       const std::string& detail, const Err& err) const;
  // Stores the state derived now in the record being built (memory only).
  void refreshEnrollmentState(structs::Node& node) const;
  // One update of the node's document setting exactly its four enrollment keys; a
  // document that is not there is not reported.
  Err persistEnrollment(const structs::Node& node) const;

  // Enrollment tokens (enroll_tokens.cpp). Every write runs under the node's lock on
  // a copy that is published only once the store took it, then announced.
  // A ttl of zero or less is the configured default.
  Result<MintedToken> MintEnrollmentToken(const std::string& nodeID, Duration ttl, const std::string& label);
  // The node whose live token the text is; one hash through the token index.
  std::shared_ptr<const structs::Node> findNodeByEnrollmentToken(const std::string& token) const;
  // Drops the node's certificate and token, then ends its stream and marks it OFFLINE.
  Result<std::shared_ptr<const structs::Node>> UnbindNode(const std::string& nodeID,
                                                          const std::string& reason);
  // The node holding a token with this id, expired or not.
  std::shared_ptr<const structs::Node> FindNodeByTokenID(const std::string& tokenID) const;
  Err RevokeEnrollmentToken(const std::string& tokenID);
  // By node id when given, else by token id.
  Result<EnrollmentStatus> GetEnrollmentStatus(const std::string& nodeID, const std::string& tokenID) const;
  // Live tokens; a filter is an exact network or node id (sub-networks not included).
  std::vector<EnrollmentTokenInfo> ListEnrollmentTokens(const std::string& networkID,
                                                        const std::string& nodeID) const;
  // One pass of the expiry sweep: a task per node whose stored state is to become Unbound.
  void sweepEnrollmentExpiry();

  // The bootstrap script (bootstrap.cpp): rendered for a live token under the node's
  // lock; a node with a valid certificate gets the reuse form and keeps its token.
  Result<BootstrapScript> RenderBootstrapScript(const std::string& token);
  // The versions of the node's services' plug-ins, asked before the node's lock is
  // taken: a plug-in that blocks must not hold the lock (or a task waiting for it).
  using ServiceVersions = std::map<std::string, Result<std::string>>;
  ServiceVersions serviceVersionsOf(const structs::Node& node) const;
  // The script's inputs, with versions that cover the node's services; its refusals
  // come in a fixed order.
  Result<bootstrapParams> buildBootstrapParams(const structs::Node& node, const ServiceVersions& versions,
                                               std::string certPEM, std::string keyPEM,
                                               std::string expectedSerial) const;
  // Renders under the node's lock with `versions`; empty when they no longer cover
  // the node's services.
  Result<std::optional<BootstrapScript>> renderBootstrapLocked(const std::string& id,
                                                               const std::string& token,
                                                               const ServiceVersions& versions);
  // No configured value the script would carry holds a control character.
  Err checkBootstrapValues(const structs::Node& node) const;
  const config::Service* findServiceConfig(const std::string& name) const;
  // The loaded plug-in's version without its leading "v".
  Result<std::string> serviceVersion(const std::string& name) const;

  // Node certificates and node authentication (node_auth.cpp).
  struct NodeCert {
    std::string CertPEM, KeyPEM, Serial;
    Time NotAfter;
  };
  // A fresh key and certificate for the node from the node CA; stores nothing.
  Result<NodeCert> IssueNodeCert(const std::string& nodeID) const;
  std::shared_ptr<const structs::Node> findNodeByCertSerial(const std::string& serial) const;
  // The enrolled node owning the call's client certificate.
  Result<std::shared_ptr<const structs::Node>> AuthenticateNodeBySerial(
      const std::optional<CallPeer>& peer) const;
  // The same, and it must be `declaredID` when that is not empty.
  Result<std::shared_ptr<const structs::Node>> AuthenticateNodeMatching(const std::optional<CallPeer>& peer,
                                                                        const std::string& declaredID) const;

  Clock& clock() const { return clock_; }
  const Options& options() const { return options_; }
  // Runs `task` on a thread of the server that the destructor stops and joins.
  void StartTask(std::function<void(std::stop_token)> task);
  // A task that runs `pass` every `period` of the server's clock, on fixed ticks from
  // now, so a pass that ran late does not move the later ones.
  void StartTicker(Duration period, std::function<void()> pass);
  // Per-node fan-out: one short task per node. A submitter never waits for its
  // task while it holds a named lock (the task may need that lock).
  WorkerPool& taskPool() { return *taskPool_; }

  commonapi::Version Version{};
  std::shared_ptr<const config::Conf> Conf;
  std::shared_mutex stateChannelsLock;
  std::map<std::string, std::shared_ptr<StateChannel>> stateChannels;
  std::string machineID;
  RecordMap<structs::Network> networks;
  // Replaced as a whole under "topology".
  Published<std::vector<std::string>> roots;
  NodeMap nodes;  // with its certificate-serial index
  GroupMap nodeGroups;  // with its member index
  RecordMap<structs::Link> links;
  utils::NestedCMap<std::string> linkPairs;  // node id -> peer node id -> link id
  // Nodes loaded without stored details: memory holds empty ones, the store null,
  // until the node's details are next written whole.
  ConcurrentMap<std::string, bool> unstoredDetails;
  ConcurrentMap<std::string, std::shared_ptr<const Service>> ServiceMap;
  std::shared_mutex nodeServiceStreamMu;
  std::map<std::string, std::shared_ptr<serviceStream>> NodeServiceStream;
  docdb::Database docdbHandler;
  DBConf docdbConfig;
  std::map<std::string, DBConf> docdbConfigsForServices;
  std::mutex docdbConfigsForServicesLock;
  tsdb::Database tsdbHandler;  // kept open; the controller itself writes no series
  DBConf tsdbConfig;
  std::map<std::string, DBConf> tsdbConfigsForServices;
  std::mutex tsdbConfigsForServicesLock;
  std::map<std::string, config::RedisSettings> redisConfigsForServices;
  std::map<std::string, std::shared_ptr<redis::Client>> redisClisForServices;
  std::mutex redisForServicesLock;
  std::shared_ptr<iamdriver::Client> IamServer;
  std::map<std::string, std::shared_ptr<iam::Instance>> serviceIAMs;
  std::mutex serviceIAMsLock;
  Duration lockWaitingTime{};
  Duration lockHoldingTime{};
  std::map<std::string, std::shared_ptr<capi::Lock>> locksForServices;
  std::mutex locksForServicesLock;
  std::map<std::string, bool> serviceLockers;
  std::mutex serviceLockersLock;
  std::mutex NotificationResponseChannelLock;
  std::map<std::string, std::shared_ptr<notificationResponse>> NotificationResponseChannels;

 private:
  // At shutdown: no reader waits for answers that can no longer come.
  void closePendingRequests();
  // The code of a code send's answer as the caller may see it (auth.cpp).
  std::string handedCode(int64_t result, std::string code);

  std::atomic<bool> codeWithheldWarned_{false};
  // Nodes whose configuring-checker task of an earlier pass has not ended yet.
  ConcurrentMap<std::string, bool> checkerPending_;

  Options options_;
  Clock& clock_;
  std::shared_ptr<CallerCache> callerCache_;
  std::unique_ptr<WorkerPool> taskPool_;
  std::unique_ptr<common::TimerQueue> timers_;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

// The pieces of a ";"-separated list: empty pieces kept, nothing trimmed; the empty
// text is one empty piece. The views point into `list`.
std::vector<std::string_view> splitList(std::string_view list);
// One rule of a group of `groupType` as a right: type 1 gives the whole scope as
// Service, any other type the scope's pieces as Networks.
structs::Access ruleToAccess(int groupType, const iamdriver::structs::Access& rule);

// Whether the ";"-separated list holds `expected` as one of its pieces, byte for
// byte: empty pieces count, nothing is trimmed, letter case matters.
bool operationMatches(std::string_view operations, std::string_view expected);
bool scopeMatches(std::string_view scopes, std::string_view expected);

// A service entered on a node before it runs there: unavailable, version 0.0 with build 0.
structs::NodeService unplacedService(const std::string& meta);

// A node's enrollment state at `now`: a valid certificate outranks a live token.
capi::EnrollmentState deriveEnrollmentState(const structs::Node& node, Time now);

// Enrollment tokens: 32 random bytes as URL-safe base64 without fill (43 characters),
// stored only as the lower-case hex SHA-256 of that text.
struct NewToken {
  structs::EnrollmentToken Record;
  std::string Text;
};
Result<NewToken> newEnrollmentToken(Duration ttl, const std::string& label, Time now);
std::string hashToken(std::string_view token);
// False without a record or once ExpiresAt is not after now; compared in constant time.
bool tokenMatches(const std::optional<structs::EnrollmentToken>& record, std::string_view token, Time now);
// A time to live in seconds as the span a mint takes (0 or less: the default).
// More than 100 years is refused as a bad "ttl_seconds".
Result<Duration> TokenTTLFromSeconds(int64_t seconds);

// The four log files of `conf` in `dir`, named "<prefix>_<file name>", with its
// levels and rotation and `prefix` on every line: the controller's own logger
// (prefix from the configuration) and each plug-in's (its service name).
log::LoggerConfig LoggerConfigOf(const config::Log& conf, const std::string& dir, const std::string& prefix);

// Builds the server and runs the start-up in its fixed order. A failure answers
// the step's error; plug-ins already started are stopped first.
Result<std::shared_ptr<ZERRAServer>> Init(std::shared_ptr<const config::Conf> conf, Options options = {});

}  // namespace zerra::server
