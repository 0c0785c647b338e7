// The node-facing endpoint over mutual TLS, driven by the node stand-in against the
// controller core with a fake clock: registration and its refusals, the CHECK loop
// and the ways it ends, the three unary calls, and the server's start.
#include "controller/api/grpc/controller_server.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "base/handoff.h"
#include "controller/api/grpc/management.h"
#include "controller/config/config.h"
#include "controller/config/tls.h"
#include "controller/server/peer_cert.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"
#include "testing/fixture/core.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/minimal_conf.h"
#include "testing/fixture/node_endpoint.h"
#include "testing/fixture/testcerts.h"
#include "testing/node/node.h"

namespace zerra::grpcapi {
namespace {

namespace tc = testing::testcerts;
namespace standin = testing::node;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using NSC = capi::NodeStateChange;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

using Pki = testing::NodePki;
using testing::Eventually;

// A plug-in that records the node messages it gets.
class MessagePlugin : public capi::ZERRAServiceController {
 public:
  void Finish() override {}
  Result<std::map<std::string, std::string>> GetMetrics(const std::string&) override { return {}; }
  // A message of type "block" stays inside until Release.
  Err HandleMessageFromNode(const std::string& node, const std::string& type,
                            const std::string& msg) override {
    std::unique_lock g(mu);
    calls.push_back({node, type, msg});
    if (type == "block") cv.wait(g, [&] { return released; });
    return {};
  }
  void Release() {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  }
  Err Init(std::shared_ptr<capi::ZERRAController>) override { return {}; }
  Err Start(const std::string&) override { return {}; }
  std::shared_ptr<capi::StaticResource> StaticResource() override { return nullptr; }
  Err Stop() override { return {}; }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::vector<std::string>> calls;
};

class NodeEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = core.conf;
    pki.Configure(c);
    c.ServiceNode.KeepAlive = 1s;
    c.ServiceNode.MinimumVersion = commonapi::InitVersion("v1.0").value();
    c.ServiceNode.StateChangeBuffer = 100;
    // The gRPC settings of a configuration without a "grpc" section.
    testing::TempDir confDir{"zerra-node-endpoint-conf"};
    confDir.Write("zerra.conf", testing::MinimalConfText(confDir));
    config::ConfState loaded;
    auto defaults = loaded.Init({confDir.path()});
    ASSERT_TRUE(defaults) << defaults.error().Message();
    c.Grpc = (*defaults)->Grpc;
    core.AddService("alpha", plugin,
                    {.Controller = nullptr, .AutoStart = true, .AutoStop = false, .Timeout = 30});
  }

  // Enrolled nodes with a current certificate each, carrying "alpha".
  void Seed(const std::vector<std::string>& ids, std::vector<structs::ConfigOp> ops = {}) {
    std::vector<structs::Node> nodes;
    for (const auto& id : ids) {
      certs[id] = pki.Node(id);
      structs::Node n;
      n.ID = id;
      n.Name = "name-" + id;
      n.Type = "server";
      n.Services["alpha"] = {.ConfigOps = ops};
      n.CurrentCertSerial = certs[id].serial;
      n.CertNotAfter = core.clock.Now().Add(24h);
      nodes.push_back(std::move(n));
    }
    ASSERT_FALSE(core.Seed(nodes));
  }

  void Start() {
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    srv->Version = commonapi::InitVersion("v1.2").value();
    auto r = StartControllerServer(core.conf, srv, options);
    ASSERT_TRUE(r) << r.error().Message();
    running = std::move(*r);
    target = "127.0.0.1:" + std::to_string(running->port());
  }

  standin::NodeOptions NodeOpts(const std::string& id, const Pki::NodeCert& cert) const {
    standin::NodeOptions o = pki.StandinOptions(id, cert, target);
    o.timer = const_cast<standin::Timer*>(&timer);
    return o;
  }
  standin::Node& AddNode(const std::string& id) { return AddNode(NodeOpts(id, certs.at(id))); }
  standin::Node& AddNode(standin::NodeOptions o) {
    return *nodes.emplace_back(std::make_unique<standin::Node>(std::move(o)));
  }
  // A connected node whose first CHECK was accepted.
  standin::Node& Online(const std::string& id) {
    auto& node = AddNode(id);
    EXPECT_TRUE(node.Connect());
    EXPECT_TRUE(node.WaitForCommand("CHECK", 1, 30s));
    EXPECT_TRUE(Eventually([&] { return State(id) == commonapi::NodeStateOnline; }));
    return node;
  }

  std::shared_ptr<const structs::Node> Node(const std::string& id) const { return *srv->nodes.Get(id); }
  commonapi::NodeState State(const std::string& id) const {
    auto n = Node(id);
    return n->ServiceNode ? n->ServiceNode->State : commonapi::NodeStateUnregistered;
  }
  bool Registered(const std::string& id) const {
    std::shared_lock g(srv->nodeServiceStreamMu);
    return srv->NodeServiceStream.contains(id);
  }
  static std::vector<NSC> Drain(BoundedQueue<NSC>& q) {
    std::vector<NSC> out;
    while (auto c = q.TryReceive()) out.push_back(*c);
    return out;
  }
  // A unary client of node `id`'s certificate.
  std::unique_ptr<zerra::Controller::Stub> Client(const Pki::NodeCert& cert) const {
    grpc::SslCredentialsOptions tls{tc::CertPEM(pki.serverCA), cert.key, cert.cert};
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("zerrac");
    return zerra::Controller::NewStub(grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args));
  }
  std::string Log(const std::string& name = "rlog") const { return core.logs.Read(name); }

  testing::CoreFixture core;
  Pki pki;
  std::map<std::string, Pki::NodeCert> certs;
  std::shared_ptr<MessagePlugin> plugin = std::make_shared<MessagePlugin>();
  ControllerServerOptions options;
  std::shared_ptr<server::ZERRAServer> srv;
  std::unique_ptr<RunningController> running;  // stops before the core
  std::string target;
  standin::Timer timer;
  std::vector<std::unique_ptr<standin::Node>> nodes;  // go before the server
};

TEST_F(NodeEndpoint, RegistrationAnswersSyncsAndChecksAtOnceThenEveryKeepAlive) {
  Seed({"n1"}, {{.ID = "op1", .ConfigParam = "p1"}});
  Start();
  auto q = srv->addStateChannel("alpha");
  auto& node = Online("n1");

  const auto got = node.records().received;
  ASSERT_EQ(got.size(), 3u);
  const auto& answer = got[0].payload.sn_registration_response();
  EXPECT_EQ(answer.node_id(), "n1");
  ASSERT_EQ(answer.services_size(), 1);
  EXPECT_EQ(answer.services(0).name(), "alpha");
  EXPECT_TRUE(answer.services(0).registered());
  EXPECT_TRUE(answer.services(0).auto_start());
  EXPECT_EQ(answer.services(0).timeout(), 30);
  const auto& sync = got[1].payload.notification();
  EXPECT_EQ(sync.zerra_command(), "SYNC_OPS");
  EXPECT_EQ(sync.service_name(), "alpha");
  ASSERT_EQ(sync.config_ops_size(), 1);
  EXPECT_EQ(sync.config_ops(0).id(), "op1");
  EXPECT_EQ(got[2].payload.notification().DebugString(), "zerra_command: \"CHECK\"\n");

  const auto records = Drain(*q);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_EQ(records[0].NodeState, commonapi::NodeStateOffline);
  EXPECT_EQ(records[1].NodeState, commonapi::NodeStateOnline);
  EXPECT_EQ(records[1].NodeID, "n1");

  for (size_t i = 1; i <= 3; ++i) {
    core.clock.Advance(1s);
    ASSERT_TRUE(node.WaitForCommand("CHECK", 1 + i, 30s)) << i;
    EXPECT_TRUE(Eventually([&] { return Node("n1")->ServiceNode->LastBeat == core.clock.Now(); })) << i;
  }
  EXPECT_TRUE(Drain(*q).empty());
  EXPECT_TRUE(Registered("n1"));
}

TEST_F(NodeEndpoint, RegistrationInfoKeepsFiveEmptyPartsAndTheLaterInterface) {
  Seed({"n1", "n2"});
  Start();
  auto plain = NodeOpts("n1", certs["n1"]);
  auto twice = NodeOpts("n2", certs["n2"]);
  auto* info = twice.registration.mutable_info();
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    auto* itf = info->add_interfaces();
    itf->set_name("eth0");
    itf->set_ip(ip);
    itf->add_tags("data");
  }
  for (auto* o : {&plain, &twice}) {
    auto& node = AddNode(*o);
    ASSERT_TRUE(node.Connect());
    ASSERT_TRUE(node.WaitForCommand("CHECK", 1, 30s));
  }
  const structs::Info empty{.Interfaces = {},
                            .Ipmi = structs::Ipmi{},
                            .Management = structs::Management{},
                            .DeviceInfo = structs::DeviceInfo{},
                            .DeviceParam = structs::DeviceParam{}};
  EXPECT_EQ(Node("n1")->TopoInfo, empty);
  auto query = utils::JBuilder();
  query.Set("id", std::string("n1"));
  auto stored = (*core.Collection<structs::Node>())->FindRecord(query.Build());
  ASSERT_TRUE(stored.record) << stored.err.Message();
  EXPECT_EQ(stored.record->TopoInfo, empty);
  ASSERT_EQ(Node("n2")->TopoInfo->Interfaces.size(), 1u);
  EXPECT_EQ(Node("n2")->TopoInfo->Interfaces.at("eth0").Ip, "10.0.0.2");
}

TEST_F(NodeEndpoint, TheLoopEndsWithOkWhenTheNodeLeavesOrIsKicked) {
  Seed({"n1", "n2"});
  Start();
  auto q = srv->addStateChannel("alpha");
  auto& leaving = Online("n1");
  auto& kicked = Online("n2");
  Drain(*q);

  leaving.Disconnect();
  ASSERT_TRUE(Eventually([&] { return State("n1") == commonapi::NodeStateOffline && !Registered("n1"); }));
  EXPECT_EQ(Node("n1")->Services.at("alpha").State, commonapi::ServiceStateUnavailable);
  auto records = Drain(*q);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].NodeState, commonapi::NodeStateOffline);
  EXPECT_EQ(errors::CodeOf(records[0].FrameworkError), "shared.service.unreachable");
  EXPECT_TRUE(Eventually([&] { return Log("alog").find("RegisterServiceNode -> OK") != std::string::npos; }));

  srv->kickServiceNode("n2");
  ASSERT_TRUE(kicked.WaitForEnds(1, 30s));
  EXPECT_EQ(kicked.records().ended[0].code, grpc::StatusCode::OK);
  EXPECT_THAT(Log(), HasSubstr("notification stream for node n2 stopped (unbound/kicked)"));
  EXPECT_EQ(State("n2"), commonapi::NodeStateOffline);
  EXPECT_FALSE(Registered("n2"));
}

// A node back before its old stream ended is refused; retrying with back-off, as an
// agent does, it gets in once the old stream is gone.
TEST_F(NodeEndpoint, AReconnectBeforeTheOldStreamEndedIsRefusedAndItsRetryGetsIn) {
  options.PoolThreads = 1;
  Seed({"n1"});
  Start();
  auto o = NodeOpts("n1", certs["n1"]);
  o.retry = {.first = 20ms, .longest = 100ms};
  auto& node = AddNode(std::move(o));
  ASSERT_TRUE(node.Connect());
  ASSERT_TRUE(node.WaitForCommand("CHECK", 1, 30s));
  // The old stream's end waits for the endpoint's only thread. Held only once it
  // runs: a step of the session still draining there would take the end along.
  std::promise<void> release, holding;
  ASSERT_TRUE(running->impl().pool().Submit([&holding, held = release.get_future().share()] {
    holding.set_value();
    held.wait();
  }));
  holding.get_future().wait();
  node.Disconnect();
  ASSERT_TRUE(node.WaitIdle(30s));
  ASSERT_TRUE(node.Connect());
  ASSERT_TRUE(node.WaitForEnds(3, 30s)) << "the first stream and two refused ones";
  for (size_t i = 1; i < 3; ++i) EXPECT_THAT(node.records().ended[i].message, HasSubstr("zerra.node.already_exists"));
  EXPECT_TRUE(Registered("n1"));
  release.set_value();
  ASSERT_TRUE(node.WaitFor([](const standin::Records& r) { return r.Count("CHECK") >= 2; }, 30s));
  EXPECT_TRUE(Eventually([&] { return State("n1") == commonapi::NodeStateOnline; }));
  EXPECT_TRUE(node.streaming());
  EXPECT_EQ(node.records().received.back().stream, node.records().streams);
}

// An unbind that comes while the node registers, before its stream is registered,
// finds no stream to stop: the stream must not register with the revoked certificate.
TEST_F(NodeEndpoint, ANodeUnboundWhileItRegistersGetsNoStream) {
  options.PoolThreads = 1;
  Seed({"n1"});
  Start();
  // The registration is answered; the stream's registration waits for the pool.
  std::promise<void> release;
  ASSERT_TRUE(running->impl().pool().Submit([held = release.get_future().share()] { held.wait(); }));
  auto& node = AddNode("n1");
  ASSERT_TRUE(node.Connect());
  ASSERT_TRUE(node.WaitFor([](const standin::Records& r) { return !r.received.empty(); }, 30s));
  ASSERT_TRUE(srv->UnbindNode("n1", "lost"));
  release.set_value();

  ASSERT_TRUE(node.WaitForEnds(1, 30s));  // a stream left registered would never end
  // The stream's registration mostly waits behind the hold and is refused. When the
  // answer's write completes while the registration step still runs, the session's
  // strand takes the next step along on that thread: the stream registers before the
  // unbind, which then stops it.
  if (node.records().Count("CHECK") == 0)
    EXPECT_THAT(node.records().ended[0].message, HasSubstr("certificate revoked or superseded; re-enroll the node"));
  EXPECT_FALSE(Registered("n1"));
  EXPECT_EQ(State("n1"), commonapi::NodeStateOffline);
}

TEST_F(NodeEndpoint, AHeartbeatThatCannotBeStoredEndsTheLoopWithoutAnOfflineMark) {
  Seed({"n1"});
  Start();
  auto q = srv->addStateChannel("alpha");
  auto& node = Online("n1");
  Drain(*q);
  ASSERT_TRUE(srv->nodes.Remove("n1"));  // the node is gone from memory: no heartbeat can be marked
  core.clock.Advance(1s);
  ASSERT_TRUE(node.WaitForEnds(1, 30s));
  EXPECT_EQ(node.records().ended[0].code, grpc::StatusCode::OK);
  EXPECT_EQ(node.records().Count("CHECK"), 2u);
  EXPECT_TRUE(Eventually([&] { return !Registered("n1"); }));
  EXPECT_TRUE(Drain(*q).empty());
  // One attempt, the ONLINE mark: no OFFLINE mark follows it.
  const std::string log = Log();
  const std::string attempt = "[UpdateHeartbeat] node [n1] not found";
  EXPECT_EQ(log.find(attempt), log.rfind(attempt));
  EXPECT_NE(log.find(attempt), std::string::npos);
}

TEST_F(NodeEndpoint, AFirstCheckThatCannotBeWrittenMarksTheNodeOffline) {
  options.FailWrite = [](const zerra::Payload& p) { return p.notification().zerra_command() == "CHECK"; };
  Seed({"n1"});
  Start();
  auto& node = AddNode("n1");
  ASSERT_TRUE(node.Connect());
  ASSERT_TRUE(node.WaitForEnds(1, 30s));
  EXPECT_EQ(node.records().ended[0].code, grpc::StatusCode::OK);
  EXPECT_EQ(node.records().Count("CHECK"), 0u);
  EXPECT_THAT(Log(), HasSubstr("send channel err, node stream broken"));
  EXPECT_EQ(State("n1"), commonapi::NodeStateOffline);
  EXPECT_FALSE(Registered("n1"));
}

TEST_F(NodeEndpoint, RefusedRegistrationsEndTheCallWithTheRecord) {
  Seed({"n1", "n2", "n3", "n4", "n5"});
  Start();
  Online("n3");
  // n4's certificate is past its end in the records (still valid for TLS); n5 was deleted.
  auto lapsed = std::make_shared<structs::Node>(*Node("n4"));
  lapsed->CertNotAfter = core.clock.Now().Add(-1s);
  ASSERT_TRUE(srv->nodes.SetIfPresent("n4", lapsed));
  ASSERT_FALSE(srv->DeleteNode("n5"));
  // n2's certificate was superseded: the node holds another serial now.
  auto stale = pki.Node("n2");
  struct Case {
    std::string name;
    standin::NodeOptions options;
    std::vector<std::string> parts;
  };
  auto old = NodeOpts("n1", certs["n1"]);
  old.registration.set_version("v0.1");
  std::vector<Case> cases = {
      {"version too low", old, {"shared.request.not_supported"}},
      {"superseded certificate",
       NodeOpts("n2", stale),
       {"certificate revoked or superseded; re-enroll the node"}},
      {"second stream", NodeOpts("n3", certs["n3"]), {"zerra.node.already_exists"}},
      {"certificate ended in the records", NodeOpts("n4", certs["n4"]),
       {"shared.auth.unauthenticated", "node is not in an enrolled state", "\"node_id\":\"n4\""}},
      {"deleted node", NodeOpts("n5", certs["n5"]),
       {"shared.auth.unauthenticated", "no enrolled node matches the presented certificate serial"}},
  };
  for (auto& c : cases) {
    auto& node = AddNode(c.options);
    ASSERT_TRUE(node.Connect()) << c.name;
    ASSERT_TRUE(node.WaitForEnds(1, 30s)) << c.name;
    const auto end = node.records().ended[0];
    EXPECT_EQ(end.code, grpc::StatusCode::UNKNOWN) << c.name;
    for (const auto& part : c.parts) EXPECT_THAT(end.message, HasSubstr(part)) << c.name;
    EXPECT_TRUE(node.records().received.empty()) << c.name;
  }
  EXPECT_FALSE(Registered("n1"));
  EXPECT_FALSE(Registered("n2"));
  EXPECT_TRUE(Registered("n3"));
  EXPECT_FALSE(Registered("n4"));
  EXPECT_EQ(State("n4"), commonapi::NodeStateUnregistered) << "a refused certificate changes nothing";
  EXPECT_FALSE(Registered("n5"));
  EXPECT_THAT(Log("alog"),
              HasSubstr("[ERROR]: [controllerGrpc] /zerra.Controller/RegisterServiceNode -> Unknown"));
}

// An oversized registration is refused before the node is looked at: nothing of it
// is logged or kept, and a registration within the bound gets in.
TEST_F(NodeEndpoint, AnOversizedRegistrationIsRefusedBeforeAnythingElse) {
  options.MaxRegistrationBytes = 4096;
  Seed({"n1"});
  Start();
  auto big = NodeOpts("n1", certs["n1"]);
  big.registration.set_node_name(std::string(5000, 'N'));
  auto& node = AddNode(big);
  ASSERT_TRUE(node.Connect());
  ASSERT_TRUE(node.WaitForEnds(1, 30s));
  EXPECT_THAT(node.records().ended[0].message, HasSubstr("shared.request.param_invalid"));
  EXPECT_THAT(node.records().ended[0].message, HasSubstr("larger than the 4096 allowed"));
  EXPECT_EQ(State("n1"), commonapi::NodeStateUnregistered);
  EXPECT_THAT(Log(), Not(HasSubstr("Node Registration")));
  Online("n1");
}

TEST_F(NodeEndpoint, TheHandshakeRefusesNodesWithoutAValidCertificateOfTheNodeCA) {
  Seed({"n1"});
  Start();
  auto none = NodeOpts("n1", certs["n1"]);
  none.tls.cert_pem.clear();
  none.tls.key_pem.clear();
  for (auto& o : {none, NodeOpts("n1", pki.Node("n1", /*foreign=*/true)),
                  NodeOpts("n1", pki.NodeValid("n1", -std::chrono::hours(2), -std::chrono::hours(1))),
                  NodeOpts("n1", pki.NodeValid("n1", std::chrono::hours(1), std::chrono::hours(2)))}) {
    auto& node = AddNode(o);
    ASSERT_TRUE(node.Connect());
    ASSERT_TRUE(node.WaitForEnds(1, 30s));
    EXPECT_EQ(node.records().ended[0].code, grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_THAT(Log("alog"), Not(HasSubstr("controllerGrpc")));
  EXPECT_THAT(Log(), Not(HasSubstr("Node Registration")));
}

TEST_F(NodeEndpoint, RepliesReachThePendingRequestOnceAndOnlyFromTheirNode) {
  Seed({"n1", "n2"});
  Start();
  auto& node = Online("n1");
  Online("n2");
  node.SetReply("OPERATIONS", {.service_response = "done", .service_error = "half", .count = 2});

  auto replies = srv->publishForReplies("alpha", "OPERATIONS", "restart", "{}", {}, {"n1"}, 30);
  std::vector<capi::OpsResponse> got;
  for (const auto& r : replies) got.push_back(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].NodeID, "n1");
  EXPECT_EQ(got[0].ServiceResponse, "done");
  EXPECT_EQ(got[0].ServiceError.Message(), "half");
  EXPECT_FALSE(got[0].FrameworkError);
  // The second reply is answered and delivers nothing.
  ASSERT_TRUE(Eventually([&] {
    return Log("alog").find("ReplyNotification -> OK") != Log("alog").rfind("ReplyNotification -> OK");
  }));

  node.SetReply("OPERATIONS", {.count = 0});
  auto late = srv->publishForReplies("alpha", "OPERATIONS", "restart", "{}", {}, {"n1"}, 5);
  ASSERT_TRUE(node.WaitForCommand("OPERATIONS", 2, 30s));
  const std::string id = node.records().received.back().payload.notification().id();
  core.clock.Advance(5s);
  std::vector<capi::OpsResponse> timedOut;
  for (const auto& r : late) timedOut.push_back(r);
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(errors::CodeOf(timedOut[0].FrameworkError), "shared.service.timeout");

  // Neither a foreign id nor an empty one answers a request that is still open.
  auto open = srv->publishForReplies("alpha", "OPERATIONS", "restart", "{}", {}, {"n1"}, 5);
  ASSERT_TRUE(node.WaitForCommand("OPERATIONS", 3, 30s));
  const std::string openID = node.records().received.back().payload.notification().id();
  struct Case {
    std::string name, requestID, nodeID;
    grpc::StatusCode code;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"after the timeout", id, "n1", grpc::StatusCode::OK, ""},
           {"naming another node", openID, "n2", grpc::StatusCode::UNKNOWN,
            "certificate does not match the requested node id"},
           {"empty declared id", openID, "", grpc::StatusCode::OK, ""},
       }) {
    ReplyNotificationRequest r;
    r.set_request_id(c.requestID);
    r.set_node_id(c.nodeID);
    r.set_service_response("late");
    const grpc::Status st = node.ReplyNotification(r);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_THAT(st.error_message(), HasSubstr(c.message)) << c.name;
    if (c.code != grpc::StatusCode::OK)
      EXPECT_THAT(st.error_message(), HasSubstr("shared.auth.unauthenticated")) << c.name;
  }
  core.clock.Advance(5s);
  std::vector<std::string> left;
  for (const auto& r : open)
    left.push_back(r.NodeID + " " + errors::CodeOf(r.FrameworkError) + r.ServiceResponse);
  EXPECT_EQ(left, std::vector<std::string>{"n1 shared.service.timeout"});
}

TEST_F(NodeEndpoint, StateReportsAndMessagesReachTheCore) {
  Seed({"n1"});
  Start();
  Online("n1");
  auto q = srv->addStateChannel("alpha");
  auto client = Client(certs["n1"]);

  auto report = [&](const std::string& id, int64_t state) {
    UpdateServiceStateRequest r;
    r.set_id(id);
    r.set_service_name("alpha");
    r.set_state(state);
    grpc::ClientContext ctx;
    Empty out;
    return client->UpdateServiceState(&ctx, r, &out);
  };
  ASSERT_TRUE(report("n1", commonapi::ServiceStateRunning).ok());
  auto records = Drain(*q);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ServiceState, commonapi::ServiceStateRunning);
  EXPECT_TRUE(report("", commonapi::ServiceStateMalfunctioning).ok());
  EXPECT_TRUE(Drain(*q).empty());
  EXPECT_EQ(Node("n1")->Services.at("alpha").State, commonapi::ServiceStateRunning);

  const std::string bytes("\x00\xff\x01zerra\n", 8);
  auto send = [&](const std::string& id) {
    SendMessageRequest r;
    r.set_id(id);
    r.set_service_name("alpha");
    r.set_message_type("blob");
    r.set_message(bytes);
    grpc::ClientContext ctx;
    Empty out;
    return client->SendMessage(&ctx, r, &out);
  };
  ASSERT_TRUE(send("n1").ok());
  const grpc::Status missing = send("");
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(missing.error_message(), HasSubstr("zerra.node.not_found"));
  std::lock_guard g(plugin->mu);
  EXPECT_EQ(plugin->calls, (std::vector<std::vector<std::string>>{{"n1", "blob", bytes}}));
}

// The endpoint writes small TLS records; messages of about one record, and many
// records long, both ways, still arrive whole and in order.
TEST_F(NodeEndpoint, MessagesSpanningManyTlsRecordsArriveWhole) {
  const size_t sizes[] = {kNodeTlsFrameBytes - 1, kNodeTlsFrameBytes, kNodeTlsFrameBytes + 1,
                          25 * kNodeTlsFrameBytes + 7, 100 * 1024 + 3};
  // Printable text (a protocol string field), no two neighbouring records alike.
  auto text = [](size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = char(33 + (i * 131 + i / 4096 + n) % 94);
    return s;
  };
  std::vector<structs::ConfigOp> ops;
  for (size_t n : sizes) ops.push_back({.ID = "op-" + std::to_string(n), .ConfigParam = text(n)});
  Seed({"n1"}, ops);
  Start();
  auto& node = Online("n1");
  const auto got = node.records().received;
  ASSERT_GE(got.size(), 2u);
  const auto& down = got[1].payload.notification();
  ASSERT_EQ(down.config_ops_size(), int(std::size(sizes)));
  for (const auto& op : down.config_ops()) {
    const size_t n = std::stoul(op.id().substr(3));
    EXPECT_TRUE(op.param() == text(n)) << "config op of " << n << " bytes";
  }

  for (size_t n : sizes) {
    SendMessageRequest r;
    r.set_id("n1");
    r.set_service_name("alpha");
    r.set_message_type("blob");
    r.set_message(text(n));
    grpc::ClientContext ctx;
    Empty out;
    ASSERT_TRUE(Client(certs["n1"])->SendMessage(&ctx, r, &out).ok()) << n << " bytes";
  }
  std::lock_guard g(plugin->mu);
  ASSERT_EQ(plugin->calls.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_TRUE(plugin->calls[i][2] == text(sizes[i])) << "message of " << sizes[i] << " bytes";
}

size_t ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator{});
}

TEST_F(NodeEndpoint, AStalledNodeFailsItsPublishesAfterTheBoundWhileOthersAreCheckedOnTime) {
  std::vector<std::string> ids = {"slow"};
  for (int i = 0; i < 100; ++i) ids.push_back("o" + std::to_string(i));
  Seed(ids);
  Start();
  std::vector<standin::Node*> others;
  for (const auto& id : ids) {
    auto& node = AddNode(id);
    ASSERT_TRUE(node.Connect()) << id;
    if (id != "slow") others.push_back(&node);
  }
  for (const auto& id : ids)
    ASSERT_TRUE(Eventually([&] { return State(id) == commonapi::NodeStateOnline; })) << id;
  auto& slow = *nodes.front();
  slow.Pause();

  // Large updates until the node is offline: its flow-control window fills, then a
  // write waits in flight and the sends behind it (updates and CHECKs) reach their
  // deadline. A write that is only slow can also pass its deadline on the fake clock
  // before the window is full, so the updates go on until the stall is real.
  const std::string big(3 << 20, 'u');
  auto publisher = std::async(std::launch::async, [&] {
    Err first;
    for (int i = 0; i < 200 && State("slow") != commonapi::NodeStateOffline; ++i) {
      Err e = srv->publishNotificationToServiceNode("", "slow", "alpha", "UPDATE", "", big);
      if (e && !first) first = e;
    }
    return first ? first : Err::New("every update went out");
  });
  // However the test ends, the publisher's wait ends first (a kick of an ended stream does nothing).
  struct Unblock {
    server::ZERRAServer& srv;
    ~Unblock() { srv.kickServiceNode("slow"); }
  } unblock{*srv};
  for (size_t i = 1; i <= 3; ++i) {
    core.clock.Advance(1s);
    for (auto* node : others) {
      ASSERT_TRUE(node->WaitForCommand("CHECK", 1 + i, 30s)) << node->id() << " " << i;
      // Its heartbeat is in: the next tick finds no CHECK of this stream under way.
      ASSERT_TRUE(Eventually([&] { return Node(node->id())->ServiceNode->LastBeat == core.clock.Now(); }));
    }
  }
  EXPECT_EQ(publisher.wait_for(100ms), std::future_status::timeout);
  // Send deadlines pass on the fake clock; on a busy machine writes take a while, so
  // the clock moves on until the publisher is done, within a bound of real time. The
  // slow node's CHECK waits behind the stalled write until its own deadline passes.
  for (auto end = std::chrono::steady_clock::now() + 90s;
       publisher.wait_for(200ms) != std::future_status::ready && std::chrono::steady_clock::now() < end;)
    core.clock.Advance(srv->options().NodeSendTimeout);
  ASSERT_EQ(publisher.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(publisher.get().Message(), Not(HasSubstr("every update went out")));
  EXPECT_EQ(State("slow"), commonapi::NodeStateOffline);
  for (const auto& id : ids) {
    if (id == "slow") continue;
    EXPECT_EQ(State(id), commonapi::NodeStateOnline) << id;
  }
}

TEST_F(NodeEndpoint, StreamsCostNoThreadEach) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("n" + std::to_string(i));
  Seed(ids);
  Start();
  auto connect = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) ASSERT_TRUE(AddNode(ids[i]).Connect());
    for (size_t i = from; i < to; ++i) ASSERT_TRUE(nodes[i]->WaitForCommand("CHECK", 1, 60s)) << ids[i];
  };
  connect(0, 10);
  const size_t few = ThreadCount();
  connect(10, ids.size());
  // The endpoint's pools keep their size; only gRPC's own threads may grow with the load.
  EXPECT_LT(ThreadCount(), few + 50);
  EXPECT_TRUE(Registered("n999"));
}

// For the thread sanitizer: nodes register, reply, leave and come back while
// operations are published to them.
TEST_F(NodeEndpoint, NodesChurnWhileOperationsArePublished) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back("c" + std::to_string(i));
  Seed(ids);
  Start();
  for (const auto& id : ids) {
    auto& node = AddNode(id);
    node.SetReply("OPERATIONS", {.service_response = "ok"});
    ASSERT_TRUE(node.Connect());
  }
  std::atomic<bool> stop{false};
  auto publisher = std::async(std::launch::async, [&] {
    size_t answers = 0;
    while (!stop) {
      auto q = srv->publishForReplies("alpha", "OPERATIONS", "probe", "{}", {}, ids, 30);
      for (const auto& r : q) answers += r.NodeID.empty() ? 0 : 1;
    }
    return answers;
  });
  for (int round = 0; round < 3; ++round) {
    for (size_t i = round % 2; i < nodes.size(); i += 2) {
      nodes[i]->Disconnect();
      ASSERT_TRUE(nodes[i]->WaitIdle(30s));
    }
    for (size_t i = round % 2; i < nodes.size(); i += 2)
      // A reconnect may meet the old stream's registration still being removed.
      ASSERT_TRUE(Eventually([&] {
        if (!nodes[i]->streaming()) nodes[i]->Connect();
        return nodes[i]->records().Count("CHECK") > 0 && nodes[i]->streaming() && Registered(ids[i]);
      })) << ids[i];
  }
  stop = true;
  // Requests still open answer for the nodes that left. The jump also passes the
  // deadline of any write still in flight, which ends that node's stream as a
  // stalled one's: such a node comes back as a real one would.
  core.clock.Advance(30s);
  EXPECT_GT(publisher.get(), 0u);
  for (size_t i = 0; i < nodes.size(); ++i)
    EXPECT_TRUE(Eventually([&] {
      if (!nodes[i]->streaming()) nodes[i]->Connect();
      return nodes[i]->streaming() && Registered(ids[i]);
    })) << ids[i];
}

grpc::Status SendMessageAs(zerra::Controller::Stub& client, const std::string& id, const std::string& type,
                           size_t bytes = 0) {
  SendMessageRequest r;
  r.set_id(id);
  r.set_service_name("alpha");
  r.set_message_type(type);
  r.set_message(std::string(bytes, 'm'));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  Empty out;
  return client.SendMessage(&ctx, r, &out);
}

// One node floods a plug-in that blocks with more calls than the endpoint has
// threads: its calls wait behind its own first one without a thread each, those past
// its queue are refused, and the other nodes keep their CHECKs and their messages.
TEST_F(NodeEndpoint, ANodeFloodingABlockingPlugInHoldsOnlyItsOwnCalls) {
  options.PoolThreads = 4;
  options.PluginCallQueuePerNode = 8;
  const std::vector<std::string> ids = {"flood", "o0", "o1", "o2", "o3", "o4"};
  Seed(ids);
  Start();
  std::vector<standin::Node*> others;
  for (const auto& id : ids) {
    auto& node = Online(id);
    if (id != "flood") others.push_back(&node);
  }
  // However the test ends, the blocked calls end before the server stops.
  struct Unblock {
    MessagePlugin& plugin;
    ~Unblock() { plugin.Release(); }
  } unblock{*plugin};

  auto flooder = Client(certs["flood"]);
  constexpr size_t kCalls = 16;
  std::vector<std::future<grpc::Status>> calls;
  for (size_t i = 0; i < kCalls; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return SendMessageAs(*flooder, "flood", "block"); }));
  auto& lanes = running->impl().pluginCalls();
  ASSERT_TRUE(Eventually([&] { return lanes.Running("flood") == 1 && lanes.Waiting("flood") == 8; }));
  auto ready = [&] {
    size_t n = 0;
    for (auto& c : calls) n += c.wait_for(0s) == std::future_status::ready;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return ready() == kCalls - 9; }));
  for (auto& c : calls) {
    if (c.wait_for(0s) != std::future_status::ready) continue;
    const grpc::Status refused = c.get();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(refused.error_message(), HasSubstr("zerra.node.busy"));
  }

  for (size_t i = 1; i <= 3; ++i) {
    core.clock.Advance(1s);
    for (auto* node : others) {
      ASSERT_TRUE(node->WaitForCommand("CHECK", 1 + i, 30s)) << node->id() << " " << i;
      ASSERT_TRUE(Eventually([&] { return Node(node->id())->ServiceNode->LastBeat == core.clock.Now(); }));
    }
  }
  EXPECT_TRUE(SendMessageAs(*Client(certs["o0"]), "o0", "blob").ok());
  EXPECT_EQ(lanes.Running("flood"), 1u);

  plugin->Release();
  for (auto& c : calls)
    if (c.valid()) EXPECT_TRUE(c.get().ok());
  std::lock_guard g(plugin->mu);
  EXPECT_EQ(std::count_if(plugin->calls.begin(), plugin->calls.end(),
                          [](const auto& call) { return call[0] == "flood"; }),
            9);
}

// Large messages to a plug-in that blocks: a node with no call in gets one of any
// size the transport takes, but its waiting calls are bounded by their bytes too, so
// one node cannot hold the queue's count of the largest messages.
TEST_F(NodeEndpoint, ANodesWaitingMessagesAreBoundedByTheirBytes) {
  constexpr size_t kBound = 64 << 10, kMaxRecv = 1 << 20;
  options.PluginQueueBytesPerNode = kBound;
  Seed({"big", "other"});
  core.conf.Grpc.ServiceNode.MaxRecvMsgSize = kMaxRecv;
  Start();
  Online("big");
  Online("other");
  struct Unblock {
    MessagePlugin& plugin;
    ~Unblock() { plugin.Release(); }
  } unblock{*plugin};
  auto big = Client(certs["big"]);
  auto& lanes = running->impl().pluginCalls();

  auto first =
      std::async(std::launch::async, [&] { return SendMessageAs(*big, "big", "block", kMaxRecv - 1024); });
  ASSERT_TRUE(Eventually([&] { return lanes.Running("big") == 1; })) << "a lone message of any size gets in";
  struct Case {
    std::string name;
    size_t bytes;
    grpc::StatusCode code;
    std::string part;
  };
  for (const auto& c : std::vector<Case>{
           {"empty, behind a message past the bound", 0, grpc::StatusCode::UNKNOWN, "zerra.node.busy"},
           {"one byte", 1, grpc::StatusCode::UNKNOWN, "zerra.node.busy"},
           {"past the transport's largest", kMaxRecv + 1, grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
       }) {
    const grpc::Status st = SendMessageAs(*big, "big", "blob", c.bytes);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_THAT(st.error_message(), HasSubstr(c.part)) << c.name;
  }
  EXPECT_EQ(lanes.Waiting("big"), 0u);
  EXPECT_TRUE(SendMessageAs(*Client(certs["other"]), "other", "blob", kBound).ok())
      << "other nodes are served";
  plugin->Release();
  EXPECT_TRUE(first.get().ok());
  ASSERT_TRUE(Eventually([&] { return lanes.Running("big") == 0; }));
  EXPECT_TRUE(SendMessageAs(*big, "big", "blob", kBound - 1024).ok())
      << "the ended call's bytes are free again";
}

// Names past the bound are refused by their field and size, before anything else,
// and are repeated neither in the answer nor in the logs.
TEST_F(NodeEndpoint, OverlongNamesInNodeCallsAreRefusedWithoutBeingRepeated) {
  options.MaxCallNameBytes = 16;
  Seed({"n1"});
  Start();
  auto& node = Online("n1");
  auto client = Client(certs["n1"]);
  const std::string longest(16, 'L'), over(17, 'X');
  struct Case {
    std::string name;
    std::function<grpc::Status()> call;
    std::string part;
  };
  auto state = [&](const std::string& id, const std::string& service) {
    UpdateServiceStateRequest r;
    r.set_id(id);
    r.set_service_name(service);
    grpc::ClientContext ctx;
    Empty out;
    return client->UpdateServiceState(&ctx, r, &out);
  };
  auto reply = [&](const std::string& id, const std::string& request) {
    ReplyNotificationRequest r;
    r.set_node_id(id);
    r.set_request_id(request);
    return node.ReplyNotification(r);
  };
  for (const auto& c : std::vector<Case>{
           {"state, id", [&] { return state(over, "alpha"); }, "\"field\":\"id\""},
           {"state, service", [&] { return state("n1", over); }, "service_name of 17 bytes"},
           {"message, type", [&] { return SendMessageAs(*client, "n1", over); }, "\"field\":\"message_type\""},
           {"reply, node id", [&] { return reply(over, "r"); }, "\"field\":\"node_id\""},
           {"reply, request id", [&] { return reply("n1", over); }, "\"field\":\"request_id\""},
           {"at the bound", [&] { return state(longest, "alpha"); }, "certificate does not match"},
       }) {
    const grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_THAT(st.error_message(), HasSubstr(c.part)) << c.name;
    EXPECT_THAT(st.error_message(), Not(HasSubstr(over))) << c.name;
  }
  EXPECT_THAT(Log("alog"), Not(HasSubstr(over)));
  EXPECT_THAT(Log(), Not(HasSubstr(over)));
}

// A registration storm waits for "topology" on threads of its own: the connected
// nodes' CHECKs go on meanwhile, and the storm registers once the lock is free.
TEST_F(NodeEndpoint, RegistrationsWaitingForTopologyLeaveTheConnectedNodesChecked) {
  options.PoolThreads = 4;
  options.RegistrationThreads = 2;
  std::vector<std::string> ids = {"keep"};
  for (int i = 0; i < 8; ++i) ids.push_back("r" + std::to_string(i));
  Seed(ids);
  Start();
  auto& keep = Online("keep");
  {
    auto topology = srv->ScopedLock("topology");
    ASSERT_TRUE(topology);
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(AddNode(ids[i]).Connect());
    // Every registration runs and waits for the lock, or waits for a thread.
    auto& ep = running->impl();
    ASSERT_TRUE(Eventually([&] {
      return ep.pool().Busy() + ep.pool().Queued() + ep.registrationPool().Busy() +
                 ep.registrationPool().Queued() >= ids.size() - 1;
    }));
    for (size_t i = 1; i <= 2; ++i) {
      core.clock.Advance(1s);
      ASSERT_TRUE(keep.WaitForCommand("CHECK", 1 + i, 30s)) << i;
      // Its heartbeat is in: the next tick finds no CHECK of this stream under way.
      ASSERT_TRUE(Eventually([&] { return Node("keep")->ServiceNode->LastBeat == core.clock.Now(); })) << i;
    }
  }
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(nodes[i]->WaitForCommand("CHECK", 1, 30s)) << ids[i];
}

TEST(UnimplementedController, AnswersEveryMethodByItsPathWithUnimplemented) {
  testing::DefaultLogs logs;
  UnimplementedControllerServer service;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  for (const std::string name :
       {"RegisterServiceNode", "UpdateServiceState", "SendMessage", "ReplyNotification"}) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer req, resp;
    grpc::Slice empty("");
    req = grpc::ByteBuffer(&empty, 1);
    std::promise<grpc::Status> done;
    HandOff(&done);  // to gRPC's thread, which the race checker cannot see into
    stub.UnaryCall(&ctx, "/zerra.Controller/" + name, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
      TakeOver(&done);
      done.set_value(std::move(s));
    });
    const grpc::Status st = done.get_future().get();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(st.error_message(), "method " + name + " not implemented");
    EXPECT_THAT(logs.Read("alog"),
                HasSubstr("[controllerGrpc] /zerra.Controller/" + name + " -> Unimplemented"));
  }
  server->Shutdown();
}

// The fixture's gRPC settings are the loader's defaults.
TEST_F(NodeEndpoint, StartLogsTheTransportAndRefusesAPortInUse) {
  Seed({"n1"});
  Start();
  EXPECT_THAT(Log(), HasSubstr("grpc_c transport on 127.0.0.1:0: max_recv=1024MB max_send=1024MB window=4MB "
                               "conn_window=16MB keepalive_time=5s min_time=1s \n"));
  EXPECT_THAT(Log(), HasSubstr("controller gRPC server starting to listen on 127.0.0.1:0 \n"));
  EXPECT_EQ(grpcUrlController().Load(), "127.0.0.1:0");

  EXPECT_EQ(windowDesc(0), "grpc-default");
  EXPECT_EQ(windowDesc((4 << 20) + 12345), "4MB");
  EXPECT_TRUE(windowOptions(0, 0).empty());
  EXPECT_EQ(windowOptions(4 << 20, 0).front(),
            (ServerOption{GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20}));

  // The running server's port is in use for a second one.
  const std::string before = Log();
  auto conf = core.conf;
  conf.API.GrpcControllerUrl = target;
  conf.Grpc.ServiceNode.InitialWindowSize = 0;
  auto second = StartControllerServer(conf, srv);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("bind: Address already in use"));
  EXPECT_EQ(Log(), before);

  conf.API.GrpcControllerUrl = "127.0.0.1:0";
  auto third = StartControllerServer(conf, srv);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_THAT(Log(), HasSubstr("max_send=1024MB window=grpc-default conn_window=16MB"));
}

}  // namespace
}  // namespace zerra::grpcapi
