// The compiled schema checked against its contract: file, messages in order,
// field numbers, types, labels and JSON names, enums, and the service with its
// HTTP rules, which must agree with the operation list.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/proto/management/operations.h"
#include "google/api/annotations.pb.h"
#include "testing/fixture/proto_schema.h"

namespace zerra::management {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Compares the compiled zerra_management descriptors with values written out here, and the
// service's methods and HTTP rules with kOperations. Schema reaches the file descriptor through
// the Empty message; the helpers below look up, walk and index the declarations from there. The
// expected fields and enum values are tables handed to the shared schema fixture. The two Verb
// overloads turn an HTTP rule and an operation's route into the same kind of string, so that the
// two sources can be compared directly. Counts, index paths and table positions catch a
// declaration that was added, dropped or moved.
const FileDescriptor* Schema() {
  return zerra_management::Empty::descriptor()->file();
}

// Takes the dotted name below the package, such as "User.ServiceUsers.Users". The pool answers
// null for a name it does not know, so a test that uses a new name should assert the result before
// it follows the pointer.
const Descriptor* Message(const std::string& name) {
  return Schema()->pool()->FindMessageTypeByName("zerra_management." + name);
}

// Cuts off a fixed 17 characters without comparing them, so it is meant for names of this package
// only: "zerra_management.Network.Id" becomes "Network.Id". A shorter name would make substr
// throw.
std::string SchemaName(const std::string& full_name) {
  return full_name.substr(std::string("zerra_management.").size());
}

// Appends a message before the messages nested in it, depth first. Protobuf represents a map field
// by a nested entry message, so these entry types are collected along with the declared ones.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>& out) {
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Joins the trees of the top-level messages in file order, which gives the tests one flat list of
// every message in the schema.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> all;
  for (int i = 0; i < Schema()->message_type_count(); ++i) CollectMessages(Schema()->message_type(i), all);
  return all;
}

// Builds the path from the outside in: first the index of the top-level message in the file, then
// at each level the index among the nested types of its parent. Auth is the fifth top-level
// message, so Auth.PasswordFlowCompleteReq has the path {4, 37}.
std::vector<int> PathOf(const Descriptor* d) {
  std::vector<int> path = d->containing_type() ? PathOf(d->containing_type()) : std::vector<int>{};
  path.push_back(d->index());
  return path;
}

TEST(ManagementSchema, FileNamePackageImportAndOption) {
  const FileDescriptor* f = Schema();
  EXPECT_EQ(f->name(), "controller/proto/management/zerra_management.proto");
  EXPECT_EQ(f->package(), "zerra_management");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Asserted rather than expected, because the next line reads dependency 0.
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/api/annotations.proto");
  google::protobuf::FileOptions only_package;
  only_package.set_go_package("managementpb");
  // Comparing the serialized options, and not just the Go package, makes any further file option
  // fail the test.
  EXPECT_EQ(f->options().SerializeAsString(), only_package.SerializeAsString());
  EXPECT_EQ(f->extension_count(), 0);
  // With no enum at file level, each enum has a containing message, which the IndexPaths test
  // relies on when it asks for the path of that message.
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->service_count(), 1);
}

TEST(ManagementSchema, TopLevelMessagesInOrder) {
  // The position in this list is the first number of every path in the IndexPaths test: Node
  // stands at 12, so its nested types start with 12. Inserting a message anywhere but at the end
  // shifts all that follow.
  const std::vector<std::string> want = {"Empty", "Enrollment", "Location",       "IncludeZerra",
                                         "Auth",  "Device",     "ControllerInfo", "UpdatePortReq",
                                         "User",  "UserGroup",  "NetworkTopo",    "Network",
                                         "Node",  "Link",       "NodeGroup",      "Ops"};
  std::vector<std::string> got;
  for (int i = 0; i < Schema()->message_type_count(); ++i) got.push_back(Schema()->message_type(i)->name());
  EXPECT_EQ(got, want);
}

TEST(ManagementSchema, CountsAndNothingUnused) {
  // The fixture counts declared messages and map entries apart, while AllMessages returns both:
  // 155 + 6 = 161, the size asserted next. Adding a message or a map field means changing both
  // figures.
  EXPECT_EQ(zerra::testing::CountSchema(Schema()),
            (zerra::testing::SchemaCounts{
                .top_level_messages = 16, .messages = 155, .map_entries = 6, .enums = 10, .oneofs = 0}));
  auto all = AllMessages();
  EXPECT_EQ(all.size(), 161u);
  for (const Descriptor* d : all) {
    SCOPED_TRACE(d->full_name());
    // Works on a copy because protobuf itself sets map_entry on the entry type of a map field.
    // With that flag cleared, whatever is left is an option written in the schema; without the
    // clearing, the six entry types would fail.
    google::protobuf::MessageOptions options = d->options();
    options.clear_map_entry();
    EXPECT_EQ(options.ByteSizeLong(), 0u);
    // A proto3 `optional` field would also show up here, since protobuf wraps it in a synthetic
    // oneof.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Without the keyword, a scalar field has no presence: a value of zero or "" cannot be told
      // from one that was never set.
      EXPECT_FALSE(f->has_optional_keyword()) << f->name();
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->name();
      // Only repeated numbers, bools and enums can be packed; strings, bytes and messages are
      // passed over. As the field options were just found empty, the packing has to come from the
      // proto3 default.
      if (f->is_repeated() && f->is_packable()) {
        EXPECT_TRUE(f->is_packed()) << f->name();
      }
    }
    for (int i = 0; i < d->enum_type_count(); ++i) {
      const EnumDescriptor* e = d->enum_type(i);
      EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->name();
      for (int v = 0; v < e->value_count(); ++v) EXPECT_EQ(e->value(v)->options().ByteSizeLong(), 0u);
      // The first value is what an unset enum field reads as, and proto3 requires its number to be
      // 0.
      EXPECT_EQ(e->value(0)->number(), 0) << e->name();
    }
  }
}

// Representative messages of every group, fields in declaration order.
const std::vector<zerra::testing::Described> kFieldTable = {
    {"zerra_management.Auth.FlowInitReq",  // number 3 skipped
     {"1 device_info zerra_management.Device.Info deviceInfo",
      "2 method zerra_management.Auth.CredentialMethod method", "4 username string username",
      "5 phone zerra_management.Auth.Phone phone", "6 email string email"}},
    {"zerra_management.Auth.LoginResult",
     {"1 account zerra_management.User account", "2 state zerra_management.Auth.FlowState state",
      "3 token_set zerra_management.Auth.TokenSet tokenSet", "4 flow_token string flowToken",
      "5 available_mfa_methods repeated zerra_management.Auth.MfaMethodInfo availableMfaMethods",
      "6 available_setup_methods repeated zerra_management.Auth.MfaMethod availableSetupMethods"}},
    {"zerra_management.Device.Info",  // two capitalised names
     {"1 id string id", "2 category int64 category", "3 type int64 type", "4 os string os",
      "5 language int64 language", "6 name string name", "7 model string model",
      "8 serial_number string serialNumber", "9 version string version", "10 Connected bool Connected",
      "11 Current bool Current", "12 sent int64 sent", "13 received int64 received"}},
    {"zerra_management.Enrollment.Script",
     {"1 content bytes content", "2 content_type string contentType", "3 node_id string nodeId",
      "4 cert_not_after int64 certNotAfter"}},
    {"zerra_management.Enrollment.Status",
     {"1 node_id string nodeId", "2 token_id string tokenId",
      "3 enrollment_state zerra_management.Node.EnrollmentState enrollmentState",
      "4 last_event_at int64 lastEventAt", "5 node_state zerra_management.Node.NodeState nodeState"}},
    {"zerra_management.Location",
     {"1 latitude double latitude", "2 longitude double longitude", "3 altitude double altitude",
      "4 address string address", "5 description string description", "6 location_tier string locationTier"}},
    {"zerra_management.ControllerInfo",
     {"1 zerrac_version string zerracVersion", "2 service_versions map<string, string> serviceVersions",
      "3 port uint32 port", "4 port_pending uint32 portPending"}},
    {"zerra_management.User",
     {"1 id string id", "2 username string username", "3 email string email",
      "4 phone zerra_management.User.Phone phone", "5 groups zerra_management.UserGroup.Names groups",
      "6 accesses repeated zerra_management.UserGroup.Access accesses", "7 has_password bool hasPassword",
      "8 totp bool totp", "9 wechat zerra_management.User.WeChat wechat",
      "10 apple zerra_management.User.Apple apple", "11 google zerra_management.User.Google google",
      "12 passkeys repeated zerra_management.User.Passkey passkeys", "13 mfa_enabled bool mfaEnabled",
      "14 created_at int32 createdAt", "15 updated_at int32 updatedAt"}},
    {"zerra_management.User.WeChat",
     {"1 bound bool bound", "2 nickname string nickname", "3 img_url string imageUrl"}},
    {"zerra_management.User.Google",
     {"1 bound bool bound", "2 email string email", "3 email_verified bool emailVerified",
      "4 nickname string nickname", "5 img_url string imageUrl"}},
    {"zerra_management.User.ServiceUsers",
     {"1 users map<string, zerra_management.User.ServiceUsers.Users> users"}},
    {"zerra_management.User.ServiceUsers.Users",
     {"1 users repeated zerra_management.User.ServiceUsers.Users.User users"}},
    {"zerra_management.UserGroup",
     {"1 name string name", "2 user_total int64 userTotal", "3 account_ids repeated string accountIds",
      "4 default bool default", "5 type zerra_management.UserGroup.Type type", "6 remark string remark",
      "7 accesses repeated zerra_management.UserGroup.Access accesses"}},
    {"zerra_management.UserGroup.Names",
     {"1 groups map<string, zerra_management.UserGroup.Names.GroupNames> groups"}},
    {"zerra_management.UserGroup.Create",  // number 3 skipped
     {"1 name string name", "2 remark string remark",
      "4 accesses repeated zerra_management.UserGroup.Access accesses"}},
    {"zerra_management.Network",
     {"1 network_id string networkId", "2 name string name", "3 description string description",
      "4 parent_network_id string parentNetworkId", "5 network_tiers repeated string networkTiers",
      "6 location zerra_management.Location location", "7 subnets repeated zerra_management.Network subnets",
      "8 nodes repeated zerra_management.Node.Info nodes"}},
    {"zerra_management.Network.Update",  // number 2 skipped
     {"1 network_id string networkId", "3 name string name", "4 description string description",
      "5 network_tiers repeated string networkTiers", "6 location zerra_management.Location location"}},
    {"zerra_management.Link",
     {"1 link_id string linkId", "2 description string description", "3 from_id string fromId",
      "4 from_name string fromName", "5 from_node bool fromNode", "6 from_interface string fromInterface",
      "7 to_id string toId", "8 to_name string toName", "9 to_node bool toNode",
      "10 to_interface string toInterface", "11 bandwidth uint64 bandwidth"}},
    {"zerra_management.Node",  // 10 declared before 9
     {"1 node_id string nodeId", "2 type zerra_management.Node.Type type", "3 name string name",
      "4 description string description", "5 network_id string networkId",
      "6 location zerra_management.Location location", "7 managed bool managed",
      "8 topo_info zerra_management.Node.NodeInfo topoInfo",
      "10 service_node zerra_management.Node.ServiceNode serviceNode",
      "9 enrollment_state zerra_management.Node.EnrollmentState enrollmentState"}},
    {"zerra_management.Node.Update",  // number 2 skipped
     {"1 node_id string nodeId", "3 type zerra_management.Node.Type type", "4 name string name",
      "5 description string description", "6 managed bool managed",
      "7 location zerra_management.Location location", "8 info zerra_management.Node.NodeInfo info",
      "9 service_names repeated string serviceNames", "10 update_services bool updateServices"}},
    {"zerra_management.Node.Info",
     {"1 node_id string nodeId", "2 type zerra_management.Node.Type type", "3 name string name",
      "4 state zerra_management.Node.NodeState state", "5 message string message",
      "6 meta map<string, string> meta"}},
    {"zerra_management.Node.ServiceNode.Service",
     {"1 name string name", "2 state zerra_management.Node.ServiceState state", "3 message string message",
      "4 customize_config bool customizeConfig", "5 config string config",
      "6 node_group_id string nodeGroupId",
      "7 config_ops repeated zerra_management.Node.Service.ConfigOp configOps", "8 meta string meta"}},
    {"zerra_management.Node.Stats.Type", {"1 type string type", "2 count int64 count"}},
    {"zerra_management.Node.Service.Stats",
     {"1 stats map<string, zerra_management.Node.Service.Stats.Inner> stats"}},
    {"zerra_management.Node.Service.Metrics", {"1 metrics map<string, string> metrics"}},
    {"zerra_management.NodeGroup",  // configOps keeps its camel case
     {"1 node_group_id string nodeGroupId", "2 name string name", "3 network_id string networkId",
      "4 service_name string serviceName", "5 remark string remark", "6 num_node int64 numNode",
      "7 config string config", "8 configOps repeated zerra_management.NodeGroup.ConfigOp configOps"}},
    {"zerra_management.Ops.Response",
     {"1 timestamp string timestamp", "2 node_id string nodeId", "3 framework_err string frameworkErr",
      "4 service_response string serviceResponse", "5 service_err string serviceErr"}},
};

TEST(ManagementSchema, FieldsOfRepresentativeMessages) {
  // A table row reads number, schema name, type and JSON name, with "repeated" before the type
  // where it applies. Numbers need not rise: Node lists 10 before 9, as the schema declares them.
  // JSON names are written out because some do not follow from the schema name: img_url would
  // become imgUrl by default, yet the contract says imageUrl.
  zerra::testing::ExpectMessageFields(Schema(), kFieldTable);
}

TEST(ManagementSchema, MapEntries) {
  // The six rows match the six map entries counted in CountsAndNothingUnused, so a new map field
  // needs a row here as well as a new count there.
  const std::vector<std::pair<std::string, std::string>> maps = {
      {"ControllerInfo", "service_versions"}, {"User.ServiceUsers", "users"},
      {"UserGroup.Names", "groups"},          {"Node.Info", "meta"},
      {"Node.Service.Stats", "stats"},        {"Node.Service.Metrics", "metrics"},
  };
  // Keyed by field name alone, which works because the six names differ. Protobuf derives the
  // entry type from the field: service_versions in camel case plus "Entry" gives
  // ServiceVersionsEntry. A map row without a partner here would make at() throw.
  const std::map<std::string, std::string> entry_names = {
      {"service_versions", "ServiceVersionsEntry"},
      {"users", "UsersEntry"},
      {"groups", "GroupsEntry"},
      {"meta", "MetaEntry"},
      {"stats", "StatsEntry"},
      {"metrics", "MetricsEntry"},
  };
  for (const auto& [message, field] : maps) {
    SCOPED_TRACE(message + "." + field);
    const FieldDescriptor* f = Message(message)->FindFieldByName(field);
    ASSERT_NE(f, nullptr);
    // Asserted before the entry type is used, because message_type() is null for a scalar field
    // and an ordinary message has no map_key.
    ASSERT_TRUE(f->is_map());
    const Descriptor* entry = f->message_type();
    EXPECT_EQ(entry->name(), entry_names.at(field));
    // The entry type belongs to the message that declares the map, so it takes up an index among
    // that message's nested types and shows in the paths of the next test.
    EXPECT_EQ(entry->containing_type(), Message(message));
    // Key 1 and value 2 are the field numbers that protobuf's wire format fixes for every map
    // entry.
    EXPECT_EQ(entry->map_key()->number(), 1);
    EXPECT_EQ(entry->map_key()->name(), "key");
    EXPECT_EQ(entry->map_value()->number(), 2);
    EXPECT_EQ(entry->map_value()->name(), "value");
  }
}

TEST(ManagementSchema, IndexPaths) {
  // Reading {8, 3, 1, 0}: User is top-level message 8, ServiceUsers its nested type 3, Users
  // nested type 1 in that, and the innermost User type 0. Users has index 1 and not 0 because the
  // map entry UsersEntry comes first. In UserGroup.Names it is the other way round: GroupNames is
  // 0 and GroupsEntry 1.
  const std::vector<std::pair<std::string, std::vector<int>>> messages = {
      {"Enrollment.NodeIdentity", {1, 0}},
      {"Enrollment.TokenId", {1, 10}},
      {"Auth.PasswordFlowCompleteReq", {4, 37}},
      {"Device.RenameReq", {5, 3}},
      {"ControllerInfo.ServiceVersionsEntry", {6, 0}},
      {"User.ServiceUsers.UsersEntry", {8, 3, 0}},
      {"User.ServiceUsers.Users.User", {8, 3, 1, 0}},
      {"User.Passkey", {8, 13}},
      {"UserGroup.Names.GroupNames", {9, 1, 0}},
      {"UserGroup.Names.GroupsEntry", {9, 1, 1}},
      {"Network.Display.Info", {11, 3, 0}},
      {"Network.Tiers", {11, 8}},
      {"Node.Info.MetaEntry", {12, 5, 0}},
      {"Node.NodeInfo.OperateInterface", {12, 11, 5}},
      {"Node.Stats.Type", {12, 12, 1}},
      {"Node.ServiceNode.Service", {12, 13, 0}},
      {"Node.Service.Stats.StatsEntry", {12, 14, 2, 0}},
      {"Node.Service.Stats.Stat", {12, 14, 2, 3}},
      {"Node.Service.Metrics.MetricsEntry", {12, 14, 3, 0}},
      {"Node.Service.Metrics.GetReq", {12, 14, 3, 1}},
      {"Node.Service.ConfigOp", {12, 14, 4}},
      {"Link.Update", {13, 3}},
      {"NodeGroup.SetConfigOp", {14, 7}},
      {"Ops.Response", {15, 3}},
  };
  for (const auto& [name, path] : messages) {
    const Descriptor* d = Message(name);
    // A name that was renamed or removed stops the test here, before PathOf follows the pointer.
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(PathOf(d), path) << name;
  }
  // Enums are numbered separately from the nested messages of the same parent, so Node.Type can be
  // {12, 0} while a nested message of Node has that path too.
  const std::vector<std::pair<std::string, std::vector<int>>> enums = {
      {"Auth.MfaMethod", {4, 0}}, {"Auth.FlowState", {4, 4}},        {"UserGroup.Type", {9, 0}},
      {"Node.Type", {12, 0}},     {"Node.EnrollmentState", {12, 3}},
  };
  for (const auto& [name, path] : enums) {
    const EnumDescriptor* e = Schema()->pool()->FindEnumTypeByName("zerra_management." + name);
    ASSERT_NE(e, nullptr) << name;
    // The path of an enum is the path of the message around it plus the index in that message's
    // enum list. For Node.EnrollmentState this is {12} followed by 3.
    std::vector<int> got = PathOf(e->containing_type());
    got.push_back(e->index());
    EXPECT_EQ(got, path) << name;
  }
}

TEST(ManagementSchema, EnumValues) {
  // Each entry lists an enum's values as NAME=number, zero first. Numbers are what goes over the
  // wire and names are what the JSON mapping writes, so a change to either one breaks clients.
  const std::vector<zerra::testing::Described> enums = {
      {"zerra_management.Auth.MfaMethod",
       {"MFA_METHOD_UNSPECIFIED=0", "MFA_METHOD_TOTP=1", "MFA_METHOD_EMAIL=2", "MFA_METHOD_SMS=3"}},
      {"zerra_management.Auth.CredentialMethod",
       {"CREDENTIAL_METHOD_UNSPECIFIED=0", "CREDENTIAL_METHOD_USERNAME_PASSWORD=1",
        "CREDENTIAL_METHOD_PHONE_PASSWORD=2", "CREDENTIAL_METHOD_EMAIL_PASSWORD=3",
        "CREDENTIAL_METHOD_PHONE_CODE=4", "CREDENTIAL_METHOD_EMAIL_CODE=5", "CREDENTIAL_METHOD_WECHAT=6",
        "CREDENTIAL_METHOD_APPLE=7", "CREDENTIAL_METHOD_GOOGLE=8", "CREDENTIAL_METHOD_PASSKEY=9"}},
      {"zerra_management.Auth.PasswordVerifyMethod",
       {"PASSWORD_VERIFY_METHOD_UNSPECIFIED=0", "PASSWORD_VERIFY_METHOD_OLD_PASSWORD=1",
        "PASSWORD_VERIFY_METHOD_EMAIL=2", "PASSWORD_VERIFY_METHOD_SMS=3"}},
      {"zerra_management.Auth.PasswordFlowInitState",
       {"PASSWORD_FLOW_INIT_STATE_UNSPECIFIED=0", "PASSWORD_FLOW_INIT_STATE_METHOD_REQUIRED=1",
        "PASSWORD_FLOW_INIT_STATE_NO_RECOVERY=2"}},
      {"zerra_management.Auth.FlowState",
       {"FLOW_STATE_UNSPECIFIED=0", "FLOW_STATE_AUTHENTICATED=1", "FLOW_STATE_MFA_VERIFY=2",
        "FLOW_STATE_MFA_SETUP=3", "FLOW_STATE_CHALLENGE_REQUIRED=4", "FLOW_STATE_VERIFY_REQUIRED=5"}},
      {"zerra_management.UserGroup.Type", {"TYPE_UNKNOWN=0", "TYPE_SERVICE=1", "TYPE_NETWORK=2"}},
      {"zerra_management.Node.Type",
       {"TYPE_UNKNOWN=0", "TYPE_ROUTER=1", "TYPE_SWITCH=2", "TYPE_APPLIANCE=3", "TYPE_FIREWALL=4",
        "TYPE_LOAD_BALANCER=5", "TYPE_ACCESS_POINT=6", "TYPE_DEVICE=7", "TYPE_SERVER=8"}},
      {"zerra_management.Node.NodeState",
       {"STATE_UNREGISTERED=0", "STATE_OFFLINE=1", "STATE_ONLINE=2", "STATE_MAINTENANCE=3"}},
      {"zerra_management.Node.ServiceState",
       {"STATE_UNAVAILABLE=0", "STATE_UNINITIALIZED=1", "STATE_INITIALIZED=2", "STATE_CONFIGURING=3",
        "STATE_RUNNING=4", "STATE_MALFUNCTIONING=5"}},
      {"zerra_management.Node.EnrollmentState",
       {"ENROLLMENT_UNBOUND=0", "ENROLLMENT_TOKEN_ISSUED=1", "ENROLLMENT_CERT_ISSUED=2",
        "ENROLLMENT_BOUND=3"}},
  };
  zerra::testing::ExpectEnumValues(Schema(), enums);
  int total = 0;
  // Counts the enums nested in all messages and compares the sum with the table, so an enum added
  // to the schema without a row above fails here. The table alone would not reveal it.
  for (const Descriptor* d : AllMessages()) total += d->enum_type_count();
  EXPECT_EQ(total, static_cast<int>(enums.size()));
}

// The pattern is a oneof, so a rule holds at most one verb. PATCH, a custom verb or an unset
// pattern gives "other", a text the overload for operations does not produce, so such a rule
// cannot pass the comparison. The accessor is delete_ because `delete` is a C++ keyword.
std::string Verb(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      return "GET " + rule.get();
    case google::api::HttpRule::kPost:
      return "POST " + rule.post();
    case google::api::HttpRule::kPut:
      return "PUT " + rule.put();
    case google::api::HttpRule::kDelete:
      return "DELETE " + rule.delete_();
    default:
      return "other";
  }
}

// Has to spell verb and path exactly as the overload for HTTP rules does, for example "POST
// /info/port", since the tests compare the two strings. An operation without a route gives "none",
// which the expected rows in OperationRows use as well.
std::string Verb(const Operation& op) {
  switch (op.verb) {
    case HttpVerb::kGet:
      return "GET " + std::string(op.path);
    case HttpVerb::kPost:
      return "POST " + std::string(op.path);
    case HttpVerb::kPut:
      return "PUT " + std::string(op.path);
    case HttpVerb::kDelete:
      return "DELETE " + std::string(op.path);
    // The enumerators are listed without a default, so a compiler that warns about unhandled
    // enumerators points here when a verb is added.
    case HttpVerb::kNone:
      break;
  }
  return "none";
}

// The service and the operation list describe the same methods, in the same order.
TEST(ManagementSchema, ServiceAgreesWithOperationList) {
  // Service 0 is the whole set; FileNamePackageImportAndOption checks that the file declares just
  // one.
  const auto* service = Schema()->service(0);
  EXPECT_EQ(service->full_name(), kServiceName);
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);
  // Both sizes are asserted before the loop, which uses the method index for kOperations too; a
  // shorter list would be read past its end. A new method needs its operation at the same position
  // and a new figure in both lines.
  ASSERT_EQ(service->method_count(), 114);
  ASSERT_EQ(kOperations.size(), 114u);
  // Holds one path for each method in declaration order, so it can be read with the same index as
  // the service and the operation list.
  const auto paths = zerra::testing::MethodPaths(service);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const Operation& op = kOperations[i];
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), op.name);
    EXPECT_EQ(paths[i], op.full_method);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    // Comparing pointers is enough: a pool holds one descriptor per type, so the same address
    // means the same message type.
    EXPECT_EQ(m->input_type(), op.request());
    EXPECT_EQ(m->output_type(), op.response());

    // Removes the HTTP rule from a copy of the options. Any byte that remains belongs to another
    // option, which the contract does not allow.
    google::protobuf::MethodOptions rest = m->options();
    rest.ClearExtension(google::api::http);
    EXPECT_EQ(rest.ByteSizeLong(), 0u) << "an option besides the HTTP rule";
    // A method without a rule must be listed with kNone. The loop then moves on, as GetExtension
    // would return only a default rule with nothing to compare. The opposite mismatch, a rule on a
    // method listed with kNone, fails below, where a real route meets "none".
    if (!m->options().HasExtension(google::api::http)) {
      EXPECT_EQ(op.verb, HttpVerb::kNone);
      continue;
    }
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(Verb(rule), Verb(op));
    // In google.api.http a body of "*" maps the whole HTTP body to the request message. GET and
    // DELETE rules carry no body, so their request fields can come only from the path or the
    // query.
    const bool has_body = op.verb == HttpVerb::kPost || op.verb == HttpVerb::kPut;
    EXPECT_EQ(rule.body(), has_body ? "*" : "");
    EXPECT_EQ(rule.selector(), "");
    EXPECT_EQ(rule.response_body(), "");
    // One method has one route. An additional binding would be a second route that the operation
    // list has no place for.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

TEST(ManagementSchema, OperationListRoutes) {
  // Starts empty; operator[] creates a missing verb with 0, so an absent verb shows as a wrong
  // count further down.
  std::map<HttpVerb, int> per_verb;
  std::set<std::string_view> paths;
  std::set<std::string> routes;
  std::vector<std::string_view> without;
  for (const auto& op : kOperations) {
    // Incremented before the branch, so operations without a route are counted as well, under
    // kNone.
    ++per_verb[op.verb];
    if (op.verb == HttpVerb::kNone) {
      EXPECT_EQ(op.path, "");
      without.push_back(op.name);
      continue;
    }
    // Paths are collected without their verb because several verbs may share one path, while the
    // pair of verb and path in `routes` has to be unique.
    paths.insert(op.path);
    EXPECT_TRUE(routes.insert(Verb(op)).second) << Verb(op) << " twice";
  }
  // The four figures add up to 49 + 30 + 18 + 12 = 109 routes, and with the five operations that
  // have none this gives the 114 of the service. The 109 routes use only 78 different paths, so a
  // new verb on an existing path changes its verb count but not the number of paths.
  EXPECT_EQ(per_verb[HttpVerb::kPost], 49);
  EXPECT_EQ(per_verb[HttpVerb::kGet], 30);
  EXPECT_EQ(per_verb[HttpVerb::kDelete], 18);
  EXPECT_EQ(per_verb[HttpVerb::kPut], 12);
  EXPECT_EQ(paths.size(), 78u);

  // Figures of the whole table: a row with a wrong message or verb shows up here.
  auto count = [](auto pred) { return std::count_if(kOperations.begin(), kOperations.end(), pred); };
  // The address of the descriptor identifies the type, so the predicates below compare pointers
  // instead of names.
  const auto* empty = zerra_management::Empty::descriptor();
  EXPECT_EQ(count([&](const Operation& op) { return op.request() == empty; }), 11);
  EXPECT_EQ(count([&](const Operation& op) { return op.response() == empty; }), 57);
  EXPECT_EQ(count([](const Operation& op) {
              return op.request() == zerra_management::Ops_GeneralReq::descriptor();
            }),
            9);
  // The same figure as for Ops.GeneralReq, but not the same operations: RemoveNodeConfigOps
  // returns Ops.Responses and takes Node.SetConfigOp. The two counts therefore have to be kept up
  // separately.
  EXPECT_EQ(count([](const Operation& op) {
              return op.response() == zerra_management::Ops_Responses::descriptor();
            }),
            9);
  // Routes that read nothing of the request: GET with an empty request message.
  EXPECT_EQ(count([&](const Operation& op) { return op.verb == HttpVerb::kGet && op.request() == empty; }),
            8);
  // The names were gathered while walking the table, so this also fixes their relative order:
  // ExportTopoFile is row 55 and ApplyServiceOpsOnNode row 110.
  EXPECT_EQ(without,
            (std::vector<std::string_view>{"ImportTopoFromFile", "ExportTopoFile", "ApplyServiceOpsOnNetwork",
                                           "ApplyServiceOpsOnNodeGroup", "ApplyServiceOpsOnNode"}));
}

// Rows of the operation table, by position, to catch a row that moved.
TEST(ManagementSchema, OperationRows) {
  // `number` counts from 1, messages are named below the package, and `route` has the form that
  // Verb returns.
  struct Row {
    std::size_t number;
    std::string_view name, request, response, route;
  };
  // The sample includes both ends of the table, 1 and 114, so an insertion or removal shifts at
  // least the last row. Rows in between narrow down where the shift began: if 43 still fits and 53
  // does not, the change lies between them.
  const Row rows[] = {
      {1, "GetInfo", "Empty", "ControllerInfo", "GET /info"},
      {2, "UpdatePort", "UpdatePortReq", "Empty", "POST /info/port"},
      {12, "AuthLogout", "Empty", "Empty", "POST /auth/logout"},
      {38, "DeviceRename", "Device.RenameReq", "Empty", "PUT /auth/device/name"},
      {43, "ListUsers", "Node.Service.Names", "User.ServiceUsers", "GET /user/list"},
      {53, "RemoveUsersFromGroup", "UserGroup.UserReq", "Empty", "PUT /user/group/users"},
      {55, "ExportTopoFile", "Network.Id", "NetworkTopo", "none"},
      {66, "GetNodesWithoutNodeGroup", "Node.ListReq", "Node.Infos", "GET /node/service"},
      {73, "RemoveNodeConfigOps", "Node.SetConfigOp", "Ops.Responses", "DELETE /node/config_op"},
      {78, "FetchBootstrapScript", "Enrollment.ScriptReq", "Enrollment.Script", "POST /enrollment/script"},
      {110, "ApplyServiceOpsOnNode", "Ops.Request", "Ops.Responses", "none"},
      {114, "GetMetricsOfService", "Node.Service.Metrics.GetReq", "Node.Service.Metrics",
       "GET /service/metric"},
  };
  for (const Row& row : rows) {
    // Turns the 1-based row number into an index: row 114 is kOperations[113], the last element.
    const Operation& op = kOperations[row.number - 1];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(op.name, row.name);
    EXPECT_EQ(SchemaName(op.request()->full_name()), row.request);
    EXPECT_EQ(SchemaName(op.response()->full_name()), row.response);
    EXPECT_EQ(Verb(op), row.route);
  }
  // Compares addresses, so FindOperation has to return the element of kOperations itself and not a
  // copy. It also ties the constant OperationIndex::GetInfo to the right position.
  EXPECT_EQ(FindOperation("GetInfo"), &kOperations[OperationIndex::GetInfo]);
  EXPECT_EQ(FindOperation("UpdatePort")->full_method, "/zerra_management.Management/UpdatePort");
  // The lookup takes the bare method name only. The full gRPC path finds nothing, and neither does
  // a name in other letter case; both give null, so callers have to check the result.
  EXPECT_EQ(FindOperation("/zerra_management.Management/GetInfo"), nullptr);
  EXPECT_EQ(FindOperation("getinfo"), nullptr);
}

}  // namespace
}  // namespace zerra::management
