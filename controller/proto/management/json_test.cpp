// The management messages through protobuf's JSON mapping: JSON names, enums
// by name, 64-bit integers as strings, bytes as base64, maps as objects.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "controller/proto/management/zerra_management.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::MessageToJsonString;

// Writes with the default print options, which leave out unset fields and add no whitespace; the
// exact comparison in the enum test below relies on both. The check is EXPECT_TRUE because
// ASSERT_TRUE can't be used in a function that returns a value, so after a failure the caller goes
// on with whatever was written.
std::string ToJson(const Message& m) {
  std::string out;
  EXPECT_TRUE(MessageToJsonString(m, &out).ok());
  return out;
}

// One row of the table test. The unique_ptr makes a row move-only, so the loop has to visit rows
// by reference.
struct RoundTrip {
  const char* name;
  // Starts empty and has the concrete type the row is about; the test fills it from `text`. Held
  // as the base type so that one loop can handle every message through reflection.
  std::unique_ptr<Message> message;
  const char* text;  // the message in text form
  // Compared after parsing, so whitespace doesn't matter either, but array order and value kinds
  // do: an int64 of 8 must be "8", while an int32 of -5 must be a bare -5.
  const char* json;  // what it must look like in JSON (member order aside)
};

// Gives the base pointer so that rows of different message types fit in one array.
template <class M>
std::unique_ptr<Message> Make() {
  return std::make_unique<M>();
}

// Takes each row from text form to a message, to JSON, and back to a second message. The values
// sit at the edges where a mapping slips: 18446744073709551615 is the largest uint64 and can't be
// held exactly by a double, 4294967295 is the largest uint32, and the ten bytes of the script
// encode to sixteen Base64 characters ending in two pads.
TEST(ManagementJson, RoundTripOfEveryFieldKind) {
  RoundTrip cases[] = {
      {"nested messages, enums, double, bool, repeated, int64 and uint64",
       Make<zerra_management::Node_List>(),
       R"pb(nodes {
              node_id: "n1"
              type: TYPE_LOAD_BALANCER
              location { latitude: 1.5 longitude: -2.25 location_tier: "rack" }
              managed: true
              topo_info {
                interfaces { name: "eth0" ip: "10.0.0.1" tags: "data" tags: "control" }
                param { cpu: 8 memory: 17179869184 }
              }
              service_node {
                state: STATE_ONLINE
                services {
                  name: "dns"
                  state: STATE_RUNNING
                  config_ops { id: "op1" customize_config: true }
                }
              }
              enrollment_state: ENROLLMENT_BOUND
            }
            links { link_id: "l1" from_node: true bandwidth: 18446744073709551615 }
            group_configs { node_group_id: "n1" config: "a: 1" })pb",
       R"({"nodes":[{"nodeId":"n1","type":"TYPE_LOAD_BALANCER",
                     "location":{"latitude":1.5,"longitude":-2.25,"locationTier":"rack"},"managed":true,
                     "topoInfo":{"interfaces":[{"name":"eth0","ip":"10.0.0.1","tags":["data","control"]}],
                                 "param":{"cpu":"8","memory":"17179869184"}},
                     "serviceNode":{"state":"STATE_ONLINE","services":[{"name":"dns","state":"STATE_RUNNING",
                                    "configOps":[{"id":"op1","customizeConfig":true}]}]},
                     "enrollmentState":"ENROLLMENT_BOUND"}],
           "links":[{"linkId":"l1","fromNode":true,"bandwidth":"18446744073709551615"}],
           "groupConfigs":[{"nodeGroupId":"n1","config":"a: 1"}]})"},
      {"int32, map of messages, the custom JSON name", Make<zerra_management::User>(),
       R"pb(id: "u1"
            phone { country_code: "86" number: "1" }
            groups {
              groups {
                key: "1"
                value { names: "zerra-admin" }
              }
              groups {
                key: "2"
                value { names: "ops" names: "dev" }
              }
            }
            wechat { bound: true img_url: "https://img/w.png" }
            google { email_verified: true img_url: "https://img/g.png" }
            created_at: -5
            updated_at: 2147483647)pb",
       R"({"id":"u1","phone":{"countryCode":"86","number":"1"},
           "groups":{"groups":{"1":{"names":["zerra-admin"]},"2":{"names":["ops","dev"]}}},
           "wechat":{"bound":true,"imageUrl":"https://img/w.png"},
           "google":{"emailVerified":true,"imageUrl":"https://img/g.png"},
           "createdAt":-5,"updatedAt":2147483647})"},
      {"uint32 and a map of texts", Make<zerra_management::ControllerInfo>(),
       R"pb(zerrac_version: "v26.10.5"
            service_versions { key: "dns" value: "1.2" }
            service_versions { key: "dhcp" value: "0.9" }
            port: 4294967295)pb",
       R"({"zerracVersion":"v26.10.5","serviceVersions":{"dns":"1.2","dhcp":"0.9"},"port":4294967295})"},
      {"bytes and a negative int64", Make<zerra_management::Enrollment_Script>(),
       R"pb(content: "#!/bin/sh\n" content_type: "text/x-shellscript" cert_not_after: -1)pb",
       R"({"content":"IyEvYmluL3NoCg==","contentType":"text/x-shellscript","certNotAfter":"-1"})"},
      {"capitalised and camel-case field names", Make<zerra_management::Device_List>(),
       R"pb(device_infos { serial_number: "s" Connected: true Current: true sent: 3 })pb",
       R"({"deviceInfos":[{"serialNumber":"s","Connected":true,"Current":true,"sent":"3"}]})"},
      {"configOps as written", Make<zerra_management::NodeGroup>(),
       R"pb(node_group_id: "g"
            num_node: 2
            configOps { id: "o" param: "p" })pb",
       R"({"nodeGroupId":"g","numNode":"2","configOps":[{"id":"o","param":"p"}]})"},
      {"map of messages holding enums", Make<zerra_management::Node_Service_Stats>(),
       R"pb(stats {
              key: "dns"
              value { stats { state: STATE_MALFUNCTIONING count: 3 } }
            }
            stats {
              key: "idle"
              value {}
            })pb",
       R"({"stats":{"dns":{"stats":[{"state":"STATE_MALFUNCTIONING","count":"3"}]},"idle":{}}})"},
      {"repeated enum", Make<zerra_management::Auth_LoginMethods>(),
       R"pb(methods: CREDENTIAL_METHOD_PASSKEY methods: CREDENTIAL_METHOD_UNSPECIFIED)pb",
       R"({"methods":["CREDENTIAL_METHOD_PASSKEY","CREDENTIAL_METHOD_UNSPECIFIED"]})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal check: a row whose text doesn't parse ends the whole test, as there is nothing
    // meaningful left to compare.
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, c.message.get()));
    const std::string json = ToJson(*c.message);
    EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(c.json)) << json;

    // New() makes an empty message of the same concrete type and hands over ownership.
    std::unique_ptr<Message> back(c.message->New());
    // Reads the JSON just written, not the row's expected text, so this shows that the writer's
    // own output can be read back.
    ASSERT_TRUE(JsonStringToMessage(json, back.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *c.message)) << back->ShortDebugString();
  }
}

// The JSON reader takes a field under its schema name (flow_token) as well as its JSON name
// (mfaMethod), even mixed in one object, and an enum as a number as well as by name.
TEST(ManagementJson, ReadsSchemaNamesAndEnumNumbers) {
  zerra_management::Auth_FlowGetChallengeReq req;
  ASSERT_TRUE(JsonStringToMessage(R"({"flow_token":"t1","mfaMethod":2,"domain":"example.org"})", &req).ok());
  EXPECT_EQ(req.flow_token(), "t1");
  EXPECT_EQ(req.mfa_method(), zerra_management::Auth::MFA_METHOD_EMAIL);
  EXPECT_EQ(req.domain(), "example.org");
}

// The enum is open, so 42, which has no name, must survive reading and writing as JSON and the
// binary form instead of being refused or reset to zero.
TEST(ManagementJson, EnumNumberOutsideTheTableIsKept) {
  zerra_management::Node node;
  ASSERT_TRUE(JsonStringToMessage(R"({"type":42})", &node).ok());
  EXPECT_EQ(static_cast<int>(node.type()), 42);
  // With no name to print, the writer falls back to the bare number.
  EXPECT_EQ(ToJson(node), R"({"type":42})");
  EXPECT_EQ(node.ShortDebugString(), "type: 42");

  zerra_management::Node decoded;
  ASSERT_TRUE(decoded.ParseFromString(node.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(decoded.type()), 42);
}

// A value at a number the schema leaves unused is carried along untouched.
TEST(ManagementJson, UnusedFieldNumberIsKeptAsUnknown) {
  // The tag byte 0x1a is 26, that is field 3 shifted left by 3 plus wire type 2; the next byte is
  // the length 3. The explicit size of 5 covers tag, length and the three letters.
  const std::string extra = std::string("\x1a\x03xyz", 5);  // field 3, length-delimited "xyz"
  zerra_management::Auth_FlowInitReq req;
  // The tag 0x22 is 34, or 4 * 8 + 2. Field 4 comes before field 3 here, which parsing allows.
  ASSERT_TRUE(req.ParseFromString(std::string("\x22\x02u1", 4) + extra));  // username (4) = "u1"
  EXPECT_EQ(req.username(), "u1");
  EXPECT_EQ(req.ShortDebugString(), R"(username: "u1" 3: "xyz")");
  // Looks for the bytes anywhere in the output, so the test doesn't depend on where unknown fields
  // are written.
  EXPECT_NE(req.SerializeAsString().find(extra), std::string::npos);
}

}  // namespace
