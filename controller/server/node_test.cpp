// Nodes against the MongoDB stand-in: creation checks and its stored record, store
// failures and their rollback, changes of fields and of the services placed, the
// deletion cascade, the queries, the location shown, and readers racing writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using structs::Interface;
using structs::Link;
using structs::LinkDisplay;
using structs::Location;
using structs::Network;
using structs::Node;
using structs::NodeGroup;
using test::ErrorParts;
using test::PartsOf;
using ::testing::ElementsAre;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using NodePtr = std::shared_ptr<const Node>;
using Interfaces = std::map<std::string, Interface>;

// An empty ErrorParts stands for success here, so one table can hold accepted and refused cases
// and compare both with a single EXPECT_EQ.
const ErrorParts kOK{};

// Keeps the order of the nodes given, so a test that uses ElementsAre on the result also checks
// the order in which the server listed them.
std::vector<std::string> IDs(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->ID);
  return out;
}
// Yields the keys in the iteration order of the container; where that order is not fixed, match
// the result with UnorderedElementsAre.
std::vector<std::string> Keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// Root R with sub-networks A and B; a second root S.
class Nodes : public ::testing::Test {
 protected:
  // Only "alpha" is added as a service, so "beta" and "gamma" in the tests are services this
  // controller does not run. R comes before A and B because they need its ID as their parent.
  void SetUp() override {
    core_.conf.Network.MaxTreeDepth = 100;
    core_.AddService("alpha", nullptr);
    auto srv = core_.Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    R = Net("R", "");
    A = Net("A", R);
    B = Net("B", R);
    S = Net("S", "");
  }

  // Answers the new network's ID. On failure it records a test failure and answers an empty string
  // without stopping the test. An empty `parent` makes a root.
  std::string Net(const std::string& name, const std::string& parent, std::optional<Location> loc = {}) {
    auto n = srv_->CreateNetwork(name, "", {}, parent, loc, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  // Hands the server's answer back unchecked, for tests that look at refusals; Make is the one to
  // use where creation must succeed.
  Result<NodePtr> Create(const std::string& name, const std::string& network,
                         const std::string& type = "server", const Interfaces& interfaces = {},
                         const std::map<std::string, std::string>& meta = {},
                         std::optional<Location> loc = {}) {
    return srv_->CreateNode(name, type, "", network, false, loc, std::nullopt, std::nullopt, std::nullopt,
                            interfaces, meta, true);
  }
  // Creates a "server" node and answers its ID; as in Net, a failure is recorded but does not end
  // the test.
  std::string Make(const std::string& name, const std::string& network,
                   const std::map<std::string, std::string>& meta = {}, std::optional<Location> loc = {}) {
    auto n = Create(name, network, "server", {}, meta, loc);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  // Changes only the name and the services.
  Err Rename(const std::string& id, const std::string& name, const std::vector<std::string>& services = {},
             bool updateServices = false) {
    // UpdateNode also writes the fields passed as empty or absent. The values here equal those
    // Make gives a node without a location, so only then does nothing else change; a node with a
    // location would lose it.
    return srv_->UpdateNode(id, name, "server", "", false, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, services, updateServices);
  }
  // Reads the record from the store and not from the server's maps, so a test can compare the two.
  // The filter is joined from plain text, so `id` must not contain a quote.
  template <class T>
  std::optional<T> Stored(const std::string& id) {
    auto coll = core_.Collection<T>();
    return (*coll)->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  // A listing that fails is recorded as a test failure and gives an empty result.
  template <class T>
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> ids;
    auto records = (*core_.Collection<T>())->ListAllRecord();
    EXPECT_TRUE(records);
    if (records)
      for (const T& r : *records) ids.push_back(r.ID);
    return ids;
  }
  // A link or group as start-up would have loaded it, stored and in memory.
  void AddLink(const std::string& id, const std::string& a, const std::string& b) {
    // Puts the link in place without going through the server's own checks, which lets tests join
    // nodes of different roots. Both nodes get an interface name fixed by position: "if-a" for the
    // first end, "if-b" for the second.
    Link l{.ID = id, .Description = "d-" + id, .Bandwidth = 10, .NodePair = {{{a, "if-a"}, {b, "if-b"}}}};
    ASSERT_FALSE(core_.Seed(std::vector<Link>{l}));
    srv_->links.Set(id, std::make_shared<const Link>(l));
    // The pair index holds each link under both ends, so a lookup finds it whichever node is asked
    // first. Setting one direction alone would break the checks DeletionCascade makes on the
    // peers.
    utils::SetNestedCMap(srv_->linkPairs, a, b, id);
    utils::SetNestedCMap(srv_->linkPairs, b, a, id);
  }
  // The member ids are not checked, so a group may list a node of another root or an id that no
  // node has; several tests depend on that.
  void AddGroup(const std::string& id, const std::string& network, std::vector<std::string> members,
                const std::string& service = "alpha") {
    NodeGroup g{.ID = id, .NetworkID = network, .Service = service, .Name = id, .Nodes = std::move(members)};
    ASSERT_FALSE(core_.Seed(std::vector<NodeGroup>{g}));
    srv_->nodeGroups.Set(id, std::make_shared<const NodeGroup>(g));
  }
  // Each call also checks that store and memory agree. A test that expects them to differ, such as
  // after a failed rollback, must read the server's record directly instead. The network must
  // exist in both places.
  std::vector<std::string> SubNodes(const std::string& network) {
    auto stored = Stored<Network>(network);
    EXPECT_EQ(stored->SubNodes, srv_->getNetworkByID(network)->SubNodes) << "stored and in memory";
    return stored->SubNodes;
  }
  // Checks agreement between store and memory as SubNodes does, and needs the group to be present
  // in both.
  std::vector<std::string> GroupNodes(const std::string& id) {
    auto stored = Stored<NodeGroup>(id);
    EXPECT_EQ(stored->Nodes, (*srv_->nodeGroups.Get(id))->Nodes) << "stored and in memory";
    return stored->Nodes;
  }
  // The new server knows only what was stored, so checks after this call show what was really
  // persisted. `srv_` is replaced, but records taken from the old server stay usable through their
  // shared pointers.
  void Restart() {
    auto srv = core_.Restart();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }

  // Declared before `srv_`, so it is destroyed after it: the test's hold on the server ends before
  // the fixture goes away.
  testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
  // These hold the networks' IDs, not their names.
  std::string R, A, B, S;
};

// The cases run in order against one tree, and each accepted one leaves a node that the later
// cases meet, so their order matters.
TEST_F(Nodes, CreationChecks) {
  // One taken name lies in A, under the same root as B where most cases create their node, and the
  // other lies under S. That shows names must be unique within a root's tree but not across roots.
  Make("in-a", A);
  Make("in-s", S);
  const ErrorParts exists{"zerra.node.already_exists", {{"name", "in-a"}}, ""};
  auto badTags = [](const std::string& name) {
    return ErrorParts{"shared.request.param_invalid", {{"interface", name}}, "interface tags not valid"};
  };
  struct Case {
    std::string name, network, type;
    Interfaces interfaces;
    ErrorParts want;
  };
  // Tags are refused when repeated or in the wrong case, while an interface without a name or with
  // an odd address passes. The empty name is accepted once, in R, and then refused in A because
  // the tree has it already.
  const std::vector<Case> cases = {
      {"t1", B, "Router", {}, {"zerra.node.type_not_supported", {{"type", "Router"}}, ""}},
      {"t2", B, "lb", {}, kOK},
      {"t3", B, "ap", {}, kOK},
      {"i1", B, "server", {{"eth0", {.Tags = {"data", "data"}}}}, badTags("eth0")},
      {"i2", B, "server", {{"eth1", {.Tags = {"DATA"}}}}, badTags("eth1")},
      {"i3", B, "server", {{"", {.Ip = "not an address"}}, {"eth2", {.Tags = {"data", "management"}}}}, kOK},
      {"in-s", B, "server", {}, kOK},
      {"in-a", B, "server", {}, exists},
      {"", R, "server", {}, kOK},
      {"", A, "server", {}, {"zerra.node.already_exists", {{"name", ""}}, ""}},
      {"x", "missing", "server", {}, {"zerra.network.not_found", {{"id", "missing"}}, ""}},
  };
  for (const Case& c : cases) {
    auto n = Create(c.name, c.network, c.type, c.interfaces);
    EXPECT_EQ(n ? kOK : PartsOf(n.error()), c.want) << "node \"" << c.name << "\" type " << c.type;
  }
  // Latitude ends at 90 degrees, so 91 is just out of range.
  auto badLoc =
      Create("l", B, "server", {}, {}, Location{.Coordinates = structs::Coordinates{.Latitude = 91}});
  EXPECT_EQ(PartsOf(badLoc.error()),
            (ErrorParts{"shared.request.param_invalid", {{"field", "location"}}, "location not valid"}));
  // Only the accepted ones are in B.
  std::vector<std::string> names;
  // Without sub-networks, the list has B's own nodes in creation order. The accepted node with an
  // empty name is not among them, since it went to R.
  auto inB = srv_->GetNodesOfNetwork(B, false);
  for (const auto& n : *inB) names.push_back(n->Name);
  EXPECT_THAT(names, ElementsAre("t2", "t3", "i3", "in-s"));
}

TEST_F(Nodes, CreationStoresPublishesAndAnnounces) {
  // Subscribed before the node is created, so the queue holds exactly what the creation announces.
  auto queue = srv_->addStateChannel("alpha");
  ASSERT_TRUE(queue);
  const Interfaces interfaces{{"eth0", {.Ip = "10.0.0.1", .Tags = {"data"}}}};
  auto n = srv_->CreateNode("web", "server", "front", A, true, Location{.Tier = "rack"},
                            structs::Ipmi{.Ip = "10.9.0.1"}, structs::Management{.Hostname = "web"},
                            structs::DeviceInfo{.Vendor = "v"}, interfaces,
                            {{"alpha", "m1"}, {"other", "m2"}}, true);
  ASSERT_TRUE(n) << n.error().Message();
  const NodePtr node = *n;

  // Each expected field is spelled out, and only the generated ID is taken from the result. RootID
  // must be R although the node was created in A, since the server works it out from the tree.
  Node want{.ID = node->ID,
            .Name = "web",
            .Type = "server",
            .Description = "front",
            .NetworkID = A,
            .RootID = R,
            .Managed = true,
            .Location = Location{.Tier = "rack"},
            .EnrollmentState = commonapi::EnrollmentStateUnbound,
            .TopoInfo = structs::Info{.Interfaces = interfaces,
                                      .Ipmi = structs::Ipmi{.Ip = "10.9.0.1"},
                                      .Management = structs::Management{.Hostname = "web"},
                                      .DeviceInfo = structs::DeviceInfo{.Vendor = "v"}},
            .ServiceNode = structs::ServiceNode{}};
  // Both services are expected on the node, although the controller runs only "alpha": creation
  // does not refuse a service that is not loaded.
  for (const auto& [service, meta] : {std::pair{"alpha", "m1"}, {"other", "m2"}})
    want.Services[service] = {.Version = {.Build = commonapi::Build{}}, .Meta = meta};
  EXPECT_EQ(node->ID.size(), 36u);
  EXPECT_EQ(*node, want);
  EXPECT_EQ(node->CertNotAfter, Time{});
  // Compares pointers, not contents: the record answered is the very one the server keeps in
  // memory.
  EXPECT_EQ(srv_->getNodeByID(node->ID), node);
  EXPECT_EQ(Stored<Node>(node->ID), want);
  EXPECT_THAT(SubNodes(A), ElementsAre(node->ID));

  // One announcement is expected although two services were placed. The size is asserted first
  // because TryReceive does not wait, and its result is dereferenced right after.
  ASSERT_EQ(queue->Size(), 1u);
  auto change = queue->TryReceive();
  EXPECT_EQ(change->NodeID, node->ID);
  EXPECT_EQ(change->NodeState, commonapi::NodeStateUnregistered);
  EXPECT_EQ(change->ServiceState, commonapi::ServiceStateUnavailable);

  Restart();
  EXPECT_EQ(*srv_->getNodeByID(node->ID), want);
  EXPECT_THAT(srv_->getNetworkByID(A)->SubNodes, ElementsAre(node->ID));
}

// Follows the order of writes in a creation: the network's list is updated first, then the node is
// inserted, and a failed insert is undone by a second update of the list. Each step fails in turn.
TEST_F(Nodes, CreationStoreFailures) {
  const std::string kept = Make("kept", A);
  // Makes the store refuse the named commands while one node is created, and answers the parts of
  // the resulting error.
  auto failed = [&](const char* mode, std::vector<std::string> commands) {
    EXPECT_FALSE(core_.FailCommands(mode, commands, 8));
    auto n = Create("new", A);
    // Switched off before returning, since a "skip" mode goes on failing commands until told to
    // stop and would hit the steps that follow.
    EXPECT_FALSE(core_.FailCommands(R"("off")"));
    EXPECT_FALSE(n);
    return n ? ErrorParts{} : PartsOf(n.error());
  };

  // The network's list refuses the id: nothing changed.
  auto e = failed(R"({"times": 1})", {"update"});
  EXPECT_EQ(e.code, "shared.system.internal");
  EXPECT_THAT(e.reason, HasSubstr("failCommand"));
  EXPECT_THAT(SubNodes(A), ElementsAre(kept));

  // The insert fails: the id leaves the stored list again.
  e = failed(R"({"times": 1})", {"insert"});
  // Only the insert was set to fail, so both the update before it and the update that undoes it
  // went through.
  EXPECT_EQ(e.code, "shared.system.internal");
  EXPECT_THAT(e.reason, HasSubstr("failCommand"));
  EXPECT_THAT(SubNodes(A), ElementsAre(kept));
  EXPECT_THAT(StoredIDs<Node>(), ElementsAre(kept));
  EXPECT_THAT(core_.logs.Read("rlog"), Not(HasSubstr("failed to rollback")));

  // The insert and the rollback fail: said in the log; memory is untouched.
  e = failed(R"({"skip": 1})", {"update", "insert"});
  // With one command skipped, the update that adds the id succeeds, then the insert and the
  // undoing update both fail. The stored list therefore still names a node that was not created,
  // which is why the checks below read memory and do not call SubNodes.
  EXPECT_EQ(e.code, "shared.system.internal");
  const std::string log = core_.logs.Read("rlog");
  EXPECT_THAT(log, HasSubstr("failed to rollback deleting node "));
  EXPECT_THAT(log, HasSubstr(" under network " + A));
  EXPECT_THAT(srv_->getNetworkByID(A)->SubNodes, ElementsAre(kept));
  EXPECT_THAT(Keys(srv_->nodes.Items()), ElementsAre(kept));
}

TEST_F(Nodes, UpdateFields) {
  const std::string id = Make("one", A);
  Make("two", B);
  Make("elsewhere", S);
  struct Case {
    std::string name;
    ErrorParts want;
  };
  // A node may keep its own name. "two" is refused because B shares the root with A, while
  // "elsewhere" is taken only under S. That last rename stays in force and is checked again after
  // the restart.
  for (const Case& c : std::vector<Case>{
           {"one", kOK}, {"two", {"zerra.node.already_exists", {{"name", "two"}}, ""}}, {"elsewhere", kOK}}) {
    Err e = Rename(id, c.name);
    EXPECT_EQ(e ? PartsOf(e) : kOK, c.want) << c.name;
  }
  // An empty id is refused when the lock is taken, before the node is looked up, so the answer
  // differs from that for an unknown id.
  EXPECT_EQ(PartsOf(Rename("", "x")), (ErrorParts{"shared.system.internal", {}, "locker name not set"}));
  EXPECT_EQ(PartsOf(Rename("missing", "x")), (ErrorParts{"zerra.node.not_found", {{"id", "missing"}}, ""}));
  // Type names are case-sensitive: "server" is accepted, "Server" is not.
  EXPECT_EQ(PartsOf(srv_->UpdateNode(id, "x", "Server", "", false, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, {}, false)),
            (ErrorParts{"zerra.node.type_not_supported", {{"type", "Server"}}, ""}));

  // A node with every detail loses the four absent ones and keeps its interfaces.
  const Interfaces interfaces{{"eth0", {.Ip = "10.0.0.1"}}};
  auto full = srv_->CreateNode("full", "server", "", A, false, Location{.Tier = "rack"},
                               structs::Ipmi{.Ip = "i"}, structs::Management{.Ip = "m"},
                               structs::DeviceInfo{.Model = "x"}, interfaces, {}, true);
  ASSERT_TRUE(full);
  const std::string fid = (*full)->ID;
  // With the last argument false, the list of services is not even checked; "ignored" is neither
  // on the node nor loaded and causes no error.
  ASSERT_FALSE(srv_->UpdateNode(fid, "full", "ap", "changed", true, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, {"ignored"}, false));
  // Starts from the record before the update, so whatever is not overridden below must have stayed
  // the same, services included.
  Node want = **full;
  want.Type = "ap";
  want.Description = "changed";
  want.Managed = true;
  want.Location.reset();
  want.TopoInfo = structs::Info{.Interfaces = interfaces};
  EXPECT_EQ(*srv_->getNodeByID(fid), want);
  EXPECT_EQ((*full)->Type, "server");  // the record a reader held is unchanged
  EXPECT_EQ(Stored<Node>(fid), want);

  Restart();
  EXPECT_EQ(*srv_->getNodeByID(fid), want);
  EXPECT_EQ(srv_->getNodeByID(id)->Name, "elsewhere");
}

// The list passed is the full set wanted: services missing from it are unloaded, and new ones must
// be loaded on the controller. Each step builds on the state the last one left.
TEST_F(Nodes, UpdateServices) {
  const std::string id = Make("n", A, {{"alpha", "m"}, {"beta", "m"}});
  // Connected before the changes, so that the commands sent to the node can be counted at the end.
  auto stream = FakeNodeStream::Connect(*srv_, id, core_.clock);
  auto services = [&] { return Keys(srv_->getNodeByID(id)->Services); };

  // "gamma" is unknown, yet the call succeeds because the flag tells the server to leave services
  // alone.
  ASSERT_FALSE(Rename(id, "n", {"gamma"}, false));
  EXPECT_THAT(services(), ElementsAre("alpha", "beta"));

  // A service neither on the node nor loaded: the fields are changed all the same.
  EXPECT_EQ(PartsOf(Rename(id, "renamed", {"beta", "gamma"}, true)),
            (ErrorParts{"shared.service.not_found", {{"service", "gamma"}}, ""}));
  // The fields are saved before the services are checked, so the new name stays despite the error.
  // The services are then left whole: "alpha" is not removed although the refused list lacks it.
  EXPECT_EQ(srv_->getNodeByID(id)->Name, "renamed");
  EXPECT_EQ(Stored<Node>(id)->Name, "renamed");
  EXPECT_THAT(services(), ElementsAre("alpha", "beta"));
  EXPECT_THAT(stream->Sent(), IsEmpty());

  // beta stays although the controller does not run it; alpha goes.
  ASSERT_FALSE(Rename(id, "renamed", {"beta", "beta"}, true));
  // Naming "beta" twice counts as once.
  EXPECT_THAT(services(), ElementsAre("beta"));
  // An empty list with the flag set removes every service, whereas with the flag unset it would
  // change nothing.
  ASSERT_FALSE(Rename(id, "renamed", {}, true));
  EXPECT_THAT(services(), IsEmpty());
  EXPECT_THAT(Keys(Stored<Node>(id)->Services), IsEmpty());
  // Only the two removals sent something. The refused list and the repeated "beta" add no command,
  // so exactly two are expected, in the order of the calls.
  auto sent = stream->Notifications();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].zerra_command(), "UNLOAD");
    EXPECT_EQ(sent[i].service_name(), i == 0 ? "alpha" : "beta");
  }

  // Placed on a node without a stream: placed and stored.
  srv_->removeNodeStream(id);
  // With the stream gone there is nobody to send a command to, and the placement must still
  // succeed.
  ASSERT_FALSE(Rename(id, "renamed", {"alpha"}, true));
  EXPECT_THAT(services(), ElementsAre("alpha"));
  EXPECT_THAT(Keys(Stored<Node>(id)->Services), ElementsAre("alpha"));
}

TEST_F(Nodes, DeletionCascade) {
  // x is the node to delete. The link between y and z and the group holding only y have nothing to
  // do with it and must survive; w lies under the other root.
  const std::string x = Make("x", A), y = Make("y", B), z = Make("z", A), w = Make("w", S);
  AddLink("l-xy", x, y);
  AddLink("l-xz", x, z);
  AddLink("l-yz", y, z);
  // x stands in the middle so that the check on this group also shows the remaining members keep
  // their order.
  AddGroup("g-r", R, {y, x, z});
  AddGroup("g-s", S, {x, w});  // another root's group listing the node
  AddGroup("g-y", R, {y});
  auto stream = FakeNodeStream::Connect(*srv_, x, core_.clock);

  ASSERT_FALSE(srv_->DeleteNode(x));
  EXPECT_FALSE(srv_->getNodeByID(x));
  EXPECT_THAT(StoredIDs<Node>(), UnorderedElementsAre(y, z, w));
  EXPECT_THAT(SubNodes(A), ElementsAre(z));
  EXPECT_THAT(Keys(srv_->links.Items()), ElementsAre("l-yz"));
  EXPECT_THAT(StoredIDs<Link>(), ElementsAre("l-yz"));
  // Both directions of the index must be cleared: the node's own entry, and its mention under each
  // peer. The entry joining y and z has to remain.
  EXPECT_FALSE(srv_->linkPairs.Has(x));
  for (const std::string& peer : {y, z}) {
    EXPECT_FALSE((*srv_->linkPairs.Get(peer))->Has(x)) << "a new link from " << peer << " is possible";
  }
  EXPECT_TRUE((*srv_->linkPairs.Get(y))->Has(z));
  EXPECT_THAT(GroupNodes("g-r"), ElementsAre(y, z));
  EXPECT_THAT(GroupNodes("g-s"), ElementsAre(w));
  EXPECT_THAT(GroupNodes("g-y"), ElementsAre(y));
  // The notice may reach the stream after DeleteNode has returned, so the test waits for it before
  // reading.
  ASSERT_TRUE(stream->WaitSent(1));
  EXPECT_EQ(stream->Notifications()[0].zerra_command(), "UNREGISTER");
  EXPECT_EQ(stream->Notifications()[0].service_name(), "");

  // The name is free at once.
  EXPECT_TRUE(Create("x", B));
  // The new "x" has an ID of its own, so the old ID is still unknown and a second deletion finds
  // nothing.
  EXPECT_EQ(PartsOf(srv_->DeleteNode(x)), (ErrorParts{"zerra.node.not_found", {{"id", x}}, ""}));

  // Loading again from the store shows that the removals were written and not just made in memory.
  Restart();
  EXPECT_FALSE(srv_->getNodeByID(x));
  EXPECT_THAT((*srv_->nodeGroups.Get("g-s"))->Nodes, ElementsAre(w));
  EXPECT_THAT(srv_->getNetworkByID(A)->SubNodes, ElementsAre(z));
}

// The node record is deleted first and decides the outcome: if that fails, nothing else has been
// touched; once it is gone, later failures no longer turn the deletion into an error.
TEST_F(Nodes, DeletionStoreFailures) {
  const std::string x = Make("x", A), y = Make("y", B);
  AddLink("l-xy", x, y);
  AddGroup("g-r", R, {x, y});

  // Fails just one delete command, the one for the node record, and is then used up, so it needs
  // no switching off.
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"delete"}, 8));
  Err e = srv_->DeleteNode(x);
  EXPECT_EQ(PartsOf(e).code, "shared.system.internal");
  EXPECT_THAT(PartsOf(e).reason, HasSubstr("failCommand"));
  EXPECT_TRUE(srv_->getNodeByID(x));
  EXPECT_THAT(StoredIDs<Node>(), UnorderedElementsAre(x, y));
  EXPECT_THAT(SubNodes(A), ElementsAre(x));
  EXPECT_TRUE(srv_->links.Has("l-xy"));
  EXPECT_THAT(GroupNodes("g-r"), ElementsAre(x, y));

  // The node record goes; every later write fails and is only logged.
  ASSERT_FALSE(core_.FailCommands(R"({"skip": 1})", {"delete", "update"}, 8));
  // The single skipped command is the delete of the node record, so the deletes and updates after
  // it fail until the mode is switched off.
  e = srv_->DeleteNode(x);
  ASSERT_FALSE(core_.FailCommands(R"("off")"));
  EXPECT_FALSE(e) << e.Message();
  const std::string log = core_.logs.Read("rlog");
  for (const std::string& line : {"failed to delete links under node " + x + " when deleting node",
                                  "failed to delete node " + x + " from network " + A + " when deleting node",
                                  "failed to update node group nodes when deleting node " + x})
    EXPECT_THAT(log, HasSubstr(line));
  // Memory is brought up to date even though the store refused the writes, so these checks read
  // the server's maps. GroupNodes and SubNodes would report the difference as a failure.
  EXPECT_FALSE(srv_->getNodeByID(x));
  EXPECT_FALSE(srv_->links.Has("l-xy"));
  EXPECT_THAT(srv_->getNetworkByID(A)->SubNodes, IsEmpty());
  EXPECT_THAT((*srv_->nodeGroups.Get("g-r"))->Nodes, ElementsAre(y));
  EXPECT_THAT(StoredIDs<Node>(), ElementsAre(y));
}

TEST_F(Nodes, Queries) {
  const std::string r1 = Make("r1", R), a1 = Make("a1", A), a2 = Make("a2", A), b1 = Make("b1", B),
                    s1 = Make("s1", S);
  AddLink("l-a1b1", a1, b1);
  AddLink("l-a1a2", a1, a2);
  AddLink("l-b1s1", b1, s1);  // only in store and maps: no check is made here

  EXPECT_THAT(IDs(*srv_->GetNodesOfNetwork(R, false)), ElementsAre(r1));
  // The root's own nodes come first, then those of A and of B.
  EXPECT_THAT(IDs(*srv_->GetNodesOfNetwork(R, true)), ElementsAre(r1, a1, a2, b1));
  EXPECT_THAT(IDs(*srv_->GetNodesOfNetwork(A, false)), ElementsAre(a1, a2));
  const ErrorParts noNet{"zerra.network.not_found", {{"id", "missing"}}, ""};
  EXPECT_EQ(PartsOf(srv_->GetNodesOfNetwork("missing", true).error()), noNet);
  EXPECT_EQ(PartsOf(srv_->GetNodesWithoutNodeGroup("missing", "alpha").error()), noNet);
  EXPECT_EQ(PartsOf(srv_->getNodesOfNetwork("missing").error()), noNet);

  // "gone" is no node's id and is skipped. The answer follows the order in the group, a2 before
  // a1, not the order of creation.
  AddGroup("g-a", A, {a2, "gone", a1});
  // Set in memory only. A group whose members are all unknown gives an empty list, not an error.
  srv_->nodeGroups.Set("g-gone",
                       std::make_shared<const NodeGroup>(NodeGroup{.ID = "g-gone", .Nodes = {"gone"}}));
  EXPECT_THAT(IDs(*srv_->GetNodesInNodeGroup("g-a")), ElementsAre(a2, a1));
  EXPECT_THAT(IDs(*srv_->GetNodesInNodeGroup("g-gone")), IsEmpty());
  EXPECT_EQ(PartsOf(srv_->GetNodesInNodeGroup("missing").error()),
            (ErrorParts{"shared.group.not_found", {{"id", "missing"}}, ""}));

  // A group of the service in the other root still counts; another service's does not.
  srv_->nodeGroups.Remove("g-a");
  // b1 belongs to R's tree but is a member of a group under S. It is left out for "alpha", while
  // r1, grouped only for "beta", is still listed.
  AddGroup("g-s", S, {s1, b1});
  AddGroup("g-beta", R, {r1}, "beta");
  EXPECT_THAT(IDs(*srv_->GetNodesWithoutNodeGroup(R, "alpha")), ElementsAre(r1, a1, a2));
  EXPECT_THAT(IDs(*srv_->GetNodesWithoutNodeGroup(R, "none")), ElementsAre(r1, a1, a2, b1));

  // Unknown ids are left out without an error, and the repeated b1 appears once because the result
  // is keyed by id.
  auto plain = srv_->GetNodesByIds({b1, "missing", b1}, false);
  EXPECT_THAT(Keys(plain.nodes), ElementsAre(b1));
  EXPECT_THAT(plain.links, IsEmpty());
  // Asking for a1 with links also brings in the nodes at the far ends, a2 and b1. It goes one step
  // only: b1's own link to s1 is not followed.
  auto linked = srv_->GetNodesByIds({a1, "missing"}, true);
  EXPECT_THAT(Keys(linked.nodes), UnorderedElementsAre(a1, a2, b1));
  auto display = [&](const std::string& id, const std::string& from, const std::string& fromName,
                     const std::string& to, const std::string& toName) {
    return LinkDisplay{.ID = id,
                       .FromID = from,
                       .FromName = fromName,
                       .FromNode = true,
                       .FromInterface = "if-a",
                       .ToID = to,
                       .ToName = toName,
                       .ToNode = true,
                       .ToInterface = "if-b",
                       .Description = "d-" + id,
                       .Bandwidth = 10};
  };
  EXPECT_THAT(linked.links, UnorderedElementsAre(display("l-a1b1", a1, "a1", b1, "b1"),
                                                 display("l-a1a2", a1, "a1", a2, "a2")));

  // The network's own nodes with every link that touches them, leaving it or not.
  auto own = srv_->getNodesOfNetwork(B);
  // The links reach a1 and s1, which are not in `nodes`, so a reader of this result cannot assume
  // both ends are there.
  ASSERT_TRUE(own);
  EXPECT_THAT(Keys(own->nodes), ElementsAre(b1));
  std::vector<std::string> linkIDs;
  for (const auto& l : own->links) linkIDs.push_back(l->ID);
  EXPECT_THAT(linkIDs, UnorderedElementsAre("l-a1b1", "l-b1s1"));

  // Searching from the root finds b1 in the sub-network B; s1 is under the other root and stays
  // unseen.
  EXPECT_EQ(srv_->getNodeByNameInRootTree("b1", R)->ID, b1);
  EXPECT_FALSE(srv_->getNodeByNameInRootTree("s1", R));
  EXPECT_TRUE(srv_->checkNodeNameExistsInNetwork("a2", A));
  // b1 is in A's sibling network, so A does not have the name although R's tree does.
  EXPECT_FALSE(srv_->checkNodeNameExistsInNetwork("b1", A));
  EXPECT_EQ(srv_->getLinkByID("l-a1a2")->Bandwidth, 10);
  EXPECT_FALSE(srv_->getLinkByID("missing"));
  EXPECT_EQ(srv_->getLinksByIDs({"l-b1s1", "missing", "l-a1a2"}).size(), 2u);
}

TEST_F(Nodes, ShownLocation) {
  const Location hq{.Description = "hq",
                    .Tier = "city",
                    .Address = "Main St 1",
                    .Coordinates = structs::Coordinates{.Latitude = 10, .Longitude = 20}};
  // "below" has no location of its own, so the search for one has to go up past it to "located".
  const std::string located = Net("located", "", hq);
  const std::string below = Net("below", located);
  // The coordinates are present but hold only default values, which counts as having none: they
  // are filled in from above, as the missing address is.
  const std::string zero =
      Make("zero", below, {},
           Location{.Description = "own", .Tier = "room", .Coordinates = structs::Coordinates{}});
  const std::string addressed = Make("addressed", below, {}, Location{.Address = "Side St 2"});
  const std::string bare = Make("bare", A);

  auto record = srv_->getNodeByID(zero);
  auto shown = srv_->adjustLocationToNode(record);
  // Description and tier stay the node's own, and only address and coordinates come from the
  // network above.
  EXPECT_EQ(
      shown->Location,
      (Location{.Description = "own", .Tier = "room", .Address = hq.Address, .Coordinates = hq.Coordinates}));
  EXPECT_EQ(shown->Name, "zero");
  // The filled-in location goes into a copy; the server still holds the same record as before.
  EXPECT_EQ(srv_->getNodeByID(zero), record);
  EXPECT_EQ(record->Location->Address, "");  // the record itself is unchanged
  // An address of its own is enough to stop the search, even without coordinates, and the same
  // record comes back without being copied.
  auto own = srv_->getNodeByID(addressed);
  EXPECT_EQ(srv_->adjustLocationToNode(own), own);
  // No located network above: no address and no coordinates.
  EXPECT_EQ(srv_->adjustLocationToNode(srv_->getNodeByID(bare))->Location, Location{});
}

// The readers take no lock while the main thread creates, changes and deletes nodes. Their answers
// depend on timing and are discarded; the checks are on the writers' results and the final counts.
TEST_F(Nodes, ReadersRaceWriters) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done) {
        // R exists throughout the test, so the result can be dereferenced unchecked. A listed node
        // may be deleted before it is used below, but the shared pointer keeps its record alive.
        auto all = srv_->GetNodesOfNetwork(R, true);
        for (const auto& n : *all) {
          (void)srv_->adjustLocationToNode(n);
          (void)srv_->GetNodesByIds({n->ID}, true);
          (void)n->TopoInfo->Interfaces.size();
        }
        (void)srv_->getNodesOfNetwork(A);
        (void)srv_->GetNodesWithoutNodeGroup(R, "alpha");
        (void)srv_->GetNodesInNodeGroup("g");
        (void)srv_->checkNodeNameExistsInNetwork("nobody", R);
      }
    });
  // Added while the readers already run, so their first lookups of "g" may find no group.
  AddGroup("g", R, {});
  std::string last;
  for (int i = 0; i < 20; ++i) {
    const std::string a = Make("a" + std::to_string(i), A), b = Make("b" + std::to_string(i), B);
    {
      // The block writes the server's maps directly, so it holds the topology lock; a change to
      // the group by the server between the copy and the Set would otherwise be lost. The lock is
      // released before the calls below.
      auto guard = srv_->ScopedLock("topology");
      ASSERT_TRUE(guard);
      AddLink("l" + std::to_string(i), a, b);
      // Published records are never edited, because readers may hold them: the group is copied,
      // extended and then put in place of the old one.
      auto g = std::make_shared<NodeGroup>(**srv_->nodeGroups.Get("g"));
      g->Nodes.push_back(a);
      srv_->nodeGroups.Set("g", std::move(g));
    }
    ASSERT_FALSE(srv_->UpdateNode(a, "a" + std::to_string(i), "lb", "changed", true, Location{.Tier = "rack"},
                                  std::nullopt, std::nullopt, std::nullopt, {"alpha"}, true));
    // Odd rounds delete `a`, even rounds `b`. Either way the link between them goes and one node
    // of the pair is left.
    ASSERT_FALSE(srv_->DeleteNode(i % 2 ? a : b));
  }
  // Must come before the joins, or the readers would loop forever.
  done = true;
  for (auto& t : readers) t.join();
  // Work handed to the server's pool may still be running after the calls returned, so it is left
  // to finish before the counts are checked.
  test::WaitPoolIdle(*srv_);
  // 20 rounds create 40 nodes and delete 20, which leaves 10 in A from the odd-numbered deletions'
  // counterparts and the even ones together with B: 20 in all under R.
  EXPECT_EQ(srv_->getAllNodesInNetwork(R).size(), 20u);
  EXPECT_EQ(srv_->links.Count(), 0u);
}

}  // namespace
}  // namespace zerra::server
