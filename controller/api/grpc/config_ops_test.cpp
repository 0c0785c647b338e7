// The configuration-operation handlers over the real core with fake node streams:
// the change is stored, sent, and answered once per node, in process, over gRPC
// and over REST.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error_handler.h"
#include "controller/server/dispatch_test_util.h"
#include "modules/errors/errors.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/handlers.h"
#include "testing/fixture/node_watch.h"

namespace zerra::grpcapi {
namespace {

using namespace std::chrono_literals;
using server::test::ErrorParts;
using server::test::PartsOf;
using ::testing::ElementsAre;
using testing::ExpectRows;
using testing::HandlerFixture;
using testing::HandlerSeed;
using ::testing::IsEmpty;
using testing::NameOf;
using ::testing::StartsWith;
using testing::Via;
using Call = std::future<Result<pb::Ops::Responses>>;
using Ops = std::vector<std::pair<std::string, std::string>>;  // id, parameter

// What "viewer" gets: its rule on network A is "view", and changing operations takes the manage
// right.
const ErrorParts kDenied{"shared.auth.permission_denied", {}, ""};

// Network A with n1, n2, n3 carrying "alpha" (n1 with operations o1, o2) and n4
// without it; group G of "alpha" holding n1, n2, n3 and an empty group E; n2 has
// no stream.
HandlerSeed ConfigOpsSeed() {
  HandlerSeed seed;
  seed.services = {"alpha"};
  // A lies below the root R, and the callers' rules name A, so they cover the nodes and groups
  // placed in it.
  seed.networks = {testing::SeedNetwork("R", "", "R"), testing::SeedNetwork("A", "R", "R")};
  for (const char* id : {"n1", "n2", "n3", "n4"}) seed.nodes.push_back(testing::SeedNode(id, "A", "R"));
  // Only the first three nodes get "alpha". The index follows the order of the list above, so 0 is
  // n1 and n4 at index 3 stays without the service.
  for (int i = 0; i < 3; i++) seed.nodes[i].Services["alpha"] = {};
  seed.nodes[0].Services["alpha"].ConfigOps = {{.ID = "o1", .ConfigParam = "p1"},
                                               {.ID = "o2", .ConfigParam = "p2"}};
  seed.nodeGroups = {
      {.ID = "G", .NetworkID = "A", .Service = "alpha", .Name = "g", .Nodes = {"n1", "n2", "n3"}},
      {.ID = "E", .NetworkID = "A", .Service = "alpha", .Name = "e"}};
  // The three ways through the right check: "admin" has the controller-wide access, "manager" the
  // needed right on A, and "viewer" too little.
  seed.callers = {{.name = "admin", .admin = true},
                  {.name = "manager", .rules = {{"A", "manage"}}},
                  {.name = "viewer", .rules = {{"A", "view"}}}};
  // With no stream for n2, a change for it is stored but cannot be sent, which the test of
  // unreachable nodes relies on.
  seed.streams = {"n1", "n3", "n4"};
  return seed;
}

// Turns the sent operations into the same pairs that NodeOps and GroupOps return, in order, so
// that sent and stored lists compare directly.
Ops OpsOf(const google::protobuf::RepeatedPtrField<zerra::Notification::ConfigOp>& ops) {
  Ops out;
  for (const auto& op : ops) out.emplace_back(op.id(), op.param());
  return out;
}

// A test starts a call with Begin, plays the node with Answer and collects the result with Get.
// That order matters: the handler waits for its nodes, so Get before Answer would block until the
// timeout. The static helpers use fx_ and watch_, which are therefore static as well, so tests
// that add operations compare with what was stored before instead of relying on the seed alone.
class ConfigOpHandlers : public testing::WatchedSuite<ConfigOpHandlers> {
 public:
  static HandlerSeed Seed() { return ConfigOpsSeed(); }
  static std::vector<std::string> Watched() { return {"n1", "n2", "n3", "n4"}; }

 protected:
  // `params` are parameters for adding and updating but operation IDs for removing. `opID` matters
  // only to an update, so the other requests leave it empty.
  static pb::Node::SetConfigOp NodeReq(const std::string& node, std::vector<std::string> params,
                                       const std::string& opID = "", const std::string& service = "alpha") {
    pb::Node::SetConfigOp req;
    req.set_node_id(node);
    req.set_service_name(service);
    req.set_op_id(opID);
    for (auto& p : params) req.add_op_params(std::move(p));
    return req;
  }
  // Has no service argument, since the group handlers pass none on.
  static pb::NodeGroup::SetConfigOp GroupReq(const std::string& group, std::vector<std::string> params,
                                             const std::string& opID = "") {
    pb::NodeGroup::SetConfigOp req;
    req.set_node_group_id(group);
    req.set_op_id(opID);
    for (auto& p : params) req.add_op_params(std::move(p));
    return req;
  }
  // Sends the request as "manager" and returns a future at once, which leaves the test free to
  // play the nodes while the handler waits.
  static Call Begin(Via via, const std::string& op, const google::protobuf::Message& req) {
    return testing::CallAsync<pb::Ops::Responses>(*fx_, via, "manager", op, req);
  }
  // The command the node got and its operations; the node answers it.
  std::pair<std::string, Ops> Answer(const std::string& node, const std::string& response) {
    auto sent = watch_->Next(node);
    // An empty pair makes the caller's comparison fail instead of reading a notification that did
    // not come.
    if (!sent) return {};
    EXPECT_EQ(sent->service_name(), "alpha");
    // The reply carries the ID of the notification, which ties it to the waiting call. `response`
    // then shows up as the service_response of that node's entry.
    fx_->srv().deliverNodeReply(sent->id(), node, "", response, "");
    return {sent->zerra_command(), OpsOf(sent->config_ops())};
  }
  static pb::Ops::Responses Get(Call& call) {
    // A future gives its value only once, so each Call is read by one Get. After a failure the
    // empty list is returned, and the size checks of the test fail in turn.
    auto answer = call.get();
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer.value_or(pb::Ops::Responses());
  }
  // The service response of a node call's one answer.
  static std::string OnlyResponse(Call& call) {
    auto answer = Get(call);
    EXPECT_EQ(answer.responses_size(), 1);
    // EXPECT_EQ does not end the function, so the size is tested again before entry 0 is read.
    return answer.responses_size() == 1 ? answer.responses(0).service_response() : "";
  }
  // The operations stored for "alpha" on the node, and on the group.
  static Ops NodeOps(const std::string& node) {
    // An unknown node, a node without "alpha" and one without operations all give an empty list.
    Ops out;
    if (auto n = fx_->srv().getNodeByID(node))
      if (auto it = n->Services.find("alpha"); it != n->Services.end())
        for (const auto& op : it->second.ConfigOps) out.emplace_back(op.ID, op.ConfigParam);
    return out;
  }
  // Reads the operations kept on the group itself, which NodeOps does not include.
  static Ops GroupOps(const std::string& group) {
    Ops out;
    if (auto g = fx_->srv().getNodeGroupByID(group))
      for (const auto& op : g->ConfigOps) out.emplace_back(op.ID, op.ConfigParam);
    return out;
  }
};

// Runs the refused requests first and only then looks at the stores and streams, so one change
// that slipped through in some row shows at the end.
TEST_F(ConfigOpHandlers, RefusalsAndErrorsStoreAndSendNothing) {
  const ErrorParts noParams{"shared.request.required_field_missing", {{"field", "op_params"}}, ""};
  const ErrorParts noToken{"shared.auth.unauthenticated", {}, "cannot find the token"};
  const ErrorParts noGroup{"shared.group.not_found", {{"id", "G9"}}, ""};
  // Each row is a caller, an operation, its request as JSON and the expected error.
  std::vector<testing::HandlerRow> rows = {
      // The right check comes before the parameters.
      {"viewer", "AddNodeConfigOps", R"({"node_id": "n1", "service_name": "alpha"})", kDenied},
      {"manager", "AddNodeConfigOps", R"({"node_id": "n1", "service_name": "alpha"})", noParams},
      {"manager", "RemoveNodeGroupConfigOps", R"({"node_group_id": "G"})", noParams},
      {"viewer", "UpdateNodeGroupConfigOp", R"({"node_group_id": "G", "op_id": "o1", "op_params": ["x"]})",
       kDenied},
      {"manager",
       "UpdateNodeConfigOp",
       R"({"node_id": "n4", "service_name": "alpha", "op_id": "o1", "op_params": ["x"]})",
       {"shared.service.not_found", {{"service", "alpha"}, {"id", "n4"}}, "service not loaded on node"}},
      {"manager",
       "AddNodeConfigOps",
       R"({"node_id": "n1", "service_name": "ghost", "op_params": ["x"]})",
       {"shared.service.not_found", {{"service", "ghost"}}, ""}},
      {"admin",
       "RemoveNodeConfigOps",
       R"({"node_id": "n9", "service_name": "alpha", "op_params": ["o1"]})",
       {"zerra.node.not_found", {{"id", "n9"}}, ""}},
  };
  // An unknown group: refused by the right check, or for the controller-wide
  // access by the look-up, with the same error.
  for (const char* op : {"AddNodeGroupConfigOps", "UpdateNodeGroupConfigOp", "RemoveNodeGroupConfigOps"})
    for (const char* caller : {"manager", "admin"})
      rows.push_back({caller, op, R"({"node_group_id": "G9", "op_params": ["x"]})", noGroup});
  // An empty caller name stands for no token. The requests are otherwise complete, so the missing
  // token is the only ground for refusal.
  for (const char* op : {"AddNodeConfigOps", "UpdateNodeConfigOp", "RemoveNodeConfigOps"})
    rows.push_back({"", op, R"({"node_id": "n1", "service_name": "alpha", "op_params": ["x"]})", noToken});
  for (const char* op : {"AddNodeGroupConfigOps", "UpdateNodeGroupConfigOp", "RemoveNodeGroupConfigOps"})
    rows.push_back({"", op, R"({"node_group_id": "G", "op_params": ["x"]})", noToken});
  ExpectRows(*fx_, rows);

  // Most node rows above aim at n1, so its two seeded operations must still be there with their
  // first parameters.
  EXPECT_EQ(NodeOps("n1"), (Ops{{"o1", "p1"}, {"o2", "p2"}}));
  EXPECT_THAT(NodeOps("n4"), IsEmpty());
  EXPECT_THAT(GroupOps("G"), IsEmpty());
  // Covers the four watched nodes: not even a request that failed late, in the core, may have
  // reached a stream.
  EXPECT_THAT(watch_->Since(), IsEmpty());
}

TEST_F(ConfigOpHandlers, AddingToANodeStoresFirstAndReportsItsAnswer) {
  // The baseline grows by two operations on each path, so every round also checks that the earlier
  // additions are still there in order.
  Ops stored = NodeOps("n1");
  for (Via via : HandlerFixture::PathsOf("AddNodeConfigOps")) {
    SCOPED_TRACE(NameOf(via));
    // Begin comes before Answer, because the node has nothing to reply to until the call has sent
    // its notification.
    auto call = Begin(via, "AddNodeConfigOps", NodeReq("n1", {"p3", "p4"}));
    auto [command, sent] = Answer("n1", "applied");
    EXPECT_EQ(command, "ADD_OPS");
    ASSERT_EQ(sent.size(), 2u);
    // Only the parameters are known in advance. The IDs are given on the controller's side and are
    // checked below by comparing the sent pairs with the stored ones.
    EXPECT_EQ(sent[0].second, "p3");
    EXPECT_EQ(sent[1].second, "p4");
    auto answer = Get(call);
    ASSERT_EQ(answer.responses_size(), 1);
    EXPECT_EQ(answer.responses(0).node_id(), "n1");
    EXPECT_EQ(answer.responses(0).service_response(), "applied");
    EXPECT_EQ(answer.responses(0).framework_err(), "");
    // The new operations follow the stored ones under the IDs the node was sent.
    stored.insert(stored.end(), sent.begin(), sent.end());
    EXPECT_EQ(NodeOps("n1"), stored);
  }

  // A reader sees the node's own operations, flagged as its own.
  pb::Node::GetReq get;
  get.add_node_ids("n1");
  auto nodes = fx_->Call<pb::Node::List>(Via::kRest, "manager", "GetNodesByIds", get);
  ASSERT_TRUE(nodes) << nodes.error().Message();
  ASSERT_EQ(nodes->nodes_size(), 1);
  Ops read;
  for (const auto& service : nodes->nodes(0).service_node().services())
    for (const auto& op : service.config_ops()) {
      // True marks an operation of the node itself; those that come from its group read false, as
      // the group test shows.
      EXPECT_TRUE(op.customize_config());
      read.emplace_back(op.id(), op.param());
    }
  // Equal lists mean that the reader gets the same IDs, parameters and order as the controller
  // stores.
  EXPECT_EQ(read, stored);
}

TEST_F(ConfigOpHandlers, UnreachableAndSilentNodesAreAnsweredForAndKeepTheChange) {
  for (Via via : HandlerFixture::PathsOf("AddNodeConfigOps")) {
    SCOPED_TRACE(NameOf(via));
    const size_t before = NodeOps("n2").size();
    // The result can be fetched at once, as no node has to answer. The call itself succeeds, and
    // the failure to reach n2 is reported inside its single entry.
    auto answer = Begin(via, "AddNodeConfigOps", NodeReq("n2", {"q"})).get();
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_EQ(answer->responses_size(), 1);
    EXPECT_THAT(answer->responses(0).framework_err(),
                StartsWith("shared.service.unreachable {id=n2} [zerra]"));
    // The operation is stored although n2 never got it; an unreachable node does not undo the
    // change.
    EXPECT_EQ(NodeOps("n2").size(), before + 1);

    auto call = Begin(via, "AddNodeConfigOps", NodeReq("n3", {"q"}));
    // n3 has a stream, so the operation arrives. Taking it shows that the request is out, and
    // since nobody replies, only the timeout can end the call.
    ASSERT_TRUE(watch_->Next("n3"));
    testing::PassTimeout(*fx_, call, 10s);
    auto late = Get(call);
    ASSERT_EQ(late.responses_size(), 1);
    // As with the unreachable node, the silence is reported in the node's entry and not as an
    // error of the whole call.
    EXPECT_THAT(late.responses(0).framework_err(), StartsWith("shared.service.timeout {id=n3} [zerra]"));
  }
}

TEST_F(ConfigOpHandlers, UpdatesTakeTheFirstParameterAndRemovalsSendWhatTheyRemoved) {
  for (Via via : HandlerFixture::PathsOf("UpdateNodeConfigOp")) {
    SCOPED_TRACE(NameOf(via));
    // Two parameters are sent to show that only op_params(0) counts: "ignored" must appear neither
    // in the notification nor in the store.
    auto call = Begin(via, "UpdateNodeConfigOp", NodeReq("n1", {"q1", "ignored"}, "o1"));
    EXPECT_EQ(Answer("n1", "updated"), (std::pair<std::string, Ops>{"UPDATE_OP", {{"o1", "q1"}}}));
    EXPECT_EQ(OnlyResponse(call), "updated");
    // The operation keeps its ID and its first place; only the parameter changes from "p1" to
    // "q1".
    EXPECT_EQ(NodeOps("n1").at(0), (std::pair<std::string, std::string>{"o1", "q1"}));

    // An ID the node does not hold changes nothing, and the node is asked all the same.
    const Ops before = NodeOps("n1");
    // The controller does not refuse the unknown ID. It sends o9 with q9, and the node's own words
    // become the answer.
    call = Begin(via, "UpdateNodeConfigOp", NodeReq("n1", {"q9"}, "o9"));
    EXPECT_EQ(Answer("n1", "no such op"), (std::pair<std::string, Ops>{"UPDATE_OP", {{"o9", "q9"}}}));
    EXPECT_EQ(OnlyResponse(call), "no such op");
    EXPECT_EQ(NodeOps("n1"), before);
  }

  // Each path removes an operation of its own and one nobody holds.
  std::vector<std::string> removable = {"o2"};
  // With o2 this makes three removable operations, one for each path.
  for (int i = 0; i < 2; i++) {
    auto call = Begin(Via::kInProcess, "AddNodeConfigOps", NodeReq("n1", {"extra"}));
    // The ID is known only from what the node was sent. The reply has to be given here, before Get
    // waits for it.
    removable.push_back(Answer("n1", "").second.at(0).first);
    Get(call);
  }
  // Worked out before the removals, in stored order, so the final comparison also catches a
  // reordering or a lost neighbour.
  Ops kept;
  for (const auto& op : NodeOps("n1"))
    if (std::find(removable.begin(), removable.end(), op.first) == removable.end()) kept.push_back(op);
  for (Via via : HandlerFixture::PathsOf("RemoveNodeConfigOps")) {
    SCOPED_TRACE(NameOf(via));
    // The value of the path serves as index, so the three paths must have the values 0 to 2; at()
    // throws for a larger one.
    const std::string id = removable.at(static_cast<size_t>(via));
    // The request names only the ID, yet the node is sent the stored parameter too: "p2" for the
    // seeded o2, "extra" for the two added above.
    const std::string param = id == "o2" ? "p2" : "extra";
    auto call = Begin(via, "RemoveNodeConfigOps", NodeReq("n1", {id, "zz"}));
    // "zz" is held by nobody and is left out of the notification without failing the call.
    EXPECT_EQ(Answer("n1", "removed"), (std::pair<std::string, Ops>{"DELETE_OPS", {{id, param}}}));
    EXPECT_EQ(OnlyResponse(call), "removed");
  }
  EXPECT_EQ(NodeOps("n1"), kept);
  // The last update of o1 outlives the removal of the others.
  EXPECT_EQ(kept.at(0), (std::pair<std::string, std::string>{"o1", "q1"}));
}

TEST_F(ConfigOpHandlers, GroupOperationsAnswerOncePerMemberInArrivalOrder) {
  // The seed leaves n2 without a stream. Connected, it can reply itself, and the order of arrival
  // can be checked for three real answers.
  ASSERT_TRUE(fx_->Connect("n2"));
  watch_->Mark();
  for (Via via : HandlerFixture::PathsOf("AddNodeGroupConfigOps")) {
    SCOPED_TRACE(NameOf(via));
    // A group without members has nobody to answer: the list is empty, at the timeout.
    auto empty = Begin(via, "AddNodeGroupConfigOps", GroupReq("E", {"e1"}));
    // Waits until the call has its request pending, so that the timeout passed next falls on a
    // request that is already waiting.
    testing::WaitPendingRequests(fx_->srv(), 1);
    testing::PassTimeout(*fx_, empty, 10s);
    EXPECT_THAT(Get(empty).responses(), IsEmpty());

    auto call = Begin(via, "AddNodeGroupConfigOps", GroupReq("G", {"g1"}));
    Ops sent;
    // The nodes reply in an order other than the group's list of n1, n2, n3, so the result below
    // can only match if answers are listed as they arrive.
    for (const char* node : {"n3", "n1", "n2"}) {
      auto [command, ops] = Answer(node, std::string("from ") + node);
      EXPECT_EQ(command, "ADD_OPS") << node;
      EXPECT_EQ(ops.size(), 1u) << node;
      // The first node's operations become the yardstick: every member must be sent the same ID
      // and parameter, as the group stores one operation and not one per node.
      if (sent.empty()) sent = ops;
      EXPECT_EQ(ops, sent) << node;
    }
    auto answer = Get(call);
    std::vector<std::string> order;
    for (const auto& r : answer.responses()) order.push_back(r.node_id() + ": " + r.service_response());
    EXPECT_THAT(order, ElementsAre("n3: from n3", "n1: from n1", "n2: from n2"));
    // The newest operation is the last of the group, under the ID its members were sent.
    EXPECT_EQ(GroupOps("G").back(), sent.at(0));
  }
  // One "g1" from each of the three paths. The "e1" calls went to group E and do not count here.
  EXPECT_EQ(GroupOps("G").size(), 3u);

  // Members read the node's own operations first, then the group's.
  pb::Node::GetReq get;
  get.add_node_ids("n1");
  auto nodes = fx_->Call<pb::Node::List>(Via::kGrpc, "manager", "GetNodesByIds", get);
  ASSERT_TRUE(nodes) << nodes.error().Message();
  std::vector<bool> own;
  for (const auto& service : nodes->nodes(0).service_node().services())
    for (const auto& op : service.config_ops()) own.push_back(op.customize_config());
  // Guards the step three back from the end below, which would leave a shorter vector.
  ASSERT_GE(own.size(), 3u);
  EXPECT_TRUE(own.front());
  // The three "g1" operations of G close the list of n1, not flagged as the node's own.
  EXPECT_THAT(std::vector<bool>(own.end() - 3, own.end()), ElementsAre(false, false, false));
  pb::NodeGroup::Ids ids;
  ids.add_node_group_ids("G");
  auto groups = fx_->Call<pb::NodeGroup::List>(Via::kRest, "manager", "GetNodeGroupsByIds", ids);
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->groups_size(), 1);
  // The group's reader sees the same three operations without those of its members.
  EXPECT_EQ(groups->groups(0).configops_size(), 3);

  // Changing and removing the group's operation reaches every member.
  const std::string id = GroupOps("G").at(0).first;
  // As for a node, only "g2" is taken. The ID is that of the first "g1", read from the store.
  auto update = Begin(Via::kRest, "UpdateNodeGroupConfigOp", GroupReq("G", {"g2", "ignored"}, id));
  for (const char* node : {"n1", "n2", "n3"})
    EXPECT_EQ(Answer(node, "ok"), (std::pair<std::string, Ops>{"UPDATE_OP", {{id, "g2"}}})) << node;
  EXPECT_EQ(Get(update).responses_size(), 3);
  // The request holds just the ID, while the members are sent "g2" with it, so the removal works
  // from the updated store.
  auto remove = Begin(Via::kRest, "RemoveNodeGroupConfigOps", GroupReq("G", {id}));
  for (const char* node : {"n1", "n2", "n3"})
    EXPECT_EQ(Answer(node, "ok"), (std::pair<std::string, Ops>{"DELETE_OPS", {{id, "g2"}}})) << node;
  EXPECT_EQ(Get(remove).responses_size(), 3);
  // Three were added and one was removed, which leaves two.
  EXPECT_EQ(GroupOps("G").size(), 2u);
  // Leaves n2 without a stream again, as the seed has it.
  fx_->Disconnect("n2");
}

// What the real core does not give on demand: the operation's own error comes
// back unchanged, and a group that passed the right check may still be missing.
TEST(ConfigOpHandlersOnTheSeam, OperationErrorsPassUnchanged) {
  auto backend = std::make_shared<testing::FakeBackend>();
  backend->SetCaller(structs::User{});
  // Lets every right check pass, so the results below depend only on the look-up of the group and
  // on the operation.
  backend->onCanUserOperateItem = [](const structs::User&, int, const std::string&, const auto&) {
    return Err();
  };
  // Answers with a group of whatever ID is asked for, which carries the group handlers past their
  // look-up to the operation itself.
  backend->onGetNodeGroupByID = [](const std::string& id) {
    return std::make_shared<const structs::NodeGroup>(structs::NodeGroup{.ID = id});
  };
  const Err down = common::NewError("shared.system.internal", errors::WithReason("store down"));
  // One hook fails all six operations alike. It holds `down` by reference, and that lives until
  // the end of the test.
  backend->onConfigOps = [&](const std::string&) -> Result<capi::ReplyQueue> { return Fail(down); };
  managementServer srv(backend);
  testing::FakeCallContext ctx(std::map<std::string, std::string>{{"authorization", "t"}});
  pb::Node::SetConfigOp node;
  node.set_node_id("n1");
  node.set_service_name("alpha");
  node.set_op_id("o1");
  // Two parameters tell the handlers apart: adding and removing pass "a,b", updating only "a".
  node.add_op_params("a");
  node.add_op_params("b");
  pb::NodeGroup::SetConfigOp group;
  group.set_node_group_id("G");
  group.set_op_id("o1");
  group.add_op_params("a");
  group.add_op_params("b");
  const ErrorParts want{"shared.system.internal", {}, "store down"};
  // The elements of a braced list are evaluated from left to right, so the calls are recorded in
  // this order, which ElementsAre below depends on.
  for (const auto& r : {srv.AddNodeConfigOps(ctx, node), srv.UpdateNodeConfigOp(ctx, node),
                        srv.RemoveNodeConfigOps(ctx, node), srv.AddNodeGroupConfigOps(ctx, group),
                        srv.UpdateNodeGroupConfigOp(ctx, group), srv.RemoveNodeGroupConfigOps(ctx, group)})
    EXPECT_EQ(PartsOf(r.error()), want);
  std::vector<std::string> ops;
  // Drops the recorded calls that are not configuration operations, such as the look-ups of the
  // group.
  for (const auto& call : backend->Calls())
    if (call.find("ConfigOp") != std::string::npos) ops.push_back(call);
  EXPECT_THAT(ops, ElementsAre("AddConfigOpsToNode alpha n1 a,b", "UpdateNodeConfigOp alpha n1 o1 a",
                               "DeleteConfigOpsFromNode alpha n1 a,b", "AddConfigOpsToNodeGroup G a,b",
                               "UpdateNodeGroupConfigOp G o1 a", "DeleteConfigOpsFromNodeGroup G a,b"));

  // A group the right check let through but the controller does not hold.
  backend->onGetNodeGroupByID = nullptr;
  // The first part recorded an AddConfigOpsToNodeGroup call; without clearing, the last check
  // would find that one and fail.
  backend->ClearCalls();
  // The request keeps its parameters from above, so it passes the check for them and gets as far
  // as the look-up.
  group.set_node_group_id("G9");
  EXPECT_EQ(PartsOf(srv.AddNodeGroupConfigOps(ctx, group).error()),
            (ErrorParts{"shared.group.not_found", {{"id", "G9"}}, ""}));
  EXPECT_THAT(backend->Calls(), ::testing::Contains("GetNodeGroupByID G9"));
  // The handler stops at the failed look-up, so no operation is started for a group that is not
  // there.
  EXPECT_THAT(backend->Calls(), ::testing::Not(::testing::Contains(StartsWith("AddConfigOpsToNodeGroup"))));
}

}  // namespace
}  // namespace zerra::grpcapi
