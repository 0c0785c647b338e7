// What a plug-in drives through its controller API: its service on scopes of nodes,
// operations to one node, configuration operations, node creation and deletion,
// enrollment, over the controller core with fake node streams and a fake clock; and
// a plug-in loaded from its file calling every operation from its Init.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "controller/server/bootstrap_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "modules/log/log.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/tempdir.h"
#include "testing/plugins/steer/control.h"

namespace zerra::server {
namespace {

namespace fs = std::filesystem;
using commonapi::ServiceScope;
using test::ErrorParts;
using test::kOK;
using test::MakeNode;
using test::Outcome;
using test::PartsOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Registered while globals are initialised, so it is in place before the tests run. Googletest
// takes ownership of the environment, hence no delete.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

// What serviceEligible answers to alpha for a node that exists but lacks it. Code, metadata and
// reason are compared together.
const ErrorParts kNotEligible(const std::string& id) {
  return {"shared.auth.permission_denied", {{"id", id}}, "service is not eligible for this node"};
}

// Places the node directly in the root network R, matching the SubNodes that SetUp gives R.
structs::Node NodeIn(std::string id, std::map<std::string, structs::NodeService> services) {
  structs::Node n = MakeNode(std::move(id), std::move(services));
  n.NetworkID = "R";
  n.RootID = "R";
  return n;
}
structs::NodeService WithOps(std::vector<structs::ConfigOp> ops) {
  return {.ConfigOps = std::move(ops)};
}

// Calling service alpha (timeout 10); node N carrying alpha with operation a1; node
// P carrying beta only (loaded, with its install settings); group G of alpha with
// g1 holding M; group B of beta with b1 holding P. N, M and P have streams. Tokens
// live 90 minutes by default.
class PluginCalls : public ::testing::Test {
 protected:
  // The order matters: configuration, services and records are laid down before Start, while the
  // controller object and the streams need the running server.
  void SetUp() override {
    // MintingATokenForItsNode relies on this value: 90 minutes are 5400 seconds.
    core.conf.ServiceNode.Enrollment.DefaultTokenTTL = 90min;
    test::SetInstallSettings(core.conf, pki);
    config::Service beta{.Name = "beta"};
    // The rendered script is searched for this package name in RenderingTheScriptOfATokensNode.
    beta.Install.PackageName = "beta-agent";
    core.conf.Services.push_back(beta);
    // The timeout of 10 is what OperationsToOneNode moves the fake clock by to make a silent node
    // time out.
    core.AddService("alpha", nullptr,
                    {.Controller = nullptr, .AutoStart = false, .AutoStop = true, .Timeout = 10});
    core.AddService("beta", std::make_shared<testing::VersionedPlugin>());
    // Seed returns an Err, which is true on failure, hence ASSERT_FALSE; Start below returns a
    // Result, which is true on success.
    ASSERT_FALSE(core.Seed(
        std::vector<structs::Network>{{.ID = "R", .Name = "r", .RootID = "R", .SubNodes = {"N", "M", "P"}}}));
    // Three different cases for the checks: N carries alpha with one operation, M carries alpha
    // with none, and P does not carry alpha at all.
    ASSERT_FALSE(core.Seed(std::vector<structs::Node>{
        NodeIn("N", {{"alpha", WithOps({{.ID = "a1", .ConfigParam = "pa"}})}}),
        NodeIn("M", {{"alpha", {}}}),
        NodeIn("P", {{"beta", {}}}),
    }));
    // G and B differ in their owner, which is what ownGroupOnly decides on when alpha calls.
    ASSERT_FALSE(
        core.Seed(std::vector<structs::NodeGroup>{{.ID = "G",
                                                   .NetworkID = "R",
                                                   .Service = "alpha",
                                                   .Name = "g",
                                                   .Nodes = {"M"},
                                                   .ConfigOps = {{.ID = "g1", .ConfigParam = "pg"}}},
                                                  {.ID = "B",
                                                   .NetworkID = "R",
                                                   .Service = "beta",
                                                   .Name = "b",
                                                   .Nodes = {"P"},
                                                   .ConfigOps = {{.ID = "b1", .ConfigParam = "pb"}}}}));
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    // Built directly, without a plug-in, so the tests call the same object a plug-in would
    // receive.
    api = std::make_shared<serviceApiForService>("alpha", srv);
    for (const char* id : {"N", "M", "P"}) streams[id] = FakeNodeStream::Connect(*srv, id, core.clock);
  }

  // What each node was sent, as "COMMAND service", once the sends are done.
  std::map<std::string, Names> Sent() {
    test::WaitPoolIdle(*srv);
    // The pool must be idle first: a send still under way would be missed, and a check that
    // nothing was sent would prove nothing. A node that received nothing gets no entry, so an
    // empty map means silence on every stream.
    std::map<std::string, Names> out;
    for (const auto& [id, stream] : streams)
      for (const auto& n : stream->Notifications())
        out[id].push_back(n.zerra_command() + " " + n.service_name());
    return out;
  }
  // Keeps the order of the operations and also expects Source to be 0 on each one listed.
  static Names IDs(const std::vector<capi::ConfigOp>& ops) {
    Names out;
    for (const auto& op : ops) {
      EXPECT_EQ(op.Source, 0) << op.ID;
      out.push_back(op.ID);
    }
    return out;
  }
  // Reads the store directly, so the tests do not judge a write by ListConfigOps. The node must
  // exist and carry alpha: at() throws for a node such as the seeded P.
  std::vector<structs::ConfigOp> NodeOps(const std::string& id) {
    return (*srv->nodes.Get(id))->Services.at("alpha").ConfigOps;
  }
  std::string Log() const { return core.logs.Read("rlog"); }
  // Mints through the server and not through the plug-in's API, which would refuse P to alpha. On
  // failure the test is marked failed and an empty text returned.
  std::string MintFor(const std::string& id) {
    auto t = srv->MintEnrollmentToken(id, 0s, "");
    EXPECT_TRUE(t) << t.error().Message();
    return t ? t->Token : "";
  }

  // Members are destroyed in reverse order, so the streams, the API object and this server pointer
  // go before the core, whose clock the streams were given. Keep core declared above them.
  test::TestPKI pki;
  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
  std::shared_ptr<serviceApiForService> api;
  std::map<std::string, std::shared_ptr<FakeNodeStream>> streams;
};

TEST_F(PluginCalls, ConfigOpsTakeOnlyGroupAndNodeScopes) {
  const ErrorParts invalid{"shared.request.param_invalid", {{"field", "service_scope"}}, ""};
  // The raw values 0 and 5 equal neither the node nor the node group scope, so they must end in
  // the same refusal as the two network scopes.
  for (ServiceScope scope : {ServiceScope(0), commonapi::ServiceScopeNetwork,
                             commonapi::ServiceScopeNetworkWithSubnetworks, ServiceScope(5)}) {
    SCOPED_TRACE(int(scope));
    // R is an existing network, so the refusal is owed to the scope and not to an unknown id.
    EXPECT_EQ(Outcome(api->AddConfigOps(scope, "R", {"p"})), invalid);
    EXPECT_EQ(Outcome(api->UpdateConfigOp(scope, "R", "a1", "p")), invalid);
    EXPECT_EQ(Outcome(api->DeleteConfigOps(scope, "R", {"a1"})), invalid);
    EXPECT_EQ(Outcome(api->ListConfigOps(scope, "R")), invalid);
  }
  // Refused before anything happens: no node was sent a command, and N still has its single
  // operation a1.
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_EQ(NodeOps("N").size(), 1u);
}

TEST_F(PluginCalls, ConfigOpsOnTheNodeAndOnTheGroup) {
  auto onNode = api->AddConfigOps(commonapi::ServiceScopeNode, "N", {"p"});
  ASSERT_TRUE(onNode) << onNode.error().Message();
  auto onGroup = api->AddConfigOps(commonapi::ServiceScopeNodeGroup, "G", {"h"});
  ASSERT_TRUE(onGroup) << onGroup.error().Message();
  // M is reached as the member of G, N by its own id. N is not in G and P is in neither target, so
  // each of the two gets exactly one command.
  EXPECT_EQ(Sent(), (std::map<std::string, Names>{{"N", {"ADD_OPS alpha"}}, {"M", {"ADD_OPS alpha"}}}));
  // The seeded operation stays first and the new one is appended, so index 1 is the one just
  // added, on the node and on the group alike.
  ASSERT_EQ(NodeOps("N").size(), 2u);
  EXPECT_EQ(NodeOps("N")[1].ConfigParam, "p");
  ASSERT_EQ(srv->getNodeGroupByID("G")->ConfigOps.size(), 2u);
  EXPECT_EQ(srv->getNodeGroupByID("G")->ConfigOps[1].ConfigParam, "h");

  auto listed = api->ListConfigOps(commonapi::ServiceScopeNode, "N");
  ASSERT_TRUE(listed);
  // The new operation was given its id by the controller, so the expected id is read from the
  // stored record.
  EXPECT_EQ(IDs(*listed), (Names{"a1", NodeOps("N")[1].ID}));
  // The field is ConfigParams in the API and ConfigParam in the stored record; the text must
  // survive the conversion.
  EXPECT_EQ((*listed)[1].ConfigParams, "p");

  ASSERT_TRUE(api->DeleteConfigOps(commonapi::ServiceScopeNode, "N", {"a1"}));
  ASSERT_TRUE(api->UpdateConfigOp(commonapi::ServiceScopeNodeGroup, "G", "g1", "pg2"));
  // N had a1 and the added operation, so one is left after the deletion. The update on the group
  // changes g1 in place, still at index 0.
  EXPECT_EQ(NodeOps("N").size(), 1u);
  EXPECT_EQ(srv->getNodeGroupByID("G")->ConfigOps[0].ConfigParam, "pg2");
}

TEST_F(PluginCalls, AnotherServicesGroupIsOnlyRead) {
  // Copies the contents and not the pointer, so the later comparison is with the group as it was
  // before the calls.
  const structs::NodeGroup before = *srv->getNodeGroupByID("B");
  // The group does exist; on writes alpha gets the same answer as for an unknown one.
  const ErrorParts notFound{"shared.group.not_found", {{"id", "B"}}, ""};
  EXPECT_EQ(Outcome(api->AddConfigOps(commonapi::ServiceScopeNodeGroup, "B", {"x"})), notFound);
  EXPECT_EQ(Outcome(api->UpdateConfigOp(commonapi::ServiceScopeNodeGroup, "B", "b1", "x")), notFound);
  EXPECT_EQ(Outcome(api->DeleteConfigOps(commonapi::ServiceScopeNodeGroup, "B", {"b1"})), notFound);
  EXPECT_EQ(*srv->getNodeGroupByID("B"), before);
  EXPECT_THAT(Sent(), IsEmpty());

  // The listing does not go through ownGroupOnly, so beta's operation b1 is visible to alpha.
  auto listed = api->ListConfigOps(commonapi::ServiceScopeNodeGroup, "B");
  ASSERT_TRUE(listed);
  EXPECT_EQ(IDs(*listed), Names{"b1"});
}

TEST_F(PluginCalls, ListingConfigOps) {
  struct Case {
    ServiceScope scope;
    std::string id;
    Names ops;
    ErrorParts err;
  };
  // M and P must not be confused: M carries alpha without operations and gives an empty list, P
  // lacks alpha and gives an error. X is unknown in both scopes, and the error tells which kind of
  // record was looked for.
  const std::vector<Case> cases = {
      {commonapi::ServiceScopeNodeGroup, "G", {"g1"}, kOK},
      {commonapi::ServiceScopeNode, "N", {"a1"}, kOK},
      {commonapi::ServiceScopeNode, "M", {}, kOK},
      {commonapi::ServiceScopeNode, "P", {}, kNotEligible("P")},
      {commonapi::ServiceScopeNodeGroup, "X", {}, {"shared.group.not_found", {{"id", "X"}}, ""}},
      {commonapi::ServiceScopeNode, "X", {}, {"zerra.node.not_found", {{"id", "X"}}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = api->ListConfigOps(c.scope, c.id);
    EXPECT_EQ(Outcome(got), c.err);
    // A failed listing has no operations to compare, so the ids are checked only on success.
    if (got) {
      EXPECT_EQ(IDs(*got), c.ops);
    }
  }
}

// A node deleted while the listing waits for its lock is not found, never read.
TEST_F(PluginCalls, ListingConfigOpsOfANodeDeletedMeanwhile) {
  // With N's lock in the test's hands, a listing that has passed its first check cannot go on to
  // read the node.
  auto held = srv->ScopedLock("N");
  ASSERT_TRUE(held);
  auto listed =
      std::async(std::launch::async, [&] { return api->ListConfigOps(commonapi::ServiceScopeNode, "N"); });
  // Most runs find the listing waiting for the lock; any order must answer the same.
  listed.wait_for(50ms);
  // Removed while the lock is still held. A listing already waiting finds the node gone on its
  // second lookup, a listing not yet started finds it gone on its first; both answer
  // "zerra.node.not_found". Without the second check the waiting one would use a null record.
  ASSERT_TRUE(srv->nodes.Remove("N"));
  held->Unlock();
  EXPECT_EQ(Outcome(listed.get()), (ErrorParts{"zerra.node.not_found", {{"id", "N"}}, ""}));
}

TEST_F(PluginCalls, OperationsToOneNode) {
  // The node replies.
  auto replied =
      std::async(std::launch::async, [&] { return api->SendServiceOpsToNode("N", "cmd", "params"); });
  // The call blocks on another thread, so the test waits until the operation has reached the
  // stream before it reads the notification.
  ASSERT_TRUE(streams["N"]->WaitSent(1));
  const auto sent = streams["N"]->Notifications().at(0);
  EXPECT_EQ(sent.zerra_command(), "OPERATIONS");
  EXPECT_EQ(sent.service_command(), "cmd");
  // The test plays the node's part: the reply carries the id of the notification sent, which ties
  // it to the waiting call.
  srv->deliverNodeReply(sent.id(), "N", "", "done", "");
  auto answer = replied.get();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->NodeID, "N");
  EXPECT_EQ(answer->ServiceResponse, "done");
  EXPECT_FALSE(answer->FrameworkError);

  // The node stays silent: the service's timeout answers.
  auto silent =
      std::async(std::launch::async, [&] { return api->SendServiceOpsToNode("N", "cmd", "params"); });
  // The stream counts from its start, so 2 means the first operation and this one.
  ASSERT_TRUE(streams["N"]->WaitSent(2));
  // The timeout has to be waiting on the fake clock before time moves; if the clock advanced
  // first, the timer would start afterwards and the call would never end.
  core.clock.BlockUntilWaiters(1);
  core.clock.Advance(10s);
  answer = silent.get();
  // The call itself succeeds; the timeout is reported inside the answer.
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(errors::CodeOf(answer->FrameworkError), "shared.service.timeout");

  // No stream: answered at once.
  srv->removeNodeStream("M");
  answer = api->SendServiceOpsToNode("M", "cmd", "params");
  // This call runs on the test's own thread while nobody moves the clock, so it returns only
  // because the answer does not wait for the timeout.
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(errors::CodeOf(answer->FrameworkError), "shared.service.unreachable");

  // For an unknown node the call itself fails and there is no answer to look into, unlike the
  // silent and the unreachable node above.
  EXPECT_EQ(Outcome(api->SendServiceOpsToNode("X", "cmd", "params")),
            (ErrorParts{"zerra.node.not_found", {{"id", "X"}}, ""}));
}

TEST_F(PluginCalls, ServiceCallsAreTheControllersForTheCallingService) {
  ASSERT_EQ(Outcome(api->StartService(commonapi::ServiceScopeNode, {"N"})), kOK);
  auto replies = api->SendServiceOps(commonapi::ServiceScopeNode, {"N"}, "c", "p");
  ASSERT_TRUE(replies) << replies.error().Message();
  // P does not carry alpha before this call, which shows that adding needs no eligibility.
  ASSERT_EQ(Outcome(api->AddServiceToNode("P")), kOK);
  EXPECT_TRUE((*srv->nodes.Get("P"))->Services.contains("alpha"));
  ASSERT_EQ(Outcome(api->DeleteServiceFromNode("P")), kOK);
  EXPECT_FALSE((*srv->nodes.Get("P"))->Services.contains("alpha"));
  // Each node's commands are listed in the order they were sent. All name alpha, although no call
  // passed a service name.
  EXPECT_EQ(Sent(), (std::map<std::string, Names>{{"N", {"START alpha", "OPERATIONS alpha"}},
                                                  {"P", {"LOAD alpha", "UNLOAD alpha"}}}));

  // Their errors come unchanged.
  for (const std::string node : {"X"}) {
    // Compared with the server's own answer for "alpha" and not with a fixed text, so the test
    // holds even if the server words its error differently. X is unknown, so making both calls
    // changes nothing that could alter the second answer.
    EXPECT_EQ(Outcome(api->StopService(commonapi::ServiceScopeNode, {node})),
              Outcome(srv->StopService("alpha", commonapi::ServiceScopeNode, {node})));
    EXPECT_EQ(Outcome(api->ResetService(commonapi::ServiceScopeNode, {node})),
              Outcome(srv->ResetService("alpha", commonapi::ServiceScopeNode, {node})));
    EXPECT_EQ(Outcome(api->AddServiceToNode(node)), Outcome(srv->loadNodeService("alpha", node)));
  }
}

TEST_F(PluginCalls, CreatingNodes) {
  // Only the network is given, so the name and the type checked below are the defaults filled in
  // by CreateNode.
  auto made = api->CreateNode({.ParentNetworkID = "R"});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_THAT(made->ServiceNames, ElementsAre("alpha"));
  auto node = srv->getNodeByID(made->NodeID);
  ASSERT_TRUE(node);
  // 5 characters of "node-" and 36 of the UUID's text form.
  ASSERT_EQ(node->Name.size(), 5u + 36u);
  EXPECT_TRUE(node->Name.starts_with("node-")) << node->Name;
  EXPECT_EQ(node->Type, "server");
  EXPECT_TRUE(node->Managed);

  // name-P is the name of the seeded node P. Without AllowExisting the taken name is an error; the
  // same request with it hands back P.
  EXPECT_EQ(Outcome(api->CreateNode({.ParentNetworkID = "R", .NodeName = "name-P"})),
            (ErrorParts{"zerra.node.already_exists", {{"name", "name-P"}}, ""}));
  auto adopted = api->CreateNode({.ParentNetworkID = "R", .NodeName = "name-P", .AllowExisting = true});
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ(adopted->NodeID, "P");
  // P carried beta and gains alpha. Both are listed, since the identity is read from the published
  // record.
  EXPECT_THAT(adopted->ServiceNames, ::testing::UnorderedElementsAre("alpha", "beta"));
}

// A text that is not UTF-8 would make every answer holding it unreadable: the call is
// refused before anything is stored or sent.
TEST_F(PluginCalls, TextsThatAreNotUTF8AreRefused) {
  // The byte 0xff never occurs in UTF-8. It follows a valid letter, so a check of the first byte
  // alone would not find it.
  const std::string bad = "x\xff";
  // These are the published records' pointers, not copies: equality at the end means that the very
  // same record is still in place, not replaced even by an equal one.
  const auto N = *srv->nodes.Get("N");
  const auto G = *srv->nodeGroups.Get("G");
  // The counts catch a node or a group created by one of the rows, which comparing N and G would
  // not show.
  const size_t nodes = srv->nodes.Count(), groups = srv->nodeGroups.Count();
  // Each row pairs the field the error must name with the call. N and G exist and belong to alpha,
  // so the malformed text is the one thing left to refuse. The calls are kept as functions so that
  // they run under the trace of their row.
  const std::vector<std::pair<std::string, std::function<ErrorParts()>>> rows = {
      {"name", [&] { return Outcome(api->CreateNode({.ParentNetworkID = "R", .NodeName = bad})); }},
      {"label", [&] { return Outcome(api->CreateNode({.ParentNetworkID = "R", .Label = bad})); }},
      {"meta", [&] { return Outcome(api->UpdateNodeMetadata("N", bad)); }},
      {"config", [&] { return Outcome(api->SetConfigOfNode("N", bad)); }},
      {"name", [&] { return Outcome(api->CreateNodeGroup("R", bad, "", "")); }},
      {"description", [&] { return Outcome(api->CreateNodeGroup("R", "g2", bad, "")); }},
      {"metadata", [&] { return Outcome(api->CreateNodeGroup("R", "g2", "", bad)); }},
      {"meta", [&] { return Outcome(api->UpdateNodeGroupMetadata("G", bad)); }},
      {"config", [&] { return Outcome(api->SetConfigOfNodeGroup("G", bad)); }},
      {"config_params",
       [&] {
         // The first text is valid, so this also shows that the list is refused as a whole.
         return Outcome(api->AddConfigOps(commonapi::ServiceScopeNode, "N", {"ok", bad}));
       }},
      {"config_param",
       [&] { return Outcome(api->UpdateConfigOp(commonapi::ServiceScopeNode, "N", "a1", bad)); }},
      {"op_cmd", [&] { return Outcome(api->SendServiceOps(commonapi::ServiceScopeNode, {"N"}, bad, "")); }},
      {"op_params", [&] { return Outcome(api->SendServiceOpsToNode("N", "cmd", bad)); }},
      {"label", [&] { return Outcome(api->MintEnrollmentToken({.NodeID = "N", .Label = bad})); }},
  };
  for (const auto& [field, call] : rows) {
    SCOPED_TRACE(field);
    EXPECT_EQ(call(), (ErrorParts{"shared.request.param_invalid", {{"field", field}}, "not valid UTF-8"}));
  }
  EXPECT_EQ(*srv->nodes.Get("N"), N);
  EXPECT_EQ(*srv->nodeGroups.Get("G"), G);
  EXPECT_EQ(srv->nodes.Count(), nodes);
  EXPECT_EQ(srv->nodeGroups.Count(), groups);
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(PluginCalls, DeletingNodes) {
  const auto before = srv->getNodeByID("P");
  // Refused although DeleteEmptyNode is set: the node has to carry alpha before the flag matters.
  EXPECT_EQ(Outcome(api->DeleteNode({.NodeID = "P", .DeleteEmptyNode = true})), kNotEligible("P"));
  // The same pointer as before, so P was not even published anew.
  EXPECT_EQ(srv->getNodeByID("P"), before);
  EXPECT_EQ(Outcome(api->DeleteNode({.NodeID = "X"})),
            (ErrorParts{"zerra.node.not_found", {{"id", "X"}}, ""}));

  // N carries only alpha. With the flag off, the node stays without services; with it on, as for M
  // below, the node itself goes.
  ASSERT_EQ(Outcome(api->DeleteNode({.NodeID = "N", .Reason = "kept", .DeleteEmptyNode = false})), kOK);
  ASSERT_TRUE(srv->getNodeByID("N"));
  EXPECT_TRUE(srv->getNodeByID("N")->Services.empty());
  ASSERT_EQ(Outcome(api->DeleteNode({.NodeID = "M", .Reason = "gone", .DeleteEmptyNode = true})), kOK);
  EXPECT_FALSE(srv->getNodeByID("M"));
  // The audit line names the calling service as the actor and the request's reason as the detail.
  EXPECT_THAT(Log(), HasSubstr("[AUDIT] enrollment action=DeleteNode actor=\"alpha\" node=M detail=\"gone\" "
                               "outcome=ok"));
}

TEST_F(PluginCalls, EnrollmentCallsOnANodeWithoutTheService) {
  // Minted through the server, as alpha may not mint for P.
  const std::string pToken = MintFor("P");
  // Read after minting, so this record already holds the token that the refused calls must leave
  // alone.
  const auto before = srv->getNodeByID("P");
  const auto tokenID = before->EnrollmentToken->TokenID;
  using Call = std::function<ErrorParts(const std::string&)>;
  // Each call runs with P, which exists without alpha, and with X, which does not exist. The last
  // row passes P's valid token id as well: alone it would be answered, but with a node id beside
  // it the eligibility check applies.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"MintEnrollmentToken",
       [&](const std::string& id) { return Outcome(api->MintEnrollmentToken({.NodeID = id})); }},
      {"UnbindNode",
       [&](const std::string& id) { return Outcome(api->UnbindNode({.NodeID = id, .Reason = "r"})); }},
      {"DeleteNode",
       [&](const std::string& id) {
         return Outcome(api->DeleteNode({.NodeID = id, .Reason = "r", .DeleteEmptyNode = true}));
       }},
      {"GetEnrollmentStatus",
       [&](const std::string& id) { return Outcome(api->GetEnrollmentStatus({.NodeID = id})); }},
      {"GetEnrollmentStatus with the token id too",
       [&](const std::string& id) {
         return Outcome(api->GetEnrollmentStatus({.NodeID = id, .TokenID = tokenID}));
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("P"), kNotEligible("P"));
    EXPECT_EQ(call("X"), (ErrorParts{"zerra.node.not_found", {{"id", "X"}}, ""}));
  }
  // The record is the same one and the token still leads to it, so no refused call replaced the
  // token, unbound the node or deleted it.
  EXPECT_EQ(srv->getNodeByID("P"), before);
  EXPECT_EQ(srv->findNodeByEnrollmentToken(pToken), before) << "P's token still works";
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_THAT(Log(), Not(HasSubstr("action=DeleteNode")));
}

// The fake clock stands still during the test, so expiry times can be compared exactly. Lifetimes
// go from the default over a given one to 2^40 seconds, about 34,800 years, which is out of range.
TEST_F(PluginCalls, MintingATokenForItsNode) {
  const int64_t now = core.clock.Now().Unix();
  struct Case {
    int64_t ttl;
    int64_t lifetime;  // seconds after now
  };
  // Zero and a negative value both give the default, 90 * 60 = 5400 seconds; 60 is taken as given.
  for (const Case& c : {Case{0, 90 * 60}, Case{-5, 90 * 60}, Case{60, 60}}) {
    SCOPED_TRACE(c.ttl);
    auto t = api->MintEnrollmentToken({.NodeID = "N", .TTLSeconds = c.ttl, .Label = "l"});
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->NodeID, "N");
    EXPECT_EQ(t->ExpiresAt, now + c.lifetime);
    const auto node = srv->getNodeByID("N");
    // The token handed to the plug-in leads to N, and the id kept on the node is the one just
    // returned, so each round replaces the token of the round before.
    EXPECT_EQ(srv->findNodeByEnrollmentToken(t->Token), node);
    ASSERT_TRUE(node->EnrollmentToken);
    EXPECT_EQ(node->EnrollmentToken->TokenID, t->TokenID);
    EXPECT_EQ(node->EnrollmentToken->Label, "l");
  }
  // Beyond the longest lifetime: refused as the management service refuses it.
  EXPECT_EQ(Outcome(api->MintEnrollmentToken({.NodeID = "N", .TTLSeconds = int64_t{1} << 40})),
            (ErrorParts{
                "shared.request.param_invalid", {{"field", "ttl_seconds"}}, "ttl_seconds is out of range"}));
}

TEST_F(PluginCalls, UnbindingItsNode) {
  // Gives the node a token, so that the last check can show that unbinding made it useless.
  const std::string token = MintFor("N");
  auto unbound = api->UnbindNode({.NodeID = "N", .Reason = "re-key"});
  ASSERT_TRUE(unbound) << unbound.error().Message();
  EXPECT_EQ(unbound->NodeID, "N");
  EXPECT_THAT(unbound->ServiceNames, ElementsAre("alpha"));
  const auto node = srv->getNodeByID("N");
  // The state in the answer must match the record published after the unbinding; the next line
  // fixes which state that is.
  EXPECT_EQ(unbound->EnrollmentState, srv->NodeEnrollmentState(*node));
  EXPECT_EQ(unbound->EnrollmentState, commonapi::EnrollmentStateUnbound);
  EXPECT_FALSE(srv->findNodeByEnrollmentToken(token));
}

// The token alone selects the node: alpha renders the script of P, which carries beta only.
TEST_F(PluginCalls, RenderingTheScriptOfATokensNode) {
  // Minted by the test for P, since the token is all that alpha needs to render the script.
  const std::string token = MintFor("P");
  auto script = api->RenderBootstrapScript({.Token = token});
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_EQ(script->ContentType, "text/x-shellscript");
  EXPECT_EQ(script->NodeID, "P");
  // 8760 hours are 365 days. The same time must stand in the answer and in the node's record,
  // which the next line compares.
  EXPECT_EQ(script->CertNotAfter, core.clock.Now().Unix() + 8760 * 3600);
  EXPECT_EQ(script->CertNotAfter, srv->getNodeByID("P")->CertNotAfter.Unix());
  // The package belongs to beta, the service P carries, and not to alpha, which asked for the
  // script.
  EXPECT_THAT(script->Content, HasSubstr("'beta-agent=2.1.3'"));
  EXPECT_THAT(script->Content, HasSubstr("  node_name: \"name-P\"\n"));

  // The token is spent; the refusal comes unchanged.
  EXPECT_EQ(Outcome(api->RenderBootstrapScript({.Token = token})),
            (ErrorParts{"shared.auth.unauthenticated", {}, "invalid or expired enrollment token"}));
}

TEST_F(PluginCalls, EnrollmentStatusByTokenIDOrNode) {
  // Both nodes get a token of their own, so an answer about the wrong node would show in its node
  // id and token id.
  MintFor("P");
  const std::string pTokenID = srv->getNodeByID("P")->EnrollmentToken->TokenID;
  MintFor("N");
  // Compares an answer with the server's own for the node. ASSERT_TRUE inside a lambda leaves only
  // the lambda, so the test goes on after a failure here.
  const auto expect = [&](const capi::EnrollmentStatus& got, const std::string& id) {
    auto want = srv->GetEnrollmentStatus(id, "");
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(got.NodeID, id);
    EXPECT_EQ(got.TokenID, want->TokenID);
    // Two empty ids would also be equal, so the comparison above needs this line.
    EXPECT_FALSE(got.TokenID.empty());
    EXPECT_EQ(got.EnrollmentState, commonapi::EnrollmentStateTokenIssued);
    EXPECT_EQ(got.EnrollmentState, want->EnrollmentState);
    EXPECT_EQ(got.NodeState, want->NodeState);
    EXPECT_EQ(got.LastEventAt, want->LastEventAt);
  };
  // By token id alone: any node, also one without alpha.
  auto byToken = api->GetEnrollmentStatus({.TokenID = pTokenID});
  ASSERT_TRUE(byToken) << byToken.error().Message();
  expect(*byToken, "P");
  EXPECT_EQ(byToken->TokenID, pTokenID);
  // By node id: alpha's own node.
  auto byNode = api->GetEnrollmentStatus({.NodeID = "N"});
  ASSERT_TRUE(byNode) << byNode.error().Message();
  expect(*byNode, "N");
}

// The steer plug-in, loaded from its file, calls every operation from its Init.
TEST(PluginCallsFromInit, NoOperationIsAPlaceholder) {
  // Uses a core of its own because alpha must come from a plug-in file here, not from the instance
  // PluginCalls adds in SetUp.
  testing::CoreFixture core;
  testing::TempDir logDir{"zerra-plugin-logs"};
  core.options.PluginLogDir = logDir.path();
  // The name ties three things together: this entry, the file alpha.so copied below and the
  // ServiceMap key looked up after Start.
  core.conf.Services.push_back({.Name = "alpha", .Timeout = 10});
  core.options.ServiceLoader = nullptr;
  core.options.ServiceConfigPaths = {};
  fs::copy_file(STEER_PLUGIN, core.options.PluginDir + "/alpha.so");
  // Opens the same path the server will load, so the control object set up here is the one the
  // plug-in uses. The hook has to be in place before Start, because Init runs during it.
  testing::SteerControl* steer = testing::OpenSteerControl(core.options.PluginDir + "/alpha.so");
  ASSERT_NE(steer, nullptr) << dlerror();
  testing::SteerControl& control = *steer;

  std::map<std::string, Err> answers;
  // Captures answers by reference, which is sound because Init runs within Start, while the map is
  // alive.
  control.onInit = [&](std::shared_ptr<capi::ZERRAController> api) {
    // Reduces a Result of whatever type to its error; a success becomes an empty Err, so all
    // operations fit into one map.
    const auto err = [](const auto& r) { return r ? Err{} : r.error(); };
    const ServiceScope node = commonapi::ServiceScopeNode, group = commonapi::ServiceScopeNodeGroup;
    // No record with the id X exists, so errors are expected from many of these calls. What counts
    // is that each operation is really carried out and gives an answer of its own.
    answers["AddConfigOps"] = err(api->AddConfigOps(group, "X", {"p"}));
    answers["AddNodesToNodeGroup"] = api->AddNodesToNodeGroup("X", {"n"});
    answers["AddServiceToNode"] = api->AddServiceToNode("X");
    answers["CreateNode"] = err(api->CreateNode({.ParentNetworkID = "X"}));
    answers["CreateNodeGroup"] = api->CreateNodeGroup("X", "g", "", "");
    answers["DeleteConfigOps"] = err(api->DeleteConfigOps(node, "X", {"a"}));
    answers["DeleteNode"] = api->DeleteNode({.NodeID = "X"});
    answers["DeleteNodeGroup"] = api->DeleteNodeGroup("X");
    answers["DeleteServiceFromNode"] = api->DeleteServiceFromNode("X");
    answers["GetEnrollmentStatus"] = err(api->GetEnrollmentStatus({.NodeID = "X"}));
    answers["GetIAM"] = err(api->GetIAM());
    answers["GetNetworks"] = err(api->GetNetworks());
    answers["GetNodeByID"] = err(api->GetNodeByID("X"));
    answers["GetNodeGroupByID"] = err(api->GetNodeGroupByID("X"));
    answers["GetNodesOfNetwork"] = err(api->GetNodesOfNetwork("X", false));
    answers["InitDocDB"] = err(api->InitDocDB("d"));
    answers["InitLocker"] = err(api->InitLocker());
    answers["InitLogger"] = err(api->InitLogger());
    answers["InitRedis"] = err(api->InitRedis());
    answers["InitTSDB"] = err(api->InitTSDB("d"));
    answers["ListConfigOps"] = err(api->ListConfigOps(node, "X"));
    answers["ListNodeGroups"] = err(api->ListNodeGroups("X"));
    answers["MintEnrollmentToken"] = err(api->MintEnrollmentToken({.NodeID = "X"}));
    answers["RemoveNodesFromNodeGroup"] = api->RemoveNodesFromNodeGroup("X", {"n"});
    answers["RenderBootstrapScript"] = err(api->RenderBootstrapScript({.Token = "t"}));
    answers["ResetService"] = api->ResetService(node, {"X"});
    answers["SendServiceOps"] = err(api->SendServiceOps(node, {"X"}, "c", "p"));
    answers["SendServiceOpsToNode"] = err(api->SendServiceOpsToNode("X", "c", "p"));
    answers["SetConfigOfNode"] = api->SetConfigOfNode("X", "a: 1");
    answers["SetConfigOfNodeGroup"] = api->SetConfigOfNodeGroup("X", "a: 1");
    answers["StartService"] = api->StartService(node, {"X"});
    answers["StopService"] = api->StopService(node, {"X"});
    answers["SubscribeNodeStateChanges"] = err(api->SubscribeNodeStateChanges());
    answers["UnbindNode"] = err(api->UnbindNode({.NodeID = "X"}));
    answers["UpdateConfigOp"] = err(api->UpdateConfigOp(node, "X", "a", "p"));
    answers["UpdateNodeGroupMetadata"] = api->UpdateNodeGroupMetadata("X", "m");
    answers["UpdateNodeMetadata"] = api->UpdateNodeMetadata("X", "m");
  };
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // Shows that the plug-in was loaded and its Init passed; otherwise the checks on answers would
  // say little.
  ASSERT_TRUE((*srv)->ServiceMap.Get("alpha"));
  // Stands before the lookups below, since operator[] on a map adds a missing key with an empty
  // Err. An operation called twice under one name would also make the count fall short.
  ASSERT_EQ(answers.size(), 37u);  // every operation of capi::ZERRAController
  for (const auto& [op, e] : answers) {
    SCOPED_TRACE(op);
    // A placeholder answers "shared.service.unavailable" naming the operation.
    if (e) {
      // Success and other errors are both accepted; only the code for an unavailable operation
      // fails the test.
      EXPECT_NE(errors::CodeOf(e), "shared.service.unavailable") << e.Message();
    }
  }
  EXPECT_EQ(errors::CodeOf(answers["GetNodeByID"]), "zerra.node.not_found");
  // These four look up the node first, so the unknown X is what they report, even with the other
  // request fields left empty.
  for (const char* op : {"DeleteNode", "GetEnrollmentStatus", "MintEnrollmentToken", "UnbindNode"})
    EXPECT_EQ(errors::CodeOf(answers[op]), "zerra.node.not_found") << op;
  // "t" was never minted, so the token is refused before a node is selected.
  EXPECT_EQ(errors::CodeOf(answers["RenderBootstrapScript"]), "shared.auth.unauthenticated");
  // Succeeds although this test seeds no network.
  EXPECT_FALSE(answers["GetNetworks"]);
  // InitLogger was among the calls, so alpha's logger is finished here, while its log directory
  // still exists; logDir goes at the end of the test.
  if (auto lg = log::GetLogger("alpha")) (*lg)->Finish();
}

}  // namespace
}  // namespace zerra::server
