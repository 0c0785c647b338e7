// Slow nodes and plug-ins hold only their own work: commands to stalled streams take
// no task-pool thread, and a plug-in that blocks while asked for its version holds
// no node lock, so the configuring checker and other nodes' operations go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "controller/server/bootstrap_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"
#include "testing/fixture/idle_plugin.h"

namespace zerra::server {
namespace {

using testing::FakeNodeStream;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr int kStalled = 20;  // more than the task pool's 16 threads

// A plug-in whose StaticResource blocks until released.
class BlockingVersionPlugin final : public testing::IdlePlugin {
 public:
  std::shared_ptr<capi::StaticResource> StaticResource() override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return versioned_.StaticResource();
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  testing::VersionedPlugin versioned_;
};

structs::Node NodeIn(std::string id, std::map<std::string, structs::NodeService> services) {
  structs::Node n = test::MakeNode(std::move(id), std::move(services));
  n.NetworkID = "R";
  n.RootID = "R";
  return n;
}

// Network R with the healthy node "h" and stalled nodes s0..s19, all carrying
// "alpha", with a task pool of 16 threads; the stalled nodes' streams take no send.
class PoolIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    core.options.TaskPoolSize = 16;
    test::SetInstallSettings(core.conf, pki);
    config::Service alpha{.Name = "alpha"};
    alpha.Install.PackageName = "alpha-agent";
    core.conf.Services.push_back(alpha);
    core.AddService("alpha", plugin,
                    {.Controller = nullptr, .AutoStart = false, .AutoStop = true, .Timeout = 10});
    structs::Network r{.ID = "R", .Name = "r", .RootID = "R", .SubNodes = {"h", "b"}};
    std::vector<structs::Node> seeded = {NodeIn("h", {{"alpha", test::WithConfig("own: 1")}}),
                                         NodeIn("b", {{"alpha", {}}})};
    for (int i = 0; i < kStalled; ++i) {
      stalledIDs.push_back("s" + std::to_string(i));
      r.SubNodes.push_back(stalledIDs.back());
      seeded.push_back(NodeIn(stalledIDs.back(), {{"alpha", {}}}));
    }
    ASSERT_FALSE(core.Seed(std::vector<structs::Network>{r}));
    ASSERT_FALSE(core.Seed(seeded));
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    healthy = FakeNodeStream::Connect(*srv, "h", core.clock);
    for (const std::string& id : stalledIDs) {
      stalled.push_back(FakeNodeStream::Connect(*srv, id, core.clock));
      stalled.back()->Block(true);
    }
  }
  void TearDown() override {
    plugin->Release();
    for (auto& s : stalled) s->Block(false);  // frees whatever still waits on a stalled stream
  }
  Names Commands(const FakeNodeStream& s) {
    Names out;
    for (const auto& n : s.Notifications()) out.push_back(n.zerra_command() + " " + n.service_params());
    return out;
  }
  // Until every stalled stream has `n` sends waiting (false after 30 s).
  bool StalledSendsWaiting(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (const auto& s : stalled)
      while (s->BlockedSends() < n)
        if (std::chrono::steady_clock::now() > end)
          return false;
        else
          std::this_thread::yield();
    return true;
  }

  test::TestPKI pki;
  testing::CoreFixture core;
  std::shared_ptr<BlockingVersionPlugin> plugin = std::make_shared<BlockingVersionPlugin>();
  std::shared_ptr<ZERRAServer> srv;
  std::shared_ptr<FakeNodeStream> healthy;
  std::vector<std::shared_ptr<FakeNodeStream>> stalled;
  Names stalledIDs;
};

TEST_F(PoolIsolation, StalledNodesDelayNeitherStartNorConfigurationPushesToAHealthyOne) {
  plugin->Release();
  const Duration start = core.clock.Monotonic();
  ASSERT_FALSE(srv->StartService("alpha", commonapi::ServiceScopeNetwork, {"R"}));
  Names all = stalledIDs;
  all.push_back("h");
  srv->updateServiceConfigToNodes("alpha", all);

  ASSERT_TRUE(healthy->WaitSent(2, 1s)) << "the healthy node waited behind stalled ones";
  EXPECT_THAT(Commands(*healthy), ::testing::UnorderedElementsAre("START own: 1", "UPDATE own: 1"));

  // Each stalled send fails at its own deadline, the send bound after it was queued.
  ASSERT_TRUE(StalledSendsWaiting(2));
  for (const auto& s : stalled)
    EXPECT_EQ(s->Deadlines(), (std::vector<Duration>{start + srv->options().NodeSendTimeout,
                                                     start + srv->options().NodeSendTimeout}));
  core.clock.Advance(srv->options().NodeSendTimeout);
  for (const auto& s : stalled) {
    ASSERT_TRUE(s->WaitAsyncDone(2));
    EXPECT_TRUE(s->Sent().empty());
  }
  EXPECT_THAT(core.logs.Read("rlog"),
              HasSubstr("failed to send start command to node s0, reason: send deadline exceeded"));
}

TEST_F(PoolIsolation, APlugInBlockingInItsVersionHoldsNoNodeLockAndTheCheckerGoesOn) {
  auto token = srv->MintEnrollmentToken("b", 1h, "");
  ASSERT_TRUE(token) << token.error().Message();
  auto rendered = std::async(std::launch::async, [&] { return srv->RenderBootstrapScript(token->Token); });
  plugin->WaitEntered();

  // The node's lock is free while the plug-in blocks.
  {
    auto guard = srv->ScopedLock("b");
    ASSERT_TRUE(guard) << guard.error().Message();
  }
  for (int pass = 0; pass < 20; ++pass) srv->checkServiceNodeHeartbeat();
  auto replies = srv->ApplyServiceOps("alpha", commonapi::ServiceScopeNode, {"h"}, "restart", "");
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_TRUE(healthy->WaitSent(1, 1s)) << "an operation to a healthy node was not sent";
  EXPECT_EQ(healthy->Notifications().at(0).zerra_command(), "OPERATIONS");

  plugin->Release();
  auto script = rendered.get();
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_THAT(script->Content, HasSubstr("alpha-agent"));
}

TEST_F(PoolIsolation, ACheckerPassSkipsANodeWhoseEarlierCheckStillWaits) {
  plugin->Release();
  // Passes check only nodes with a service stuck in CONFIGURING: b has one.
  auto stuck = [&] {
    srv->UpdateNodeServiceState("b", "alpha", commonapi::ServiceStateConfiguring, false, "");
    core.clock.Advance(61s);
  };
  stuck();
  auto held = srv->ScopedLock("b");
  ASSERT_TRUE(held);
  for (int pass = 0; pass < 20; ++pass) srv->checkServiceNodeHeartbeat();
  // One task waits for b's lock; the other passes left none behind for it.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (srv->taskPool().Queued() + srv->taskPool().Busy() > 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  EXPECT_EQ(srv->taskPool().Queued() + srv->taskPool().Busy(), 1u);
  EXPECT_THAT(core.logs.Read("rlog"),
              HasSubstr("[checkServiceNodeHeartbeat] node [b] skipped: its earlier check has not ended"));
  srv->updateServiceConfigToNodes("alpha", {"h"});
  EXPECT_TRUE(healthy->WaitSent(1, 1s));

  held->Unlock();
  test::WaitPoolIdle(*srv);
  auto state = [&] { return (*srv->nodes.Get("b"))->Services.at("alpha").State; };
  EXPECT_EQ(state(), commonapi::ServiceStateMalfunctioning);
  // Once the waiting check ended, the next pass takes the node again.
  stuck();
  const std::string before = core.logs.Read("rlog");
  srv->checkServiceNodeHeartbeat();
  test::WaitPoolIdle(*srv);
  EXPECT_THAT(core.logs.Read("rlog").substr(before.size()), ::testing::Not(HasSubstr("node [b] skipped")));
  EXPECT_EQ(state(), commonapi::ServiceStateMalfunctioning);
}

}  // namespace
}  // namespace zerra::server
