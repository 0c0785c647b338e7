// The views of the forest against the MongoDB stand-in: which networks and nodes a
// caller's accesses show, and the displayed topology of one network with and
// without a location tier cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/server/tree_test_util.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using structs::Access;
using structs::LinkDisplay;
using structs::Location;
using structs::Network;
using structs::User;
using test::ErrorParts;
using test::PartsOf;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Strings = std::vector<std::string>;

// Builds a small forest on a started server and compares the caller views and the display layout
// with hand-written sets of ids. The fixture creates the networks and nodes and keeps their ids,
// which the tests use as both input and expected result. Keys turns a result map into a list of
// its keys, so that gmock can compare it without regard to order. The tier test adds a tree of its
// own with locations, because the fixture's networks have none.
Strings Keys(const auto& map) {
  Strings out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

User Caller(std::vector<Access> accesses) {
  User u;
  u.Accesses = std::move(accesses);
  return u;
}

// R ⊃ A ⊃ A1 ⊃ A11, R ⊃ B, and a root S; one node in each, r1 directly in R.
class Views : public test::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // An ASSERT that fails in the base set-up returns from that function alone. Without this test
    // the lines below would run on a server that may not exist.
    if (HasFatalFailure()) return;
    // Parents are made before their children, as the id returned for one is the parent argument of
    // the next.
    R = Net("R", "");
    A = Net("A", R);
    A1 = Net("A1", A);
    A11 = Net("A11", A1);
    B = Net("B", R);
    S = Net("S", "");
    r1 = MakeNode("r1", R);
    a = MakeNode("a", A);
    a1 = MakeNode("a1", A1);
    a11 = MakeNode("a11", A11);
    b = MakeNode("b", B);
    s = MakeNode("s", S);
  }

  // These hold the ids returned on creation, and the expectations use them instead of the names
  // passed in.
  std::string R, A, A1, A11, B, S, r1, a, a1, a11, b, s;
};

TEST_F(Views, VisibilityByAccesses) {
  const Access zerra{.Service = "zerra"};
  // Each case runs through both views, which must agree on the tops. In the first one A1 comes
  // before its parent A, and the result must still have A as the single top with A1 and A11 below
  // it.
  struct Case {
    std::string name;
    std::vector<Access> accesses;
    Strings tops, below, nodes;
  } cases[] = {
      {"child before parent", {{.Networks = {A1}}, {.Networks = {A}}}, {A}, {A1, A11}, {a, a1, a11}},
      {"one access, both", {{.Networks = {A1, A}}}, {A}, {A1, A11}, {a, a1, a11}},
      {"grandparent and grandchild", {{.Networks = {R, A11}}}, {R}, {A, A1, A11, B}, {r1, a, a1, a11, b}},
      {"the controller's service",
       {{.Service = "other"}, zerra},
       {R, S},
       {R, A, A1, A11, B, S},
       {r1, a, a1, a11, b, s}},
      {"no accesses", {}, {}, {}, {}},
      {"ids without a record", {{.Networks = {"gone", A11}}, {.Service = "other"}}, {A11}, {}, {a11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const User caller = Caller(c.accesses);
    AvailableNetworks available = srv_->GetAvailableNetwork(caller);
    EXPECT_THAT(Keys(available.tops), UnorderedElementsAreArray(c.tops));
    EXPECT_THAT(Keys(available.below), UnorderedElementsAreArray(c.below));

    NetworkTopo topo = srv_->GetNetworkTopo(caller);
    EXPECT_THAT(topo.tops, UnorderedElementsAreArray(c.tops));
    // The topology holds tops and lower networks in one map, so the expected set is the union. For
    // the controller's service the roots are in below already, and adding them again would make
    // the matcher ask for two entries of R and S.
    Strings networks = c.below;
    for (const std::string& top : c.tops)
      if (std::find(networks.begin(), networks.end(), top) == networks.end()) networks.push_back(top);
    EXPECT_THAT(Keys(topo.networks), UnorderedElementsAreArray(networks));
    EXPECT_THAT(Keys(topo.nodes), UnorderedElementsAreArray(c.nodes));
  }
}

TEST_F(Views, ControllerServiceSeesSnapshots) {
  const auto before = srv_->getNetworkByID(A);
  NetworkTopo topo = srv_->GetNetworkTopo(Caller({{.Service = "zerra"}}));
  // Compares pointers, not contents.
  EXPECT_EQ(topo.networks.at(A), before) << "the shared records, not copies";
  const std::string later = MakeNode("later", A);
  EXPECT_FALSE(topo.nodes.contains(later));
  // The node added after the view was taken must not show in the record the view holds. This fails
  // if creating a node changes the shared network record in place instead of publishing a new one.
  EXPECT_THAT(topo.networks.at(A)->SubNodes, UnorderedElementsAre(a));
}

TEST_F(Views, DisplayedTopologyWithoutTier) {
  // The link joins a node two levels below A to a node in B, so it can show up between A and B
  // only after the ends are folded into their display networks.
  ASSERT_TRUE(srv_->CreateLink(a11, "", b, "", "", 4));
  // Ids without records are skipped.
  auto withGhosts = std::make_shared<Network>(*srv_->getNetworkByID(A));
  // Stored records are shared and const, so the test changes a copy and publishes that in place of
  // the old record.
  withGhosts->SubNodes.push_back("ghost-node");
  withGhosts->SubNetworks.push_back("ghost-net");
  srv_->networks.Set(A, withGhosts);

  auto topo = srv_->GetNetworkByID(R, "");
  ASSERT_TRUE(topo) << topo.error().Message();
  EXPECT_THAT(Keys(topo->networks), UnorderedElementsAre(A, B));
  EXPECT_THAT(Keys(topo->nodeLists), UnorderedElementsAre("", A, B));
  // The requested network is not a display network itself, so its direct node is listed under the
  // empty key.
  EXPECT_THAT(topo->nodeLists[""], UnorderedElementsAre(r1));
  // A1 and A11 are not listed as networks; their nodes move up to A, the display network above
  // them.
  EXPECT_THAT(topo->nodeLists[A], UnorderedElementsAre(a, a1, a11));
  EXPECT_THAT(topo->nodeLists[B], UnorderedElementsAre(b));
  EXPECT_THAT(Keys(topo->nodes), UnorderedElementsAre(r1, a, a1, a11, b));
  EXPECT_THAT(topo->tiers, IsEmpty());
  // The link from a11 to b now runs between A and B with its bandwidth of 4. Either direction is
  // accepted.
  EXPECT_THAT(topo->links, Contains(::testing::AnyOf(LinkDisplay{.FromID = A, .ToID = B, .Bandwidth = 4},
                                                     LinkDisplay{.FromID = B, .ToID = A, .Bandwidth = 4})));

  // One level down: A is requested, A1 is its only display network.
  topo = srv_->GetNetworkByID(A, "");
  ASSERT_TRUE(topo);
  EXPECT_THAT(Keys(topo->networks), UnorderedElementsAre(A1));
  EXPECT_THAT(topo->nodeLists[""], UnorderedElementsAre(a));
  EXPECT_THAT(topo->nodeLists[A1], UnorderedElementsAre(a1, a11));

  auto missing = srv_->GetNetworkByID("gone", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(PartsOf(missing.error()), (ErrorParts{"zerra.network.not_found", {{"id", "gone"}}, ""}));
}

// L (country) ⊃ C (city) ⊃ Bd (building) ⊃ F (floor); C ⊃ U (no location);
// L ⊃ Bd2 (building).
TEST_F(Views, DisplayedTopologyWithTierCut) {
  // Some records leave out the address or the whole location, so that the test can tell inherited
  // values from their own.
  const std::string L = Net("L", "", Location{.Tier = "country", .Address = "l-addr"});
  const std::string C = Net("C", L, Location{.Tier = "city", .Address = "c-addr"});
  const std::string Bd = Net("Bd", C, Location{.Tier = "building", .Address = "bd-addr"});
  const std::string F = Net("F", Bd, Location{.Tier = "floor"});
  const std::string U = Net("U", C);
  const std::string Bd2 = Net("Bd2", L, Location{.Tier = "building"});
  const std::string nL = MakeNode("nL", L);
  const std::string nC = MakeNode("nC", C, Location{.Tier = "city"});
  const std::string nBd = MakeNode("nBd", Bd, Location{.Tier = "room"});
  const std::string nF = MakeNode("nF", F, Location{.Tier = "unit"});
  const std::string nU = MakeNode("nU", U);

  auto topo = srv_->GetNetworkByID(L, "building");
  ASSERT_TRUE(topo) << topo.error().Message();
  // The city C is coarser than the cut and drops out, and its children Bd and U step up into its
  // place. F is finer than the cut but lies inside Bd, which is shown already, so it is folded
  // into Bd.
  EXPECT_THAT(Keys(topo->networks), UnorderedElementsAre(Bd, U, Bd2));
  // The node nC has the tier city and is hidden, while nL has no tier and stays.
  EXPECT_THAT(topo->nodeLists[""], UnorderedElementsAre(nL));
  EXPECT_THAT(topo->nodeLists[Bd], UnorderedElementsAre(nBd, nF));
  EXPECT_THAT(topo->nodeLists[U], UnorderedElementsAre(nU));
  EXPECT_THAT(Keys(topo->nodes), UnorderedElementsAre(nL, nBd, nF, nU));
  // Country and city are reported although the cut hides them, so the list does not depend on the
  // chosen cut.
  EXPECT_THAT(topo->tiers, UnorderedElementsAre("country", "city", "building", "floor", "room", "unit"));
  // Display networks carry what they inherit.
  EXPECT_EQ(topo->networks.at(U)->Location, (Location{.Address = "c-addr"}));
  // The address comes down from the network above, but the tier does not. Had U taken the tier
  // city from C, the cut would have hidden it.
  EXPECT_EQ(topo->networks.at(Bd2)->Location, (Location{.Tier = "building", .Address = "l-addr"}));
  EXPECT_EQ(topo->nodes.at(nU)->Location, (Location{.Address = "c-addr"}));

  // Without a cut every direct sub-network shows, whatever its tier.
  topo = srv_->GetNetworkByID(L, "");
  ASSERT_TRUE(topo);
  // C is now a display network itself, so Bd, F and U are folded into it and nC appears in its
  // list.
  EXPECT_THAT(Keys(topo->networks), UnorderedElementsAre(C, Bd2));
  EXPECT_THAT(topo->nodeLists[C], UnorderedElementsAre(nC, nBd, nF, nU));
}

}  // namespace
}  // namespace zerra::server
