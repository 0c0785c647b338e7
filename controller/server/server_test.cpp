// Start-up, named locks and shutdown of the server, over the mongo stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/file.h"
#include "controller/server/server.h"
#include "controller/structs/topo.h"
#include "modules/errors/errors.h"
#include "testing/fixture/core.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/fixture/log_env.h"

namespace zerra::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

TEST(ServerInit, LogsTheStartUpInOrderAndStartsNoChecker) {
  testing::CoreFixture core;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::string rlog = core.logs.Read("rlog");
  const std::vector<std::string> lines = {
      "Initializing database...",
      "\tDocDB Connected to " + core.conf.DefaultDBs.DocDB.Url,
      "\tTSDB Connected to " + core.conf.DefaultDBs.TSDB.Url,
      "database initialized",
      "Initialize network topology successfully",
      "Initialize IAM successfully",
  };
  size_t at = 0;
  for (const auto& line : lines) {
    size_t next = rlog.find(line, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << "\n" << rlog;
    at = next + line.size();
  }
  EXPECT_THAT(rlog, Not(HasSubstr("Checker Started")));
  // The time-series database is opened and then left alone.
  EXPECT_EQ(core.tsBackend->Ops(), (std::vector<std::string>{"NewProvider", "ConnectDB"}));
  EXPECT_EQ((*srv)->tsdbHandler.Name, core.dbName);
  EXPECT_THAT(rlog, Not(HasSubstr(core.mongoPassword)));
  EXPECT_EQ((*srv)->machineID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ((*srv)->lockHoldingTime, std::chrono::seconds(10));
  EXPECT_TRUE((*srv)->Roots()->empty());
}

TEST(ServerInit, TheConnectedLinesShowAddressesWithoutCredentials) {
  testing::CoreFixture core;
  testing::ScopedTSBackend influx("influxdbv1");
  auto& doc = core.conf.DefaultDBs.DocDB;
  doc.Url = doc.Username + ":" + core.mongoPassword + "@" + doc.Url;
  core.conf.DefaultDBs.TSDB.Provider = "influxdbv1";
  core.conf.DefaultDBs.TSDB.Url = "http://admin:ts-secret@127.0.0.1:8086/?token=tok-secret&precision=ms";
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::string rlog = core.logs.Read("rlog");
  EXPECT_THAT(rlog, HasSubstr("\tDocDB Connected to 127.0.0.1:"));
  EXPECT_THAT(rlog, HasSubstr("\tTSDB Connected to http://127.0.0.1:8086/?token=xxxxx&precision=ms"));
  for (const std::string& secret : {core.mongoPassword, std::string("ts-secret"), std::string("tok-secret")})
    EXPECT_THAT(rlog, Not(HasSubstr(secret)));
}

struct FailureCase {
  std::string name;
  std::function<void(testing::CoreFixture&)> arrange;
  std::vector<std::string> lines;  // in this order in the runtime log
  std::function<std::string(testing::CoreFixture&)> answer;
};

TEST(ServerInit, StartUpFailuresLogTheirLinesAndAnswerTheStepsError) {
  const std::string topoFile = "topo.yaml";
  auto readError = [](const std::string& path) { return ReadFile(path).error().Message(); };
  const std::vector<FailureCase> cases = {
      {"no machine identifier",
       [](testing::CoreFixture& c) {
         c.options.MachineIDSources.machine_id = c.WriteFile("empty-machine-id", "");
         c.options.MachineIDSources.boot_id = c.WriteFile("empty-boot-id", "\n");
       },
       {},
       [](testing::CoreFixture&) { return std::string("machine id is empty"); }},
      {"docdb refuses the password",
       [](testing::CoreFixture& c) { c.conf.DefaultDBs.DocDB.Password = "wrong-" + c.mongoPassword; },
       {"initialize database failed due to: cannot connect to docdb due to: "},
       [](testing::CoreFixture&) { return std::string("cannot connect to docdb due to: "); }},
      {"time-series constructor fails",
       [](testing::CoreFixture& c) { c.tsBackend->Fail("NewProvider", Err::New("ts backend down")); },
       {"initialize database failed due to: cannot connect to tsdb due to: ts backend down"},
       [](testing::CoreFixture&) { return std::string("cannot connect to tsdb due to: ts backend down"); }},
      {"a collection cannot be read",
       [](testing::CoreFixture& c) { ASSERT_FALSE(c.FailCommands(R"({"times": 1})", {"find"}, 8)); },
       {"fail to load data due to: "},
       [](testing::CoreFixture&) { return std::string("Failing command via 'failCommand' failpoint"); }},
      {"topo_file names a missing file",
       [&](testing::CoreFixture& c) { c.conf.Network.TopoFile = c.WriteFile("dir/x", "") + ".missing"; },
       {"fail to init network topology due to: "},
       [&](testing::CoreFixture& c) { return readError(c.conf.Network.TopoFile); }},
      {"topo_file is empty",
       [&](testing::CoreFixture& c) { c.conf.Network.TopoFile = c.WriteFile(topoFile, ""); },
       {"fail to init network topology due to: network topology file ["},
       [&](testing::CoreFixture& c) {
         return "network topology file [" + c.conf.Network.TopoFile + "] is empty";
       }},
      {"topo_file is not YAML",
       [&](testing::CoreFixture& c) { c.conf.Network.TopoFile = c.WriteFile(topoFile, "networks: [\n"); },
       {"Import the network topology from the file ", "fail to parse network topology file: [",
        "fail to init network topology due to: "},
       [](testing::CoreFixture& c) {
         return structs::ParseTopo(*ReadFile(c.conf.Network.TopoFile)).error().Message();
       }},
      {"topo_file repeats a network name",
       [&](testing::CoreFixture& c) {
         c.conf.Network.TopoFile = c.WriteFile(topoFile, "networks:\n  - name: x\n  - name: x\n");
       },
       {"Import the network topology from the file ", "fail to init network topology due to: "},
       [](testing::CoreFixture&) { return std::string("network name x duplicate"); }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreFixture core;
    c.arrange(core);
    auto srv = core.Start();
    ASSERT_FALSE(srv);
    const std::string answer = srv.error().Message();
    EXPECT_THAT(answer, HasSubstr(c.answer(core)));
    const std::string rlog = core.logs.Read("rlog");
    size_t at = 0;
    for (const auto& line : c.lines) {
      size_t next = rlog.find(line, at);
      ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << "\n" << rlog;
      at = next + line.size();
    }
    if (c.lines.empty()) {
      EXPECT_THAT(rlog, Not(HasSubstr("ERROR"))) << rlog;
    }
    EXPECT_THAT(rlog, Not(HasSubstr(core.mongoPassword)));
    EXPECT_THAT(answer, Not(HasSubstr(core.mongoPassword)));
    EXPECT_EQ(core.server, nullptr);
  }
}

TEST(ServerInit, AParseFailureIsOneLineWithItsLineBreak) {
  testing::CoreFixture core;
  core.conf.Network.TopoFile = core.WriteFile("t.yaml", "networks: [\n");
  ASSERT_FALSE(core.Start());
  const std::string rlog = core.logs.Read("rlog");
  const std::string err = structs::ParseTopo("networks: [\n").error().Message();
  // The log writes one line for the message and its own trailing line break.
  EXPECT_THAT(rlog, HasSubstr("fail to parse network topology file: [" + core.conf.Network.TopoFile +
                              "] due to: " + err + " \n[ERROR]: fail to init network topology"));
}

class ServerLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }
  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
};

TEST_F(ServerLocks, ASecondLockWaitsForTheUnlockFromAnotherThread) {
  auto key = srv_->Lock("topology");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 36u);
  std::atomic<bool> second{false};
  std::promise<std::string> secondKey;
  std::jthread t([&] {
    auto k = srv_->Lock("topology");
    second = true;
    secondKey.set_value(k ? *k : "");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing to await: it must not happen
  EXPECT_FALSE(second.load());
  srv_->Unlock("topology", *key);
  std::string k2 = secondKey.get_future().get();
  EXPECT_EQ(k2.size(), 36u);
  EXPECT_NE(k2, *key);
  srv_->Unlock("topology", k2);
  EXPECT_THAT(core_.logs.Read("rlog"), Not(HasSubstr("Lock unlock warning")));
}

TEST_F(ServerLocks, AnEmptyNameIsAnInternalErrorWithTheLockModulesText) {
  auto key = srv_->Lock("");
  ASSERT_FALSE(key);
  EXPECT_EQ(errors::CodeOf(key.error()), "shared.system.internal");
  auto record = key.error().As<errors::Error>();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Reason, "locker name not set");
}

TEST_F(ServerLocks, AHoldPastTheHoldingTimeIsReleasedWithAWarning) {
  auto key = srv_->Lock("node-1");
  ASSERT_TRUE(key);
  core_.clock.Advance(std::chrono::seconds(11));
  std::promise<void> proceeded;
  std::jthread t([&] {
    auto k = srv_->Lock("node-1");
    if (k) srv_->Unlock("node-1", *k);
    proceeded.set_value();
  });
  srv_->Unlock("node-1", *key);
  proceeded.get_future().get();
  EXPECT_THAT(core_.logs.Read("rlog"),
              HasSubstr("Lock unlock warning key=" + *key + ", info=locker holding limit exceeded"));
}

TEST_F(ServerLocks, TheScopedGuardReleasesOnEveryWayOut) {
  auto early = [&]() -> Err {
    auto g = srv_->ScopedLock("group-1");
    if (!g) return g.error();
    return Err::New("left early");
  };
  EXPECT_TRUE(early());
  {
    auto g = srv_->ScopedLock("group-1");  // would wait forever if the first were still held
    ASSERT_TRUE(g);
    LockGuard moved = std::move(*g);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(g->held());
    moved.Unlock();
    EXPECT_FALSE(moved.held());
  }
  auto g = srv_->ScopedLock("group-1");
  EXPECT_TRUE(g);
}

// A plug-in whose Stop answers as told; it counts its calls.
class FakePlugin : public testing::IdlePlugin {
 public:
  enum class StopMode { kClean, kFail, kThrow };
  explicit FakePlugin(StopMode mode) : mode_(mode) {}
  void Finish() override { finished++; }
  Err Stop() override {
    stopped++;
    if (mode_ == StopMode::kFail) return Err::New("busy");
    if (mode_ == StopMode::kThrow) throw std::runtime_error("stop exploded");
    return {};
  }
  std::atomic<int> stopped{0}, finished{0};

 private:
  StopMode mode_;
};

TEST(ServerFinish, FinishesOnlyThePlugInsThatStoppedCleanly) {
  testing::CoreFixture core;
  auto a = std::make_shared<FakePlugin>(FakePlugin::StopMode::kClean);
  auto b = std::make_shared<FakePlugin>(FakePlugin::StopMode::kFail);
  auto c = std::make_shared<FakePlugin>(FakePlugin::StopMode::kThrow);
  core.AddService("a", a);
  core.AddService("b", b);
  core.AddService("c", c);
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_EQ((*srv)->ServiceMap.Count(), 3u);
  core.Stop();  // Finish, then the server goes away
  EXPECT_EQ(a->stopped, 1);
  EXPECT_EQ(a->finished, 1);
  EXPECT_EQ(b->stopped, 1);
  EXPECT_EQ(b->finished, 0);
  EXPECT_EQ(c->stopped, 1);
  EXPECT_EQ(c->finished, 0);
  const std::string rlog = core.logs.Read("rlog");
  EXPECT_THAT(rlog, HasSubstr("service b failed to stop"));
  EXPECT_THAT(rlog, HasSubstr("service c failed to stop"));
  EXPECT_THAT(rlog, Not(HasSubstr("service a failed to stop")));
}

// The store going away in the middle of work and coming back: writes while it is
// gone answer an error and change nothing, acknowledged ones stay, and the server
// reconnects without a restart. (With the store gone a write fails after the
// driver's 30 s server selection: the controller's store has no shorter deadline.)
TEST(StoreOutage, WritesFailWhileTheStoreIsGoneAndWorkOnceItIsBack) {
  testing::CoreFixture core;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto kept = (*srv)->CreateNetwork("kept", "", {}, "", std::nullopt, true);
  ASSERT_TRUE(kept) << kept.error().Message();

  core.Store().Stop();
  auto lost = (*srv)->CreateNetwork("lost", "", {}, "", std::nullopt, true);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(errors::Is(lost.error(), "shared.system.internal")) << lost.error().Message();
  auto names = [&] {
    std::set<std::string> out;
    (*srv)->networks.ForEach([&](const std::string&, const auto& n) { out.insert(n->Name); });
    return out;
  };
  EXPECT_FALSE(names().contains("lost"));

  ASSERT_FALSE(core.Store().Start());
  Err renamed = (*srv)->UpdateNetwork((*kept)->ID, "renamed", "", {}, std::nullopt);
  EXPECT_FALSE(renamed) << renamed.Message();
  auto again = (*srv)->CreateNetwork("lost", "", {}, "", std::nullopt, true);
  EXPECT_TRUE(again) << again.error().Message();

  srv = core.Restart();
  ASSERT_TRUE(srv) << srv.error().Message();
  const std::set<std::string> stored = names();
  EXPECT_TRUE(stored.contains("renamed") && stored.contains("lost") && !stored.contains("kept"));
}

}  // namespace
}  // namespace zerra::server
