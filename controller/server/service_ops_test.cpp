// A loaded service on its nodes: the lists, loading by node id, start, stop and reset
// on scopes, operations with one answer per node, and metrics, over the controller
// core with fake node streams and a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using test::ErrorParts;
using test::MakeNode;
using test::PartsOf;
using test::WithConfig;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// A plug-in whose metrics the test scripts.
class MetricsPlugin : public capi::ZERRAServiceController {
 public:
  // Each mode picks what GetMetrics does next. kGarbled pairs a good entry with a value holding
  // the byte 0xff, which never occurs in valid UTF-8, so one bad value sits beside a readable one.
  enum class Mode { kAnswer, kFail, kThrow, kGarbled };
  void Finish() override {}
  // The network id is recorded before the mode is looked at, so calls that go on to fail or throw
  // are listed in `asked` too.
  Result<std::map<std::string, std::string>> GetMetrics(const std::string& networkID) override {
    asked.push_back(networkID);
    if (mode == Mode::kFail) return Fail(Err::New("metrics store down"));
    if (mode == Mode::kThrow) throw std::runtime_error("metrics exploded");
    if (mode == Mode::kGarbled) return std::map<std::string, std::string>{{"ok", "1"}, {"bad", "\xff"}};
    return metrics;
  }
  Err HandleMessageFromNode(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Err Init(std::shared_ptr<capi::ZERRAController>) override { return {}; }
  Err Start(const std::string&) override { return {}; }
  std::shared_ptr<capi::StaticResource> StaticResource() override { return nullptr; }
  Err Stop() override { return {}; }

  Mode mode = Mode::kAnswer;
  // A key with a space and a value that is itself JSON text with quotes: both must come back
  // without escaping or trimming.
  std::map<std::string, std::string> metrics{{"nodes_up", "2"}, {"a b", "{\"x\": 1}"}};
  std::vector<std::string> asked;
};

// Puts the node under root R whatever its direct network is, which matches the RootID of both
// networks seeded in SetUp.
structs::Node NodeIn(std::string id, std::string network,
                     std::map<std::string, structs::NodeService> services) {
  structs::Node n = MakeNode(std::move(id), std::move(services));
  n.NetworkID = std::move(network);
  n.RootID = "R";
  return n;
}

// "alpha" (timeout 10) and "beta" loaded; R holds n1, n2 and sub-network S with n3;
// group G of alpha holds n1 and n3 with "g: 1", H of beta holds n2, E of alpha is
// empty. Every node has a stream.
class ServiceOps : public ::testing::Test {
 protected:
  // The services and records go in before the core starts, and the streams come last because
  // connecting them needs the running server.
  void SetUp() override {
    core.AddService("alpha", plugin,
                    {.Controller = nullptr, .AutoStart = false, .AutoStop = true, .Timeout = 10});
    core.AddService("beta", nullptr);
    ASSERT_FALSE(core.Seed(std::vector<structs::Network>{
        {.ID = "R", .Name = "r", .RootID = "R", .SubNetworks = {"S"}, .SubNodes = {"n1", "n2"}},
        {.ID = "S", .Name = "s", .ParentID = "R", .RootID = "R", .SubNodes = {"n3"}}}));
    // n2 also carries "old", which is never added as a service, so the service lists have
    // something to leave out. n3 has a configuration of its own, to set against the one of group
    // G.
    ASSERT_FALSE(core.Seed(std::vector<structs::Node>{
        NodeIn("n1", "R", {{"alpha", {}}}),
        NodeIn("n2", "R", {{"alpha", {}}, {"old", {}}}),
        NodeIn("n3", "S", {{"alpha", WithConfig("own: 2")}}),
    }));
    ASSERT_FALSE(core.Seed(std::vector<structs::NodeGroup>{
        {.ID = "G",
         .NetworkID = "R",
         .Service = "alpha",
         .Name = "g",
         .Nodes = {"n1", "n3"},
         .Config = "g: 1"},
        {.ID = "H", .NetworkID = "R", .Service = "beta", .Name = "h", .Nodes = {"n2"}},
        {.ID = "E", .NetworkID = "S", .Service = "alpha", .Name = "e"}}));
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    ConnectAll();
  }
  // Fresh streams for every node.
  void ConnectAll() {
    for (const char* id : {"n1", "n2", "n3"}) {
      // The earlier stream is taken off the server before the new one connects. Replacing the map
      // entry also drops what the old fake had recorded, so Sent() starts again from nothing.
      srv->removeNodeStream(id);
      streams[id] = FakeNodeStream::Connect(*srv, id, core.clock);
    }
  }

  // What each node was sent, as "COMMAND text", once the sends are done.
  std::map<std::string, Names> Sent() {
    // Sends run on the server's pool after the call has returned, so reading the streams earlier
    // could miss some.
    test::WaitPoolIdle(*srv);
    std::map<std::string, Names> out;
    // A node that was sent nothing gets no key, so comparing with a whole map also proves that the
    // other nodes were left alone. Nothing is cleared by reading: a later call returns the earlier
    // commands again.
    for (const auto& [id, stream] : streams)
      for (const auto& n : stream->Notifications()) {
        // Start, stop, reset, load and unload use none of these three fields. Operations do fill
        // in the id and the service command, so tests of delivered operations read the stream
        // through RequestOf instead.
        EXPECT_EQ(n.id(), "");
        EXPECT_EQ(n.service_command(), "");
        EXPECT_EQ(n.config_ops_size(), 0);
        // The space before the text is there even when the text is empty, hence expectations such
        // as "STOP alpha " with a trailing space.
        out[id].push_back(n.zerra_command() + " " + n.service_name() + " " + n.service_params());
      }
    return out;
  }
  // Forgets the stream on both sides, so that Sent() no longer looks at a node the server cannot
  // reach.
  void Disconnect(const std::string& id) {
    srv->removeNodeStream(id);
    streams.erase(id);
  }
  std::string Log() const { return core.logs.Read("rlog"); }

  testing::CoreFixture core;
  std::shared_ptr<MetricsPlugin> plugin = std::make_shared<MetricsPlugin>();
  std::shared_ptr<ZERRAServer> srv;
  std::map<std::string, std::shared_ptr<FakeNodeStream>> streams;
};

TEST(ServiceList, WithoutPlugInsOnlyTheControllerItself) {
  FakeClock clock;
  ZERRAServer srv{std::make_shared<const config::Conf>(), Options{.clock = &clock}};
  EXPECT_EQ(srv.ListServices(true), Names{"zerra"});
  EXPECT_TRUE(srv.ListServices(false).empty());
}

TEST_F(ServiceOps, ListsNameLoadedServicesEachOnce) {
  const Names all = srv->ListServices(true);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "zerra");
  EXPECT_THAT(srv->ListServices(false), UnorderedElementsAre("alpha", "beta"));

  // A node's lock held elsewhere does not hide its services from the subtree and group lists.
  auto busy = srv->ScopedLock("n2");
  ASSERT_TRUE(busy);
  // Both n1 and n2 have alpha, yet it is listed once.
  EXPECT_EQ(srv->GetServicesInNetwork("R"), Names{"alpha"});  // "old" is not loaded
  EXPECT_EQ(srv->GetServicesInNetwork("S"), Names{"alpha"});
  // The list comes from the services on the member nodes, not from the group's own service: H
  // belongs to beta, but its node n2 has alpha.
  EXPECT_EQ(srv->GetServicesInNodeGroup("H"), Names{"alpha"});
  EXPECT_EQ(srv->GetServicesInNodeGroup("E"), Names{});
  // The single-node list takes the node's lock, unlike the lists above, so the lock has to be
  // given back before asking.
  busy->Unlock();
  EXPECT_EQ(srv->GetServicesInNode("n2"), Names{"alpha"});
}

TEST_F(ServiceOps, UnknownIdsAreNotFound) {
  // The service named in the last two cases is loaded, so the missing node is the only thing left
  // to complain about.
  const std::vector<std::pair<Err, ErrorParts>> cases = {
      {srv->GetServicesInNetwork("X").error(), {"zerra.network.not_found", {{"id", "X"}}, ""}},
      {srv->GetServicesInNodeGroup("X").error(), {"shared.group.not_found", {{"id", "X"}}, ""}},
      {srv->GetServicesInNode("X").error(), {"zerra.node.not_found", {{"id", "X"}}, ""}},
      {srv->loadNodeService("alpha", "X"), {"zerra.node.not_found", {{"id", "X"}}, ""}},
      {srv->unloadNodeService("alpha", "X"), {"zerra.node.not_found", {{"id", "X"}}, ""}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(PartsOf(got), want);
}

TEST_F(ServiceOps, AServiceListOfANodeWhoseLockFailsIsAnInternalError) {
  // The node is put straight into the table, so the lookup finds it and the failure can only come
  // from the lock. Asking for the lock directly gives the error to compare with.
  srv->nodes.Set("", std::make_shared<const structs::Node>(MakeNode("", {{"alpha", {}}})));
  auto lockErr = srv->Lock("");
  ASSERT_FALSE(lockErr);
  auto got = srv->GetServicesInNode("");
  ASSERT_FALSE(got);
  EXPECT_EQ(PartsOf(got.error()), PartsOf(lockErr.error()));
  EXPECT_EQ(errors::CodeOf(got.error()), "shared.system.internal");
  EXPECT_FALSE(PartsOf(got.error()).reason.empty());
}

TEST_F(ServiceOps, LoadingAndUnloadingByNodeIdTakeTheNodesLock) {
  ASSERT_FALSE(srv->loadNodeService("beta", "n1"));
  EXPECT_TRUE((*srv->nodes.Get("n1"))->Services.contains("beta"));
  ASSERT_FALSE(srv->unloadNodeService("alpha", "n1"));
  EXPECT_FALSE((*srv->nodes.Get("n1"))->Services.contains("alpha"));
  // Commands arrive in call order. LOAD carries the service's settings as JSON, a full set even
  // though beta was added without options, while UNLOAD has no text.
  EXPECT_EQ(Sent()["n1"], (Names{R"(LOAD beta {"AutoStart":false,"AutoStop":true,"Timeout":10,"Config":""})",
                                 "UNLOAD alpha "}));
  // The lock was released both times.
  EXPECT_TRUE(srv->ScopedLock("n1"));
  // The node exists here, so the refusal is about the service.
  EXPECT_EQ(PartsOf(srv->loadNodeService("gamma", "n1")),
            (ErrorParts{"shared.service.not_found", {{"service", "gamma"}}, ""}));
}

TEST_F(ServiceOps, StartResolvesItsScopeAndFillsInGroupConfigurations) {
  struct Case {
    std::string name;
    // Kept as a number and cast at the call: 1 is direct nodes, 2 adds sub-networks, 3 is groups
    // and 4 is nodes.
    int scope;
    Names list;
    std::map<std::string, Names> want;
  };
  // Start skips ids it does not know, such as X and nx, and still succeeds. The text sent is the
  // node's own configuration if it has one, else that of its group for this service, else nothing:
  // n3 keeps "own: 2" although G holds it, n1 takes "g: 1" from G, and n2 is in no group of alpha.
  // H belongs to beta, so naming it in a start of alpha adds no node.
  const std::vector<Case> cases = {
      {"direct nodes of the present networks",
       1,
       {"R", "X"},
       {{"n1", {"START alpha g: 1"}}, {"n2", {"START alpha "}}}},
      {"with sub-networks",
       2,
       {"R"},
       {{"n1", {"START alpha g: 1"}}, {"n2", {"START alpha "}}, {"n3", {"START alpha own: 2"}}}},
      {"only the service's groups",
       3,
       {"G", "H"},
       {{"n1", {"START alpha g: 1"}}, {"n3", {"START alpha own: 2"}}}},
      {"nodes, each once, absent ones skipped",
       4,
       {"n3", "n1", "n3", "nx"},
       {{"n1", {"START alpha g: 1"}}, {"n3", {"START alpha own: 2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New streams for each case, or the commands of the previous one would still be counted.
    ConnectAll();
    EXPECT_FALSE(srv->StartService("alpha", commonapi::ServiceScope(c.scope), c.list));
    EXPECT_EQ(Sent(), c.want);
  }
}

TEST_F(ServiceOps, StopAndResetResolveStrictlyAndSendToRepeatedNodesAgain) {
  // One unknown id fails the whole call before anything goes out: R is valid and has nodes, yet
  // the check below finds nothing sent.
  EXPECT_EQ(PartsOf(srv->StopService("alpha", commonapi::ServiceScopeNetwork, {"R", "X"})),
            (ErrorParts{"zerra.network.not_found", {{"id", "X"}}, ""}));
  EXPECT_EQ(PartsOf(srv->ResetService("alpha", commonapi::ServiceScopeNode, {"n1", "nx"})),
            (ErrorParts{"zerra.node.not_found", {{"id", "nx"}}, ""}));
  EXPECT_TRUE(Sent().empty());

  // Unlike start, which sends once to a node listed twice, reset sends once per mention.
  ASSERT_FALSE(srv->ResetService("alpha", commonapi::ServiceScopeNode, {"n1", "n1"}));
  EXPECT_EQ(Sent(), (std::map<std::string, Names>{{"n1", {"RESET alpha ", "RESET alpha "}}}));
  // H is a group of beta, but stopping alpha on it still reaches n2. Stop does not filter groups
  // by service the way start does.
  ASSERT_FALSE(srv->StopService("alpha", commonapi::ServiceScopeNodeGroup, {"H"}));
  EXPECT_EQ(Sent()["n2"], Names{"STOP alpha "});
}

TEST_F(ServiceOps, ScopesOutsideTheFourAreRefusedAndNothingIsSent) {
  const ErrorParts unsupported{"shared.request.not_supported", {{"field", "scope"}}, "scope not supported"};
  const ErrorParts invalid{"shared.request.param_invalid", {{"field", "scope"}}, "invalid scope"};
  // The values just below and just above the valid range of 1 to 4.
  for (int scope : {0, 5}) {
    SCOPED_TRACE(scope);
    const auto s = commonapi::ServiceScope(scope);
    // Start answers with a different code and reason from the other three, and callers can tell
    // them apart.
    EXPECT_EQ(PartsOf(srv->StartService("alpha", s, {"n1"})), unsupported);
    EXPECT_EQ(PartsOf(srv->StopService("alpha", s, {"n1"})), invalid);
    EXPECT_EQ(PartsOf(srv->ResetService("alpha", s, {"n1"})), invalid);
    EXPECT_EQ(PartsOf(srv->ApplyServiceOps("alpha", s, {"n1"}, "c", "p").error()), invalid);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ServiceOps, ServicesNeedNotBeLoadedToStartStopOrReset) {
  // gamma was never added, and neither a node nor a group has a configuration for it, so the
  // command goes out with empty text.
  ASSERT_FALSE(srv->StartService("gamma", commonapi::ServiceScopeNode, {"n1"}));
  EXPECT_EQ(Sent()["n1"], (Names{"START gamma "}));
  ASSERT_FALSE(srv->StopService("gamma", commonapi::ServiceScopeNode, {"n1"}));
  // The streams were not renewed, so the earlier START is still in the list.
  EXPECT_EQ(Sent()["n1"], (Names{"START gamma ", "STOP gamma "}));
}

TEST_F(ServiceOps, SendsToANodeWithoutAStreamAreOnlyLogged) {
  Disconnect("n2");
  // The calls succeed because the send happens later on the pool, where a failure has no caller
  // left to return to.
  EXPECT_FALSE(srv->StartService("alpha", commonapi::ServiceScopeNode, {"n2"}));
  EXPECT_FALSE(srv->StopService("alpha", commonapi::ServiceScopeNode, {"n2"}));
  EXPECT_FALSE(srv->ResetService("alpha", commonapi::ServiceScopeNode, {"n2"}));
  // The log lines are written by the pool's work, so it has to finish before the log is read.
  test::WaitPoolIdle(*srv);
  const std::string log = Log();
  for (const char* verb : {"start", "stop", "reset"})
    EXPECT_THAT(log, HasSubstr(std::string("[DEBUG]: failed to send ") + verb +
                               " command to node n2, reason: zerra.node.connect_failed {id=n2}"));
}

TEST_F(ServiceOps, AStuckStreamDelaysOnlyItsOwnNode) {
  streams["n1"]->Block(true);
  // The fake clock moves only through Advance, so the deadline recorded below can be compared
  // exactly with this instant plus the send timeout.
  const Duration start = core.clock.Monotonic();
  ASSERT_FALSE(srv->StartService("alpha", commonapi::ServiceScopeNetworkWithSubnetworks, {"R"}));
  // Both other nodes get their command while n1 is still blocked, before any time has passed.
  ASSERT_TRUE(streams["n2"]->WaitSent(1));
  ASSERT_TRUE(streams["n3"]->WaitSent(1));
  // Wait until something sleeps on the clock. Advancing sooner could pass the deadline before
  // anyone was waiting for it.
  core.clock.BlockUntilWaiters(1);
  EXPECT_TRUE(streams["n1"]->Sent().empty());
  EXPECT_EQ(streams["n1"]->Deadlines(), std::vector<Duration>{start + srv->options().NodeSendTimeout});
  core.clock.Advance(srv->options().NodeSendTimeout);
  ASSERT_TRUE(streams["n1"]->WaitAsyncDone(1));
  EXPECT_THAT(Log(), HasSubstr("failed to send start command to node n1, reason: send deadline exceeded"));
}

class ServiceOpsReplies : public ServiceOps {
 protected:
  // Every answer until the queue closes, as "node: code or response".
  static Names Drain(const capi::ReplyQueue& q) {
    Names out;
    // The loop ends only when the queue closes, so a queue that stayed open would hang the test
    // here. A framework error takes precedence over the response, as in "n3:
    // shared.service.timeout" against "n1: done".
    for (const auto& r : q)
      out.push_back(r.NodeID + ": " +
                    (r.FrameworkError ? errors::CodeOf(r.FrameworkError) : r.ServiceResponse));
    return out;
  }
  // Waits for the sends, checks each against what Apply asks for, and returns the request id,
  // which deliverNodeReply needs to match an answer to its request.
  std::string RequestOf(const std::string& node, size_t sends = 1) {
    EXPECT_TRUE(streams[node]->WaitSent(sends));
    const auto sent = streams[node]->Notifications();
    for (const auto& n : sent) {
      EXPECT_EQ(n.zerra_command(), "OPERATIONS");
      EXPECT_EQ(n.service_name(), "alpha");
      EXPECT_EQ(n.service_command(), "restart");
      EXPECT_EQ(n.service_params(), "{\"now\":true}");
      // Repeated sends to one node belong to the same request and must share its id.
      EXPECT_EQ(n.id(), sent[0].id());
    }
    return sent.at(0).id();
  }
  Result<capi::ReplyQueue> Apply(commonapi::ServiceScope scope, Names list,
                                 const std::string& service = "alpha") {
    // RequestOf expects exactly this command and text, so the two have to change together.
    return srv->ApplyServiceOps(service, scope, list, "restart", "{\"now\":true}");
  }
};

TEST_F(ServiceOpsReplies, AnUnloadedServiceIsRefused) {
  // Operations need a loaded service, unlike start, stop and reset, which accept gamma.
  EXPECT_EQ(PartsOf(Apply(commonapi::ServiceScopeNode, {"n1"}, "gamma").error()),
            (ErrorParts{"shared.service.not_found", {{"service", "gamma"}}, ""}));
  EXPECT_EQ(PartsOf(Apply(commonapi::ServiceScopeNetwork, {"X"}).error()),
            (ErrorParts{"zerra.network.not_found", {{"id", "X"}}, ""}));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ServiceOpsReplies, AnEmptyGroupGivesAQueueThatClosesAtTheServicesTimeout) {
  auto q = Apply(commonapi::ServiceScopeNodeGroup, {"E"});
  ASSERT_TRUE(q);
  // No node can answer, so only the timeout closes the queue. alpha's Timeout is 10, meaning
  // seconds: at 10s less 1ns the queue is still open, and the last nanosecond closes it.
  core.clock.BlockUntilWaiters(1);
  core.clock.Advance(10s - 1ns);
  core.clock.BlockUntilWaiters(1);
  EXPECT_FALSE(q->Closed());
  core.clock.Advance(1ns);
  EXPECT_TRUE(Drain(*q).empty());
}

TEST_F(ServiceOpsReplies, ANodeListedTwiceGetsTheCommandTwiceAndIsAnsweredOnce) {
  auto q = Apply(commonapi::ServiceScopeNode, {"n1", "n1"});
  ASSERT_TRUE(q);
  const std::string id = RequestOf("n1", 2);
  // One answer settles both sends. Drain then returns without the clock moving, so the queue
  // closes as soon as each distinct node has answered.
  srv->deliverNodeReply(id, "n1", "", "done", "");
  EXPECT_EQ(Drain(*q), Names{"n1: done"});
}

TEST_F(ServiceOpsReplies, AnUnreachableNodeIsAnsweredAtOnceAndSilentOnesAtTheTimeout) {
  Disconnect("n2");
  auto q = Apply(commonapi::ServiceScopeNetworkWithSubnetworks, {"R"});
  ASSERT_TRUE(q);
  // This answer arrives while n1 and n3 are still pending and before the clock moves.
  auto first = q->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(PartsOf(first->FrameworkError), (ErrorParts{"shared.service.unreachable", {{"id", "n2"}}, ""}));
  srv->deliverNodeReply(RequestOf("n1"), "n1", "", "done", "");
  // Called for its wait and checks: n3 must have received the command before time runs out, so
  // that its answer is a timeout and not a failed send.
  RequestOf("n3");
  core.clock.BlockUntilWaiters(1);
  // Only n3 is still silent after alpha's ten seconds. The answer n1 gave before stays first in
  // the queue.
  core.clock.Advance(10s);
  EXPECT_EQ(Drain(*q), (Names{"n1: done", "n3: shared.service.timeout"}));
}

TEST_F(ServiceOps, MetricsComeFromThePlugInUnchanged) {
  auto got = srv->GetServiceMetrics("alpha", "R");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, plugin->metrics);
  EXPECT_EQ(plugin->asked, Names{"R"});

  struct Case {
    std::string service;
    MetricsPlugin::Mode mode;
    ErrorParts want;
  };
  // The plug-in's own message, or the text of its exception, becomes the reason under the internal
  // code. One garbled value refuses the whole map, the readable entry included.
  const std::vector<Case> cases = {
      {"alpha", MetricsPlugin::Mode::kFail, {"shared.system.internal", {}, "metrics store down"}},
      {"alpha", MetricsPlugin::Mode::kThrow, {"shared.system.internal", {}, "metrics exploded"}},
      // The answer carries them as text: the caller could not read it.
      {"alpha", MetricsPlugin::Mode::kGarbled, {"shared.system.internal", {}, "metrics are not valid UTF-8"}},
      {"gamma", MetricsPlugin::Mode::kAnswer, {"shared.service.not_found", {{"service", "gamma"}}, ""}},
  };
  for (const Case& c : cases) {
    // The fixture's plug-in is the one the server calls, so the mode takes effect on the next
    // request.
    plugin->mode = c.mode;
    auto failed = srv->GetServiceMetrics(c.service, "R");
    ASSERT_FALSE(failed);
    EXPECT_EQ(PartsOf(failed.error()), c.want);
  }
}

}  // namespace
}  // namespace zerra::server
