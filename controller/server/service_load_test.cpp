// Placing services on nodes and taking them off, the effective configuration of a
// node, and configuration pushes, over the mongo stand-in with fake node streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using test::ErrorParts;
using test::MakeNode;
using test::PartsOf;
using test::WithConfig;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using Configs = std::map<std::string, std::string>;

// Text the store's error carries while FailWrites is on; tests look for it as a substring to show
// that the store's own message ends up in the returned reason.
constexpr char kFailPoint[] = "Failing command via 'failCommand' failpoint";

// The name is "g" for each group, so tests tell groups apart by id, service, members and text.
structs::NodeGroup Group(std::string id, std::string service, std::vector<std::string> nodes,
                         std::string config) {
  return {.ID = std::move(id),
          .Service = std::move(service),
          .Name = "g",
          .Nodes = std::move(nodes),
          .Config = std::move(config)};
}

// Fixture with one node "n" and two loaded services. Start must run first: until then srv is null,
// and the helpers below dereference it.
class ServicesOnNodes : public ::testing::Test {
 protected:
  // Node "n" with `services`, the loaded services "alpha" (default settings) and "beta".
  void Start(std::map<std::string, structs::NodeService> services,
             std::vector<structs::NodeGroup> groups = {}) {
    // Loading reads only AutoStart, AutoStop and Timeout from these entries, so null controllers
    // do here. The defaults of alpha show up in the LOAD text as false, true and 10.
    core.AddService("alpha", nullptr);
    core.AddService("beta", nullptr,
                    {.Controller = nullptr, .AutoStart = true, .AutoStop = false, .Timeout = 3});
    // Seeded before core.Start(), because the server fills its in-memory node map from the store
    // as it starts. An Err is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(core.Seed(std::vector<structs::Node>{MakeNode("n", std::move(services))}));
    if (!groups.empty()) {
      ASSERT_FALSE(core.Seed(groups));
    }
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
  }
  // A snapshot: load and unload publish a changed copy and leave the old record alone, so a
  // pointer fetched earlier still shows the earlier state.
  std::shared_ptr<const structs::Node> Node() const { return *srv->nodes.Get("n"); }
  // Reads the store instead of the server's memory, so a test can check the two separately. A
  // failed read marks the test failed and yields an empty map.
  std::map<std::string, structs::NodeService> StoredServices() {
    auto coll = core.Collection<structs::Node>();
    auto query = utils::JBuilder();
    query.Set("id", std::string("n"));
    auto found = (*coll)->FindRecord(query.Build());
    EXPECT_TRUE(found.record) << found.err.Message();
    return found.record ? found.record->Services : std::map<std::string, structs::NodeService>{};
  }
  // The failure lasts until this is called with false. Only writing commands are named, so lookups
  // such as StoredServices are not affected.
  void FailWrites(bool on) {
    ASSERT_FALSE(core.FailCommands(on ? R"("alwaysOn")" : R"("off")", {"update", "findAndModify"}, 8));
  }
  // Takes the node's lock as the Locked method expects. The replaced record stays in the local
  // `node`, so callers see the change through Node().
  Err Load(const std::string& service) {
    auto node = Node();
    auto guard = srv->ScopedLock("n");
    return srv->loadNodeServiceLocked(service, node);
  }
  Err Unload(const std::string& service) {
    auto node = Node();
    auto guard = srv->ScopedLock("n");
    return srv->unloadNodeServiceLocked(service, node);
  }
  // Until this is called node "n" has no stream, and sends to it fail as "node not connected".
  std::shared_ptr<FakeNodeStream> Connect() { return FakeNodeStream::Connect(*srv, "n", core.clock); }

  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
};

// The early return protects the entry: going on would replace it with a fresh one holding only
// LastUpdate, and the text "own" would be lost.
TEST_F(ServicesOnNodes, LoadingAServiceTheNodeCarriesSendsAndStoresNothing) {
  Start({{"alpha", WithConfig("own")}});
  auto stream = Connect();
  auto before = core.Stored<structs::Node>();
  ASSERT_FALSE(Load("alpha"));
  EXPECT_TRUE(stream->Sent().empty());
  EXPECT_EQ(core.Stored<structs::Node>(), before);
}

// The lookup in ServiceMap comes before the node is copied or stored, so an unknown name leaves no
// entry behind.
TEST_F(ServicesOnNodes, LoadingAServiceTheControllerDoesNotRunFails) {
  Start({});
  EXPECT_EQ(PartsOf(Load("gamma")), (ErrorParts{"shared.service.not_found", {{"service", "gamma"}}, ""}));
  EXPECT_TRUE(Node()->Services.empty());
}

// Calls the method directly, not through Load, to keep `node`: the parameter is in and out, and
// must point at the new record afterwards.
TEST_F(ServicesOnNodes, LoadingPlacesStoresPublishesAndSendsLoad) {
  Start({});
  auto stream = Connect();
  auto node = Node();
  auto guard = srv->ScopedLock("n");
  ASSERT_FALSE(srv->loadNodeServiceLocked("alpha", node));

  // Load sets LastUpdate alone, and the server reads the fixture's clock, so the whole entry can
  // be compared by value.
  const structs::NodeService placed{.LastUpdate = core.clock.Now()};
  EXPECT_EQ(node->Services, (std::map<std::string, structs::NodeService>{{"alpha", placed}}));
  // Compares pointers: the caller's variable and the server's map share one record.
  EXPECT_EQ(Node(), node);  // published
  EXPECT_FALSE(placed.Version.Build);
  EXPECT_EQ(placed.State, commonapi::ServiceStateUnavailable);
  EXPECT_EQ(StoredServices(), node->Services);

  const auto sent = stream->Notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].zerra_command(), "LOAD");
  EXPECT_EQ(sent[0].service_name(), "alpha");
  EXPECT_EQ(sent[0].id(), "");
  EXPECT_EQ(sent[0].service_command(), "");
  // Config is empty because neither the node nor a group has a text for alpha.
  EXPECT_EQ(sent[0].service_params(), R"({"AutoStart":false,"AutoStop":true,"Timeout":10,"Config":""})");
  EXPECT_EQ(sent[0].config_ops_size(), 0);
}

// Both groups hold "n", so the filled map is alpha "k: v" and beta "other"; only the entry of the
// service being loaded may reach the message.
TEST_F(ServicesOnNodes, LoadingCarriesTheConfigurationOfTheServicesGroup) {
  Start({}, {Group("g1", "alpha", {"x", "n"}, "k: v"), Group("g2", "beta", {"n"}, "other")});
  auto stream = Connect();
  ASSERT_FALSE(Load("alpha"));
  ASSERT_EQ(stream->Sent().size(), 1u);
  EXPECT_EQ(stream->Notifications()[0].service_params(),
            R"({"AutoStart":false,"AutoStop":true,"Timeout":10,"Config":"k: v"})");
}

// Storing and publishing come before the send and are not undone by its failure. An error from a
// load therefore does not mean that the service was not placed.
TEST_F(ServicesOnNodes, LoadingOntoANodeWithoutAStreamKeepsTheServicePlaced) {
  Start({});
  EXPECT_EQ(PartsOf(Load("beta")),
            (ErrorParts{"zerra.node.connect_failed", {{"id", "n"}}, "node not connected"}));
  EXPECT_TRUE(Node()->Services.contains("beta"));
  EXPECT_TRUE(StoredServices().contains("beta"));
}

// The store is written first, and only its success replaces the caller's record and the published
// one. The reverse order would leave memory ahead of the store.
TEST_F(ServicesOnNodes, ALoadTheStoreRefusesLeavesNothingInMemory) {
  Start({});
  auto stream = Connect();
  auto before = Node();
  FailWrites(true);
  auto node = before;
  Err e = srv->loadNodeServiceLocked("alpha", node);
  FailWrites(false);
  EXPECT_EQ(errors::CodeOf(e), "shared.system.internal");
  EXPECT_THAT(PartsOf(e).reason, HasSubstr(kFailPoint));
  // The same pointer as before, so the caller's record was not even swapped for an equal copy.
  EXPECT_EQ(node, before);
  EXPECT_TRUE(Node()->Services.empty());
  EXPECT_TRUE(StoredServices().empty());
  EXPECT_TRUE(stream->Sent().empty());
}

// The controller does run beta, so the error is about the node lacking it. Loading a service
// already there succeeds, but unloading an absent one fails.
TEST_F(ServicesOnNodes, UnloadingAServiceTheNodeLacksFails) {
  Start({{"alpha", {}}});
  EXPECT_EQ(PartsOf(Unload("beta")),
            (ErrorParts{"shared.service.not_found", {{"id", "n"}, {"service", "beta"}}, ""}));
}

TEST_F(ServicesOnNodes, UnloadingRemovesStoresAndSendsUnload) {
  Start({{"alpha", WithConfig("c")}, {"beta", {}}});
  auto stream = Connect();
  ASSERT_FALSE(Unload("alpha"));
  EXPECT_EQ(Node()->Services.size(), 1u);
  EXPECT_EQ(StoredServices(), Node()->Services);
  const auto sent = stream->Notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].zerra_command(), "UNLOAD");
  EXPECT_EQ(sent[0].service_name(), "alpha");
  EXPECT_EQ(sent[0].service_params(), "");
  EXPECT_EQ(sent[0].id(), "");
}

// Unlike a load, an unload reports a failed send only in the log and returns success, since the
// entry is already gone from the store and from memory.
TEST_F(ServicesOnNodes, UnloadingFromANodeWithoutAStreamOnlyLogs) {
  Start({{"alpha", {}}});
  EXPECT_FALSE(Unload("alpha"));
  EXPECT_TRUE(Node()->Services.empty());
  EXPECT_THAT(core.logs.Read("rlog"), HasSubstr("[ERROR]: Failed to send unload service alpha to node n"));
}

// The entry is erased from a copy, which is dropped when the store refuses it, so the published
// record still has alpha.
TEST_F(ServicesOnNodes, AnUnloadTheStoreRefusesKeepsTheEntry) {
  Start({{"alpha", {}}});
  FailWrites(true);
  Err e = Unload("alpha");
  FailWrites(false);
  EXPECT_EQ(errors::CodeOf(e), "shared.system.internal");
  EXPECT_TRUE(Node()->Services.contains("alpha"));
  EXPECT_TRUE(StoredServices().contains("alpha"));
}

// Unload does not consult ServiceMap, so an entry can be cleared from a node after the controller
// stopped running its service.
TEST_F(ServicesOnNodes, AServiceTheControllerDoesNotRunCanBeUnloaded) {
  Start({{"zeta", {}}});
  EXPECT_FALSE(Unload("zeta"));
  EXPECT_TRUE(Node()->Services.empty());
  EXPECT_TRUE(StoredServices().empty());
}

// `want` is the complete map: a service present with empty text differs from a service that is
// absent.
struct ConfigCase {
  std::string name;
  std::map<std::string, structs::NodeService> own;
  std::vector<structs::NodeGroup> groups;
  Configs want;
};

// The node's own text wins, and a group's text fills an empty or missing one. A group with empty
// text is skipped before its service is looked up, so it adds no empty entry.
TEST(EffectiveConfig, OwnConfigurationsFilledInFromTheNodesGroups) {
  const std::vector<ConfigCase> cases = {
      {"own over group",
       {{"alpha", WithConfig("own")}},
       {Group("g", "alpha", {"n"}, "grp")},
       {{"alpha", "own"}}},
      {"group fills an empty own one",
       {{"alpha", {}}},
       {Group("g", "alpha", {"n"}, "grp")},
       {{"alpha", "grp"}}},
      {"group adds a service",
       {{"alpha", {}}},
       {Group("g", "beta", {"x", "n"}, "b")},
       {{"alpha", ""}, {"beta", "b"}}},
      {"empty text kept", {{"alpha", {}}}, {}, {{"alpha", ""}}},
      {"group without configuration", {}, {Group("g", "alpha", {"n"}, "")}, {}},
      {"group not holding the node", {}, {Group("g", "alpha", {"x"}, "grp")}, {}},
  };
  testing::CoreFixture core;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // One server serves all cases, so each round clears the groups and overwrites node "n", directly
  // in memory without the store.
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    (*srv)->nodeGroups.Clear();
    for (const auto& g : c.groups)
      (*srv)->nodeGroups.Set(g.ID, std::make_shared<const structs::NodeGroup>(g));
    (*srv)->nodes.Set("n", std::make_shared<const structs::Node>(MakeNode("n", c.own)));
    // With the lock the node is read a second time; nobody else holds the lock or changes the node
    // here, so both ways must agree.
    for (bool needLock : {true, false}) {
      auto got = (*srv)->getNodeServiceConfigs("n", needLock);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A node with an empty id stands for one whose lock fails. That failure yields an empty success,
// not an error, so the own text "own" is missing while the groups still contribute.
TEST(EffectiveConfig, ANodeWhoseLockCannotBeTakenGivesOnlyItsGroupsConfigurations) {
  testing::CoreFixture core;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  (*srv)->nodes.Set("", std::make_shared<const structs::Node>(MakeNode("", {{"alpha", WithConfig("own")}})));
  (*srv)->nodeGroups.Set("g", std::make_shared<const structs::NodeGroup>(Group("g", "beta", {""}, "b")));
  auto own = (*srv)->getServiceConfigsUnderNode("", true);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  EXPECT_EQ((*srv)->getNodeServiceConfigs("", true), (Configs{{"beta", "b"}}));
  // Without the lock the same node gives its own text too, which shows that only the failed lock
  // hid it.
  EXPECT_EQ((*srv)->getNodeServiceConfigs("", false), (Configs{{"alpha", "own"}, {"beta", "b"}}));
  // An unknown node is an error even with needLock, because the first lookup fails before the lock
  // is tried.
  auto missing = (*srv)->getNodeServiceConfigs("nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(PartsOf(missing.error()), (ErrorParts{"zerra.node.not_found", {{"id", "nope"}}, ""}));
}

TEST(NodeGroupLookups, GroupsOfAServiceOrOfEveryServiceHoldingTheNodes) {
  testing::CoreFixture core;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  for (const auto& g : {Group("g1", "alpha", {"a", "b"}, ""), Group("g2", "beta", {"b"}, ""),
                        Group("g3", "alpha", {"c"}, "")})
    (*srv)->nodeGroups.Set(g.ID, std::make_shared<const structs::NodeGroup>(g));
  // Reduces groups to a set of ids, which ignores order but also hides repeats.
  auto ids = [](const std::vector<std::shared_ptr<const structs::NodeGroup>>& groups) {
    std::set<std::string> out;
    for (const auto& g : groups) out.insert(g->ID);
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(ids((*srv)->getNodeGroupsUnderNode("", "b")), (Set{"g1", "g2"}));
  EXPECT_EQ(ids((*srv)->getNodeGroupsUnderNode("alpha", "b")), (Set{"g1"}));
  EXPECT_EQ(ids((*srv)->getNodeGroupsUnderNode("alpha", "z")), Set{});
  EXPECT_EQ(ids((*srv)->getNodeGroupsUnderNodes("alpha", {"b", "c", "b"})), (Set{"g1", "g3"}));
  // Counts the raw result, where a repeat would show: g1 holds both "a" and "b", so without
  // removing duplicates the size would be 4.
  EXPECT_EQ((*srv)->getNodeGroupsUnderNodes("", {"a", "b", "c"}).size(), 3u);
  // An empty service name matches every service, but with no nodes there is still nothing to find.
  EXPECT_TRUE((*srv)->getNodeGroupsUnderNodes("", {}).empty());
}

class ConfigPush : public ServicesOnNodes {
 protected:
  // Pushes and waits until the push's tasks are done.
  std::vector<zerra::Notification> Push(const std::string& service, std::vector<std::string> ids = {"n"}) {
    // The call only submits one pool task per id, so reading the stream straight away could miss
    // the messages.
    srv->updateServiceConfigToNodes(service, ids);
    test::WaitPoolIdle(*srv);
    return stream->Notifications();
  }
  // Hides the base Start and connects after it, because Connect needs srv.
  void Start(std::map<std::string, structs::NodeService> services,
             std::vector<structs::NodeGroup> groups = {}) {
    ServicesOnNodes::Start(std::move(services), std::move(groups));
    stream = Connect();
  }
  std::shared_ptr<FakeNodeStream> stream;
};

// Checks what the pushes have in common and returns pairs of service and text in the order sent.
std::vector<std::pair<std::string, std::string>> Updates(const std::vector<zerra::Notification>& sent) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : sent) {
    EXPECT_EQ(n.zerra_command(), "UPDATE");
    EXPECT_EQ(n.id(), "");
    out.emplace_back(n.service_name(), n.service_params());
  }
  return out;
}

using Sent = std::vector<std::pair<std::string, std::string>>;

// An empty text is sent as long as the service has an entry; beta and gamma have entries too but
// were not named.
TEST_F(ConfigPush, SendsTheEffectiveConfigurationOfTheNamedServiceEvenWhenEmpty) {
  Start({{"alpha", {}}, {"beta", WithConfig("b")}}, {Group("g", "gamma", {"n"}, "grp")});
  EXPECT_EQ(Updates(Push("alpha")), (Sent{{"alpha", ""}}));
}

TEST_F(ConfigPush, SendsAGroupsConfigurationForAServiceTheNodeLacks) {
  Start({{"alpha", {}}}, {Group("g", "gamma", {"n"}, "grp")});
  EXPECT_EQ(Updates(Push("gamma")), (Sent{{"gamma", "grp"}}));
}

// The group holds only "x", so gamma gets no entry for "n", and a missing entry sends nothing,
// unlike an empty one.
TEST_F(ConfigPush, SendsNothingForAServiceNeitherTheNodeNorItsGroupsCarry) {
  Start({{"alpha", {}}}, {Group("g", "gamma", {"x"}, "grp")});
  EXPECT_TRUE(Push("gamma").empty());
}

// The entries come from a std::map, so the messages go out sorted by service name.
TEST_F(ConfigPush, WithoutAServiceNameSendsEveryEntry) {
  Start({{"alpha", WithConfig("a")}, {"beta", {}}}, {Group("g", "gamma", {"n"}, "grp")});
  EXPECT_EQ(Updates(Push("")), (Sent{{"alpha", "a"}, {"beta", ""}, {"gamma", "grp"}}));
}

// The ghost has a stream, so its silence comes from the failed node lookup and not from a missing
// connection.
TEST_F(ConfigPush, SendsNothingForAnUnknownNode) {
  Start({{"alpha", {}}});
  auto other = FakeNodeStream::Connect(*srv, "ghost", core.clock);
  EXPECT_TRUE(Push("", {"ghost"}).empty());
  EXPECT_TRUE(other->Sent().empty());
}

TEST_F(ConfigPush, APushAskedForUnderTheNodesLockIsSentAfterTheLockIsReleased) {
  Start({{"alpha", WithConfig("a")}});
  auto guard = srv->ScopedLock("n");
  ASSERT_TRUE(guard);
  // Returns although this thread holds the lock, because the lock is taken in the pool task;
  // taking it here would block the caller on itself.
  srv->updateServiceConfigToNodes("alpha", {"n"});
  while (srv->taskPool().Busy() == 0) std::this_thread::yield();
  // The task runs and waits for the lock: nothing may go out meanwhile.
  EXPECT_FALSE(stream->WaitSent(1, std::chrono::seconds(0)));
  // A busy pool does not prove that the task has reached the lock, so the stream is watched for
  // another 100 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(stream->Sent().empty());
  // Released by hand, since the guard would otherwise hold the lock to the end of the test and the
  // push could not go out.
  guard->Unlock();
  ASSERT_TRUE(stream->WaitSent(1));
  EXPECT_EQ(Updates(stream->Notifications()), (Sent{{"alpha", "a"}}));
}

}  // namespace
}  // namespace zerra::server
