// The resources a plug-in asks for through its controller API: its logger, lock
// object, Redis client, databases, IAM facade and the node-state subscription with
// its snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "common/service_lock.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/iam.h"
#include "controller/server/node_stream.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "controller/server/service_data.h"
#include "modules/log/log.h"
#include "modules/log/logger.h"
#include "testing/fixture/core.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"
#include "testing/plugins/steer/control.h"

namespace zerra::server {
namespace {

namespace fs = std::filesystem;
using test::ErrorParts;
using test::MakeNode;
using test::PartsOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Registered during static initialisation, before any test runs. GoogleTest takes ownership of the
// environment, so the pointer exists only to make the call happen and must not be deleted.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

// Turns a success into an empty Err, which tests false, so one expression can compare either
// outcome of a call or assert that there was no error.
template <class T>
Err ErrOf(const Result<T>& r) {
  return r ? Err{} : r.error();
}

// Expected parts for refusals that carry a code and a reason but no parameters. Refusals that name
// the service, such as those of Redis and IAM, have to be spelled out with their parameter list.
const ErrorParts kAlreadyExists(const std::string& reason) {
  return {"shared.resource.already_exists", {}, reason};
}
const ErrorParts kIAMAlreadyInitialized = {
    "shared.resource.already_exists", {{"service", "alpha"}}, "iam already initialized"};

// Set-up has two phases: SetUp only prepares configuration, and each test calls Start itself. That
// leaves room to change core.conf or core.options before the server reads them; srv, alpha and
// beta are null until Start has run.
class PluginSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four logs get four different levels, so a log wired to another log's settings shows up
    // as a line too many or too few.
    core.conf.Log.ALog = {.FileName = "a.log", .Level = "warn"};
    core.conf.Log.PLog = {.FileName = "p.log", .Level = "info"};
    core.conf.Log.ELog = {.FileName = "e.log", .Level = "error"};
    core.conf.Log.RLog = {.FileName = "r.log", .Level = "debug"};
    // The rotation test depends on these values: a file may reach 1 MiB, and two rotated files are
    // kept beside the live one.
    core.conf.Log.Rotate = {.FileNum = 2, .FileSize = 1};
    // Larger than the snapshots of the small tests, so the queue keeps this capacity there. The
    // concurrent test also counts on its room, because its queues are not read at the end.
    core.conf.ServiceNode.StateChangeBuffer = 100;
    core.options.PluginLogDir = logDir.path();
    // The recording IAM client lists both plug-ins, so GetIAM can make their facades.
    core.iam->SetServices({{"zerra", false}, {"alpha", false}, {"beta", false}});
    for (const char* name : {"alpha", "beta"}) core.AddService(name, std::make_shared<testing::IdlePlugin>());
  }
  void Start() {
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    // Both API objects share the one server, so what a call records for a service is seen by later
    // calls, whether they go through the API object or straight to srv.
    alpha = std::make_shared<serviceApiForService>("alpha", srv);
    beta = std::make_shared<serviceApiForService>("beta", srv);
  }
  void TearDown() override {
    // The log registry is the process's: the next test must not find these loggers.
    for (const char* name : {"alpha", "beta"})
      if (auto lg = log::GetLogger(name)) (*lg)->Finish();
  }
  void AddNode(structs::Node node) {
    // The ID is copied first because node is moved from in the next statement, and the order in
    // which function arguments are evaluated is not fixed: reading node.ID there could yield a
    // moved-from string.
    const std::string id = node.ID;
    // Setting an ID that is already present replaces that node. The racing test uses this to put a
    // node back to its initial state.
    srv->nodes.Set(id, std::make_shared<const structs::Node>(std::move(node)));
  }
  std::string Log() const { return core.logs.Read("rlog"); }
  // The services' Redis settings, as loading records them.
  void UseRedis(const testing::ServerProcess& redis, const std::vector<std::string>& services) {
    config::RedisSettings settings;
    settings.Url = redis.address();
    settings.DialTimeout = 1s;
    // The settings map belongs to the running server and is guarded by this lock. Call the helper
    // after Start, since it writes through srv, and before InitRedis, which needs the settings.
    std::lock_guard g(srv->redisForServicesLock);
    for (const std::string& name : services) srv->redisConfigsForServices[name] = settings;
  }

  // Members are destroyed in reverse order, so the API objects and the server pointer go first,
  // then the core, and the log directory last. Keep logDir above core, whose options point into
  // it.
  testing::TempDir logDir{"zerra-plugin-logs"};
  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
  std::shared_ptr<serviceApiForService> alpha, beta;
};

TEST_F(PluginSetup, LoggerWritesFourFilesAtTheConfiguredLevels) {
  Start();
  auto logger = alpha->InitLogger();
  ASSERT_TRUE(logger) << logger.error().Message();

  struct Case {
    std::shared_ptr<logapi::ZERRALogger> log;
    std::string file;
    // There is no flag for error lines: they pass all four configured levels, so the loop below
    // expects them in each file.
    bool debug, info, warn;  // which lines pass the log's level
  };
  // Each row follows from the level in SetUp. P is at info, for example, so its debug line is held
  // back while its info and warning lines pass.
  const std::vector<Case> cases = {
      {logger->A, "alpha_a.log", false, false, true},
      {logger->P, "alpha_p.log", false, true, true},
      {logger->E, "alpha_e.log", false, false, false},
      {logger->R, "alpha_r.log", true, true, true},
  };
  for (const Case& c : cases) {
    c.log->Debug("a debug line");
    c.log->Info("an info line");
    c.log->Warn("a warning line");
    c.log->Error("an error line");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = testing::ReadFile(logDir.File(c.file));
    EXPECT_EQ(text.find("a debug line") != std::string::npos, c.debug) << text;
    EXPECT_EQ(text.find("an info line") != std::string::npos, c.info) << text;
    EXPECT_EQ(text.find("a warning line") != std::string::npos, c.warn) << text;
    EXPECT_THAT(text, HasSubstr("an error line"));
  }
  // Counts the directory's entries, so a fifth file, such as one for a log nobody configured,
  // fails the test as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(logDir.path()), fs::directory_iterator()), 4);
  // The runtime log's console output takes the runtime level too.
  auto module = log::GetLogger("alpha");
  ASSERT_TRUE(module);
  EXPECT_EQ((*module)->Log("rlog")->StdThreshold(), log::logLevelDebug);

  // A second call leaves the first logger in force.
  EXPECT_EQ(PartsOf(ErrOf(alpha->InitLogger())), kAlreadyExists("logger already exists"));
  logger->R->Info("still here");
  EXPECT_THAT(testing::ReadFile(logDir.File("alpha_r.log")), HasSubstr("still here"));
}

TEST_F(PluginSetup, LoggerRotatesAtTheConfiguredSizeKeepingTheConfiguredCount) {
  Start();
  auto logger = alpha->InitLogger();
  ASSERT_TRUE(logger) << logger.error().Message();
  // A chunk is 614400 bytes. Two would make 1228800, over the limit of 1048576, so each file holds
  // one. Five writes thus need five files: the live one and two rotated ones remain, and the two
  // oldest are gone.
  const std::string chunk(600 * 1024, 'x');
  for (int i = 0; i < 5; ++i) logger->R->Info(chunk);

  const std::string live = logDir.File("alpha_r.log");
  for (const std::string& file : {live, live + ".rotated-0", live + ".rotated-1"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_LE(fs::file_size(file), 1048576u) << file;
  }
  EXPECT_FALSE(fs::exists(live + ".rotated-2"));
}

TEST_F(PluginSetup, LockerOnceWithLocksNamedForTheService) {
  Start();
  auto lock = alpha->InitLocker();
  ASSERT_TRUE(lock) << lock.error().Message();
  // The interface does not offer initKey, so the test goes to the concrete type. The key carries
  // the service name, which keeps equal keys of two plug-ins apart.
  auto* serviceLock = dynamic_cast<common::ServiceLock*>(lock->get());
  ASSERT_NE(serviceLock, nullptr);
  EXPECT_EQ(serviceLock->initKey("k1"), "service-alpha-lock-k1");
  // Compares pointers, not contents: the plug-in and the controller must hold the very same lock
  // object.
  EXPECT_EQ(*lock, srv->getLockerForService("alpha"));

  EXPECT_EQ(PartsOf(ErrOf(alpha->InitLocker())), kAlreadyExists("locker already initialized"));
  // The limit of one locker counts per service, so alpha's refusal has no effect on beta.
  EXPECT_TRUE(beta->InitLocker());
}

TEST_F(PluginSetup, RedisOnce) {
  auto redis = testing::StartServer(testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  Start();
  UseRedis(**redis, {"alpha"});
  auto cli = alpha->InitRedis();
  ASSERT_TRUE(cli) << cli.error().Message();
  // Ping returns an error when it fails, so false is the good answer and shows that the client
  // reaches the server.
  EXPECT_FALSE((*cli)->Ping());

  const Err again = ErrOf(alpha->InitRedis());
  EXPECT_EQ(
      PartsOf(again),
      (ErrorParts{"shared.resource.already_exists", {{"service", "alpha"}}, "redis already initialized"}));
}

TEST_F(PluginSetup, DatabasesAreTheServiceOpenersAnswers) {
  testing::TempDir docRoot{"zerra-plugin-doc"}, tsRoot{"zerra-plugin-ts"};
  Start();
  // The settings go straight into the server's maps, in place of loading them from configuration.
  // DBName and the name the plug-in asks for are joined with an underscore: "plug" and "one" give
  // "plug_one".
  srv->docdbConfigsForServices["alpha"] = {.DBType = "filedb", .DBName = "plug", .Url = docRoot.path()};
  srv->tsdbConfigsForServices["alpha"] = {.DBType = "tsfiledb", .DBName = "plug", .Url = tsRoot.path()};

  auto doc = alpha->InitDocDB("one");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(dynamic_cast<serviceDocDB*>(doc->get()));
  EXPECT_EQ(dynamic_cast<serviceDocDB*>(doc->get())->db().Name, "plug_one");
  auto ts = alpha->InitTSDB("one");
  ASSERT_TRUE(ts) << ts.error().Message();
  EXPECT_TRUE(dynamic_cast<serviceTSDB*>(ts->get()));

  // Errors come as the openers make them: a second opening, a service without settings.
  EXPECT_EQ(PartsOf(ErrOf(alpha->InitDocDB("one"))), PartsOf(ErrOf(srv->initServiceDocDB("alpha", "one"))));
  EXPECT_EQ(PartsOf(ErrOf(alpha->InitTSDB("one"))), PartsOf(ErrOf(srv->initServiceTSDB("alpha", "one"))));
  const Err noDoc = ErrOf(beta->InitDocDB("one")), noTS = ErrOf(beta->InitTSDB("one"));
  // Both calls must really have failed. Without this check the comparisons below would also hold
  // for two empty errors.
  ASSERT_TRUE(noDoc && noTS);
  EXPECT_EQ(PartsOf(noDoc), PartsOf(ErrOf(srv->initServiceDocDB("beta", "one"))));
  EXPECT_EQ(PartsOf(noTS), PartsOf(ErrOf(srv->initServiceTSDB("beta", "one"))));

  // The server is stopped before its databases are opened again under their full names and
  // destroyed. A database that cannot be opened is passed over.
  core.Stop();
  if (auto db = docdb::InitDatabase("plug_one", false)) db->Destroy(false);
  if (auto db = tsdb::InitDatabase("plug_one", false)) db->Destroy(false);
}

TEST_F(PluginSetup, SubscriptionWithoutNodesIsEmptyAtTheConfiguredCapacity) {
  Start();
  auto queue = alpha->SubscribeNodeStateChanges();
  ASSERT_TRUE(queue) << queue.error().Message();
  EXPECT_EQ(queue->Capacity(), 100u);
  // An empty queue and a closed one are different states: nothing can be received yet, but the
  // subscription is open for later changes.
  EXPECT_FALSE(queue->TryReceive());
  EXPECT_FALSE(queue->Closed());
  EXPECT_THAT(Log(), Not(HasSubstr("state_change_buffer")));
}

TEST_F(PluginSetup, SnapshotHoldsEveryNodeWithOneTimeStamp) {
  // Must be set before Start. Two is less than the five nodes added below, so the subscription has
  // to raise the capacity to 5 and log a warning; otherwise the snapshot would not fit.
  core.conf.ServiceNode.StateChangeBuffer = 2;
  Start();
  structs::Node online = MakeNode("n1", {{"alpha", {.State = commonapi::ServiceStateRunning}}});
  online.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline};
  // The expiry is taken from the fixture's clock and lies an hour ahead, so the token counts as
  // issued and not expired when the snapshot is made.
  online.EnrollmentToken = structs::EnrollmentToken{.TokenID = "t", .ExpiresAt = core.clock.Now().Add(1h)};
  AddNode(online);
  AddNode(MakeNode("n2", {{"beta", {.State = commonapi::ServiceStateRunning}}}));  // no alpha
  for (const char* id : {"n3", "n4", "n5"}) AddNode(MakeNode(id, {{"alpha", {}}}));

  auto queue = alpha->SubscribeNodeStateChanges();
  ASSERT_TRUE(queue) << queue.error().Message();
  EXPECT_EQ(queue->Capacity(), 5u);
  EXPECT_THAT(Log(), HasSubstr("[WARN ]: servicenode.state_change_buffer (2) is smaller than the 5-node "
                               "snapshot for service alpha; using 5"));

  // Keyed by node ID, so the size check proves five different nodes. With a capacity of 5 there is
  // no room for a repeated record besides them.
  std::map<std::string, capi::NodeStateChange> got;
  while (auto c = queue->TryReceive()) got[c->NodeID] = *c;
  ASSERT_EQ(got.size(), 5u);
  for (const auto& [id, c] : got) {
    // Exact equality works because the fixture's clock does not move on between the subscription
    // and this check.
    EXPECT_EQ(c.Timestamp, core.clock.Now()) << id;
    EXPECT_FALSE(c.FrameworkError) << id;
    EXPECT_FALSE(c.ServiceError) << id;
  }
  EXPECT_EQ(got["n1"].NodeState, commonapi::NodeStateOnline);
  EXPECT_EQ(got["n1"].ServiceState, commonapi::ServiceStateRunning);
  EXPECT_EQ(got["n1"].EnrollmentState, commonapi::EnrollmentStateTokenIssued);
  EXPECT_EQ(got["n2"].NodeState, commonapi::NodeStateUnregistered);
  // A node that lacks the subscribing service is still part of the snapshot; it is reported with
  // the service unavailable, not left out.
  EXPECT_EQ(got["n2"].ServiceState, commonapi::ServiceStateUnavailable);
  EXPECT_EQ(got["n2"].EnrollmentState, commonapi::EnrollmentStateUnbound);
}

TEST_F(PluginSetup, EachServiceSubscribesOnce) {
  Start();
  AddNode(MakeNode("n1", {{"alpha", {}}, {"beta", {}}}));
  auto a = alpha->SubscribeNodeStateChanges();
  auto b = beta->SubscribeNodeStateChanges();
  ASSERT_TRUE(a && b);
  // Takes the single snapshot record out of each queue, so that the next record received can only
  // come from the broadcast below.
  EXPECT_TRUE(a->TryReceive() && b->TryReceive());

  EXPECT_EQ(PartsOf(ErrOf(alpha->SubscribeNodeStateChanges())),
            (ErrorParts{"shared.resource.conflict", {}, "already subscribed"}));
  // The first queue stays the one the broadcasts reach.
  srv->emitNodeCreated(MakeNode("n2", {{"alpha", {}}}));
  // The new node has only alpha, yet beta's queue must receive it too: the broadcast goes to both
  // subscribers whatever services the node runs.
  for (auto* q : {&*a, &*b}) {
    auto c = q->TryReceive();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->NodeID, "n2");
  }
}

// A service-state report carries the node's error text, which no snapshot record
// has: it must never be ahead of the snapshot in the queue.
TEST_F(PluginSetup, ChangesRacingASubscriptionComeAfterTheSnapshot) {
  Start();
  constexpr int kNodes = 20, kRounds = 200;
  for (int i = 0; i < kNodes; ++i) AddNode(MakeNode("n" + std::to_string(i), {{"alpha", {}}}));
  for (int round = 0; round < kRounds; ++round) {
    const std::string service = "alpha";
    {
      // Forgetting the channel lets the same service subscribe again; from the second round on the
      // call would otherwise be refused as a conflict. Changing the map takes the lock
      // exclusively, while lookups share it.
      std::unique_lock g(srv->stateChannelsLock);
      srv->stateChannels.erase(service);
    }
    const std::string node = "n" + std::to_string(round % kNodes);
    // Started before the subscription so that the report may land before, during or after it. The
    // rounds vary the timing, and the checks below accept each outcome except a report ahead of
    // the snapshot.
    std::jthread change(
        [&] { srv->UpdateNodeServiceState(node, service, commonapi::ServiceStateRunning, false, "report"); });
    auto queue = srv->subscribeNodeStateChanges(service);
    // Joined before the queue is drained, so a report that comes late is already in it and the
    // record count is final.
    change.join();
    ASSERT_TRUE(queue);

    std::vector<capi::NodeStateChange> got;
    while (auto c = (*queue)->TryReceive()) got.push_back(*c);
    ASSERT_GE(got.size(), size_t{kNodes});
    // One report is made in a round, so there is at most one record more than the 20 of the
    // snapshot.
    ASSERT_LE(got.size(), size_t{kNodes} + 1);
    for (int i = 0; i < kNodes; ++i) ASSERT_FALSE(got[i].ServiceError) << "round " << round;
    if (got.size() == kNodes) {
      // Reported before the subscription: the snapshot shows the new state.
      auto it = std::find_if(got.begin(), got.end(), [&](const auto& c) { return c.NodeID == node; });
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->ServiceState, commonapi::ServiceStateRunning);
    } else {
      EXPECT_EQ(got.back().ServiceError.Message(), "report");
    }
    AddNode(MakeNode(node, {{"alpha", {}}}));  // back to the start for the next round
  }
}

// Changes pushed while a subscription walks a large inventory are neither lost nor
// ahead of the snapshot: they follow it in the order pushed. A push that finds the
// walk still running is held up to its bound, and the rest is dropped.
TEST_F(PluginSetup, ChangesDuringASubscriptionWalkFollowTheSnapshotInOrder) {
  Start();
  // Large enough that the walk takes a while, giving the pusher a chance to find the channel still
  // filling. If it comes too late, accepted stays empty and the checks still hold.
  constexpr int kNodes = 20000;
  for (int i = 0; i < kNodes; ++i) AddNode(MakeNode("n" + std::to_string(i), {{"alpha", {}}}));
  std::vector<std::string> accepted;
  std::jthread pusher([&] {
    // Copying the shared pointer keeps the channel alive after the map's lock is released, so the
    // pushes below run without holding that lock.
    std::shared_ptr<StateChannel> channel;
    while (!channel) {
      std::shared_lock g(srv->stateChannelsLock);
      if (auto it = srv->stateChannels.find("alpha"); it != srv->stateChannels.end()) channel = it->second;
    }
    // Within the queue's spare room: nobody reads it before the end.
    for (int i = 0; i < 1000 && channel->filling; ++i) {
      capi::NodeStateChange change;
      change.NodeID = "push-" + std::to_string(i);
      // The error marks a pushed record. Snapshot records carry none, which is how the reading
      // loop tells the two apart.
      change.ServiceError = Err::New("pushed");
      // Only pushes reported as taken are expected later; a false return means the change was
      // dropped.
      if (srv->pushStateChange("alpha", *channel, change)) accepted.push_back(change.NodeID);
    }
  });
  auto queue = srv->subscribeNodeStateChanges("alpha");
  // The vector accepted has no lock of its own, so it may be read only once the pusher has ended.
  pusher.join();
  ASSERT_TRUE(queue);
  std::vector<std::string> pushed;
  size_t snapshot = 0;
  while (auto c = (*queue)->TryReceive()) {
    if (c->ServiceError) {
      pushed.push_back(c->NodeID);
    } else {
      ASSERT_TRUE(pushed.empty()) << "a snapshot record after a pushed one";
      ++snapshot;
    }
  }
  EXPECT_EQ(snapshot, size_t{kNodes});
  // Comparing whole vectors checks two things at once: no accepted change is missing, and their
  // order is the order pushed.
  EXPECT_EQ(pushed, accepted);

  // A channel made by hand, as if a walk were still running. While filling is set, changes go to
  // the held list, so the null queue is not touched. With a limit of 2, the third push is refused
  // and the list stays at two.
  StateChannel walking(nullptr);
  walking.filling = true;
  walking.heldLimit = 2;
  capi::NodeStateChange change;
  EXPECT_TRUE(srv->pushStateChange("beta", walking, change));
  EXPECT_TRUE(srv->pushStateChange("beta", walking, change));
  EXPECT_FALSE(srv->pushStateChange("beta", walking, change)) << "held beyond the bound";
  EXPECT_EQ(walking.held.size(), 2u);
}

// Two plug-ins ask for all their resources at once from several threads while
// nodes change state; the lock object, Redis client, IAM facade and subscription
// go out exactly once per service.
TEST_F(PluginSetup, ConcurrentSetUpOfTwoPlugins) {
  auto redis = testing::StartServer(testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  Start();
  UseRedis(**redis, {"alpha", "beta"});
  for (int i = 0; i < 8; ++i) AddNode(MakeNode("n" + std::to_string(i), {{"alpha", {}}, {"beta", {}}}));

  constexpr int kThreads = 4;
  struct Tally {
    std::atomic<int> logger{0}, locker{0}, redis{0}, iam{0}, subscription{0};
  };
  std::map<std::string, Tally> tally;
  // Both entries are made before the threads start. Their lookups then find existing keys and
  // never insert, which would not be allowed in a std::map used by several threads.
  tally["alpha"];
  tally["beta"];
  {
    // Fewer reports than a queue holds: nobody reads the queues at the end.
    std::jthread changes([&] {
      // With i = 3 this reports alpha as configuring on n3, with i = 4 beta as running on n4. The
      // 60 reports and 8 snapshot records come to 68, below the capacity of 100.
      for (int i = 0; i < 60; ++i)
        srv->UpdateNodeServiceState(
            "n" + std::to_string(i % 8), i % 2 ? "alpha" : "beta",
            i % 3 ? commonapi::ServiceStateRunning : commonapi::ServiceStateConfiguring, false, "");
    });
    // Declared after the change thread, so it is destroyed first. Both join at the closing brace,
    // and the tallies are read only after that.
    std::vector<std::jthread> callers;
    // The threads capture api by value because the list's copies are gone once this loop ends,
    // while the threads may still be running.
    for (auto& api : {alpha, beta})
      for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, api] {
          Tally& mine = tally[api->serviceName()];
          if (api->InitLogger()) ++mine.logger;
          if (api->InitLocker()) ++mine.locker;
          if (api->InitRedis()) ++mine.redis;
          if (api->GetIAM()) ++mine.iam;
          (void)api->InitDocDB("db");  // no settings: an error, and no crash
          (void)api->InitTSDB("db");
          if (auto q = api->SubscribeNodeStateChanges()) {
            ++mine.subscription;
            while (q->TryReceive()) {
            }
          }
        });
  }
  for (auto& [name, t] : tally) {
    SCOPED_TRACE(name);
    // The logger's existence check and creation are separate steps of the log
    // registry: racing first calls may all get the one logger.
    EXPECT_GE(t.logger, 1);
    EXPECT_EQ(t.locker, 1);
    EXPECT_EQ(t.redis, 1);
    EXPECT_EQ(t.iam, 1);
    EXPECT_EQ(t.subscription, 1);
  }
  std::lock_guard g(srv->serviceIAMsLock);
  EXPECT_EQ(srv->serviceIAMs.size(), 2u);
}

// A loaded plug-in asks for its resources from its Init, through the object the
// loader handed it.
TEST_F(PluginSetup, APlugInAsksDuringItsInit) {
  auto redis = testing::StartServer(testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  testing::TempDir docRoot{"zerra-plugin-doc"}, tsRoot{"zerra-plugin-ts"};
  config::ServiceDBs db;
  db.DocDB = {.Provider = "filedb", .Url = docRoot.path(), .DBName = "steered"};
  db.TSDB = {.Provider = "tsfiledb", .Url = tsRoot.path(), .DBName = "steered"};
  db.Redis.Url = (*redis)->address();
  db.Redis.DialTimeout = 1s;
  // Here the database settings travel through the configuration, so the whole path from loading to
  // the plug-in's Init is exercised. They must be in place before Start.
  core.conf.Services.push_back({.Name = "alpha", .Timeout = 10, .DB = db});
  core.options.ServiceLoader = nullptr;
  core.options.ServiceConfigPaths = {};
  fs::copy_file(STEER_PLUGIN, core.options.PluginDir + "/alpha.so");
  // Opened before Start so that onInit is set by the time the plug-in's Init runs. Opening the
  // same library file twice in one process yields the same instance, so the loaded plug-in sees
  // this control object.
  testing::SteerControl* steer = testing::OpenSteerControl(core.options.PluginDir + "/alpha.so");
  ASSERT_NE(steer, nullptr) << dlerror();
  testing::SteerControl& control = *steer;

  std::map<std::string, Err> first, second;
  std::optional<capi::NodeStateChangeQueue> queue;
  std::shared_ptr<iam::Instance> facade;
  control.onInit = [&](std::shared_ptr<capi::ZERRAController> api) {
    // The first pass must get all the resources and the second must be refused each of them. The
    // results are only stored here and are checked after Start has returned.
    for (auto* calls : {&first, &second}) {
      auto logger = api->InitLogger();
      (*calls)["InitLogger"] = ErrOf(logger);
      if (logger) logger->R->Info("from Init");
      (*calls)["InitLocker"] = ErrOf(api->InitLocker());
      (*calls)["InitRedis"] = ErrOf(api->InitRedis());
      (*calls)["InitDocDB"] = ErrOf(api->InitDocDB("one"));
      (*calls)["InitTSDB"] = ErrOf(api->InitTSDB("one"));
      auto iam = api->GetIAM();
      (*calls)["GetIAM"] = ErrOf(iam);
      // Assigned on success only, so the refusal in the second pass leaves the facade of the first
      // in place. The queue below is kept the same way.
      if (iam) facade = *iam;
      auto q = api->SubscribeNodeStateChanges();
      (*calls)["SubscribeNodeStateChanges"] = ErrOf(q);
      if (q) queue = *q;
    }
  };
  Start();
  ASSERT_TRUE(srv->ServiceMap.Get("alpha")) << Log();

  // Proves that Init ran and made all seven calls; the loop over an empty map would pass without
  // checking anything.
  EXPECT_EQ(first.size(), 7u);
  for (const auto& [op, e] : first) EXPECT_FALSE(e) << op << ": " << e.Message();
  EXPECT_EQ(PartsOf(second["InitLogger"]), kAlreadyExists("logger already exists"));
  EXPECT_EQ(PartsOf(second["InitLocker"]), kAlreadyExists("locker already initialized"));
  EXPECT_EQ(
      PartsOf(second["InitRedis"]),
      (ErrorParts{"shared.resource.already_exists", {{"service", "alpha"}}, "redis already initialized"}));
  for (const char* op : {"InitDocDB", "InitTSDB"})
    EXPECT_EQ(errors::CodeOf(second[op]), "shared.resource.already_exists") << op;
  EXPECT_EQ(PartsOf(second["GetIAM"]), kIAMAlreadyInitialized);
  EXPECT_EQ(PartsOf(second["SubscribeNodeStateChanges"]),
            (ErrorParts{"shared.resource.conflict", {}, "already subscribed"}));
  // The plug-in holds the facade of its own service, the one the controller recorded.
  ASSERT_TRUE(facade);
  // The cast to a reference throws if the facade is of another type, so a mismatch fails the test
  // instead of leading to a null pointer.
  EXPECT_EQ(dynamic_cast<serviceIAM&>(*facade).serviceName(), "alpha");
  {
    std::lock_guard g(srv->serviceIAMsLock);
    EXPECT_EQ(srv->serviceIAMs.at("alpha"), facade);
  }
  EXPECT_THAT(testing::ReadFile(logDir.File("alpha_r.log")), HasSubstr("from Init"));
  ASSERT_TRUE(queue);
  // No node was added before, so the snapshot was empty and the record received next is this
  // broadcast. The subscription made during Init therefore outlives Init.
  srv->emitNodeCreated(MakeNode("n1", {{"alpha", {}}}));
  EXPECT_TRUE(queue->TryReceive());

  core.Stop();
  if (auto d = docdb::InitDatabase("steered_one", false)) d->Destroy(false);
  if (auto d = tsdb::InitDatabase("steered_one", false)) d->Destroy(false);
}

}  // namespace
}  // namespace zerra::server
