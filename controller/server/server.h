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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/cmap.h"
#include "base/err.h"
#include "base/published.h"
#include "base/queue.h"
#include "base/worker_pool.h"
#include "common/machine_id.h"
#include "controller/config/config.h"
#include "controller/server/inventory.h"
#include "controller/structs/records.h"
#include "controller/structs/topo.h"
#include "controller/utils/nested_cmap.h"
#include "iamdriver/client.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/docdb/collection.h"
#include "modules/db/docdb/docdb.h"
#include "modules/db/tsdb/tsdb.h"
#include "modules/redis/client.h"
#include "service-api/common/version.h"
#include "service-api/controller/api.h"
#include "service-api/iam/instance.h"

namespace zerra::server {

namespace config = controller::config;
using dbconfig::DBConf;

// A node's open notification stream and a pending operation request (node sessions).
struct serviceStream;
struct notificationResponse;

// The databases a plug-in opened through its API; shared by every copy of its record.
struct ServiceDatabases {
  std::mutex mu;
  std::map<std::string, docdb::Database> DocDBs;
  std::map<std::string, tsdb::Database> TSDBs;
};

// One loaded plug-in.
struct Service {
  std::shared_ptr<capi::ZERRAServiceController> Controller;  // set once its Init succeeded
  bool AutoStart = false;
  bool AutoStop = true;
  int64_t Timeout = 10;  // seconds
  std::shared_ptr<ServiceDatabases> DBs = std::make_shared<ServiceDatabases>();
};

// Published records by id.
template <class T>
using RecordMap = ConcurrentMap<std::string, std::shared_ptr<const T>>;

class ZERRAServer;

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
  // Step 6 of Init; empty: start-up fails, the IAM client is not built yet.
  IAMClientFactory NewIAMClient{};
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
  // Loads every plug-in of the plug-in directory that the configuration lists;
  // a plug-in that fails is logged and left out.
  Err loadServices();
  Err loadService(const config::ServiceDBs& db, const std::string& path, const std::string& name,
                  int64_t timeout, bool autoStart, bool autoStop);
  Err initIAMEnv();
  // Whether one of the account's rules in service "zerra" allows "manage" on `scope`;
  // a failed look-up counts as no.
  bool accountHasManageAccess(const std::string& accountID, const std::string& scope);
  void startServiceConfiguringChecker();
  void startEnrollmentExpiryChecker();

  // The controller's collections, opened with their indexes.
  Result<std::shared_ptr<docdb::Collection<structs::Network>>> getNetworkColl() const;
  Result<std::shared_ptr<docdb::Collection<structs::Node>>> getNodeColl() const;
  Result<std::shared_ptr<docdb::Collection<structs::Link>>> getLinkColl() const;
  Result<std::shared_ptr<docdb::Collection<structs::NodeGroup>>> getNodeGroupColl() const;

  // The root networks, in load and creation order. Keep the answer while reading
  // it: `for (auto& id : *Roots())` reads a list that is already gone.
  std::shared_ptr<const std::vector<std::string>> Roots() const { return roots.load(); }

  // The plug-ins' lock objects and Redis clients, one per service.
  std::shared_ptr<capi::Lock> getLockerForService(const std::string& service);
  Result<std::shared_ptr<redis::Client>> initServiceRedis(const std::string& service);
  Result<std::shared_ptr<redis::Client>> connectRedis(const std::string& owner, const config::RedisSettings& c);
  void startRedisHealthCheck(const std::string& owner, std::shared_ptr<redis::Client> cli,
                             const config::RedisSettings& c);

  Clock& clock() const { return clock_; }
  const Options& options() const { return options_; }
  // Runs `task` on a thread of the server that the destructor stops and joins.
  void StartTask(std::function<void(std::stop_token)> task);
  // Per-node fan-out: one short task per node. A submitter never waits for its
  // task while it holds a named lock (the task may need that lock).
  WorkerPool& taskPool() { return *taskPool_; }

  commonapi::Version Version{};
  std::shared_ptr<const config::Conf> Conf;
  std::shared_mutex stateChannelsLock;
  std::map<std::string, std::shared_ptr<BoundedQueue<capi::NodeStateChange>>> stateChannels;
  std::string machineID;
  RecordMap<structs::Network> networks;
  // Replaced as a whole under "topology".
  Published<std::vector<std::string>> roots;
  RecordMap<structs::Node> nodes;
  RecordMap<structs::NodeGroup> nodeGroups;
  RecordMap<structs::Link> links;
  utils::NestedCMap<std::string> linkPairs;  // node id -> peer node id -> link id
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
  Options options_;
  Clock& clock_;
  std::unique_ptr<WorkerPool> taskPool_;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

// Whether the ";"-separated list holds `expected` as one of its pieces, byte for
// byte: empty pieces count, nothing is trimmed, letter case matters.
bool operationMatches(std::string_view operations, std::string_view expected);
bool scopeMatches(std::string_view scopes, std::string_view expected);

// Builds the server and runs the start-up in its fixed order. A failure answers
// the step's error; plug-ins already started are stopped first.
Result<std::shared_ptr<ZERRAServer>> Init(std::shared_ptr<const config::Conf> conf, Options options = {});

}  // namespace zerra::server
