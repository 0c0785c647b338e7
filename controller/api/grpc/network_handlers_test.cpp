// The network tree handlers over the real core and the IAM stand-in: every row in
// process, over gRPC and, where the operation has a route, over REST. Stored
// effects are read from the store and again after a restart.
#include <httplib.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/printf.h"
#include "controller/api/restful/instance.h"
#include "controller/server/dispatch_test_util.h"
#include "service-api/common/types.h"
#include "testing/fixture/handlers.h"
#include "testing/fixture/http_loopback.h"
#include "testing/fixture/tempdir.h"

namespace zerra::grpcapi {
namespace {

using server::test::ErrorParts;
using server::test::PartsOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using zerra::testing::ExpectRows;
using zerra::testing::HandlerFixture;
using zerra::testing::HandlerRow;
using zerra::testing::HandlerSeed;
using zerra::testing::SeedNetwork;
using zerra::testing::SeedNode;
using zerra::testing::Via;
using Reply = Result<std::unique_ptr<google::protobuf::Message>>;

// Flattens a reply for comparison: success becomes an empty ErrorParts, so one EXPECT_EQ against
// ErrorParts{} checks success and a failure prints its code, parameters and reason.
ErrorParts Outcome(const Reply& r) {
  return r ? ErrorParts{} : PartsOf(r.error());
}

// The reason is part of the comparison and empty here, so a denial that carries a reason, such as
// the supervisor ones below, does not equal this and is spelled out in its row.
const ErrorParts kDenied{"shared.auth.permission_denied", {}, ""};

// Ties two nodes by ID alone, without interfaces. Both nodes must be in the seed under these IDs.
structs::Link SeedLink(std::string id, std::string from, std::string to) {
  return structs::Link{.ID = std::move(id),
                       .NodePair = {{{.NodeID = std::move(from)}, {.NodeID = std::move(to)}}}};
}

// Roots B and A, stored in that order; A1 below A. Node a in A, a1 in A1, b in B;
// link L1 joins a and a1. "manager" manages A, "viewer" views A.
HandlerSeed NetworkSeed() {
  // B goes in before A on purpose: tests expect the roots as B, A, which an order sorted by ID
  // would not give.
  auto b = SeedNetwork("B", "", "B");
  b.SubNodes = {"b"};
  auto a = SeedNetwork("A", "", "A");
  a.NetworkTiers = {"core", "edge"};
  a.Location = structs::Location{.Tier = "country"};
  // The tree is written in both directions by hand: A lists A1 here and A1 names A as its parent
  // below. The same holds for SubNodes and the seeded nodes, so a new network or node needs both
  // entries.
  a.SubNetworks = {"A1"};
  a.SubNodes = {"a"};
  auto a1 = SeedNetwork("A1", "A", "A");
  a1.Tiers = {"edge"};
  a1.Location = structs::Location{.Tier = "city", .Address = "Main St 1"};
  a1.SubNodes = {"a1"};
  HandlerSeed seed;
  seed.networks = {b, a, a1};
  seed.nodes = {SeedNode("a", "A", "A"), SeedNode("a1", "A1", "A"), SeedNode("b", "B", "B")};
  // Just the callers come from the standard seed, so the names used in the tests ("manager",
  // "viewer", "outsider", "admin") are defined there, while networks and nodes are the ones above.
  seed.callers = zerra::testing::StandardSeed().callers;
  return seed;
}

// The smallest depth the configuration allows; rights reach down through it.
constexpr int kTreeDepth = 8;

// A started fixture over NetworkSeed with link L1.
Err StartSeeded(HandlerFixture& fx) {
  // Goes in ahead of Seed and Start, so that both already work with this depth.
  fx.core.conf.Network.MaxTreeDepth = kTreeDepth;
  // The link is given to Seed apart from NetworkSeed, which holds networks, nodes and callers. A
  // failing Seed ends here and the fixture is not started.
  if (Err e = fx.core.Seed(std::vector<structs::Link>{SeedLink("L1", "a", "a1")})) return e;
  return fx.Start();
}

// Reads the collection of T straight from the store, past the handlers and the live tree, keyed
// and therefore sorted by ID. A collection that cannot be opened or listed comes back as an empty
// map, not as a test failure.
template <class T>
std::map<std::string, T> Stored(HandlerFixture& fx) {
  std::map<std::string, T> out;
  auto coll = fx.core.Collection<T>();
  if (!coll) return out;
  auto all = (*coll)->ListAllRecord();
  if (!all) return out;
  // The key is copied from the ID before the record is moved, because a pair builds its first
  // member before its second.
  for (auto& record : *all) out.emplace(record.ID, std::move(record));
  return out;
}

// The IDs come out in ascending order, the map's own order.
template <class T>
std::vector<std::string> IDsOf(const std::map<std::string, T>& records) {
  std::vector<std::string> ids;
  for (const auto& [id, record] : records) ids.push_back(id);
  return ids;
}

// A stored network by name.
std::optional<structs::Network> StoredNamed(HandlerFixture& fx, const std::string& name) {
  // Names are not keys: if two networks share one, the first by ID wins. The network is returned
  // as a copy, since the map is a temporary that ends with this function.
  for (auto& [id, n] : Stored<structs::Network>(fx))
    if (n.Name == name) return n;
  return std::nullopt;
}

// GoogleTest builds a new fixture object for each test, so each starts from the untouched seed.
// Within one test the paths share a single core, which is why tests that change the tree number
// their names or reset A1 per path.
class NetworkHandlers : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a core that did not start.
  void SetUp() override {
    Err e = StartSeeded(fx_);
    ASSERT_FALSE(e) << e.Message();
  }

  // Takes the request as a built message, for tests that need control over which fields are
  // present; the overload below takes it as JSON text.
  Reply Run(Via via, std::string_view caller, std::string_view op, const google::protobuf::Message& req) {
    return fx_.Run(via, caller, op, req);
  }
  Reply Run(Via via, std::string_view caller, std::string_view op, std::string_view json) {
    return fx_.Run(via, caller, op, json);
  }
  // Copies the generic reply into the concrete type, which must be the type the operation answers
  // with. An error turns into a default message, so check the result first or assert a size before
  // indexing into it.
  template <class Reply>
  Reply As(const Result<std::unique_ptr<google::protobuf::Message>>& r) {
    Reply out;
    if (r) out.CopyFrom(**r);
    return out;
  }

  HandlerFixture fx_{NetworkSeed()};
};

// Refusals and errors, which leave the tree as it was.
TEST_F(NetworkHandlers, RefusalsAndErrorsOnEveryPath) {
  const ErrorParts unauthenticated{"shared.auth.unauthenticated", {}, "cannot find the token"};
  // A row is the caller, the operation, the request as JSON and the expected error. As no row may
  // change the tree, the rows share one core and do not depend on their order.
  std::vector<HandlerRow> rows = {
      // A root is the controller-wide access's only: refused before the empty name is seen.
      {"manager",
       "CreateNetwork",
       R"({"parent_network_id": "", "name": ""})",
       {"zerra.network.not_found", {{"id", ""}}, ""}},
      {"viewer", "CreateNetwork", R"({"parent_network_id": "A", "name": "x"})", kDenied},
      {"outsider", "CreateNetwork", R"({"parent_network_id": "A1", "name": "x"})", kDenied},
      {"manager", "CreateNetwork", R"({"parent_network_id": "B", "name": "x"})", kDenied},
      {"viewer", "UpdateNetwork", R"({"network_id": "A1", "name": "x"})", kDenied},
      {"manager",
       "UpdateNetwork",
       R"({"network_id": "A1", "name": ""})",
       {"shared.request.required_field_missing", {{"field", "name"}}, ""}},
      {"viewer", "DeleteNetwork", R"({"network_id": "A1"})", kDenied},
      {"manager", "DeleteNetwork", R"({"network_id": "B"})", kDenied},
      {"outsider", "DisplayNetworks", R"({"network_id": "A"})", kDenied},
      {"outsider", "GetNetworkAvailableTiers", R"({"network_id": "A1"})", kDenied},
      // A missing network is not found whatever the caller's rights.
      {"manager",
       "DisplayNetworks",
       R"({"network_id": "nowhere"})",
       {"zerra.network.not_found", {{"id", "nowhere"}}, ""}},
      {"admin",
       "DisplayNetworks",
       R"({"network_id": "nowhere"})",
       {"zerra.network.not_found", {{"id", "nowhere"}}, ""}},
      {"viewer",
       "ImportTopoFromFile",
       R"({})",
       {"shared.auth.permission_denied", {}, "caller [viewer] is not supervisor"}},
      {"viewer",
       "ExportTopoFile",
       R"({"network_id": "A"})",
       {"shared.auth.permission_denied", {}, "caller [viewer] is not supervisor"}},
      {"admin",
       "ExportTopoFile",
       R"({"network_id": "A1"})",
       {"shared.request.param_invalid", {{"id", "A1"}}, "can only export root network"}},
  };
  // An empty request is enough here: the missing token has to be answered before the content is
  // looked at. For a caller with a token an empty name or parent would give another error.
  for (const char* op : {"ListAvailableNetworks", "DisplayNetworks", "GetNetworkTopo",
                         "GetNetworkAvailableTiers", "CreateNetwork", "UpdateNetwork", "DeleteNetwork"})
    rows.push_back({"nobody", op, "{}", unauthenticated});

  // Whole records are compared, not just IDs, so a refused update that had already written a field
  // would show as well.
  const auto networksBefore = Stored<structs::Network>(fx_);
  ExpectRows(fx_, rows);
  EXPECT_EQ(Stored<structs::Network>(fx_), networksBefore);
  // The lines above look at the store; this one checks that the running core still has its roots,
  // in their order.
  EXPECT_THAT(*fx_.srv().Roots(), ElementsAre("B", "A"));
}

TEST_F(NetworkHandlers, CreateNetworkStoresUnderTheParentAndKeepsAZeroLocation) {
  // Counts the paths, so that each one creates its own "sub-N" and "root-N" and the checks below
  // know how many to look for.
  int i = 0;
  for (Via via : HandlerFixture::PathsOf("CreateNetwork")) {
    SCOPED_TRACE(NameOf(via));
    pb::Network::Create sub;
    sub.set_parent_network_id("A");
    sub.set_name("sub-" + std::to_string(i));
    sub.set_description("made by the manager");
    sub.add_network_tiers("edge");
    EXPECT_EQ(Outcome(Run(via, "manager", "CreateNetwork", sub)), ErrorParts{});
    pb::Network::Create root;
    root.set_name("root-" + std::to_string(i));
    // Touching the field sets its presence without any value. It has to be stored as a location
    // with coordinates 0, 0, 0, whereas the sub-network, which never sets the field, must have no
    // location.
    root.mutable_location();  // present with every value empty
    EXPECT_EQ(Outcome(Run(via, "admin", "CreateNetwork", root)), ErrorParts{});
    i++;
  }

  // The same checks run twice: first on the core that made the networks, then on one that loaded
  // them from the store.
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    std::vector<std::string> subs;
    for (int k = 0; k < i; k++) {
      auto sub = StoredNamed(fx_, "sub-" + std::to_string(k));
      ASSERT_TRUE(sub);
      EXPECT_EQ(sub->ParentID, "A");
      EXPECT_EQ(sub->RootID, "A");
      EXPECT_EQ(sub->Description, "made by the manager");
      EXPECT_THAT(sub->Tiers, ElementsAre("edge"));
      EXPECT_EQ(sub->Location, std::nullopt);
      // The server chooses the IDs, so they are collected by name in order of creation for the
      // comparison with A's list.
      subs.push_back(sub->ID);
      auto root = StoredNamed(fx_, "root-" + std::to_string(k));
      ASSERT_TRUE(root);
      EXPECT_EQ(root->ParentID, "");
      EXPECT_EQ(root->Location, (structs::Location{.Coordinates = structs::Coordinates{0, 0, 0}}));
      auto live = fx_.srv().getNetworkByID(root->ID);
      ASSERT_TRUE(live);
      EXPECT_EQ(live->Location, root->Location);
    }
    // A1 was seeded and comes first, the new networks follow as they were made: after two paths
    // the list is A1, sub-0's ID, sub-1's ID.
    subs.insert(subs.begin(), "A1");
    EXPECT_EQ(Stored<structs::Network>(fx_).at("A").SubNetworks, subs);
    EXPECT_EQ(fx_.srv().getNetworkByID("A")->SubNetworks, subs);
    // Restarts at the end of the first round only, which makes the second round the one after the
    // restart.
    if (!restarted) ASSERT_FALSE(fx_.Restart());
  }
}

// An update replaces the whole set of values: a field left out of the request is cleared, not
// kept. The request carries an ID and a name, so description, tiers and location must all end up
// empty.
TEST_F(NetworkHandlers, UpdateNetworkWritesEveryValueAsItComes) {
  int i = 0;
  for (Via via : HandlerFixture::PathsOf("UpdateNetwork")) {
    SCOPED_TRACE(NameOf(via));
    // A1 located and tiered again before each path.
    ASSERT_FALSE(fx_.srv().UpdateNetwork("A1", "name-A1", "desc", {"edge"},
                                         structs::Location{.Tier = "city", .Address = "Main St 1"}));
    // A new message for each path, with nothing but ID and name. The description "desc", the tier
    // and the location just written give the update something to clear.
    pb::Network::Update req;
    req.set_network_id("A1");
    req.set_name("renamed-" + std::to_string(i++));
    EXPECT_EQ(Outcome(Run(via, "manager", "UpdateNetwork", req)), ErrorParts{});
    // Held by value because Stored returns a temporary map; a reference from at() would dangle
    // after this line.
    const structs::Network stored = Stored<structs::Network>(fx_).at("A1");
    EXPECT_EQ(stored.Name, req.name());
    EXPECT_EQ(stored.Description, "");
    EXPECT_THAT(stored.Tiers, IsEmpty());
    EXPECT_EQ(stored.Location, std::nullopt);
  }
  // One restart after the loop is enough, as each path overwrote A1 and just the last result can
  // be loaded.
  ASSERT_FALSE(fx_.Restart());
  auto live = fx_.srv().getNetworkByID("A1");
  ASSERT_TRUE(live);
  // The counter was raised after its last use, so the last name is one below it: after two paths i
  // is 2 and the name "renamed-1".
  EXPECT_EQ(live->Name, "renamed-" + std::to_string(i - 1));
  EXPECT_THAT(live->Tiers, IsEmpty());
  EXPECT_EQ(live->Location, std::nullopt);
}

// Each path deletes A1 on a core of its own.
TEST(NetworkHandlersDelete, DeleteTakesTheSubtreeWithItsNodesAndLinks) {
  for (Via via : HandlerFixture::PathsOf("DeleteNetwork")) {
    SCOPED_TRACE(NameOf(via));
    HandlerFixture fx(NetworkSeed());
    Err started = StartSeeded(fx);
    ASSERT_FALSE(started) << started.Message();
    pb::Network_Id req;
    req.set_network_id("A1");
    // The viewer tries the same request first. The link must still be there afterwards, so the
    // removal seen below is the manager's doing.
    EXPECT_EQ(Outcome(fx.Run(via, "viewer", "DeleteNetwork", req)), kDenied);
    EXPECT_THAT(IDsOf(Stored<structs::Link>(fx)), ElementsAre("L1"));
    EXPECT_EQ(Outcome(fx.Run(via, "manager", "DeleteNetwork", req)), ErrorParts{});
    for (bool restarted : {false, true}) {
      EXPECT_THAT(IDsOf(Stored<structs::Network>(fx)), UnorderedElementsAre("A", "B"));
      EXPECT_THAT(IDsOf(Stored<structs::Node>(fx)), UnorderedElementsAre("a", "b"));
      // L1 joins a, which stays, with a1, which goes: a link is removed as soon as one of its ends
      // lies in the deleted subtree.
      EXPECT_THAT(Stored<structs::Link>(fx), IsEmpty());
      // The parent has to drop the deleted child from its list too, or A would name a network that
      // no longer exists.
      EXPECT_THAT(fx.srv().getNetworkByID("A")->SubNetworks, IsEmpty());
      EXPECT_FALSE(fx.srv().getNetworkByID("A1"));
      EXPECT_FALSE(fx.srv().getNodeByID("a1"));
      if (!restarted) ASSERT_FALSE(fx.Restart());
    }
  }
}

// A display answer reduced to IDs, so that a whole view is compared in one EXPECT_EQ. Nodes and
// tiers keep the answer's order and count in the comparison; links are normalised by ShownOf.
struct Shown {
  std::map<std::string, std::vector<std::string>> networks;  // display network -> its node IDs
  std::vector<std::string> nodes, links, tiers;
  friend bool operator==(const Shown&, const Shown&) = default;
  // GoogleTest finds this operator and prints both views in words when they differ.
  friend std::ostream& operator<<(std::ostream& os, const Shown& s) {
    os << "networks {";
    for (const auto& [id, nodes] : s.networks) os << id << ": " << ::testing::PrintToString(nodes) << " ";
    return os << "} nodes " << ::testing::PrintToString(s.nodes) << " links "
              << ::testing::PrintToString(s.links) << " tiers " << ::testing::PrintToString(s.tiers);
  }
};

Shown ShownOf(const pb::Network::Display& d) {
  Shown s;
  for (const auto& n : d.networks()) {
    // Indexing creates the entry even when the network has no nodes, so an empty network still
    // counts as shown.
    auto& nodes = s.networks[n.network_id()];
    for (const auto& node : n.nodes()) nodes.push_back(node.node_id());
  }
  for (const auto& node : d.nodes()) s.nodes.push_back(node.node_id());
  for (const auto& l : d.links()) {
    // Puts the smaller ID first, which drops the link's direction: a to A1 and A1 to a both become
    // "A1-a", since capitals sort before small letters. The two references point into the message,
    // which outlives them.
    auto [lo, hi] = std::minmax(l.from_id(), l.to_id());
    s.links.push_back(lo + "-" + hi);
  }
  // The order of links is not compared, but their number is: a link shown twice stays in the list
  // twice.
  std::sort(s.links.begin(), s.links.end());
  s.tiers.assign(d.location_tiers().begin(), d.location_tiers().end());
  return s;
}

// The paths of DisplayNetworks serve for the other views as well. Nothing here writes, so all
// paths read the same seeded tree.
TEST_F(NetworkHandlers, ViewsOfTheTree) {
  // Without a cut A1 stands for its subtree (a's link to a1 shows once to A1 and
  // once between the nodes); at "building" A1, a city, is above the cut, so its
  // node shows beside a.
  const Shown whole{
      .networks = {{"A1", {"a1"}}}, .nodes = {"a"}, .links = {"A1-a", "a-a1"}, .tiers = {"city", "country"}};
  const Shown cut{.networks = {}, .nodes = {"a", "a1"}, .links = {"a-a1"}, .tiers = {"city", "country"}};
  for (Via via : HandlerFixture::PathsOf("DisplayNetworks")) {
    SCOPED_TRACE(NameOf(via));
    pb::Network::GetReq req;
    req.set_network_id("A");
    auto shown = Run(via, "viewer", "DisplayNetworks", req);
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(ShownOf(As<pb::Network::Display>(shown)), whole);
    // The request is reused, so it still asks for A and differs from the first one in the tier
    // alone.
    req.set_location_tier("building");
    shown = Run(via, "viewer", "DisplayNetworks", req);
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(ShownOf(As<pb::Network::Display>(shown)), cut);

    // With no network named, the answer has no network tiers but still the full list of location
    // tiers.
    auto tiers = Run(via, "admin", "GetNetworkAvailableTiers", pb::Network_Id());
    ASSERT_TRUE(tiers) << tiers.error().Message();
    EXPECT_THAT(As<pb::Network::Tiers>(tiers).network_tiers(), IsEmpty());
    EXPECT_THAT(As<pb::Network::Tiers>(tiers).location_tiers(), ElementsAreArray(commonapi::LocationTiers));
    // The comparison above follows the constant wherever it goes; these two literals pin its first
    // and its twelfth entry.
    EXPECT_EQ(As<pb::Network::Tiers>(tiers).location_tiers(0), "world");
    EXPECT_EQ(As<pb::Network::Tiers>(tiers).location_tiers(11), "unit");

    // Nobody's rights are no error, only nothing to see.
    for (const char* op : {"GetNetworkTopo", "ListAvailableNetworks"}) {
      auto none = Run(via, "outsider", op, pb::Empty());
      ASSERT_TRUE(none) << op << ": " << none.error().Message();
      // A size of zero means that no field is set, which checks both operations without casting to
      // their different reply types.
      EXPECT_EQ((*none)->ByteSizeLong(), 0u) << op;
    }

    auto mine = As<pb::Network::TopoLists>(Run(via, "manager", "GetNetworkTopo", pb::Empty()));
    // B is missing because the manager's rights cover A and what lies below it. The sizes are
    // asserted before each index, as reading past the end of a repeated field is undefined.
    ASSERT_EQ(mine.networks_size(), 1);
    const pb::Network& a = mine.networks(0);
    EXPECT_EQ(a.network_id(), "A");
    ASSERT_EQ(a.subnets_size(), 1);
    EXPECT_EQ(a.subnets(0).network_id(), "A1");
    ASSERT_EQ(a.nodes_size(), 1);
    EXPECT_EQ(a.nodes(0).node_id(), "a");
    ASSERT_EQ(a.subnets(0).nodes_size(), 1);
    EXPECT_EQ(a.subnets(0).nodes(0).node_id(), "a1");

    auto all = As<pb::Network::TopoLists>(Run(via, "admin", "GetNetworkTopo", pb::Empty()));
    std::vector<std::string> roots;
    for (const auto& n : all.networks()) roots.push_back(n.network_id());
    EXPECT_THAT(roots, ElementsAre("B", "A")) << "the controller's order";

    auto available = As<pb::Network::List>(Run(via, "viewer", "ListAvailableNetworks", pb::Empty()));
    ASSERT_EQ(available.networks_size(), 1);
    EXPECT_EQ(available.networks(0).network_id(), "A");
    ASSERT_EQ(available.networks(0).subnets_size(), 1);
    EXPECT_EQ(available.networks(0).subnets(0).network_id(), "A1");
  }
}

TEST_F(NetworkHandlers, ImportRefusesWhatDoesNotDecodeAndTakesAnEmptyFile) {
  // Nested aliases that grow tenfold per level: a0 holds 10 items, a1 stands for 100 and a7 for
  // 100,000,000, from a text of under 500 bytes. The import has to refuse it instead of expanding
  // it.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 7; level++)
    bomb += Sprintf("a%d: &a%d [", level, level) + [&] {
      std::string items;
      // Writes the list of ten aliases to the level below, with a comma before each but the first:
      // "*a0, *a0, ..." for level 1.
      for (int k = 0; k < 10; k++) items += Sprintf("%s*a%d", k ? ", " : "", level - 1);
      return items;
    }() + "]\n";
  // Broken syntax, a repeated key and the alias text share this one answer, which names the field
  // and not the cause.
  const ErrorParts invalid{
      "shared.request.param_invalid", {{"field", "raw_data"}}, "topo files format invalid"};
  const auto before = Stored<structs::Network>(fx_);
  for (Via via : HandlerFixture::PathsOf("ImportTopoFromFile"))
    for (const auto& [text, want] : std::vector<std::pair<std::string, ErrorParts>>{
             {"networks: [unclosed\n", invalid},
             {"networks: []\nnetworks: []\n", invalid},
             {bomb, invalid},
             {"", {}},
         }) {
      // Cut to 40 characters so that the long alias text does not flood the trace.
      SCOPED_TRACE(std::string(NameOf(via)) + ": " + text.substr(0, 40));
      pb::NetworkTopo req;
      req.set_raw_data(text);
      EXPECT_EQ(Outcome(Run(via, "admin", "ImportTopoFromFile", req)), want);
    }
  // Covers the accepted empty file as well: it succeeds but adds and removes nothing.
  EXPECT_EQ(Stored<structs::Network>(fx_), before);
  EXPECT_THAT(*fx_.srv().Roots(), ElementsAre("B", "A"));
}

// Two roots with nodes, IPMI records and links, imported over gRPC, shown over
// REST, exported and imported again into a fresh store through the topology-file
// routes.
const char* const kFile = R"(
network-tiers: [core, edge]
networks:
  - name: East
    tiers: [core]
    nodes: [e1]
    networks:
      - name: East-Edge
        tiers: [edge]
        nodes: [e2]
  - name: West
    nodes: [w1]
nodes:
  e1:
    type: router
    interfaces: {eth0: {ip: 10.0.0.1}}
    ipmi: {ip: 10.9.0.1, username: root, key: ipmi-secret}
  e2:
    type: server
    interfaces: {eth0: {ip: 10.0.0.2}}
    ipmi: {ip: 10.9.0.2, username: admin, key: other-secret}
  w1: {type: server}
links:
  - from: {node: e1, interface: eth0}
    to: {node: e2, interface: eth0}
    bandwidth: 1000
    desc: uplink
)";

// Finds the network by name, because the import gives out IDs the test cannot know. An empty
// string means there is none; whether the network really is a root is not checked.
std::string RootID(HandlerFixture& fx, const std::string& name) {
  auto n = StoredNamed(fx, name);
  return n ? n->ID : "";
}

TEST(NetworkHandlersEndToEnd, ExportedFileImportsIntoAFreshStore) {
  // The first store already holds A and B, so the import has to add East and West beside existing
  // roots.
  HandlerFixture first(NetworkSeed());
  Err started = StartSeeded(first);
  ASSERT_FALSE(started) << started.Message();
  pb::NetworkTopo file;
  file.set_raw_data(kFile);
  auto imported = first.Run(Via::kGrpc, "admin", "ImportTopoFromFile", file);
  ASSERT_TRUE(imported) << imported.error().Message();

  const std::string east = RootID(first, "East"), west = RootID(first, "West");
  ASSERT_FALSE(east.empty() || west.empty());
  auto topo = first.Run(Via::kRest, "admin", "GetNetworkTopo", pb::Empty());
  ASSERT_TRUE(topo) << topo.error().Message();
  pb::Network::TopoLists lists;
  lists.CopyFrom(**topo);
  // The pointers lead into lists, which must stay alive and unchanged while the map is used.
  // Looking up by ID passes over the seeded roots in the same answer.
  std::map<std::string, const pb::Network*> byID;
  for (const auto& n : lists.networks()) byID[n.network_id()] = &n;
  // Has to come before the lookups with [], which would insert a null pointer for a missing ID.
  ASSERT_TRUE(byID.contains(east) && byID.contains(west));
  const pb::Network& eastTree = *byID[east];
  EXPECT_EQ(eastTree.name(), "East");
  ASSERT_EQ(eastTree.subnets_size(), 1);
  EXPECT_EQ(eastTree.subnets(0).name(), "East-Edge");
  ASSERT_EQ(eastTree.nodes_size(), 1);
  EXPECT_EQ(eastTree.nodes(0).name(), "e1");
  ASSERT_EQ(eastTree.subnets(0).nodes_size(), 1);
  EXPECT_EQ(eastTree.subnets(0).nodes(0).name(), "e2");
  ASSERT_EQ(byID[west]->nodes_size(), 1);
  EXPECT_EQ(byID[west]->nodes(0).name(), "w1");

  pb::Network_Id which;
  which.set_network_id(east);
  auto exported = first.Run(Via::kGrpc, "admin", "ExportTopoFile", which);
  ASSERT_TRUE(exported) << exported.error().Message();
  // The reply is held as the base message type; the cast relies on ExportTopoFile answering with a
  // NetworkTopo. The text is copied, as it is compared again at the end.
  const std::string yaml = static_cast<pb::NetworkTopo&>(**exported).raw_data();
  EXPECT_THAT(yaml, ::testing::HasSubstr("ipmi-secret")) << "IPMI keys travel as stored";

  // A fresh store, reached through the HTTP server's topology-file routes.
  HandlerSeed empty;
  empty.callers = {{.name = "admin", .admin = true}};
  HandlerFixture second(empty);
  // Set by hand because StartSeeded does not fit here: it would also seed L1, whose nodes this
  // store does not have.
  second.core.conf.Network.MaxTreeDepth = kTreeDepth;
  started = second.Start();
  ASSERT_FALSE(started) << started.Message();
  zerra::testing::TempDir web("zerra-web");
  // A shared pointer with an empty owner: it points at the fixture's handlers but never deletes
  // them. The fixture therefore has to outlive the instance and the HTTP server, which being
  // declared before them ensures.
  auto handlers = std::shared_ptr<managementServer>(std::shared_ptr<void>(), &second.handlers());
  auto inst = restful::NewInstance(handlers, controller::config::Web{}, {.webRoot = web.path()});
  ASSERT_TRUE(inst) << inst.error().Message();
  zerra::testing::LoopbackHttp http((*inst)->router());
  ASSERT_NE(http.port(), 0);
  {
    // The inner block ends the client, and with it its connection, before the server is torn down.
    httplib::Client client("127.0.0.1", http.port());
    const httplib::Headers auth = {{"X-Auth-Token", second.Token("admin")}};
    auto posted = client.Post("/api/v1/network/topo/file", auth, json::Value{{"networkTopo", yaml}}.dump(),
                              "application/json");
    // The result is empty when no response arrived at all, so this must precede any access to the
    // status or body.
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    // Status 200 alone does not mean success; the body's errCode has to be empty. The default "?"
    // makes a body without that field fail too.
    EXPECT_EQ(json::Parse(posted->body)->value("errCode", "?"), "") << posted->body;

    const std::string again = RootID(second, "East");
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again, east) << "new IDs";
    // Just East was exported, so the other root of the original file must not turn up here.
    EXPECT_FALSE(StoredNamed(second, "West"));
    auto got = client.Get("/api/v1/network/topo/file?networkId=" + again, auth);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    // The same tree, nodes with their IPMI records, and links.
    EXPECT_EQ(got->body, yaml);
  }
  // Like the networks, the nodes must get new IDs on import: none of them may be known to the
  // first core.
  for (const auto& [id, node] : Stored<structs::Node>(second))
    EXPECT_FALSE(first.srv().getNodeByID(id)) << id;
  // The single link is e1 to e2 inside East. It too must carry an ID the first store does not
  // have.
  auto links = Stored<structs::Link>(second);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_FALSE(Stored<structs::Link>(first).contains(links.begin()->first));
}

}  // namespace
}  // namespace zerra::grpcapi
