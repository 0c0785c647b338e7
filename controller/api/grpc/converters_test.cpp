// Records to management messages, over small record fixtures and the scripted core.
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

#include "controller/api/grpc/management.h"
#include "controller/api/restful/gateway/json_printer.h"
#include "modules/errors/errors.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/log_env.h"

namespace zerra::grpcapi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using zerra::testing::FakeBackend;
using NodePtr = managementServer::NodePtr;
using NodeMap = managementServer::NodeMap;
using NetworkMap = managementServer::NetworkMap;

// Registered during static initialisation, ahead of the test run; GoogleTest keeps the pointer and
// deletes the object itself.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// `got` equals the message written as `want` in text format; `anyOrder` for lists
// built from maps.
template <class M>
void ExpectProto(const M& got, const std::string& want, bool anyOrder = false) {
  // A text that doesn't parse ends only this helper, as ASSERT returns from the function it stands
  // in; the calling test carries on with its next statement.
  M expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(want, &expected)) << want;
  google::protobuf::util::MessageDifferencer differ;
  // AS_SET applies to repeated fields at all depths, so with anyOrder a wrong order passes. Tests
  // that use it check the order of the lists they care about separately, through Names or by
  // index.
  if (anyOrder) differ.set_repeated_field_comparison(google::protobuf::util::MessageDifferencer::AS_SET);
  std::string diff;
  // Must come before Compare, which fills the string while it runs; the failure message then
  // prints it.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(expected, got)) << diff << "\ngot:\n" << got.DebugString();
}

// Works for any range whose items have name(). It keeps the order of the list, which is what lets
// ElementsAre check sorting.
template <class List>
std::vector<std::string> Names(const List& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.name());
  return out;
}

// Builds a router whose service node message is "m-" plus the id, so "n1" gives "m-n1", and the
// expected texts rely on that. The service node is set in each record made here; a test that needs
// a node without one builds structs::Node itself.
NodePtr Node(std::string id, std::string name, commonapi::NodeState state = commonapi::NodeStateOnline,
             std::map<std::string, structs::NodeService> services = {}) {
  // The id is copied, not moved, because the next line still reads it for the message.
  structs::Node n{.ID = id, .Name = std::move(name), .Type = "router"};
  n.ServiceNode = structs::ServiceNode{.State = state, .Message = "m-" + id};
  n.Services = std::move(services);
  return std::make_shared<const structs::Node>(std::move(n));
}

// Keys come from the records, so the entries must not be null, and of two records with the same ID
// the later one stays.
NodeMap MapOf(std::initializer_list<NodePtr> nodes) {
  NodeMap out;
  for (const auto& n : nodes) out[n->ID] = n;
  return out;
}

// The sub-network and node ids are stored as given and need not exist in any map, which lets tests
// list ids such as "gone" that resolve to nothing.
std::shared_ptr<const structs::Network> Net(std::string id, std::string name,
                                            std::vector<std::string> subs = {},
                                            std::vector<std::string> nodes = {}) {
  return std::make_shared<const structs::Network>(structs::Network{
      .ID = id, .Name = std::move(name), .SubNetworks = std::move(subs), .SubNodes = std::move(nodes)});
}

// For conversions called on a server object with a backend behind it. The static converters are
// tested with plain TEST and need neither.
class Converters : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  managementServer srv_{backend_};
};

TEST(NodeType, TextAndNumberBothWays) {
  // Each row is checked in both directions, so a type added to only one of the two mappings fails
  // once it has a row here.
  const std::vector<std::pair<std::string, pb::Node::Type>> rows = {
      {"router", pb::Node::TYPE_ROUTER},       {"switch", pb::Node::TYPE_SWITCH},
      {"appliance", pb::Node::TYPE_APPLIANCE}, {"firewall", pb::Node::TYPE_FIREWALL},
      {"lb", pb::Node::TYPE_LOAD_BALANCER},    {"ap", pb::Node::TYPE_ACCESS_POINT},
      {"device", pb::Node::TYPE_DEVICE},       {"server", pb::Node::TYPE_SERVER},
  };
  for (const auto& [text, type] : rows) {
    EXPECT_EQ(managementServer::nodeTypeToProtoNodeType(text), type) << text;
    // value_or turns an error into the text "failed", which matches no row, so a missing mapping
    // shows up as an ordinary mismatch.
    EXPECT_EQ(managementServer::protoNodeTypeToNodeType(type).value_or("failed"), text) << text;
  }
  // Enum values travel as numbers in protobuf's binary encoding, so renumbering these two would
  // change what a peer reads even though the names still compile.
  EXPECT_EQ(pb::Node::TYPE_LOAD_BALANCER, 5);
  EXPECT_EQ(pb::Node::TYPE_ACCESS_POINT, 6);
  // Matching is exact: a capital letter, a trailing space or an empty text gives TYPE_UNKNOWN.
  // Unknown text is an answer in this direction, not an error.
  for (const char* text : {"Router", "", "router ", "LB", "unknown"})
    EXPECT_EQ(managementServer::nodeTypeToProtoNodeType(text), pb::Node::TYPE_UNKNOWN) << '"' << text << '"';
  // In the other direction a number outside the table is an error that carries a code and a
  // reason, so 0 doesn't turn into the text "unknown".
  for (int number : {0, 9, -1}) {
    auto got = managementServer::protoNodeTypeToNodeType(static_cast<pb::Node::Type>(number));
    ASSERT_FALSE(got) << number;
    auto rec = got.error().As<errors::Error>();
    ASSERT_TRUE(rec) << got.error().Message();
    EXPECT_EQ(rec->Code, "zerra.node.type_not_supported");
    EXPECT_EQ(rec->Reason, "node type not supported");
  }
}

// phone is set even when the record holds no number, while groups and the three linked accounts
// stay unset. Callers can therefore tell an absent account from an empty one, but not an absent
// phone.
TEST(UserConversion, BareUserHasPhoneAndNoOptionalParts) {
  structs::User u{.ID = *uuid::StringToUUID("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"), .Username = "alice"};
  const pb::User m = managementServer::userToProtoUser(u);
  ExpectProto(m, R"(id: "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e" username: "alice" phone {})");
  EXPECT_TRUE(m.has_phone());
  EXPECT_FALSE(m.has_groups());
  EXPECT_FALSE(m.has_wechat() || m.has_apple() || m.has_google());
}

// The password is set on the record but missing from the expected message. As the whole message is
// compared, a converter that began to copy it into a field would fail here; only has_password
// tells that one exists.
TEST(UserConversion, EveryPartCopied) {
  structs::User u{.ID = *uuid::StringToUUID("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"),
                  .Username = "alice",
                  .Password = "secret",
                  .Email = "a@example.com",
                  .Phone = {.CountryCode = "+49", .Number = "301234"},
                  .HasPassword = true,
                  .Totp = true,
                  .WeChat = structs::WeChat{},
                  .Apple = structs::Apple{.Bound = true, .Email = "a@icloud", .EmailVerified = true},
                  .Google = structs::Google{.Bound = true, .Nickname = "al", .ImgURL = "https://g/p.png"},
                  .Passkeys = {{.ID = "p1", .DeviceID = "d1", .CredentialID = "c1"}, {.ID = "p2"}},
                  .MfaEnabled = true,
                  .CreatedAt = (int64_t{1} << 31) + 5,
                  .UpdatedAt = 1700000000,
                  .Groups = {{2, {"net-b", "net-a"}}, {1, {"zerra-admin"}}},
                  .Accesses = {{.Service = "zerra", .Operations = {"view", "manage"}},
                               {.Networks = {"n1", "n2"}, .Operations = {"view"}}}};
  // created_at is narrowed to 32 bits: 2^31 + 5 is 2147483653, and less 2^32 that is -2147483643,
  // while 1700000000 fits unchanged. Group types become text keys in ascending order, "1" before
  // "2", but the names under a key keep their stored order, "net-b" before "net-a". The default
  // WeChat part still yields a present, empty wechat.
  ExpectProto(managementServer::userToProtoUser(u), R"(
    id: "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e" username: "alice" email: "a@example.com"
    phone { country_code: "+49" number: "301234" }
    has_password: true totp: true mfa_enabled: true
    created_at: -2147483643 updated_at: 1700000000
    wechat {}
    apple { bound: true email: "a@icloud" email_verified: true }
    google { bound: true nickname: "al" img_url: "https://g/p.png" }
    passkeys { passkey_id: "p1" device_id: "d1" credential_id: "c1" }
    passkeys { passkey_id: "p2" }
    groups {
      groups { key: "1" value { names: "zerra-admin" } }
      groups { key: "2" value { names: "net-b" names: "net-a" } }
    }
    accesses { service: "zerra" operations: "view" operations: "manage" }
    accesses { networks: "n1" networks: "n2" operations: "view" })");
  auto list = managementServer::usersToProtoUserList({u, structs::User{.Username = "bob"}});
  EXPECT_THAT(list.users(), ::testing::SizeIs(2));
  EXPECT_EQ(list.users(1).username(), "bob");
}

TEST(UserConversion, UserGroupsByType) {
  // a ends in 0b and b in 0a, so the list {a, b} is in descending order. The expected account_ids
  // show it unchanged, which proves that users are answered in stored order and not sorted.
  const auto a = *uuid::StringToUUID("00000000-0000-4000-8000-00000000000b");
  const auto b = *uuid::StringToUUID("00000000-0000-4000-8000-00000000000a");
  const std::vector<structs::UserGroup> groups = {
      {.Name = "zerra-admin",
       .ServiceName = "zerra",
       .Meta = structs::GroupMeta{.Type = 1, .Remark = "admins"},
       .Users = {a, b},
       .Accesses = {{.Service = "zerra", .Operations = {"manage"}}}},
      {.Name = "ops", .Meta = structs::GroupMeta{.Type = 2, .Remark = "r"}, .Users = {b, a}},
      {.Name = "unreadable"},
  };
  // The last group has no Meta, and its whole answer is the name: no type and no remark. For the
  // other two, user_total is the length of Users, and Type 1 and 2 become TYPE_SERVICE and
  // TYPE_NETWORK.
  ExpectProto(managementServer::groupsToProtoUserGroupList(groups), R"(
    groups { name: "zerra-admin" user_total: 2 default: true type: TYPE_SERVICE remark: "admins"
             account_ids: "00000000-0000-4000-8000-00000000000b" account_ids: "00000000-0000-4000-8000-00000000000a"
             accesses { service: "zerra" operations: "manage" } }
    groups { name: "ops" user_total: 2 type: TYPE_NETWORK remark: "r"
             account_ids: "00000000-0000-4000-8000-00000000000a" account_ids: "00000000-0000-4000-8000-00000000000b" }
    groups { name: "unreadable" })");
}

TEST(InfoConversion, PresentPartsCopiedAbsentOnesAbsent) {
  // Interfaces are keyed by name in the record and a list in the message, so the key "eth0" has to
  // be written into the entry's name field. Tags keep their stored order.
  const structs::Info full{
      .Interfaces = {{"eth0", {.Ip = "10.0.0.1", .Tags = {"data", "control"}}}},
      .Ipmi = structs::Ipmi{.Ip = "10.9.0.1", .Username = "root", .Key = "k"},
      .Management = structs::Management{.Hostname = "h1", .Ip = "10.8.0.1"},
      .DeviceInfo = structs::DeviceInfo{.SerialNumber = "SN1", .Vendor = "V", .Model = "M"},
      .DeviceParam = structs::DeviceParam{.CpuCore = 16, .Memory = 64, .Disk = 512},
  };
  ExpectProto(managementServer::infoToProtoNodeInfo(full), R"(
    interfaces { name: "eth0" ip: "10.0.0.1" tags: "data" tags: "control" }
    ipmi { ip: "10.9.0.1" username: "root" key: "k" }
    management { hostname: "h1" ip: "10.8.0.1" }
    info { vendor: "V" model: "M" serial_number: "SN1" }
    param { cpu: 16 memory: 64 disk: 512 })");
  // Presence follows the optional and not its content: an Ipmi with no values is still sent as a
  // present part, while the three parts left out of the record stay unset.
  const auto empty = managementServer::infoToProtoNodeInfo({.Ipmi = structs::Ipmi{}});
  EXPECT_TRUE(empty.has_ipmi());
  EXPECT_FALSE(empty.has_management() || empty.has_info() || empty.has_param());
}

TEST(LocationConversion, CoordinatesOrZero) {
  ExpectProto(managementServer::locationToProtoLocation({.Description = "d", .Tier = "city", .Address = "a"}),
              R"(description: "d" location_tier: "city" address: "a")");
  // An altitude of 0 is left out of the expected text, just as all three numbers are in the case
  // above that has no coordinates.
  ExpectProto(managementServer::locationToProtoLocation(
                  {.Coordinates = structs::Coordinates{.Latitude = 1.5, .Longitude = -2, .Altitude = 0}}),
              R"(latitude: 1.5 longitude: -2)");
}

// Register info is on the record in each of the four states, so the state alone decides whether it
// is answered. State and message are copied in all four.
TEST(ServiceNodeConversion, RegistrationDetailsOnlyInMaintenance) {
  const structs::Info details{.Management = structs::Management{.Hostname = "h"}};
  for (auto [state, shown] :
       std::vector<std::pair<commonapi::NodeState, bool>>{{commonapi::NodeStateUnregistered, false},
                                                          {commonapi::NodeStateOffline, false},
                                                          {commonapi::NodeStateOnline, false},
                                                          {commonapi::NodeStateMaintenance, true}}) {
    const auto m = managementServer::serviceNodeToProtoServiceNode(
        structs::ServiceNode{.State = state, .Message = "msg", .RegisterInfo = details}, {}, {});
    EXPECT_EQ(m.has_register_info(), shown) << state;
    EXPECT_EQ(m.state(), static_cast<int>(state));
    EXPECT_EQ(m.message(), "msg");
  }
  // Maintenance by itself doesn't create the part: with no stored details the message has no
  // register_info, rather than an empty one.
  const auto none = managementServer::serviceNodeToProtoServiceNode(
      structs::ServiceNode{.State = commonapi::NodeStateMaintenance}, {}, {});
  EXPECT_FALSE(none.has_register_info());
  // Without a service node and without services the result is an empty message, not an error.
  ExpectProto(managementServer::serviceNodeToProtoServiceNode(std::nullopt, {}, {}), "");
}

// The node's own text wins when it isn't empty; otherwise the group's text is used.
// customize_config is false only where the answer really comes from the group.
TEST(ServiceNodeConversion, ConfigurationFromNodeOrGroup) {
  struct Row {
    const char* name;
    std::string own;
    std::optional<std::string> group;  // none: the node is in no group of the service
    std::string config;
    bool customized;
  };
  // In "own empty" the group's "b: 2" is answered and customized is false. In "both empty" the
  // group has no text to give, so the node counts as customized with an empty configuration, as it
  // does without a group.
  const std::vector<Row> rows = {
      {"both set", "a: 1", "b: 2", "a: 1", true},
      {"own empty", "", "b: 2", "b: 2", false},
      {"both empty", "", "", "", true},
      {"no group", "a: 1", std::nullopt, "a: 1", true},
      {"no group, own empty", "", std::nullopt, "", true},
  };
  for (const Row& row : rows) {
    managementServer::GroupsOfNode groups;
    // A group with an empty Config is not the same as no group: "both empty" still answers
    // node_group_id "g1", while the "no group" rows leave the id empty.
    if (row.group)
      groups["svc"] = std::make_shared<const structs::NodeGroup>(
          structs::NodeGroup{.ID = "g1", .Service = "svc", .Config = *row.group});
    const auto m = managementServer::serviceNodeToProtoServiceNode(
        std::nullopt, {{"svc", {.State = commonapi::ServiceStateRunning, .Config = row.own}}}, groups);
    ASSERT_EQ(m.services_size(), 1) << row.name;
    EXPECT_EQ(m.services(0).config(), row.config) << row.name;
    EXPECT_EQ(m.services(0).customize_config(), row.customized) << row.name;
    EXPECT_EQ(m.services(0).node_group_id(), row.group ? "g1" : "") << row.name;
  }
}

// Services of the node drive the answer, and groups only add to them: the node has no service
// "other", so that group's operation "x" appears nowhere.
TEST(ServiceNodeConversion, OwnOperationsBeforeTheGroupsAndEntryFields) {
  managementServer::GroupsOfNode groups = {
      {"svc", std::make_shared<const structs::NodeGroup>(structs::NodeGroup{
                  .ID = "g1", .Service = "svc", .ConfigOps = {{.ID = "g1", .ConfigParam = "gp"}}})},
      {"other", std::make_shared<const structs::NodeGroup>(
                    structs::NodeGroup{.ID = "g2", .Service = "other", .ConfigOps = {{.ID = "x"}}})},
  };
  const std::map<std::string, structs::NodeService> services = {
      {"svc",
       {.State = commonapi::ServiceStateMalfunctioning,
        .Message = "bad",
        .Config = "a: 1",
        .Meta = "{\"k\":1}",
        .ConfigOps = {{.ID = "o1", .ConfigParam = "p1"}, {.ID = "o2", .ConfigParam = "p2"}}}},
  };
  // The order of config_ops matters and is compared here: o1 and o2 from the node come first with
  // customize_config set, then g1 from the group without it.
  ExpectProto(
      managementServer::serviceNodeToProtoServiceNode(
          structs::ServiceNode{.State = commonapi::NodeStateOnline, .Message = "up"}, services, groups),
      R"(state: STATE_ONLINE message: "up"
                 services { name: "svc" state: STATE_MALFUNCTIONING message: "bad" meta: "{\"k\":1}"
                            config: "a: 1" customize_config: true node_group_id: "g1"
                            config_ops { id: "o1" param: "p1" customize_config: true }
                            config_ops { id: "o2" param: "p2" customize_config: true }
                            config_ops { id: "g1" param: "gp" } })");
}

TEST(NodeInfoConversion, MetaOnlyOnceRegistered) {
  const std::map<std::string, structs::NodeService> services = {{"a", {.Meta = "ma"}}, {"b", {.Meta = "mb"}}};
  // The same services with their metas are given as in the online case below, so only the
  // unregistered state can account for the empty map.
  const auto unregistered =
      managementServer::nodeToProtoNodeInfo(*Node("n", "n", commonapi::NodeStateUnregistered, services));
  EXPECT_THAT(unregistered.meta(), IsEmpty());
  ExpectProto(managementServer::nodeToProtoNodeInfo(*Node("n", "name", commonapi::NodeStateOnline, services)),
              R"(node_id: "n" type: TYPE_ROUTER name: "name" state: STATE_ONLINE message: "m-n"
                 meta { key: "a" value: "ma" } meta { key: "b" value: "mb" })");
  // With no service node the record counts as not registered: state, message and meta are all
  // missing although Services holds metas. The capital in "Router" makes the type unknown, which
  // is the default value and so is absent from the text too.
  structs::Node bare{.ID = "x", .Name = "x", .Type = "Router", .Services = services};
  ExpectProto(managementServer::nodeToProtoNodeInfo(bare), R"(node_id: "x" name: "x")");
}

// The printed list is the printer's JSON of the message, byte for byte, and a record
// changed by any writer (each changes a copy) is never answered with its old text.
TEST(PrintedNodeInfos, AreTheMessagesJSONAndNeverStale) {
  // The generic printer's output is the reference that printedNodeInfos has to match. The check is
  // an EXPECT because ASSERT can't be used in a lambda that returns a value.
  const auto messageJSON = [](const std::vector<NodePtr>& nodes) {
    std::string json;
    EXPECT_FALSE(gateway::AppendMessageJSON(json, managementServer::nodesToProtoNodeInfos(nodes)));
    return json;
  };
  structs::Node bare{.ID = "x", .Name = "bare", .Type = "blimp"};
  // The metas hold quotes, a backslash, angle brackets, an ampersand and a non-ASCII letter, so a
  // difference in JSON escaping between the two printers shows. In the raw string \n stays two
  // characters, a backslash and an n.
  const std::map<std::string, structs::NodeService> services = {
      {"b", {.Meta = R"({"k":"<&>\n"})"}}, {"a", {.Meta = "é \"q\""}}};
  // The rows cover a node with metas, an unregistered one, one with no service node and an unknown
  // type, an empty name, and a null entry, which both ways of printing have to handle alike.
  const std::vector<NodePtr> nodes = {
      Node("1", "zeta", commonapi::NodeStateOnline, services),
      Node("2", "<&> é", commonapi::NodeStateUnregistered, services),
      std::make_shared<const structs::Node>(bare),
      Node("4", "", commonapi::NodeStateOffline),
      nullptr};
  EXPECT_EQ(managementServer::printedNodeInfos({}), messageJSON({}));
  EXPECT_EQ(managementServer::printedNodeInfos(nodes), messageJSON(nodes));
  // The second call gets the very same records, which may by now hold the text they printed, so a
  // stored text has to equal a new one.
  EXPECT_EQ(managementServer::printedNodeInfos(nodes), messageJSON(nodes)) << "once printed";

  // Printed before the loop starts, so the copies below are made from a record that has already
  // been printed.
  const NodePtr before = Node("n", "name", commonapi::NodeStateOnline, services);
  const std::string old = managementServer::printedNodeInfos({before});
  // Each writer changes one thing that shows in the printed text. They may dereference ServiceNode
  // without a check because the record comes from Node(), which sets it.
  const std::vector<std::pair<std::string, std::function<void(structs::Node&)>>> writers = {
      {"rename", [](structs::Node& n) { n.Name = "renamed"; }},
      {"type", [](structs::Node& n) { n.Type = "server"; }},
      {"state", [](structs::Node& n) { n.ServiceNode->State = commonapi::NodeStateOffline; }},
      {"unregistered", [](structs::Node& n) { n.ServiceNode->State = commonapi::NodeStateUnregistered; }},
      {"message", [](structs::Node& n) { n.ServiceNode->Message = "lost"; }},
      {"no service node", [](structs::Node& n) { n.ServiceNode.reset(); }},
      {"service meta", [](structs::Node& n) { n.Services["a"].Meta = "changed"; }},
      {"service added", [](structs::Node& n) { n.Services["c"].Meta = "new"; }},
      {"service removed", [](structs::Node& n) { n.Services.erase("b"); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    // Copied from a record that was already printed: if the copy took the stored text along, the
    // change made next would not show.
    auto copy = std::make_shared<structs::Node>(*before);
    write(*copy);
    const NodePtr after = copy;
    EXPECT_EQ(managementServer::printedNodeInfos({after}), messageJSON({after}));
    // Shows that the change really alters the output. Without it, a writer that touches nothing
    // printed would pass the comparison above.
    EXPECT_NE(managementServer::printedNodeInfos({after}), old);
    // A record assigned over drops what it had printed.
    auto target = std::make_shared<structs::Node>(*before);
    // Printing here gives the target a text of its own to drop; without this line the assignment
    // below would have nothing stale to clear.
    EXPECT_EQ(managementServer::printedNodeInfos({target}), old);
    *target = *after;
    EXPECT_EQ(managementServer::printedNodeInfos({target}), messageJSON({after}));
  }
  EXPECT_EQ(managementServer::printedNodeInfos({before}), old) << "the published record is unchanged";
}

TEST(Sorting, ByteOrderOfNames) {
  // The first bytes decide: "A" is 0x41, "z" is 0x7A and "é" starts with 0xC3 in UTF-8, so "é"
  // goes last. Id order would give zeta, é, Alpha, so the ids can't produce the expected result by
  // chance.
  const NodeMap nodes = MapOf({Node("1", "zeta"), Node("2", "é"), Node("3", "Alpha")});
  std::vector<NodePtr> list;
  for (const auto& [id, n] : nodes) list.push_back(n);
  // A null entry is skipped: the answer has three names, not four.
  list.push_back(nullptr);
  EXPECT_THAT(Names(managementServer::nodesToProtoNodeInfos(list).nodes()),
              ElementsAre("Alpha", "zeta", "é"));

  std::vector<std::shared_ptr<const structs::NodeGroup>> groups;
  // Neither sorted nor reversed on input, so passing the groups through as given would fail.
  for (const char* name : {"zeta", "é", "Alpha"})
    groups.push_back(std::make_shared<const structs::NodeGroup>(structs::NodeGroup{.Name = name}));
  EXPECT_THAT(Names(managementServer::groupsToProtoNodeGroups(groups).groups()),
              ElementsAre("Alpha", "zeta", "é"));
}

TEST(NodeGroupConversion, FieldsCopied) {
  // Nodes is answered only as a count, 3 here, and Meta is not answered at all, so copying it into
  // the message would fail the comparison. The operations keep their stored order, o2 before o1.
  const structs::NodeGroup g{.ID = "g",
                             .NetworkID = "net",
                             .Service = "svc",
                             .Name = "name",
                             .Remark = "r",
                             .Nodes = {"a", "b", "c"},
                             .Config = "k: v",
                             .Meta = "not shown",
                             .ConfigOps = {{.ID = "o2", .ConfigParam = "p"}, {.ID = "o1"}}};
  ExpectProto(managementServer::groupToProtoNodeGroup(g),
              R"(node_group_id: "g" name: "name" network_id: "net" service_name: "svc" remark: "r"
                 num_node: 3 config: "k: v" configOps { id: "o2" param: "p" } configOps { id: "o1" })");
}

TEST(LinkConversion, SortedByIDAndBandwidthUnsigned) {
  // "b" is given first so that sorting by ID has work to do. Its bandwidth of -1 becomes an
  // unsigned 64-bit number, 2^64 - 1, which is 18446744073709551615.
  const std::vector<structs::LinkDisplay> links = {
      {.ID = "b",
       .FromID = "n1",
       .FromName = "one",
       .FromNode = true,
       .FromInterface = "eth0",
       .ToID = "net",
       .ToName = "net",
       .Description = "d",
       .Bandwidth = -1},
      {.ID = "a", .ToID = "n2", .ToNode = true, .ToInterface = "eth1", .Bandwidth = 1000},
  };
  ExpectProto(managementServer::linksToProtoLinks(links), R"(
    links { link_id: "a" to_id: "n2" to_node: true to_interface: "eth1" bandwidth: 1000 }
    links { link_id: "b" description: "d" from_id: "n1" from_name: "one" from_node: true from_interface: "eth0"
            to_id: "net" to_name: "net" bandwidth: 18446744073709551615 })");
}

TEST(NetworkConversion, AvailableNetworksSortedAndMissingSubnetsSkipped) {
  // Top networks are sorted by name, so "Alpha" comes before "zeta", but sub-networks keep the
  // order of the stored list: s1, s3, s2. "gone" is in neither map and is left out without an
  // error.
  const NetworkMap tops = {{"r2", Net("r2", "zeta", {"s1", "gone", "s3", "s2"})}, {"r1", Net("r1", "Alpha")}};
  // The second map is where sub-networks are looked up, at each depth: s11 is reached only through
  // s1 and is not listed by r2 itself.
  NetworkMap all = tops;
  all["s1"] = Net("s1", "s1", {"s11"});
  all["s2"] = Net("s2", "s2");
  all["s3"] = Net("s3", "s3");
  all["s11"] = Net("s11", "s11");
  ExpectProto(managementServer::networksToProtoAvailableNetworks(tops, all), R"(
    networks { network_id: "r1" name: "Alpha" }
    networks { network_id: "r2" name: "zeta"
               subnets { network_id: "s1" name: "s1" subnets { network_id: "s11" name: "s11" } }
               subnets { network_id: "s3" name: "s3" }
               subnets { network_id: "s2" name: "s2" } })");
}

// Sub-network lists come from the store: a loop in them ends where it closes.
TEST(NetworkConversion, ALoopInStoredSubnetworksEnds) {
  // Starting at a, the walk enters b, whose list names a, already on the path, and b itself. Both
  // are dropped, so b ends with no sub-networks.
  const NetworkMap all = {{"a", Net("a", "a", {"b"}, {"n"})}, {"b", Net("b", "b", {"a", "b"})}};
  ExpectProto(managementServer::networkToProtoAvailableNetwork(*all.at("a"), all),
              R"(network_id: "a" name: "a" subnets { network_id: "b" name: "b" })");
  // Cutting the loop must not cost the rest of the tree: a still has its one sub-network and its
  // node n.
  auto tree = managementServer::generateProtoNetwork("a", all, MapOf({Node("n", "n")}));
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->subnets_size(), 1);
  EXPECT_EQ(tree->subnets(0).subnets_size(), 0);
  EXPECT_EQ(tree->nodes_size(), 1);
}

TEST(NetworkConversion, GenerateProtoNetwork) {
  // Both lists contain an id with no record, "gone" and "missing"; each is skipped while the
  // entries after it are still answered.
  structs::Network root{.ID = "r",
                        .Name = "root",
                        .Description = "d",
                        .Tiers = {"core"},
                        .Location = structs::Location{.Address = "x"},
                        .SubNetworks = {"gone", "s"},
                        .SubNodes = {"n2", "missing", "n1"}};
  const NetworkMap networks = {{"r", std::make_shared<const structs::Network>(root)},
                               {"s", std::make_shared<const structs::Network>(
                                         structs::Network{.ID = "s", .Name = "sub", .ParentID = "r"})}};
  // n2 is unregistered, and its expected entry names no state because that state is the field's
  // default value, zero.
  const NodeMap nodes = MapOf({Node("n1", "b"), Node("n2", "a", commonapi::NodeStateUnregistered)});
  // An unknown root is a failure, unlike an unknown id inside a network, since there is then
  // nothing to answer.
  EXPECT_FALSE(managementServer::generateProtoNetwork("unknown", networks, nodes));
  auto got = managementServer::generateProtoNetwork("r", networks, nodes);
  ASSERT_TRUE(got);
  ExpectProto(*got, R"(
    network_id: "r" name: "root" description: "d" network_tiers: "core" location { address: "x" }
    subnets { network_id: "s" name: "sub" parent_network_id: "r" }
    nodes { node_id: "n2" type: TYPE_ROUTER name: "a" message: "m-n2" }
    nodes { node_id: "n1" type: TYPE_ROUTER name: "b" state: STATE_ONLINE message: "m-n1" })");
}

TEST(NetworkConversion, DisplayNetwork) {
  // The display leaves out configuration: Config and ConfigOps are set to "hidden" and appear
  // nowhere in the expected text, while state, message and meta do.
  const std::map<std::string, structs::NodeService> services = {{"svc",
                                                                 {.State = commonapi::ServiceStateRunning,
                                                                  .Message = "ok",
                                                                  .Config = "hidden",
                                                                  .Meta = "m",
                                                                  .ConfigOps = {{.ID = "hidden"}}}}};
  // Published records are const, so the node is copied to change its type and location and then
  // wrapped again.
  structs::Node located = *Node("n3", "zeta", commonapi::NodeStateOffline, services);
  located.Type = "ap";
  located.Location = structs::Location{.Tier = "room"};
  const NodeMap nodes =
      MapOf({Node("n1", "é"), Node("n2", "Alpha"), std::make_shared<const structs::Node>(located)});
  // c2 has no entry in the lists below and is still answered, with no nodes. The list under the
  // empty key fills the top-level nodes instead of a network's.
  const NetworkMap networks = {
      {"c1", std::make_shared<const structs::Network>(
                 structs::Network{.ID = "c1",
                                  .Name = "campus",
                                  .Description = "d",
                                  .Tiers = {"t"},
                                  .ParentID = "r",
                                  .Location = structs::Location{.Address = "a"}})},
      {"c2", Net("c2", "empty")},
  };
  // n3 is listed twice: a node shown in two places is shown whole in both.
  const std::map<std::string, std::vector<std::string>> lists = {{"c1", {"n1", "missing", "n3"}},
                                                                 {"", {"n3", "n2"}}};
  const std::vector<structs::LinkDisplay> links = {{.ID = "l2"}, {.ID = "l1"}};
  const auto m = managementServer::networkToDisplayNetwork(networks, lists, nodes, links, {"room", "city"});
  // Written once and used for both places where n3 is listed, so the two copies have to be equal
  // down to the services.
  const std::string n3 =
      R"(node_id: "n3" type: TYPE_ACCESS_POINT name: "zeta" location { location_tier: "room" }
      service_node { state: STATE_OFFLINE message: "m-n3"
                     services { name: "svc" state: STATE_RUNNING message: "ok" meta: "m" } })";
  ExpectProto(m,
              R"(
    networks { network_id: "c1" name: "campus" description: "d" parent_network_id: "r" network_tiers: "t"
               location { address: "a" }
               nodes { )" +
                  n3 + R"( }
               nodes { node_id: "n1" type: TYPE_ROUTER name: "é" service_node { state: STATE_ONLINE message: "m-n1" } } }
    networks { network_id: "c2" name: "empty" }
    nodes { node_id: "n2" type: TYPE_ROUTER name: "Alpha" service_node { state: STATE_ONLINE message: "m-n2" } }
    nodes { )" + n3 +
                  R"( }
    links { link_id: "l1" } links { link_id: "l2" }
    location_tiers: "room" location_tiers: "city")",
              /*anyOrder=*/true);
  // Checks what the comparison as sets can't see. The list under the empty key gives n3 before n2,
  // and the answer has them by name.
  EXPECT_THAT(Names(m.nodes()), ElementsAre("Alpha", "zeta"));
  // The position of the two networks is not fixed here, so c1 is found by its id before its nodes
  // are checked.
  const auto& c1 = m.networks(0).network_id() == "c1" ? m.networks(0) : m.networks(1);
  EXPECT_THAT(Names(c1.nodes()), ElementsAre("zeta", "é"));
  EXPECT_EQ(m.links(0).link_id(), "l1");
}

TEST_F(Converters, NodesByIDsWithGroupsLinksAndEnrollment) {
  // svc has an empty text and a group, so it takes the group's "b: 2"; solo has no group, so it
  // keeps "s: 1" and counts as customized.
  const std::map<std::string, structs::NodeService> services = {{"svc", {.Config = ""}},
                                                                {"solo", {.Config = "s: 1"}}};
  structs::Node first = *Node("n1", "zeta", commonapi::NodeStateOnline, services);
  first.Description = "desc";
  first.NetworkID = "net";
  first.Managed = true;
  first.EnrollmentState = commonapi::EnrollmentStateBound;
  first.TopoInfo = structs::Info{.DeviceParam = structs::DeviceParam{.CpuCore = 4}};
  const NodeMap nodes = MapOf({std::make_shared<const structs::Node>(first), Node("n2", "Alpha")});
  const auto group = std::make_shared<const structs::NodeGroup>(
      structs::NodeGroup{.ID = "g1", .Service = "svc", .Nodes = {"n1"}, .Config = "b: 2"});
  // Called with the whole map, not node by node. groups is keyed by node id and then by service,
  // and n2 gets an empty entry. configs is keyed by node id as well, which is why the expected
  // group_configs entry carries "n1" as its node_group_id.
  backend_->onGetNodeGroupIDsAndConfigsUnderNodeBatch = [&](const NodeMap& batch) {
    // Equality of the maps compares the record pointers, so the batch has to hold the very records
    // passed in, not copies with the same content.
    EXPECT_EQ(batch, nodes);
    server::NodeGroupsOfNodes out;
    out.groups["n1"]["svc"] = group;
    out.groups["n2"];
    out.configs["n1"] = "b: 2";
    return out;
  };
  // Stored as bound, but the certificate has run out since.
  backend_->onNodeEnrollmentState = [](const structs::Node& n) {
    return n.ID == "n1" ? commonapi::EnrollmentStateUnbound : commonapi::EnrollmentStateTokenIssued;
  };

  // The answered enrollment state is the backend's and not the stored one: n1 is stored as bound
  // and comes out as unbound, and n2, which has none set, comes out as token issued.
  const pb::Node::List got = srv_.nodesToProtoNodes(nodes, {{.ID = "b"}, {.ID = "a"}});
  ExpectProto(got, R"(
    nodes { node_id: "n2" type: TYPE_ROUTER name: "Alpha" enrollment_state: ENROLLMENT_TOKEN_ISSUED
            service_node { state: STATE_ONLINE message: "m-n2" } }
    nodes { node_id: "n1" type: TYPE_ROUTER name: "zeta" description: "desc" network_id: "net" managed: true
            topo_info { param { cpu: 4 } }
            enrollment_state: ENROLLMENT_UNBOUND
            service_node { state: STATE_ONLINE message: "m-n1"
                           services { name: "solo" config: "s: 1" customize_config: true }
                           services { name: "svc" config: "b: 2" node_group_id: "g1" } } }
    links { link_id: "a" } links { link_id: "b" }
    group_configs { node_group_id: "n1" config: "b: 2" })",
              /*anyOrder=*/true);
  EXPECT_THAT(Names(got.nodes()), ElementsAre("Alpha", "zeta"));
  EXPECT_EQ(got.links(0).link_id(), "a");
  // One batch call serves both nodes, and each node costs one enrollment call, in either order.
  // The matcher also fails on an extra call, so a group lookup per node would be noticed.
  EXPECT_THAT(backend_->Calls(), UnorderedElementsAre("GetNodeGroupIDsAndConfigsUnderNodeBatch n1,n2",
                                                      "NodeEnrollmentState n1", "NodeEnrollmentState n2"));
}

}  // namespace
}  // namespace zerra::grpcapi
