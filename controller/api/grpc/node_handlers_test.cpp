// Node and interface handlers over the real core, every row on every path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/handlers.h"

namespace zerra::testing {
namespace {

using server::test::ErrorParts;
using server::test::PartsOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace pb = ::zerra_management;

// The standard seed with links a1-a2 (on a1's eth0) and a1-b1, a1's IPMI key,
// location and own configuration of "alpha", and group G of "alpha" holding a1.
HandlerSeed NodeSeed() {
  // Later code finds a1 as the first node of this seed and its nodes by NetworkID, so the edits
  // below depend on the order and ids that StandardSeed gives.
  HandlerSeed seed = StandardSeed();
  // The tree walks follow the networks' member lists.
  for (structs::Network& n : seed.networks) {
    // A network gets its direct children only; deeper levels are reached through the children's
    // own lists. Pushing into n's member lists leaves seed.networks itself untouched, so the
    // nested loops over it stay valid.
    for (const auto& sub : seed.networks)
      if (sub.ParentID == n.ID) n.SubNetworks.push_back(sub.ID);
    for (const auto& node : seed.nodes)
      if (node.NetworkID == n.ID) n.SubNodes.push_back(node.ID);
  }
  structs::Node& a1 = seed.nodes[0];
  a1.Location = structs::Location{.Description = "rack 4"};
  // The tests lean on these values: eth0 is the interface L1 names and the only one counted, and
  // the key text is searched for in the stored document to prove that it is gone.
  a1.TopoInfo = structs::Info{.Interfaces = {{"eth0", {.Ip = "10.0.0.1", .Tags = {"data"}}}},
                              .Ipmi = structs::Ipmi{.Ip = "10.9.0.1", .Username = "root", .Key = "s3cret"},
                              .Management = structs::Management{.Hostname = "a1.lan"},
                              .DeviceInfo = structs::DeviceInfo{.Vendor = "acme"}};
  // A non-empty configuration of the node's own outranks "g: 1" of group G, so the group's text
  // shows only once a test empties this one.
  a1.Services["alpha"].Config = "own: 1";
  // G holds a1 alone, which leaves a2, a3 and b1 as the nodes without a group for "alpha".
  seed.nodeGroups = {structs::NodeGroup{
      .ID = "G", .NetworkID = "A", .Service = "alpha", .Name = "G", .Nodes = {"a1"}, .Config = "g: 1"}};
  return seed;
}

// L1 names a1's eth0 and so follows that interface when it is renamed or removed; L2 names no
// interface and depends on its nodes only. a1 is the first end of both, which the checks on
// NodePair[0] and to_id rely on.
const std::vector<structs::Link> kLinks = {
    {.ID = "L1", .NodePair = {{{.NodeID = "a1", .Interface = "eth0"}, {.NodeID = "a2"}}}},
    {.ID = "L2", .NodePair = {{{.NodeID = "a1"}, {.NodeID = "b1"}}}},
};

// Success maps to empty ErrorParts, so a call that wrongly succeeds fails the comparison with a
// row's expected refusal instead of needing a check of its own.
ErrorParts Outcome(const Result<std::unique_ptr<google::protobuf::Message>>& r) {
  return r ? ErrorParts{} : PartsOf(r.error());
}

// The same mapping for the typed results of fx.Call; comparing with ErrorParts{} therefore means
// "succeeded", and a failure prints the parts of the error.
template <class R>
ErrorParts OutcomeOf(const Result<R>& r) {
  return r ? ErrorParts{} : PartsOf(r.error());
}

// Keeps the order of the answer, so callers check the order of the nodes along with their names.
std::vector<std::string> NamesOf(const pb::Node::List& list) {
  std::vector<std::string> out;
  for (const auto& n : list.nodes()) out.push_back(n.name());
  return out;
}

std::vector<std::string> NamesOf(const pb::Node::Infos& infos) {
  std::vector<std::string> out;
  for (const auto& n : infos.nodes()) out.push_back(n.name());
  return out;
}

class NodeHandlersTest : public ::testing::Test {
 protected:
  // The links go in before Start, so the server comes up with them in place. GoogleTest builds a
  // new fixture for each test, but the paths looped over inside one test share this server, and
  // what one path changes the next one finds.
  void SetUp() override {
    ASSERT_FALSE(fx.core.Seed(kLinks));
    Err e = fx.Start();
    ASSERT_FALSE(e) << e.Message();
  }

  // Returns a copy taken now, so it has to be called again after a change. An unknown id records a
  // failure without ending the test and gives an empty record.
  structs::Node Node(const std::string& id) {
    auto n = fx.srv().nodes.Get(id);
    EXPECT_TRUE(n.has_value()) << id;
    return n ? **n : structs::Node{};
  }
  // The stored BSON document of a node, or empty.
  std::string StoredNode(const std::string& id) {
    // Reads the store behind the server and not the server's own records, so a test can tell a
    // change that was persisted from one made in memory only.
    auto docs = fx.core.Stored<structs::Node>();
    EXPECT_TRUE(docs) << docs.error().Message();
    // The element "id" as a string: type 2, key, length with the NUL, text, NUL.
    const uint32_t size = static_cast<uint32_t>(id.size() + 1);
    // The explicit length 4 keeps the trailing NUL, which a plain C string would lose. Matching
    // the whole element rather than the bare id avoids documents that merely mention the id under
    // another key.
    std::string element("\x02id\0", 4);
    // BSON lengths are little-endian 32-bit: for "a1" the size is 3, so the bytes 03 00 00 00 come
    // before 'a', '1' and NUL.
    for (int i = 0; i < 4; i++) element += static_cast<char>((size >> (8 * i)) & 0xff);
    element += id;
    element += '\0';
    for (const auto& d : docs.value_or(std::vector<std::string>{}))
      if (d.find(element) != std::string::npos) return d;
    // Reached when no document matches and also when the read failed, but a failed read has
    // already been recorded by the expectation above.
    return "";
  }
  Result<pb::Node::List> Get(Via via, const std::string& caller, std::vector<std::string> ids, bool links) {
    pb::Node::GetReq req;
    for (auto& id : ids) req.add_node_ids(id);
    req.set_include_links(links);
    return fx.Call<pb::Node::List>(via, caller, "GetNodesByIds", req);
  }
  std::string Log() { return fx.core.logs.Read("rlog"); }

  HandlerFixture fx{NodeSeed()};
};

// Runs each row on each path its operation has and compares code, meta and text together, so a
// path that words a refusal differently fails. The rows share one server, so a row that went
// through by mistake could disturb those after it.
TEST_F(NodeHandlersTest, RefusalsAnswerAlikeOnEveryPath) {
  struct Row {
    std::string caller, op, request;
    ErrorParts want;
  };
  const ErrorParts denied{"shared.auth.permission_denied", {}, ""};
  const ErrorParts badType{"zerra.node.type_not_supported", {}, "node type not supported"};
  // The rows also pin what is checked first. The outsider's empty request is answered with the
  // missing field, and a manager who names only unknown nodes gets a refusal, where an admin gets
  // an empty list.
  std::vector<Row> rows = {
      {"outsider",
       "GetNodesByIds",
       "{}",
       {"shared.request.required_field_missing", {{"field", "node_ids"}}, ""}},
      {"manager",
       "GetNodesByIds",
       R"({"node_ids": ["zz", "yy"]})",
       {"shared.auth.permission_denied", {}, "no permission to view any item"}},
      {"viewer", "CreateNode", R"({"parent_network_id": "A", "type": 8, "name": "v1"})", denied},
      {"manager",
       "CreateNode",
       R"({"parent_network_id": "nowhere", "type": 8, "name": "ghost-m"})",
       {"zerra.network.not_found", {{"id", "nowhere"}}, ""}},
      {"manager", "CreateNode", R"({"parent_network_id": "A", "type": 0, "name": "ghost-t"})", badType},
      {"manager", "UpdateNode", R"({"node_id": "a1", "type": 0, "name": "renamed"})", badType},
      {"viewer", "UpdateNode", R"({"node_id": "a1", "type": 8, "name": "renamed"})", denied},
      {"manager", "DeleteNode", R"({"node_id": "b1"})", denied},
      {"manager",
       "AddNodeInterface",
       R"({"node_id": "a1", "name": "eth9"})",
       {"shared.request.required_field_missing", {{"field", "interface"}}, ""}},
      {"manager",
       "UpdateNodeInterface",
       R"({"node_id": "a1", "name": "eth0"})",
       {"shared.request.required_field_missing", {{"field", "interface"}}, ""}},
      {"manager",
       "SetNodeServiceConfig",
       R"({"node_id": "a1", "service_name": "alpha", "config": "a: ["})",
       {"shared.request.param_invalid", {{"field", "config"}}, "config is not valid yaml"}},
      {"viewer", "GetNodesOfNetwork", R"({"network_id": "B"})", denied},
  };
  // The request is empty as well, yet the answer is the missing token and not a missing field: the
  // caller is identified before the request is looked at.
  for (const char* op :
       {"GetNodesByIds", "GetNodesOfNetwork", "GetNodesOfNodeGroup", "GetNodesWithoutNodeGroup", "CreateNode",
        "UpdateNode", "DeleteNode", "SetNodeServiceConfig", "AddNodeInterface", "UpdateNodeInterface",
        "RemoveNodeInterface"})
    rows.push_back({"", op, "{}", {"shared.auth.unauthenticated", {}, "cannot find the token"}});

  for (const Row& row : rows)
    for (Via via : HandlerFixture::PathsOf(row.op)) {
      // Names the row and the path in a failure message, since one expectation serves all
      // combinations.
      SCOPED_TRACE(row.caller + " " + row.op + " " + row.request + " " + std::string(NameOf(via)));
      EXPECT_EQ(Outcome(fx.Run(via, row.caller, row.op, row.request)), row.want);
    }
  // Refusals before the operation leave no audit line and change nothing.
  EXPECT_THAT(Log(), Not(HasSubstr("action=CreateNode")));
  // Two rows tried to rename a1 to "renamed" and one to add an interface without its content; the
  // seeded name and the single eth0 show that none of them got through.
  EXPECT_EQ(Node("a1").Name, "name-a1");
  EXPECT_EQ(Node("a1").TopoInfo->Interfaces.size(), 1u);
}

// The manager may see network A but not b1. Ids that are unknown or not visible drop out silently
// as long as one listed node remains, and asking for links adds the nodes at their far ends under
// the same filter.
TEST_F(NodeHandlersTest, GetNodesByIdsFiltersListedAndFarEndNodes) {
  for (Via via : HandlerFixture::PathsOf("GetNodesByIds")) {
    SCOPED_TRACE(NameOf(via));
    auto plain = Get(via, "manager", {"a1", "b1", "zz"}, false);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_THAT(NamesOf(*plain), ElementsAre("name-a1"));
    EXPECT_EQ(plain->links_size(), 0);

    // b1 is the far end of L2: the link stays, the node does not.
    auto linked = Get(via, "manager", {"a1", "b1", "zz"}, true);
    ASSERT_TRUE(linked) << linked.error().Message();
    EXPECT_THAT(NamesOf(*linked), ElementsAre("name-a1", "name-a2"));
    // The size is asserted before links are read by index; the checks expect L1 first and L2
    // second.
    ASSERT_EQ(linked->links_size(), 2);
    EXPECT_EQ(linked->links(0).link_id(), "L1");
    EXPECT_EQ(linked->links(1).to_id(), "b1");
    // node_group_id carries a node's id here: the one entry expected is that of a1, and b1, hidden
    // from this caller, must not show up through its configuration either.
    for (const auto& g : linked->group_configs()) EXPECT_NE(g.node_group_id(), "b1");
    ASSERT_EQ(linked->group_configs_size(), 1);
    EXPECT_EQ(linked->group_configs(0).node_group_id(), "a1");

    // Only a1 is asked for: a2 arrives through L1 and b1 through L2, which this caller may see.
    auto all = Get(via, "admin", {"a1"}, true);
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_THAT(NamesOf(*all), ElementsAre("name-a1", "name-a2", "name-b1"));

    // For the admin an unknown id is no error but an empty list, unlike the refusal the manager
    // gets.
    auto unknown = Get(via, "admin", {"zz"}, false);
    ASSERT_TRUE(unknown) << unknown.error().Message();
    EXPECT_EQ(unknown->nodes_size(), 0);
  }
}

TEST_F(NodeHandlersTest, IpmiKeysLeaveMaskedAndTheMaskKeepsTheStoredKey) {
  for (Via via : HandlerFixture::PathsOf("GetNodesByIds")) {
    SCOPED_TRACE(NameOf(via));
    // Even the admin gets the mask. The user name stays readable, and a2's empty key stays empty
    // instead of being masked, so an answer still tells a hidden key from none.
    for (const char* caller : {"viewer", "admin"}) {
      auto list = Get(via, caller, {"a1", "a2"}, false);
      ASSERT_TRUE(list) << list.error().Message();
      ASSERT_EQ(list->nodes_size(), 2);
      EXPECT_EQ(list->nodes(0).topo_info().ipmi().key(), "********") << caller;
      EXPECT_EQ(list->nodes(0).topo_info().ipmi().username(), "root");
      EXPECT_EQ(list->nodes(1).topo_info().ipmi().key(), "") << caller;
    }
  }
  for (Via via : HandlerFixture::PathsOf("UpdateNode")) {
    SCOPED_TRACE(NameOf(via));
    // Each path writes a key of its own, so finding it in the store proves this path's update and
    // not that of an earlier one.
    const std::string key = "n3w-" + std::string(NameOf(via));
    // Sends the key as the only part of `info`. An update replaces the IPMI record, so when the
    // mask comes back the handler has to put the stored key in its place.
    auto update = [&](const std::string& sent) {
      pb::Node::Update req;
      req.set_node_id("a1");
      req.set_type(pb::Node::TYPE_SERVER);
      req.set_name("name-a1");
      req.mutable_info()->mutable_ipmi()->set_key(sent);
      return OutcomeOf(fx.Call<pb::Empty>(via, "manager", "UpdateNode", req));
    };
    EXPECT_EQ(update(key), ErrorParts{});
    EXPECT_THAT(StoredNode("a1"), HasSubstr(key));
    // A client that edits what it has read sends the mask back. The key written just before must
    // survive that, both in the stored document and in the server's record.
    EXPECT_EQ(update("********"), ErrorParts{});
    EXPECT_THAT(StoredNode("a1"), HasSubstr(key));
    EXPECT_EQ(Node("a1").TopoInfo->Ipmi->Key, key);
  }
}

TEST_F(NodeHandlersTest, CreateNodeStoresItsRecordsAndWritesOneAuditLine) {
  for (Via via : HandlerFixture::PathsOf("CreateNode")) {
    SCOPED_TRACE(NameOf(via));
    // A name per path keeps the audit line looked for below from matching one that an earlier path
    // wrote.
    const std::string name = via == Via::kInProcess ? "n1" : "n1-" + std::to_string(int(via));
    pb::Node::Create req;
    req.set_parent_network_id("A");
    req.set_type(pb::Node::TYPE_ROUTER);
    req.set_name(name);
    // The service is named twice on purpose: the answer repeats both names as sent, while the
    // node's record keeps one entry.
    req.add_service_names("alpha");
    req.add_service_names("alpha");
    req.mutable_location();  // present, coordinates at 0
    auto* first = req.mutable_info()->add_interfaces();
    first->set_name("eth0");
    first->set_ip("10.1.0.1");
    auto* second = req.mutable_info()->add_interfaces();
    second->set_name("eth0");
    second->set_ip("10.1.0.2");
    second->add_tags("control");
    auto made = fx.Call<pb::Enrollment::NodeIdentity>(via, "manager", "CreateNode", req);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_THAT(made->service_names(), ElementsAre("alpha", "alpha"));
    EXPECT_EQ(made->enrollment_state(), pb::Node::ENROLLMENT_UNBOUND);

    structs::Node n = Node(made->node_id());
    EXPECT_EQ(n.Name, name);
    EXPECT_EQ(n.Type, "router");
    EXPECT_EQ(n.Services.size(), 1u);
    // A location that was sent empty still counts as present and gets coordinates; one left out
    // would give no record, as the missing IPMI part shows on the next line.
    ASSERT_TRUE(n.Location && n.Location->Coordinates);
    EXPECT_FALSE(n.TopoInfo && n.TopoInfo->Ipmi);
    ASSERT_TRUE(n.TopoInfo);
    EXPECT_EQ(n.TopoInfo->Interfaces.at("eth0"), (structs::Interface{.Ip = "10.1.0.2", .Tags = {"control"}}));
    // The text is compared up to the line's end, with the blank before the newline, so a change to
    // the audit format has to be made here too.
    EXPECT_THAT(Log(), HasSubstr("[INFO ]: [AUDIT] enrollment action=CreateNode actor=\"manager\" node=" +
                                 made->node_id() + " detail=\"name=" + name + "\" outcome=ok \n"));
  }

  // The controller-wide access passes the check: the operation refuses, and the line says so.
  for (Via via : HandlerFixture::PathsOf("CreateNode")) {
    // The manager's request for the same unknown network is refused earlier and leaves no audit
    // line; this one gets as far as the operation, so its failure is logged.
    auto refused =
        fx.Run(via, "admin", "CreateNode", R"({"parent_network_id": "nowhere", "type": 8, "name": "ghost"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(PartsOf(refused.error()).code, "zerra.network.not_found");
    EXPECT_EQ(PartsOf(refused.error()).meta, (std::map<std::string, std::string>{{"id", "nowhere"}}));
  }
  // The node field is empty because no id was given out. The match stops at the opening quote of
  // the reason and so leaves its wording open.
  EXPECT_THAT(Log(), HasSubstr("[WARN ]: [AUDIT] enrollment action=CreateNode actor=\"admin\" node= "
                               "detail=\"name=ghost\" outcome=error reason=\""));
}

TEST_F(NodeHandlersTest, UpdateNodeReplacesRecordsButNotInterfaces) {
  for (Via via : HandlerFixture::PathsOf("UpdateNode")) {
    SCOPED_TRACE(NameOf(via));
    // The request carries neither location nor info. Leaving a record out deletes it, whereas the
    // interfaces have operations of their own and must survive.
    auto update = fx.Run(via, "manager", "UpdateNode", R"({"node_id": "a1", "type": 1, "name": "name-a1"})");
    ASSERT_TRUE(update) << update.error().Message();
    structs::Node a1 = Node("a1");
    EXPECT_EQ(a1.Type, "router");
    EXPECT_FALSE(a1.Location);
    ASSERT_TRUE(a1.TopoInfo);
    EXPECT_FALSE(a1.TopoInfo->Ipmi);
    EXPECT_FALSE(a1.TopoInfo->Management);
    EXPECT_FALSE(a1.TopoInfo->DeviceInfo);
    EXPECT_EQ(a1.TopoInfo->Interfaces.size(), 1u);
    // The seeded key must be gone from the stored document too, not just from the server's record.
    EXPECT_THAT(StoredNode("a1"), Not(HasSubstr("s3cret")));
  }
}

// Compares the names in order for each listing. R has no node of its own in the expected lists:
// its four names come from the networks below it.
TEST_F(NodeHandlersTest, NodeListsOfNetworksAndGroups) {
  struct Row {
    std::string caller, op, request;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {"viewer", "GetNodesOfNetwork", R"({"network_id": "A"})", {"name-a1", "name-a2", "name-a3"}},
      {"admin",
       "GetNodesOfNetwork",
       R"({"network_id": "R", "include_subnetwork": true})",
       {"name-a1", "name-a2", "name-a3", "name-b1"}},
      {"viewer", "GetNodesOfNodeGroup", R"({"node_group_id": "G"})", {"name-a1"}},
      {"admin",
       "GetNodesWithoutNodeGroup",
       R"({"network_id": "R", "service": "alpha"})",
       {"name-a2", "name-a3", "name-b1"}},
  };
  for (const Row& row : rows)
    for (Via via : HandlerFixture::PathsOf(row.op)) {
      SCOPED_TRACE(row.op + " " + row.request + " " + std::string(NameOf(via)));
      auto answer = fx.Run(via, row.caller, row.op, row.request);
      ASSERT_TRUE(answer) << answer.error().Message();
      // CopyFrom on a generic message needs both sides to be of one message type, so an operation
      // added to the rows has to answer with Node::Infos.
      pb::Node::Infos infos;
      infos.CopyFrom(**answer);
      EXPECT_EQ(NamesOf(infos), row.names);
    }
}

// Each path starts by setting a configuration, which undoes the clearing the path before it ended
// with.
TEST_F(NodeHandlersTest, ServiceConfigOfTheNodeAndItsGroup) {
  for (Via via : HandlerFixture::PathsOf("SetNodeServiceConfig")) {
    SCOPED_TRACE(NameOf(via));
    auto set = [&](const std::string& config) {
      pb::Node::SetConfig req;
      req.set_node_id("a1");
      req.set_service_name("alpha");
      req.set_config(config);
      return OutcomeOf(fx.Call<pb::Empty>(via, "manager", "SetNodeServiceConfig", req));
    };
    ASSERT_EQ(set("own: 2"), ErrorParts{});
    auto own = Get(via, "manager", {"a1"}, false);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->nodes(0).service_node().services(0).config(), "own: 2");
    EXPECT_TRUE(own->nodes(0).service_node().services(0).customize_config());

    // Empty text passes as a configuration and clears the node's own. The record then holds an
    // empty string, and "g: 1" is filled in from the group when the node is read, with
    // customize_config false.
    ASSERT_EQ(set(""), ErrorParts{});
    EXPECT_EQ(Node("a1").Services.at("alpha").Config, "");
    auto fromGroup = Get(via, "manager", {"a1"}, false);
    ASSERT_TRUE(fromGroup);
    EXPECT_EQ(fromGroup->nodes(0).service_node().services(0).config(), "g: 1");
    EXPECT_FALSE(fromGroup->nodes(0).service_node().services(0).customize_config());
  }
}

TEST_F(NodeHandlersTest, InterfaceChangesCarryTheirLinks) {
  // Each path renames a1's interface of L1 once more.
  std::string current = "eth0";
  for (Via via : HandlerFixture::PathsOf("UpdateNodeInterface")) {
    SCOPED_TRACE(NameOf(via));
    // The new name has to differ from the seeded eth0; the +1 sees to that, as a path with the
    // value 0 gives eth1.
    const std::string next = "eth" + std::to_string(int(via) + 1);
    pb::Node::NodeInfo::OperateInterface req;
    req.set_node_id("a1");
    // The outer name picks the existing interface and the name inside `interface` is the new one.
    req.set_name(current);
    req.mutable_interface()->set_name(next);
    req.mutable_interface()->set_ip("10.0.0.9");
    ASSERT_EQ(OutcomeOf(fx.Call<pb::Empty>(via, "manager", "UpdateNodeInterface", req)), ErrorParts{});
    auto link = fx.srv().links.Get("L1");
    ASSERT_TRUE(link);
    // The link must be renamed together with the interface, or L1 would point at a name a1 no
    // longer has.
    EXPECT_EQ((*link)->NodePair[0].Interface, next);
    EXPECT_EQ(Node("a1").TopoInfo->Interfaces.count(current), 0u);
    // The rename outlives this pass, so the next path has to start from the new name.
    current = next;

    // Added by the name inside `interface`, then removed by the outer name.
    req.set_name("unused");
    req.mutable_interface()->set_name("tmp");
    ASSERT_EQ(OutcomeOf(fx.Call<pb::Empty>(via, "manager", "AddNodeInterface", req)), ErrorParts{});
    EXPECT_TRUE(Node("a1").TopoInfo->Interfaces.contains("tmp"));
    req.set_name("tmp");
    ASSERT_EQ(OutcomeOf(fx.Call<pb::Empty>(via, "manager", "RemoveNodeInterface", req)), ErrorParts{});
    EXPECT_FALSE(Node("a1").TopoInfo->Interfaces.contains("tmp"));
  }
  // Removes the interface L1 is attached to, which takes L1 with it; L2 names no interface of a1
  // and stays. It runs once, after the loop, because the renames above need L1.
  pb::Node::NodeInfo::OperateInterface remove;
  remove.set_node_id("a1");
  remove.set_name(current);
  ASSERT_EQ(OutcomeOf(fx.Call<pb::Empty>(Via::kInProcess, "manager", "RemoveNodeInterface", remove)),
            ErrorParts{});
  EXPECT_FALSE(fx.srv().links.Has("L1"));
  EXPECT_TRUE(fx.srv().links.Has("L2"));
}

TEST_F(NodeHandlersTest, DeletedNodesStayGoneAfterARestart) {
  // One victim per path, picked by index: the list needs an entry for each path, and the check
  // after the restart expects all of them to be deleted. a1 goes last, and with it L2.
  const std::vector<std::string> victims = {"a2", "a3", "a1"};
  const auto paths = HandlerFixture::PathsOf("DeleteNode");
  for (size_t i = 0; i < paths.size(); i++) {
    SCOPED_TRACE(NameOf(paths[i]));
    pb::Node::Id req;
    req.set_node_id(victims[i]);
    ASSERT_EQ(OutcomeOf(fx.Call<pb::Empty>(paths[i], "manager", "DeleteNode", req)), ErrorParts{});
    EXPECT_FALSE(fx.srv().nodes.Has(victims[i]));
  }
  EXPECT_FALSE(fx.srv().links.Has("L1"));
  // Starting again from the store shows that the deletions were persisted. L2 must be gone
  // although its other end b1 still exists.
  ASSERT_FALSE(fx.Restart());
  for (const auto& id : victims) EXPECT_FALSE(fx.srv().nodes.Has(id)) << id;
  EXPECT_FALSE(fx.srv().links.Has("L1"));
  EXPECT_FALSE(fx.srv().links.Has("L2"));
  EXPECT_TRUE(fx.srv().nodes.Has("b1"));
}

// A manager's node from creation over REST to deletion, read over gRPC.
TEST_F(NodeHandlersTest, EndToEnd) {
  // Uses raw JSON and not a typed request, so the field names and the numeric type are tested as a
  // REST client sends them.
  auto made = fx.Run(Via::kRest, "manager", "CreateNode", R"({
      "parent_network_id": "A", "type": 8, "name": "e2e", "service_names": ["alpha"],
      "info": {"interfaces": [{"name": "eth0", "ip": "10.2.0.1", "tags": ["data"]}],
               "ipmi": {"ip": "10.9.0.2", "username": "admin", "key": "hunter2"}}})");
  ASSERT_TRUE(made) << made.error().Message();
  pb::Enrollment::NodeIdentity identity;
  identity.CopyFrom(**made);
  // The server chooses the id, so each later step takes it from this answer.
  const std::string id = identity.node_id();

  auto read = Get(Via::kGrpc, "manager", {id}, false);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->nodes_size(), 1);
  const pb::Node& node = read->nodes(0);
  EXPECT_EQ(node.topo_info().ipmi().key(), "********");
  ASSERT_EQ(node.service_node().services_size(), 1);
  EXPECT_EQ(node.service_node().services(0).name(), "alpha");
  EXPECT_EQ(node.enrollment_state(), pb::Node::ENROLLMENT_UNBOUND);

  // The id is spliced into the JSON without escaping, which works as long as it holds no quote or
  // backslash.
  const std::string rename = R"({"node_id": ")" + id + R"(", "name": "eth0", "interface": {"name": "wan"}})";
  ASSERT_TRUE(fx.Run(Via::kRest, "manager", "UpdateNodeInterface", rename));
  EXPECT_TRUE(Node(id).TopoInfo->Interfaces.contains("wan"));
  ASSERT_TRUE(
      fx.Run(Via::kRest, "manager", "RemoveNodeInterface", R"({"node_id": ")" + id + R"(", "name": "wan"})"));
  // Removing the last interface leaves an empty map; the surrounding TopoInfo record has to
  // remain, as it is dereferenced here.
  EXPECT_TRUE(Node(id).TopoInfo->Interfaces.empty());
  ASSERT_TRUE(fx.Run(Via::kRest, "manager", "DeleteNode", R"({"node_id": ")" + id + R"("})"));

  ASSERT_FALSE(fx.Restart());
  EXPECT_FALSE(fx.srv().nodes.Has(id));
  // The document itself must be gone from the store, not just hidden from the server's records.
  EXPECT_EQ(StoredNode(id), "");
  // Read as the admin, because for an unknown id the manager would get a refusal and not the empty
  // list expected here.
  auto gone = Get(Via::kGrpc, "admin", {id}, false);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->nodes_size(), 0);
}

}  // namespace
}  // namespace zerra::testing
