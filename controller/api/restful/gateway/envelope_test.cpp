// REST answers as texts: the message printer, the success envelope and the two
// forms of the error envelope.
#include "controller/api/restful/gateway/envelope.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/error_handler.h"
#include "common/grpc_error.h"
#include "controller/api/restful/gateway/json_printer.h"
#include "controller/proto/management/zerra_management.pb.h"
#include "modules/errors/errors.h"
#include "testing/fixture/log_env.h"

namespace zerra::gateway {
namespace {

namespace pb = zerra_management;
using google::protobuf::Message;
using ::testing::MatchesRegex;

// This runs during static initialisation, before the tests start. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// A helper that returns a value cannot use ASSERT, so a failure is recorded and an empty text goes
// back for the caller's comparison to fail on.
std::string Envelope(const Message& m) {
  auto body = newEnvelopeMarshaler().Marshal(m);
  EXPECT_TRUE(body) << body.error().Message();
  return body.value_or("");
}

std::string Json(const Message& m) {
  std::string out;
  // AppendMessageJSON returns an error, so false means success. The text is the bare message,
  // without the envelope.
  EXPECT_FALSE(AppendMessageJSON(out, m));
  return out;
}

template <class M>
M Parse(const char* text) {
  M m;
  // A text that does not parse fails the test but still returns the message, with whatever was
  // read so far.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Unset fields are written out too: "", 0, false, {} for a map and null for an absent message.
// Comparing whole texts pins both the set of members and their order.
TEST(RestEnvelope, SuccessGoldenTexts) {
  EXPECT_EQ(Envelope(pb::ControllerInfo()),
            R"({"errCode":"","resp":{"zerracVersion":"","serviceVersions":{},"port":0,"portPending":0}})");
  EXPECT_EQ(Envelope(pb::Empty()), R"({"errCode":"","resp":{}})");
  // Declaration order: service_node (10) comes before enrollment_state (9).
  EXPECT_EQ(
      Envelope(pb::Node()),
      R"({"errCode":"","resp":{"nodeId":"","type":0,"name":"","description":"","networkId":"","location":null,)"
      R"("managed":false,"topoInfo":null,"serviceNode":null,"enrollmentState":0}})");

  pb::Node node;
  // Enums are written as numbers, so 42 needs no name in the schema to be printed.
  node.set_type(static_cast<pb::Node_Type>(42));
  EXPECT_THAT(Json(node), ::testing::HasSubstr(R"("type":42,)"));
  pb::Link link;
  // 64-bit integers are quoted, because a reader that keeps numbers as doubles could not hold
  // 18446744073709551615 exactly.
  link.set_bandwidth(std::numeric_limits<uint64_t>::max());
  EXPECT_THAT(Json(link), ::testing::HasSubstr(R"("bandwidth":"18446744073709551615")"));
  pb::Enrollment_Script script;
  // Bytes fields become padded base64: these 10 bytes give 16 characters, the last two being "=".
  // The int64 beside it is quoted even at zero.
  script.set_content("#!/bin/sh\n");
  EXPECT_EQ(Json(script),
            R"({"content":"IyEvYmluL3NoCg==","contentType":"","nodeId":"","certNotAfter":"0"})");
}

TEST(RestEnvelope, ValueForms) {
  struct {
    const char* name;
    std::string json;
    const char* want;
  } cases[] = {
      {"schema JSON names kept", Json(Parse<pb::Device_Info>("Connected: true")), R"("Connected":true,)"},
      {"custom JSON name", Json(pb::User_WeChat()), R"({"bound":false,"nickname":"","imageUrl":""})"},
      {"map keys sorted", Json(Parse<pb::ControllerInfo>(R"pb(service_versions { key: "b" value: "2" }
                                                              service_versions { key: "a" value: "1" })pb")),
       R"("serviceVersions":{"a":"1","b":"2"})"},
      {"<, > and & escaped", Json(Parse<pb::Network_Create>(R"pb(name: "<b>&\"\n")pb")),
       R"("name":"\u003cb\u003e\u0026\"\n")"},
      {"repeated", Json(Parse<pb::User_GetReq>(R"pb(ids: "a" ids: "b")pb")),
       R"({"service":"","ids":["a","b"]})"},
      {"empty repeated", Json(pb::User_GetReq()), R"({"service":"","ids":[]})"},
      {"doubles shortest", Json(Parse<pb::Location>("latitude: 0.1 longitude: -1e+300 altitude: 5")),
       R"({"latitude":0.1,"longitude":-1e+300,"altitude":5,)"},
      {"negative int64", Json(Parse<pb::Device_Info>("sent: -9223372036854775808")),
       R"("sent":"-9223372036854775808")"},
  };
  // Only a fragment is looked for, so each case pins one form and ignores the message's other
  // fields. A trailing comma in the fragment marks the end of the value.
  for (const auto& c : cases) EXPECT_THAT(c.json, ::testing::HasSubstr(c.want)) << c.name;

  // JSON has no number for these three, so they are written as strings.
  pb::Location special;
  special.set_latitude(std::nan(""));
  special.set_longitude(std::numeric_limits<double>::infinity());
  special.set_altitude(-std::numeric_limits<double>::infinity());
  EXPECT_THAT(Json(special),
              ::testing::StartsWith(R"({"latitude":"NaN","longitude":"Infinity","altitude":"-Infinity",)"));
}

// A message with every field set, every kind the schema uses.
pb::Node_List FullNodeList() {
  // The octal escapes are decoded by the text format parser, not by C++, since the literal is raw;
  // they give two non-ASCII letters in UTF-8. The memory value needs more than 32 bits, disk is
  // negative and bandwidth is the uint64 maximum.
  return Parse<pb::Node_List>(R"pb(
    nodes {
      node_id: "n1"
      type: TYPE_LOAD_BALANCER
      name: "edge <1> & \"two\""
      description: "caf\303\251 \342\202\254"
      network_id: "net"
      managed: true
      enrollment_state: ENROLLMENT_BOUND
      location {
        latitude: 1.5
        longitude: -2.25
        altitude: 1e-7
        address: "a"
        description: "d"
        location_tier: "rack"
      }
      topo_info {
        interfaces { name: "eth0" ip: "10.0.0.1" tags: "data" tags: "control" }
        param { cpu: 8 memory: 17179869184 disk: -1 }
      }
      service_node {
        state: STATE_ONLINE
        services {
          name: "dns"
          state: STATE_RUNNING
          config_ops { id: "op1" customize_config: true }
        }
      }
    }
    links { link_id: "l1" from_node: true bandwidth: 18446744073709551615 }
    group_configs { node_group_id: "g1" config: "a: 1" })pb");
}

// The JSON value without its null members.
nlohmann::json WithoutNulls(nlohmann::json v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_null()) {
        // erase returns the next position, so the iterator steps only in the other branch;
        // stepping here as well would skip a member. {"a":null,"b":{"c":null}} becomes {"b":{}}.
        it = v.erase(it);
      } else {
        *it = WithoutNulls(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    // Null elements of an array stay, since dropping them would shift the others; only nulls in
    // objects nested inside it go.
    for (auto& e : v) e = WithoutNulls(e);
  }
  return v;
}

TEST(RestEnvelope, AgreesWithProtobufsPrinter) {
  // Protobuf leaves absent messages out where we write null; beyond that only
  // the form of the text differs (escapes, member order), not the value.
  pb::Node_List list = FullNodeList();
  pb::ControllerInfo info = Parse<pb::ControllerInfo>(R"pb(zerrac_version: "v1"
                                                           service_versions { key: "dns" value: "v2" }
                                                           port: 1)pb");
  // The list type is spelled out because the two addresses have different types and would not
  // deduce to a common one.
  for (const Message* m : std::initializer_list<const Message*>{&list, &info}) {
    google::protobuf::util::JsonPrintOptions options;
    // Without these two options protobuf would leave out zero values and print enum names, and the
    // comparison would fail on form alone.
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = true;
    std::string theirs;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*m, &theirs, options).ok());
    // Both sides are parsed first, so member order and escapes no longer count. Nulls are removed
    // from our side only, so a null from protobuf would show as a difference.
    EXPECT_EQ(WithoutNulls(nlohmann::json::parse(Json(*m))), nlohmann::json::parse(theirs))
        << Json(*m) << "\n"
        << theirs;
  }
}

TEST(RestEnvelope, ReadsBackIntoTheSameMessage) {
  pb::Node_List list = FullNodeList();
  list.mutable_nodes(0)->set_type(static_cast<pb::Node_Type>(42));
  // Infinity travels as a string and equals itself after the round trip, which NaN would not.
  list.mutable_nodes(0)->mutable_location()->set_latitude(std::numeric_limits<double>::infinity());
  list.add_nodes();  // absent messages written as null read back as absent
  pb::Enrollment_Script script;
  // The length is given because the bytes start with NUL; without it the string would be empty.
  script.set_content(std::string("\0\xff\x10z", 4));
  script.set_cert_not_after(-5);
  for (const Message* m : std::initializer_list<const Message*>{&list, &script}) {
    // New() makes an empty message of the same concrete type, owned by the caller, which lets one
    // loop serve both types.
    std::unique_ptr<Message> back(m->New());
    auto status = google::protobuf::util::JsonStringToMessage(Json(*m), back.get());
    ASSERT_TRUE(status.ok()) << status.message();
    // Equals also compares presence, so a null read back as a present but empty message would
    // fail.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back)) << back->ShortDebugString();
  }
}

class RestErrorEnvelope : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, so the handler is set up before any error is made or
  // answered.
  void SetUp() override { common::InitErrorHandler(); }
};

TEST_F(RestErrorEnvelope, RecordInBothForms) {
  Err err = common::NewError("shared.request.required_field_missing", errors::WithMeta("field", "node_id"));
  // A fixed trace id replaces the one already there, so the whole text can be compared exactly.
  err.As<errors::Error>()->TraceID = "T";
  const std::string want =
      R"({"errCode":"shared.request.required_field_missing","errMeta":{"field":"node_id"},"traceId":"T","resp":null})";

  response::Answer mux = envelopeErrorAnswer(err);
  EXPECT_EQ(mux.content_type, "application/json");
  // Both forms carry the same JSON; the mux form adds a line break and names no charset.
  EXPECT_EQ(mux.body, want + "\n");
  response::Answer router = response::AppendErrorToRestful(err);
  EXPECT_EQ(router.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(router.body, want);
}

TEST_F(RestErrorEnvelope, WhatEachErrorAnswers) {
  // The shape of a UUID in lower-case hex. Errors that bring no trace id get a generated one, so
  // those cases can match only its form.
  constexpr auto kTrace = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  errors::Error record;
  record.Code = "zerra.node.not_found";
  record.Reason = "no <b>&";
  // This record goes through a status as JSON text. Its own code and trace id must come out again,
  // where a status with ordinary text gets shared.system.internal and a new id.
  record.TraceID = "T1";
  struct {
    const char* name;
    Err err;
    std::string want;  // a regular expression over the router form
  } cases[] = {
      {"a status error's text", common::StatusErr(grpc::StatusCode::NOT_FOUND, "Not Found"),
       std::string(R"(\{"errCode":"shared\.system\.internal","errReason":"Not Found","traceId":")") + kTrace +
           R"(","resp":null\})"},
      {"a status carrying a record's JSON", common::StatusErr(grpc::StatusCode::UNKNOWN, record.Marshal()),
       R"(\{"errCode":"zerra\.node\.not_found","errReason":"no \\u003cb\\u003e\\u0026","traceId":"T1","resp":null\})"},
      {"a status error without a message", common::StatusErr(grpc::StatusCode::INVALID_ARGUMENT, ""),
       std::string(R"(\{"errCode":"shared\.system\.internal","traceId":")") + kTrace + R"(","resp":null\})"},
      {"a plain error", Err::New("boom"),
       std::string(R"(\{"errCode":"shared\.system\.internal","errReason":"boom","traceId":")") + kTrace +
           R"(","resp":null\})"},
      {"a handler's record keeps its chain out",
       common::NewError("zerra.node.not_found", errors::WithReason("gone")),
       std::string(R"(\{"errCode":"zerra\.node\.not_found","errReason":"gone","traceId":")") + kTrace +
           R"(","resp":null\})"},
  };
  for (const auto& c : cases) {
    response::Answer a = response::AppendErrorToRestful(c.err);
    // MatchesRegex has to match the whole body, so an unexpected extra member fails too. A case
    // without a message therefore also proves that errReason is left out when empty.
    EXPECT_THAT(a.body, MatchesRegex(c.want)) << c.name;
    EXPECT_EQ(a.body.find("chain"), std::string::npos) << c.name;
  }
}

TEST_F(RestErrorEnvelope, AnEncodingFailureIsAnErrorAnswer) {
  google::protobuf::Timestamp beyond;  // past the year 9999: no JSON form
  // 2^40 is 1099511627776 seconds, well past the last Timestamp second with a JSON form,
  // 253402300799.
  beyond.set_seconds(int64_t{1} << 40);
  response::Answer a = SuccessAnswer(newEnvelopeMarshaler(), beyond);
  // The content type is the same for success and failure here, so only the body tells them apart.
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_THAT(a.body, ::testing::StartsWith(R"({"errCode":"shared.system.internal","errReason":")"));
  // Only the two ends are checked, as the encoder's reason and the trace id lie between them. The
  // final line break shows the mux form; the success body below has none.
  EXPECT_THAT(a.body, ::testing::EndsWith("\"resp\":null}\n"));

  a = SuccessAnswer(newEnvelopeMarshaler(), pb::Empty());
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"errCode":"","resp":{}})");
}

}  // namespace
}  // namespace zerra::gateway
