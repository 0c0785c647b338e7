// What a plug-in reads and changes through its controller API: the records as the
// calling service sees them, the views of networks, nodes and groups, and the
// changes of its configuration, metadata and node groups with their pushes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/plugin_records.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"
#include "testing/fixture/log_env.h"

namespace zerra::server {
namespace {

using structs::NodeGroup;
using test::ErrorParts;
using test::kOK;
using test::Outcome;
using test::PartsOf;
using ::testing::ElementsAre;
using testing::FakeNodeStream;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Sent = std::vector<std::pair<std::string, std::string>>;

// Registered while globals are initialized, before the tests run. GoogleTest takes ownership of
// the environment, so it is not deleted here.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

ErrorParts GroupNotFound(const std::string& id) {
  return {"shared.group.not_found", {{"id", id}}, ""};
}

// Coordinates count as absent only if all three values are zero; one non-zero value, here an
// altitude of 5, keeps them.
TEST(PluginRecords, LocationCoordinatesOnlyWhenNotAllZero) {
  const double nan = std::nan("");
  struct Case {
    structs::Coordinates in;
    std::optional<commonapi::Coordinates> out;
  };
  // 1.25 and -2.5 have exact float values, so the narrowing cannot upset the comparison.
  const std::vector<Case> cases = {
      {{0, 0, 0}, std::nullopt},
      {{0, 0, 5}, commonapi::Coordinates{0, 0, 5}},
      {{1.25, -2.5, 0}, commonapi::Coordinates{1.25f, -2.5f, 0}},
  };
  for (const Case& c : cases) {
    auto got = convertLocationToAPILocation(
        structs::Location{.Description = "d", .Tier = "t", .Address = "a", .Coordinates = c.in});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Description, "d");
    EXPECT_EQ(got->Tier, "t");
    EXPECT_EQ(got->Address, "a");
    EXPECT_EQ(got->Coordinates, c.out) << c.in.Latitude << "," << c.in.Longitude << "," << c.in.Altitude;
  }
  // Kept out of the table because NaN is unequal to itself and EXPECT_EQ could not match it. NaN
  // is also unequal to zero, so these coordinates must survive.
  auto withNaN =
      convertLocationToAPILocation(structs::Location{.Coordinates = structs::Coordinates{0, nan, 0}});
  ASSERT_TRUE(withNaN && withNaN->Coordinates);
  EXPECT_TRUE(std::isnan(withNaN->Coordinates->Longitude));
  // Without a location there is no API location either, not an empty one.
  EXPECT_FALSE(convertLocationToAPILocation(std::nullopt));
}

// Root R with sub-network S; group G of alpha in R holding n1 (own text empty,
// operation a1) with configuration "g: 1" and operation g1; group B of beta.
class PluginViews : public ::testing::Test {
 protected:
  // The order matters: settings and services come before Start, and each network exists before the
  // nodes and groups placed in it.
  void SetUp() override {
    // Well above the four levels that the deepest tree in these tests reaches.
    core.conf.Network.MaxTreeDepth = 100;
    core.conf.Network.DefaultRootNetwork = "";
    core.AddService("alpha", nullptr);
    core.AddService("beta", nullptr);
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    // Every call through `api` is made as alpha, which makes B and n3's beta entry foreign to it.
    api = std::make_shared<serviceApiForService>("alpha", srv);
    R = Net("R", "");
    S = Net("S", R);
    n1 = Node("n1", R, {{"alpha", ""}});
    n2 = Node("n2", R, {{"alpha", ""}});
    n3 = Node("n3", R, {{"beta", ""}});
    s1 = Node("s1", S, {{"alpha", ""}});
    // The operations are put straight into memory, so the stored records of n1 and G do not have
    // them. Comparisons between store and memory have to allow for that.
    ChangeNode(n1,
               [](structs::Node& n) { n.Services["alpha"].ConfigOps = {{.ID = "a1", .ConfigParam = "pa"}}; });
    G = Group("G", R, "alpha", {n1}, "g: 1");
    ChangeGroup(G, [](NodeGroup& g) { g.ConfigOps = {{.ID = "g1", .ConfigParam = "pg"}}; });
    B = Group("B", R, "beta", {n3}, "");
    test::WaitPoolIdle(*srv);  // the groups' pushes are not the test's
  }

  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on success. A failure is recorded and yields an empty id, and the test goes on.
  std::string Net(const std::string& name, const std::string& parent) {
    auto n = srv->CreateNetwork(name, "", {}, parent, std::nullopt, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  // Every node gets an interface "eth0", the one the link tests connect.
  std::string Node(const std::string& name, const std::string& network,
                   const std::map<std::string, std::string>& services) {
    auto n = srv->CreateNode(name, "server", "", network, false, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, {{"eth0", {.Ip = "10.0.0.1"}}}, services, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  // CreateNodeGroup reports only an error, so the id is looked up by name afterwards; names must
  // therefore be unique within a test. Description and metadata are derived from the name: "G"
  // gets "remark G" and "meta G".
  std::string Group(const std::string& name, const std::string& network, const std::string& service,
                    const std::vector<std::string>& members, const std::string& config) {
    EXPECT_FALSE(
        srv->CreateNodeGroup(name, network, "remark " + name, service, config, "meta " + name, members));
    for (const auto& [id, g] : srv->nodeGroups.Items())
      if (g->Name == name) return id;
    ADD_FAILURE() << "no group " << name;
    return "";
  }
  // Publishes a changed copy, as the server does, but writes memory only: StoredNode does not show
  // the change. The node must exist, since the result of Get is dereferenced unchecked.
  void ChangeNode(const std::string& id, const std::function<void(structs::Node&)>& change) {
    auto next = std::make_shared<structs::Node>(**srv->nodes.Get(id));
    change(*next);
    srv->nodes.Set(id, next);
  }
  // The same for a group: memory only, and the id must exist.
  void ChangeGroup(const std::string& id, const std::function<void(NodeGroup&)>& change) {
    auto next = std::make_shared<NodeGroup>(*srv->getNodeGroupByID(id));
    change(*next);
    srv->nodeGroups.Set(id, next);
  }
  capi::Node Get(const std::string& id) {
    auto n = api->GetNodeByID(id);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : capi::Node{};
  }
  // Reads the database record itself, to be compared with what Memory returns. The result is empty
  // if there is no such record.
  std::optional<NodeGroup> StoredGroup(const std::string& id) {
    return (*core.Collection<NodeGroup>())->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  std::optional<structs::Node> StoredNode(const std::string& id) {
    return (*core.Collection<structs::Node>())->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  // Returns a copy, so a value taken before a call still shows the old state after it.
  NodeGroup Memory(const std::string& id) { return *srv->getNodeGroupByID(id); }
  std::shared_ptr<FakeNodeStream> Connect(const std::string& id) {
    return FakeNodeStream::Connect(*srv, id, core.clock);
  }
  // The service and text of each "UPDATE" sent, once the pushes ran.
  Sent Updates(const FakeNodeStream& stream) {
    // Pushes are not awaited by the calls that start them, so without this wait a notification
    // could be missed, or an empty result could prove nothing.
    test::WaitPoolIdle(*srv);
    Sent out;
    // The list covers everything since the stream was connected, not only the latest change.
    for (const auto& n : stream.Notifications()) {
      EXPECT_EQ(n.zerra_command(), "UPDATE");
      out.emplace_back(n.service_name(), n.service_params());
    }
    return out;
  }

  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
  std::shared_ptr<serviceApiForService> api;
  std::string R, S, n1, n2, n3, s1, G, B;
};

// One node with every part filled in, to check how the record, its group and the service entry are
// joined into a single view.
TEST_F(PluginViews, NodeAsTheCallingServiceSeesIt) {
  ChangeNode(n1, [](structs::Node& n) {
    n.Location = structs::Location{.Address = "here", .Coordinates = structs::Coordinates{0, 0, 5}};
    n.Services["alpha"].Meta = "m1";
    n.Services["alpha"].State = commonapi::ServiceStateRunning;
  });
  capi::Node node = Get(n1);
  EXPECT_EQ(node.ID, n1);
  EXPECT_EQ(node.Name, "n1");
  EXPECT_EQ(node.NetworkID, R);
  // The group is not part of the node's record; the view finds it through the member list of G.
  EXPECT_EQ(node.NodeGroupID, G);
  EXPECT_TRUE(node.Managed);  // created unmanaged
  ASSERT_TRUE(node.Info);
  EXPECT_EQ(node.Info->Mode, "cluster");
  EXPECT_EQ(node.Info->Interfaces.at("eth0").Ip, "10.0.0.1");
  ASSERT_TRUE(node.Location && node.Location->Coordinates);
  EXPECT_EQ(node.Location->Coordinates->Altitude, 5.0f);
  EXPECT_EQ(node.Metadata, "m1");
  ASSERT_TRUE(node.ServiceInfo);
  EXPECT_EQ(node.ServiceInfo->State, commonapi::ServiceStateRunning);
  // n1 has an empty text of its own, so the group's configuration is the one in use and is named
  // as the source.
  EXPECT_EQ(node.ServiceInfo->ConfigSource, commonapi::ServiceConfigSourceNodeGroup);
  EXPECT_EQ(node.ServiceInfo->UsedConfig, "g: 1");
  std::vector<std::pair<std::string, int>> ops;
  for (const auto& op : node.ServiceInfo->ConfigOps)
    ops.emplace_back(op.ID + "=" + op.ConfigParams, op.Source);
  // The node's own operation comes first, then the group's.
  EXPECT_THAT(ops, ElementsAre(std::pair{"a1=pa", 0}, std::pair{"g1=pg", 0}));
}

// A node's own text wins over its group's, and a node without a group has itself as the source
// even if its text is empty.
TEST_F(PluginViews, ConfigSourceAndServicePart) {
  ChangeNode(n2, [](structs::Node& n) { n.Services["alpha"].Config = ""; });
  struct Case {
    std::string name, node, ownText;
    bool serviceInfo;
    commonapi::ServiceSource source;
    std::string used;
  };
  const std::vector<Case> cases = {
      {"grouped with its own text", n1, "x: 2", true, commonapi::ServiceConfigSourceNode, "x: 2"},
      {"no group, empty text", n2, "", true, commonapi::ServiceConfigSourceNode, ""},
      {"without alpha", n3, "", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The condition also protects the case of n3: operator[] would add an alpha entry and turn it
    // into a node that has the service.
    if (!c.ownText.empty())
      ChangeNode(c.node, [&](structs::Node& n) { n.Services["alpha"].Config = c.ownText; });
    capi::Node node = Get(c.node);
    ASSERT_EQ(node.ServiceInfo.has_value(), c.serviceInfo);
    // Ends the case here, as the checks below dereference ServiceInfo.
    if (!c.serviceInfo) {
      EXPECT_EQ(node.Metadata, "");
      EXPECT_EQ(node.NodeGroupID, "");
      continue;
    }
    EXPECT_EQ(node.ServiceInfo->ConfigSource, c.source);
    EXPECT_EQ(node.ServiceInfo->UsedConfig, c.used);
  }
}

// The views read the published record: a node lock held elsewhere changes nothing.
TEST_F(PluginViews, ViewsTakeNoNodeLock) {
  ChangeNode(n1, [](structs::Node& n) { n.Services["alpha"].Meta = "m1"; });
  // Held until the test ends, so a view that needed this lock could not get it.
  auto held = srv->ScopedLock(n1);
  ASSERT_TRUE(held);
  capi::Node one = Get(n1);
  EXPECT_EQ(one.Metadata, "m1");
  EXPECT_TRUE(one.ServiceInfo);
  auto all = api->GetNodesOfNetwork(R, false);
  ASSERT_TRUE(all) << all.error().Message();
  // The node is searched by id so that the test does not depend on the order of the result.
  auto it =
      std::find_if(all->Nodes.begin(), all->Nodes.end(), [&](const capi::Node& n) { return n.ID == n1; });
  ASSERT_NE(it, all->Nodes.end());
  EXPECT_EQ(it->Metadata, "m1");
  EXPECT_TRUE(it->ServiceInfo);
}

// Three links tell the rule apart: n1-n3 lies within R, n2-s1 leaves R, and s1-s2 lies wholly in S
// and must not appear.
TEST_F(PluginViews, NodesOfANetworkWithEveryLinkOfItsDirectNodes) {
  ASSERT_TRUE(srv->CreateLink(n1, "eth0", n3, "eth0", "n1-n3", 10));
  ASSERT_TRUE(srv->CreateLink(n2, "eth0", s1, "eth0", "n2-s1", 20));
  const std::string outside = Node("s2", S, {{"alpha", ""}});
  ASSERT_TRUE(srv->CreateLink(s1, "eth0", outside, "eth0", "s1-s2", 30));

  // Collects names, not ids, so the expectations below can be read directly.
  const auto ids = [](const capi::NodesOfNetwork& got) {
    std::vector<std::string> out;
    for (const auto& n : got.Nodes) out.push_back(n.Name);
    return out;
  };
  const auto links = [](const capi::NodesOfNetwork& got) {
    std::vector<std::string> out;
    for (const auto& l : got.Links) out.push_back(l.Description);
    return out;
  };
  auto all = api->GetNodesOfNetwork(R, false);
  ASSERT_TRUE(all) << all.error().Message();
  // s1 is missing because only direct nodes of R count, not those of its sub-network.
  EXPECT_THAT(ids(*all), UnorderedElementsAre("n1", "n2", "n3"));
  EXPECT_THAT(links(*all), UnorderedElementsAre("n1-n3", "n2-s1"));
  auto mine = api->GetNodesOfNetwork(R, true);
  ASSERT_TRUE(mine) << mine.error().Message();
  // The filter drops n3, which has only beta, yet the link n1-n3 stays. A plug-in can thus meet a
  // link end that is not among the nodes.
  EXPECT_THAT(ids(*mine), UnorderedElementsAre("n1", "n2"));
  EXPECT_THAT(links(*mine), UnorderedElementsAre("n1-n3", "n2-s1"));
  // The link is known to be present from the check above, so the loop cannot pass by finding
  // nothing.
  for (const auto& l : mine->Links)
    if (l.Description == "n1-n3") {
      EXPECT_EQ(l.From.NodeID, n1);
      EXPECT_EQ(l.To.NodeID, n3);
      EXPECT_EQ(l.To.Interface, "eth0");
      EXPECT_EQ(l.Bandwidth, 10);
    }
  // n1 is the only node in a group of alpha; the other must have an empty group id.
  for (const auto& n : mine->Nodes) EXPECT_EQ(n.NodeGroupID, n.ID == n1 ? G : "") << n.Name;
}

TEST_F(PluginViews, NotFound) {
  EXPECT_EQ(Outcome(api->GetNodesOfNetwork("nowhere", false)),
            (ErrorParts{"zerra.network.not_found", {{"id", "nowhere"}}, ""}));
  EXPECT_EQ(Outcome(api->GetNodeByID("nobody")),
            (ErrorParts{"zerra.node.not_found", {{"id", "nobody"}}, ""}));
  // B exists but belongs to beta, and the answer is the same as for an id that does not exist.
  EXPECT_EQ(Outcome(api->GetNodeGroupByID(B)), GroupNotFound(B));
  EXPECT_EQ(Outcome(api->GetNodeGroupByID("absent")), GroupNotFound("absent"));
}

TEST_F(PluginViews, GroupsOfTheCallingServiceInASubtree) {
  // s1 lies in S below R, so listing R has to reach into the sub-network to find this group.
  const std::string inS = Group("GS", S, "alpha", {s1}, "");
  auto list = api->ListNodeGroups(R);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& g : *list) ids.push_back(g.ID);
  EXPECT_THAT(ids, UnorderedElementsAre(G, inS));
  // The result is dereferenced at once: an unknown network is expected to give an empty list, not
  // an error.
  EXPECT_THAT(*api->ListNodeGroups("unknown"), IsEmpty());

  auto g = api->GetNodeGroupByID(G);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Name, "G");
  EXPECT_EQ(g->NetworkID, R);
  EXPECT_EQ(g->Description, "remark G");
  EXPECT_EQ(g->Metadata, "meta G");
  EXPECT_EQ(g->Config, "g: 1");
  EXPECT_THAT(g->Nodes, ElementsAre(n1));
  ASSERT_EQ(g->ConfigOps.size(), 1u);
  EXPECT_EQ(g->ConfigOps[0].ID, "g1");
}

// Builds the chain R, S, D, DD and then closes it into a loop.
TEST_F(PluginViews, NetworksNestedAtAnyDepthAndACycleWalkedOnce) {
  const std::string deep = Net("D", S);
  const std::string deeper = Net("DD", deep);
  const auto names = [](const capi::Network& n) {
    std::vector<std::string> out;
    for (const auto& sub : n.Networks) out.push_back(sub.Name);
    return out;
  };
  auto tree = api->GetNetworks();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1u);
  const capi::Network& r = (*tree)[0];
  EXPECT_EQ(r.ID, R);
  ASSERT_THAT(names(r), ElementsAre("S"));
  EXPECT_EQ(r.Networks[0].ParentID, R);
  ASSERT_THAT(names(r.Networks[0]), ElementsAre("D"));
  EXPECT_THAT(names(r.Networks[0].Networks[0]), ElementsAre("DD"));

  // Stored data whose deepest network lists the root again.
  auto looped = std::make_shared<structs::Network>(**srv->networks.Get(deeper));
  // Both R and S are above DD, so this covers a way back to the root and one to a network in the
  // middle. The change is made in memory, which is what the view reads.
  looped->SubNetworks.push_back(R);
  looped->SubNetworks.push_back(S);
  srv->networks.Set(deeper, looped);
  tree = api->GetNetworks();
  ASSERT_TRUE(tree);
  const capi::Network& dd = (*tree)[0].Networks[0].Networks[0].Networks[0];
  EXPECT_EQ(dd.ID, deeper);
  // Both back references are cut and DD itself is still shown. A walk that followed them would not
  // end.
  EXPECT_THAT(dd.Networks, IsEmpty());
}

TEST_F(PluginViews, MetadataOnANodeWithoutTheServiceAddsItAndSendsNothing) {
  // Connected before the change, so that any push it caused would be recorded.
  auto stream = Connect(n3);
  ASSERT_EQ(Outcome(api->UpdateNodeMetadata(n3, "mine")), kOK);
  capi::Node node = Get(n3);
  EXPECT_EQ(node.Metadata, "mine");
  ASSERT_TRUE(node.ServiceInfo);
  // The entry was added by the metadata call alone, and its state is reported as unavailable.
  EXPECT_EQ(node.ServiceInfo->State, commonapi::ServiceStateUnavailable);
  const structs::NodeService& stored = StoredNode(n3)->Services.at("alpha");
  EXPECT_EQ(stored.Meta, "mine");
  EXPECT_EQ(stored.Config, "");
  // The update writes the node's whole services map, so the entry of another service has to come
  // through unharmed.
  EXPECT_TRUE(StoredNode(n3)->Services.contains("beta"));
  EXPECT_THAT(Updates(*stream), IsEmpty());
  EXPECT_EQ(Outcome(api->UpdateNodeMetadata("nobody", "x")),
            (ErrorParts{"zerra.node.not_found", {{"id", "nobody"}}, ""}));
}

TEST_F(PluginViews, NodeConfigAndGroupCreation) {
  // The text is a YAML list, unlike the "key: value" texts accepted elsewhere in these tests, and
  // the error names the field.
  EXPECT_EQ(Outcome(api->SetConfigOfNode(n1, "- a")),
            (ErrorParts{"shared.request.param_invalid", {{"field", "config"}}, "config is not valid yaml"}));
  auto stream = Connect(n2);
  ASSERT_EQ(Outcome(api->SetConfigOfNode(n2, "own: 1")), kOK);
  // n2 is in no group, so its own text is what gets sent.
  EXPECT_THAT(Updates(*stream), ElementsAre(std::pair{"alpha", "own: 1"}));

  // The network comes first here and the name second.
  ASSERT_EQ(Outcome(api->CreateNodeGroup(S, "new", "described", "meta new")), kOK);
  auto list = api->ListNodeGroups(S);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "new");
  EXPECT_EQ((*list)[0].Description, "described");
  EXPECT_EQ((*list)[0].Metadata, "meta new");
  EXPECT_THAT((*list)[0].Nodes, IsEmpty());
  // The caller passes no service; the group must get the one the API object was made for.
  EXPECT_EQ(Memory((*list)[0].ID).Service, "alpha");
}

// Each of the five group changes is tried on B, and all must answer as if it did not exist.
TEST_F(PluginViews, AnotherServicesGroupIsNotFoundForEveryChange) {
  const NodeGroup before = Memory(B);
  EXPECT_EQ(Outcome(api->DeleteNodeGroup(B)), GroupNotFound(B));
  EXPECT_EQ(Outcome(api->SetConfigOfNodeGroup(B, "b: 2")), GroupNotFound(B));
  EXPECT_EQ(Outcome(api->UpdateNodeGroupMetadata(B, "x")), GroupNotFound(B));
  EXPECT_EQ(Outcome(api->AddNodesToNodeGroup(B, {n2})), GroupNotFound(B));
  EXPECT_EQ(Outcome(api->RemoveNodesFromNodeGroup(B, {n3})), GroupNotFound(B));
  EXPECT_EQ(Memory(B), before);
  // The whole stored record can be compared because B, unlike G, was not altered in memory during
  // SetUp.
  EXPECT_EQ(*StoredGroup(B), before);

  ASSERT_EQ(Outcome(api->DeleteNodeGroup(G)), kOK);
  EXPECT_FALSE(srv->getNodeGroupByID(G));
  // A second delete finds no record, so it passes the service check and gets its answer from the
  // server's delete.
  EXPECT_EQ(Outcome(api->DeleteNodeGroup(G)), GroupNotFound(G));
}

TEST_F(PluginViews, GroupConfigAndMetadata) {
  auto stream = Connect(n1);
  ASSERT_EQ(Outcome(api->SetConfigOfNodeGroup(G, "g: 2")), kOK);
  EXPECT_EQ(StoredGroup(G)->Config, "g: 2");
  EXPECT_EQ(Memory(G).Config, "g: 2");
  // n1 has no text of its own, so it receives the group's new one.
  EXPECT_THAT(Updates(*stream), ElementsAre(std::pair{"alpha", "g: 2"}));

  ASSERT_EQ(Outcome(api->UpdateNodeGroupMetadata(G, "meta 2")), kOK);
  EXPECT_EQ(StoredGroup(G)->Meta, "meta 2");
  EXPECT_EQ(Memory(G).Meta, "meta 2");
  // Still the one push from the configuration change, as Updates returns everything since Connect.
  EXPECT_EQ(Updates(*stream).size(), 1u);  // metadata is not pushed
}

TEST_F(PluginViews, AddingMembers) {
  auto stream1 = Connect(n1), stream2 = Connect(n2);
  // Nothing new in the request, so it is an error and not a silent success.
  EXPECT_EQ(Outcome(api->AddNodesToNodeGroup(G, {n1})),
            (ErrorParts{"shared.group.member_already_exists", {{"id", G}}, ""}));
  // n1 is already a member and n2 is named twice; n2 must still be added just once, behind n1.
  ASSERT_EQ(Outcome(api->AddNodesToNodeGroup(G, {n1, n2, n2})), kOK);
  EXPECT_THAT(Memory(G).Nodes, ElementsAre(n1, n2));
  EXPECT_THAT(StoredGroup(G)->Nodes, ElementsAre(n1, n2));
  // The existing member gets no push, although the request named it.
  EXPECT_THAT(Updates(*stream1), IsEmpty());
  EXPECT_THAT(Updates(*stream2), ElementsAre(std::pair{"alpha", "g: 1"}));

  // Refusals change nothing.
  const std::string other = Group("G2", S, "alpha", {s1}, "");
  const NodeGroup before = Memory(G);
  EXPECT_EQ(
      Outcome(api->AddNodesToNodeGroup(G, {s1})),
      (ErrorParts{"zerra.group.service_conflict", {{"service", "alpha"}}, "node group service conflict"}));
  // Missing nodes are gathered into one error, their ids joined by a comma in request order. n3
  // exists, so it is not listed, even though it lacks alpha.
  EXPECT_EQ(Outcome(api->AddNodesToNodeGroup(G, {"x", n3, "y"})),
            (ErrorParts{"zerra.node.not_found", {{"id", "x,y"}}, ""}));
  EXPECT_EQ(Memory(G), before);
  // Only the members are compared: the operation g1 was set in memory alone, so the full records
  // of G differ.
  EXPECT_EQ(StoredGroup(G)->Nodes, before.Nodes);
  EXPECT_THAT(Memory(other).Nodes, ElementsAre(s1));
}

TEST_F(PluginViews, RemovingMembersKeepsTheOrder) {
  // The members are now [n1, n2, s1], so taking out the middle one shows whether the order of the
  // rest is kept.
  ASSERT_EQ(Outcome(api->AddNodesToNodeGroup(G, {n2, s1})), kOK);
  // Lets the pushes of the addition finish before the stream is connected, so that they are not
  // counted below.
  test::WaitPoolIdle(*srv);
  // A text different from the group's "g: 1", so the push after the removal shows which
  // configuration was used.
  ChangeNode(n2, [](structs::Node& n) { n.Services["alpha"].Config = "own: 2"; });
  auto stream = Connect(n2);
  EXPECT_EQ(Outcome(api->RemoveNodesFromNodeGroup(G, {"x"})),
            (ErrorParts{"shared.group.member_not_found", {{"id", G}}, ""}));
  // "x" is not a member and is ignored, because n2 gives the call something to remove.
  ASSERT_EQ(Outcome(api->RemoveNodesFromNodeGroup(G, {n2, "x"})), kOK);
  EXPECT_THAT(Memory(G).Nodes, ElementsAre(n1, s1));
  EXPECT_THAT(StoredGroup(G)->Nodes, ElementsAre(n1, s1));
  EXPECT_THAT(Updates(*stream), ElementsAre(std::pair{"alpha", "own: 2"}));
}

// A store failure in each change: the store's error comes back through the error
// instance and memory keeps what it had.
TEST_F(PluginViews, StoreFailuresLeaveMemoryUnchanged) {
  // `commands` lists the database commands made to fail for the case; for a change it names both
  // forms, update and findAndModify.
  struct Case {
    std::string name;
    std::vector<std::string> commands;
    std::function<Err()> call;
    std::string code;  // of the answer; "" for the store's own text
  };
  const std::vector<Case> cases = {
      {"SetConfigOfNode", {"update", "findAndModify"}, [&] { return api->SetConfigOfNode(n1, "x: 1"); }, ""},
      {"UpdateNodeMetadata",
       {"update", "findAndModify"},
       [&] { return api->UpdateNodeMetadata(n1, "m"); },
       "shared.system.internal"},
      {"CreateNodeGroup",
       {"insert"},
       [&] { return api->CreateNodeGroup(R, "c", "", ""); },
       "shared.system.internal"},
      {"DeleteNodeGroup",
       {"delete", "findAndModify"},
       [&] { return api->DeleteNodeGroup(G); },
       "shared.system.internal"},
      {"SetConfigOfNodeGroup",
       {"update", "findAndModify"},
       [&] { return api->SetConfigOfNodeGroup(G, "g: 9"); },
       "shared.system.internal"},
      {"UpdateNodeGroupMetadata",
       {"update", "findAndModify"},
       [&] { return api->UpdateNodeGroupMetadata(G, "m"); },
       "shared.system.internal"},
      {"AddNodesToNodeGroup",
       {"update", "findAndModify"},
       [&] { return api->AddNodesToNodeGroup(G, {n2}); },
       "shared.system.internal"},
      {"RemoveNodesFromNodeGroup",
       {"update", "findAndModify"},
       [&] { return api->RemoveNodesFromNodeGroup(G, {n1}); },
       "shared.system.internal"},
  };
  // The cases share one fixture. That works because each call must leave memory as it was, so the
  // next one starts from the same state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The maps hold shared pointers, which compare by address. Even publishing an equal copy of a
    // record would therefore be noticed.
    const auto nodes = srv->nodes.Items();
    const auto groups = srv->nodeGroups.Items();
    // The failure stays on until it is switched off, so a command that is tried again fails too.
    ASSERT_FALSE(core.FailCommands(R"("alwaysOn")", c.commands, 8));
    const Err e = c.call();
    // Switched off before the result is checked, because a failing ASSERT leaves the test at once
    // and would skip this step.
    ASSERT_FALSE(core.FailCommands(R"("off")"));
    ASSERT_TRUE(e);
    EXPECT_EQ(errors::CodeOf(e), c.code) << e.Message();
    EXPECT_EQ(srv->nodes.Items(), nodes);
    EXPECT_EQ(srv->nodeGroups.Items(), groups);
  }
}

// The two calls race for the same node. The check for other groups and the publishing of the new
// member must happen under one common lock, or both could succeed.
TEST_F(PluginViews, OneFreeNodeAddedToTwoGroupsEndsInOne) {
  const std::string other = Group("G2", S, "alpha", {s1}, "");
  // Repeated with a new node each time, to give the threads a chance to interleave differently.
  for (int round = 0; round < 20; ++round) {
    const std::string free = Node("free" + std::to_string(round), R, {{"alpha", ""}});
    // Declared outside the block because the threads write to them; each thread has its own
    // variable.
    Err a, b;
    {
      // A jthread joins when it is destroyed, so both calls are done at the end of the block,
      // before a and b are read.
      std::jthread ta([&] { a = api->AddNodesToNodeGroup(G, {free}); });
      std::jthread tb([&] { b = api->AddNodesToNodeGroup(other, {free}); });
    }
    // Exactly one call must fail. Either may win, so the test does not fix which.
    EXPECT_NE(bool(a), bool(b)) << "round " << round << ": " << a.Message() << " / " << b.Message();
    const auto& failed = a ? a : b;
    EXPECT_EQ(errors::CodeOf(failed), "zerra.group.service_conflict");
    // Counts entries over both groups, so a node listed twice in one group would be caught as well
    // as one held by both.
    const int holding =
        int(std::ranges::count(Memory(G).Nodes, free)) + int(std::ranges::count(Memory(other).Nodes, free));
    EXPECT_EQ(holding, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace zerra::server
