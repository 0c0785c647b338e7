// Node groups against the MongoDB stand-in: the order of the creation checks, the
// one-group-per-service rule under racing changes, store failures, the configuration
// pushed to the nodes concerned, the look-ups, the batch view with duplicates from
// older stores, service scopes, and the statistics of a subtree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/server/service_config.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using structs::Network;
using structs::Node;
using structs::NodeGroup;
using test::ErrorParts;
using test::kOK;
using test::Outcome;
using test::PartsOf;
using ::testing::ElementsAre;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using GroupPtr = std::shared_ptr<const NodeGroup>;
using Sent = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and any repeats of `groups`, so a test can check both on the returned IDs.
std::vector<std::string> IDs(const std::vector<GroupPtr>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g->ID);
  return out;
}
// The service and text of each "UPDATE" sent.
Sent Updates(const FakeNodeStream& stream) {
  // Pairs come out in the order of the stream's notifications. Another command fails the calling
  // test without stopping it, and its pair is still listed.
  Sent out;
  for (const auto& n : stream.Notifications()) {
    EXPECT_EQ(n.zerra_command(), "UPDATE");
    out.emplace_back(n.service_name(), n.service_params());
  }
  return out;
}

// Root R with sub-network A (and A1 below it) and B; a second root S. Loaded
// services "alpha" and "beta".
class Groups : public ::testing::Test {
 protected:
  // The configuration and both services go in before Start, whose result is the server used from
  // then on. A failed ASSERT here makes gtest skip the test body, so no test runs with a null
  // `srv_`.
  void SetUp() override {
    core_.conf.Network.MaxTreeDepth = 100;
    core_.AddService("alpha", nullptr);
    core_.AddService("beta", nullptr);
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    // Parents come before children because each call passes the ID returned for its parent. An
    // empty parent makes a root, as for R and S.
    R = Net("R", "");
    A = Net("A", R);
    A1 = Net("A1", A);
    B = Net("B", R);
    S = Net("S", "");
  }

  // Returns the new network's ID, or "" after recording a failure. The streamed text is evaluated
  // only when the expectation fails, so `error()` is not called on a success.
  std::string Net(const std::string& name, const std::string& parent) {
    auto n = srv_->CreateNetwork(name, "", {}, parent, std::nullopt, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  // A node carrying `services` (none of its own configuration).
  std::string MakeNode(const std::string& name, const std::string& network,
                       const std::map<std::string, std::string>& services = {}) {
    auto n = srv_->CreateNode(name, "server", "", network, false, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, {}, services, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  // Changes the published node record, as the node's writers would.
  void Change(const std::string& id, const std::function<void(Node&)>& change) {
    // Copies the record, edits the copy and publishes it, so anyone holding the old pointer keeps
    // an unchanged record. The store is not written. Both dereferences are unchecked: `id` must
    // name a node already in memory.
    auto next = std::make_shared<Node>(**srv_->nodes.Get(id));
    change(*next);
    srv_->nodes.Set(id, next);
  }
  // Gives the node its own text for the service, in memory only. The `[]` would add the service to
  // a node that lacks it, which would alter what such a node is expected to receive, so tests use
  // it on nodes made with that service.
  void OwnConfig(const std::string& id, const std::string& service, const std::string& text) {
    Change(id, [&](Node& n) { n.Services[service].Config = text; });
  }
  // An empty `network` means A, so this helper cannot pass an empty network ID on. The remark and
  // the meta text are fixed, which is why the expected records repeat "remark" and "meta".
  Err Create(const std::string& service, const std::vector<std::string>& members,
             const std::string& config = "", const std::string& name = "g", const std::string& network = "") {
    return srv_->CreateNodeGroup(name, network.empty() ? A : network, "remark", service, config, "meta",
                                 members);
  }
  // The id of the only group named `name`.
  std::string GroupNamed(const std::string& name) {
    // Creation returns only an error value, so the ID has to be found by scanning memory for the
    // name. A test must therefore keep the names it looks up unique: with none or several the
    // expectation fails, and "" or the first match is returned.
    std::vector<std::string> ids;
    for (const auto& [id, g] : srv_->nodeGroups.Items())
      if (g->Name == name) ids.push_back(id);
    EXPECT_EQ(ids.size(), 1u) << name;
    return ids.empty() ? "" : ids[0];
  }
  // The name comes first here, while Create takes it after the configuration; mixing the two up
  // still compiles where the arguments are strings. A refused creation fails the test twice, here
  // and in GroupNamed, and normally yields "".
  std::string CreateNamed(const std::string& name, const std::string& service,
                          const std::vector<std::string>& members, const std::string& config = "",
                          const std::string& network = "") {
    EXPECT_EQ(Outcome(Create(service, members, config, name, network)), kOK) << name;
    return GroupNamed(name);
  }
  // Reads the store, not the server's memory, so a test can compare the two separately. A missing
  // record gives nullopt. The ID is pasted into the JSON query unescaped and must not contain
  // quotes.
  std::optional<NodeGroup> Stored(const std::string& id) {
    return (*core_.Collection<NodeGroup>())->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  // Counts what the store holds, which shows a stray record that a refused or failed creation
  // would leave there even if memory looks right.
  size_t StoredCount() { return (*core_.Collection<NodeGroup>())->ListAllRecord()->size(); }
  // A group put straight into memory, as an older store may have left it.
  void Put(NodeGroup g) {
    // The ID is copied out first because `g` is moved from inside the same call, and the order in
    // which arguments are evaluated is not fixed. None of the creation checks run and the store
    // gets no record.
    const std::string id = g.ID;
    srv_->nodeGroups.Set(id, std::make_shared<const NodeGroup>(std::move(g)));
  }
  std::shared_ptr<FakeNodeStream> Connect(const std::string& id) {
    return FakeNodeStream::Connect(*srv_, id, core_.clock);
  }
  // Called after a change so that its pushes are done before a stream is read, and after the
  // set-up so that streams connected later do not pick up earlier pushes.
  void Settle() { test::WaitPoolIdle(*srv_); }

  // Members are destroyed in reverse order, so `srv_` lets go of the server before `core_`, which
  // started it, is torn down.
  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
  // These hold the generated network IDs, not the names; SetUp fills them.
  std::string R, A, A1, B, S;
};

TEST(ServiceConfig, AcceptsOnlyMappingsKeyedByText) {
  // Empty text, "~" and "null" are all YAML null and pass as having no configuration. In "1: x"
  // the key is a plain scalar, which counts as text.
  for (const char* ok : {"a: 1", "", "~", "null", "a:\n  b: [1, 2]\n", "1: x"})
    EXPECT_TRUE(isServiceConfig(ok)) << ok;
  // Each text fails for its own reason: a list at the top, a bare scalar, an unclosed list, a list
  // used as a key, and a key given twice.
  for (const char* bad : {"- a", "word", "a: [", "? [a, b]\n: 1\n", "a: 1\na: 2\n"})
    EXPECT_FALSE(isServiceConfig(bad)) << bad;
  EXPECT_EQ(PartsOf(checkServiceConfig("- a")),
            (ErrorParts{"shared.request.param_invalid", {{"field", "config"}}, "config is not valid yaml"}));
}

// One server serves the whole table, so groups created by earlier cases are still there for later
// ones.
TEST_F(Groups, CreationChecksInOrder) {
  const std::string n1 = MakeNode("n1", A), n2 = MakeNode("n2", B);
  // Puts n1 in an "alpha" group, so that the later cases naming n1 for "alpha" would conflict if
  // they got as far as that check.
  CreateNamed("first", "alpha", {n1});
  const ErrorParts badConfig{
      "shared.request.param_invalid", {{"field", "config"}}, "config is not valid yaml"};
  struct Case {
    std::string service, name, config, network;
    std::vector<std::string> members;
    ErrorParts want;
  };
  // Several cases break more than one rule, and the expected error shows which check comes first:
  // service, name, configuration, network, members, conflict. The second case has an empty name, a
  // bad text and an unknown network, yet reports the name. c8 names the occupied n1 but reports
  // the unknown "x,y"; c9 shows that a repeated unknown ID is reported twice. c11 succeeds with n1
  // because the conflict rule is per service, and with nodes from outside S because a group's
  // network does not limit its members.
  const std::vector<Case> cases = {
      {"gamma", "", "", A, {}, {"shared.service.not_found", {{"service", "gamma"}}, ""}},
      {"alpha", "", "- a", "nowhere", {}, {"shared.request.required_field_missing", {{"field", "name"}}, ""}},
      {"alpha", "c1", "a: 1", A, {}, kOK},
      {"alpha", "c2", "", A, {}, kOK},
      {"alpha", "c3", "~", A, {}, kOK},
      {"alpha", "c4", "- a", "nowhere", {}, badConfig},
      {"alpha", "c5", "word", A, {}, badConfig},
      {"alpha", "c6", "a: [", A, {}, badConfig},
      {"alpha", "c7", "", "nowhere", {"x"}, {"zerra.network.not_found", {{"id", "nowhere"}}, ""}},
      {"alpha", "c8", "", A, {n1, "x", "y"}, {"zerra.node.not_found", {{"id", "x,y"}}, ""}},
      {"alpha", "c9", "", A, {"x", n1, "x"}, {"zerra.node.not_found", {{"id", "x,x"}}, ""}},
      {"alpha",
       "c10",
       "",
       A,
       {n2, n1},
       {"zerra.group.service_conflict", {{"service", "alpha"}}, "node group service conflict"}},
      {"beta", "c11", "", S, {n1, n2}, kOK},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(Create(c.service, c.members, c.config, c.name, c.network)), c.want) << c.name;
  std::vector<std::string> names;
  for (const auto& [id, g] : srv_->nodeGroups.Items()) names.push_back(g->Name);
  // The set-up's group and the four accepted cases make five. Memory and store are checked
  // separately, so a refusal that left something in just one of them would show.
  EXPECT_THAT(names, UnorderedElementsAre("first", "c1", "c2", "c3", "c11"));
  EXPECT_EQ(StoredCount(), 5u);
}

TEST_F(Groups, CreationStoresPublishesAndPushes) {
  // `plain` does not carry the service, `own` carries it with its own text, and `outside` carries
  // it without joining the group.
  const std::string plain = MakeNode("plain", A), own = MakeNode("own", A, {{"alpha", ""}}),
                    outside = MakeNode("outside", B, {{"alpha", ""}});
  OwnConfig(own, "alpha", "own: 1");
  // Connected before the creation, so that the pushes it causes are recorded.
  auto plainStream = Connect(plain), ownStream = Connect(own), outsideStream = Connect(outside);

  // The group sits in B while both members are in A. This separates the effect of membership from
  // that of the group's network.
  const std::string id = CreateNamed("web", "alpha", {plain, own}, "a: 1", B);
  Settle();
  const NodeGroup want{.ID = id,
                       .NetworkID = B,
                       .Service = "alpha",
                       .Name = "web",
                       .Remark = "remark",
                       .Nodes = {plain, own},
                       .Config = "a: 1",
                       .Meta = "meta"};
  EXPECT_EQ(*srv_->GetNodeGroupByID(id), want);
  EXPECT_EQ(Stored(id), want);
  // A member without a text of its own gets the group's, even though the node does not list the
  // service. For `own` the node's text wins over "a: 1". `outside` gets nothing, although it lies
  // in the group's network B.
  EXPECT_EQ(Updates(*plainStream), (Sent{{"alpha", "a: 1"}}));
  EXPECT_EQ(Updates(*ownStream), (Sent{{"alpha", "own: 1"}}));
  EXPECT_THAT(Updates(*outsideStream), IsEmpty());
}

TEST_F(Groups, AFailedStoreWriteChangesNothing) {
  const std::string n1 = MakeNode("n1", A), n2 = MakeNode("n2", A);
  const std::string id = CreateNamed("kept", "alpha", {n1});
  // A copy by value, so nothing the failed operations do to the published record can change what
  // they are compared with.
  const NodeGroup before = *srv_->getNodeGroupByID(id);
  auto failing = [&](const char* command, const std::function<Err()>& op) {
    // Arms the failure for a single command of the given kind and switches it off after the
    // operation. Without the second call, an operation that did not send the command would leave
    // the failure waiting for a later one.
    EXPECT_FALSE(core_.FailCommands(R"({"times": 1})", {command}, 8));
    const ErrorParts e = Outcome(op());
    EXPECT_FALSE(core_.FailCommands(R"("off")"));
    EXPECT_EQ(e.code, "shared.system.internal") << command;
    EXPECT_THAT(e.reason, HasSubstr("failCommand")) << command;
  };
  failing("insert", [&] { return Create("alpha", {n2}, "a: 1", "new"); });
  failing("update", [&] { return srv_->UpdateNodeGroup(id, "renamed", "", "b: 2", {n2}); });
  failing("delete", [&] { return srv_->DeleteNodeGroup(id); });
  // The failed insert must leave no second group, and the failed update and delete must leave the
  // first one as it was. Comparing both memory and store with `before` catches a change applied to
  // one side only.
  EXPECT_EQ(srv_->nodeGroups.Count(), 1u);
  EXPECT_EQ(*srv_->getNodeGroupByID(id), before);
  EXPECT_EQ(Stored(id), before);
  EXPECT_EQ(StoredCount(), 1u);
}

TEST_F(Groups, UpdateChecksAndPushesToKeptNewAndRemovedMembers) {
  // Each node plays one part in the update. `added` and `removed` carry "alpha" themselves, `kept`
  // and `dropped` have it only through the group, and `taken` belongs to another "alpha" group.
  const std::string kept = MakeNode("kept", A), added = MakeNode("added", A, {{"alpha", ""}}),
                    removed = MakeNode("removed", A, {{"alpha", ""}}), dropped = MakeNode("dropped", A),
                    taken = MakeNode("taken", A);
  OwnConfig(added, "alpha", "mine: 1");
  OwnConfig(removed, "alpha", "old: 1");
  const std::string id = CreateNamed("g", "alpha", {kept, removed, dropped});
  CreateNamed("other", "alpha", {taken});
  // `added` is already in a "beta" group, which must not stop it from joining one for "alpha".
  CreateNamed("beta-group", "beta", {added});
  Settle();
  std::map<std::string, std::shared_ptr<FakeNodeStream>> streams;
  // The streams open only after the pushes of the set-up have settled, so whatever they record
  // comes from the updates below.
  for (const auto& n : {kept, added, removed, dropped, taken}) streams[n] = Connect(n);

  // `kept` is already in this group and `taken` in "other", so the conflict comes from `taken`
  // alone. The refusals after it cover an empty name, a bad text, an unknown group and an unknown
  // member.
  EXPECT_EQ(
      Outcome(srv_->UpdateNodeGroup(id, "g2", "r2", "", {kept, taken})),
      (ErrorParts{"zerra.group.service_conflict", {{"service", "alpha"}}, "node group service conflict"}));
  EXPECT_EQ(Outcome(srv_->UpdateNodeGroup(id, "", "r2", "", {kept})),
            (ErrorParts{"shared.request.required_field_missing", {{"field", "name"}}, ""}));
  EXPECT_EQ(Outcome(srv_->UpdateNodeGroup(id, "g2", "r2", "word", {kept})).reason,
            "config is not valid yaml");
  EXPECT_EQ(Outcome(srv_->UpdateNodeGroup("nope", "g2", "r2", "", {kept})),
            (ErrorParts{"shared.group.not_found", {{"id", "nope"}}, ""}));
  EXPECT_EQ(Outcome(srv_->UpdateNodeGroup(id, "g2", "r2", "", {kept, "x"})),
            (ErrorParts{"zerra.node.not_found", {{"id", "x"}}, ""}));
  Settle();
  for (const auto& [n, stream] : streams) EXPECT_THAT(stream->Sent(), IsEmpty()) << "refusals push nothing";

  // Its own members are no conflict.
  ASSERT_EQ(Outcome(srv_->UpdateNodeGroup(id, "g2", "r2", "a: 1", {kept, added})), kOK);
  Settle();
  // Network, service and meta text keep their values from the creation, since the update takes no
  // argument for them.
  const NodeGroup want{.ID = id,
                       .NetworkID = A,
                       .Service = "alpha",
                       .Name = "g2",
                       .Remark = "r2",
                       .Nodes = {kept, added},
                       .Config = "a: 1",
                       .Meta = "meta"};
  EXPECT_EQ(*srv_->getNodeGroupByID(id), want);
  EXPECT_EQ(Stored(id), want);
  // `kept` gets the new group text and `added` its own, which wins over the group's. `removed`
  // still carries the service and is sent its own text. `dropped` has neither the service nor a
  // group after the update, so nothing is sent to it.
  EXPECT_EQ(Updates(*streams[kept]), (Sent{{"alpha", "a: 1"}}));
  EXPECT_EQ(Updates(*streams[added]), (Sent{{"alpha", "mine: 1"}}));
  EXPECT_EQ(Updates(*streams[removed]), (Sent{{"alpha", "old: 1"}}));
  EXPECT_THAT(Updates(*streams[dropped]), IsEmpty());
  EXPECT_THAT(Updates(*streams[taken]), IsEmpty());
}

TEST_F(Groups, DeletionRemovesTheGroupAndPushesToFormerMembers) {
  // Both nodes are members, but only `carrier` still has the service once the group is gone.
  const std::string carrier = MakeNode("carrier", A, {{"alpha", ""}}), bare = MakeNode("bare", A);
  OwnConfig(carrier, "alpha", "own: 1");
  const std::string id = CreateNamed("g", "alpha", {carrier, bare}, "a: 1");
  Settle();
  auto carrierStream = Connect(carrier), bareStream = Connect(bare);

  EXPECT_EQ(Outcome(srv_->DeleteNodeGroup("nope")),
            (ErrorParts{"shared.group.not_found", {{"id", "nope"}}, ""}));
  ASSERT_EQ(Outcome(srv_->DeleteNodeGroup(id)), kOK);
  Settle();
  EXPECT_EQ(srv_->getNodeGroupByID(id), nullptr);
  EXPECT_EQ(Stored(id), std::nullopt);
  // `carrier` is sent its own text again, while `bare` gets no update, although the group's "a: 1"
  // had applied to it.
  EXPECT_EQ(Updates(*carrierStream), (Sent{{"alpha", "own: 1"}}));
  EXPECT_THAT(Updates(*bareStream), IsEmpty());
  // The node is free for another group of the service.
  EXPECT_EQ(Outcome(Create("alpha", {carrier, bare})), kOK);
}

// Two changes racing to put one free node into two groups of a service: one wins.
TEST_F(Groups, RacingChangesKeepOneGroupPerService) {
  // Both groups start empty, so the node is free when the first round begins.
  const std::string node = MakeNode("n", A);
  const std::string g1 = CreateNamed("g1", "alpha", {}), g2 = CreateNamed("g2", "alpha", {});
  auto holders = [&] { return srv_->getNodeGroupsUnderNode("alpha", node).size(); };
  // Even rounds race two updates; odd rounds race an update against a creation, since both can add
  // a member and must respect each other.
  for (int round = 0; round < 40; ++round) {
    const bool withCreation = round % 2 == 1;
    Err first, second;
    {
      // The threads join at the end of this block. That makes it sound to read `first` and
      // `second` afterwards, and means both changes have finished before the holders are counted.
      std::jthread a([&] { first = srv_->UpdateNodeGroup(g1, "g1", "", "", {node}); });
      std::jthread b([&] {
        second = withCreation ? Create("alpha", {node}, "", "racer")
                              : srv_->UpdateNodeGroup(g2, "g2", "", "", {node});
      });
    }
    ASSERT_EQ(holders(), 1u) << "round " << round;
    // The `!` turns each result into a bool, so this holds only if exactly one of the two changes
    // failed. The loop below then requires the loser's error to be the conflict and not some other
    // failure.
    EXPECT_TRUE(!first != !second) << "round " << round;
    for (const Err* e : {&first, &second})
      if (*e) {
        EXPECT_EQ(PartsOf(*e).code, "zerra.group.service_conflict");
      }
    // Free the node again.
    ASSERT_FALSE(srv_->UpdateNodeGroup(g1, "g1", "", "", {}));
    ASSERT_FALSE(srv_->UpdateNodeGroup(g2, "g2", "", "", {}));
    // "racer" exists only if the creation won an odd round. Left in place it would still hold the
    // node, and both changes of the next round would be refused.
    for (const auto& [id, g] : srv_->nodeGroups.Items())
      if (g->Name == "racer") {
        ASSERT_FALSE(srv_->DeleteNodeGroup(id));
      }
  }
  Settle();
}

TEST_F(Groups, LookUps) {
  // n1 lies in A1 but its group lies in S, so a look-up that went by members instead of by the
  // group's network would give a different list.
  const std::string n1 = MakeNode("n1", A1);
  const std::string inA = CreateNamed("inA", "alpha", {}, "", A),
                    inA1 = CreateNamed("inA1", "alpha", {}, "", A1),
                    inR = CreateNamed("inR", "alpha", {}, "", R),
                    betaInA = CreateNamed("betaInA", "beta", {}, "", A),
                    inS = CreateNamed("inS", "alpha", {n1}, "", S);
  // The result follows the order of the request, keeps the repeated ID and skips the unknown one
  // without an error.
  EXPECT_THAT(IDs(srv_->GetNodeGroupsByIDs({inA, "nope", inS, inA})), ElementsAre(inA, inS, inA));
  // Covers A itself and the networks below it. inR is above A, and inS is left out despite its
  // member in A1.
  EXPECT_THAT(srv_->ListNodeGroupsOfServices(A, "alpha"), UnorderedElementsAre(inA, inA1));
  EXPECT_THAT(srv_->ListNodeGroupsOfServices(R, "beta"), ElementsAre(betaInA));
  // Service names are matched with their case. An unknown network, in the next check, gives an
  // empty list and no error.
  EXPECT_THAT(srv_->ListNodeGroupsOfServices(R, "Alpha"), IsEmpty());
  EXPECT_THAT(srv_->ListNodeGroupsOfServices("nope", "alpha"), IsEmpty());
  // The records held in memory, not copies.
  EXPECT_EQ(srv_->GetNodeGroupByID(inR), *srv_->nodeGroups.Get(inR));
  EXPECT_EQ(srv_->GetNodeGroupByID("nope"), nullptr);
}

TEST_F(Groups, BatchKeepsTheSmallestGroupIDOfAServiceAndWarns) {
  const std::string twice = MakeNode("twice", A), single = MakeNode("single", A), none = MakeNode("none", A);
  // The creation check would refuse these groups, so they go straight into memory. `twice` is in
  // three "alpha" groups and one "beta" group, `single` only in g2. g5's member is not in the
  // batch and must not appear in the result.
  Put({.ID = "g1", .NetworkID = A, .Service = "alpha", .Nodes = {twice}, .Config = ""});
  Put({.ID = "g2", .NetworkID = A, .Service = "alpha", .Nodes = {twice, single}, .Config = "k: v"});
  Put({.ID = "g3", .NetworkID = A, .Service = "alpha", .Nodes = {twice}, .Config = "z: 1"});
  Put({.ID = "g4", .NetworkID = A, .Service = "beta", .Nodes = {twice}, .Config = "b: 1"});
  Put({.ID = "g5", .NetworkID = A, .Service = "beta", .Nodes = {"elsewhere"}, .Config = "x: 1"});
  std::map<std::string, std::shared_ptr<const Node>> batch;
  for (const auto& id : {twice, single, none}) batch[id] = srv_->getNodeByID(id);

  const NodeGroupsOfNodes got = srv_->GetNodeGroupIDsAndConfigsUnderNodeBatch(batch);
  using Groups = std::map<std::string, std::string>;
  std::map<std::string, Groups> ids;
  for (const auto& [node, groups] : got.groups) {
    // Taking the entry before the inner loop keeps nodes without groups in the comparison: `none`
    // must be present with an empty map.
    auto& of = ids[node];
    for (const auto& [service, group] : groups) {
      EXPECT_EQ(group, *srv_->nodeGroups.Get(group->ID));  // the published record itself
      of[service] = group->ID;
    }
  }
  // For `twice`, g1 is the smallest of g1, g2 and g3. Skipping g2 there does not affect `single`,
  // which still gets it. `none` has an entry here but none in `configs`.
  EXPECT_EQ(ids, (std::map<std::string, Groups>{
                     {twice, {{"alpha", "g1"}, {"beta", "g4"}}}, {single, {{"alpha", "g2"}}}, {none, {}}}));
  // g1 is taken first with an empty text, g4's is the first non-empty one taken.
  EXPECT_EQ(got.configs, (Groups{{twice, "b: 1"}, {single, "k: v"}}));
  const std::string rlog = core_.logs.Read("rlog");
  // Every skipped group has a message of its own, naming the kept group first and the skipped one
  // second.
  for (const char* skipped : {"g2", "g3"})
    EXPECT_THAT(rlog, HasSubstr("node " + twice + " is in multiple groups for service alpha (groups: g1, " +
                                skipped + "); using first found"));
  // Counts every occurrence, stepping past each match. Two are expected, for g2 and g3; a third
  // would mean a warning for a node or service without duplicates.
  size_t warnings = 0;
  for (size_t at = rlog.find("is in multiple groups"); at != std::string::npos;
       at = rlog.find("is in multiple groups", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << rlog;
}

TEST_F(Groups, BatchConfigurationIsEmptyWhenTheKeptGroupHasNone) {
  const std::string n = MakeNode("n", A);
  // g1 is kept and has no text. The skipped g2 must not supply its "k: v", and the node still has
  // an entry, with an empty text.
  Put({.ID = "g1", .NetworkID = A, .Service = "alpha", .Nodes = {n}, .Config = ""});
  Put({.ID = "g2", .NetworkID = A, .Service = "alpha", .Nodes = {n}, .Config = "k: v"});
  const auto got = srv_->GetNodeGroupIDsAndConfigsUnderNodeBatch({{n, srv_->getNodeByID(n)}});
  EXPECT_EQ(got.configs, (std::map<std::string, std::string>{{n, ""}}));
}

TEST_F(Groups, NodeIDsInScope) {
  // The nodes of each network are created in the order in which the expected lists name them,
  // because the result is compared as an ordered list.
  const std::string a = MakeNode("a", A), a2 = MakeNode("a2", A), a1 = MakeNode("a1", A1),
                    b = MakeNode("b", B), r = MakeNode("r", R);
  // g1 names b before a, which shows that the order of the members is kept and not sorted.
  const std::string g1 = CreateNamed("g1", "alpha", {b, a}), g2 = CreateNamed("g2", "beta", {a});
  using IDList = std::vector<std::string>;
  struct Case {
    int scope;
    IDList ids;
    IDList want;
    ErrorParts err;
  };
  // Scope 1 takes only the networks' own nodes, so a1 is missing. Scope 2 goes level by level:
  // from {A, R} it visits A, R, A1, then A and B below R, then A1 again, and the repeated nodes
  // stay. Scope 3 joins the member lists, giving b, a and then a. Scope 4 returns the given IDs
  // with their repeats, but reports just the first unknown one. Scope 0 is refused even without
  // IDs, while an empty list in scopes 1 and 2 is a success.
  const std::vector<Case> cases = {
      {1, {A, B}, {a, a2, b}, kOK},
      {1, {A, "nope"}, {}, {"zerra.network.not_found", {{"id", "nope"}}, ""}},
      {2, {R}, {r, a, a2, b, a1}, kOK},
      {2, {A, R}, {a, a2, r, a1, a, a2, b, a1}, kOK},
      {2, {"nope"}, {}, {"zerra.network.not_found", {{"id", "nope"}}, ""}},
      {3, {g1, g2}, {b, a, a}, kOK},
      {3, {"nope"}, {}, {"shared.group.not_found", {{"id", "nope"}}, ""}},
      {4, {b, b, a}, {b, b, a}, kOK},
      {4, {a, "x", "y"}, {}, {"zerra.node.not_found", {{"id", "x"}}, ""}},
      {5, {a}, {}, {"shared.request.param_invalid", {{"field", "scope"}}, "invalid scope"}},
      {0, {}, {}, {"shared.request.param_invalid", {{"field", "scope"}}, "invalid scope"}},
      {1, {}, {}, kOK},
      {2, {}, {}, kOK},
  };
  for (const Case& c : cases) {
    // The cast lets the table hold 0 and 5 too, which the server must refuse.
    auto got = srv_->getNodeIDsInScope(static_cast<commonapi::ServiceScope>(c.scope), c.ids);
    EXPECT_EQ(Outcome(got), c.err) << "scope " << c.scope;
    // The value is read only on success; a case that expects an error leaves `want` empty and
    // unused.
    if (got) {
      EXPECT_EQ(*got, c.want) << "scope " << c.scope;
    }
  }
}

TEST_F(Groups, ScopeWalkEndsOnLoopsInStoredSubNetworks) {
  const std::string a1 = MakeNode("a1", A1);
  auto looped = std::make_shared<Network>(*srv_->getNetworkByID(A1));
  // Makes A a child of its own descendant. Simply following the sub-networks would go A, A1, A and
  // so on without end.
  looped->SubNetworks.push_back(A);
  srv_->networks.Set(A1, looped);
  auto got = srv_->getNodeIDsInScope(commonapi::ServiceScopeNetworkWithSubnetworks, {A});
  ASSERT_TRUE(got);
  // A has no nodes of its own, so a1 is the whole answer. A second trip round the loop would list
  // it again.
  EXPECT_THAT(*got, ElementsAre(a1));
}

// Statistics over the subtree of A (A and A1).
class Stats : public Groups {
 protected:
  // Puts a link in memory without going through link creation, so the ends need not be existing
  // nodes. The pair index is filled in both directions because a look-up may start from either
  // end.
  std::string Linked(const std::string& a, const std::string& b) {
    const std::string id = "l-" + a + "-" + b;
    srv_->links.Set(id, std::make_shared<const structs::Link>(
                            structs::Link{.ID = id, .NodePair = {{{.NodeID = a}, {.NodeID = b}}}}));
    utils::SetNestedCMap(srv_->linkPairs, a, b, id);
    utils::SetNestedCMap(srv_->linkPairs, b, a, id);
    return id;
  }
};

TEST_F(Stats, AnEmptySubtreeCountsZero) {
  auto stats = srv_->GetStatsOfNetwork(A);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->nodes, 0);
  EXPECT_EQ(stats->links, 0);
  EXPECT_EQ(stats->groups, 0);
  auto nodes = srv_->GetNodeStatsUnderNetwork(A);
  ASSERT_TRUE(nodes);
  // All four states are listed with a zero, not left out, and the eight types below follow the
  // same rule.
  EXPECT_EQ(nodes->states, (std::map<commonapi::NodeState, int64_t>{{commonapi::NodeStateUnregistered, 0},
                                                                    {commonapi::NodeStateOffline, 0},
                                                                    {commonapi::NodeStateOnline, 0},
                                                                    {commonapi::NodeStateMaintenance, 0}}));
  EXPECT_EQ(nodes->types, (std::map<std::string, int64_t>{{"router", 0},
                                                          {"switch", 0},
                                                          {"appliance", 0},
                                                          {"firewall", 0},
                                                          {"lb", 0},
                                                          {"ap", 0},
                                                          {"device", 0},
                                                          {"server", 0}}));
  // An empty list of services asks for all the loaded ones. Here a service without nodes has an
  // empty map, unlike the zeros of the node states.
  auto services = srv_->GetServiceStatsUnderNetwork(A, {});
  ASSERT_TRUE(services);
  EXPECT_EQ(*services, (ServiceStats{{"alpha", {}}, {"beta", {}}}));
}

TEST_F(Stats, CountsLinksGroupsStatesAndTypes) {
  // a and a1 lie inside the subtree of A, b outside it.
  const std::string a = MakeNode("a", A, {{"alpha", ""}}), a1 = MakeNode("a1", A1, {{"alpha", ""}}),
                    b = MakeNode("b", B, {{"alpha", ""}});
  // The first link has both ends inside and must count once, not once per end. The second crosses
  // the border and counts too, which makes two.
  Linked(a, a1);
  Linked(a1, b);
  // Only the group in S counts, because it holds a1. The two groups in A do not: one is empty and
  // the other holds just b. So the number follows the members, not the group's own network.
  CreateNamed("empty-in-A", "alpha", {}, "", A);
  CreateNamed("in-S-holding-a1", "beta", {a1}, "", S);
  CreateNamed("outside", "alpha", {b}, "", A);
  // An unlisted type and a state other than the initial one, to show that both are counted as they
  // stand in the record.
  Change(a, [](Node& n) {
    n.Type = "toaster";
    n.ServiceNode->State = commonapi::NodeStateOnline;
    n.Services["alpha"].State = commonapi::ServiceStateRunning;
  });
  Change(a1, [](Node& n) { n.Services["alpha"].State = commonapi::ServiceStateRunning; });
  // A node whose named lock could not be taken (an empty id) is counted too.
  Node blank{.ID = "", .Type = "router", .NetworkID = A, .ServiceNode = structs::ServiceNode{}};
  blank.Services["beta"].State = commonapi::ServiceStateMalfunctioning;
  srv_->nodes.Set("", std::make_shared<const Node>(blank));
  // The new node must also be in A's own list, since publishing the record alone does not attach
  // it to the network.
  auto network = std::make_shared<Network>(*srv_->getNetworkByID(A));
  network->SubNodes.push_back("");
  srv_->networks.Set(A, network);

  auto stats = srv_->GetStatsOfNetwork(A);
  ASSERT_TRUE(stats);
  // a, a1 and the node with the empty ID.
  EXPECT_EQ(stats->nodes, 3);
  EXPECT_EQ(stats->links, 2);
  EXPECT_EQ(stats->groups, 1);
  // Many links elsewhere: counted from each node's peers rather than from every link.
  for (int i = 0; i < 40; ++i) Linked("x" + std::to_string(i), "y" + std::to_string(i));
  // The extra links touch no node of the subtree, so the answer must stay at two whichever way it
  // is counted.
  stats = srv_->GetStatsOfNetwork(A);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->links, 2);
  auto nodes = srv_->GetNodeStatsUnderNetwork(A);
  ASSERT_TRUE(nodes);
  // a is the one online node; a1 and the node with the empty ID were not given a state and count
  // as unregistered.
  EXPECT_EQ(nodes->states[commonapi::NodeStateOnline], 1);
  EXPECT_EQ(nodes->states[commonapi::NodeStateUnregistered], 2);
  EXPECT_EQ(nodes->types["toaster"], 1);
  EXPECT_EQ(nodes->types["server"], 1);
  EXPECT_EQ(nodes->types["router"], 1);
  // The eight types listed even at zero, plus "toaster", which gets an entry of its own.
  EXPECT_EQ(nodes->types.size(), 9u);

  using Counts = std::map<commonapi::ServiceState, int64_t>;
  auto all = srv_->GetServiceStatsUnderNetwork(A, {});
  ASSERT_TRUE(all) << all.error().Message();
  // The two running "alpha" services are those of a and a1; b carries the service too but lies
  // outside.
  EXPECT_EQ(*all, (ServiceStats{{"alpha", Counts{{commonapi::ServiceStateRunning, 2}}},
                                {"beta", Counts{{commonapi::ServiceStateMalfunctioning, 1}}}}));
  // Naming services limits the result to them: "alpha" is absent, not listed with an empty map.
  auto one = srv_->GetServiceStatsUnderNetwork(A, {"beta"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (ServiceStats{{"beta", Counts{{commonapi::ServiceStateMalfunctioning, 1}}}}));
}

TEST_F(Stats, Refusals) {
  const ErrorParts unknown{"zerra.network.not_found", {{"id", "nope"}}, ""};
  EXPECT_EQ(Outcome(srv_->GetStatsOfNetwork("nope")), unknown);
  EXPECT_EQ(Outcome(srv_->GetNodeStatsUnderNetwork("nope")), unknown);
  EXPECT_EQ(Outcome(srv_->GetServiceStatsUnderNetwork("nope", {})), unknown);
  // "alpha" is loaded, but a single unknown name refuses the whole request, and the error names
  // that service.
  EXPECT_EQ(Outcome(srv_->GetServiceStatsUnderNetwork(A, {"alpha", "gamma"})),
            (ErrorParts{"shared.service.not_found", {{"service", "gamma"}}, ""}));
}

}  // namespace
}  // namespace zerra::server
