// Service commands and configuration operations from the management API all the
// way to node stand-ins registered over the node-facing endpoint (mutual TLS): what
// each node receives, and what the caller is answered for nodes that answer, left,
// or stay silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "controller/api/grpc/controller_server.h"
#include "controller/server/pending.h"
#include "testing/fixture/handlers.h"
#include "testing/fixture/node_endpoint.h"
#include "testing/fixture/node_watch.h"
#include "testing/node/node.h"

namespace zerra::grpcapi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::HandlerFixture;
using testing::HandlerSeed;
using ::testing::StartsWith;
using testing::Via;
namespace standin = testing::node;
using Ops = std::vector<std::pair<std::string, std::string>>;  // id, parameter

Ops OpsOf(const zerra::Notification& n) {
  Ops out;
  for (const auto& op : n.config_ops()) out.emplace_back(op.id(), op.param());
  return out;
}

// The standard seed without fake streams: nodes a1, a2, a3 of network A carry
// "alpha" and hold certificates of the test's node CA; group G of "alpha" holds a1
// and a2 with its own configuration, a3 has one of its own.
class NodeCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerSeed seed = testing::StandardSeed();
    seed.streams.clear();
    seed.nodeGroups = {{.ID = "G",
                        .NetworkID = "A",
                        .Service = "alpha",
                        .Name = "g",
                        .Nodes = {"a1", "a2"},
                        .Config = "level: 2"}};
    for (auto& n : seed.nodes) {
      certs_[n.ID] = pki_.Node(n.ID);
      n.CurrentCertSerial = certs_[n.ID].serial;
      n.CertNotAfter = Time::Date(2100, 1, 1);
      if (n.ID == "a3") n.Services["alpha"].Config = "level: 3";
    }
    fx_.emplace(seed);
    auto& conf = fx_->core.conf;
    pki_.Configure(conf);
    conf.ServiceNode.KeepAlive = 1h;  // no CHECK while a test moves the clock over a timeout
    conf.ServiceNode.MinimumVersion = commonapi::InitVersion("v1.0").value();
    conf.ServiceNode.StateChangeBuffer = 100;
    Err started = fx_->Start();
    ASSERT_FALSE(started) << started.Message();
    auto endpoint = StartControllerServer(conf, fx_->core.server);
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    endpoint_ = std::move(*endpoint);
    target_ = "127.0.0.1:" + std::to_string(endpoint_->port());
  }

  // A stand-in of the node, registered and checked once.
  standin::Node& Online(const std::string& id) {
    auto& node = nodes_[id];
    node = std::make_unique<standin::Node>(pki_.StandinOptions(id, certs_.at(id), target_));
    Register(*node, 1);
    return *node;
  }
  // Opens the node's stream and waits for its `check`-th CHECK and the online state.
  void Register(standin::Node& node, size_t check) {
    EXPECT_TRUE(node.Connect());
    EXPECT_TRUE(node.WaitForCommand("CHECK", check, 30s)) << node.id();
    EXPECT_TRUE(Eventually([&] { return Registered(node.id()) && IsOnline(node.id()); })) << node.id();
  }
  // Closes the node's stream and waits until the controller let it go.
  void Leave(standin::Node& node) {
    node.Disconnect();
    EXPECT_TRUE(node.WaitIdle(30s));
    EXPECT_TRUE(Eventually([&] { return !Registered(node.id()); })) << node.id();
  }
  bool Registered(const std::string& id) {
    std::shared_lock g(fx_->srv().nodeServiceStreamMu);
    return fx_->srv().NodeServiceStream.contains(id);
  }
  bool IsOnline(const std::string& id) {
    auto n = fx_->srv().getNodeByID(id);
    return n && n->ServiceNode && n->ServiceNode->State == commonapi::NodeStateOnline;
  }
  // The notifications the node received with this command, in order.
  static std::vector<zerra::Notification> Got(const standin::Node& node, const std::string& command) {
    std::vector<zerra::Notification> out;
    for (const auto& r : node.records().received)
      if (r.payload.has_notification() && r.payload.notification().zerra_command() == command)
        out.push_back(r.payload.notification());
    return out;
  }
  // The answers by node.
  static std::map<std::string, pb::Ops::Response> ByNode(const pb::Ops::Responses& answer) {
    std::map<std::string, pb::Ops::Response> out;
    for (const auto& r : answer.responses()) out[r.node_id()] = r;
    return out;
  }
  Ops GroupOps() {
    Ops out;
    if (auto g = fx_->srv().getNodeGroupByID("G"))
      for (const auto& op : g->ConfigOps) out.emplace_back(op.ID, op.ConfigParam);
    return out;
  }

  testing::NodePki pki_;
  std::map<std::string, testing::NodePki::NodeCert> certs_;
  std::optional<HandlerFixture> fx_;
  std::unique_ptr<RunningController> endpoint_;  // stops before the core
  std::string target_;
  std::map<std::string, std::unique_ptr<standin::Node>> nodes_;  // go before the endpoint
};

TEST_F(NodeCommandsEndToEnd, AStartOverRestAndOperationsOverGrpcReachRegisteredNodes) {
  auto& a1 = Online("a1");
  auto& a2 = Online("a2");
  auto& a3 = Online("a3");

  // Each node starts with its own configuration: a1 and a2 the group's.
  pb::Ops::GeneralReq start;
  start.set_service_name("alpha");
  start.set_id("A");
  auto started = fx_->Call<pb::Empty>(Via::kRest, "manager", "StartServiceOnNetwork", start);
  ASSERT_TRUE(started) << started.error().Message();
  for (auto [node, config] : std::vector<std::pair<standin::Node*, std::string>>{
           {&a1, "level: 2"}, {&a2, "level: 2"}, {&a3, "level: 3"}}) {
    ASSERT_TRUE(node->WaitForCommand("START", 1, 30s)) << node->id();
    const auto got = Got(*node, "START");
    ASSERT_EQ(got.size(), 1u) << node->id();
    EXPECT_EQ(got[0].service_name(), "alpha") << node->id();
    EXPECT_EQ(got[0].service_params(), config) << node->id();
  }

  // a1 answers, a2 has left, a3 stays silent.
  ASSERT_TRUE(a1.SetReply(
      "OPERATIONS",
      {.framework_err = "agent busy", .service_response = "restarted", .service_error = "one warning"}));
  ASSERT_TRUE(a3.SetReply("OPERATIONS", {.count = 0}));
  Leave(a2);
  pb::Ops::Request ops;
  ops.set_service_name("alpha");
  ops.set_id("A");
  ops.set_command("restart");
  ops.set_params(R"({"now":true})");
  auto call =
      testing::CallAsync<pb::Ops::Responses>(*fx_, Via::kGrpc, "manager", "ApplyServiceOpsOnNetwork", ops);
  for (auto* node : {&a1, &a3}) {
    ASSERT_TRUE(node->WaitForCommand("OPERATIONS", 1, 30s)) << node->id();
    const auto sent = Got(*node, "OPERATIONS").at(0);
    EXPECT_EQ(sent.service_command(), "restart");
    EXPECT_EQ(sent.service_params(), R"({"now":true})");
  }
  EXPECT_EQ(a2.records().Count("OPERATIONS"), 0u);
  // a1's reply and a2's unreachable answer are in: only the silent a3 is waited for.
  ASSERT_TRUE(Eventually([&] {
    auto& srv = fx_->srv();
    std::lock_guard g(srv.NotificationResponseChannelLock);
    return srv.NotificationResponseChannels.size() == 1 &&
           srv.NotificationResponseChannels.begin()->second->Nodes == std::unordered_set<std::string>{"a3"};
  }));
  testing::PassTimeout(*fx_, call, 10s);
  auto answer = call.get();
  ASSERT_TRUE(answer) << answer.error().Message();
  testing::ExpectAnsweredGoneSilent(*answer, "a1", "a2", "a3");
}

TEST_F(NodeCommandsEndToEnd, GroupOperationsReachMembersAndANodeThatLeftGetsThemOnReturn) {
  auto& a1 = Online("a1");
  auto& a2 = Online("a2");
  for (auto* node : {&a1, &a2})
    for (const char* command : {"ADD_OPS", "DELETE_OPS"})
      ASSERT_TRUE(node->SetReply(command, {.service_response = std::string(command) + " by " + node->id()}));
  auto run = [&](const std::string& op, std::vector<std::string> params) {
    pb::NodeGroup::SetConfigOp req;
    req.set_node_group_id("G");
    for (auto& p : params) req.add_op_params(std::move(p));
    auto answer = fx_->Call<pb::Ops::Responses>(Via::kRest, "manager", op, req);
    EXPECT_TRUE(answer) << op << ": " << answer.error().Message();
    return ByNode(answer.value_or(pb::Ops::Responses()));
  };

  // Both members get the new operations under the IDs the group stored.
  auto added = run("AddNodeGroupConfigOps", {"g1", "g2"});
  const Ops stored = GroupOps();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].second, "g1");
  EXPECT_EQ(stored[1].second, "g2");
  ASSERT_EQ(added.size(), 2u);
  for (auto* node : {&a1, &a2}) {
    EXPECT_EQ(added[node->id()].service_response(), "ADD_OPS by " + node->id());
    EXPECT_EQ(added[node->id()].framework_err(), "");
    const auto got = Got(*node, "ADD_OPS");
    ASSERT_EQ(got.size(), 1u) << node->id();
    EXPECT_EQ(OpsOf(got[0]), stored) << node->id();
  }

  auto removed = run("RemoveNodeGroupConfigOps", {stored[0].first});
  ASSERT_EQ(removed.size(), 2u);
  for (auto* node : {&a1, &a2}) {
    EXPECT_EQ(removed[node->id()].service_response(), "DELETE_OPS by " + node->id());
    const auto got = Got(*node, "DELETE_OPS");
    ASSERT_EQ(got.size(), 1u) << node->id();
    EXPECT_EQ(OpsOf(got[0]), Ops{stored[0]}) << node->id();
  }
  EXPECT_EQ(GroupOps(), Ops{stored[1]});

  // A member that left is answered for, and is sent what is stored when it registers again.
  Leave(a2);
  auto late = run("AddNodeGroupConfigOps", {"g3"});
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late["a1"].service_response(), "ADD_OPS by a1");
  EXPECT_THAT(late["a2"].framework_err(), StartsWith("shared.service.unreachable {id=a2} [zerra]"));
  EXPECT_EQ(a2.records().Count("ADD_OPS"), 1u);
  const Ops now = GroupOps();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].second, "g3");

  const size_t syncs = Got(a2, "SYNC_OPS").size();
  Register(a2, 2);
  const auto sync = Got(a2, "SYNC_OPS");
  ASSERT_GT(sync.size(), syncs);
  EXPECT_EQ(sync.back().service_name(), "alpha");
  EXPECT_THAT(OpsOf(sync.back()), ElementsAre(now[0], now[1]));
}

}  // namespace
}  // namespace zerra::grpcapi
