// Topology files against the MongoDB stand-in: which roots, nodes and links an
// import creates and which it refuses, the records it makes, the rollback of a
// failed store request, the start-up import, and export with its round trip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/structs/topo.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using structs::Link;
using structs::Network;
using structs::Node;
using test::ErrorParts;
using test::PartsOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// A document that fails to parse is recorded as a test failure and replaced by an empty topology,
// so the caller never dereferences a missing one.
structs::Topo Parse(const std::string& yaml) {
  auto topo = structs::ParseTopo(yaml);
  EXPECT_TRUE(topo && *topo) << (topo ? "empty document" : topo.error().Message());
  return topo && *topo ? **topo : structs::Topo{};
}

template <class Map>
std::vector<std::string> SortedKeys(const Map& m) {
  // The maps promise no key order, so two snapshots of the same content are comparable only once
  // sorted.
  auto keys = m.Keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Memory and store, by ids: equal before and after an import that changes nothing.
struct Inventory {
  // `pairs` holds the outer keys of linkPairs, the nodes that have a link, and not the links
  // themselves. `roots` keeps its order, so a reordered root list counts as a change.
  std::vector<std::string> roots, networks, nodes, links, pairs;
  std::vector<std::string> storedNetworks, storedNodes, storedLinks;
  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// The stored tree R (id "R") with node n-r ("name-n-r").
class TopoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.conf.ServiceNode.StateChangeBuffer = 16;  // room for every announcement
    // Seeded before Start, so the server loads R and n-r as stored records and the name R is taken
    // when a test imports its file.
    ASSERT_FALSE(
        core_.Seed(std::vector<Network>{{.ID = "R", .Name = "R", .RootID = "R", .SubNodes = {"n-r"}}}));
    Node n = test::MakeNode("n-r");
    // Both ids must point at R to agree with R's SubNodes, which lists n-r.
    n.NetworkID = n.RootID = "R";
    ASSERT_FALSE(core_.Seed(std::vector<Node>{n}));
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }

  Err Load(const std::string& yaml) { return srv_->LoadTopoNetworks(Parse(yaml)); }

  template <class T>
  std::vector<T> Stored() {
    auto coll = core_.Collection<T>();
    auto records = (*coll)->ListAllRecord();
    EXPECT_TRUE(records);
    // A failed read has already failed the test at this point; the empty list only keeps the
    // helper from dereferencing an error.
    return records ? *records : std::vector<T>{};
  }
  template <class T>
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> ids;
    for (const T& r : Stored<T>()) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The fields are filled by position, so their order must follow the declaration of Inventory:
  // five lists from memory, then three from the store.
  Inventory Snapshot() {
    return {*srv_->Roots(),
            SortedKeys(srv_->networks),
            SortedKeys(srv_->nodes),
            SortedKeys(srv_->links),
            SortedKeys(srv_->linkPairs),
            StoredIDs<Network>(),
            StoredIDs<Node>(),
            StoredIDs<Link>()};
  }
  // Looks at roots only, so it finds T but not its sub-network C1, and answers null when no root
  // has the name.
  std::shared_ptr<const Network> RootNamed(const std::string& name) {
    for (const auto& r : srv_->getRootNetworks())
      if (r->Name == name) return r;
    return nullptr;
  }
  // Looks up one direction only, so a test for a complete pair has to ask twice with the ends
  // swapped. A missing outer or inner key both give "".
  std::string PairLink(const std::string& a, const std::string& b) {
    auto peers = srv_->linkPairs.Get(a);
    auto link = peers ? (*peers)->Get(b) : std::nullopt;
    return link ? *link : "";
  }
  // Ids are made anew on each import, so tests find nodes by name; the first match is returned,
  // which needs names to be unique in the test.
  std::shared_ptr<const Node> NodeNamed(const std::string& name) {
    for (const auto& [id, n] : srv_->nodes.Items())
      if (n->Name == name) return n;
    return nullptr;
  }

  // Declared before `srv_`, so it is destroyed after it: the test lets go of the server before the
  // fixture it runs on goes away.
  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
};

// The metadata is expected to be empty, so an error that also carries a field does not match.
ErrorParts Internal(std::string reason) {
  return {"shared.system.internal", {}, std::move(reason)};
}
ErrorParts Invalid(std::string reason) {
  return {"shared.request.param_invalid", {}, std::move(reason)};
}

TEST_F(TopoTest, ImportsThatChangeNothing) {
  // Appended to the networks of a case as a second top-level key, which is why each fragment ends
  // in a line break.
  const std::string twoNodes = "nodes:\n  a: {type: server}\n  b: {type: server}\n";
  struct Case {
    std::string name, yaml;
    ErrorParts want;
  };
  // An empty `want` stands for success: the first case is accepted and still changes nothing. In
  // the second, a belongs to the skipped R and b to the new T, so one end is placed and the other
  // is not, and T is refused along with the link. Internal marks errors met while building,
  // Invalid those found by the check before it.
  const std::vector<Case> cases = {
      {"the only root exists", "networks:\n  - name: R\n    nodes: [a]\n" + twoNodes, {}},
      {"a link from the skipped root into a created one",
       "networks:\n  - name: R\n    nodes: [a]\n  - name: T\n    nodes: [b]\n" + twoNodes +
           "links:\n  - from: {node: a}\n    to: {node: b}\n",
       Internal("link node a and node b not in the same network")},
      {"a link to a node no network lists",
       "networks:\n  - name: T\n    nodes: [a]\n" + twoNodes +
           "links:\n  - from: {node: a}\n    to: {node: b}\n",
       Internal("link node a and node b not in the same network")},
      {"a link between two created roots",
       "networks:\n  - name: T\n    nodes: [a]\n  - name: U\n    nodes: [b]\n" + twoNodes +
           "links:\n  - from: {node: b}\n    to: {node: a}\n",
       Internal("link node b and node a not in the same network")},
      {"a repeated network name", "networks:\n  - name: T\n  - name: T\n",
       Invalid("network name T duplicate")},
      {"a network lists a node not in nodes", "networks:\n  - name: T\n    nodes: [x]\n" + twoNodes,
       Invalid("network node x not exists")},
  };
  // Taken once for all cases: each must leave the server exactly as it was, so what one case left
  // behind would fail the later ones too.
  const Inventory before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err e = Load(c.yaml);
    // Success becomes empty parts, so one comparison covers accepted and refused cases and prints
    // the error when they differ.
    EXPECT_EQ(e ? PartsOf(e) : ErrorParts{}, c.want);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(TopoTest, ALinkInsideASkippedRootIsIgnored) {
  // Opened before the import, since the test counts the announcements that the import itself
  // makes.
  auto queue = srv_->addStateChannel("alpha");
  ASSERT_FALSE(Load(R"(
networks:
  - name: R
    nodes: [a, a2]
  - name: T
    nodes: [b]
nodes:
  a: {type: server}
  a2: {type: server}
  b: {type: switch}
links:
  - from: {node: a}
    to: {node: a2}
)"));
  auto t = RootNamed("T");
  ASSERT_TRUE(t);
  // The new root goes behind the existing ones, so the order is checked here and not just the
  // content.
  EXPECT_THAT(*srv_->Roots(), ElementsAre("R", t->ID));
  auto b = NodeNamed("b");
  ASSERT_TRUE(b);
  // Neither a nor a2 may appear: they got records while the file was read, but no created network
  // took them.
  EXPECT_THAT(SortedKeys(srv_->nodes), UnorderedElementsAre("n-r", b->ID));
  EXPECT_THAT(StoredIDs<Node>(), UnorderedElementsAre("n-r", b->ID));
  EXPECT_THAT(srv_->links.Keys(), IsEmpty());
  EXPECT_THAT(Stored<Link>(), IsEmpty());
  // Only b is announced; a node of a skipped root must not reach the queue.
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryReceive()->NodeID, b->ID);
}

// Four networks in three levels, four nodes and two links. The first link joins T and C1, two
// networks of one root; the second leaves out the first interface, the bandwidth and the
// description. Services include an empty name and eth1 an unknown tag, so both the dropped and the
// kept odd values are covered. Network names are upper case and node names lower case: C1 and c1
// are different things.
const char* const kTree = R"(
network-tiers: [core, edge]
networks:
  - name: T
    desc: the new root
    tiers: [core]
    location: {tier: city, address: Main St 1}
    nodes: [t1]
    networks:
      - name: C1
        tiers: [edge]
        nodes: [c1, c2]
      - name: C2
        networks:
          - name: C21
            nodes: [x]
nodes:
  t1:
    type: router
    desc: border
    managed: true
    location: {tier: building, coordinates: {latitude: 1.5, longitude: 2.5, altitude: 3}}
    services: [svc, ""]
    interfaces:
      eth0: {ip: 10.0.0.1, tags: [data]}
      eth1: {ip: 10.0.1.1, tags: [bogus]}
    ipmi: {ip: 10.9.0.1, username: root, key: ipmi-secret}
    management: {hostname: t1.example, ip: 10.8.0.1}
    info: {sn: SN1, vendor: acme, model: m1}
  c1: {type: server}
  c2: {type: server, interfaces: {eth0: {ip: 10.0.2.2}}}
  x: {type: device}
links:
  - from: {node: t1, interface: eth0}
    to: {node: c2, interface: eth0}
    bandwidth: 1000
    desc: uplink
  - from: {node: x}
    to: {node: t1, interface: eth1}
)";

TEST_F(TopoTest, CreatedRecordsFollowTheFile) {
  auto queue = srv_->addStateChannel("alpha");
  ASSERT_FALSE(Load(kTree));

  auto t = RootNamed("T");
  ASSERT_TRUE(t);
  EXPECT_THAT(*srv_->Roots(), ElementsAre("R", t->ID));
  // Sub-networks keep the order of the file, so index 0 is C1 and index 1 is C2.
  ASSERT_THAT(t->SubNetworks, SizeIs(2));
  auto c1 = srv_->getNetworkByID(t->SubNetworks[0]);
  auto c2 = srv_->getNetworkByID(t->SubNetworks[1]);
  ASSERT_TRUE(c1 && c2);
  ASSERT_THAT(c2->SubNetworks, SizeIs(1));
  auto c21 = srv_->getNetworkByID(c2->SubNetworks[0]);
  ASSERT_TRUE(c21);
  // `c1` and `c2` are already the networks C1 and C2, so the nodes of those names are held in `n1`
  // and `n2`.
  auto t1 = NodeNamed("t1"), n1 = NodeNamed("c1"), n2 = NodeNamed("c2"), x = NodeNamed("x");
  ASSERT_TRUE(t1 && n1 && n2 && x);

  // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens, which shows that ids are
  // generated and not taken from the names.
  for (const auto& id : {t->ID, c1->ID, c2->ID, c21->ID, t1->ID, n1->ID, n2->ID, x->ID})
    EXPECT_EQ(id.size(), 36u);
  // Compares the whole record, so fields that are not listed must hold their defaults; ParentID,
  // for one, has to be empty on a root.
  EXPECT_EQ(*t, (Network{.ID = t->ID,
                         .Name = "T",
                         .Description = "the new root",
                         .Tiers = {"core"},
                         .RootID = t->ID,
                         .Location = structs::Location{.Tier = "city", .Address = "Main St 1"},
                         .SubNetworks = {c1->ID, c2->ID},
                         .SubNodes = {t1->ID},
                         .NetworkTiers = {"core", "edge"}}));
  EXPECT_EQ(*c1, (Network{.ID = c1->ID,
                          .Name = "C1",
                          .Tiers = {"edge"},
                          .ParentID = t->ID,
                          .RootID = t->ID,
                          .SubNodes = {n1->ID, n2->ID}}));
  EXPECT_EQ(c21->ParentID, c2->ID);
  // C21 lies two levels down and still carries T's id: the root is handed through the recursion
  // unchanged, while the parent changes at each level.
  EXPECT_EQ(c21->RootID, t->ID);
  EXPECT_THAT(c21->SubNodes, ElementsAre(x->ID));
  // The tier list of the file belongs to roots alone; a sub-network must not get a copy.
  EXPECT_THAT(c2->NetworkTiers, IsEmpty());

  Node want{
      .ID = t1->ID,
      .Name = "t1",
      .Type = "router",
      .Description = "border",
      .NetworkID = t->ID,
      .RootID = t->ID,
      .Managed = true,
      .Location = structs::Location{.Tier = "building", .Coordinates = structs::Coordinates{1.5, 2.5, 3}}};
  // Tags are kept as written, an unknown one too.
  want.TopoInfo = structs::Info{.Interfaces = {{"eth0", {.Ip = "10.0.0.1", .Tags = {"data"}}},
                                               {"eth1", {.Ip = "10.0.1.1", .Tags = {"bogus"}}}},
                                .Ipmi = structs::Ipmi{"10.9.0.1", "root", "ipmi-secret"},
                                .Management = structs::Management{"t1.example", "10.8.0.1"},
                                .DeviceInfo = structs::DeviceInfo{"SN1", "acme", "m1"}};
  want.ServiceNode.emplace();
  // One entry, although the file lists two services: the empty name has been dropped.
  want.Services["svc"] = structs::NodeService{.Version = {.Build = commonapi::Build{}}};
  EXPECT_EQ(*t1, want);
  const structs::NodeService& svc = t1->Services.at("svc");
  EXPECT_EQ(svc.State, commonapi::ServiceStateUnavailable);
  EXPECT_EQ(svc.Version, (commonapi::Version{
                             .Major = 0, .Minor = 0, .Build = commonapi::Build{.Number = 0, .Suffix = 0}}));
  EXPECT_EQ(t1->EnrollmentState, commonapi::EnrollmentStateUnbound);
  EXPECT_FALSE(t1->EnrollmentToken);
  EXPECT_EQ(x->NetworkID, c21->ID);
  EXPECT_EQ(n2->TopoInfo->Interfaces.at("eth0").Ip, "10.0.2.2");
  // c1 has no interfaces in the file. Its TopoInfo is set all the same, with an empty map, so
  // readers need not tell the two cases apart.
  EXPECT_EQ(n1->TopoInfo->Interfaces, (std::map<std::string, structs::Interface>{}));

  // The store holds what memory holds.
  for (const Network& n : Stored<Network>()) EXPECT_EQ(n, *srv_->getNetworkByID(n.ID)) << n.Name;
  for (const Node& n : Stored<Node>())
    if (n.ID != "n-r") EXPECT_EQ(n, *srv_->getNodeByID(n.ID)) << n.Name;  // n-r was reset at load
  // R and the four new networks; the five nodes below are n-r and the four of the file.
  EXPECT_THAT(Stored<Network>(), SizeIs(5));
  EXPECT_THAT(Stored<Node>(), SizeIs(5));

  std::vector<Link> links = Stored<Link>();
  ASSERT_THAT(links, SizeIs(2));
  // Largest bandwidth first puts the uplink with 1000 ahead of the link that gives none, whatever
  // order the store answers in.
  std::sort(links.begin(), links.end(),
            [](const Link& a, const Link& b) { return a.Bandwidth > b.Bandwidth; });
  // The generated id cannot be known beforehand, so it is taken from the record itself and every
  // other field is compared.
  EXPECT_EQ(links[0], (Link{.ID = links[0].ID,
                            .Description = "uplink",
                            .Bandwidth = 1000,
                            .NodePair = {{{t1->ID, "eth0"}, {n2->ID, "eth0"}}}}));
  // The direction is that of the file, x first, and an interface left out is stored as an empty
  // string.
  EXPECT_EQ(links[1].NodePair, (std::array<structs::LinkNode, 2>{{{x->ID, ""}, {t1->ID, "eth1"}}}));
  for (const Link& l : links) {
    EXPECT_EQ(**srv_->links.Get(l.ID), l);
    // Both directions have to lead to the same link id, because publishPlaced enters each link
    // under both of its ends.
    EXPECT_EQ(PairLink(l.NodePair[0].NodeID, l.NodePair[1].NodeID), l.ID);
    EXPECT_EQ(PairLink(l.NodePair[1].NodeID, l.NodePair[0].NodeID), l.ID);
  }

  std::vector<std::string> announced;
  while (auto change = queue->TryReceive()) announced.push_back(change->NodeID);
  // Each node once and in any order; n-r was there before and must be missing.
  EXPECT_THAT(announced, UnorderedElementsAre(t1->ID, n1->ID, n2->ID, x->ID));
}

// Fails the nth insert of an import (nodes, links, networks), and with it every
// later command of `also`.
struct RollbackCase {
  std::string kind;
  // The number of inserts let through before the failure: 0 fails the nodes, 1 the links, 2 the
  // networks.
  int skip;
};

TEST_F(TopoTest, AFailedStoreRequestTakesTheImportBackOut) {
  const Inventory before = Snapshot();
  for (const RollbackCase& c : {RollbackCase{"nodes", 0}, {"links", 1}, {"networks", 2}}) {
    SCOPED_TRACE(c.kind);
    // Only inserts fail, so the deletions of the rollback get through and the store can return to
    // its first state.
    ASSERT_FALSE(core_.FailCommands(R"({"skip": )" + std::to_string(c.skip) + "}", {"insert"}, 8));
    Err e = Load(kTree);
    // Switched off before the checks, so an assertion that leaves the test early does not leave
    // the failure active.
    ASSERT_FALSE(core_.FailCommands(R"("off")"));
    ASSERT_TRUE(e);
    const ErrorParts parts = PartsOf(e);
    EXPECT_EQ(parts.code, "shared.system.internal");
    EXPECT_THAT(parts.reason, HasSubstr("create " + c.kind + " failed, err = "));
    EXPECT_THAT(parts.reason, HasSubstr("failCommand"));
    // Compares the store as well as memory. For "networks", nodes and links were already stored by
    // then and must be gone again.
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_THAT(core_.logs.Read("rlog"), Not(HasSubstr("failed to rollback")));
}

TEST_F(TopoTest, AFailedRollbackDeletionIsLogged) {
  const Inventory before = Snapshot();
  // The networks request fails, and so does every deletion after it.
  ASSERT_FALSE(core_.FailCommands(R"({"skip": 2})", {"insert", "delete"}, 8));
  Err e = Load(kTree);
  ASSERT_FALSE(core_.FailCommands(R"("off")"));
  // The caller still gets the error of the insert; the failed deletions show up only in the log.
  EXPECT_THAT(PartsOf(e).reason, HasSubstr("create networks failed, err = "));
  const std::string rlog = core_.logs.Read("rlog");
  // All three lines are required, which shows that a failed deletion of the nodes does not stop
  // those of the links and networks.
  for (const char* line :
       {"[ERROR]: failed to rollback deleting nodes", "[ERROR]: failed to rollback deleting links",
        "[ERROR]: failed to rollback deleting networks"})
    EXPECT_THAT(rlog, HasSubstr(line));
  // Memory stays as it was; the records the store kept are found at the next start.
  Inventory after = Snapshot();
  EXPECT_EQ(after.roots, before.roots);
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.links, before.links);
  // n-r and the four nodes of the file, which stayed behind because their deletion failed.
  EXPECT_THAT(after.storedNodes, SizeIs(5));
}

TEST(TopoStartUp, TheFileIsImportedOnceAcrossStarts) {
  testing::CoreFixture core;
  ASSERT_FALSE(core.Seed(std::vector<Network>{{.ID = "R", .Name = "R", .RootID = "R"}}));
  // R is the file's first root and exists already.
  std::string file = kTree;
  // Replaces the first `networks:` line, 10 characters with its line break, by the same line
  // followed by an entry for R. `network-tiers:` stands earlier but does not match.
  file.replace(file.find("networks:\n"), 10, "networks:\n  - name: R\n");
  core.conf.Network.TopoFile = core.WriteFile("topo.yaml", file);
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_THAT(core.logs.Read("rlog"),
              HasSubstr("Import the network topology from the file " + core.conf.Network.TopoFile));
  auto names = [](ZERRAServer& s) {
    std::vector<std::string> out;
    for (const auto& [id, n] : s.networks.Items()) out.push_back(n->Name);
    return out;
  };
  EXPECT_THAT(names(**srv), UnorderedElementsAre("R", "T", "C1", "C2", "C21"));
  // R is seeded without nodes here, so the count is just the four of the file.
  EXPECT_EQ((*srv)->nodes.Count(), 4u);

  // The second start reads the same file, but now T is stored as well as R, so both roots are
  // skipped. Without the check by name, T and its tree would appear twice.
  auto again = core.Restart();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_THAT(names(**again), UnorderedElementsAre("R", "T", "C1", "C2", "C21"));
  EXPECT_EQ((*again)->nodes.Count(), 4u);
  EXPECT_EQ((*again)->links.Count(), 2u);
}

// A chain of `levels` networks n1 > n2 > ... as a document.
std::string Chain(int levels) {
  // Built from the inside out, starting with the deepest network. For 3 levels: n3, then n2 around
  // it, then n1 around both. With 1 level the loop does not run and n1 stands alone.
  std::optional<structs::TopoNetwork> chain = structs::TopoNetwork{.Name = "n" + std::to_string(levels)};
  for (int i = levels - 1; i > 0; --i) {
    structs::TopoNetwork parent{.Name = "n" + std::to_string(i)};
    parent.Networks.push_back(std::move(chain));
    chain = std::move(parent);
  }
  structs::Topo topo;
  topo.Networks.push_back(std::move(chain));
  return structs::MarshalTopo(topo);
}

// Files the import refuses whole, on request and as the start-up's topology file.
// Links, depth and records are checked with network.max_tree_depth 100 and
// network.max_import_records 120.
TEST(TopoRefused, OnRequestAndAtStartUpNothingIsStored) {
  const std::string nodes = "nodes:\n  a: {type: server}\n  b: {type: server}\n";
  const std::string tree = "networks:\n  - name: T\n    nodes: [a, b]\n" + nodes;
  // One network and 120 nodes make 121 records, the smallest count above the cap of 120.
  std::string overCap = "networks:\n  - name: T\nnodes:\n";
  for (int i = 0; i < 120; ++i) overCap += "  n" + std::to_string(i) + ": {type: server}\n";
  struct Case {
    std::string name, yaml, text;
  };
  // Each text is the full expected message. A link is a duplicate in either direction, and the
  // message names the ends in the order of the second entry. In the chain of 101, n101 is the
  // first network beyond level 100.
  const std::vector<Case> cases = {
      {"a second link between the same nodes",
       tree + "links:\n  - from: {node: a}\n    to: {node: b}\n  - from: {node: a}\n    to: {node: b}\n",
       "link between node a and node b duplicate"},
      {"a second link in the other direction",
       tree + "links:\n  - from: {node: a}\n    to: {node: b}\n  - from: {node: b}\n    to: {node: a}\n",
       "link between node b and node a duplicate"},
      {"a link from a node to itself", tree + "links:\n  - from: {node: a}\n    to: {node: a}\n",
       "link node a links to itself"},
      {"101 levels", Chain(101), "network tree deeper than 100 levels at network n101"},
      {"an empty network name", "networks:\n  - name: T\n    networks:\n      - name: \"\"\n",
       "network name is empty"},
      {"one record over the cap", overCap,
       "topology holds 121 records (networks, nodes and links), more than network.max_import_records 120"},
  };
  // Both servers of a case need the same limits, set before Start, or a case could pass for
  // different reasons on the two paths.
  auto configure = [](testing::CoreFixture& core) {
    core.conf.Network.MaxTreeDepth = 100;
    core.conf.Network.MaxImportRecords = 120;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read with limits made for 100 levels, so that the chain of 101 parses and it is the import
    // that refuses it, not the reader.
    auto topo = structs::ParseTopo(c.yaml, structs::TopoLimits(100));
    ASSERT_TRUE(topo && *topo) << (topo ? "empty" : topo.error().Message());
    {
      // The block ends the first server and its fixture before the start-up half of the case
      // begins with a fresh one.
      testing::CoreFixture core;
      configure(core);
      auto srv = core.Start();
      ASSERT_TRUE(srv) << srv.error().Message();
      // A copy of the list, not a view of it, so the later comparison is with the state before the
      // import.
      const auto roots = *(*srv)->Roots();  // the default root
      Err e = (*srv)->LoadTopoNetworks(**topo);
      EXPECT_EQ(e ? PartsOf(e) : ErrorParts{}, Invalid(c.text));
      EXPECT_EQ(*(*srv)->Roots(), roots);
      // Equal to the number of roots, so no sub-network was left in memory either.
      EXPECT_EQ((*srv)->networks.Count(), roots.size());
      EXPECT_EQ((*srv)->nodes.Count(), 0u);
      EXPECT_THAT(core.Stored<Network>().value_or(std::vector<std::string>{}), SizeIs(roots.size()));
      // The "?" fallback makes a failed read give one element, so it cannot pass for an empty
      // store.
      EXPECT_THAT(core.Stored<Node>().value_or(std::vector<std::string>{"?"}), IsEmpty());
      EXPECT_THAT(core.Stored<Link>().value_or(std::vector<std::string>{"?"}), IsEmpty());
    }
    testing::CoreFixture core;
    configure(core);
    core.conf.Network.TopoFile = core.WriteFile("topo.yaml", c.yaml);
    auto srv = core.Start();
    ASSERT_FALSE(srv);
    // At start-up the message arrives bare; on request the same text is the reason of a
    // param_invalid error.
    EXPECT_EQ(srv.error().Message(), c.text);
    EXPECT_THAT(core.logs.Read("rlog"), HasSubstr("fail to init network topology due to: " + c.text));
    // Not even a default root may be stored: a refused file stops the start before anything is
    // written.
    for (const auto& stored : {core.Stored<Network>(), core.Stored<Node>(), core.Stored<Link>()})
      EXPECT_THAT(stored.value_or(std::vector<std::string>{"?"}), IsEmpty());
  }
}

// An exported tree deeper than the reader's own default nesting starts again.
TEST(TopoStartUp, ASixtyLevelExportStarts) {
  std::string exported;
  {
    testing::CoreFixture core;
    core.conf.Network.MaxTreeDepth = 100;
    auto srv = core.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    auto topo = structs::ParseTopo(Chain(60), structs::TopoLimits(100));
    ASSERT_TRUE(topo && *topo);
    ASSERT_FALSE((*srv)->LoadTopoNetworks(**topo));
    std::string root;
    // The chain's top is found by name, since its id is new and the default root is in the list as
    // well.
    for (const auto& r : (*srv)->getRootNetworks())
      if (r->Name == "n1") root = r->ID;
    auto out = (*srv)->ExportTopoNetwork(root);
    ASSERT_TRUE(out) << out.error().Message();
    exported = structs::MarshalTopo(*out);
  }
  // Guards the test itself: if the default limits could read 60 levels, the start below would
  // prove nothing about raised ones.
  ASSERT_FALSE(structs::ParseTopo(exported)) << "the default limits read it: not a deep enough tree";
  testing::CoreFixture core;
  core.conf.Network.MaxTreeDepth = 100;
  core.conf.Network.TopoFile = core.WriteFile("topo.yaml", exported);
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // Exactly the chain: the export held only the tree of n1, and importing it leaves no default
  // root beside it.
  EXPECT_EQ((*srv)->networks.Count(), 60u);
}

TEST_F(TopoTest, ExportErrors) {
  ASSERT_FALSE(Load("networks:\n  - name: T\n    networks:\n      - name: T1\n"));
  // The id of T1, an existing network that is not a root, so it passes the lookup and fails the
  // root check.
  const std::string sub = RootNamed("T")->SubNetworks.at(0);
  auto e = srv_->ExportTopoNetwork(sub);
  ASSERT_FALSE(e);
  EXPECT_EQ(PartsOf(e.error()),
            (ErrorParts{"shared.request.param_invalid", {{"id", sub}}, "can only export root network"}));
  // An unknown id is reported as not found and not as "not a root", because the lookup comes
  // first.
  e = srv_->ExportTopoNetwork("missing");
  ASSERT_FALSE(e);
  EXPECT_EQ(PartsOf(e.error()), (ErrorParts{"zerra.network.not_found", {{"id", "missing"}}, ""}));
}

TEST_F(TopoTest, ExportListsTheTreeAndTheLinksLeavingIt) {
  // R gets a sub-network A with node n-a; S is another root with n-s.
  auto a = srv_->CreateNetwork("A", "", {}, "R", std::nullopt, true);
  ASSERT_TRUE(a);
  auto s = srv_->CreateNetwork("S", "", {}, "", std::nullopt, true);
  ASSERT_TRUE(s);
  // Puts a node straight into memory, past the store, which is enough because the export reads
  // only the published maps. The Ipmi key differs per node, so mixed-up nodes would show.
  auto place = [&](std::string id, std::string network, std::string root) {
    Node n = test::MakeNode(id);
    n.NetworkID = network;
    n.RootID = root;
    n.TopoInfo = structs::Info{.Ipmi = structs::Ipmi{.Ip = "10.9.0.2", .Username = "u", .Key = "k-" + id}};
    srv_->nodes.Set(id, std::make_shared<const Node>(n));
    // The network is copied, extended and set again, as published records are shared and must not
    // be changed in place.
    auto net = std::make_shared<Network>(*srv_->getNetworkByID(network));
    net->SubNodes.push_back(id);
    srv_->networks.Set(network, net);
  };
  place("n-a", (*a)->ID, "R");
  place("n-s", (*s)->ID, (*s)->ID);
  auto link = [&](std::string id, std::string from, std::string to) {
    // Entered in `links` only; the pair index stays without it, as the export does not consult it.
    srv_->links.Set(id, std::make_shared<const Link>(
                            Link{.ID = id, .Bandwidth = 10, .NodePair = {{{from, "eth0"}, {to, "eth1"}}}}));
  };
  link("l-in", "n-r", "n-a");
  // Starts in R's tree and ends in S, so it is exported, with an empty name for the end outside.
  link("l-out", "n-a", "n-s");
  link("l-into", "n-s", "n-r");  // its first end is outside: not exported

  auto topo = srv_->ExportTopoNetwork("R");
  ASSERT_TRUE(topo) << topo.error().Message();
  auto ipmiOf = [](std::string id) {
    return structs::Ipmi{.Ip = "10.9.0.2", .Username = "u", .Key = "k-" + id};
  };
  // Ids appear nowhere, only names. S and n-s are missing, and the link from name-n-a comes before
  // the one from name-n-r although l-in was added first, because the list is sorted by the name of
  // the first node.
  structs::Topo want{.Networks = {structs::TopoNetwork{
                         .Name = "R",
                         .Nodes = {"name-n-r"},
                         .Networks = {structs::TopoNetwork{.Name = "A", .Nodes = {"name-n-a"}}}}},
                     .Nodes = {{"name-n-r", structs::TopoNode{.Type = "server",  // details made at load
                                                              .Ipmi = structs::Ipmi{},
                                                              .Management = structs::Management{},
                                                              .Info = structs::DeviceInfo{}}},
                               {"name-n-a", structs::TopoNode{.Type = "server", .Ipmi = ipmiOf("n-a")}}},
                     .Links = {structs::TopoLink{.From = structs::TopoLinkNode{"name-n-a", "eth0"},
                                                 .To = structs::TopoLinkNode{"", "eth1"},
                                                 .Bandwidth = 10},
                               structs::TopoLink{.From = structs::TopoLinkNode{"name-n-r", "eth0"},
                                                 .To = structs::TopoLinkNode{"name-n-a", "eth1"},
                                                 .Bandwidth = 10}}};
  EXPECT_EQ(*topo, want);
  // The key has to be in the text, or an import of the file would lose the node's Ipmi access
  // data.
  EXPECT_THAT(structs::MarshalTopo(*topo), HasSubstr("key: k-n-a"));
}

TEST_F(TopoTest, AnExportImportedElsewhereExportsTheSame) {
  ASSERT_FALSE(Load(kTree));
  auto first = srv_->ExportTopoNetwork(RootNamed("T")->ID);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string text = structs::MarshalTopo(*first);
  // Checks writing and reading on their own first, so a difference found further down comes from
  // the import or the export.
  EXPECT_EQ(Parse(text), *first);

  testing::CoreFixture other;
  auto srv = other.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  ASSERT_FALSE((*srv)->LoadTopoNetworks(Parse(text)));
  std::string root;
  for (const auto& r : (*srv)->getRootNetworks())
    if (r->Name == "T") root = r->ID;
  ASSERT_FALSE(root.empty());
  // The second server makes its own ids, so equal exports cannot come from ids carried over.
  EXPECT_NE(root, RootNamed("T")->ID);
  auto second = (*srv)->ExportTopoNetwork(root);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, *first);
  // Equal text is more than equal content: the order of networks, nodes and links must survive the
  // trip too, although the link ids that decide the map's order have changed.
  EXPECT_EQ(structs::MarshalTopo(*second), text);
}

}  // namespace
}  // namespace zerra::server
