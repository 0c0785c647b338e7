// Configuration operations of nodes and node groups over the mongo stand-in with
// fake node streams and a fake clock: the lists in memory and in the store, the
// commands sent, the answers of the reply queues, refusals that change and send
// nothing, a restart, and group changes racing membership changes and deletions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using structs::ConfigOp;
using structs::Node;
using structs::NodeGroup;
using structs::NodeService;
using test::ErrorParts;
using test::PartsOf;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Ops = std::vector<ConfigOp>;
using Queue = Result<capi::ReplyQueue>;

// Text expected in the error when the store refuses a write. Finding it shows that a call got as
// far as the write and was not refused by an earlier check.
constexpr char kFailPoint[] = "Failing command via 'failCommand' failpoint";

// The sizes of these records matter to the bounded tests: a1 and a2 take 2 + 3 bytes each, 10
// together, and g1 takes 2 + 5 = 7. Another id or parameter length shifts the byte counts expected
// there.
const ConfigOp a1{.ID = "a1", .ConfigParam = "one"}, a2{.ID = "a2", .ConfigParam = "two"};
const ConfigOp g1{.ID = "g1", .ConfigParam = "group"};

// Puts the node into "net", the one network that SetUp seeds.
Node MakeNode(std::string id, std::map<std::string, NodeService> services = {}) {
  Node n = test::MakeNode(std::move(id), std::move(services));
  n.NetworkID = n.RootID = "net";
  return n;
}

// The id serves as the name too.
NodeGroup MakeGroup(std::string id, std::string service, std::vector<std::string> nodes, Ops ops = {}) {
  return {.ID = id,
          .NetworkID = "net",
          .Service = std::move(service),
          .Name = id,
          .Nodes = std::move(nodes),
          .ConfigOps = std::move(ops)};
}

// Turns the operations of a notification into ConfigOp values, keeping their order, so that they
// compare directly with a list from a record.
Ops SentOps(const zerra::Notification& n) {
  Ops out;
  for (const auto& op : n.config_ops()) out.push_back({.ID = op.id(), .ConfigParam = op.param()});
  return out;
}

// Reads a queue to its end. The tests call it only after the last outstanding reply is delivered
// or the clock has passed the timeout.
std::vector<capi::OpsResponse> All(const capi::ReplyQueue& q) {
  std::vector<capi::OpsResponse> out;
  for (const auto& r : q) out.push_back(r);
  return out;
}

// Network "net" with nodes N (alpha with a1, a2), M (alpha, never connected) and O
// (no service); groups G (alpha: N, M; g1), E (alpha, no members) and H (gamma, not
// loaded). "alpha" is loaded with the default timeout of 10 s. N and O are connected.
class ConfigOps : public ::testing::Test {
 protected:
  // The service and the records are in place before the server starts, and the streams connect
  // last because they need the running server. Seed answers an error, so false means success.
  void SetUp() override {
    core.AddService("alpha", nullptr);
    ASSERT_FALSE(core.Seed(std::vector<structs::Network>{
        {.ID = "net", .Name = "net", .RootID = "net", .SubNodes = {"N", "M", "O"}}}));
    ASSERT_FALSE(
        core.Seed(std::vector<Node>{MakeNode("N", {{"alpha", {.Config = "k: v", .ConfigOps = {a1, a2}}}}),
                                    MakeNode("M", {{"alpha", {}}}), MakeNode("O")}));
    ASSERT_FALSE(
        core.Seed(std::vector<NodeGroup>{MakeGroup("G", "alpha", {"N", "M"}, {g1}),
                                         MakeGroup("E", "alpha", {}), MakeGroup("H", "gamma", {"O"})}));
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    n = FakeNodeStream::Connect(*srv, "N", core.clock);
    o = FakeNodeStream::Connect(*srv, "O", core.clock);
  }

  // The record as published in memory, null for an unknown node. A change publishes a new copy
  // instead of editing this one, so a pointer kept from before a change still shows the old state.
  std::shared_ptr<const Node> NodeOf(const std::string& id) const { return srv->getNodeByID(id); }
  std::shared_ptr<const NodeGroup> GroupOf(const std::string& id) const { return srv->getNodeGroupByID(id); }
  // Only for a node known to have "alpha": the pointer is not checked, and at() throws when the
  // service is missing.
  Ops NodeOps(const std::string& id) const { return NodeOf(id)->Services.at("alpha").ConfigOps; }
  // Reads the database and not the server's memory, so comparing it with NodeOf shows whether the
  // two agree. Empty when there is no such record.
  std::optional<Node> StoredNode(const std::string& id) {
    return (*core.Collection<Node>())->FindRecord(idQuery(id)).record;
  }
  std::optional<NodeGroup> StoredGroup(const std::string& id) {
    return (*core.Collection<NodeGroup>())->FindRecord(idQuery(id)).record;
  }
  // The number of requests still waiting for answers. The map is read under the server's own lock
  // because other threads may change it.
  size_t Pending() {
    std::lock_guard g(srv->NotificationResponseChannelLock);
    return srv->NotificationResponseChannels.size();
  }
  // The `count`th notification the stream was sent.
  static zerra::Notification Sent(FakeNodeStream& stream, size_t count) {
    // A missing notification fails here without ending the test, and the empty one returned below
    // keeps the index in range; the caller's comparisons then fail as well. Counting starts at 1.
    EXPECT_TRUE(stream.WaitSent(count));
    auto all = stream.Notifications();
    return all.size() >= count ? all[count - 1] : zerra::Notification{};
  }
  // Passes `d` once the timer thread waits on the clock.
  void Advance(Duration d) {
    // Without this wait the clock could move before the timer thread has begun to wait on it, and
    // the step in time could go unnoticed.
    core.clock.BlockUntilWaiters(1);
    core.clock.Advance(d);
  }
  // Makes the store fail the two write commands, or stops that again. Reads are not listed, so an
  // operation still loads and changes its copy and fails only when storing it.
  void FailWrites(bool on) {
    ASSERT_FALSE(core.FailCommands(on ? R"("alwaysOn")" : R"("off")", {"update", "findAndModify"}, 8));
  }

  // Declared first and so destroyed last, after the streams, which were connected with its clock,
  // and after this reference to the server.
  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
  std::shared_ptr<FakeNodeStream> n, o;
};

// Covers the whole path of one change: the list in memory, the stored record, the notification,
// and the answer through the queue.
TEST_F(ConfigOps, AddingToANodeAppendsNewOperationsStoresSendsAndAnswers) {
  auto q = srv->AddConfigOpsToNode("alpha", "N", {"p", "q"});
  ASSERT_TRUE(q) << q.error().Message();

  const Ops ops = NodeOps("N");
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0], a1);
  EXPECT_EQ(ops[1], a2);
  EXPECT_EQ(ops[2].ConfigParam, "p");
  EXPECT_EQ(ops[3].ConfigParam, "q");
  // A UUID as text has 32 hexadecimal digits and 4 hyphens, 36 characters.
  EXPECT_EQ(ops[2].ID.size(), 36u);
  EXPECT_EQ(ops[3].ID.size(), 36u);
  EXPECT_NE(ops[2].ID, ops[3].ID);
  EXPECT_EQ(StoredNode("N")->Services, NodeOf("N")->Services);
  // The change writes the whole services map as one field, so the service's other settings have to
  // come through the copy intact.
  EXPECT_EQ(NodeOf("N")->Services.at("alpha").Config, "k: v");

  const zerra::Notification sent = Sent(*n, 1);
  EXPECT_EQ(sent.zerra_command(), "ADD_OPS");
  EXPECT_EQ(sent.service_name(), "alpha");
  // The request's own id, unlike those of the operations. The reply below must carry it to reach
  // the right queue.
  EXPECT_EQ(sent.id().size(), 36u);
  EXPECT_EQ(sent.service_command(), "");
  EXPECT_EQ(sent.service_params(), "");
  // Only the two new operations travel, not the node's full list of four.
  EXPECT_EQ(SentOps(sent), (Ops{ops[2], ops[3]}));

  // Plays the node's part. N is the only node asked, so this one answer completes the request, and
  // the queue ends without the clock moving.
  srv->deliverNodeReply(sent.id(), "N", "", "done", "");
  const auto answers = All(*q);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].NodeID, "N");
  EXPECT_EQ(answers[0].ServiceResponse, "done");
  EXPECT_EQ(Pending(), 0u);
}

// Adding is the only node operation that creates a missing service record; update and delete
// refuse, as RefusalsStoreAndSendNothing checks.
TEST_F(ConfigOps, AddingToANodeWithoutTheServiceGivesItARecordOfOnlyTheseOperations) {
  auto q = srv->AddConfigOpsToNode("alpha", "O", {"x"});
  ASSERT_TRUE(q) << q.error().Message();
  const NodeService& made = NodeOf("O")->Services.at("alpha");
  ASSERT_EQ(made.ConfigOps.size(), 1u);
  EXPECT_EQ(made.ConfigOps[0].ConfigParam, "x");
  // Compared as a whole, so any other field that the placeholder filled in would show up as a
  // difference.
  const NodeService expected{
      .Version = {.Major = 0, .Minor = 0, .Build = commonapi::Build{.Number = 0, .Suffix = 0}},
      .State = commonapi::ServiceStateUnavailable,
      .ConfigOps = made.ConfigOps};
  EXPECT_EQ(made, expected);
  EXPECT_EQ(StoredNode("O")->Services, NodeOf("O")->Services);
  const zerra::Notification sent = Sent(*o, 1);
  EXPECT_EQ(sent.zerra_command(), "ADD_OPS");
  EXPECT_EQ(SentOps(sent), made.ConfigOps);
}

// One after the other on N, each answered by N.
TEST_F(ConfigOps, NodeChangesInTurn) {
  // `after` is N's complete list once the step is done, while `sent` holds only what the
  // notification carries; the two differ in most steps.
  struct Case {
    std::string name;
    std::function<Queue()> call;
    Ops after;
    std::string command;
    Ops sent;
  };
  const ConfigOp a1r{.ID = "a1", .ConfigParam = "r"};
  // The order matters, as each step starts from the list the one before left: {a1, a2}, then {a1r,
  // a2} after the update, then {a1r} once a2 is deleted. Steps that change nothing still send a
  // command and get an answer.
  const std::vector<Case> cases = {
      {"add nothing", [&] { return srv->AddConfigOpsToNode("alpha", "N", {}); }, {a1, a2}, "ADD_OPS", {}},
      {"update a1",
       [&] { return srv->UpdateNodeConfigOp("alpha", "N", "a1", "r"); },
       {a1r, a2},
       "UPDATE_OP",
       {a1r}},
      {"update an unknown id",
       [&] { return srv->UpdateNodeConfigOp("alpha", "N", "zz", "s"); },
       {a1r, a2},
       "UPDATE_OP",
       {{.ID = "zz", .ConfigParam = "s"}}},
      {"delete a2 and an unknown id",
       [&] {
         // Deletion sends the operations it actually removed, so "zz" is left out here, whereas
         // the update above sends an unknown id all the same.
         return srv->DeleteConfigOpsFromNode("alpha", "N", {"a2", "zz"});
       },
       {a1r},
       "DELETE_OPS",
       {a2}},
      {"delete an unknown id",
       [&] { return srv->DeleteConfigOpsFromNode("alpha", "N", {"zz"}); },
       {a1r},
       "DELETE_OPS",
       {}},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = c.call();
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(NodeOps("N"), c.after);
    EXPECT_EQ(StoredNode("N")->Services, NodeOf("N")->Services);
    // The stream keeps all its notifications, so step k is checked against the k-th. This also
    // relies on each step sending exactly one.
    const zerra::Notification sent = Sent(*n, ++count);
    EXPECT_EQ(sent.zerra_command(), c.command);
    EXPECT_EQ(sent.service_name(), "alpha");
    EXPECT_EQ(SentOps(sent), c.sent);
    srv->deliverNodeReply(sent.id(), "N", "", "ok", "");
    const auto answers = All(*q);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].NodeID, "N");
  }
}

// Each call must fail with its exact code, metadata and reason. The records are compared once
// after all the calls, so a refusal that stored something fails the test even when its error was
// right.
TEST_F(ConfigOps, RefusalsStoreAndSendNothing) {
  const ErrorParts notOnNode{
      "shared.service.not_found", {{"service", "alpha"}, {"id", "O"}}, "service not loaded on node"};
  const ErrorParts gammaMissing{"shared.service.not_found", {{"service", "gamma"}}, ""};
  const ErrorParts nodeMissing{"zerra.node.not_found", {{"id", "X"}}, ""};
  const ErrorParts groupMissing{"shared.group.not_found", {{"id", "X"}}, ""};
  // The cases also pin the order of the checks. The node or group is looked up first, then the
  // loaded service, then the service on the node: updating "gamma" on O reports the service as not
  // loaded, not as missing on the node. An empty id list gets no shortcut past these checks.
  const std::vector<std::tuple<std::string, std::function<Queue()>, ErrorParts>> cases = {
      {"update on a node without the service",
       [&] { return srv->UpdateNodeConfigOp("alpha", "O", "a1", "r"); }, notOnNode},
      {"delete on a node without the service",
       [&] { return srv->DeleteConfigOpsFromNode("alpha", "O", {"a1"}); }, notOnNode},
      {"add to an unknown node", [&] { return srv->AddConfigOpsToNode("alpha", "X", {"p"}); }, nodeMissing},
      {"update on an unknown node", [&] { return srv->UpdateNodeConfigOp("alpha", "X", "a1", "p"); },
       nodeMissing},
      {"delete on an unknown node", [&] { return srv->DeleteConfigOpsFromNode("alpha", "X", {}); },
       nodeMissing},
      {"add to an unknown group", [&] { return srv->AddConfigOpsToNodeGroup("X", {"p"}); }, groupMissing},
      {"update on an unknown group", [&] { return srv->UpdateNodeGroupConfigOp("X", "g1", "p"); },
       groupMissing},
      {"delete on an unknown group", [&] { return srv->DeleteConfigOpsFromNodeGroup("X", {"g1"}); },
       groupMissing},
      {"add of a service not loaded", [&] { return srv->AddConfigOpsToNode("gamma", "N", {"p"}); },
       gammaMissing},
      {"update of a service not loaded", [&] { return srv->UpdateNodeConfigOp("gamma", "O", "a", "p"); },
       gammaMissing},
      {"delete of a service not loaded", [&] { return srv->DeleteConfigOpsFromNode("gamma", "N", {"a1"}); },
       gammaMissing},
      {"group add, its service not loaded", [&] { return srv->AddConfigOpsToNodeGroup("H", {"p"}); },
       gammaMissing},
      {"group update, its service not loaded", [&] { return srv->UpdateNodeGroupConfigOp("H", "g", "p"); },
       gammaMissing},
      {"group delete, its service not loaded", [&] { return srv->DeleteConfigOpsFromNodeGroup("H", {}); },
       gammaMissing},
  };
  const auto nodesBefore = core.Stored<Node>();
  const auto groupsBefore = core.Stored<NodeGroup>();
  for (const auto& [name, call, expected] : cases) {
    auto q = call();
    ASSERT_FALSE(q) << name;
    EXPECT_EQ(PartsOf(q.error()), expected) << name;
  }
  EXPECT_EQ(core.Stored<Node>(), nodesBefore);
  EXPECT_EQ(core.Stored<NodeGroup>(), groupsBefore);
  // Neither a refused update or delete on O nor the refused add of "gamma" to N may leave a
  // placeholder service behind.
  EXPECT_FALSE(NodeOf("O")->Services.contains("alpha"));
  EXPECT_FALSE(NodeOf("N")->Services.contains("gamma"));
  // Sending may still be under way on the pool when a call returns, so an empty stream proves
  // something only once the pool is idle.
  test::WaitPoolIdle(*srv);
  EXPECT_THAT(n->Sent(), IsEmpty());
  EXPECT_THAT(o->Sent(), IsEmpty());
  EXPECT_EQ(Pending(), 0u);
}

// The same records under a bound of 200 bytes of ids and parameters per node or group:
// N holds 10 (a1, a2), G 7 (g1).
class BoundedConfigOps : public ConfigOps {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which starts the server with these options.
    core.options.MaxConfigOpsBytes = 200;
    ConfigOps::SetUp();
  }
};

// The two adds at the start fit and bring N to 10 + 136 = 146 bytes and G to 7 + 136 = 143. All
// refusals below are counted from there.
TEST_F(BoundedConfigOps, AChangePastTheBoundIsRefusedBeforeAnythingIsStoredOrSent) {
  const std::string big(100, 'x');  // 136 bytes with its id
  ASSERT_TRUE(srv->AddConfigOpsToNode("alpha", "N", {big}));
  ASSERT_TRUE(srv->AddConfigOpsToNodeGroup("G", {big}));
  test::WaitPoolIdle(*srv);
  // N has already received the two accepted changes, so later checks compare with this count
  // instead of expecting an empty stream.
  const size_t sentToN = n->Sent().size();
  const auto nodesBefore = core.Stored<Node>();
  const auto groupsBefore = core.Stored<NodeGroup>();
  auto tooBig = [](size_t bytes) {
    return ErrorParts{"shared.request.param_invalid",
                      {{"field", "op_params"}},
                      "configuration operations of " + std::to_string(bytes) + " bytes are more than the 200 allowed"};
  };
  // The bytes are those the record would have had. N's add gives 146 + 136 = 282, and O's two
  // operations 2 * 136 = 272. An update swaps only the parameter: 146 - 3 + 100 = 243 for a1, and
  // 143 - 5 + 100 = 238 for g1. G's add gives 143 + 136 = 279.
  const std::vector<std::tuple<std::string, std::function<Queue()>, ErrorParts>> cases = {
      {"a node's add", [&] { return srv->AddConfigOpsToNode("alpha", "N", {big}); }, tooBig(282)},
      {"an add giving a node the service", [&] { return srv->AddConfigOpsToNode("alpha", "O", {big, big}); },
       tooBig(272)},
      {"a node's update", [&] { return srv->UpdateNodeConfigOp("alpha", "N", "a1", big); }, tooBig(243)},
      {"a group's add", [&] { return srv->AddConfigOpsToNodeGroup("G", {big}); }, tooBig(279)},
      {"a group's update", [&] { return srv->UpdateNodeGroupConfigOp("G", "g1", big); }, tooBig(238)},
  };
  for (const auto& [name, call, expected] : cases) {
    SCOPED_TRACE(name);
    auto q = call();
    ASSERT_FALSE(q);
    EXPECT_EQ(PartsOf(q.error()), expected);
  }
  EXPECT_EQ(core.Stored<Node>(), nodesBefore);
  EXPECT_EQ(core.Stored<NodeGroup>(), groupsBefore);
  // The placeholder was made only on the copy that the bound then rejected.
  EXPECT_FALSE(NodeOf("O")->Services.contains("alpha"));
  test::WaitPoolIdle(*srv);
  EXPECT_EQ(n->Sent().size(), sentToN);
  EXPECT_THAT(o->Sent(), IsEmpty());

  // Shrinking passes, and so does growing within the bound.
  EXPECT_TRUE(srv->DeleteConfigOpsFromNode("alpha", "N", {"a1"}));
  // Deleting a1 left 146 - 5 = 141 bytes; replacing "two" by 50 characters makes 141 - 3 + 50 =
  // 188, still within 200.
  EXPECT_TRUE(srv->UpdateNodeConfigOp("alpha", "N", "a2", std::string(50, 'y')));
}

TEST_F(ConfigOps, AFailingStoreKeepsMemorySendsNothingAndLeavesNoRequest) {
  const std::vector<std::pair<std::string, std::function<Queue()>>> calls = {
      {"node add", [&] { return srv->AddConfigOpsToNode("alpha", "N", {"p"}); }},
      {"node update", [&] { return srv->UpdateNodeConfigOp("alpha", "N", "a1", "r"); }},
      {"node delete", [&] { return srv->DeleteConfigOpsFromNode("alpha", "N", {"a1"}); }},
      {"group add", [&] { return srv->AddConfigOpsToNodeGroup("G", {"p"}); }},
      {"group update", [&] { return srv->UpdateNodeGroupConfigOp("G", "g1", "r"); }},
      {"group delete", [&] { return srv->DeleteConfigOpsFromNodeGroup("G", {"g1"}); }},
  };
  // Kept as pointers on purpose: the comparisons in the loop are by address, so even publishing an
  // equal copy after a failed write would be caught.
  const auto node = NodeOf("N");
  const auto group = GroupOf("G");
  FailWrites(true);
  for (const auto& [name, call] : calls) {
    auto q = call();
    ASSERT_FALSE(q) << name;
    EXPECT_THAT(q.error().Message(), HasSubstr(kFailPoint)) << name;
    EXPECT_EQ(NodeOf("N"), node) << name;
    EXPECT_EQ(GroupOf("G"), group) << name;
  }
  FailWrites(false);
  EXPECT_EQ(NodeOps("N"), (Ops{a1, a2}));
  EXPECT_EQ(GroupOf("G")->ConfigOps, Ops{g1});
  test::WaitPoolIdle(*srv);
  EXPECT_THAT(n->Sent(), IsEmpty());
  // A request is opened only after the write has succeeded, so none of the six failures may leave
  // one waiting.
  EXPECT_EQ(Pending(), 0u);
}

// Uses both kinds of member: M without a stream, answered for by the server, and N with one, which
// first replies and later stays silent until the timeout.
TEST_F(ConfigOps, AGroupChangeGoesToEveryMemberUnderTheGroupsService) {
  auto q = srv->AddConfigOpsToNodeGroup("G", {"h"});
  ASSERT_TRUE(q) << q.error().Message();
  const Ops ops = GroupOf("G")->ConfigOps;
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], g1);
  EXPECT_EQ(ops[1].ConfigParam, "h");
  EXPECT_EQ(ops[1].ID.size(), 36u);
  EXPECT_EQ(StoredGroup("G")->ConfigOps, ops);
  EXPECT_EQ(NodeOps("N"), (Ops{a1, a2}));  // the members' own lists stay

  // M has no stream: its answer comes at once; N's when it replies.
  auto first = q->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NodeID, "M");
  EXPECT_EQ(PartsOf(first->FrameworkError), (ErrorParts{"shared.service.unreachable", {{"id", "M"}}, ""}));
  const zerra::Notification sent = Sent(*n, 1);
  EXPECT_EQ(sent.zerra_command(), "ADD_OPS");
  EXPECT_EQ(sent.service_name(), "alpha");
  // As for a single node, only the added operation is sent; g1 is not repeated.
  EXPECT_EQ(SentOps(sent), (Ops{ops[1]}));
  srv->deliverNodeReply(sent.id(), "N", "", "ok", "");
  auto rest = All(*q);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].NodeID, "N");

  // A silent N is answered for at the service's timeout.
  auto update = srv->UpdateNodeGroupConfigOp("G", "g1", "r");
  ASSERT_TRUE(update) << update.error().Message();
  EXPECT_EQ(GroupOf("G")->ConfigOps[0], (ConfigOp{.ID = "g1", .ConfigParam = "r"}));
  EXPECT_EQ(SentOps(Sent(*n, 2)), (Ops{{.ID = "g1", .ConfigParam = "r"}}));
  // Taking M's immediate answer first leaves N's as the only one that TryReceive could find below.
  EXPECT_EQ(update->Receive()->NodeID, "M");
  // Stops just short of the 10 s timeout to show that nothing is answered early; the last
  // nanosecond then brings the timeout answer exactly when due.
  Advance(10s - 1ns);
  EXPECT_FALSE(update->TryReceive());
  Advance(1ns);
  auto late = All(*update);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(PartsOf(late[0].FrameworkError), (ErrorParts{"shared.service.timeout", {{"id", "N"}}, ""}));
}

TEST_F(ConfigOps, DeletingEveryOperationOfAGroupLastsOverARestart) {
  ASSERT_TRUE(srv->AddConfigOpsToNodeGroup("G", {"h"}));
  // The ids are given in reverse, the new operation before g1. Removal walks the group's list and
  // not the ids, so g1 is still sent first.
  auto q = srv->DeleteConfigOpsFromNodeGroup("G", {GroupOf("G")->ConfigOps[1].ID, "g1"});
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_THAT(GroupOf("G")->ConfigOps, IsEmpty());
  EXPECT_THAT(StoredGroup("G")->ConfigOps, IsEmpty());
  ASSERT_TRUE(n->WaitSent(2));
  const auto both = n->Notifications();  // the two sends may pass each other
  const zerra::Notification sent = both[0].zerra_command() == "DELETE_OPS" ? both[0] : both[1];
  EXPECT_EQ(sent.zerra_command(), "DELETE_OPS");
  ASSERT_EQ(sent.config_ops_size(), 2);
  EXPECT_EQ(sent.config_ops(0).id(), "g1");  // in the list's order
  auto s = core.Restart();
  ASSERT_TRUE(s) << s.error().Message();
  srv = *s;
  // An emptied list has to read back as empty. The fake streams were connected to the previous
  // server, so after a restart only records are looked at.
  EXPECT_THAT(GroupOf("G")->ConfigOps, IsEmpty());
}

// With no members no answer can arrive to complete the request, so only the timeout closes the
// queue.
TEST_F(ConfigOps, AGroupWithoutMembersClosesItsQueueAtTheTimeout) {
  std::vector<capi::ReplyQueue> queues;
  // The initializer list makes all three calls before the loop body runs and before the clock
  // moves, so the three requests fall due together. Its elements are const, which is why the
  // queues are copied out. The unknown id "x" is no error.
  for (auto& q : {srv->AddConfigOpsToNodeGroup("E", {"p"}), srv->UpdateNodeGroupConfigOp("E", "x", "p"),
                  srv->DeleteConfigOpsFromNodeGroup("E", {"x"})}) {
    ASSERT_TRUE(q) << q.error().Message();
    queues.push_back(*q);
  }
  Advance(10s - 1ns);
  for (const auto& q : queues) EXPECT_FALSE(q.Closed());
  Advance(1ns);
  for (const auto& q : queues) EXPECT_THAT(All(q), IsEmpty());
  EXPECT_EQ(Pending(), 0u);
}

// N goes from {a1, a2, p, q} to {a2, p, q}, with a2 changed in its place, and G from {g1, h, i} to
// {g1, i}. Index 1 of G is "h", whose id was generated and must be read from the record.
TEST_F(ConfigOps, ARestartReadsBackEveryListInOrder) {
  ASSERT_TRUE(srv->AddConfigOpsToNode("alpha", "N", {"p", "q"}));
  ASSERT_TRUE(srv->UpdateNodeConfigOp("alpha", "N", "a2", "changed"));
  ASSERT_TRUE(srv->DeleteConfigOpsFromNode("alpha", "N", {"a1"}));
  ASSERT_TRUE(srv->AddConfigOpsToNode("alpha", "O", {"x", "y", "z"}));
  ASSERT_TRUE(srv->AddConfigOpsToNodeGroup("G", {"h", "i"}));
  ASSERT_TRUE(srv->UpdateNodeGroupConfigOp("G", "g1", "changed"));
  ASSERT_TRUE(srv->DeleteConfigOpsFromNodeGroup("G", {GroupOf("G")->ConfigOps[1].ID}));
  // Copies taken from the first server, to compare with what the second one loads.
  const Ops nOps = NodeOps("N"), oOps = NodeOps("O"), gOps = GroupOf("G")->ConfigOps;
  ASSERT_EQ(nOps.size(), 3u);
  EXPECT_EQ(nOps[0], (ConfigOp{.ID = "a2", .ConfigParam = "changed"}));
  ASSERT_EQ(gOps.size(), 2u);
  EXPECT_EQ(gOps[1].ConfigParam, "i");

  auto s = core.Restart();
  ASSERT_TRUE(s) << s.error().Message();
  srv = *s;
  EXPECT_EQ(NodeOps("N"), nOps);
  EXPECT_EQ(NodeOps("O"), oOps);
  EXPECT_EQ(GroupOf("G")->ConfigOps, gOps);
  EXPECT_EQ(NodeOf("N")->Services.at("alpha").Config, "k: v");
}

// Group operation changes, membership changes and node deletions all write the
// group record; every change must survive in memory and in the store.
TEST_F(ConfigOps, GroupChangesRacingMembershipChangesAndDeletionsAllSurvive) {
  // Creates a node through the server and answers its generated id, or an empty string after
  // recording the failure.
  auto make = [&](const std::string& name) {
    auto node = srv->CreateNode(name, "server", "", "net", false, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, {}, {}, true);
    EXPECT_TRUE(node) << node.error().Message();
    return node ? (*node)->ID : "";
  };
  // `a` stays a member throughout, `b` is moved in and out, and the doomed nodes are deleted while
  // the other threads run.
  const std::string a = make("a"), b = make("b");
  std::vector<std::string> doomed;
  for (int i = 0; i < 6; ++i) doomed.push_back(make("d" + std::to_string(i)));
  std::vector<std::string> members = doomed;
  members.push_back(a);
  ASSERT_FALSE(srv->CreateNodeGroup("race", "net", "", "alpha", "", "", members));
  std::string race;
  // Creating the group reports only an error, so the id is found by the group's name.
  for (const auto& [id, g] : srv->nodeGroups.Items())
    if (g->Name == "race") race = id;

  // Toggle i puts b in when i is even. With 12 toggles the last is i = 11, which takes b out, so a
  // complete run ends with `a` alone.
  constexpr int kAdds = 24, kToggles = 12;
  // Written by the toggler without a lock and read only after the block below, where the jthread
  // destructors have joined all the threads.
  bool lastWithB = false;
  {
    std::jthread adder([&] {
      for (int i = 0; i < kAdds; ++i)
        EXPECT_TRUE(srv->AddConfigOpsToNodeGroup(race, {"p" + std::to_string(i)}));
    });
    std::jthread toggler([&] {
      for (int i = 0; i < kToggles; ++i) {
        // The members as seen now, with b in or out; a member deleted meanwhile
        // refuses the change, which is tried again (once per deletion at most).
        for (size_t tries = 0;; ++tries) {
          // A failed ASSERT here leaves only this thread's function; the other threads run on and
          // are still joined.
          ASSERT_LE(tries, doomed.size()) << "the group keeps a deleted member";
          std::vector<std::string> next;
          // Dropping b before adding it again keeps it from being listed twice and puts it last,
          // the order that the final check expects.
          for (const std::string& id : GroupOf(race)->Nodes)
            if (id != b) next.push_back(id);
          if (i % 2 == 0) next.push_back(b);
          Err e = srv->UpdateNodeGroup(race, "race", "", "", next);
          if (!e) break;
          ASSERT_EQ(PartsOf(e).code, "zerra.node.not_found");
        }
        lastWithB = i % 2 == 0;
      }
    });
    std::jthread deleter([&] {
      for (const std::string& id : doomed) EXPECT_FALSE(srv->DeleteNode(id));
    });
    std::jthread nodeOps([&] {
      // The result is ignored because the deleter may have removed the node already; success and
      // refusal are both fine here. The adds to `a` below must all succeed.
      for (const std::string& id : doomed) (void)srv->AddConfigOpsToNode("alpha", id, {"n"});
      for (int i = 0; i < kAdds; ++i)
        EXPECT_TRUE(srv->AddConfigOpsToNode("alpha", a, {"n" + std::to_string(i)}));
    });
  }
  test::WaitPoolIdle(*srv);

  const auto group = GroupOf(race);
  // A writer that published or stored an outdated copy of the group would lose operations, and the
  // count would fall below 24.
  ASSERT_EQ(group->ConfigOps.size(), size_t{kAdds});
  std::set<std::string> ids;
  for (int i = 0; i < kAdds; ++i) {
    // A single thread adds these one after another, so their order is fixed however the other
    // writers interleave.
    EXPECT_EQ(group->ConfigOps[i].ConfigParam, "p" + std::to_string(i));
    ids.insert(group->ConfigOps[i].ID);
  }
  EXPECT_EQ(ids.size(), size_t{kAdds});
  const std::vector<std::string> expected =
      lastWithB ? std::vector<std::string>{a, b} : std::vector<std::string>{a};
  EXPECT_EQ(group->Nodes, expected);
  const auto stored = StoredGroup(race);
  ASSERT_TRUE(stored);
  // Compares whole records: operation changes write only their own field, so a mix of old and new
  // fields in the store would show here.
  EXPECT_EQ(*stored, *group);
  for (const std::string& id : doomed) {
    EXPECT_FALSE(NodeOf(id)) << id;
    EXPECT_FALSE(StoredNode(id)) << id;
  }
  // Only the nodeOps thread adds to `a`, so changes to the group must not alter this count.
  EXPECT_EQ(NodeOps(a).size(), size_t{kAdds});
  EXPECT_EQ(StoredNode(a)->Services, NodeOf(a)->Services);
}

}  // namespace
}  // namespace zerra::server
