// The route handler over real HTTP, through the router and the mux: deadlines
// from "Grpc-Timeout", metadata from the headers, what the decoders read, the
// answers and their headers, and every route as data.
#include "controller/api/restful/gateway/handler.h"

#include <google/protobuf/timestamp.pb.h>
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "controller/api/restful/gateway/mount_fixture.h"
#include "controller/proto/management/client.h"
#include "controller/proto/management/grpc_service.h"
#include "modules/errors/errors.h"
#include "testing/fixture/grpc_loopback.h"
#include "testing/fixture/http_loopback.h"
#include "testing/fixture/log_env.h"

namespace zerra::gateway {
namespace {

namespace pb = ::zerra_management;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The initializer runs
// before main, early enough for RUN_ALL_TESTS to pick the environment up.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// An answer's envelope: "errCode", "errReason", "traceId", or what else came back.
struct Envelope {
  // Stays 0 when no HTTP answer came back at all.
  int status = 0;
  // An empty code stands both for success and for a body that was not a JSON object; status and
  // raw tell the two apart.
  std::string code, reason, traceId, raw;
  bool called = false;
};

class HandlerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to send requests
  // to port 0.
  void SetUp() override { ASSERT_NE(mount_.port(), 0); }

  httplib::Result Send(const std::string& method, const std::string& target,
                       const httplib::Headers& headers = {}, const std::string& body = "") {
    // A fresh client for each request: no connection state passes from one request to the next,
    // and several threads may call Send at once, as the concurrency test does.
    httplib::Client client("127.0.0.1", mount_.port());
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = headers;
    req.body = body;
    return client.send(req);
  }
  // GET /api/v1/info with `headers`; the call it made, if any.
  std::optional<Seen> Info(const httplib::Headers& headers, Envelope* env = nullptr) {
    // Cleared first, so that the calls read below belong to this request alone.
    recorder_->Clear();
    auto r = Send("GET", "/api/v1/info", headers);
    // Filled in even when no call was recorded, which is how the tests of refused requests get at
    // the error.
    if (env != nullptr) *env = Read(r);
    auto calls = recorder_->Calls();
    if (calls.empty()) return std::nullopt;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions work only in functions that
    // return void.
    EXPECT_EQ(calls.size(), 1u);
    return calls[0];
  }
  // Starts from the defaults and fills in what the answer has: nothing after a transport failure,
  // status and raw text for a body such as "no route", and all the fields for a JSON object. A
  // missing member reads as empty.
  static Envelope Read(const httplib::Result& r) {
    Envelope env;
    if (!r) return env;
    env.status = r->status;
    env.raw = r->body;
    auto v = json::Parse(r->body);
    if (!v || !v->is_object()) return env;
    env.code = v->value("errCode", "");
    env.reason = v->value("errReason", "");
    env.traceId = v->value("traceId", "");
    return env;
  }
  // The body of an answer read off the wire (headers sent in exactly this order).
  std::string Raw(const std::string& method, const std::string& target, const std::string& headers) {
    // Written by hand because httplib::Headers is keyed by name and does not keep the order in
    // which different names were added. `headers` is pasted in as it is, so each line in it must
    // bring its own "\r\n".
    const std::string raw =
        zerra::testing::RawHttp(mount_.port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                                                   "Connection: close\r\n\r\n");
    const size_t body = raw.find("\r\n\r\n");
    // Steps over the four characters of the blank-line separator. Without a separator the whole
    // text comes back, so that a failing test can show it.
    return body == std::string::npos ? raw : raw.substr(body + 4);
  }

  // The order of these members matters: mount_ is built from recorder_ and clock_, so both must be
  // declared before it. Destruction runs in reverse and takes the mount down first.
  FakeClock clock_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Mount mount_{recorder_, clock_};
};

// The clock is a fake that moves only when told to, so deadlines can be compared for exact
// equality. The unit letter is case-sensitive: "1m" is one millisecond, "3M" three minutes. A
// timeout of zero gives no deadline, just like a missing header.
TEST_F(HandlerTest, GrpcTimeoutSetsTheDeadline) {
  const Time now = clock_.Now();
  const std::vector<std::pair<httplib::Headers, std::optional<Time>>> cases = {
      {{{"Grpc-Timeout", "2S"}}, now.Add(2s)},
      {{{"grpc-timeout", "1m"}}, now.Add(1ms)},
      {{{"Grpc-Timeout", "3M"}}, now.Add(3min)},
      {{{"Grpc-Timeout", "0S"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [headers, want] : cases) {
    auto seen = Info(headers);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->deadline, want) << (headers.empty() ? "none" : headers.begin()->second);
    EXPECT_FALSE(seen->cancelled);
  }

  // Beyond the clock's range: far ahead, not wrapped into the past.
  auto far = Info({{"Grpc-Timeout", "99999999H"}});
  ASSERT_TRUE(far);
  ASSERT_TRUE(far->deadline);
  // 99999999 hours are about 11,400 years. The bound asks only for more than 200 years ahead, so
  // the test does not depend on the exact value that an oversized timeout is cut to.
  EXPECT_GT(*far->deadline, now.Add(24h * 365 * 200));
  EXPECT_FALSE(far->cancelled);
}

// One value for each way to be malformed: an unknown unit, a sign, no digits, no unit. Info
// returns nothing because the operation was never reached, and the reason repeats the value as it
// was sent.
TEST_F(HandlerTest, AnUnreadableGrpcTimeoutIsRefusedBeforeTheCall) {
  for (const std::string value : {"2x", "-1S", "S", "2"}) {
    Envelope env;
    EXPECT_FALSE(Info({{"Grpc-Timeout", value}}, &env)) << value;
    EXPECT_EQ(env.status, 200);
    EXPECT_EQ(env.code, "shared.system.internal");
    EXPECT_EQ(env.reason, "invalid grpc-timeout: " + value);
    EXPECT_FALSE(env.traceId.empty());
  }
}

TEST_F(HandlerTest, AHeldCallIsCancelledOnceItsDeadlinePasses) {
  std::vector<bool> cancelled;
  // Runs inside the operation and moves the fake clock itself, so no real time has to pass. The
  // timeout is 50 ms and the checks fall at 0, 49 and 50 ms: reaching the deadline exactly already
  // counts as cancelled.
  recorder_->SetDuring([&](std::string_view, management::CallContext& ctx) {
    cancelled.push_back(ctx.IsCancelled());
    clock_.Advance(49ms);
    cancelled.push_back(ctx.IsCancelled());
    clock_.Advance(1ms);
    cancelled.push_back(ctx.IsCancelled());
    return Err();
  });
  Envelope env;
  ASSERT_TRUE(Info({{"Grpc-Timeout", "50m"}}, &env));
  // The operation returned success after its deadline, and that success is what gets answered:
  // cancellation is something the operation can ask about, not something that replaces its result.
  EXPECT_EQ(env.code, "");
  EXPECT_THAT(cancelled, ElementsAre(false, false, true));
}

// The value of X-Auth-Token comes before that of Authorization whichever was sent first and
// however the names are capitalised. These cases need Raw, since the order on the wire is what
// they vary.
TEST_F(HandlerTest, TokensComeUnderAuthorizationTheTokenHeaderFirst) {
  struct Case {
    std::string headers;  // on the wire, in this order
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"X-Auth-Token: t\r\n", {"t"}},
           {"x-auth-token: t\r\n", {"t"}},
           {"Authorization: a\r\nX-Auth-Token: t\r\n", {"t", "a"}},
           {"X-Auth-Token: t\r\nAuthorization: a\r\n", {"t", "a"}},
           {"authorization: a\r\nX-AUTH-TOKEN: t\r\n", {"t", "a"}},
           {"Authorization: a\r\n", {"a"}},
           {"", {}},
       }) {
    recorder_->Clear();
    auto env = json::Parse(Raw("GET", "/api/v1/info", c.headers));
    ASSERT_TRUE(env) << c.headers;
    // The default "?" makes a missing errCode fail here; an empty default would let it pass as
    // success.
    EXPECT_EQ(env->value("errCode", "?"), "") << c.headers;
    auto calls = recorder_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Values("authorization"), c.want) << c.headers;
    // The single token is the first of the values, so X-Auth-Token wins when both headers are
    // present. With neither there is no token at all, not an empty one.
    EXPECT_EQ(calls[0].authorization,
              c.want.empty() ? std::nullopt : std::optional<std::string>(c.want.front()));
  }
}

// A "-Bin" header carries Base64, accepted with and without padding: "aGk" and "aGk=" both give
// "hi".
TEST_F(HandlerTest, BinaryHeadersAreDecoded) {
  for (const std::string value : {"aGk", "aGk="}) {
    auto seen = Info({{"Grpc-Metadata-Trace-Bin", value}});
    ASSERT_TRUE(seen) << value;
    EXPECT_THAT(seen->Values("trace-bin"), ElementsAre("hi")) << value;
  }
  // Both spellings of the name are reported in the same canonical form. Only the start of the
  // reason is compared, as the rest is the decoder's own wording.
  for (const std::string name : {"Grpc-Metadata-Trace-Bin", "grpc-metadata-trace-bin"}) {
    Envelope env;
    EXPECT_FALSE(Info({{name, "!!"}}, &env)) << "not called";
    EXPECT_EQ(env.code, "shared.system.internal");
    EXPECT_THAT(env.reason, StartsWith("invalid binary header Grpc-Metadata-Trace-Bin: "));
  }
}

// Three ways for a header to become metadata: the "Grpc-Metadata-" prefix is stripped, User-Agent
// gets a "grpcgateway-" prefix, and the first entry of X-Forwarded-For becomes client-ip. X-Other
// fits none of them and is dropped.
TEST_F(HandlerTest, TheMetadataOfTheHeaders) {
  auto seen = Info({{"Grpc-Metadata-Custom", "c"},
                    {"User-Agent", "ua"},
                    {"X-Other", "o"},
                    {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}});
  ASSERT_TRUE(seen);
  EXPECT_THAT(seen->Values("custom"), ElementsAre("c"));
  EXPECT_THAT(seen->Values("grpcgateway-user-agent"), ElementsAre("ua"));
  EXPECT_THAT(seen->Values("client-ip"), ElementsAre("10.0.0.1"));
  EXPECT_TRUE(seen->Values("x-other").empty());
  EXPECT_TRUE(seen->Values("grpc-timeout").empty());
}

TEST_F(HandlerTest, AcceptAndContentTypeChooseNothing) {
  auto r =
      Send("POST", "/api/v1/auth/logout", {{"Accept", "text/plain"}, {"Content-Type", "text/xml"}}, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->body, R"({"errCode":"","resp":{}})");
}

// Route numbers count from 1, in schema order.
std::vector<size_t> RowsWhere(const std::function<bool(const Route&)>& pick) {
  // The numbers are index + 1, so users of this list subtract one before they index Routes().
  std::vector<size_t> rows;
  for (size_t i = 0; i < Routes().size(); i++)
    if (pick(Routes()[i])) rows.push_back(i + 1);
  return rows;
}

TEST_F(HandlerTest, EmptyRequestsReadNoQueryAndOnlyAJsonBody) {
  const auto emptyGets = RowsWhere([](const Route& r) { return r.form == management::RequestForm::kNone; });
  // The list pins positions in the schema order, so a route inserted before one of these shifts
  // the numbers after it, here and in the POST loop below.
  ASSERT_THAT(emptyGets, ElementsAre(1, 3, 4, 13, 21, 48, 54, 56));
  for (size_t row : emptyGets) {
    const Route& route = Routes()[row - 1];
    recorder_->Clear();
    // "%zz" is not a valid percent escape. The call still succeeds, which shows that the query of
    // these routes is not parsed.
    Envelope env = Read(Send("GET", "/api/v1" + std::string(route.pattern) + "?%zz"));
    EXPECT_EQ(env.code, "") << row << " " << env.raw;
    EXPECT_EQ(recorder_->Calls().size(), 1u) << row;
  }

  pb::Empty probe;
  // The expected text comes from the decoder itself, so the test does not pin the parser's
  // wording. The assertion after it makes sure that "x" really is refused, or the comparisons
  // below would be against an empty reason.
  const std::string invalid =
      management::DecodeRequest(management::RequestForm::kBody, "", "x", probe).Message();
  ASSERT_FALSE(invalid.empty());
  // These requests have no fields, yet a body that is sent must still be JSON: "x" is refused
  // before the operation runs, while no body at all counts as an empty request.
  for (size_t row : {12, 19, 20}) {
    const Route& route = Routes()[row - 1];
    ASSERT_EQ(route.method, "POST");
    ASSERT_EQ(route.call->request->GetDescriptor()->field_count(), 0);
    const std::string target = "/api/v1" + std::string(route.pattern);
    recorder_->Clear();
    Envelope env = Read(Send("POST", target, {{"Content-Type", "application/json"}}, "x"));
    EXPECT_EQ(env.code, "shared.system.internal") << row;
    EXPECT_EQ(env.reason, invalid) << row;
    EXPECT_TRUE(recorder_->Calls().empty()) << row;
    env = Read(Send("POST", target));
    EXPECT_EQ(env.code, "") << row;
    EXPECT_EQ(recorder_->Calls().size(), 1u) << row;
  }
}

TEST_F(HandlerTest, AnOperationsRecordIsAnswered) {
  auto record = std::make_shared<errors::Error>();
  record->Code = "zerra.test.refused";
  record->Meta = {{"field", "name"}};
  record->Reason = "because";
  record->TraceID = "trace-1";
  // The record's code, meta, reason and trace ID must reach the envelope unchanged. The HTTP
  // status stays 200, and "resp" is present as null.
  recorder_->SetDuring([&](std::string_view, management::CallContext&) { return Err::FromRecord(record); });
  auto r = Send("GET", "/api/v1/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto v = json::Parse(r->body);
  ASSERT_TRUE(v) << r->body;
  EXPECT_EQ(v->value("errCode", ""), "zerra.test.refused");
  EXPECT_EQ(v->at("errMeta"), json::Value({{"field", "name"}}));
  EXPECT_EQ(v->value("errReason", ""), "because");
  EXPECT_EQ(v->value("traceId", ""), "trace-1");
  EXPECT_TRUE(v->at("resp").is_null());
}

TEST_F(HandlerTest, StreamHeadersAreSentAndTrailersNever) {
  recorder_->SetDuring([](std::string_view, management::CallContext& ctx) {
    // The cast to a reference throws if the call did not come with a REST context, so a wrong
    // context type cannot go unnoticed.
    auto& stream = dynamic_cast<request::RestCallContext&>(ctx).Stream();
    stream.SetHeader("k", "v1");
    stream.SetHeader("k", "v2");
    stream.SetTrailer("t", "x");
    return Err();
  });
  for (const httplib::Headers& headers : {httplib::Headers{}, httplib::Headers{{"TE", "trailers"}}}) {
    auto r = Send("GET", "/api/v1/info", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, StartsWith(R"({"errCode":"","resp":{"zerracVersion")"));
    std::vector<std::string> values;
    // Two values under one key must arrive as two headers in the order they were set, not joined
    // into one.
    for (auto [it, end] = r->headers.equal_range("Grpc-Metadata-k"); it != end; ++it)
      values.push_back(it->second);
    EXPECT_THAT(values, ElementsAre("v1", "v2"));
    // The trailer is looked for under each name it could arrive by, and the Trailer header that
    // would announce it is checked as well.
    EXPECT_FALSE(r->has_header("Grpc-Metadata-t"));
    EXPECT_FALSE(r->has_header("Grpc-Trailer-t"));
    EXPECT_FALSE(r->has_header("Trailer"));
    EXPECT_NE(r->get_header_value("Transfer-Encoding"), "chunked");
  }
}

TEST_F(HandlerTest, AThrowingOperationAnswers500) {
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  recorder_->SetDuring([](std::string_view, management::CallContext& ctx) -> Err {
    dynamic_cast<request::RestCallContext&>(ctx).Stream().SetHeader("k", "v");
    throw std::runtime_error("boom");
  });
  auto r = Send("GET", "/api/v1/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // A header set before the exception must not show up in the 500 answer.
  EXPECT_FALSE(r->has_header("Grpc-Metadata-k"));
  // With the hook removed, a normal request proves that the exception did not take the server
  // down.
  recorder_->SetDuring(nullptr);
  EXPECT_EQ(Read(Send("GET", "/api/v1/info")).status, 200) << "the server goes on";
}

TEST(ForwardResponseMessage, AnAnswerThatCannotBeMarshalledIsAnError) {
  FakeClock clock;
  request::RestCallContext ctx("127.0.0.1:1", clock);
  ctx.SetServerMetadata({{{"k", {"v"}}}, {}});
  google::protobuf::Timestamp beyond;  // past the year 9999: no JSON form
  // 2^40 seconds are roughly 34,800 years after 1970, far past the last year a Timestamp can be
  // written for.
  beyond.set_seconds(int64_t{1} << 40);
  ResponseWriter w;
  ForwardResponseMessage(ctx, newEnvelopeMarshaler(), w, beyond);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.ContentType(), "application/json");
  EXPECT_THAT(w.Body(), StartsWith(R"({"errCode":"shared.system.internal")"));
  EXPECT_TRUE(w.Headers().empty());

  // The same context with an answer that can be written: the header missing above appears now, so
  // it was left out because of the failure and not lost from the context.
  ResponseWriter ok;
  ForwardResponseMessage(ctx, newEnvelopeMarshaler(), ok, pb::Empty());
  EXPECT_EQ(ok.Body(), R"({"errCode":"","resp":{}})");
  EXPECT_THAT(ok.Headers(), ElementsAre(std::pair<std::string, std::string>("Grpc-Metadata-k", "v")));
}

TEST_F(HandlerTest, EveryRouteReachesItsOperationWithItsNameAndTemplate) {
  // Holds the addresses of the entries in kOperations, so the loop below can check that a route
  // points at the very same entry and not at an equal copy.
  std::vector<const management::Operation*> routed;
  for (const auto& op : management::kOperations)
    if (op.verb != management::HttpVerb::kNone) routed.push_back(&op);
  ASSERT_EQ(Routes().size(), 109u);
  // Must be fatal: the loop below walks both lists with one index.
  ASSERT_EQ(routed.size(), Routes().size());
  std::map<std::string_view, int> counts;
  for (size_t i = 0; i < Routes().size(); i++) {
    const Route& route = Routes()[i];
    EXPECT_EQ(route.call->op, routed[i]) << i + 1;
    EXPECT_EQ(route.method, MethodText(routed[i]->verb));
    EXPECT_EQ(route.pattern, routed[i]->path);
    EXPECT_EQ(route.fullMethod, "/zerra_management.Management/" + std::string(routed[i]->name));
    counts[route.method]++;
  }
  // The four counts add up to 109. Comparing whole maps also fails if a route uses some other
  // method.
  EXPECT_EQ(counts,
            (std::map<std::string_view, int>{{"GET", 30}, {"POST", 49}, {"PUT", 12}, {"DELETE", 18}}));

  // The second pass sends each route over HTTP. POST and PUT carry an empty JSON object, the other
  // methods no body. No operation sets stream metadata here, so no "Grpc-Metadata-" header may
  // appear.
  for (const Route& route : Routes()) {
    const std::string method(route.method);
    recorder_->Clear();
    auto r = Send(method, "/api/v1" + std::string(route.pattern), {},
                  method == "POST" || method == "PUT" ? "{}" : "");
    ASSERT_TRUE(r) << route.pattern;
    for (const auto& [name, value] : r->headers)
      EXPECT_FALSE(name.starts_with("Grpc-Metadata-")) << route.pattern << " " << name;
    auto calls = recorder_->Calls();
    // Through the mounted server this route is not reachable and its operation is not called. The
    // next test hands the same route to the mux directly.
    if (route.call->op->name == "FetchBootstrapScript") {
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(r->body, "no route");
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(Read(r).code, "") << method << " " << route.pattern << ": " << r->body;
    ASSERT_EQ(calls.size(), 1u) << route.pattern;
    EXPECT_EQ(calls[0].op, route.call->op->name);
    EXPECT_EQ(calls[0].fullMethod, route.fullMethod);
    EXPECT_EQ(calls[0].pattern, route.pattern);
  }
}

TEST(RouteHandler, TheBootstrapScriptRouteAnswersWhenTheMuxIsHandedIt) {
  FakeClock clock;
  auto recorder = std::make_shared<Recorder>();
  auto mux = newServeMux();
  ASSERT_FALSE(RegisterManagementHandlerServer(*mux, recorder, clock));
  Request req;
  req.method = "POST";
  // The path has no "/api/v1" because the mux is called without the router in front, and route
  // patterns start below that prefix.
  req.path = req.target = "/enrollment/script";
  req.body = "{}";
  req.remoteAddr = "127.0.0.1";
  ResponseWriter w;
  mux->Serve(req, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_THAT(w.Body(), StartsWith(R"({"errCode":"","resp":{"content":)"));
  auto calls = recorder->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "FetchBootstrapScript");
  EXPECT_EQ(calls[0].pattern, "/enrollment/script");
}

// Each client sends a token and a timeout derived from its index: client 0 sends "token-0" and
// "1S", client 31 "token-31" and "32S". Any state shared between calls would show up as a
// mismatched pair.
TEST_F(HandlerTest, ConcurrentCallsEachSeeTheirOwnTokenAndDeadline) {
  constexpr size_t kCalls = 32;
  std::vector<const Route*> routes;
  for (const Route& route : Routes())
    if (route.pattern != "/enrollment/script" && routes.size() < kCalls) routes.push_back(&route);
  ASSERT_EQ(routes.size(), kCalls);
  {
    // The jthreads join when this block ends, so all the answers are in before the recorder is
    // read below.
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < kCalls; i++)
      clients.emplace_back([this, i, route = routes[i]] {
        const std::string method(route->method);
        auto r = Send(
            method, "/api/v1" + std::string(route->pattern),
            {{"X-Auth-Token", "token-" + std::to_string(i)}, {"Grpc-Timeout", std::to_string(i + 1) + "S"}},
            method == "POST" || method == "PUT" ? "{}" : "");
        EXPECT_TRUE(r && r->status == 200)
            << route->pattern << " " << (r ? std::to_string(r->status) : httplib::to_string(r.error()));
      });
  }
  auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), kCalls);
  for (const Seen& seen : calls) {
    // Calls are recorded in the order they arrive, which differs from run to run. The operation's
    // name leads back to the client's index, and from there to the token and timeout it sent.
    size_t i = 0;
    while (i < kCalls && routes[i]->call->op->name != seen.op) i++;
    ASSERT_LT(i, kCalls) << seen.op;
    EXPECT_EQ(seen.authorization, "token-" + std::to_string(i)) << seen.op;
    EXPECT_EQ(seen.deadline, clock_.Now().Add(std::chrono::seconds(i + 1))) << seen.op;
  }
}

// The same deadline field, filled this time by a real gRPC call and the system clock, so it can
// only be checked within bounds.
TEST(GrpcDeadline, TheCallsDeadlineOrNone) {
  auto recorder = std::make_shared<Recorder>();
  WorkerPool pool({.max_threads = 2});
  auto service = management::NewManagementService(recorder, pool, management::PlainCall);
  zerra::testing::LoopbackGrpc grpc(service.get());
  ASSERT_TRUE(grpc.ok());
  const auto* op = management::FindOperation("GetInfo");
  pb::ControllerInfo out;

  grpc::ClientContext timed;
  const auto start = std::chrono::system_clock::now();
  timed.set_deadline(start + 2s);
  ASSERT_TRUE(management::CallOperation(*grpc.channel(), *op, timed, pb::Empty(), &out).ok());
  // A gRPC client context serves a single call, hence the second one, which has no deadline set.
  grpc::ClientContext open;
  ASSERT_TRUE(management::CallOperation(*grpc.channel(), *op, open, pb::Empty(), &out).ok());

  auto calls = recorder->Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].deadline);
  // gRPC sends the time remaining, not the absolute deadline, so the server's figure can differ
  // slightly from the client's. The lower bound leaves a second for a slow start, the upper one
  // 100 ms for transit and rounding.
  const auto ahead = calls[0].deadline->Sub(Time::FromSystem(start));
  EXPECT_GT(ahead, 1s);
  EXPECT_LE(ahead, 2s + 100ms);
  EXPECT_EQ(calls[1].deadline, std::nullopt);
}

}  // namespace
}  // namespace zerra::gateway
