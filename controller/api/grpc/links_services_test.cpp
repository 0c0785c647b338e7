// The link, service-list, statistics and metrics handlers over the real core,
// each row in process, over gRPC and over REST.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/api/restful/gateway/mount_fixture.h"
#include "controller/server/dispatch_test_util.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/handlers.h"

namespace zerra::grpcapi {
namespace {

using server::test::ErrorParts;
using server::test::PartsOf;
using ::testing::ElementsAre;
using testing::ExpectRows;
using testing::HandlerFixture;
using testing::HandlerRow;
using testing::HandlerSeed;
using ::testing::IsEmpty;
using testing::NameOf;
using ::testing::UnorderedElementsAre;
using testing::Via;

// A plug-in that answers its metrics with the network it was asked for.
class MetricsPlugin : public capi::ZERRAServiceController {
 public:
  void Finish() override {}
  // Echoes its argument under "asked", which lets a test prove that the network ID of the request
  // travelled through handler and core to the plug-in. "up" is a fixed second entry.
  Result<std::map<std::string, std::string>> GetMetrics(const std::string& networkID) override {
    return std::map<std::string, std::string>{{"asked", networkID}, {"up", "3"}};
  }
  Err HandleMessageFromNode(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  // An empty Err means success, so the core can bring this plug-in up without it doing anything.
  Err Init(std::shared_ptr<capi::ZERRAController>) override { return {}; }
  Err Start(const std::string&) override { return {}; }
  std::shared_ptr<capi::StaticResource> StaticResource() override { return nullptr; }
  Err Stop() override { return {}; }
};

// Takes the node by value and returns it, so the seed can move nodes through it. emplace() has to
// come first, since the lines after it dereference TopoInfo.
structs::Node WithInterfaces(structs::Node n) {
  n.TopoInfo.emplace();
  n.TopoInfo->Interfaces["eth0"] = {.Ip = "10.0.0.1"};
  n.TopoInfo->Interfaces["eth1"] = {.Ip = "10.0.0.2"};
  return n;
}

// The first end always gets "eth0" and the second "eth1", both of which WithInterfaces defines. A
// test can therefore tell the direction of a seeded link from its interface names.
structs::Link SeedLink(std::string id, std::string from, std::string to) {
  return {.ID = std::move(id),
          .Description = "seeded",
          .Bandwidth = 1000,
          .NodePair = {{{std::move(from), "eth0"}, {std::move(to), "eth1"}}}};
}

// The standard seed with interfaces on every node, "alpha" on a1 and a2 and the
// unloaded "ghost" on a1, an empty network E, and "manager_b" with "manage" on B.
HandlerSeed LinkSeed() {
  // Starts from the shared seed and changes it in steps whose order matters: network E is added
  // before the child lists are built, or its parent R would not list it.
  HandlerSeed seed = testing::StandardSeed();
  seed.networks.push_back(testing::SeedNetwork("E", "R", "R"));
  for (auto& n : seed.nodes) n = WithInterfaces(std::move(n));
  // Services are cleared on all nodes before two nodes get theirs, so the counts in the tests
  // depend only on the lines below.
  for (auto& n : seed.nodes) n.Services.clear();
  // The index stands for the node: position 0 has to be a1 and position 1 a2. Reordering the
  // standard seed would move these services to other nodes.
  seed.nodes[0].Services = {{"alpha", {}}, {"ghost", {}}};
  seed.nodes[1].Services = {{"alpha", {}}};
  seed.callers.push_back({.name = "manager_b", .rules = {{"B", "manage"}}});
  // The tree walks go down the stored child lists.
  for (auto& net : seed.networks) {
    // Each network receives its direct children only, those whose ParentID is its own ID; deeper
    // levels follow from the children's own lists.
    for (const auto& sub : seed.networks)
      if (sub.ParentID == net.ID) net.SubNetworks.push_back(sub.ID);
    for (const auto& node : seed.nodes)
      if (node.NetworkID == net.ID) net.SubNodes.push_back(node.ID);
  }
  return seed;
}

ErrorParts Outcome(const Result<std::unique_ptr<google::protobuf::Message>>& r) {
  return r ? ErrorParts{} : PartsOf(r.error());
}

// The complete expected refusal: the code, no parameters and an empty reason. A refusal that
// carried further detail would not compare equal to it.
const ErrorParts kDenied{"shared.auth.permission_denied", {}, ""};

// One fixture serves the whole suite, so what a test changes is seen by the next ones. Tests run
// in the order written unless shuffled: the first two name L1 by its ID, and the third replaces it
// by a link with another ID. A test that adds a link has to remove it again, because later ones
// count two links in total.
class LinkStatsHandlers : public ::testing::Test {
 protected:
  // The plug-in and the links are put in before Start(). Start() runs only if seeding gave no
  // error, so start_ holds the first failure of the two.
  static void SetUpTestSuite() {
    fx_ = new HandlerFixture(LinkSeed());
    fx_->core.AddService("metrics", std::make_shared<MetricsPlugin>());
    start_ =
        fx_->core.Seed(std::vector<structs::Link>{SeedLink("L1", "a1", "a2"), SeedLink("L2", "a2", "b1")});
    if (!start_) start_ = fx_->Start();
  }
  // The pointer is reset as well, so a later run of the suite in the same process does not start
  // from a dangling one.
  static void TearDownTestSuite() {
    delete fx_;
    fx_ = nullptr;
  }
  // A failed suite setup is reported here, once for each test. A fatal failure in SetUp keeps the
  // test body from running against a half-built fixture.
  void SetUp() override { ASSERT_FALSE(start_) << start_.Message(); }

  // The links of a node as the admin reads them in process: ID -> description.
  static std::map<std::string, pb::Link> Links(const std::string& node) {
    pb::Node::Id req;
    req.set_node_id(node);
    std::map<std::string, pb::Link> out;
    auto list = fx_->Call<pb::Link::List>(Via::kInProcess, "admin", "GetLinksOfNode", req);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a failure the map comes back empty, and a caller using at() on it gets an exception.
    EXPECT_TRUE(list) << list.error().Message();
    if (list)
      for (const auto& l : list->links()) out[l.link_id()] = l;
    return out;
  }

  static inline HandlerFixture* fx_ = nullptr;
  // A default Err holds no error, so the value means success until setup stores something else.
  static inline Err start_;
};

// Each row gives the caller, the operation, the request as JSON and the exact error expected.
// Neighbouring rows differ in one thing, such as the caller or the node, to show which check
// answers: for the missing node "zz" the outsider gets an empty reason and the admin gets a reason
// text.
TEST_F(LinkStatsHandlers, RefusalsAndErrorsComeBackUnchanged) {
  // L9 is not in the seed. The manager is told that it is missing and not that permission is
  // denied.
  const ErrorParts linkMissing{"zerra.link.not_found", {{"id", "L9"}}, ""};
  ExpectRows(*fx_, {
                       {"outsider", "GetLinksOfNode", R"({"node_id": "a2"})", kDenied},
                       {"outsider",
                        "GetLinksOfNode",
                        R"({"node_id": "zz"})",
                        {"zerra.node.not_found", {{"id", "zz"}}, ""}},
                       {"admin",
                        "GetLinksOfNode",
                        R"({"node_id": "zz"})",
                        {"zerra.node.not_found", {{"id", "zz"}}, "node zz not found"}},
                       // The check on the near end refuses before the far end is looked at.
                       {"manager", "CreateLink", R"({"from_node_id": "a1", "to_node_id": "b1"})", kDenied},
                       {"manager", "CreateLink", R"({"from_node_id": "b1", "to_node_id": "zz"})", kDenied},
                       {"manager",
                        "CreateLink",
                        R"({"from_node_id": "a1", "to_node_id": "a1"})",
                        {"shared.request.param_invalid", {}, "node shall be different"}},
                       // A link between A and B: a right on one side is not enough to change it.
                       {"manager", "UpdateLink",
                        R"({"link_id": "L2", "from_node_id": "a2", "to_node_id": "b1"})", kDenied},
                       {"manager_b", "UpdateLink",
                        R"({"link_id": "L2", "from_node_id": "a2", "to_node_id": "b1"})", kDenied},
                       {"manager", "DeleteLink", R"({"link_id": "L2"})", kDenied},
                       {"manager_b", "DeleteLink", R"({"link_id": "L2"})", kDenied},
                       {"manager",
                        "UpdateLink",
                        R"({"link_id": "L1", "from_node_id": "a1", "to_node_id": "a3"})",
                        {"shared.request.param_invalid", {}, "links nodes cannot change"}},
                       {"manager", "DeleteLink", R"({"link_id": "L9"})", linkMissing},
                       {"",
                        "GetAllServices",
                        R"({"include_zerra": true})",
                        {"shared.auth.unauthenticated", {}, "cannot find the token"}},
                       {"outsider",
                        "GetServicesOfNodeGroup",
                        R"({"node_group_id": "G9"})",
                        {"shared.group.not_found", {{"id", "G9"}}, ""}},
                       {"outsider", "GetServicesOfNetwork", R"({"network_id": "A"})", kDenied},
                       {"viewer", "GetStatsOfNetwork", R"({"network_id": "B"})", kDenied},
                       {"viewer", "GetStatsOfNodes", R"({"network_id": "B"})", kDenied},
                       {"admin",
                        "GetStatsOfServices",
                        R"({"network_id": "A", "service_names": ["alpha", "ghost"]})",
                        {"shared.service.not_found", {{"service", "ghost"}}, ""}},
                       {"viewer",
                        "GetMetricsOfService",
                        R"({"network_id": "A"})",
                        {"shared.service.not_found", {{"service", ""}}, ""}},
                       {"viewer",
                        "GetMetricsOfService",
                        R"({"network_id": "A", "service_name": "alpha"})",
                        {"shared.service.not_found", {{"service", "alpha"}}, ""}},
                   });
  // Nothing above changed a link.
  EXPECT_THAT(Links("a2"), ::testing::SizeIs(2));
  // The refused updates and deletes of L2 would show here: at() throws if the link is gone, and a
  // changed description would differ. a3 is the node the refused update of L1 tried to move an end
  // to, so it must still have no link.
  EXPECT_EQ(Links("b1").at("L2").description(), "seeded");
  EXPECT_TRUE(Links("a3").empty());
}

TEST_F(LinkStatsHandlers, LinksOfANodeAreSortedAndKeepTheFullBandwidth) {
  for (Via via : HandlerFixture::PathsOf("GetLinksOfNode")) {
    SCOPED_TRACE(NameOf(via));
    pb::Node::Id req;
    req.set_node_id("a2");
    auto list = fx_->Call<pb::Link::List>(via, "viewer", "GetLinksOfNode", req);
    ASSERT_TRUE(list) << list.error().Message();
    // a2 is the second end of L1 and the first end of L2, so both must be found, whichever side
    // the node is on. The two lines that follow fix their order by ID.
    ASSERT_EQ(list->links_size(), 2);
    EXPECT_EQ(list->links(0).link_id(), "L1");
    EXPECT_EQ(list->links(1).link_id(), "L2");
    EXPECT_EQ(list->links(1).to_interface(), "eth1");
  }

  // The largest unsigned value is stored as the signed -1 and read back whole.
  pb::Link::Create create;
  // The link goes to a3 because that node has none yet, so the lists below must hold exactly one
  // entry.
  create.set_from_node_id("a3");
  create.set_from_interface("eth0");
  create.set_to_node_id("b1");
  create.set_bandwidth(UINT64_MAX);
  ASSERT_TRUE(fx_->Call<pb::Empty>(Via::kRest, "admin", "CreateLink", create));
  // Reads the stored records as raw bytes, which shows how the number was written and not only
  // that the handlers convert it back consistently.
  auto stored = fx_->core.Stored<structs::Link>();
  ASSERT_TRUE(stored);
  // The length is spelled out because the text contains a zero byte, at which a plain C string
  // would end. It is 9 letters, the zero that ends the field name and 8 value bytes: 9 + 1 + 8 =
  // 18. With every value byte 0xFF, byte order plays no part.
  const std::string minusOne("bandwidth\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 18);  // BSON int64 -1
  EXPECT_THAT(*stored, ::testing::Contains(::testing::HasSubstr(minusOne)));
  for (Via via : HandlerFixture::PathsOf("GetLinksOfNode")) {
    pb::Node::Id req;
    req.set_node_id("a3");
    auto list = fx_->Call<pb::Link::List>(via, "admin", "GetLinksOfNode", req);
    ASSERT_TRUE(list) << NameOf(via) << ": " << list.error().Message();
    ASSERT_EQ(list->links_size(), 1) << NameOf(via);
    // Covers the way back: the stored -1 must turn into 18446744073709551615 again on each path,
    // not into a negative or clipped number.
    EXPECT_EQ(list->links(0).bandwidth(), UINT64_MAX) << NameOf(via);
  }
  // REST writes the unsigned 64 bits as their decimal text.
  gateway::Mount mount(std::make_shared<managementServer>(NewServerBackend(fx_->core.server)));
  // A plain HTTP client is used because the typed call parses the answer and would hide how the
  // number was written. The mount gets a second backend over the same core, so it sees the link
  // created above.
  httplib::Client http("127.0.0.1", mount.port());
  auto res = http.Get("/api/v1/link/node?node_id=a3", {{"X-Auth-Token", fx_->Token("admin")}});
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, ::testing::HasSubstr(R"("bandwidth":"18446744073709551615")"));

  // Puts the suite back to its two seeded links. The core chose the new link's ID, so it is read
  // back; the first entry is the right one because a3 has just this link.
  pb::Link::Id del;
  del.set_link_id(Links("a3").begin()->first);
  EXPECT_TRUE(fx_->Call<pb::Empty>(Via::kInProcess, "admin", "DeleteLink", del));
}

TEST_F(LinkStatsHandlers, AManagerOfBothEndsChangesAndDeletesALink) {
  // Holds the ID of the link currently between a1 and a2. Each pass deletes that link and creates
  // another, so the ID changes from one pass to the next.
  std::string id = "L1";
  for (Via via : HandlerFixture::PathsOf("UpdateLink")) {
    SCOPED_TRACE(NameOf(via));
    pb::Link::Update update;
    update.set_link_id(id);
    update.set_from_node_id("a2");  // the other order swaps the ends
    // The interfaces are swapped along with the nodes: L1 runs from a1/eth0 to a2/eth1, and the
    // request names a2/eth1 to a1/eth0. It is the same pair, so it does not count as a change of
    // nodes.
    update.set_from_interface("eth1");
    update.set_to_node_id("a1");
    update.set_to_interface("eth0");
    update.set_description(Sprintf("via %s", NameOf(via)));
    update.set_bandwidth(77);
    auto changed = fx_->Call<pb::Empty>(via, "manager", "UpdateLink", update);
    ASSERT_TRUE(changed) << changed.error().Message();
    // Looks the link up under the old ID, so an update that replaced the link by a new one would
    // fail here.
    const pb::Link link = Links("a1").at(id);
    EXPECT_EQ(link.description(), update.description());
    EXPECT_EQ(link.bandwidth(), 77u);

    pb::Link::Id del;
    del.set_link_id(id);
    auto deleted = fx_->Call<pb::Empty>(via, "manager", "DeleteLink", del);
    ASSERT_TRUE(deleted) << deleted.error().Message();
    // Only the changed link is expected to go; L2 does not touch a1 and so says nothing here.
    EXPECT_FALSE(Links("a1").contains(id));

    // Gives the next path a link to work on, and leaves a link between a1 and a2 for the tests
    // after this one. It has no interfaces, description or bandwidth, so the next pass's update
    // has to fill them in.
    pb::Link::Create again;
    again.set_from_node_id("a1");
    again.set_to_node_id("a2");
    ASSERT_TRUE(fx_->Call<pb::Empty>(Via::kInProcess, "manager", "CreateLink", again));
    auto links = Links("a1");
    // Exactly one link at a1 makes the first entry the new one, whose ID the next pass uses.
    ASSERT_EQ(links.size(), 1u);
    id = links.begin()->first;
  }
}

TEST_F(LinkStatsHandlers, ServiceListsNameLoadedServicesOnce) {
  // Runs an operation from JSON and returns the names in the order received. The cast inside is
  // unchecked, so it may be used only with operations that answer with a Names message.
  auto names = [&](Via via, const std::string& caller, const std::string& op, const std::string& req) {
    auto r = fx_->Run(via, caller, op, req);
    EXPECT_TRUE(r) << NameOf(via) << " " << op << ": " << r.error().Message();
    std::vector<std::string> out;
    if (r)
      for (const auto& n : static_cast<pb::Node::Service::Names&>(**r).service_names()) out.push_back(n);
    return out;
  };
  for (Via via : HandlerFixture::PathsOf("GetAllServices")) {
    SCOPED_TRACE(NameOf(via));
    // The outsider, who is refused on network A elsewhere, may read this list, since a token is
    // enough. "ghost" is missing because it is set on a node but not loaded.
    EXPECT_THAT(names(via, "outsider", "GetAllServices", "{}"), UnorderedElementsAre("alpha", "metrics"));
    auto all = names(via, "outsider", "GetAllServices", R"({"include_zerra": true})");
    ASSERT_EQ(all.size(), 3u);
    // "zerra" must come first; the order of the other two is left open.
    EXPECT_EQ(all[0], "zerra");
    // "alpha" is on both a1 and a2 but must appear once, and "ghost" on a1 is left out.
    EXPECT_THAT(names(via, "viewer", "GetServicesOfNetwork", R"({"network_id": "A"})"), ElementsAre("alpha"));
    EXPECT_THAT(names(via, "viewer", "GetServicesOfNode", R"({"node_id": "a1"})"), ElementsAre("alpha"));
    // A node without services gives an empty list and not an error.
    EXPECT_THAT(names(via, "viewer", "GetServicesOfNode", R"({"node_id": "a3"})"), IsEmpty());
  }
}

TEST_F(LinkStatsHandlers, NetworkStatisticsCountTheSubtree) {
  // Returns nodes, links and node groups, in that order. A failed call gives an empty vector,
  // which also fails the three-element matchers below.
  auto stats = [&](Via via, const std::string& caller, const std::string& network) {
    pb::Network::Id req;
    req.set_network_id(network);
    auto s = fx_->Call<pb::Network::Stats>(via, caller, "GetStatsOfNetwork", req);
    EXPECT_TRUE(s) << NameOf(via) << ": " << s.error().Message();
    return s ? std::vector<int64_t>{s->number_of_nodes(), s->number_of_links(), s->number_of_node_groups()}
             : std::vector<int64_t>{};
  };
  for (Via via : HandlerFixture::PathsOf("GetStatsOfNetwork")) {
    SCOPED_TRACE(NameOf(via));
    EXPECT_THAT(stats(via, "viewer", "A"), ElementsAre(3, 2, 0));  // a1-a2 inside, a2-b1 leaving
    // R covers the 3 nodes of A and b1 of B, which makes 4. L2 has its ends in two different
    // subnetworks and is still counted once, so the links stay at 2.
    EXPECT_THAT(stats(via, "admin", "R"), ElementsAre(4, 2, 0));
    // E has neither nodes nor links, and the answer is three zeros and not an error.
    EXPECT_THAT(stats(via, "admin", "E"), ElementsAre(0, 0, 0));

    pb::Network::Id empty;
    empty.set_network_id("E");
    auto nodes = fx_->Call<pb::Node::Stats>(via, "admin", "GetStatsOfNodes", empty);
    ASSERT_TRUE(nodes) << nodes.error().Message();
    std::set<int> states;
    // Collects the states while requiring each count to be zero. Comparing the collected set
    // afterwards proves that states without nodes are listed and not left out.
    for (const auto& s : nodes->states()) {
      states.insert(s.state());
      EXPECT_EQ(s.count(), 0);
    }
    EXPECT_THAT(states, ElementsAre(0, 1, 2, 3));
    std::set<std::string> types;
    for (const auto& t : nodes->types()) {
      types.insert(t.type());
      EXPECT_EQ(t.count(), 0) << t.type();
    }
    // The types are likewise reported for a network with no nodes at all, so this list has to
    // follow the core's set of types.
    EXPECT_THAT(types, UnorderedElementsAre("router", "switch", "appliance", "firewall", "lb", "ap", "device",
                                            "server"));

    pb::Network::Id a;
    a.set_network_id("A");
    nodes = fx_->Call<pb::Node::Stats>(via, "viewer", "GetStatsOfNodes", a);
    ASSERT_TRUE(nodes) << nodes.error().Message();
    // The 3 nodes of A are all of type "server", so that type must count 3 and the others 0.
    for (const auto& t : nodes->types()) EXPECT_EQ(t.count(), t.type() == "server" ? 3 : 0) << t.type();
  }
}

TEST_F(LinkStatsHandlers, ServiceStatisticsAndMetrics) {
  // Turns the answer into service -> state -> count, so that whole answers can be compared at
  // once.
  auto stats = [&](Via via, const std::string& req) {
    std::map<std::string, std::map<int, int64_t>> out;
    auto r = fx_->Run(via, "viewer", "GetStatsOfServices", req);
    EXPECT_TRUE(r) << NameOf(via) << ": " << r.error().Message();
    if (r)
      for (const auto& [name, inner] : static_cast<pb::Node::Service::Stats&>(**r).stats()) {
        // Indexing creates the service's entry even when it has no counts. This is what lets the
        // tests below expect {"metrics", {}} and tell it from a service that is absent.
        auto& states = out[name];
        for (const auto& s : inner.stats()) states[s.state()] = s.count();
      }
    return out;
  };
  using Stats = std::map<std::string, std::map<int, int64_t>>;
  const int unavailable = commonapi::ServiceStateUnavailable;
  for (Via via : HandlerFixture::PathsOf("GetStatsOfServices")) {
    SCOPED_TRACE(NameOf(via));
    // Without names the answer covers the loaded services. "alpha" is on a1 and a2, both
    // unavailable, hence 2; "metrics" is on no node and keeps an empty entry.
    EXPECT_EQ(stats(via, R"({"network_id": "A"})"), (Stats{{"alpha", {{unavailable, 2}}}, {"metrics", {}}}));
    // A name given twice neither doubles the count to 4 nor fails, and naming a service leaves
    // "metrics" out.
    EXPECT_EQ(stats(via, R"({"network_id": "A", "service_names": ["alpha", "alpha"]})"),
              (Stats{{"alpha", {{unavailable, 2}}}}));
    EXPECT_EQ(stats(via, R"({"network_id": "A", "service_names": ["metrics"]})"), (Stats{{"metrics", {}}}));

    pb::Node::Service::Metrics::GetReq req;
    req.set_network_id("A");
    req.set_service_name("metrics");
    auto metrics = fx_->Call<pb::Node::Service::Metrics>(via, "viewer", "GetMetricsOfService", req);
    ASSERT_TRUE(metrics) << metrics.error().Message();
    using Metrics = std::map<std::string, std::string>;
    // "asked" must be the network ID from the request, as the plug-in saw it.
    EXPECT_EQ(Metrics(metrics->metrics().begin(), metrics->metrics().end()),
              (Metrics{{"asked", "A"}, {"up", "3"}}));
  }
}

// A manager's whole round with one link, ending in a restart of the core.
TEST_F(LinkStatsHandlers, ALinkLivesAndGoesOverEveryPath) {
  // The two network paths each do a full round, and each ends with the delete, so the second
  // starts from the same state as the first.
  for (Via via : {Via::kRest, Via::kGrpc}) {
    SCOPED_TRACE(NameOf(via));
    pb::Link::Create create;
    create.set_from_node_id("a1");
    create.set_from_interface("eth1");
    create.set_to_node_id("a3");
    create.set_to_interface("eth0");
    create.set_description("uplink");
    // Larger than a 32-bit number can hold (4,294,967,295 at most), so a narrowing anywhere on the
    // way would show.
    create.set_bandwidth(10'000'000'000);
    ASSERT_TRUE(fx_->Call<pb::Empty>(via, "manager", "CreateLink", create));

    std::string id;
    // The link must be listed from both of its ends. Its ID is not known yet, so it is found by
    // its description, which the other links do not have.
    for (const std::string end : {"a1", "a3"}) {
      pb::Node::Id req;
      req.set_node_id(end);
      auto list = fx_->Call<pb::Link::List>(via, "manager", "GetLinksOfNode", req);
      ASSERT_TRUE(list) << list.error().Message();
      auto it = std::find_if(list->links().begin(), list->links().end(),
                             [](const pb::Link& l) { return l.description() == "uplink"; });
      ASSERT_NE(it, list->links().end()) << end;
      EXPECT_EQ(it->bandwidth(), 10'000'000'000u);
      // Asked from a3 too, the link still starts at a1: the ends are not turned round to suit the
      // node in the request.
      EXPECT_EQ(it->from_id(), "a1");
      EXPECT_EQ(it->to_interface(), "eth0");
      id = it->link_id();
    }

    pb::Link::Update update;
    update.set_link_id(id);
    update.set_from_node_id("a1");
    update.set_from_interface("eth1");
    update.set_to_node_id("a3");
    update.set_to_interface("eth0");
    update.set_description("uplink 2");
    update.set_bandwidth(20);
    ASSERT_TRUE(fx_->Call<pb::Empty>(via, "manager", "UpdateLink", update));
    // Read back in process, so the check does not rest on the path that made the change.
    EXPECT_EQ(Links("a3").at(id).description(), "uplink 2");
    EXPECT_EQ(Links("a3").at(id).bandwidth(), 20u);

    pb::Network::Id a;
    a.set_network_id("A");
    auto stats = fx_->Call<pb::Network::Stats>(via, "manager", "GetStatsOfNetwork", a);
    ASSERT_TRUE(stats) << stats.error().Message();
    // The 2 links already there plus this one make 3. This holds only if the earlier tests left
    // exactly two links that touch network A.
    EXPECT_EQ(stats->number_of_links(), 3);

    pb::Link::Id del;
    del.set_link_id(id);
    ASSERT_TRUE(fx_->Call<pb::Empty>(via, "manager", "DeleteLink", del));
    EXPECT_FALSE(Links("a1").contains(id));
  }

  // After a restart the core has to work from what was stored, so a link removed only from memory
  // would come back.
  ASSERT_FALSE(fx_->Restart());
  EXPECT_TRUE(Links("a3").empty());
  auto stored = fx_->core.Stored<structs::Link>();
  ASSERT_TRUE(stored);
  // Searches the raw records as well. "uplink" is also part of "uplink 2", so one search covers
  // the link before and after its update.
  EXPECT_THAT(*stored, ::testing::Each(::testing::Not(::testing::HasSubstr("uplink"))));
}

// The one path the real core cannot fail: the store's errors come back unchanged,
// and the bandwidth crosses as the same bits.
TEST(LinkStatsHandlersOnTheSeam, OperationErrorsPassAndBandwidthKeepsItsBits) {
  // The fake stands in for the whole core, so the handlers can be given answers the real one would
  // not produce on request.
  auto backend = std::make_shared<testing::FakeBackend>();
  structs::User alice;
  alice.Username = "alice";
  backend->SetCaller(alice);
  // Grants each right asked for, so the calls below reach the operation and are not ended by a
  // permission check.
  backend->onCanUserOperateItem = [](const structs::User&, int, const std::string&, const auto&) {
    return Err();
  };
  const Err down = common::NewError("shared.system.internal", errors::WithReason("store down"));
  // The call's text decides the answer: those that start with "Create" succeed, and the rest fail
  // with the same error. One backend thus serves both halves of the test.
  backend->onLinkStats = [&](const std::string& call) { return call.starts_with("Create") ? Err() : down; };
  managementServer srv(backend);
  testing::FakeCallContext ctx(std::map<std::string, std::string>{{"authorization", "t"}});

  pb::Link::Create create;
  create.set_from_node_id("a1");
  create.set_to_node_id("a2");
  // The value 2^64 - 2 has the same bits as the signed -2, which is what the backend must receive.
  create.set_bandwidth(UINT64_MAX - 1);
  ASSERT_TRUE(srv.CreateLink(ctx, create));
  // The recorded call lists its arguments separated by spaces. The extra spaces stand for the
  // empty interface after each node and the empty description, and -2 is the bandwidth.
  EXPECT_THAT(backend->Calls(), ::testing::Contains("CreateLink a1  a2   -2"));

  pb::Network::Id a;
  a.set_network_id("A");
  // Code, parameters and reason are compared together, so a handler that wrapped the error or lost
  // its reason would fail.
  for (const auto& r : {srv.GetStatsOfNetwork(ctx, a).error(), srv.GetStatsOfNodes(ctx, a).error()})
    EXPECT_EQ(PartsOf(r), (ErrorParts{"shared.system.internal", {}, "store down"}));
}

// Without plug-ins the service list is empty, or "zerra" alone.
TEST(LinkStatsHandlersWithoutPlugins, GetAllServicesNamesTheControllerOnly) {
  HandlerSeed seed = testing::StandardSeed();
  // With the seeded services removed and no plug-in added, nothing is loaded. The test builds a
  // fixture of its own, because the suite's shared one has plug-ins.
  seed.services.clear();
  HandlerFixture fx(seed);
  ASSERT_FALSE(fx.Start());
  for (Via via : HandlerFixture::PathsOf("GetAllServices")) {
    SCOPED_TRACE(NameOf(via));
    // The flag is false unless set, so the first call asks for plug-ins only and must get an empty
    // list without an error. The same request is then sent again with the flag on.
    pb::IncludeZerra req;
    auto none = fx.Call<pb::Node::Service::Names>(via, "viewer", "GetAllServices", req);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_THAT(none->service_names(), IsEmpty());
    req.set_include_zerra(true);
    auto zerra = fx.Call<pb::Node::Service::Names>(via, "viewer", "GetAllServices", req);
    ASSERT_TRUE(zerra) << zerra.error().Message();
    EXPECT_THAT(zerra->service_names(), ElementsAre("zerra"));
  }
}

}  // namespace
}  // namespace zerra::grpcapi
