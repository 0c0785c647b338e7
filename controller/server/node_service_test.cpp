// A node's own service configuration, and the node operations made for plug-ins,
// against the MongoDB stand-in with fake node streams: what is stored and published,
// what the node is sent, the store failures, and the audit of service removals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "controller/server/tree_test_util.h"
#include "controller/utils/json_builder.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;
using structs::Node;
using structs::NodeGroup;
using structs::NodeService;
using test::ErrorParts;
using test::PartsOf;
using ::testing::ElementsAre;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using NodePtr = std::shared_ptr<const Node>;
using Services = std::map<std::string, NodeService>;

// The entry a service has once it is put on a node without a configuration, before the node has
// reported anything about it. Tests copy it and fill in what they expect to differ.
const NodeService kUnplaced{.Version = {.Build = commonapi::Build{}}};

// Joins command and service name with a space. A notification without a service name keeps the
// trailing space, as in "UNREGISTER ".
std::vector<std::string> Commands(const FakeNodeStream& stream) {
  std::vector<std::string> out;
  for (const auto& n : stream.Notifications()) out.push_back(n.zerra_command() + " " + n.service_name());
  return out;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Root R with sub-networks A and B; the loaded services "alpha" and "beta".
class ForServices : public test::TreeTest {
 protected:
  // Both services are added ahead of the base SetUp, so the server knows them from the start. No
  // service "gamma" is added, and tests use that name for one the controller does not run.
  void SetUp() override {
    core_.AddService("alpha", nullptr);
    core_.AddService("beta", nullptr);
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    R = Net("R", "");
    A = Net("A", R);
    B = Net("B", R);
  }

  // A node in A carrying `services` (entered unplaced, then their records replaced).
  std::string NodeWith(const std::string& name, const Services& services) {
    // CreateNode takes only service names with a text for each, so the node is first created with
    // empty texts and its entries are then replaced by the full records.
    std::map<std::string, std::string> meta;
    for (const auto& [service, entry] : services) meta[service] = "";
    auto n = srv_->CreateNode(name, "server", "", A, false, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, {}, meta, true);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n) return "";
    auto next = std::make_shared<Node>(**n);
    next->Services = services;
    auto update = utils::JBuilder();
    update.Set("services", services);
    // The same services go to the store and to memory, as ServicesOf fails the test when the two
    // differ.
    EXPECT_FALSE(
        (*core_.Collection<Node>())->UpdateRecord(R"({"id":")" + next->ID + R"("})", update.Build()).err);
    srv_->nodes.Set(next->ID, next);
    return next->ID;
  }
  std::optional<Node> Stored(const std::string& id) {
    return (*core_.Collection<Node>())->FindRecord(R"({"id":")" + id + R"("})").record;
  }
  // The services in memory, after checking that the store holds the same.
  Services ServicesOf(const std::string& id) {
    // A node missing on either side fails the test and gives an empty map, so a caller expecting
    // no services still sees the failure.
    auto node = srv_->getNodeByID(id);
    auto stored = Stored(id);
    EXPECT_TRUE(node && stored);
    if (!node || !stored) return {};
    EXPECT_EQ(stored->Services, node->Services) << "stored and in memory";
    return node->Services;
  }
  // The default type "switch" and the text "label" differ from the "server" and "" that NodeWith
  // uses, so a test can tell whether an existing node's type and description were overwritten.
  Result<NodePtr> ForService(const std::string& service, const std::string& name, const std::string& network,
                             bool allowExisting, bool updateInfo, const std::string& type = "switch") {
    return srv_->CreateNodeForService(service, name, type, "label", network, allowExisting, updateInfo);
  }
  std::string Log() { return core_.logs.Read("rlog"); }

  std::string R, A, B;
};

// A YAML list and a bare word are both refused. The bare word is refused for an unknown node too,
// so the text is checked before the node. An empty id gives not found and no lock error, because
// the node is looked up once before its lock is taken.
TEST_F(ForServices, ConfigChecksComeFirst) {
  const ErrorParts notYaml{"shared.request.param_invalid", {{"field", "config"}}, "config is not valid yaml"};
  const std::string n = NodeWith("n", {});
  struct Case {
    std::string node, config;
    ErrorParts want;
  } cases[] = {
      {n, "- a\n- b\n", notYaml},
      {n, "word", notYaml},
      {"nope", "word", notYaml},
      {"nope", "a: 1", {"zerra.node.not_found", {{"id", "nope"}}, ""}},
      {"", "a: 1", {"zerra.node.not_found", {{"id", ""}}, ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PartsOf(srv_->SetNodeServiceConfig(c.node, "alpha", c.config)), c.want) << c.config;
  // A refused configuration must not leave an unplaced entry for alpha behind.
  EXPECT_THAT(ServicesOf(n), IsEmpty());
}

TEST_F(ForServices, ConfigReplacesTheEntryAndIsSentAfterwards) {
  // Fields beyond the configuration are filled in, so an update that rebuilt the entry instead of
  // editing it would lose something visible.
  const NodeService placed{.Version = {.Major = 1, .Minor = 2, .Build = commonapi::Build{3, 4}},
                           .State = commonapi::ServiceStateRunning,
                           .Message = "was running",
                           .LastUpdate = core_.clock.Now(),
                           .Config = "old: 1",
                           .Meta = "m",
                           .ConfigOps = {{.ID = "op", .ConfigParam = "p"}}};
  const std::string n = NodeWith("n", {{"alpha", placed}});
  auto stream = FakeNodeStream::Connect(*srv_, n, core_.clock);
  const NodePtr before = srv_->getNodeByID(n);

  ASSERT_FALSE(srv_->SetNodeServiceConfig(n, "alpha", "new: 2\n"));
  // Only the configuration and the message may change; version, state, time, meta and pending
  // operations carry over.
  NodeService want = placed;
  want.Config = "new: 2\n";
  want.Message = "";
  EXPECT_EQ(ServicesOf(n), (Services{{"alpha", want}}));
  EXPECT_EQ(before->Services.at("alpha"), placed) << "a reader's record never changes";
  // The update is sent after the node's lock has been released, so the test waits for it before
  // reading the notifications.
  ASSERT_TRUE(stream->WaitSent(1));
  EXPECT_EQ(stream->Notifications()[0].zerra_command(), "UPDATE");
  EXPECT_EQ(stream->Notifications()[0].service_name(), "alpha");
  EXPECT_EQ(stream->Notifications()[0].service_params(), "new: 2\n");

  // An empty text clears the node's own configuration.
  ASSERT_FALSE(srv_->SetNodeServiceConfig(n, "alpha", ""));
  want.Config = "";
  EXPECT_EQ(ServicesOf(n), (Services{{"alpha", want}}));
}

TEST_F(ForServices, ConfigOfAServiceNotOnTheNode) {
  const std::string n = NodeWith("n", {});
  auto stream = FakeNodeStream::Connect(*srv_, n, core_.clock);

  // Not loaded by the controller at all: entered all the same, nothing loaded.
  ASSERT_FALSE(srv_->SetNodeServiceConfig(n, "gamma", "k: v"));
  ASSERT_FALSE(srv_->SetNodeServiceConfig(n, "beta", "b: 1"));
  // The expected entry is the unplaced one plus the text, because SetNodeServiceConfig enters a
  // service the node does not carry without loading it.
  NodeService gamma = kUnplaced, beta = kUnplaced;
  gamma.Config = "k: v";
  beta.Config = "b: 1";
  EXPECT_EQ(ServicesOf(n), (Services{{"beta", beta}, {"gamma", gamma}}));
  ASSERT_TRUE(stream->WaitSent(2));
  // Waiting for two messages would not reveal a third, such as a LOAD, so the pool is drained
  // before the full list is compared.
  test::WaitPoolIdle(*srv_);
  // The order is left open, as the two updates come from separate calls and the test does not
  // depend on which arrives first.
  EXPECT_THAT(Commands(*stream), UnorderedElementsAre("UPDATE gamma", "UPDATE beta"));

  // A later placement finds the service there and sends nothing.
  ASSERT_TRUE(ForService("beta", "n", A, true, false));
  EXPECT_EQ(ServicesOf(n).at("beta"), beta);
  EXPECT_EQ(stream->Sent().size(), 2u);
}

TEST_F(ForServices, ConfigStoreFailureChangesNothing) {
  const std::string n = NodeWith("n", {{"alpha", test::WithConfig("old: 1")}});
  auto stream = FakeNodeStream::Connect(*srv_, n, core_.clock);
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"update"}, 8));
  Err e = srv_->SetNodeServiceConfig(n, "alpha", "new: 1");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr("failCommand"));
  // SetNodeServiceConfig hands back the store's error unwrapped, so there is no error record to
  // take a code from.
  EXPECT_EQ(PartsOf(e).code, "(no record)") << "the store's own error";
  // The record is published only after the store has accepted it, so a refused write leaves the
  // old text in both places.
  EXPECT_EQ(ServicesOf(n).at("alpha").Config, "old: 1");
  // A message that should not come cannot be waited for, so the pool is left to finish before the
  // stream is checked for silence.
  test::WaitPoolIdle(*srv_);
  EXPECT_THAT(stream->Sent(), IsEmpty());
}

// All cases use the name that is already taken, so the first two show that type and network are
// checked before the name. The third asks for network B while the node is in A: the name is looked
// up in the whole tree under R. "Router" fails on its capital letter, as "router" passes the type
// check.
TEST_F(ForServices, CreationChecks) {
  NodeWith("taken", {});
  struct Case {
    std::string type, network;
    ErrorParts want;
  } cases[] = {
      {"Router", A, {"zerra.node.type_not_supported", {{"type", "Router"}}, ""}},
      {"router", "nope", {"zerra.network.not_found", {{"id", "nope"}}, ""}},
      {"router", B, {"zerra.node.already_exists", {{"name", "taken"}}, ""}},
  };
  for (const Case& c : cases) {
    auto n = ForService("alpha", "taken", c.network, false, true, c.type);
    ASSERT_FALSE(n) << c.type;
    EXPECT_EQ(PartsOf(n.error()), c.want);
  }
  // None of the refused creations may have entered a node in B.
  EXPECT_THAT(srv_->getNetworkByID(B)->SubNodes, IsEmpty());
}

TEST_F(ForServices, CreationMakesAManagedBareNode) {
  // Opened before the creation so that the event the creation sends for alpha is caught.
  auto queue = srv_->addStateChannel("alpha");
  ASSERT_TRUE(queue);
  auto n = ForService("alpha", "fresh", B, false, true);
  ASSERT_TRUE(n) << n.error().Message();
  // Compared field by field with the result: the node is managed, has empty topology details and
  // an unplaced alpha, and carries neither a certificate serial nor an enrollment token.
  const Node want{.ID = (*n)->ID,
                  .Name = "fresh",
                  .Type = "switch",
                  .Description = "label",
                  .NetworkID = B,
                  .RootID = R,
                  .Managed = true,
                  .TopoInfo = structs::Info{},
                  .ServiceNode = structs::ServiceNode{},
                  .Services = {{"alpha", kUnplaced}}};
  EXPECT_EQ(**n, want);
  EXPECT_EQ(Stored(want.ID), want);
  EXPECT_THAT(srv_->getNetworkByID(B)->SubNodes, ElementsAre(want.ID));
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryReceive()->NodeID, want.ID);
}

TEST_F(ForServices, CreationReusesTheNodeOfThatName) {
  const std::string n = NodeWith("n", {});
  auto stream = FakeNodeStream::Connect(*srv_, n, core_.clock);

  // Asked for in B: the node stays in A, with its type and description.
  auto got = ForService("alpha", "n", B, true, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->ID, n);
  EXPECT_EQ((*got)->NetworkID, A);
  EXPECT_EQ((*got)->Type, "server");
  EXPECT_THAT(srv_->getNetworkByID(B)->SubNodes, IsEmpty());
  EXPECT_EQ(ServicesOf(n).count("alpha"), 1u);
  EXPECT_THAT(Commands(*stream), ElementsAre("LOAD alpha"));

  // With updateInfo: the type and description follow, stored and in memory.
  srv_->removeNodeStream(n);
  got = ForService("beta", "n", B, true, true);
  ASSERT_TRUE(got) << got.error().Message();
  // Compares pointers: the record returned is the one published after both the new type and the
  // service were written.
  EXPECT_EQ(srv_->getNodeByID(n), *got);
  for (const Node& node : {**got, *Stored(n)}) {
    EXPECT_EQ(node.Type, "switch");
    EXPECT_EQ(node.Description, "label");
    EXPECT_EQ(node.Name, "n");
    EXPECT_EQ(node.NetworkID, A);
  }
  EXPECT_EQ(ServicesOf(n).count("beta"), 1u) << "placed without a stream";

  // A service the controller does not run is refused; the new type stays.
  got = ForService("gamma", "n", A, true, true, "router");
  ASSERT_FALSE(got);
  EXPECT_EQ(PartsOf(got.error()), (ErrorParts{"shared.service.not_found", {{"service", "gamma"}}, ""}));
  // The type and description are written before the service is loaded, and a refused load does not
  // take them back.
  EXPECT_EQ(srv_->getNodeByID(n)->Type, "router");
}

TEST_F(ForServices, RemovalKeepsANodeWithServicesLeft) {
  const std::string n = NodeWith("n", {{"alpha", kUnplaced}, {"beta", kUnplaced}});
  auto stream = FakeNodeStream::Connect(*srv_, n, core_.clock);

  // A service the node does not carry is refused before anything is unloaded, even with deletion
  // of an empty node asked for.
  EXPECT_EQ(
      PartsOf(srv_->deleteNodeForService("gamma", n, "why", true)),
      (ErrorParts{"shared.auth.permission_denied", {{"id", n}}, "service is not eligible for this node"}));
  EXPECT_EQ(PartsOf(srv_->deleteNodeForService("alpha", "nope", "why", true)),
            (ErrorParts{"zerra.node.not_found", {{"id", "nope"}}, ""}));
  // Deletion is asked for, but beta is still on the node, so just alpha goes.
  ASSERT_FALSE(srv_->deleteNodeForService("alpha", n, "why", true));
  EXPECT_THAT(ServicesOf(n), (Services{{"beta", kUnplaced}}));
  // Without deleteEmptyNode the last service goes and the node stays.
  ASSERT_FALSE(srv_->deleteNodeForService("beta", n, "why", false));
  EXPECT_THAT(ServicesOf(n), IsEmpty());
  EXPECT_THAT(Commands(*stream), ElementsAre("UNLOAD alpha", "UNLOAD beta"));
  // The node stays even with no services left, so its stream must not have been told to stop, and
  // no UNREGISTER is sent.
  EXPECT_FALSE(srv_->NodeServiceStream.at(n)->stop.stop_requested());
}

TEST_F(ForServices, RemovalOfTheLastServiceDeletesTheNode) {
  const std::string n = NodeWith("n", {{"alpha", kUnplaced}});
  const std::string peer = NodeWith("peer", {});
  ASSERT_TRUE(srv_->CreateLink(n, "", peer, "", "", 1));
  // The group holds both nodes, so the deletion has to take n out and leave peer in.
  ASSERT_FALSE(srv_->CreateNodeGroup("g", A, "", "alpha", "", "", {n, peer}));
  const std::string group = srv_->ListNodeGroupsOfServices(A, "alpha").at(0);
  // The test holds its own reference to the stream entry, so the stop request can still be read
  // after the node is gone.
  std::shared_ptr<serviceStream> entry;
  auto stream = FakeNodeStream::Connect(*srv_, n, core_.clock, &entry);

  ASSERT_FALSE(srv_->deleteNodeForService("alpha", n, "gone", true));
  EXPECT_FALSE(srv_->getNodeByID(n));
  EXPECT_FALSE(Stored(n));
  EXPECT_EQ(srv_->links.Count(), 0u);
  EXPECT_FALSE(srv_->linkPairs.Has(n));
  EXPECT_THAT((*srv_->nodeGroups.Get(group))->Nodes, ElementsAre(peer));
  EXPECT_TRUE(entry->stop.stop_requested());
  ASSERT_TRUE(stream->WaitSent(2));
  // The service is unloaded first. The node is told to unregister only after its deletion has
  // succeeded.
  EXPECT_THAT(Commands(*stream), ElementsAre("UNLOAD alpha", "UNREGISTER "));
}

TEST_F(ForServices, FailedDeletionLeavesTheNodeUnbound) {
  const std::string n = NodeWith("n", {{"alpha", kUnplaced}});
  auto enrolled = std::make_shared<Node>(*srv_->getNodeByID(n));
  enrolled->CurrentCertSerial = "4242";
  enrolled->CertNotAfter = core_.clock.Now().Add(1h);
  enrolled->EnrollmentToken =
      structs::EnrollmentToken{.TokenID = "t", .ExpiresAt = core_.clock.Now().Add(1h)};
  // The state is worked out from the new serial and token before the record is saved, so the store
  // and memory start with the same enrollment.
  srv_->refreshEnrollmentState(*enrolled);
  ASSERT_FALSE(srv_->persistEnrollment(*enrolled));
  srv_->nodes.Set(n, enrolled);

  // Only the delete command fails. Taking alpha off the node is an update and goes through, which
  // is why the services are empty at the end.
  ASSERT_FALSE(core_.FailCommands(R"({"times": 1})", {"delete"}, 8));
  Err e = srv_->deleteNodeForService("alpha", n, "gone", true);
  EXPECT_EQ(PartsOf(e).code, "shared.system.internal");
  auto node = srv_->getNodeByID(n);
  ASSERT_TRUE(node);
  // The copy without enrollment is published before the deletion is tried, so the node stays
  // unable to authenticate when that fails.
  EXPECT_EQ(node->CurrentCertSerial, "");
  EXPECT_EQ(node->CertNotAfter, Time{});
  EXPECT_FALSE(node->EnrollmentToken);
  EXPECT_EQ(srv_->NodeEnrollmentState(*node), commonapi::EnrollmentStateUnbound);
  EXPECT_EQ(node->EnrollmentState, commonapi::EnrollmentStateUnbound);
  // The serial index follows the published record, so clearing the serial there also removes the
  // way to find the node by it.
  EXPECT_FALSE(srv_->findNodeByCertSerial("4242"));
  auto stored = Stored(n);
  // The stored enrollment is left as it was; only the server's memory is unbound.
  EXPECT_EQ(stored->CurrentCertSerial, "4242");
  EXPECT_EQ(stored->EnrollmentToken, enrolled->EnrollmentToken);
  EXPECT_EQ(stored->EnrollmentState, enrolled->EnrollmentState);
  EXPECT_THAT(ServicesOf(n), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("[AUDIT] enrollment action=DeleteNode actor=\"alpha\" node=" + n +
                               " detail=\"gone\" outcome=error reason="));
}

// The audit line is written once both locks are held. An empty node id fails at the node's lock
// and leaves no line, while an unknown node, a service not on the node and a successful removal
// leave one each. In the last case beta remains, so n is not deleted.
TEST_F(ForServices, EveryRemovalThatGotTheLocksIsAuditedOnce) {
  const std::string n = NodeWith("n", {{"alpha", kUnplaced}, {"beta", kUnplaced}});
  const std::string audit = "[AUDIT] enrollment action=DeleteNode";
  struct Case {
    std::string service, node;
    size_t lines;
    std::string outcome;
  } cases[] = {
      {"alpha", "", 0, ""},
      {"alpha", "nope", 1, "node=nope detail=\"r\" outcome=error reason="},
      {"gamma", n, 1, "outcome=error reason=\"shared.auth.permission_denied {id=" + n + "}"},
      {"alpha", n, 1, "actor=\"alpha\" node=" + n + " detail=\"r\" outcome=ok"},
  };
  for (const Case& c : cases) {
    // The log grows across the cases, so each one is judged by the lines it adds.
    const size_t before = Count(Log(), audit);
    (void)srv_->deleteNodeForService(c.service, c.node, "r", true);
    const std::string log = Log();
    EXPECT_EQ(Count(log, audit), before + c.lines) << c.service << " " << c.node;
    // The case that leaves no audit line has no outcome text to look for.
    if (!c.outcome.empty()) {
      EXPECT_THAT(log, HasSubstr(c.outcome));
    }
  }
}

}  // namespace
}  // namespace zerra::server
