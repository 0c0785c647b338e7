// The REST mount over real HTTP: routes under "/api/v1" reach their operation in
// process, routing and decoding failures answer the error envelope, and the
// metadata a handler sees comes from the request's headers.
#include "controller/api/restful/gateway/mux.h"

#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/version.h"
#include "common/error_handler.h"
#include "controller/api/grpc/management.h"
#include "controller/api/restful/gateway/mount_fixture.h"
#include "controller/api/restful/request/request.h"
#include "controller/proto/management/client.h"
#include "controller/proto/management/grpc_service.h"
#include "controller/proto/management/rest_decode.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/grpc_loopback.h"
#include "testing/fixture/http_loopback.h"
#include "testing/fixture/log_env.h"

namespace zerra::gateway {
namespace {

namespace pb = ::zerra_management;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The constant exists so that the call runs during static initialisation, before the tests start.
// GoogleTest takes ownership of the environment and deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Gives each test a new recorder, mount and HTTP client, so recorded calls and a FailOn setting do
// not carry over between tests.
class MountTest : public ::testing::Test {
 protected:
  // Port 0 means that the mount failed to register its routes; a fatal failure here keeps the test
  // body from running.
  void SetUp() override { ASSERT_NE(mount_.port(), 0); }

  // CONNECT answers are read off the wire: the client library skips their bodies.
  std::string Connect(const std::string& target) {
    const std::string raw = zerra::testing::RawHttp(
        mount_.port(), "CONNECT " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t body = raw.find("\r\n\r\n");
    // Skips the four characters of the blank line that ends the headers. If there is none, the raw
    // text is returned, so a failed parse in the caller points to a broken answer.
    return body == std::string::npos ? raw : raw.substr(body + 4);
  }

  httplib::Result Send(const std::string& method, const std::string& target, const std::string& body = "",
                       const httplib::Headers& headers = {}) {
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = headers;
    req.body = body;
    // The content type is set for a non-empty body only, so the cases without a body also show
    // that the header is not needed.
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    return client_.send(req);
  }
  // The envelope's "errReason" ("" on success), or what else came back.
  std::string Reason(const std::string& method, const std::string& target, const std::string& body = "",
                     const httplib::Headers& headers = {}) {
    auto r = Send(method, target, body, headers);
    if (!r) return "<no answer>";
    // An answer from outside the mux has another status and comes back as, for example, "404 no
    // route", which the tests can tell from an envelope's reason.
    if (r->status != 200) return std::to_string(r->status) + " " + r->body;
    auto v = json::Parse(r->body);
    if (!v || !v->is_object()) return "<not JSON> " + r->body;
    // A missing "errReason" gives "" as well. That is the case for success, but also for a failure
    // that carries just a code, like the one in AnswersAreEnvelopes, so "" alone does not prove
    // that the operation succeeded.
    return v->value("errReason", "");
  }
  std::string LastOp() {
    auto calls = recorder_->Calls();
    return calls.empty() ? "" : calls.back().op;
  }

  // The order of these three members matters: the mount is built from the recorder, and the client
  // from the mount's port. Destruction runs the other way, so the client goes before the server it
  // talks to.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Mount mount_{recorder_};
  httplib::Client client_{"127.0.0.1", mount_.port()};
};

// Tells apart the two places that refuse a request: the mux, with an envelope, and the router
// around it, with its plain 404.
TEST_F(MountTest, RoutingFailuresAnswerTheEnvelope) {
  struct Case {
    std::string method, target, reason;
  };
  // "/info/" lies in a group handed to the mux whole but matches no literal path there, hence "Not
  // Found". "/authx" merely begins with the same letters as "/auth" and is not part of that group,
  // so the router answers it.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/v1/info/", "Not Found"},
           {"POST", "/api/v1/auth/phone/sendcode", "Not Found"},
           {"GET", "/api/v1/auth/nope", "Not Found"},
           {"DELETE", "/api/v1/info", "Method Not Allowed"},
           {"PUT", "/api/v1/auth/flow/init", "Method Not Allowed"},
           {"PATCH", "/api/v1/user", "Method Not Allowed"},
           {"TRACE", "/api/v1/info", "Method Not Allowed"},
           {"POST", "/api/v1/enrollment/script", "404 no route"},
           {"GET", "/api/v1/network/nope", "404 no route"},
           {"GET", "/api/v1/authx", "404 no route"},
           {"GET", "/api/v1", "404 no route"},
       })
    EXPECT_EQ(Reason(c.method, c.target), c.reason) << c.method << " " << c.target;
  auto connect = json::Parse(Connect("/api/v1/auth/x"));
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->value("errReason", ""), "Not Found") << "CONNECT reaches the mux";
  // Covers the whole table and the CONNECT request: none of them may have reached an operation.
  EXPECT_TRUE(recorder_->Calls().empty());

  auto r = Send("GET", "/api/v1/auth/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto v = json::Parse(r->body);
  ASSERT_TRUE(v);
  // A routing failure has no code of its own: it carries this general one, and the text in
  // "errReason" tells the cases apart.
  EXPECT_EQ(v->value("errCode", ""), "shared.system.internal");
  EXPECT_FALSE(v->value("traceId", "").empty());
  EXPECT_TRUE(v->at("resp").is_null());
}

// Driven by the operation table and the two mount lists rather than by a written list of cases, so
// a new operation is checked here as soon as it is in the table.
TEST_F(MountTest, EachRouteReachesItsOperation) {
  std::set<std::string> paths;  // under the six prefixes
  for (const auto& op : management::kOperations) {
    if (op.verb == management::HttpVerb::kNone) continue;
    const std::string method(MethodText(op.verb));
    const std::string target = "/api/v1" + std::string(op.path);
    // Without this the count of exactly one call below would include the calls of earlier
    // operations.
    recorder_->Clear();
    const std::string reason = Reason(method, target, method == "POST" || method == "PUT" ? "{}" : "");
    // This operation has a verb and a path in the schema but is not mounted, so the router's
    // no-route handler answers it.
    if (op.name == "FetchBootstrapScript") {
      EXPECT_EQ(reason, "404 no route");
      continue;
    }
    EXPECT_EQ(reason, "") << method << " " << target;
    EXPECT_EQ(LastOp(), op.name) << method << " " << target;
    ASSERT_EQ(recorder_->Calls().size(), 1u) << target;
    EXPECT_EQ(recorder_->Calls()[0].fullMethod, op.full_method);
    for (std::string_view group : migratedGroups)
      if (op.path == group || op.path.starts_with(std::string(group) + "/"))
        paths.insert(std::string(op.path));
  }
  // Under the six prefixes every path answers the methods it has no route for.
  for (const std::string& path : paths)
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
      bool has = false;
      // A path may belong to several operations, so the result is gathered over the whole table
      // before the method counts as missing.
      for (const auto& op : management::kOperations) has |= op.path == path && MethodText(op.verb) == method;
      if (!has) {
        EXPECT_EQ(Reason(method, "/api/v1" + path), "Method Not Allowed") << method << " " << path;
      }
    }
  // The fifteen routes handed on one by one: other methods never reach the mux.
  for (const auto& [method, path] : migratedRoutes) {
    EXPECT_EQ(Reason(std::string(method), "/api/v1" + std::string(path), method == "GET" ? "" : "{}"), "")
        << path;
    for (const std::string other : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      bool listed = false;
      // The same path can be listed with several methods. "/network" has POST, PUT and DELETE, so
      // just GET and PATCH are expected to fail for it.
      for (const auto& [m, p] : migratedRoutes) listed |= m == other && p == path;
      if (!listed) {
        EXPECT_EQ(Reason(other, "/api/v1" + std::string(path)), "404 no route") << other << " " << path;
      }
    }
  }
}

// Compares the request the operation received, printed as JSON with schema field names, with what
// was sent in the query or the body.
TEST_F(MountTest, RequestsAreDecodedByTheirRoutesForm) {
  struct Case {
    std::string method, target, body, op, request;
  };
  // In the DELETE case a dotted query key fills a nested field, and the repeated key builds the
  // list ["a","b"]. The POST with "?name=n1" yields "{}" because its fields come from the body
  // alone. An unknown query key or body field is dropped without an error.
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/v1/auth/logout", "", "AuthLogout", "{}"},
           {"POST", "/api/v1/auth/logout", "{}", "AuthLogout", "{}"},
           {"DELETE", "/api/v1/node/interface?nodeId=n1&name=eth0&interface.tags=a&interface.tags=b", "",
            "RemoveNodeInterface", R"({"node_id":"n1","name":"eth0","interface":{"tags":["a","b"]}})"},
           {"POST", "/api/v1/network?name=n1", "", "CreateNetwork", "{}"},
           {"GET", "/api/v1/info?x=1", "", "GetInfo", "{}"},
           {"POST", "/api/v1/auth/flow/init", R"({"username":"u","unknown":1})", "AuthFlowInit",
            R"({"username":"u"})"},
       }) {
    recorder_->Clear();
    EXPECT_EQ(Reason(c.method, c.target, c.body), "") << c.target;
    auto calls = recorder_->Calls();
    ASSERT_EQ(calls.size(), 1u) << c.target;
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].request, c.request) << c.target;
  }

  recorder_->Clear();
  pb::Empty probe;
  // The expected text is taken from the decoder itself, so the test does not depend on the exact
  // wording of the parser's message for the cut-off body "{".
  const std::string invalid =
      management::DecodeRequest(management::RequestForm::kBody, "", "{", probe).Message();
  // An empty message would equal the reason of a successful call, and the comparison below would
  // then prove nothing.
  ASSERT_FALSE(invalid.empty());
  EXPECT_EQ(Reason("POST", "/api/v1/auth/logout", "{"), invalid);
  EXPECT_TRUE(recorder_->Calls().empty()) << "not called";
}

TEST_F(MountTest, AnswersAreEnvelopes) {
  auto empty = Send("POST", "/api/v1/auth/logout");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->get_header_value("Content-Type"), "application/json");
  // Compared as a whole string, which also fixes the order of the members and the absence of a
  // trailing newline; the error envelope further down does end with one.
  EXPECT_EQ(empty->body, R"({"errCode":"","resp":{}})");

  // From here on the recorder returns this error for DeleteNode; other operations still answer an
  // empty response.
  recorder_->FailOn("DeleteNode", grpcapi::RequiredFieldMissing("node_id"));
  auto failed = Send("DELETE", "/api/v1/node");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_EQ(failed->get_header_value("Content-Type"), "application/json");
  ASSERT_THAT(failed->body, ::testing::EndsWith("}\n"));
  auto v = json::Parse(failed->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value("errCode", ""), "shared.request.required_field_missing");
  EXPECT_EQ(v->at("errMeta"), json::Value({{"field", "node_id"}}));
  EXPECT_FALSE(v->value("traceId", "").empty());
  EXPECT_TRUE(v->at("resp").is_null());
  // An error with a code of its own is described by that code and "errMeta"; the reason text is
  // left out, unlike in a routing failure.
  EXPECT_FALSE(v->contains("errReason"));
}

TEST_F(MountTest, MetadataComesFromTheHeaders) {
  struct Case {
    httplib::Headers headers;
    std::map<std::string, std::string> want;
  };
  // The standard header arrives under two keys, "authorization" and its prefixed form, while
  // X-Auth-Token in any letter case gives "authorization" alone. In the last case the blanks
  // around the first entry are trimmed and the second address is ignored.
  for (const auto& c : std::vector<Case>{
           {{{"Authorization", "Bearer t0"}},
            {{"authorization", "Bearer t0"},
             {"client-ip", "127.0.0.1"},
             {"grpcgateway-authorization", "Bearer t0"}}},
           {{{"x-auth-token", "t1"}}, {{"authorization", "t1"}, {"client-ip", "127.0.0.1"}}},
           {{{"X-AUTH-TOKEN", "t2"}, {"Grpc-Metadata-Custom", "c"}, {"X-Other", "o"}},
            {{"authorization", "t2"}, {"custom", "c"}, {"client-ip", "127.0.0.1"}}},
           {{{"X-Forwarded-For", " 10.0.0.1 ,10.0.0.2"}}, {{"client-ip", "10.0.0.1"}}},
       }) {
    recorder_->Clear();
    ASSERT_EQ(Reason("GET", "/api/v1/user/group/list", "", c.headers), "");
    auto calls = recorder_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // Headers that the client library adds by itself may appear in the metadata too, so just these
    // four keys are compared. A key without a value stays out of the map, which lets the
    // comparison notice an unexpected one.
    std::map<std::string, std::string> got;  // first values of the keys in question
    for (const char* key : {"authorization", "client-ip", "grpcgateway-authorization", "custom"})
      if (auto values = calls[0].Values(key); !values.empty()) got[key] = values.front();
    EXPECT_EQ(got, c.want);
    // The peer remains the socket's address even in the case where X-Forwarded-For changes
    // "client-ip".
    EXPECT_THAT(calls[0].peer, StartsWith("127.0.0.1:"));
  }
}

// Builds the call context straight from a hand-made request, with no server, which makes an IPv6
// peer and a fixed port easy to check.
TEST(InitInProcessGRPCReq, AuthorizationIsAlwaysPresent) {
  Request bare;
  bare.method = "GET";
  bare.path = bare.target = "/x";
  bare.remoteAddr = "::1";
  bare.remotePort = 4000;
  auto ctx = request::InitInProcessGRPCReq(bare, "/zerra_management.Management/ExportTopoFile");
  // With neither header sent the key is still there with an empty value, so a reader gets "" and
  // not an absent optional.
  EXPECT_EQ(ctx.Metadata("authorization"), std::optional<std::string>(""));
  EXPECT_EQ(ctx.Metadata("client-ip"), std::optional<std::string>("::1"));
  // An IPv6 host is put in brackets so that its own colons cannot be confused with the one before
  // the port.
  EXPECT_EQ(ctx.Peer(), "[::1]:4000");
  EXPECT_EQ(ctx.FullMethod(), "/zerra_management.Management/ExportTopoFile");
  EXPECT_FALSE(ctx.IsCancelled());

  Request withToken = bare;
  withToken.headers = {{"X-Auth-Token", "t1"}, {"X-Forwarded-For", "10.0.0.9"}};
  auto token = request::InitInProcessGRPCReq(withToken);
  EXPECT_EQ(token.Metadata("authorization"), std::optional<std::string>("t1"));
  // The forwarded address wins over remoteAddr, which is still "::1" in this copy.
  EXPECT_EQ(token.Metadata("client-ip"), std::optional<std::string>("10.0.0.9"));
}

// Checks the mapping alone. X-Forwarded-For is dropped here because its address travels as
// "client-ip", which metadataAnnotator adds.
TEST(IncomingHeaderMatcher, MapsHeadersToMetadataKeys) {
  for (const auto& [header, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"X-Auth-Token", "authorization"},
           {"x-auth-token", "authorization"},
           {"Grpc-Metadata-Trace-Id", "trace-id"},
           {"grpc-metadata-x", "x"},
           {"Authorization", "grpcgateway-authorization"},
           {"User-Agent", "grpcgateway-user-agent"},
           {"content-type", "grpcgateway-content-type"},
           {"X-Forwarded-For", std::nullopt},
           {"X-Custom", std::nullopt},
       })
    EXPECT_EQ(incomingHeaderMatcher(header), want) << header;
}

// The GetInfo handler of the management service over REST: every field, zero
// values included; and the same object answers REST and gRPC.
class CountingServer : public grpcapi::managementServer {
 public:
  using managementServer::managementServer;
  Result<pb::ControllerInfo> GetInfo(management::CallContext& ctx, const pb::Empty& req) override {
    // Counts before delegating, so a call that fails in the base class is counted as well.
    calls++;
    return managementServer::GetInfo(ctx, req);
  }
  // Atomic because server threads increment it while the test thread reads it.
  std::atomic<int> calls{0};
};

TEST(RestAndGrpc, OneManagementServerAnswersBoth) {
  // The number after the colon is what both answers must report as the port: 52762.
  grpcapi::grpcUrlController().Store(":52762");
  grpcapi::grpcUrlPendingController().Store("");
  auto backend = std::make_shared<zerra::testing::FakeBackend>();
  auto srv = std::make_shared<CountingServer>(backend);
  Mount mount(srv);
  // Declared before the service and the gRPC server that depend on it, so it is destroyed after
  // them.
  WorkerPool pool({.max_threads = 4});
  auto service = management::NewManagementService(srv, pool);
  zerra::testing::LoopbackGrpc grpc(service.get());
  ASSERT_TRUE(grpc.ok());
  // The empty "serviceVersions" and the zero "portPending" must be printed, not left out as
  // protobuf's JSON does by default.
  const std::string want = R"({"errCode":"","resp":{"zerracVersion":")" + std::string(ProgramVersion) +
                           R"(","serviceVersions":{},"port":52762,"portPending":0}})";
  {
    httplib::Client client("127.0.0.1", mount.port());
    for (const char* target : {"/api/v1/info", "/api/v1/info?x=1"}) {
      auto r = client.Get(target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(r->body, want) << target;
    }
  }
  grpc::ClientContext ctx;
  pb::ControllerInfo info;
  ASSERT_TRUE(management::CallOperation(*grpc.channel(), *management::FindOperation("GetInfo"), ctx,
                                        pb::Empty(), &info)
                  .ok());
  EXPECT_EQ(info.port(), 52762u);
  // Two REST requests and one gRPC call, all counted by the same object.
  EXPECT_EQ(srv->calls.load(), 3);
}

TEST(RestAndGrpc, ARestCallWritesNoGrpcLogLine) {
  zerra::testing::DefaultLogs logs;
  auto recorder = std::make_shared<Recorder>();
  recorder->FailOn("DeleteNode", grpcapi::RequiredFieldMissing("node_id"));
  {
    // The mount lives in this inner block, so it is already gone when the log is read below.
    Mount mount(recorder);
    httplib::Client client("127.0.0.1", mount.port());
    auto r = client.Delete("/api/v1/node");
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, HasSubstr("shared.request.required_field_missing"));
  }
  EXPECT_THAT(logs.Read("alog"), ::testing::Not(HasSubstr("managerGrpc")));

  // The same failure over gRPC writes its line.
  WorkerPool pool({.max_threads = 2});
  // The same recorder, still set to fail DeleteNode, now serves gRPC. This is the counterpart of
  // the check above: it shows that the failure does write a line with "managerGrpc" when it goes
  // through gRPC.
  auto service = management::NewManagementService(recorder, pool);
  zerra::testing::LoopbackGrpc grpc(service.get());
  grpc::ClientContext ctx;
  pb::Empty out;
  EXPECT_FALSE(management::CallOperation(*grpc.channel(), *management::FindOperation("DeleteNode"), ctx,
                                         pb::Node_Id(), &out)
                   .ok());
  EXPECT_THAT(logs.Read("alog"),
              HasSubstr("[managerGrpc] /zerra_management.Management/DeleteNode -> Unknown"));
}

// A caller-given id in a refused request's meta is answered as given but logged
// escaped, so it cannot add a line of its own to the runtime log.
TEST(RestAndGrpc, ARefusedRequestsMetaStaysOnItsLogLine) {
  zerra::testing::DefaultLogs logs;
  auto recorder = std::make_shared<Recorder>();
  // The value holds a real line break followed by text that looks like the start of a log entry.
  recorder->FailOn("DeleteNode",
                   common::NewError("zerra.node.not_found", errors::WithMeta("id", "n1\n[ERROR]: forged")));
  Mount mount(recorder);
  httplib::Client client("127.0.0.1", mount.port());
  auto r = client.Delete("/api/v1/node");
  ASSERT_TRUE(r);
  auto v = json::Parse(r->body);
  ASSERT_TRUE(v);
  // Parsing the JSON gives the line break back, so the caller sees the id unchanged.
  EXPECT_EQ(v->at("errMeta"), json::Value({{"id", "n1\n[ERROR]: forged"}}));
  const std::string rlog = logs.Read("rlog");
  // The doubled backslash in this literal stands for a backslash and the letter n in the log, two
  // characters in place of the line break.
  EXPECT_THAT(rlog, HasSubstr("zerra.node.not_found {id=n1\\n[ERROR]: forged} [zerra]"));
  EXPECT_THAT(rlog, ::testing::Not(HasSubstr("\n[ERROR]: forged")));
}

}  // namespace
}  // namespace zerra::gateway
