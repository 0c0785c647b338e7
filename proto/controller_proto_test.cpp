// The compiled node protocol against its published layout: a node agent built
// from another code base must find the same names, numbers and calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/controller.pb.h"
#include "testing/fixture/proto_schema.h"

namespace zerra {
namespace {

using ::testing::ElementsAreArray;
using ::zerra::testing::CountSchema;
using ::zerra::testing::DescribeMethods;
using ::zerra::testing::ExpectMessageFields;
using ::zerra::testing::MethodPaths;
using ::zerra::testing::SchemaCounts;

// Any message of the schema leads to its file descriptor; Payload is just the way in. The
// descriptor belongs to the protobuf runtime and lives as long as the generated code, so callers
// must not delete it.
const google::protobuf::FileDescriptor* File() {
  return Payload::descriptor()->file();
}

TEST(NodeProtocolSchema, FileAndCounts) {
  // The package is part of every message's full name and of each call's path, so changing it would
  // make an existing agent's calls miss the service even if all fields stayed the same. No
  // dependencies means the schema can be compiled from this one file.
  const auto* file = File();
  EXPECT_EQ(file->name(), "proto/controller.proto");
  EXPECT_EQ(file->package(), "zerra");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  // The eight top-level messages and eight nested ones make 16: six under SnRegistrationRequest,
  // one under SnRegistrationResponse and one under Notification. The entry type protobuf generates
  // for the services map is counted apart, and the single oneof is the one in Payload. A message
  // added to the schema changes these totals, so they have to be updated together with the field
  // table below.
  EXPECT_EQ(
      CountSchema(file),
      (SchemaCounts{.top_level_messages = 8, .messages = 16, .map_entries = 1, .enums = 0, .oneofs = 1}));
  EXPECT_EQ(file->service_count(), 1);
}

TEST(NodeProtocolSchema, MessageFields) {
  // Each line reads as field number, name, type and JSON name, with the oneof at the end where
  // there is one: "2 node_name string nodeName" is field 2, called nodeName in JSON. Binary
  // messages carry the number and not the name, so renumbering a field or changing its type breaks
  // agents already built, while a rename affects JSON and source code. An empty list stands for a
  // message without fields.
  ExpectMessageFields(
      File(),
      {
          {"zerra.Empty", {}},
          {"zerra.Payload",
           {"1 sn_registration_response zerra.SnRegistrationResponse snRegistrationResponse oneof=payload",
            "2 notification zerra.Notification notification oneof=payload"}},
          {"zerra.SnRegistrationRequest",
           {"1 version string version", "2 node_name string nodeName", "3 network string network",
            "4 parent string parent", "5 type string type",
            "6 info zerra.SnRegistrationRequest.NodeInfo info", "7 services map<string, string> services"}},
          {"zerra.SnRegistrationRequest.NodeInfo",
           {"1 interfaces repeated zerra.SnRegistrationRequest.NodeInfo.Interface interfaces",
            "2 ipmi zerra.SnRegistrationRequest.NodeInfo.Ipmi ipmi",
            "3 management zerra.SnRegistrationRequest.NodeInfo.Management management",
            "4 info zerra.SnRegistrationRequest.NodeInfo.Info info",
            "5 param zerra.SnRegistrationRequest.NodeInfo.Param param"}},
          {"zerra.SnRegistrationRequest.NodeInfo.Interface",
           {"1 name string name", "2 ip string ip", "3 tags repeated string tags"}},
          {"zerra.SnRegistrationRequest.NodeInfo.Ipmi",
           {"1 ip string ip", "2 username string username", "3 key string key"}},
          {"zerra.SnRegistrationRequest.NodeInfo.Management",
           {"1 hostname string hostname", "2 ip string ip"}},
          {"zerra.SnRegistrationRequest.NodeInfo.Info",
           {"1 vendor string vendor", "2 model string model", "3 serial_number string serialNumber"}},
          {"zerra.SnRegistrationRequest.NodeInfo.Param",
           {"1 cpu int64 cpu", "2 memory int64 memory", "3 disk int64 disk"}},
          {"zerra.SnRegistrationResponse",
           {"1 node_id string nodeId", "2 services repeated zerra.SnRegistrationResponse.Service services"}},
          {"zerra.SnRegistrationResponse.Service",
           {"1 name string name", "2 registered bool registered", "3 auto_start bool autoStart",
            "4 auto_stop bool autoStop", "5 timeout int64 timeout", "6 config string config"}},
          {"zerra.Notification",
           {"1 service_name string serviceName", "2 id string id", "3 zerra_command string zerraCommand",
            "4 service_command string serviceCommand", "5 service_params string serviceParams",
            "6 config_ops repeated zerra.Notification.ConfigOp configOps"}},
          {"zerra.Notification.ConfigOp", {"1 id string id", "2 param string param"}},
          {"zerra.UpdateServiceStateRequest",
           {"1 id string id", "2 service_name string serviceName", "3 state int64 state",
            "4 timeout bool timeout", "5 err string err"}},
          {"zerra.SendMessageRequest",
           {"1 id string id", "2 service_name string serviceName", "3 message_type string messageType",
            "4 message bytes message"}},
          {"zerra.ReplyNotificationRequest",
           {"1 request_id string requestId", "2 node_id string nodeId", "3 framework_err string frameworkErr",
            "4 service_response string serviceResponse", "5 service_error string serviceError"}},
      });
}

TEST(NodeProtocolSchema, CallsInDeclaredOrder) {
  const auto* service = File()->FindServiceByName("Controller");
  // The lookup gives null for an unknown name, so the test stops here before the pointer is used.
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "zerra.Controller");
  // The comparison is ordered, so moving a call within the service fails it as well as renaming
  // one. The word stream marks the one call that returns a sequence of messages; the other three
  // give a single Empty. Changing that mark would alter how a client has to read the reply.
  EXPECT_THAT(DescribeMethods(service),
              ElementsAreArray({
                  "RegisterServiceNode(zerra.SnRegistrationRequest) returns (stream zerra.Payload)",
                  "UpdateServiceState(zerra.UpdateServiceStateRequest) returns (zerra.Empty)",
                  "SendMessage(zerra.SendMessageRequest) returns (zerra.Empty)",
                  "ReplyNotification(zerra.ReplyNotificationRequest) returns (zerra.Empty)",
              }));
  // A gRPC client addresses a call by this path, made of a slash, the full service name, a slash
  // and the method name. An agent that has the string written out depends on it literally, letter
  // case included.
  EXPECT_THAT(MethodPaths(service), ElementsAreArray({
                                        "/zerra.Controller/RegisterServiceNode",
                                        "/zerra.Controller/UpdateServiceState",
                                        "/zerra.Controller/SendMessage",
                                        "/zerra.Controller/ReplyNotification",
                                    }));
}

}  // namespace
}  // namespace zerra
