// The stored inventory read at start: the resets of node and service states, the
// untouched store, root order, the link index, and records that read back as
// written after an update and a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "testing/fixture/core.h"

namespace zerra::server {
namespace {

using structs::Link;
using structs::Network;
using structs::Node;
using structs::NodeGroup;
using structs::NodeService;

// ServiceNode, TopoInfo, Services and Location stay unset, so a plain MakeNode record is the case
// of a node stored without them. Both network ids name a root that SetUp seeds.
Node MakeNode(std::string id) {
  Node n;
  n.ID = id;
  n.Name = "name-" + id;
  n.Type = "router";
  n.NetworkID = "net-root-1";
  n.RootID = "net-root-1";
  return n;
}

// Fills more than the state, so comparing a whole service also catches a reset that touches its
// message, config, version or operations.
NodeService Running() {
  NodeService s;
  s.State = commonapi::ServiceStateRunning;
  s.Message = "all good";
  s.Config = "a: 1\n";
  s.Version = {.Major = 1, .Minor = 2, .Build = commonapi::Build{.Number = 3, .Suffix = 4}};
  s.ConfigOps = {{.ID = "op-1", .ConfigParam = "x"}};
  return s;
}

// Seeds the store but starts no server: each test calls Start itself and can first snapshot the
// store or add to it. The vectors keep the seeded records as expected values.
class StoredInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    Node online = MakeNode("n-online");
    // Online is the state that loading rewrites; the message is there to show that the rest of
    // ServiceNode survives.
    online.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline, .Message = "up"};
    // Only some parts of the details are set, so the test can tell details kept as stored from
    // details filled in.
    online.TopoInfo = structs::Info{.Interfaces = {{"eth0", {.Ip = "10.0.0.1", .Tags = {"data"}}}},
                                    .DeviceParam = structs::DeviceParam{.CpuCore = 8}};
    online.Services = {{"alpha", Running()}, {"beta", Running()}};
    Node bare = MakeNode("n-bare");  // no servicenode, no topoinfo
    Node maintenance = MakeNode("n-maint");
    // Neither missing nor online, so the reset has to leave it alone.
    maintenance.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateMaintenance};
    nodes_ = {online, bare, maintenance};

    // Store order differs from id order on purpose.
    Network r2{.ID = "net-root-2", .Name = "r2", .RootID = "net-root-2"};
    Network child{.ID = "net-child", .Name = "c", .ParentID = "net-root-1", .RootID = "net-root-1"};
    Network r1{.ID = "net-root-1", .Name = "r1", .RootID = "net-root-1", .SubNetworks = {"net-child"}};
    networks_ = {r2, child, r1};

    // n-bare is on both links and so must end up with two peers, while n-online and n-maint have
    // no link between them.
    links_ = {
        Link{.ID = "l-1", .NodePair = {{{.NodeID = "n-online", .Interface = "eth0"}, {.NodeID = "n-bare"}}}},
        Link{.ID = "l-2", .NodePair = {{{.NodeID = "n-bare"}, {.NodeID = "n-maint"}}}}};
    groups_ = {NodeGroup{
        .ID = "g-1", .NetworkID = "net-root-1", .Service = "alpha", .Name = "g", .Nodes = {"n-online"}}};

    // Seed's result is true on failure, as Err is elsewhere, hence ASSERT_FALSE for success.
    ASSERT_FALSE(core_.Seed(nodes_));
    ASSERT_FALSE(core_.Seed(networks_));
    ASSERT_FALSE(core_.Seed(links_));
    ASSERT_FALSE(core_.Seed(groups_));
  }

  testing::CoreFixture core_;
  std::vector<Node> nodes_;
  std::vector<Network> networks_;
  std::vector<Link> links_;
  std::vector<NodeGroup> groups_;
};

TEST_F(StoredInventory, StatesFromTheStoreAreResetInMemoryOnly) {
  // Taken before the server starts, for the comparison at the end of the test.
  auto before = core_.Stored<Node>();
  ASSERT_TRUE(before);
  auto srv = core_.Start();
  ASSERT_TRUE(srv) << srv.error().Message();

  auto online = (*srv)->nodes.Get("n-online");
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)->ServiceNode->State, commonapi::NodeStateOffline);
  EXPECT_EQ((*online)->ServiceNode->Message, "up");
  EXPECT_EQ((*online)->TopoInfo, nodes_[0].TopoInfo);  // present: kept as stored
  ASSERT_EQ((*online)->Services.size(), 2u);
  for (const auto& [name, s] : (*online)->Services) {
    // The expected service differs from the stored one in State alone, which pins the other fields
    // too.
    NodeService expected = Running();
    expected.State = commonapi::ServiceStateUnavailable;
    EXPECT_EQ(s, expected) << name;
  }

  auto bare = (*srv)->nodes.Get("n-bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->ServiceNode, structs::ServiceNode{});
  EXPECT_EQ((*bare)->ServiceNode->State, commonapi::NodeStateUnregistered);
  // Spells out what the reset puts in place of missing details: three parts that are present but
  // empty.
  const structs::Info emptyDetails{
      .Ipmi = structs::Ipmi{}, .Management = structs::Management{}, .DeviceInfo = structs::DeviceInfo{}};
  EXPECT_EQ((*bare)->TopoInfo, emptyDetails);
  EXPECT_FALSE((*bare)->TopoInfo->DeviceParam);

  auto maint = (*srv)->nodes.Get("n-maint");
  ASSERT_TRUE(maint);
  EXPECT_EQ((*maint)->ServiceNode->State, commonapi::NodeStateMaintenance);

  // The resets ran on the loaded records; equal contents here show that none of them was written
  // back.
  auto after = core_.Stored<Node>();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);  // byte for byte
}

TEST_F(StoredInventory, RootsFollowStoreOrderAndLinksAreIndexedBothWays) {
  auto srv = core_.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // net-root-2 comes first although its id sorts after net-root-1, so a list sorted by id would
  // fail. net-child has a parent and must not appear.
  EXPECT_EQ(*(*srv)->Roots(), (std::vector<std::string>{"net-root-2", "net-root-1"}));
  EXPECT_EQ((*srv)->networks.Count(), 3u);
  auto r1 = (*srv)->networks.Get("net-root-1");
  ASSERT_TRUE(r1);
  // Index 2 is net-root-1, which SetUp puts last.
  EXPECT_EQ(**r1, networks_[2]);
  EXPECT_EQ((*srv)->links.Count(), 2u);
  auto group = (*srv)->nodeGroups.Get("g-1");
  ASSERT_TRUE(group);
  EXPECT_EQ(**group, groups_[0]);

  // Two links give four entries, one for each direction.
  const std::vector<std::tuple<std::string, std::string, std::string>> pairs = {{"n-online", "n-bare", "l-1"},
                                                                                {"n-bare", "n-online", "l-1"},
                                                                                {"n-bare", "n-maint", "l-2"},
                                                                                {"n-maint", "n-bare", "l-2"}};
  for (const auto& [a, b, id] : pairs) {
    auto inner = (*srv)->linkPairs.Get(a);
    ASSERT_TRUE(inner) << a;
    EXPECT_EQ((*inner)->Get(b), id) << a << " -> " << b;
  }
  // n-bare reaches n-online through l-1 and n-maint through l-2. The check below shows that only
  // direct links are indexed: n-online and n-maint are two links apart.
  EXPECT_EQ((*(*srv)->linkPairs.Get("n-bare"))->Count(), 2u);
  EXPECT_FALSE((*(*srv)->linkPairs.Get("n-online"))->Has("n-maint"));
}

TEST_F(StoredInventory, ARecordUpdatedInTheStoreReadsBackAsWrittenAfterARestart) {
  // The update further down goes to the collection and not through this server, so the restart is
  // what brings it into memory.
  ASSERT_TRUE(core_.Start());
  Node changed = MakeNode("n-bare");
  // Maintenance is a state that loading leaves alone, which lets the test compare the whole record
  // at the end.
  changed.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateMaintenance, .Message = "m"};
  // The memory size, 2 to the power of 40, does not fit in 32 bits, so a narrowing on the way
  // through the store would show.
  changed.TopoInfo = structs::Info{.Interfaces = {{"eth1", {.Ip = "fe80::1", .Tags = {"control", "data"}}}},
                                   .Management = structs::Management{.Hostname = "h"},
                                   .DeviceParam = structs::DeviceParam{.Memory = int64_t{1} << 40}};
  changed.Services = {{"alpha", Running()}};
  // Running would come back as unavailable, so the record is stored with the state it will have
  // after loading.
  changed.Services["alpha"].State = commonapi::ServiceStateUnavailable;
  changed.Location = structs::Location{.Tier = "rack", .Coordinates = structs::Coordinates{.Latitude = 1.5}};

  auto coll = core_.Collection<Node>();
  ASSERT_TRUE(coll);
  // Only four fields are sent. The others must still hold what MakeNode gave n-bare when it was
  // seeded.
  auto update = utils::JBuilder();
  update.Set("servicenode", changed.ServiceNode);
  update.Set("topoinfo", changed.TopoInfo);
  update.Set("services", changed.Services);
  update.Set("location", changed.Location);
  auto query = utils::JBuilder();
  query.Set("id", changed.ID);
  auto res = (*coll)->UpdateRecord(query.Build(), update.Build());
  ASSERT_FALSE(res.err) << res.err.Message();

  auto srv = core_.Restart();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto loaded = (*srv)->nodes.Get("n-bare");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(**loaded, changed);
}

// Records written without details (by older versions, by hand, by a restore) hold
// null there: the first write of a detail stores the details whole, later ones by key.
TEST_F(StoredInventory, ANodeStoredWithoutDetailsTakesUpdatesAndInterfaces) {
  // A second bare node, so that adding interfaces meets missing details of its own and not those
  // UpdateNode has just written.
  ASSERT_FALSE(core_.Seed(std::vector<Node>{MakeNode("n-bare-2")}));
  auto srv = core_.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto update = [&](const std::string& id, const std::string& vendor) {
    return (*srv)->UpdateNode(id, "name-" + id, "router", "", true, std::nullopt, structs::Ipmi{.Ip = "10.9.9.9"},
                              std::nullopt, structs::DeviceInfo{.Vendor = vendor}, {}, false);
  };
  const structs::Interface eth{.Ip = "10.0.0.2", .Tags = {"data"}};
  // Round 0 finds no stored details and round 1 finds those of round 0, so both ways of writing
  // run for both nodes.
  for (int round = 0; round < 2; ++round) {
    Err e = update("n-bare", "v" + std::to_string(round));
    EXPECT_FALSE(e) << round << ": " << e.Message();
    e = (*srv)->AddNodeInterface("n-bare-2", "eth" + std::to_string(round), eth);
    EXPECT_FALSE(e) << round << ": " << e.Message();
  }

  srv = core_.Restart();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto bare = (*srv)->nodes.Get("n-bare");
  ASSERT_TRUE(bare);
  // v1 shows that the second write arrived. Management is absent from the expected value because
  // loading does not complete details that are present.
  EXPECT_EQ((*bare)->TopoInfo, (structs::Info{.Ipmi = structs::Ipmi{.Ip = "10.9.9.9"},
                                               .DeviceInfo = structs::DeviceInfo{.Vendor = "v1"}}));
  auto second = (*srv)->nodes.Get("n-bare-2");
  ASSERT_TRUE(second);
  // eth0 has to survive the adding of eth1, so a write that replaced the whole map would fail
  // here.
  EXPECT_EQ((*second)->TopoInfo->Interfaces, (std::map<std::string, structs::Interface>{{"eth0", eth}, {"eth1", eth}}));
}

// Uses a fixture of its own, since StoredInventory would seed records in SetUp.
TEST(StoredInventoryEmpty, AnEmptyStoreLoadsNothing) {
  testing::CoreFixture core;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  EXPECT_TRUE((*srv)->nodes.Empty());
  EXPECT_TRUE((*srv)->networks.Empty());
  EXPECT_TRUE((*srv)->linkPairs.Empty());
}

}  // namespace
}  // namespace zerra::server
