// Request decoding of the REST binding: the three forms, the query rules and
// their error texts, and the bounds on what comes from outside.
#include "controller/proto/management/rest_decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/grpc_error.h"
#include "controller/proto/management/zerra_management.pb.h"

namespace zerra::management {
namespace {

using google::protobuf::Message;

// Drives DecodeRequest and FirstJSONValue with literal queries and bodies, and compares the
// outcome with a message in text form or with an exact error text. Most tests are tables of rows
// handed to Check, which gets a fresh message from NewMessage by schema name, decodes into it and
// then follows either the error or the success branch. The other tests call the decoder on
// generated message classes, where less than one exact result is asserted. No state is shared
// between tests, so a row can be added or moved freely.
std::unique_ptr<Message> NewMessage(const std::string& type) {
  const auto* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("zerra_management." + type);
  EXPECT_NE(d, nullptr) << type;
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// A null `error` marks a row that must decode; otherwise `want` is not looked at. An empty `want`
// stands for a message with no field set, not for "don't check". The members are plain pointers,
// so the strings have to outlive the call to Check.
struct Case {
  const char* type;  // below zerra_management
  RequestForm form;
  const char* query;
  const char* body;
  const char* want;   // the message in text form, when it decodes
  const char* error;  // the INVALID_ARGUMENT text, when it does not
};

constexpr auto kNone = RequestForm::kNone;
constexpr auto kBody = RequestForm::kBody;
constexpr auto kQuery = RequestForm::kQuery;

void Check(const Case& c, const RequestLimits& limits = {}) {
  // Names the row in each failure message, since all rows of a table fail on the same lines of
  // this function.
  SCOPED_TRACE(std::string(c.type) + " query=" + c.query + " body=" + c.body);
  auto got = NewMessage(c.type);
  Err err = DecodeRequest(c.form, c.query, c.body, *got, limits);
  if (c.error) {
    // A failed ASSERT returns from Check only, so the loop in the caller still runs the remaining
    // rows.
    ASSERT_TRUE(err) << got->ShortDebugString();
    auto status = err.As<common::StatusError>();
    ASSERT_NE(status, nullptr) << err.Message();
    EXPECT_EQ(status->code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(err.Message(), c.error);
    // Zero bytes means that no field is present. Even an empty submessage would be noticed,
    // because it is written as a tag and a zero length.
    EXPECT_EQ(got->ByteSizeLong(), 0u) << "a failed decode leaves the message empty";
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  auto want = NewMessage(c.type);
  // Parsing is asserted on its own, so that a misspelt `want` shows up as a mistake in the row and
  // not as a decoding difference.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, want.get())) << c.want;
  // Equals tells a submessage that is set but empty from one that is unset. That is what lets the
  // row "interface.foo=1&foo.bar=2" prove that an unknown name leaves no empty `interface` behind.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want))
      << "got " << got->ShortDebugString() << "\nwant " << want->ShortDebugString();
}

TEST(RestDecode, Forms) {
  // Rows that give both a query and a body prove which of the two was ignored: with "nodeId=n1"
  // and a body saying "n2", the query form must end with n1. The lone "{" fails even for Empty,
  // because the syntax is checked whether or not the message has fields. The largest uint64 is
  // quoted, as protobuf's JSON mapping writes 64-bit integers as strings.
  const Case cases[] = {
      // none reads nothing, whatever comes
      {"Empty", kNone, "a=1", "{\"x\":", "", nullptr},
      {"Network.Id", kNone, "networkId=a", R"({"networkId":"b"})", "", nullptr},
      // body: the first JSON value, by either field name; an empty body is an empty message
      {"Empty", kBody, "", "", "", nullptr},
      {"Empty", kBody, "", " \r\n\t ", "", nullptr},
      {"Empty", kBody, "", "{}", "", nullptr},
      {"Empty", kBody, "", "{", "", "unexpected end of JSON input"},
      {"Network.Create", kBody, "", R"({"name":"a"} {"name":"b"})", R"pb(name: "a")pb", nullptr},
      {"Network.Create", kBody, "", R"({"name":"a"} never read {)", R"pb(name: "a")pb", nullptr},
      {"Network.Create", kBody, "", R"({"name":"a","foo":[1,{"x":null}]})", R"pb(name: "a")pb", nullptr},
      {"Auth.FlowGetChallengeReq", kBody, "", R"({"flow_token":"t","mfaMethod":"MFA_METHOD_EMAIL"})",
       R"pb(flow_token: "t" mfa_method: MFA_METHOD_EMAIL)pb", nullptr},
      {"Auth.FlowGetChallengeReq", kBody, "", R"({"flowToken":"t","mfa_method":2})",
       R"pb(flow_token: "t" mfa_method: MFA_METHOD_EMAIL)pb", nullptr},
      {"Link.Create", kBody, "", R"({"bandwidth":"18446744073709551615"})",
       R"pb(bandwidth: 18446744073709551615)pb", nullptr},
      // body routes never read the query, query routes never the body
      {"Network.Create", kBody, "name=n1", "", "", nullptr},
      {"Node.Id", kQuery, "", R"({"nodeId":"n1"})", "", nullptr},
      {"Node.Id", kQuery, "nodeId=n1", R"({"nodeId":"n2"})", R"pb(node_id: "n1")pb", nullptr},
  };
  for (const auto& c : cases) Check(c);
}

TEST(RestDecode, BodyErrorsComeFromTheReader) {
  // The JSON syntax is checked up to the end of the first value; the mapping's
  // own errors (a mistyped member) keep protobuf's text.
  const Case syntax[] = {
      {"Network.Create", kBody, "", R"({"name":"a",})", "",
       R"(invalid character "}" at offset 12 of JSON input)"},
      {"Network.Create", kBody, "", R"({'name':'a'})", "",
       R"(invalid character "'" at offset 1 of JSON input)"},
      {"Network.Create", kBody, "", "{\"name\":\"a\x01\"}", "",
       R"(invalid character "\x01" at offset 10 of JSON input)"},
      {"Network.Create", kBody, "", "nul", "", "unexpected end of JSON input"},
  };
  // Offsets count bytes from 0: in {"name":"a",} the comma is at 11 and the refused brace at 12.
  // The control byte is expected in its escaped spelling, four visible characters. "nul" is a
  // correct beginning, so it counts as ended input and not as a wrong character.
  for (const auto& c : syntax) Check(c);

  // These bodies are well-formed JSON and so get past the syntax check; the mapping refuses them
  // for a mistyped member or for not being an object. The wording belongs to protobuf, so only the
  // status code and a non-empty text are asserted.
  for (const char* body : {R"({"name":7})", R"({"name":"a","location":5})", "[1]", R"("text")"}) {
    SCOPED_TRACE(body);
    zerra_management::Network_Create m;
    Err err = DecodeRequest(kBody, "", body, m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<common::StatusError>()->code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_FALSE(err.Message().empty());
  }
}

TEST(RestDecode, QueryParameters) {
  // Value errors name the field by its schema name even when the query used the JSON name
  // ("includeLinks=yes" reports "include_links"), while path errors quote the part as written.
  // Empty pieces between ampersands are dropped, but "ids=" is a real empty value, so
  // "ids=&&ids=b&" gives two ids. Names are unescaped too: "i%64" is "id". Enum number 42 is kept
  // because proto3 enums are open, and the base64 content is accepted without its padding.
  const Case cases[] = {
      {"User.GetReq", kQuery, "ids=a&ids=b&service=x", "", R"pb(ids: "a" ids: "b" service: "x")pb", nullptr},
      {"User.GetReq", kQuery, "service=x&service=y", "", "", R"(too many values for field "service": x, y)"},
      {"User.GetReq", kQuery, "ids=a,b", "", R"pb(ids: "a,b")pb", nullptr},
      {"User.GetReq", kQuery, "ids=&&ids=b&", "", R"pb(ids: "" ids: "b")pb", nullptr},
      {"Node.NodeInfo.OperateInterface", kQuery, "nodeId=n1&name=eth0&interface.tags=a&interface.tags=b", "",
       R"pb(node_id: "n1"
            name: "eth0"
            interface { tags: "a" tags: "b" })pb",
       nullptr},
      {"Node.NodeInfo.OperateInterface", kQuery, "interface.ip=10.0.0.1&interface.name=eth1", "",
       R"pb(interface { ip: "10.0.0.1" name: "eth1" })pb", nullptr},
      // an unknown name anywhere in the path is ignored, and makes no empty message
      {"User.ID", kQuery, "id=u1&foo=1", "", R"pb(id: "u1")pb", nullptr},
      {"Node.NodeInfo.OperateInterface", kQuery, "interface.foo=1&foo.bar=2", "", "", nullptr},
      {"Node.GetReq", kQuery, "includeLinks=yes", "", "",
       R"(parsing field "include_links": invalid boolean "yes")"},
      {"Node.GetReq", kQuery, "node_ids.x=1", "", "", R"(invalid path: "node_ids" is not a message)"},
      {"Node.GetReq", kQuery, "includeLinks.x=1", "", "", R"(invalid path: "includeLinks" is not a message)"},
      {"Node.NodeInfo.OperateInterface", kQuery, "interface=x", "", "",
       R"(parsing field "interface": unsupported message type: "zerra_management.Node.NodeInfo.Interface")"},
      {"User.ID", kQuery, "id=a+b%20c", "", R"pb(id: "a b c")pb", nullptr},
      {"User.ID", kQuery, "i%64=%E2%82%AC", "", R"pb(id: "€")pb", nullptr},
      {"User.ID", kQuery, "id=%zz", "", "", R"(invalid URL escape "%zz")"},
      {"User.ID", kQuery, "id=a%2", "", "", R"(invalid URL escape "%2")"},
      {"User.ID", kQuery, "id=a;x=b", "", "", "invalid semicolon separator in query"},
      {"User.ID", kQuery, "id=%FF", "", "", R"(parsing field "id": invalid UTF-8)"},
      // other scalar kinds as the JSON mapping reads them
      {"Auth.FlowGetChallengeReq", kQuery, "mfaMethod=MFA_METHOD_SMS", "",
       R"pb(mfa_method: MFA_METHOD_SMS)pb", nullptr},
      {"Auth.FlowGetChallengeReq", kQuery, "mfaMethod=42", "", R"pb(mfa_method: 42)pb", nullptr},
      {"Auth.FlowGetChallengeReq", kQuery, "mfaMethod=sms", "", "",
       R"(parsing field "mfa_method": "sms" is not a value of zerra_management.Auth.MfaMethod)"},
      {"Link.Create", kQuery, "bandwidth=18446744073709551615", "", R"pb(bandwidth: 18446744073709551615)pb",
       nullptr},
      {"Link.Create", kQuery, "bandwidth=18446744073709551616", "", "",
       R"(parsing field "bandwidth": "18446744073709551616" is out of range for uint64)"},
      {"Link.Create", kQuery, "bandwidth=-1", "", "", R"(parsing field "bandwidth": invalid uint64 "-1")"},
      {"Location", kQuery, "latitude=1.5&longitude=-Infinity", "", R"pb(latitude: 1.5 longitude: -inf)pb",
       nullptr},
      {"Location", kQuery, "latitude=nan", "", "", R"(parsing field "latitude": invalid double "nan")"},
      {"Enrollment.Script", kQuery, "content=IyEvYmluL3NoCg", "", R"pb(content: "#!/bin/sh\n")pb", nullptr},
  };
  for (const auto& c : cases) Check(c);
}

TEST(RestDecode, BooleanForms) {
  // The text is built in a temporary string, which lives until the end of the full expression and
  // therefore through the whole call to Check.
  for (const char* v : {"1", "t", "T", "TRUE", "True", "true"})
    Check({"Node.GetReq", kQuery, (std::string("includeLinks=") + v).c_str(), "", "include_links: true",
           nullptr});
  // A false bool looks the same as an unset one, so the query first sets the field to true under
  // its other name. The empty result then shows that the false value was really read and stored
  // last.
  for (const char* v : {"0", "f", "F", "FALSE", "False", "false"})
    Check(
        {"Node.GetReq", kQuery, (std::string("include_links=t&includeLinks=") + v).c_str(), "", "", nullptr});
  // A parameter with an empty value is not treated as absent; it goes through the boolean parser
  // and fails there.
  Check({"Node.GetReq", kQuery, "includeLinks=", "", "",
         R"(parsing field "include_links": invalid boolean "")"});
}

TEST(RestDecode, BothNamesOfOneFieldSetItTwice) {
  zerra_management::Network_Id m;
  ASSERT_FALSE(DecodeRequest(kQuery, "networkId=a&network_id=b", "", m));
  // Values are grouped by the name as written, so each spelling holds a single value and the "too
  // many values" check does not fire, unlike for "service=x&service=y". Which spelling wins is
  // left open here.
  EXPECT_TRUE(m.network_id() == "a" || m.network_id() == "b") << m.network_id();

  zerra_management::User_GetReq ids;
  ASSERT_FALSE(DecodeRequest(kQuery, "ids=a&ids=b&ids=c", "", ids));
  ASSERT_FALSE(
      DecodeRequest(kQuery, "ids=a", "", ids));  // a second decode would add; each call gets a new message
}

TEST(RestDecode, OutsideInputIsBoundedBeforeItIsRead) {
  RequestLimits limits;
  // The bounds are inclusive: {"name":"abcdef"} is exactly 17 bytes and passes, one more letter
  // makes 18 and fails. The query "ids=a&ids=b&ids=c" is also 17 bytes and has the three
  // parameters allowed. "a&b&c&d" is only 7 bytes, so it can fail on the count alone, and names
  // that match no field count as well.
  limits.max_body_bytes = 17;
  limits.max_query_bytes = 17;
  limits.max_query_params = 3;
  Check({"Network.Create", kBody, "", R"({"name":"abcdef"})", R"pb(name: "abcdef")pb", nullptr}, limits);
  Check({"Network.Create", kBody, "", R"({"name":"abcdefg"})", "", "request body larger than 17 bytes"},
        limits);
  Check({"User.GetReq", kQuery, "ids=a&ids=b&ids=c", "", R"pb(ids: "a" ids: "b" ids: "c")pb", nullptr},
        limits);
  Check({"User.GetReq", kQuery, "ids=a&ids=b&ids=cd", "", "", "query longer than 17 bytes"}, limits);
  Check({"User.GetReq", kQuery, "a&b&c&d", "", "", "query has more than 3 parameters"}, limits);

  // 100 levels of nesting are read, the 101st is refused before protobuf sees it.
  auto nested = [](int levels) {
    // The object itself is one level and the arrays supply the rest: nested(3) gives
    // {"name":"a","foo":[[]]}. The depth sits in a member that names no field, so skipped values
    // are measured too.
    return R"({"name":"a","foo":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  Check({"Network.Create", kBody, "", nested(100).c_str(), R"pb(name: "a")pb", nullptr});
  Check({"Network.Create", kBody, "", nested(101).c_str(), "", "JSON nested deeper than 100 levels"});
  // About a million open brackets is still far below the default body limit of 32 MiB, so depth is
  // what refuses it. The text never closes, yet the error is not "unexpected end", which shows
  // that the depth is checked while reading.
  std::string deep(1 << 20, '[');
  Check({"Network.Create", kBody, "", deep.c_str(), "", "JSON nested deeper than 100 levels"});
}

// Cut-off input is where a reader overruns: every prefix either decodes or
// fails cleanly (the sanitizer builds check the reads).
TEST(RestDecode, EveryPrefixDecodesOrFails) {
  const std::string body =
      R"({"name":"a\u00e9\"b","location":{"latitude":-1.5e-3,"longitude":2},"networkTiers":["x","y"],"foo":[true,false,null,{}]})";
  for (size_t n = 0; n <= body.size(); ++n) {
    zerra_management::Network_Create m;
    Err err = DecodeRequest(kBody, "", std::string_view(body).substr(0, n), m);
    // The outer object closes only with the last byte, so each shorter prefix is incomplete. The
    // exception is length 0, which is an empty body and decodes to an empty message.
    EXPECT_EQ(!err, n == 0 || n == body.size()) << body.substr(0, n) << ": " << err.Message();
  }
  const std::string query = "nodeId=n%31&name=a+b&interface.tags=%E2%82%AC&interface.ip=1";
  for (size_t n = 0; n <= query.size(); ++n) {
    zerra_management::Node_NodeInfo_OperateInterface m;
    Err err = DecodeRequest(kQuery, std::string_view(query).substr(0, n), "", m);
    // Cuts can fall inside "%31" or between the three bytes of the euro sign, while others leave a
    // valid query. The test therefore does not predict the outcome of a prefix, only the code a
    // failure must carry.
    if (err) {
      EXPECT_EQ(err.As<common::StatusError>()->code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
  }
}

TEST(RestDecode, FirstJSONValue) {
  struct {
    const char* text;
    const char* value;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {R"( {"a":[1,-2.5e+3,true,false,null,"x\"\\\u00e9"]} {)",
       R"({"a":[1,-2.5e+3,true,false,null,"x\"\\\u00e9"]})"},
      {"\"s\" x", "\"s\""},
      {"-0.5]", "-0.5"},
      {"01", "0"},
      {"null,", "null"},
  };
  // The view must cover the value alone, without the white space before it or the text after it.
  // "01" yields "0", because a JSON number cannot go on after a leading zero, and the "1" is left
  // unread.
  for (const auto& c : cases) {
    auto v = FirstJSONValue(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(*v, c.value);
  }
  // Numbers, strings, objects and arrays broken within the first value, plus "tru", which ends
  // early, and "]", which starts no value.
  for (const char* bad :
       {"-", "1.", "1e", "[1 2]", R"({"a" 1})", R"({1:2})", R"("\x")", R"("\u12g4")", "tru", "]"}) {
    EXPECT_FALSE(FirstJSONValue(bad)) << bad;
  }
}

}  // namespace
}  // namespace zerra::management
