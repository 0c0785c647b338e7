// The network tree against the MongoDB stand-in: name scopes, network tiers, the
// location rule and its walks, available tiers, inheritance, the deletion cascade,
// store failures, the default root, conversion to topology entries, and readers
// racing writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/structs/topo.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using structs::Link;
using structs::Location;
using structs::Network;
using structs::Node;
using structs::NodeGroup;
using test::ErrorParts;
using test::PartsOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::vector<std::string> kAllTiers(commonapi::LocationTiers.begin(), commonapi::LocationTiers.end());

Location At(std::string tier) {
  return Location{.Tier = std::move(tier)};
}
Location AtCoordinates(double lat, double lon) {
  return Location{.Coordinates = structs::Coordinates{.Latitude = lat, .Longitude = lon}};
}

// Starts a server and builds two trees: root R with A and B below it and A1 below A, and a lone
// root S. The members hold the ids the server handed out, not the names, so calls take the members
// while errors about names are checked against literals.
class NetworkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.conf.Network.MaxTreeDepth = 100;
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    // Parents come first because their ids are needed for the children. A is made before B, and
    // later tests rely on that order in R's SubNetworks.
    R = Make("R", "");
    A = Make("A", R);
    B = Make("B", R);
    A1 = Make("A1", A);
    S = Make("S", "");
  }

  // For networks a test takes for granted. A refusal is recorded as a non-fatal failure and gives
  // an empty id; since an empty parent means a root, networks meant to go below it then become
  // roots. Look at the first failure before the later ones.
  std::string Make(const std::string& name, const std::string& parent,
                   std::optional<Location> loc = std::nullopt, std::vector<std::string> tiers = {}) {
    auto n = srv_->CreateNetwork(name, "", tiers, parent, loc, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  // Makes the same call as Make but hands the error back, for cases where a refusal may be the
  // expected answer. Success is the empty Err.
  Err Create(const std::string& name, const std::string& parent, std::optional<Location> loc = std::nullopt,
             std::vector<std::string> tiers = {}) {
    auto n = srv_->CreateNetwork(name, "", tiers, parent, loc, true);
    return n ? Err{} : n.error();
  }
  // Reads the database and not the server's maps, so that a test can tell whether a change reached
  // both.
  std::optional<Network> Stored(const std::string& id) {
    auto coll = core_.Collection<Network>();
    auto r = (*coll)->FindRecord(R"({"id":")" + id + R"("})");
    return r.record;
  }

  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
  std::string R, A, B, A1, S;
};

ErrorParts Exists(const std::string& name) {
  return {"shared.resource.already_exists", {{"name", name}}, ""};
}

// A subnetwork's name must be unique in its whole tree, while two trees may use the same name.
// Roots are compared with each other on creation, but not on a rename.
TEST_F(NetworkTree, NameScopesAndRequiredFields) {
  const ErrorParts ok{};
  // Renaming a root to another root's name, and a network to its own name.
  EXPECT_FALSE(srv_->UpdateNetwork(R, "S", "renamed", {}, std::nullopt));
  // Sending the current name back must pass, so the duplicate check may not count the network
  // itself. The description same is read again below: the refused updates send an empty one, and
  // it must not reach the store.
  EXPECT_FALSE(srv_->UpdateNetwork(A, "A", "same", {}, std::nullopt));
  EXPECT_EQ(srv_->getNetworkByID(R)->Name, "S");
  EXPECT_EQ(Stored(R)->Name, "S");
  ASSERT_FALSE(srv_->UpdateNetwork(R, "R", "", {}, std::nullopt));

  struct Case {
    std::string name, parent;
    ErrorParts want;
  };
  // A and A1 are refused below B although neither is its child, which shows that the scope is the
  // tree and not the siblings. R is refused there because the root's own name counts too, and S
  // passes since it belongs to the other tree.
  const std::vector<Case> cases = {
      {"R", "", Exists("R")},
      {"S", B, ok},
      {"A", B, Exists("A")},
      {"R", B, Exists("R")},
      {"A1", B, Exists("A1")},
      {"", B, {"shared.request.required_field_missing", {{"field", "name"}}, ""}},
      {"X", "missing", {"zerra.network.not_found", {{"id", "missing"}}, ""}},
  };
  for (const Case& c : cases) {
    Err e = Create(c.name, c.parent);
    EXPECT_EQ(e ? PartsOf(e) : ok, c.want) << c.name << " under " << c.parent;
  }
  // A network of S's tree may share a name with R's tree.
  EXPECT_FALSE(Create("B", S));

  EXPECT_EQ(PartsOf(srv_->UpdateNetwork(A, "", "", {}, std::nullopt)),
            (ErrorParts{"shared.request.required_field_missing", {{"field", "name"}}, ""}));
  EXPECT_EQ(PartsOf(srv_->UpdateNetwork(A, "A1", "", {}, std::nullopt)), Exists("A1"));
  EXPECT_EQ(Stored(A)->Description, "same");
  EXPECT_EQ(PartsOf(srv_->UpdateNetwork("missing", "x", "", {}, std::nullopt)),
            (ErrorParts{"zerra.network.not_found", {{"id", "missing"}}, ""}));
}

TEST_F(NetworkTree, CreateKeepsTreeShapeInStoreAndMemory) {
  EXPECT_THAT(*srv_->Roots(), ElementsAre(R, S));
  EXPECT_THAT(srv_->getNetworkByID(R)->SubNetworks, ElementsAre(A, B));
  EXPECT_THAT(Stored(R)->SubNetworks, ElementsAre(A, B));
  auto a1 = srv_->getNetworkByID(A1);
  EXPECT_EQ(a1->ParentID, A);
  EXPECT_EQ(a1->RootID, R);
  EXPECT_EQ(Stored(A1), *a1);
  std::vector<std::string> walk;
  for (auto& n : srv_->getAllNetworksInNetwork(R)) walk.push_back(n->Name);
  // The walk goes level by level: R, then its children A and B, then A1. A depth-first walk would
  // give R, A, A1, B.
  EXPECT_THAT(walk, ElementsAre("R", "A", "B", "A1"));
  EXPECT_THAT(srv_->getAllNetworksInNetwork("missing"), IsEmpty());
  EXPECT_TRUE(srv_->isRootNetwork(S));
  EXPECT_FALSE(srv_->isRootNetwork(A));
}

TEST_F(NetworkTree, NetworkTiers) {
  const ErrorParts refused{"shared.request.not_supported", {{"field", "tiers"}}, "tiers not supported"};
  // A new root may carry a tier that no list names. Tiers describes the network itself and is not
  // the list for its children, so the child that asks for core is refused.
  std::string T = Make("T", "", std::nullopt, {"core"});
  EXPECT_THAT(Stored(T)->Tiers, ElementsAre("core"));
  EXPECT_EQ(PartsOf(Create("T1", T, std::nullopt, {"core"})), refused);
  // An update that sends the stored tiers back (a rename keeps what is not given)
  // passes; other tiers are still checked against the root's list.
  EXPECT_FALSE(srv_->UpdateNetwork(T, "T2", "", {"core"}, std::nullopt));
  EXPECT_EQ(Stored(T)->Name, "T2");
  // One stored tier does not excuse a new one: core is already on the network, edge is not, and
  // the whole update is refused, the new name included.
  EXPECT_EQ(PartsOf(srv_->UpdateNetwork(T, "T3", "", {"core", "edge"}, std::nullopt)), refused);
  EXPECT_EQ(PartsOf(srv_->UpdateNetwork(T, "T3", "", {"edge"}, std::nullopt)), refused);
  EXPECT_EQ(Stored(T)->Name, "T2");
  EXPECT_THAT(Stored(T)->Tiers, ElementsAre("core"));

  // CreateNetwork has no argument for NetworkTiers, so this root is built by hand. It goes into
  // the map and the store, because creating a child changes the parent in both.
  Network seeded{
      .ID = "net-tiered", .Name = "tiered", .RootID = "net-tiered", .NetworkTiers = {"core", "edge"}};
  srv_->networks.Set(seeded.ID, std::make_shared<const Network>(seeded));
  ASSERT_FALSE(core_.Seed(std::vector<Network>{seeded}));
  EXPECT_FALSE(Create("E", seeded.ID, std::nullopt, {"edge", "edge"}));
  EXPECT_EQ(PartsOf(Create("E2", seeded.ID, std::nullopt, {"spine"})), refused);
}

// The tier is compared with that of the nearest network upwards that has a location. Tiers run
// from wide to narrow, and a child may be as wide as that network or narrower.
TEST_F(NetworkTree, LocationRule) {
  const ErrorParts ok{};
  const ErrorParts invalid{"shared.request.param_invalid", {{"field", "location"}}, "location not valid"};
  std::string city = Make("city", "", At("city"));
  std::string flat = Make("flat", "", Location{.Address = "somewhere"});
  std::string below = Make("below-city", city);  // no location of its own: the walk goes on
  struct Case {
    std::string parent;
    Location loc;
    ErrorParts want;
  };
  // A new root is not checked, so a latitude of 500 passes. Below a parent the limits are
  // inclusive: 90 passes and 90.5 fails. The tier nowhere passes under R, where no network has a
  // location to compare with, but fails under flat, whose location without a tier admits the known
  // tiers and nothing else. Below below-city the answers are those of city, one level further up.
  const std::vector<Case> cases = {
      {"", AtCoordinates(500, 0), ok},
      {R, AtCoordinates(90, 180), ok},
      {R, AtCoordinates(-90, -180), ok},
      {R, AtCoordinates(90.5, 0), invalid},
      {R, AtCoordinates(0, -180.5), invalid},
      {R, At("nowhere"), ok},
      {city, At("country"), invalid},
      {city, At("city"), ok},
      {below, At("building"), ok},
      {below, At("country"), invalid},
      {flat, At("world"), ok},
      {flat, At("unit"), ok},
      {flat, At("nowhere"), invalid},
  };
  // Keeps the names distinct, so that no case is refused as a duplicate. It is raised while the
  // name is built, so the first case creates loc-0 and is reported as case 1.
  int i = 0;
  for (const Case& c : cases) {
    Err e = Create("loc-" + std::to_string(i++), c.parent, c.loc);
    EXPECT_EQ(e ? PartsOf(e) : ok, c.want) << "case " << i;
  }
  EXPECT_EQ(PartsOf(srv_->UpdateNetwork(below, "below-city", "", {}, At("state"))), invalid);
  EXPECT_FALSE(srv_->UpdateNetwork(below, "below-city", "", {}, At("room")));
  EXPECT_EQ(Stored(below)->Location, At("room"));
}

// With x and y as each other's parent, an upward walk finds no root to stop at. The three walks
// called here must still end, with the answers of a tree that has no locations.
TEST(NetworkWalks, ParentCycleEndsTheUpwardWalks) {
  testing::CoreFixture core;
  core.conf.Network.MaxTreeDepth = 8;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // Two networks that name each other as parent; only broken stored data does that.
  (*srv)->networks.Set("x",
                       std::make_shared<const Network>(Network{.ID = "x", .Name = "x", .ParentID = "y"}));
  (*srv)->networks.Set("y",
                       std::make_shared<const Network>(Network{.ID = "y", .Name = "y", .ParentID = "x"}));
  // An unknown tier passes because neither network has a location to compare it with. The log line
  // is what shows that the walk was cut short.
  EXPECT_TRUE((*srv)->checkLocationValid(At("nowhere"), "x"));
  EXPECT_THAT(core.logs.Read("rlog"), HasSubstr("may have dead loop tree in network y"));
  auto tiers = (*srv)->GetNetworkAvailableTiers("x");
  ASSERT_TRUE(tiers);
  EXPECT_EQ(tiers->locationTiers, kAllTiers);
  auto adjusted = (*srv)->adjustLocationToNetwork((*srv)->getNetworkByID("x"));
  EXPECT_EQ(adjusted->Location, Location{});
}

// Export, the views and the walks that build nested answers follow the tree down
// level by level; a tree deeper than network.max_tree_depth also exports a file
// that the import, read within that depth, refuses.
TEST(NetworkWalks, TreesStayWithinTheConfiguredDepth) {
  testing::CoreFixture core;
  core.conf.Network.MaxTreeDepth = 8;
  // No default root is wanted, because the count further down expects the eight networks made here
  // and nothing else.
  core.conf.Network.DefaultRootNetwork = "";
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  ZERRAServer& s = **srv;
  auto root = s.CreateNetwork("l1", "", {}, "", std::nullopt, true);
  ASSERT_TRUE(root);
  std::string deepest = (*root)->ID;
  // The root is level 1, so the seven rounds from 2 to 8 use up the limit of 8, and l9 would be
  // one level too deep.
  for (int level = 2; level <= 8; ++level) {
    auto n = s.CreateNetwork("l" + std::to_string(level), "", {}, deepest, std::nullopt, true);
    ASSERT_TRUE(n) << level << ": " << n.error().Message();
    deepest = (*n)->ID;
  }
  EXPECT_EQ(
      test::Outcome(s.CreateNetwork("l9", "", {}, deepest, std::nullopt, true)),
      (ErrorParts{"shared.request.param_invalid", {{"id", deepest}}, "network tree deeper than 8 levels"}));
  // The refusal has to come before the parent's list is extended, in memory and in the store. An
  // id left in either would point at a network that does not exist.
  EXPECT_THAT(s.getNetworkByID(deepest)->SubNetworks, IsEmpty());
  auto stored = (*core.Collection<Network>())->FindRecord(R"({"id":")" + deepest + R"("})");
  ASSERT_TRUE(stored.record);
  EXPECT_THAT(stored.record->SubNetworks, IsEmpty());
  EXPECT_EQ(s.networks.Count(), 8u);

  // The deepest tree allowed goes out and comes back in.
  auto topo = s.ExportTopoNetwork((*root)->ID);
  ASSERT_TRUE(topo);
  // The parser gets the same limit of 8 levels, so this fails if export or import counts levels
  // differently from creation.
  auto read = structs::ParseTopo(structs::MarshalTopo(*topo), structs::TopoLimits(8));
  ASSERT_TRUE(read && *read) << (read ? "empty" : read.error().Message());
  EXPECT_EQ(**read, *topo);
}

TEST_F(NetworkTree, AvailableTiers) {
  std::string room = Make("room", R, At("room"));
  // Has a location but no tier, so the search goes on to room above it. The tiers offered include
  // the one found: room, row, rack and unit.
  std::string inner = Make("inner", room, Location{.Description = "no tier"});
  struct Case {
    std::string id;
    std::vector<std::string> want;
  };
  const std::vector<std::string> fromRoom = {"room", "row", "rack", "unit"};
  for (const Case& c :
       std::vector<Case>{{"", kAllTiers}, {room, fromRoom}, {inner, fromRoom}, {A1, kAllTiers}}) {
    auto t = srv_->GetNetworkAvailableTiers(c.id);
    ASSERT_TRUE(t) << c.id;
    EXPECT_THAT(t->networkTiers, IsEmpty());
    EXPECT_EQ(t->locationTiers, c.want) << c.id;
  }
  EXPECT_EQ(PartsOf(srv_->GetNetworkAvailableTiers("missing").error()),
            (ErrorParts{"zerra.network.not_found", {{"id", "missing"}}, ""}));
}

// Address and coordinates are taken over from above; description and tier are not. A network with
// an address or coordinates of its own takes nothing, not even the one of the two it lacks.
TEST_F(NetworkTree, LocationInheritance) {
  const Location top{.Description = "hq",
                     .Tier = "city",
                     .Address = "Main St 1",
                     .Coordinates = structs::Coordinates{.Latitude = 10, .Longitude = 20, .Altitude = 3}};
  std::string located = Make("located", "", top);
  std::string mid = Make("mid", located);
  std::string leaf = Make("leaf", mid, Location{.Description = "own", .Tier = "room"});
  std::string addressed = Make("addressed", mid, Location{.Address = "elsewhere"});
  std::string nan = Make("nan", "", AtCoordinates(std::nan(""), 0));

  auto adjusted = srv_->adjustLocationToNetwork(srv_->getNetworkByID(leaf));
  EXPECT_EQ(
      adjusted->Location,
      (Location{
          .Description = "own", .Tier = "room", .Address = top.Address, .Coordinates = top.Coordinates}));
  EXPECT_EQ(adjusted->Name, "leaf");
  EXPECT_EQ(srv_->getNetworkByID(leaf)->Location->Address, "");  // the record itself is untouched
  EXPECT_EQ(srv_->adjustLocationToNetwork(srv_->getNetworkByID(mid))->Location,
            (Location{.Address = top.Address, .Coordinates = top.Coordinates}));
  // The comparison is between pointers: the very record passed in must come back, not a copy. That
  // also makes the check work for nan, since a coordinate that is not a number is unequal to
  // itself.
  for (const std::string& id : {addressed, nan, located}) {
    auto n = srv_->getNetworkByID(id);
    EXPECT_EQ(srv_->adjustLocationToNetwork(n), n) << id;
  }
  EXPECT_EQ(srv_->adjustLocationToNetwork(srv_->getNetworkByID(A1))->Location, Location{});
}

// CreateNetwork extends the parent's list and then inserts the record. The failures hit the insert
// alone, then the insert and its rollback, and last the first delete of DeleteNetwork; the maps
// must stay as they were each time.
TEST_F(NetworkTree, CreateStoreFailures) {
  // One insert fails and then the store works again, so the rollback can succeed. That is why the
  // stored A is expected without the new id.
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"insert"}, 8));
  auto n = srv_->CreateNetwork("C", "", {}, A, std::nullopt, true);
  ASSERT_FALSE(n);
  EXPECT_EQ(PartsOf(n.error()).code, "shared.system.internal");
  EXPECT_THAT(PartsOf(n.error()).reason, HasSubstr("failCommand"));
  EXPECT_THAT(Stored(A)->SubNetworks, ElementsAre(A1));
  EXPECT_THAT(srv_->getNetworkByID(A)->SubNetworks, ElementsAre(A1));

  // The parent's list is extended, the insert fails, and so does the rollback.
  ASSERT_FALSE(core_.FailCommands(R"({"skip": 1})", {"update", "insert"}, 8));
  // The one command let through is the update that extends A's list; the insert and the rollback
  // after it both fail.
  n = srv_->CreateNetwork("C", "", {}, A, std::nullopt, true);
  ASSERT_FALSE(core_.FailCommands(R"("off")"));
  ASSERT_FALSE(n);
  EXPECT_THAT(core_.logs.Read("rlog"), HasSubstr(" under parent " + A));
  EXPECT_THAT(core_.logs.Read("rlog"), HasSubstr("failed to rollback deleting network "));
  // Only memory is checked here, since the rollback that would shorten the stored list has failed
  // as well.
  EXPECT_THAT(srv_->getNetworkByID(A)->SubNetworks, ElementsAre(A1));

  // The cascade begins with the network records. If that delete fails, the error is returned and
  // nothing is removed, so A1 and R's list must be unchanged.
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"delete"}, 8));
  EXPECT_EQ(PartsOf(srv_->DeleteNetwork(A)).code, "shared.system.internal");
  EXPECT_TRUE(srv_->getNetworkByID(A1));
  EXPECT_TRUE(Stored(A1));
  EXPECT_THAT(srv_->getNetworkByID(R)->SubNetworks, ElementsAre(A, B));
}

// R(n-r, SubNetworks A, B), A(n-a1, n-a2; A1), A1(n-x), B(n-b); S(n-s).
class Deletion : public ::testing::Test {
 protected:
  // The store is seeded first and the server started last, so that its maps come from the stored
  // records. These are written by hand: SubNetworks must agree with ParentID, and SubNodes with
  // each node's NetworkID.
  void SetUp() override {
    core_.conf.Network.MaxTreeDepth = 100;
    auto net = [](std::string id, std::string parent, std::string root, std::vector<std::string> subs,
                  std::vector<std::string> nodes) {
      return Network{
          .ID = id, .Name = id, .ParentID = parent, .RootID = root, .SubNetworks = subs, .SubNodes = nodes};
    };
    ASSERT_FALSE(core_.Seed(std::vector<Network>{
        net("R", "", "R", {"A", "B"}, {"n-r"}), net("A", "R", "R", {"A1"}, {"n-a1", "n-a2"}),
        net("A1", "A", "R", {}, {"n-x"}), net("B", "R", "R", {}, {"n-b"}), net("S", "", "S", {}, {"n-s"})}));
    std::vector<Node> nodes;
    for (auto [id, network, root] : std::vector<std::array<std::string, 3>>{{"n-r", "R", "R"},
                                                                            {"n-a1", "A", "R"},
                                                                            {"n-a2", "A", "R"},
                                                                            {"n-x", "A1", "R"},
                                                                            {"n-b", "B", "R"},
                                                                            {"n-s", "S", "S"}}) {
      Node n = test::MakeNode(id);
      n.NetworkID = network;
      n.RootID = root;
      nodes.push_back(n);
    }
    ASSERT_FALSE(core_.Seed(nodes));
    auto link = [](std::string id, std::string a, std::string b) {
      return Link{.ID = id, .NodePair = {{{.NodeID = a}, {.NodeID = b}}}};
    };
    // Deleting A must catch a link inside A and one with a single end in its subtree, n-x in A1.
    // l-keep joins two nodes outside it and stays.
    ASSERT_FALSE(core_.Seed(std::vector<Link>{link("l-inside", "n-a1", "n-a2"), link("l-out", "n-x", "n-b"),
                                              link("l-keep", "n-r", "n-b")}));
    auto group = [](std::string id, std::string network, std::vector<std::string> nodes) {
      return NodeGroup{.ID = id, .NetworkID = network, .Service = "alpha", .Name = id, .Nodes = nodes};
    };
    // When A is deleted, g-r loses n-a1 but stays with R, g-a goes with A, and g-s loses n-x
    // although it belongs to the other tree.
    ASSERT_FALSE(core_.Seed(std::vector<NodeGroup>{group("g-r", "R", {"n-r", "n-a1"}),
                                                   group("g-a", "A", {"n-a1"}), group("g-s", "S", {"n-x"})}));
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }

  template <class T>
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> ids;
    auto coll = core_.Collection<T>();
    auto records = (*coll)->ListAllRecord();
    EXPECT_TRUE(records);
    if (records)
      for (const T& r : *records) ids.push_back(r.ID);
    return ids;
  }
  template <class Map>
  static std::vector<std::string> Keys(const Map& m) {
    return m.Keys();
  }
  // Checks on the way that the store and the map hold the same list, so it suits tests in which
  // the store accepted the writes. The group must exist in both.
  std::vector<std::string> GroupNodes(const std::string& id) {
    auto coll = core_.Collection<NodeGroup>();
    auto stored = (*coll)->FindRecord(R"({"id":")" + id + R"("})").record;
    EXPECT_EQ(stored->Nodes, (*srv_->nodeGroups.Get(id))->Nodes);
    return stored->Nodes;
  }

  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
};

TEST_F(Deletion, SubNetworkTakesItsSubtree) {
  // The first three streams belong to nodes that go with A and the last to n-r, which stays. The
  // checks by index below depend on this order.
  std::vector<std::shared_ptr<testing::FakeNodeStream>> streams;
  for (const char* id : {"n-a1", "n-a2", "n-x", "n-r"})
    streams.push_back(testing::FakeNodeStream::Connect(*srv_, id, core_.clock));

  std::vector<std::string> walk;
  for (auto& n : srv_->getAllNodesInNetwork("A")) walk.push_back(n->ID);
  EXPECT_THAT(walk, ElementsAre("n-a1", "n-a2", "n-x"));

  ASSERT_FALSE(srv_->DeleteNetwork("A"));
  EXPECT_THAT(Keys(srv_->networks), UnorderedElementsAre("R", "B", "S"));
  EXPECT_THAT(StoredIDs<Network>(), UnorderedElementsAre("R", "B", "S"));
  EXPECT_THAT(Keys(srv_->nodes), UnorderedElementsAre("n-r", "n-b", "n-s"));
  EXPECT_THAT(StoredIDs<Node>(), UnorderedElementsAre("n-r", "n-b", "n-s"));
  EXPECT_THAT(Keys(srv_->links), ElementsAre("l-keep"));
  EXPECT_THAT(StoredIDs<Link>(), ElementsAre("l-keep"));
  // n-b survives, so its side of the pair index has to lose n-x while it keeps n-r.
  EXPECT_FALSE((*srv_->linkPairs.Get("n-b"))->Has("n-x"));
  EXPECT_TRUE((*srv_->linkPairs.Get("n-b"))->Has("n-r"));
  EXPECT_THAT(StoredIDs<NodeGroup>(), UnorderedElementsAre("g-r", "g-s"));
  EXPECT_THAT(GroupNodes("g-r"), ElementsAre("n-r"));
  EXPECT_THAT(GroupNodes("g-s"), IsEmpty());
  EXPECT_THAT(srv_->getNetworkByID("R")->SubNetworks, ElementsAre("B"));
  EXPECT_THAT(*srv_->Roots(), ElementsAre("R", "S"));

  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(streams[i]->WaitSent(1));
    EXPECT_EQ(streams[i]->Notifications()[0].zerra_command(), "UNREGISTER");
  }
  // Waits until pending sends are done; without it, the check that n-r got nothing could pass
  // merely because it came too early.
  test::WaitPoolIdle(*srv_);
  EXPECT_THAT(streams[3]->Sent(), IsEmpty());

  // A fresh start builds the maps from the store, which shows that the shortened list of R was
  // saved and not just changed in memory.
  auto again = core_.Restart();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_THAT((*again)->getNetworkByID("R")->SubNetworks, ElementsAre("B"));
  EXPECT_THAT(Keys((*again)->networks), UnorderedElementsAre("R", "B", "S"));
}

// Every link has an end in R's tree, so none is left, and g-r and g-a go with their networks. g-s
// belongs to S and stays, without n-x.
TEST_F(Deletion, RootTakesItsTreeAndGroups) {
  ASSERT_FALSE(srv_->DeleteNetwork("R"));
  EXPECT_THAT(*srv_->Roots(), ElementsAre("S"));
  EXPECT_THAT(StoredIDs<Network>(), ElementsAre("S"));
  EXPECT_THAT(StoredIDs<Node>(), ElementsAre("n-s"));
  EXPECT_THAT(StoredIDs<Link>(), IsEmpty());
  EXPECT_THAT(Keys(srv_->nodeGroups), ElementsAre("g-s"));
  EXPECT_THAT(StoredIDs<NodeGroup>(), ElementsAre("g-s"));
  EXPECT_THAT(GroupNodes("g-s"), IsEmpty());
  EXPECT_EQ(PartsOf(srv_->DeleteNetwork("R")), (ErrorParts{"zerra.network.not_found", {{"id", "R"}}, ""}));
}

// Once the network records are deleted, DeleteNetwork runs on to the end, logs what failed and
// reports success.
TEST_F(Deletion, LaterWriteFailuresAreOnlyLogged) {
  // The network records' delete passes; every later write fails.
  ASSERT_FALSE(core_.FailCommands(R"({"skip": 1})", {"delete", "update"}, 8));
  Err e = srv_->DeleteNetwork("A");
  ASSERT_FALSE(core_.FailCommands(R"("off")"));
  EXPECT_FALSE(e) << e.Message();
  const std::string log = core_.logs.Read("rlog");
  for (const char* line : {"failed to delete nodes under network A when deleting network",
                           "failed to delete links under network A when deleting network",
                           "failed to delete node group under root network A when deleting network",
                           "failed to update node group nodes when deleting network A"})
    EXPECT_THAT(log, HasSubstr(line));
  // The maps still reach their final state: the nodes of A and A1 are gone from them although the
  // delete of their records failed.
  EXPECT_THAT(Keys(srv_->nodes), UnorderedElementsAre("n-r", "n-b", "n-s"));
  // Read straight from the map, because GroupNodes would compare it with the stored list, whose
  // update failed.
  EXPECT_THAT((*srv_->nodeGroups.Get("g-r"))->Nodes, ElementsAre("n-r"));
}

// The conversion gives its result in three places: the nested networks as the return value, the
// nodes by name in topo, and the node names by id in names.
TEST_F(Deletion, ConvertToTopo) {
  Node located = *srv_->getNodeByID("n-a1");
  // Coordinates that are zero in all three fields count as not given and are left out of the
  // result, while the tier is kept.
  located.Location = Location{.Tier = "room", .Coordinates = structs::Coordinates{}};
  located.Services = {{"zeta", {}}, {"alpha", {}}};
  located.TopoInfo = structs::Info{.Interfaces = {{"eth0", {.Ip = "10.0.0.1"}}},
                                   .DeviceInfo = structs::DeviceInfo{.Vendor = "v"}};
  srv_->nodes.Set(located.ID, std::make_shared<const Node>(located));
  Network a = *srv_->getNetworkByID("A");
  a.Description = "a";
  a.Tiers = {"core"};
  // An altitude of 5 is enough to make the coordinates count, although latitude and longitude are
  // zero.
  a.Location = Location{.Address = "x",
                        .Coordinates = structs::Coordinates{.Latitude = 0, .Longitude = 0, .Altitude = 5}};
  srv_->networks.Set("A", std::make_shared<const Network>(a));
  Network a1 = *srv_->getNetworkByID("A1");
  a1.Location = Location{.Coordinates = structs::Coordinates{}};  // counts as empty
  a1.SubNetworks = {"A"};                                         // a loop in broken data is cut
  srv_->networks.Set("A1", std::make_shared<const Network>(a1));

  structs::Topo topo;
  std::map<std::string, std::string> names;
  auto got = srv_->convertNetworkToTopo(srv_->getNetworkByID("A"), topo, names);
  ASSERT_TRUE(got);
  // A1 comes out without a location and without networks: its zero coordinates are dropped, and
  // its reference back to A is not followed.
  structs::TopoNetwork want{
      .Name = "A",
      .Description = "a",
      .Tiers = {"core"},
      .Location = Location{.Address = "x", .Coordinates = structs::Coordinates{.Altitude = 5}},
      .Nodes = {"name-n-a1", "name-n-a2"},
      .Networks = {structs::TopoNetwork{.Name = "A1", .Nodes = {"name-n-x"}}}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(topo.Nodes["name-n-a1"], (structs::TopoNode{.Type = "server",
                                                        .Location = Location{.Tier = "room"},
                                                        .Services = {"alpha", "zeta"},
                                                        .Interfaces = {{"eth0", {.Ip = "10.0.0.1"}}},
                                                        .Info = structs::DeviceInfo{.Vendor = "v"}}));
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"n-a1", "name-n-a1"}, {"n-a2", "name-n-a2"}, {"n-x", "name-n-x"}}));
  EXPECT_FALSE(srv_->convertNetworkToTopo(nullptr, topo, names));
}

// A default root needs a configured name and a store without networks. The second block takes away
// the name, the third the empty store.
TEST(DefaultRoot, MadeOnlyOnAnEmptyStore) {
  {
    testing::CoreFixture core;
    core.conf.Network.MaxTreeDepth = 100;
    core.conf.Network.DefaultRootNetwork = "default";
    auto srv = core.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    auto roots = (*srv)->getRootNetworks();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->Name, "default");
    EXPECT_EQ(roots[0]->Description, "default root network created at controller startup");
    EXPECT_EQ(roots[0]->Location, Location{});
    EXPECT_THAT(core.logs.Read("rlog"), HasSubstr("Created the default root network default"));
    // A second start finds a network and adds none.
    auto again = core.Restart();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->getRootNetworks().size(), 1u);
  }
  {
    testing::CoreFixture core;
    core.conf.Network.DefaultRootNetwork = "";
    auto srv = core.Start();
    ASSERT_TRUE(srv);
    EXPECT_THAT((*srv)->getRootNetworks(), IsEmpty());
  }
  {
    testing::CoreFixture core;
    // A name is configured, but the store has networks, so no root is added. The parent of sub is
    // not stored, yet sub does not count as a root, which leaves r alone.
    core.conf.Network.DefaultRootNetwork = "default";
    ASSERT_FALSE(
        core.Seed(std::vector<Network>{{.ID = "sub", .Name = "sub", .ParentID = "gone", .RootID = "gone"},
                                       {.ID = "r", .Name = "r", .RootID = "r"}}));
    auto srv = core.Start();
    ASSERT_TRUE(srv);
    EXPECT_THAT(*(*srv)->Roots(), ElementsAre("r"));
  }
}

// Runs the read paths while the main thread creates, updates and deletes in the same tree. The
// reader checks no values, since what it sees depends on timing; the shared pointers it holds keep
// records alive after the writer has replaced them.
TEST_F(NetworkTree, ReadersRaceWriters) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (auto& n : srv_->getAllNetworksInNetwork(R)) (void)n->Name.size();
      for (auto& n : srv_->getRootNetworks()) (void)srv_->adjustLocationToNetwork(n);
      (void)srv_->GetNetworkAvailableTiers(A1);
      (void)srv_->networks.Items();
      structs::Topo topo;
      std::map<std::string, std::string> names;
      (void)srv_->convertNetworkToTopo(srv_->getNetworkByID(R), topo, names);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string name = "w" + std::to_string(i);
    auto n = srv_->CreateNetwork(name, "", {}, A, At("city"), true);
    ASSERT_TRUE(n);
    ASSERT_FALSE(srv_->UpdateNetwork((*n)->ID, name, "changed", {}, std::nullopt));
    // Odd rounds delete their network again, so ten of the twenty are left beside A1 for the
    // deletion of A to remove.
    if (i % 2) ASSERT_FALSE(srv_->DeleteNetwork((*n)->ID));
  }
  ASSERT_FALSE(srv_->DeleteNetwork(A));
  // Set after the last deletion, so the reader also runs while A and A1 disappear; its query for
  // A1 may then fail, and the result is ignored.
  done = true;
  reader.join();
  EXPECT_THAT(srv_->getNetworkByID(R)->SubNetworks, ElementsAre(B));
}

}  // namespace
}  // namespace zerra::server
