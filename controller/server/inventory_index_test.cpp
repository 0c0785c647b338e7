// The inventory's indexes against walks of the whole inventory: after each change
// (start-up load, creation, rename, deletion, import, group membership changes,
// network deletion) the name look-up and the node -> groups look-ups answer what a
// walk of every network and every group answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/structs/topo.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using structs::Network;
using structs::Node;
using structs::NodeGroup;
using NodePtr = std::shared_ptr<const Node>;
using IDSet = std::set<std::string>;
using test::Outcome;
using test::PartsOf;

// The walks the indexes stand in for.
NodePtr ScanByName(const ZERRAServer& srv, const std::string& name, const std::string& networkID) {
  // Takes the first match in network order, then in the order of SubNodes. Ids in SubNodes without
  // a node record are skipped.
  for (const auto& network : srv.getAllNetworksInNetwork(networkID))
    for (const std::string& id : network->SubNodes)
      if (auto n = srv.getNodeByID(id); n && n->Name == name) return n;
  return nullptr;
}
// An empty service stands for all services. The result is a set, so g2, which lists a1 twice,
// counts once.
IDSet ScanGroups(const ZERRAServer& srv, const std::string& service, const IDSet& nodeIDs) {
  IDSet out;
  srv.nodeGroups.ForEach([&](const std::string& id, const std::shared_ptr<const NodeGroup>& g) {
    if (!service.empty() && g->Service != service) return;
    if (std::any_of(g->Nodes.begin(), g->Nodes.end(), [&](const auto& n) { return nodeIDs.contains(n); }))
      out.insert(id);
  });
  return out;
}
// A set would hide a group that the look-up returned twice, so a failed insert is reported as an
// error.
IDSet GroupIDs(const std::vector<std::shared_ptr<const NodeGroup>>& groups) {
  IDSet out;
  for (const auto& g : groups) EXPECT_TRUE(out.insert(g->ID).second) << "group listed twice: " << g->ID;
  return out;
}

// Stored roots R (sub-networks A, B) and S with nodes, and groups of two services,
// loaded at start-up.
class InventoryIndex : public ::testing::Test {
 protected:
  // Settings, services and stored records all have to be in place before Start, because the
  // indexes are first built from what start-up loads.
  void SetUp() override {
    core_.conf.Network.MaxTreeDepth = 100;
    core_.conf.ServiceNode.StateChangeBuffer = 64;
    core_.AddService("alpha", nullptr);
    core_.AddService("beta", nullptr);
    std::vector<Network> networks{
        {.ID = "R", .Name = "R", .RootID = "R", .SubNetworks = {"A", "B"}, .SubNodes = {"r1"}},
        {.ID = "A", .Name = "A", .ParentID = "R", .RootID = "R", .SubNodes = {"a1", "a2"}},
        {.ID = "B", .Name = "B", .ParentID = "R", .RootID = "R", .SubNodes = {"b1"}},
        {.ID = "S", .Name = "S", .RootID = "S", .SubNodes = {"s1"}}};
    std::vector<Node> nodes;
    for (const auto& net : networks)
      for (const std::string& id : net.SubNodes) {
        Node n = test::MakeNode(id);
        n.Name = id == "s1" ? "a1" : id;  // a name taken in both roots
        n.NetworkID = net.ID;
        n.RootID = net.RootID;
        n.TopoInfo = structs::Info{};
        nodes.push_back(std::move(n));
      }
    // g2 names a1 twice and g3 names "gone", which no node has. Node a1 is in one group of each
    // service, so the service filter has something to separate.
    std::vector<NodeGroup> groups{
        {.ID = "g1", .NetworkID = "R", .Service = "alpha", .Name = "g1", .Nodes = {"a1", "b1"}},
        {.ID = "g2", .NetworkID = "R", .Service = "beta", .Name = "g2", .Nodes = {"a1", "a2", "a1"}},
        {.ID = "g3", .NetworkID = "S", .Service = "beta", .Name = "g3", .Nodes = {"s1", "gone"}}};
    ASSERT_FALSE(core_.Seed(networks));
    ASSERT_FALSE(core_.Seed(nodes));
    ASSERT_FALSE(core_.Seed(groups));
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }

  // Every name (and one nobody has) in every network (and one that does not exist);
  // every node (and ids no node has) alone and in pairs, for each service and for all.
  void ExpectIndexesAgree(const std::string& step) {
    SCOPED_TRACE(step);
    // Ids, names and networks are read anew at each step, so that whatever the last change added
    // is covered as well.
    std::vector<std::string> ids = srv_->nodes.Keys();
    std::set<std::string> names{"nobody", ""};
    for (const auto& [id, n] : srv_->nodes.Items()) names.insert(n->Name);
    std::vector<std::string> networks = srv_->networks.Keys();
    networks.push_back("missing");
    for (const std::string& name : names)
      for (const std::string& network : networks) {
        NodePtr want = ScanByName(*srv_, name, network), got = srv_->getNodeByNameInRootTree(name, network);
        // Compared by id, with "-" for no node, so a failure prints something readable.
        EXPECT_EQ(want ? want->ID : "-", got ? got->ID : "-") << name << " in " << network;
        EXPECT_EQ(want != nullptr, srv_->checkNodeNameExistsInNetwork(name, network)) << name << " in " << network;
      }
    // Adds ids without a node, and a1 and s1, which later steps delete: a look-up by a deleted id
    // must not bring up old groups. While those two exist they are simply checked twice.
    ids.insert(ids.end(), {"gone", "never", "a1", "s1"});
    // "gamma" has no groups, and the empty string asks for all services.
    for (const std::string& service : {"", "alpha", "beta", "gamma"})
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ScanGroups(*srv_, service, {ids[i]}), GroupIDs(srv_->getNodeGroupsUnderNode(service, ids[i])))
            << ids[i] << " / " << service;
        // Pairs each id with the next one and wraps around at the end.
        const std::string& other = ids[(i + 1) % ids.size()];
        // The first id is passed twice, so a look-up that does not remove duplicates would list
        // its groups twice and fail in GroupIDs.
        EXPECT_EQ(ScanGroups(*srv_, service, {ids[i], other}),
                  GroupIDs(srv_->getNodeGroupsUnderNodes(service, {ids[i], other, ids[i]})))
            << ids[i] << "+" << other << " / " << service;
      }
  }
  std::string NodeNamed(const std::string& name, const std::string& root) {
    auto n = srv_->getNodeByNameInRootTree(name, root);
    return n ? n->ID : "";
  }
  // Finds the id of an imported root, which the test knows only by name. Returns "" when there is
  // none.
  std::string RootNamed(const std::string& name) {
    for (const auto& r : srv_->getRootNetworks())
      if (r->Name == name) return r->ID;
    return "";
  }
  std::string GroupNamed(const std::string& name) {
    for (const auto& [id, g] : srv_->nodeGroups.Items())
      if (g->Name == name) return id;
    return "";
  }
  // Passes empty or default values for the rest, so only the name matters here. The returned error
  // is true on failure.
  Err Rename(const std::string& id, const std::string& name) {
    return srv_->UpdateNode(id, name, "server", "", false, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, {}, false);
  }
  // Returns the new node's id, since the server chooses it. A failure is recorded and gives "".
  std::string Create(const std::string& name, const std::string& network) {
    auto n = srv_->CreateNode(name, "server", "", network, false, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, {}, {}, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }

  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
};

TEST_F(InventoryIndex, NameAndGroupLookupsMatchTheWalksAfterEveryChange) {
  ExpectIndexesAgree("start-up load");
  EXPECT_EQ(NodeNamed("a1", "R"), "a1");
  EXPECT_EQ(NodeNamed("a1", "S"), "s1");
  EXPECT_EQ(NodeNamed("a1", "B"), "") << "a sub-network's subtree only";

  const std::string c1 = Create("c1", "B");
  // Network A is a sibling of B, and still the name is refused: names are unique within a whole
  // root tree. The same name in root S goes through just below.
  EXPECT_EQ(Outcome(srv_->CreateNode("c1", "server", "", "A", false, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, {}, {}, true))
                .code,
            "zerra.node.already_exists");
  Create("c1", "S");
  ExpectIndexesAgree("creation");

  ASSERT_FALSE(Rename(c1, "c2"));
  // A refused rename must leave both index entries alone. Here c2 stays with the node first called
  // c1, and a2 keeps its name until the next line.
  EXPECT_EQ(PartsOf(Rename("a2", "c2")).code, "zerra.node.already_exists");
  ASSERT_EQ(Outcome(Rename("a2", "c1")), test::kOK) << "the old name is free again";
  ASSERT_FALSE(Rename("b1", "b1")) << "a node keeps its own name";
  ExpectIndexesAgree("renames");
  EXPECT_EQ(NodeNamed("c1", "R"), "a2");

  ASSERT_FALSE(srv_->DeleteNode("a1"));
  // c1 holds the id of the node that is named c2 by now, so its current name is the one that must
  // leave the index.
  ASSERT_FALSE(srv_->DeleteNode(c1));
  ExpectIndexesAgree("deletions");
  EXPECT_TRUE(srv_->getNodeGroupsUnderNode("", "a1").empty()) << "a deleted node leaves its groups";

  // The import brings the names a1 and b1 into a new root while S still has a node named a1 and R
  // one named b1. Look-ups have to keep the trees apart.
  ASSERT_FALSE(srv_->LoadTopoNetworks(**structs::ParseTopo(
      "networks:\n  - name: T\n    nodes: [a1, t1]\n    networks:\n      - name: U\n        nodes: [b1]\n"
      "nodes:\n  a1: {type: server}\n  t1: {type: server}\n  b1: {type: server}\n")));
  ExpectIndexesAgree("import");
  const std::string T = RootNamed("T");
  ASSERT_NE(T, "");

  // The group belongs to S but takes a member from T, so the node index must not depend on the
  // group's network. s1 may join because its other group, g3, is of service beta.
  ASSERT_FALSE(srv_->CreateNodeGroup("g4", "S", "", "alpha", "", "", {"s1", NodeNamed("t1", T)}));
  const std::string g4 = GroupNamed("g4");
  ExpectIndexesAgree("group created");
  // s1 is already in g4, and a node can be in only one group of a service.
  EXPECT_EQ(PartsOf(srv_->CreateNodeGroup("g5", "S", "", "alpha", "", "", {"s1"})).code,
            "zerra.group.service_conflict");
  // One update covers three cases: t1 leaves, s1 stays, and b1 of T and r1 join. Emptying g2 next
  // covers a group that loses its whole list.
  ASSERT_FALSE(srv_->UpdateNodeGroup(g4, "g4", "", "", {NodeNamed("b1", T), "s1", "r1"}));
  ASSERT_FALSE(srv_->UpdateNodeGroup("g2", "g2", "", "", {}));
  ExpectIndexesAgree("group members changed");
  ASSERT_FALSE(srv_->DeleteNodeGroup("g1"));
  ExpectIndexesAgree("group deleted");

  ASSERT_FALSE(srv_->DeleteNetwork("S"));
  ExpectIndexesAgree("root deleted");
  // Asking in a network that is gone finds nothing and is not an error.
  EXPECT_EQ(NodeNamed("a1", "S"), "");
}

// Records published straight into the maps (as the plug-in API's writers and the
// loaders do) keep the indexes too, including a group's second copy and a removal.
TEST_F(InventoryIndex, DirectPublishesKeepTheIndexes) {
  // Published records are const and shared with readers, so a change is made on a copy, which then
  // replaces the record.
  auto group = std::make_shared<NodeGroup>(*srv_->GetNodeGroupByID("g3"));
  group->Nodes = {"r1", "b1"};
  ASSERT_TRUE(srv_->nodeGroups.SetIfPresent("g3", group));
  // SetIfPresent gives up before it touches the index, so r1 and b1 do not gain a group g9 that
  // has no record.
  EXPECT_FALSE(srv_->nodeGroups.SetIfPresent("g9", group)) << "a deleted group stays deleted";
  ExpectIndexesAgree("group replaced");
  srv_->nodeGroups.Remove("g2");
  auto node = std::make_shared<Node>(*srv_->getNodeByID("r1"));
  // The index is updated from the old record to the new one, so the name r1 has to disappear as
  // "renamed" appears.
  node->Name = "renamed";
  srv_->nodes.SetIfPresent("r1", node);
  ExpectIndexesAgree("records replaced");
  srv_->nodeGroups.Clear();
  // The networks stay and still list their SubNodes, so the walk meets ids without records while
  // the cleared index has to answer nothing.
  srv_->nodes.Clear();
  ExpectIndexesAgree("maps cleared");
}

}  // namespace
}  // namespace zerra::server
