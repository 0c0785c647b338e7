// Node-group handlers over the real core and the IAM stand-in, every row in
// process, over gRPC and over REST: reads filtered by rights, the groups of a
// service in a subtree, changes with the rights on the members they add, the
// operation's errors, the configuration pushed to the members, and a group's
// whole life as a client sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fixture/handlers.h"

namespace zerra::grpcapi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using zerra::testing::ErrorParts;
using zerra::testing::HandlerFixture;
using zerra::testing::HandlerSeed;
using zerra::testing::NameOf;
using zerra::testing::Outcome;
using zerra::testing::Via;

// The two refusals share a code and differ in the message: kDenied comes from the check of a
// single item, kNoneVisible from a list filter that left nothing.
const ErrorParts kDenied{"shared.auth.permission_denied", {}, ""};
const ErrorParts kNoneVisible{"shared.auth.permission_denied", {}, "no permission to view any item"};

// Keeps the order of the answer, so a comparison also pins the sorting by name.
std::vector<std::string> Names(const pb::NodeGroup::List& list) {
  std::vector<std::string> out;
  for (const auto& g : list.groups()) out.push_back(g.name());
  return out;
}
std::vector<std::string> IDs(const pb::NodeGroup::Ids& ids) {
  return {ids.node_group_ids().begin(), ids.node_group_ids().end()};
}

pb::NodeGroup::Ids IdsReq(const std::vector<std::string>& ids) {
  pb::NodeGroup::Ids req;
  for (const auto& id : ids) req.add_node_group_ids(id);
  return req;
}
pb::NodeGroup::ListReq ListReq(const std::string& network, const std::string& service) {
  pb::NodeGroup::ListReq req;
  req.set_network_id(network);
  req.set_service(service);
  return req;
}
// The defaults let a row name only what it varies. Designated initializers must follow the order
// of declaration: name, network, service, nodes, config, remark.
struct Group {
  std::string name, network = "A", service = "alpha";
  std::vector<std::string> nodes;
  std::string config, remark;
};
pb::NodeGroup::Create CreateReq(const Group& g) {
  pb::NodeGroup::Create req;
  req.set_name(g.name);
  req.set_network_id(g.network);
  req.set_service(g.service);
  req.set_remark(g.remark);
  req.set_config(g.config);
  for (const auto& n : g.nodes) req.add_nodes(n);
  return req;
}
// Network and service of `g` are not sent, as an update carries neither. Fields a test leaves out
// go as empty values, and those clear what the group held.
pb::NodeGroup::Update UpdateReq(const std::string& id, const Group& g) {
  pb::NodeGroup::Update req;
  req.set_node_group_id(id);
  req.set_name(g.name);
  req.set_remark(g.remark);
  req.set_config(g.config);
  for (const auto& n : g.nodes) req.add_nodes(n);
  return req;
}
pb::NodeGroup::Id IdReq(const std::string& id) {
  pb::NodeGroup::Id req;
  req.set_node_group_id(id);
  return req;
}

// The standard seed with plug-in "beta" and groups: "b" (gA) in A holding a3,
// configured, with one configuration operation; "a" (gA2) in A and "c" (gB) in B,
// both empty; "d" (gBeta) of "beta" in A holding a1.
HandlerSeed GroupSeed() {
  HandlerSeed seed = zerra::testing::StandardSeed();
  seed.services.push_back("beta");
  // Assigned, not appended, so exactly these four groups exist at the start; the later counts of 4
  // rest on that. Names run against the IDs (gA is "b", gA2 is "a"), so an answer sorted by ID
  // cannot pass for one sorted by name.
  seed.nodeGroups = {
      {.ID = "gA",
       .NetworkID = "A",
       .Service = "alpha",
       .Name = "b",
       .Remark = "r",
       .Nodes = {"a3"},
       .Config = "x: 1",
       .ConfigOps = {{.ID = "op1", .ConfigParam = "p1"}}},
      {.ID = "gA2", .NetworkID = "A", .Service = "alpha", .Name = "a"},
      {.ID = "gB", .NetworkID = "B", .Service = "alpha", .Name = "c"},
      {.ID = "gBeta", .NetworkID = "A", .Service = "beta", .Name = "d", .Nodes = {"a1"}},
  };
  return seed;
}

// Every test gets its own object and so a freshly seeded fixture, but the paths and rows inside
// one test share it. A loop body therefore has to delete or reset what it changed before the next
// path runs.
class NodeGroupHandlers : public ::testing::Test {
 protected:
  // Start answers an error that is false on success. A fatal failure here keeps the test body from
  // running.
  void SetUp() override { ASSERT_FALSE(fx_.Start()); }

  // The ID of the only group named `name`, or "" when there is none.
  std::string GroupNamed(const std::string& name) {
    // Searches the groups in memory, since CreateNodeGroup answers an empty message and the test
    // has to learn the new ID in some other way.
    std::vector<std::string> ids;
    for (const auto& [id, g] : fx_.srv().nodeGroups.Items())
      if (g->Name == name) ids.push_back(id);
    // EXPECT, because the fatal ASSERT macros work only in functions that return void.
    EXPECT_LE(ids.size(), 1u) << name;
    return ids.empty() ? "" : ids[0];
  }
  // Reads the record from the collection, not from the controller's memory, so a test can tell
  // whether a change was written. The result is empty both when no record matches and when the
  // collection cannot be had. The ID goes into the JSON filter as it is, so it must hold no quote
  // or backslash.
  std::optional<structs::NodeGroup> Stored(const std::string& id) {
    auto coll = fx_.core.Collection<structs::NodeGroup>();
    if (!coll) return std::nullopt;
    return (*coll)->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  Result<pb::Empty> Create(Via via, std::string_view caller, const Group& g) {
    return fx_.Call<pb::Empty>(via, caller, "CreateNodeGroup", CreateReq(g));
  }
  Result<pb::Empty> Update(Via via, std::string_view caller, const std::string& id, const Group& g) {
    return fx_.Call<pb::Empty>(via, caller, "UpdateNodeGroup", UpdateReq(id, g));
  }
  Result<pb::Empty> Delete(Via via, std::string_view caller, const std::string& id) {
    return fx_.Call<pb::Empty>(via, caller, "DeleteNodeGroup", IdReq(id));
  }

  HandlerFixture fx_{GroupSeed()};
};

TEST_F(NodeGroupHandlers, GetNodeGroupsByIdsAnswersThePermittedGroupsByName) {
  struct Row {
    std::string caller;
    std::vector<std::string> ids;
    ErrorParts want;
    std::vector<std::string> names;
  };
  // The outsider's empty request gets the missing-field error because that check comes before the
  // filter. The manager asking for gA, gB and "nope" gets only gA, with no word on the other two.
  // For the administrator the filter keeps even the unknown "nope", so the call succeeds with an
  // empty list.
  const std::vector<Row> rows = {
      {"outsider", {}, {"shared.request.required_field_missing", {{"field", "node_group_ids"}}, ""}, {}},
      {"manager", {"gA", "gB", "nope"}, {}, {"b"}},
      {"viewer", {"gA", "gA2"}, {}, {"a", "b"}},
      {"manager", {"nope", "nope2"}, kNoneVisible, {}},
      {"outsider", {"gA"}, kNoneVisible, {}},
      {"admin", {"nope"}, {}, {}},
  };
  for (Via via : HandlerFixture::PathsOf("GetNodeGroupsByIds"))
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(NameOf(via)) + " " + row.caller + " " + ::testing::PrintToString(row.ids));
      auto list = fx_.Call<pb::NodeGroup::List>(via, row.caller, "GetNodeGroupsByIds", IdsReq(row.ids));
      EXPECT_EQ(Outcome(list), row.want);
      // Names are compared only on success; a failed result has no list to read.
      if (list) EXPECT_EQ(Names(*list), row.names);
    }

  // A second pass checks how one full record is turned into its message. Sorted by name, gA ("b")
  // comes second, hence index 1 below.
  for (Via via : HandlerFixture::PathsOf("GetNodeGroupsByIds")) {
    auto list = fx_.Call<pb::NodeGroup::List>(via, "admin", "GetNodeGroupsByIds", IdsReq({"gA", "gA2"}));
    ASSERT_TRUE(list) << NameOf(via) << ": " << list.error().Message();
    ASSERT_THAT(Names(*list), ElementsAre("a", "b")) << NameOf(via);
    const pb::NodeGroup& b = list->groups(1);
    EXPECT_EQ(b.node_group_id(), "gA");
    EXPECT_EQ(b.network_id(), "A");
    EXPECT_EQ(b.service_name(), "alpha");
    EXPECT_EQ(b.remark(), "r");
    EXPECT_EQ(b.num_node(), 1);
    EXPECT_EQ(b.config(), "x: 1");
    // Fatal, because the next lines index into the list.
    ASSERT_EQ(b.configops_size(), 1);
    EXPECT_EQ(b.configops(0).id(), "op1");
    EXPECT_EQ(b.configops(0).param(), "p1");
    EXPECT_EQ(list->groups(0).num_node(), 0);
  }
}

TEST_F(NodeGroupHandlers, ListNodeGroupsAnswersTheServicesGroupsInTheSubtree) {
  struct Row {
    std::string caller, network, service;
    ErrorParts want;
    std::vector<std::string> ids;  // sorted
  };
  // R spans A and B, so "alpha" there gives gA, gA2 and gB, while gBeta stays out because of its
  // service. An empty service matches no group; it does not mean all of them. An unknown network
  // is answered as not found, not as a refusal, even to the manager.
  const std::vector<Row> rows = {
      {"admin", "R", "", {}, {}},
      {"admin", "R", "alpha", {}, {"gA", "gA2", "gB"}},
      {"viewer", "A", "alpha", {}, {"gA", "gA2"}},
      {"manager", "A", "beta", {}, {"gBeta"}},
      {"manager", "B", "alpha", kDenied, {}},
      {"outsider", "R", "alpha", kDenied, {}},
      {"manager", "nowhere", "alpha", {"zerra.network.not_found", {{"id", "nowhere"}}, ""}, {}},
  };
  for (Via via : HandlerFixture::PathsOf("ListNodeGroups"))
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(NameOf(via)) + " " + row.caller + " " + row.network + " " + row.service);
      auto ids =
          fx_.Call<pb::NodeGroup::Ids>(via, row.caller, "ListNodeGroups", ListReq(row.network, row.service));
      EXPECT_EQ(Outcome(ids), row.want);
      if (!ids) continue;
      auto got = IDs(*ids);
      // The order of this answer is no part of the contract tested here, so it is sorted before
      // the comparison.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, row.ids);
    }
}

// Changes need "manage" on the group's network or the group, and on every node
// they put into the group; the first refusal is answered and nothing changes.
TEST_F(NodeGroupHandlers, ChangesNeedManageOnTheGroupAndOnTheMembersTheyAdd) {
  const std::string kNodeNotFound = "zerra.node.not_found";
  for (Via via : HandlerFixture::PathsOf("CreateNodeGroup")) {
    SCOPED_TRACE(NameOf(via));
    // The viewer may see network A and its groups, yet each of the three changes asks for
    // "manage".
    EXPECT_EQ(Outcome(Create(via, "viewer", {.name = "v", .nodes = {"a1"}})), kDenied);
    EXPECT_EQ(Outcome(Update(via, "viewer", "gA", {.name = "b", .nodes = {"a3"}})), kDenied);
    EXPECT_EQ(Outcome(Delete(via, "viewer", "gA")), kDenied);
    // The manager may manage a1 but not b1. The refusal has to come before anything is made, so no
    // group of that name may exist afterwards.
    EXPECT_EQ(Outcome(Create(via, "manager", {.name = "mixed", .nodes = {"a1", "b1"}})), kDenied);
    EXPECT_EQ(GroupNamed("mixed"), "");
    // Members are checked in list order.
    EXPECT_EQ(Outcome(Create(via, "manager", {.name = "mixed", .nodes = {"a1", "x9", "b1"}})),
              (ErrorParts{kNodeNotFound, {{"id", "x9"}}, ""}));
    // With b1 ahead of x9 the check stops at b1, so the answer is the refusal and x9 is not
    // mentioned.
    EXPECT_EQ(Outcome(Create(via, "manager", {.name = "mixed", .nodes = {"a1", "b1", "x9"}})), kDenied);
    EXPECT_EQ(GroupNamed("mixed"), "");

    // The administrator may manage both nodes, which gives a group with a member the manager could
    // not have added.
    ASSERT_EQ(Outcome(Create(via, "admin", {.name = "mixed", .nodes = {"a1", "b1"}})), ErrorParts{});
    const std::string mixed = GroupNamed("mixed");
    ASSERT_NE(mixed, "");
    // b1 joined through the administrator: the manager may keep it.
    EXPECT_EQ(
        Outcome(Update(via, "manager", mixed, {.name = "mixed", .nodes = {"a1", "b1"}, .remark = "changed"})),
        ErrorParts{});
    EXPECT_EQ(fx_.srv().GetNodeGroupByID(mixed)->Remark, "changed");

    // gA2 is empty, so neither node is exempt: a2 passes, b1 is refused. Neither the copy in
    // memory nor the stored record may then show the new name or a2.
    const auto before = fx_.srv().GetNodeGroupByID("gA2");
    EXPECT_EQ(Outcome(Update(via, "manager", "gA2", {.name = "a2", .nodes = {"a2", "b1"}})), kDenied);
    EXPECT_EQ(*fx_.srv().GetNodeGroupByID("gA2"), *before);
    EXPECT_EQ(Stored("gA2"), *before);

    // An unknown group gives the same not-found error to the manager and the administrator, for
    // update and delete alike.
    const ErrorParts unknown{"shared.group.not_found", {{"id", "nope"}}, ""};
    EXPECT_EQ(Outcome(Update(via, "manager", "nope", {.name = "n"})), unknown);
    EXPECT_EQ(Outcome(Update(via, "admin", "nope", {.name = "n"})), unknown);
    EXPECT_EQ(Outcome(Delete(via, "manager", "nope")), unknown);
    EXPECT_EQ(Outcome(Delete(via, "admin", "nope")), unknown);

    // Also clears the way for the next path, which makes a group of the same name; GroupNamed
    // expects at most one.
    ASSERT_EQ(Outcome(Delete(via, "manager", mixed)), ErrorParts{});
    EXPECT_EQ(GroupNamed("mixed"), "");
  }
}

TEST_F(NodeGroupHandlers, OperationErrorsPassUnchanged) {
  struct Row {
    std::string caller;
    Group group;
    ErrorParts want;
  };
  // Each row passes the right checks of the handler or fails on an unknown network. a3 conflicts
  // because gA already holds it for "alpha"; a1 does not, as its group gBeta serves another
  // service. For the administrator the unknown x1 and x2 get as far as the core, whose single
  // error names both, whereas the manager's check above stops at the first unknown node.
  const std::vector<Row> rows = {
      {"admin", {.name = "g", .service = "gamma"}, {"shared.service.not_found", {{"service", "gamma"}}, ""}},
      {"manager",
       {.name = "", .nodes = {"a1"}},
       {"shared.request.required_field_missing", {{"field", "name"}}, ""}},
      {"manager",
       {.name = "g", .config = "a: ["},
       {"shared.request.param_invalid", {{"field", "config"}}, "config is not valid yaml"}},
      {"admin",
       {.name = "g", .nodes = {"a1", "a3"}},
       {"zerra.group.service_conflict", {{"service", "alpha"}}, "node group service conflict"}},
      {"admin", {.name = "g", .nodes = {"x1", "x2"}}, {"zerra.node.not_found", {{"id", "x1,x2"}}, ""}},
      {"admin", {.name = "g", .network = "nowhere"}, {"zerra.network.not_found", {{"id", "nowhere"}}, ""}},
      {"manager", {.name = "g", .network = "nowhere"}, {"zerra.network.not_found", {{"id", "nowhere"}}, ""}},
  };
  for (Via via : HandlerFixture::PathsOf("CreateNodeGroup"))
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(NameOf(via)) + " " + row.caller + " " + row.want.code);
      EXPECT_EQ(Outcome(Create(via, row.caller, row.group)), row.want);
    }
  // The seeded groups and nothing more: no failed creation on any path left a group, neither in
  // memory nor in the store.
  EXPECT_EQ(fx_.srv().nodeGroups.Items().size(), 4u);
  auto stored = fx_.core.Stored<structs::NodeGroup>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 4u);
}

TEST_F(NodeGroupHandlers, UpdateReplacesEveryValueAndEmptyOnesClear) {
  for (Via via : HandlerFixture::PathsOf("UpdateNodeGroup")) {
    SCOPED_TRACE(NameOf(via));
    // Puts gA back to its seeded values first, since the previous path left it renamed and
    // cleared.
    ASSERT_EQ(
        Outcome(Update(via, "admin", "gA", {.name = "b", .nodes = {"a3"}, .config = "x: 1", .remark = "r"})),
        ErrorParts{});
    // Only the name is set, so remark, config and nodes go out empty and must be cleared: the
    // members change from {a3} to none.
    ASSERT_EQ(Outcome(Update(via, "manager", "gA", {.name = "renamed"})), ErrorParts{});
    // Runs the same checks on the group in memory and on the stored one. The first is wrapped in
    // an optional so that both elements of the list have one type.
    for (const auto& g : {std::optional(*fx_.srv().GetNodeGroupByID("gA")), Stored("gA")}) {
      ASSERT_TRUE(g);
      EXPECT_EQ(g->Name, "renamed");
      EXPECT_EQ(g->Remark, "");
      EXPECT_EQ(g->Config, "");
      EXPECT_THAT(g->Nodes, IsEmpty());
      // The update hands neither the service nor the configuration operations to the core, so both
      // must survive it.
      EXPECT_EQ(g->Service, "alpha") << "kept";
      EXPECT_EQ(g->ConfigOps.size(), 1u) << "kept";
    }
  }
}

// The n-th payload a node's stream received, once it arrived.
std::pair<std::string, std::string> AwaitUpdate(HandlerFixture& fx, const std::string& node, size_t n) {
  // `n` counts from 1, hence the `n - 1` below. Without a stream, or when fewer than n payloads
  // arrive, the placeholder text makes the caller's comparison fail with a readable message.
  auto stream = fx.Stream(node);
  if (!stream || !stream->WaitSent(n)) return {"(nothing sent)", ""};
  const zerra::Notification note = stream->Notifications()[n - 1];
  return {note.zerra_command() + " " + note.service_name(), note.service_params()};
}

TEST_F(NodeGroupHandlers, MembersReceiveTheGroupsConfigurationAndLoseItWithTheGroup) {
  using Update = std::pair<std::string, std::string>;
  // Runs on across the paths because the streams keep what they received: the first path expects
  // payloads 1 and 2, a second one 3 and 4.
  size_t sent = 0;  // to each of a1 and a2 so far
  std::vector<std::string> deleted;
  for (Via via : HandlerFixture::PathsOf("CreateNodeGroup")) {
    SCOPED_TRACE(NameOf(via));
    const std::string name = "push-" + std::string(NameOf(via));
    ASSERT_EQ(Outcome(Create(via, "manager", {.name = name, .nodes = {"a1", "a2"}, .config = "k: v"})),
              ErrorParts{});
    sent++;
    for (const char* node : {"a1", "a2"})
      EXPECT_EQ(AwaitUpdate(fx_, node, sent), Update("UPDATE alpha", "k: v"));
    const std::string id = GroupNamed(name);
    // Deleting the group must send its members one more update, with empty parameters; without it
    // they would go on with "k: v".
    ASSERT_EQ(Outcome(Delete(via, "manager", id)), ErrorParts{});
    sent++;
    for (const char* node : {"a1", "a2"}) EXPECT_EQ(AwaitUpdate(fx_, node, sent), Update("UPDATE alpha", ""));
    EXPECT_EQ(fx_.srv().GetNodeGroupByID(id), nullptr);
    EXPECT_EQ(Stored(id), std::nullopt);
    deleted.push_back(id);
  }
  // a3 belongs to gA alone, so it must have received nothing from the groups pushed here.
  EXPECT_THAT(fx_.Stream("a3")->Sent(), IsEmpty());
  // After a restart the groups come from the store, so a deletion made only in memory would show
  // up here.
  ASSERT_FALSE(fx_.Restart());
  for (const auto& id : deleted) {
    EXPECT_EQ(fx_.srv().GetNodeGroupByID(id), nullptr);
    EXPECT_EQ(Stored(id), std::nullopt);
  }
}

// A client's view: a manager makes a group, finds it, changes it and deletes it;
// after a restart nothing of it is left.
TEST_F(NodeGroupHandlers, GroupLifeOverRestAndGrpc) {
  std::vector<std::string> made;
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    ASSERT_EQ(Outcome(Create(via, "manager",
                             {.name = "life", .nodes = {"a1", "a2"}, .config = "k: v", .remark = "r"})),
              ErrorParts{});
    // Creation returns no ID, so the client finds its group through the list, as a real one would.
    auto ids = fx_.Call<pb::NodeGroup::Ids>(via, "manager", "ListNodeGroups", ListReq("A", "alpha"));
    ASSERT_TRUE(ids) << ids.error().Message();
    auto list = fx_.Call<pb::NodeGroup::List>(via, "manager", "GetNodeGroupsByIds", IdsReq(IDs(*ids)));
    ASSERT_TRUE(list) << list.error().Message();
    // gA2, gA and the new group, sorted by name; gBeta is absent because it serves "beta". This
    // puts "life" at index 2.
    ASSERT_THAT(Names(*list), ElementsAre("a", "b", "life"));
    // A copy, not a reference: `list` is assigned anew below while `life` is still in use.
    const pb::NodeGroup life = list->groups(2);
    EXPECT_EQ(life.num_node(), 2);
    EXPECT_EQ(life.config(), "k: v");
    EXPECT_EQ(life.remark(), "r");
    made.push_back(life.node_group_id());

    // Drops a1 and leaves the config and remark empty; the member count must fall from 2 to 1.
    ASSERT_EQ(Outcome(Update(via, "manager", life.node_group_id(), {.name = "life2", .nodes = {"a2"}})),
              ErrorParts{});
    list =
        fx_.Call<pb::NodeGroup::List>(via, "manager", "GetNodeGroupsByIds", IdsReq({life.node_group_id()}));
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->groups_size(), 1);
    EXPECT_EQ(list->groups(0).name(), "life2");
    EXPECT_EQ(list->groups(0).num_node(), 1);

    ASSERT_EQ(Outcome(Delete(via, "manager", life.node_group_id())), ErrorParts{});
    // The filter drops the ID of a deleted group, and as it was the only one asked for, the
    // manager gets the refusal for an empty selection, not an empty list.
    EXPECT_EQ(Outcome(fx_.Call<pb::NodeGroup::List>(via, "manager", "GetNodeGroupsByIds",
                                                    IdsReq({life.node_group_id()}))),
              kNoneVisible);
  }
  ASSERT_FALSE(fx_.Restart());
  auto ids = fx_.Call<pb::NodeGroup::Ids>(Via::kGrpc, "admin", "ListNodeGroups", ListReq("R", "alpha"));
  ASSERT_TRUE(ids) << ids.error().Message();
  // Three here and four in the store below: the list is limited to "alpha", while the store also
  // holds gBeta.
  EXPECT_THAT(IDs(*ids), UnorderedElementsAre("gA", "gA2", "gB"));
  for (const auto& id : made) EXPECT_EQ(Stored(id), std::nullopt);
  auto stored = fx_.core.Stored<structs::NodeGroup>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 4u);
}

}  // namespace
}  // namespace zerra::grpcapi
