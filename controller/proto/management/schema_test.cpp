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

namespace zerra::management {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const FileDescriptor* Schema() {
  return zerra_management::Empty::descriptor()->file();
}

const Descriptor* Message(const std::string& name) {
  return Schema()->pool()->FindMessageTypeByName("zerra_management." + name);
}

std::string SchemaName(const std::string& full_name) {
  return full_name.substr(std::string("zerra_management.").size());
}

// A field's type as the schema tables write it: a scalar, a schema name, or "key to value" for a map.
std::string TypeOf(const FieldDescriptor* f) {
  if (f->is_map())
    return TypeOf(f->message_type()->map_key()) + " to " + TypeOf(f->message_type()->map_value());
  if (f->message_type()) return SchemaName(f->message_type()->full_name());
  if (f->enum_type()) return SchemaName(f->enum_type()->full_name());
  return f->type_name();
}

std::string LabelOf(const FieldDescriptor* f) {
  if (f->is_map()) return "map";
  return f->is_repeated() ? "repeated" : "single";
}

void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>& out) {
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> all;
  for (int i = 0; i < Schema()->message_type_count(); ++i) CollectMessages(Schema()->message_type(i), all);
  return all;
}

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
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/api/annotations.proto");
  google::protobuf::FileOptions only_package;
  only_package.set_go_package("managementpb");
  EXPECT_EQ(f->options().SerializeAsString(), only_package.SerializeAsString());
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->service_count(), 1);
}

TEST(ManagementSchema, TopLevelMessagesInOrder) {
  const std::vector<std::string> want = {"Empty", "Enrollment", "Location",       "IncludeZerra",
                                         "Auth",  "Device",     "ControllerInfo", "UpdatePortReq",
                                         "User",  "UserGroup",  "NetworkTopo",    "Network",
                                         "Node",  "Link",       "NodeGroup",      "Ops"};
  std::vector<std::string> got;
  for (int i = 0; i < Schema()->message_type_count(); ++i) got.push_back(Schema()->message_type(i)->name());
  EXPECT_EQ(got, want);
}

TEST(ManagementSchema, CountsAndNothingUnused) {
  auto all = AllMessages();
  EXPECT_EQ(all.size(), 161u);
  int map_entries = 0, enums = 0;
  for (const Descriptor* d : all) {
    SCOPED_TRACE(d->full_name());
    map_entries += d->options().map_entry();
    enums += d->enum_type_count();
    google::protobuf::MessageOptions options = d->options();
    options.clear_map_entry();
    EXPECT_EQ(options.ByteSizeLong(), 0u);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      EXPECT_FALSE(f->has_optional_keyword()) << f->name();
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->name();
      if (f->is_repeated() && f->is_packable()) {
        EXPECT_TRUE(f->is_packed()) << f->name();
      }
    }
    for (int i = 0; i < d->enum_type_count(); ++i) {
      const EnumDescriptor* e = d->enum_type(i);
      EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->name();
      for (int v = 0; v < e->value_count(); ++v) EXPECT_EQ(e->value(v)->options().ByteSizeLong(), 0u);
      EXPECT_EQ(e->value(0)->number(), 0) << e->name();
    }
  }
  EXPECT_EQ(map_entries, 6);
  EXPECT_EQ(enums, 10);
}

struct Field {
  std::string name;
  int number;
  std::string type;
  std::string label;
  std::string json;
  bool operator==(const Field&) const = default;
};

void PrintTo(const Field& f, std::ostream* os) {
  *os << f.name << " " << f.number << " " << f.type << " " << f.label << " " << f.json;
}

// Representative messages of every group, fields in declaration order.
const std::map<std::string, std::vector<Field>> kFieldTable = {
    {"Auth.FlowInitReq",  // number 3 skipped
     {{"device_info", 1, "Device.Info", "single", "deviceInfo"},
      {"method", 2, "Auth.CredentialMethod", "single", "method"},
      {"username", 4, "string", "single", "username"},
      {"phone", 5, "Auth.Phone", "single", "phone"},
      {"email", 6, "string", "single", "email"}}},
    {"Auth.LoginResult",
     {{"account", 1, "User", "single", "account"},
      {"state", 2, "Auth.FlowState", "single", "state"},
      {"token_set", 3, "Auth.TokenSet", "single", "tokenSet"},
      {"flow_token", 4, "string", "single", "flowToken"},
      {"available_mfa_methods", 5, "Auth.MfaMethodInfo", "repeated", "availableMfaMethods"},
      {"available_setup_methods", 6, "Auth.MfaMethod", "repeated", "availableSetupMethods"}}},
    {"Device.Info",  // two capitalised names
     {{"id", 1, "string", "single", "id"},
      {"category", 2, "int64", "single", "category"},
      {"type", 3, "int64", "single", "type"},
      {"os", 4, "string", "single", "os"},
      {"language", 5, "int64", "single", "language"},
      {"name", 6, "string", "single", "name"},
      {"model", 7, "string", "single", "model"},
      {"serial_number", 8, "string", "single", "serialNumber"},
      {"version", 9, "string", "single", "version"},
      {"Connected", 10, "bool", "single", "Connected"},
      {"Current", 11, "bool", "single", "Current"},
      {"sent", 12, "int64", "single", "sent"},
      {"received", 13, "int64", "single", "received"}}},
    {"Enrollment.Script",
     {{"content", 1, "bytes", "single", "content"},
      {"content_type", 2, "string", "single", "contentType"},
      {"node_id", 3, "string", "single", "nodeId"},
      {"cert_not_after", 4, "int64", "single", "certNotAfter"}}},
    {"Enrollment.Status",
     {{"node_id", 1, "string", "single", "nodeId"},
      {"token_id", 2, "string", "single", "tokenId"},
      {"enrollment_state", 3, "Node.EnrollmentState", "single", "enrollmentState"},
      {"last_event_at", 4, "int64", "single", "lastEventAt"},
      {"node_state", 5, "Node.NodeState", "single", "nodeState"}}},
    {"Location",
     {{"latitude", 1, "double", "single", "latitude"},
      {"longitude", 2, "double", "single", "longitude"},
      {"altitude", 3, "double", "single", "altitude"},
      {"address", 4, "string", "single", "address"},
      {"description", 5, "string", "single", "description"},
      {"location_tier", 6, "string", "single", "locationTier"}}},
    {"ControllerInfo",
     {{"zerrac_version", 1, "string", "single", "zerracVersion"},
      {"service_versions", 2, "string to string", "map", "serviceVersions"},
      {"port", 3, "uint32", "single", "port"},
      {"port_pending", 4, "uint32", "single", "portPending"}}},
    {"User",
     {{"id", 1, "string", "single", "id"},
      {"username", 2, "string", "single", "username"},
      {"email", 3, "string", "single", "email"},
      {"phone", 4, "User.Phone", "single", "phone"},
      {"groups", 5, "UserGroup.Names", "single", "groups"},
      {"accesses", 6, "UserGroup.Access", "repeated", "accesses"},
      {"has_password", 7, "bool", "single", "hasPassword"},
      {"totp", 8, "bool", "single", "totp"},
      {"wechat", 9, "User.WeChat", "single", "wechat"},
      {"apple", 10, "User.Apple", "single", "apple"},
      {"google", 11, "User.Google", "single", "google"},
      {"passkeys", 12, "User.Passkey", "repeated", "passkeys"},
      {"mfa_enabled", 13, "bool", "single", "mfaEnabled"},
      {"created_at", 14, "int32", "single", "createdAt"},
      {"updated_at", 15, "int32", "single", "updatedAt"}}},
    {"User.WeChat",
     {{"bound", 1, "bool", "single", "bound"},
      {"nickname", 2, "string", "single", "nickname"},
      {"img_url", 3, "string", "single", "imageUrl"}}},
    {"User.Google",
     {{"bound", 1, "bool", "single", "bound"},
      {"email", 2, "string", "single", "email"},
      {"email_verified", 3, "bool", "single", "emailVerified"},
      {"nickname", 4, "string", "single", "nickname"},
      {"img_url", 5, "string", "single", "imageUrl"}}},
    {"User.ServiceUsers", {{"users", 1, "string to User.ServiceUsers.Users", "map", "users"}}},
    {"User.ServiceUsers.Users", {{"users", 1, "User.ServiceUsers.Users.User", "repeated", "users"}}},
    {"UserGroup",
     {{"name", 1, "string", "single", "name"},
      {"user_total", 2, "int64", "single", "userTotal"},
      {"account_ids", 3, "string", "repeated", "accountIds"},
      {"default", 4, "bool", "single", "default"},
      {"type", 5, "UserGroup.Type", "single", "type"},
      {"remark", 6, "string", "single", "remark"},
      {"accesses", 7, "UserGroup.Access", "repeated", "accesses"}}},
    {"UserGroup.Names", {{"groups", 1, "string to UserGroup.Names.GroupNames", "map", "groups"}}},
    {"UserGroup.Create",  // number 3 skipped
     {{"name", 1, "string", "single", "name"},
      {"remark", 2, "string", "single", "remark"},
      {"accesses", 4, "UserGroup.Access", "repeated", "accesses"}}},
    {"Network",
     {{"network_id", 1, "string", "single", "networkId"},
      {"name", 2, "string", "single", "name"},
      {"description", 3, "string", "single", "description"},
      {"parent_network_id", 4, "string", "single", "parentNetworkId"},
      {"network_tiers", 5, "string", "repeated", "networkTiers"},
      {"location", 6, "Location", "single", "location"},
      {"subnets", 7, "Network", "repeated", "subnets"},
      {"nodes", 8, "Node.Info", "repeated", "nodes"}}},
    {"Network.Update",  // number 2 skipped
     {{"network_id", 1, "string", "single", "networkId"},
      {"name", 3, "string", "single", "name"},
      {"description", 4, "string", "single", "description"},
      {"network_tiers", 5, "string", "repeated", "networkTiers"},
      {"location", 6, "Location", "single", "location"}}},
    {"Link",
     {{"link_id", 1, "string", "single", "linkId"},
      {"description", 2, "string", "single", "description"},
      {"from_id", 3, "string", "single", "fromId"},
      {"from_name", 4, "string", "single", "fromName"},
      {"from_node", 5, "bool", "single", "fromNode"},
      {"from_interface", 6, "string", "single", "fromInterface"},
      {"to_id", 7, "string", "single", "toId"},
      {"to_name", 8, "string", "single", "toName"},
      {"to_node", 9, "bool", "single", "toNode"},
      {"to_interface", 10, "string", "single", "toInterface"},
      {"bandwidth", 11, "uint64", "single", "bandwidth"}}},
    {"Node",  // 10 declared before 9
     {{"node_id", 1, "string", "single", "nodeId"},
      {"type", 2, "Node.Type", "single", "type"},
      {"name", 3, "string", "single", "name"},
      {"description", 4, "string", "single", "description"},
      {"network_id", 5, "string", "single", "networkId"},
      {"location", 6, "Location", "single", "location"},
      {"managed", 7, "bool", "single", "managed"},
      {"topo_info", 8, "Node.NodeInfo", "single", "topoInfo"},
      {"service_node", 10, "Node.ServiceNode", "single", "serviceNode"},
      {"enrollment_state", 9, "Node.EnrollmentState", "single", "enrollmentState"}}},
    {"Node.Update",  // number 2 skipped
     {{"node_id", 1, "string", "single", "nodeId"},
      {"type", 3, "Node.Type", "single", "type"},
      {"name", 4, "string", "single", "name"},
      {"description", 5, "string", "single", "description"},
      {"managed", 6, "bool", "single", "managed"},
      {"location", 7, "Location", "single", "location"},
      {"info", 8, "Node.NodeInfo", "single", "info"},
      {"service_names", 9, "string", "repeated", "serviceNames"},
      {"update_services", 10, "bool", "single", "updateServices"}}},
    {"Node.Info",
     {{"node_id", 1, "string", "single", "nodeId"},
      {"type", 2, "Node.Type", "single", "type"},
      {"name", 3, "string", "single", "name"},
      {"state", 4, "Node.NodeState", "single", "state"},
      {"message", 5, "string", "single", "message"},
      {"meta", 6, "string to string", "map", "meta"}}},
    {"Node.ServiceNode.Service",
     {{"name", 1, "string", "single", "name"},
      {"state", 2, "Node.ServiceState", "single", "state"},
      {"message", 3, "string", "single", "message"},
      {"customize_config", 4, "bool", "single", "customizeConfig"},
      {"config", 5, "string", "single", "config"},
      {"node_group_id", 6, "string", "single", "nodeGroupId"},
      {"config_ops", 7, "Node.Service.ConfigOp", "repeated", "configOps"},
      {"meta", 8, "string", "single", "meta"}}},
    {"Node.Stats.Type", {{"type", 1, "string", "single", "type"}, {"count", 2, "int64", "single", "count"}}},
    {"Node.Service.Stats", {{"stats", 1, "string to Node.Service.Stats.Inner", "map", "stats"}}},
    {"Node.Service.Metrics", {{"metrics", 1, "string to string", "map", "metrics"}}},
    {"NodeGroup",  // configOps keeps its camel case
     {{"node_group_id", 1, "string", "single", "nodeGroupId"},
      {"name", 2, "string", "single", "name"},
      {"network_id", 3, "string", "single", "networkId"},
      {"service_name", 4, "string", "single", "serviceName"},
      {"remark", 5, "string", "single", "remark"},
      {"num_node", 6, "int64", "single", "numNode"},
      {"config", 7, "string", "single", "config"},
      {"configOps", 8, "NodeGroup.ConfigOp", "repeated", "configOps"}}},
    {"Ops.Response",
     {{"timestamp", 1, "string", "single", "timestamp"},
      {"node_id", 2, "string", "single", "nodeId"},
      {"framework_err", 3, "string", "single", "frameworkErr"},
      {"service_response", 4, "string", "single", "serviceResponse"},
      {"service_err", 5, "string", "single", "serviceErr"}}},
};

TEST(ManagementSchema, FieldsOfRepresentativeMessages) {
  for (const auto& [name, want] : kFieldTable) {
    SCOPED_TRACE(name);
    const Descriptor* d = Message(name);
    ASSERT_NE(d, nullptr);
    std::vector<Field> got;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      got.push_back({f->name(), f->number(), TypeOf(f), LabelOf(f), f->json_name()});
    }
    EXPECT_EQ(got, want);
  }
}

TEST(ManagementSchema, MapEntries) {
  const std::vector<std::pair<std::string, std::string>> maps = {
      {"ControllerInfo", "service_versions"}, {"User.ServiceUsers", "users"},
      {"UserGroup.Names", "groups"},          {"Node.Info", "meta"},
      {"Node.Service.Stats", "stats"},        {"Node.Service.Metrics", "metrics"},
  };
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
    ASSERT_TRUE(f->is_map());
    const Descriptor* entry = f->message_type();
    EXPECT_EQ(entry->name(), entry_names.at(field));
    EXPECT_EQ(entry->containing_type(), Message(message));
    EXPECT_EQ(entry->map_key()->number(), 1);
    EXPECT_EQ(entry->map_key()->name(), "key");
    EXPECT_EQ(entry->map_value()->number(), 2);
    EXPECT_EQ(entry->map_value()->name(), "value");
  }
}

TEST(ManagementSchema, IndexPaths) {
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
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(PathOf(d), path) << name;
  }
  const std::vector<std::pair<std::string, std::vector<int>>> enums = {
      {"Auth.MfaMethod", {4, 0}}, {"Auth.FlowState", {4, 4}},        {"UserGroup.Type", {9, 0}},
      {"Node.Type", {12, 0}},     {"Node.EnrollmentState", {12, 3}},
  };
  for (const auto& [name, path] : enums) {
    const EnumDescriptor* e = Schema()->pool()->FindEnumTypeByName("zerra_management." + name);
    ASSERT_NE(e, nullptr) << name;
    std::vector<int> got = PathOf(e->containing_type());
    got.push_back(e->index());
    EXPECT_EQ(got, path) << name;
  }
}

TEST(ManagementSchema, EnumValues) {
  using Values = std::vector<std::pair<std::string, int>>;
  const std::map<std::string, Values> want = {
      {"Auth.MfaMethod",
       {{"MFA_METHOD_UNSPECIFIED", 0},
        {"MFA_METHOD_TOTP", 1},
        {"MFA_METHOD_EMAIL", 2},
        {"MFA_METHOD_SMS", 3}}},
      {"Auth.CredentialMethod",
       {{"CREDENTIAL_METHOD_UNSPECIFIED", 0},
        {"CREDENTIAL_METHOD_USERNAME_PASSWORD", 1},
        {"CREDENTIAL_METHOD_PHONE_PASSWORD", 2},
        {"CREDENTIAL_METHOD_EMAIL_PASSWORD", 3},
        {"CREDENTIAL_METHOD_PHONE_CODE", 4},
        {"CREDENTIAL_METHOD_EMAIL_CODE", 5},
        {"CREDENTIAL_METHOD_WECHAT", 6},
        {"CREDENTIAL_METHOD_APPLE", 7},
        {"CREDENTIAL_METHOD_GOOGLE", 8},
        {"CREDENTIAL_METHOD_PASSKEY", 9}}},
      {"Auth.PasswordVerifyMethod",
       {{"PASSWORD_VERIFY_METHOD_UNSPECIFIED", 0},
        {"PASSWORD_VERIFY_METHOD_OLD_PASSWORD", 1},
        {"PASSWORD_VERIFY_METHOD_EMAIL", 2},
        {"PASSWORD_VERIFY_METHOD_SMS", 3}}},
      {"Auth.PasswordFlowInitState",
       {{"PASSWORD_FLOW_INIT_STATE_UNSPECIFIED", 0},
        {"PASSWORD_FLOW_INIT_STATE_METHOD_REQUIRED", 1},
        {"PASSWORD_FLOW_INIT_STATE_NO_RECOVERY", 2}}},
      {"Auth.FlowState",
       {{"FLOW_STATE_UNSPECIFIED", 0},
        {"FLOW_STATE_AUTHENTICATED", 1},
        {"FLOW_STATE_MFA_VERIFY", 2},
        {"FLOW_STATE_MFA_SETUP", 3},
        {"FLOW_STATE_CHALLENGE_REQUIRED", 4},
        {"FLOW_STATE_VERIFY_REQUIRED", 5}}},
      {"UserGroup.Type", {{"TYPE_UNKNOWN", 0}, {"TYPE_SERVICE", 1}, {"TYPE_NETWORK", 2}}},
      {"Node.Type",
       {{"TYPE_UNKNOWN", 0},
        {"TYPE_ROUTER", 1},
        {"TYPE_SWITCH", 2},
        {"TYPE_APPLIANCE", 3},
        {"TYPE_FIREWALL", 4},
        {"TYPE_LOAD_BALANCER", 5},
        {"TYPE_ACCESS_POINT", 6},
        {"TYPE_DEVICE", 7},
        {"TYPE_SERVER", 8}}},
      {"Node.NodeState",
       {{"STATE_UNREGISTERED", 0}, {"STATE_OFFLINE", 1}, {"STATE_ONLINE", 2}, {"STATE_MAINTENANCE", 3}}},
      {"Node.ServiceState",
       {{"STATE_UNAVAILABLE", 0},
        {"STATE_UNINITIALIZED", 1},
        {"STATE_INITIALIZED", 2},
        {"STATE_CONFIGURING", 3},
        {"STATE_RUNNING", 4},
        {"STATE_MALFUNCTIONING", 5}}},
      {"Node.EnrollmentState",
       {{"ENROLLMENT_UNBOUND", 0},
        {"ENROLLMENT_TOKEN_ISSUED", 1},
        {"ENROLLMENT_CERT_ISSUED", 2},
        {"ENROLLMENT_BOUND", 3}}},
  };
  std::map<std::string, Values> got;
  for (const Descriptor* d : AllMessages())
    for (int i = 0; i < d->enum_type_count(); ++i) {
      const EnumDescriptor* e = d->enum_type(i);
      Values& values = got[SchemaName(e->full_name())];
      for (int v = 0; v < e->value_count(); ++v)
        values.emplace_back(e->value(v)->name(), e->value(v)->number());
    }
  EXPECT_EQ(got, want);
}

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
    case HttpVerb::kNone:
      break;
  }
  return "none";
}

// The service and the operation list describe the same methods, in the same order.
TEST(ManagementSchema, ServiceAgreesWithOperationList) {
  const auto* service = Schema()->service(0);
  EXPECT_EQ(service->full_name(), kServiceName);
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);
  ASSERT_EQ(service->method_count(), 114);
  ASSERT_EQ(kOperations.size(), 114u);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const Operation& op = kOperations[i];
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), op.name);
    EXPECT_EQ("/" + service->full_name() + "/" + m->name(), op.full_method);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    EXPECT_EQ(m->input_type(), op.request());
    EXPECT_EQ(m->output_type(), op.response());

    google::protobuf::MethodOptions rest = m->options();
    rest.ClearExtension(google::api::http);
    EXPECT_EQ(rest.ByteSizeLong(), 0u) << "an option besides the HTTP rule";
    if (!m->options().HasExtension(google::api::http)) {
      EXPECT_EQ(op.verb, HttpVerb::kNone);
      continue;
    }
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(Verb(rule), Verb(op));
    const bool has_body = op.verb == HttpVerb::kPost || op.verb == HttpVerb::kPut;
    EXPECT_EQ(rule.body(), has_body ? "*" : "");
    EXPECT_EQ(rule.selector(), "");
    EXPECT_EQ(rule.response_body(), "");
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

TEST(ManagementSchema, OperationListRoutes) {
  std::map<HttpVerb, int> per_verb;
  std::set<std::string_view> paths;
  std::set<std::string> routes;
  std::vector<std::string_view> without;
  for (const auto& op : kOperations) {
    ++per_verb[op.verb];
    if (op.verb == HttpVerb::kNone) {
      EXPECT_EQ(op.path, "");
      without.push_back(op.name);
      continue;
    }
    paths.insert(op.path);
    EXPECT_TRUE(routes.insert(Verb(op)).second) << Verb(op) << " twice";
  }
  EXPECT_EQ(per_verb[HttpVerb::kPost], 49);
  EXPECT_EQ(per_verb[HttpVerb::kGet], 30);
  EXPECT_EQ(per_verb[HttpVerb::kDelete], 18);
  EXPECT_EQ(per_verb[HttpVerb::kPut], 12);
  EXPECT_EQ(paths.size(), 78u);

  // Figures of the whole table: a row with a wrong message or verb shows up here.
  auto count = [](auto pred) { return std::count_if(kOperations.begin(), kOperations.end(), pred); };
  const auto* empty = zerra_management::Empty::descriptor();
  EXPECT_EQ(count([&](const Operation& op) { return op.request() == empty; }), 11);
  EXPECT_EQ(count([&](const Operation& op) { return op.response() == empty; }), 57);
  EXPECT_EQ(count([](const Operation& op) {
              return op.request() == zerra_management::Ops_GeneralReq::descriptor();
            }),
            9);
  EXPECT_EQ(count([](const Operation& op) {
              return op.response() == zerra_management::Ops_Responses::descriptor();
            }),
            9);
  // Routes that read nothing of the request: GET with an empty request message.
  EXPECT_EQ(count([&](const Operation& op) { return op.verb == HttpVerb::kGet && op.request() == empty; }),
            8);
  EXPECT_EQ(without,
            (std::vector<std::string_view>{"ImportTopoFromFile", "ExportTopoFile", "ApplyServiceOpsOnNetwork",
                                           "ApplyServiceOpsOnNodeGroup", "ApplyServiceOpsOnNode"}));
}

// Rows of the operation table, by position, to catch a row that moved.
TEST(ManagementSchema, OperationRows) {
  struct Row {
    std::size_t number;
    std::string_view name, request, response, route;
  };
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
    const Operation& op = kOperations[row.number - 1];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(op.name, row.name);
    EXPECT_EQ(SchemaName(op.request()->full_name()), row.request);
    EXPECT_EQ(SchemaName(op.response()->full_name()), row.response);
    EXPECT_EQ(Verb(op), row.route);
  }
  EXPECT_EQ(FindOperation("GetInfo"), &kOperations[OperationIndex::GetInfo]);
  EXPECT_EQ(FindOperation("UpdatePort")->full_method, "/zerra_management.Management/UpdatePort");
  EXPECT_EQ(FindOperation("/zerra_management.Management/GetInfo"), nullptr);
  EXPECT_EQ(FindOperation("getinfo"), nullptr);
}

}  // namespace
}  // namespace zerra::management
