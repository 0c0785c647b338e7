// Service commands on a scope over the real core with fake node streams: start,
// stop and reset reach the scope's nodes, service operations answer once per node,
// and the answers' conversion. Each row runs in process, over gRPC and over REST
// where the operation has a route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/proto/management/grpc_service.h"
#include "controller/server/dispatch_test_util.h"
#include "modules/errors/errors.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/handlers.h"
#include "testing/fixture/node_watch.h"
#include "testing/fixture/scoped_tz.h"

namespace zerra::grpcapi {
namespace {

using namespace std::chrono_literals;
using server::test::ErrorParts;
using server::test::PartsOf;
using server::test::WaitPoolIdle;
using ::testing::ElementsAre;
using testing::ExpectRows;
using testing::HandlerFixture;
using testing::HandlerSeed;
using ::testing::IsEmpty;
using testing::NameOf;
using testing::Outcome;
using ::testing::StartsWith;
using testing::Via;

// The whole refusal is compared, that is code, metadata and message text, so a denial that named a
// node or carried a message would fail its row.
const ErrorParts kDenied{"shared.auth.permission_denied", {}, ""};

// Shared by the seed and the login steps further down, so the two cannot drift apart.
constexpr char kManagerPassword[] = "manager-pw-1";
// A second on a quiet machine; the race and address checkers slow everything down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kAnswerBound = std::chrono::seconds(5);
#else
// Bounds the sum of the calls made while operations wait, in real time, not each call by itself.
constexpr auto kAnswerBound = std::chrono::seconds(1);
#endif

// The standard seed with group G of "alpha" (a1, a2; its own configuration) and
// an empty network E; "manager" can log in.
HandlerSeed CommandSeed() {
  HandlerSeed seed = testing::StandardSeed();
  for (auto& caller : seed.callers)
    if (caller.name == "manager") caller.password = kManagerPassword;
  seed.networks.push_back(testing::SeedNetwork("E", "R", "R"));
  // This assignment replaces the seed's groups, while the network above is added to its list. Node
  // a3 stays outside G, and "level: 2" is the text the start rows expect to see sent.
  seed.nodeGroups = {{.ID = "G",
                      .NetworkID = "A",
                      .Service = "alpha",
                      .Name = "g",
                      .Nodes = {"a1", "a2"},
                      .Config = "level: 2"}};
  return seed;
}

std::string Request(const std::string& service, const std::string& id) {
  // Nothing is escaped here, so an id with quotes or line breaks needs a message built field by
  // field, as the forged id below is.
  return Sprintf(R"({"service_name": "%s", "id": "%s"})", service, id);
}

// The parameters travel as a plain string even though the default is JSON; the recorded backend
// call in ReplyConversion shows them unchanged.
pb::Ops::Request OpsRequest(const std::string& id, const std::string& command = "restart",
                            const std::string& params = R"({"now":true})") {
  pb::Ops::Request req;
  req.set_service_name("alpha");
  req.set_id(id);
  req.set_command(command);
  req.set_params(params);
  return req;
}

// The answers by node.
std::map<std::string, pb::Ops::Response> ByNode(const pb::Ops::Responses& answer) {
  std::map<std::string, pb::Ops::Response> out;
  // A second answer from a node overwrites the first, so the map tells what a node answered but
  // not how often.
  for (const auto& r : answer.responses()) out[r.node_id()] = r;
  return out;
}

using Call = std::future<Result<pb::Ops::Responses>>;

// Plays the nodes' side from the test thread: a test starts a call, reads what the watched streams
// were sent, delivers replies by request ID or moves the fake clock. The fixture is reached from
// static members, so it belongs to the class and not to one test object; a test that drops a
// stream connects it again before it ends.
class ServiceCommandHandlers : public testing::WatchedSuite<ServiceCommandHandlers> {
 public:
  static HandlerSeed Seed() { return CommandSeed(); }
  // No command here may reach b1; it is watched so that a stray send to it shows up in Sent().
  static std::vector<std::string> Watched() { return {"a1", "a2", "a3", "b1"}; }

 protected:
  // What each node was sent since the last look: its command, then the
  // configuration or parameters it carried.
  std::map<std::string, std::vector<std::string>> Sent() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [node, sent] : watch_->Since())
      for (const auto& n : sent) {
        EXPECT_EQ(n.service_name(), "alpha");
        // The entry is made only when something was sent, so a node left alone is absent from the
        // map and whole maps can be compared. The space stays when the parameters are empty, which
        // is why a reset reads "RESET ".
        out[node].push_back(n.zerra_command() + " " + n.service_params());
      }
    return out;
  }
  // The request ID of the next operation sent to the node.
  std::string NextRequest(const std::string& node) {
    auto sent = watch_->Next(node);
    if (!sent) return "";
    EXPECT_EQ(sent->zerra_command(), "OPERATIONS");
    // deliverNodeReply needs this ID to match a node's reply to the waiting call.
    return sent->id();
  }
  // The call has to run beside the test: it waits for replies or for a timeout that the test
  // thread itself brings about, so a blocking call here would wait for its own caller.
  static Call Begin(Via via, const std::string& caller, const std::string& op, const pb::Ops::Request& req) {
    return testing::CallAsync<pb::Ops::Responses>(*fx_, via, caller, op, req);
  }
  // The service's timeout is 10 s.
  static void PassTheTimeout(Call& call) { testing::PassTimeout(*fx_, call, 10s); }
};

// Each row is caller, operation, JSON body and expected error, where an empty error means success.
// A body without either field is refused for service_name, so that field is checked before the id.
TEST_F(ServiceCommandHandlers, RefusalsAndMissingFieldsSendNothing) {
  const ErrorParts noName{"shared.request.required_field_missing", {{"field", "service_name"}}, ""};
  // The order of checks shows in the rows: an outsider asking for the unknown G9 is told that it
  // does not exist, not that access is denied, so the group is looked up before the right is
  // judged.
  ExpectRows(*fx_, {
                       {"admin", "StartServiceOnNode", R"({"id": "a1"})", noName},
                       {"admin", "StartServiceOnNode", "{}", noName},
                       // The right check comes first: an empty id is an unknown node.
                       {"manager",
                        "StartServiceOnNode",
                        R"({"service_name": "alpha"})",
                        {"zerra.node.not_found", {{"id", ""}}, ""}},
                       {"admin",
                        "StopServiceOnNode",
                        R"({"service_name": "alpha"})",
                        {"shared.request.required_field_missing", {{"field", "id"}}, ""}},
                       {"viewer", "StopServiceOnNetwork", Request("alpha", "A"), kDenied},
                       {"viewer", "ResetServiceOnNodeGroup", Request("alpha", "G"), kDenied},
                       {"manager", "StartServiceOnNode", Request("alpha", "b1"), kDenied},
                       {"outsider",
                        "ResetServiceOnNodeGroup",
                        Request("alpha", "G9"),
                        {"shared.group.not_found", {{"id", "G9"}}, ""}},
                       {"",
                        "StartServiceOnNetwork",
                        Request("alpha", "A"),
                        {"shared.auth.unauthenticated", {}, "cannot find the token"}},
                       // An unknown network holds no node to start; stopping it is refused.
                       {"admin", "StartServiceOnNetwork", Request("alpha", "X"), {}},
                       {"admin",
                        "StopServiceOnNetwork",
                        Request("alpha", "X"),
                        {"zerra.network.not_found", {{"id", "X"}}, ""}},
                       {"admin",
                        "ApplyServiceOpsOnNode",
                        Request("alpha", "a1"),
                        {"shared.request.required_field_missing", {{"field", "command"}}, ""}},
                       {"admin", "ApplyServiceOpsOnNode", "{}", noName},
                       {"viewer", "ApplyServiceOpsOnNetwork",
                        R"({"service_name": "alpha", "id": "A", "command": "restart"})", kDenied},
                       {"admin",
                        "ApplyServiceOpsOnNodeGroup",
                        R"({"service_name": "ghost", "id": "G", "command": "restart"})",
                        {"shared.service.not_found", {{"service", "ghost"}}, ""}},
                   });
  // One look after all rows covers every path they ran on, and also the start on the unknown
  // network X, which succeeds without sending.
  EXPECT_THAT(Sent(), IsEmpty());
}

// Each expectation compares the full map, so a node missing from the scope fails as surely as one
// too many.
TEST_F(ServiceCommandHandlers, CommandsReachTheNodesOfTheScope) {
  using Commands = std::map<std::string, std::vector<std::string>>;
  // The paths are asked for one operation and used for all four below, so these must have routes
  // of the same kinds.
  for (Via via : HandlerFixture::PathsOf("StartServiceOnNodeGroup")) {
    SCOPED_TRACE(NameOf(via));
    auto run = [&](const std::string& op, const std::string& id) {
      auto r = fx_->Run(via, "manager", op, Request("alpha", id));
      EXPECT_TRUE(r) << op << ": " << r.error().Message();
      // Taking the record after each command empties it, so the next expectation sees only its own
      // sends.
      return Sent();
    };
    // A start carries each node's configuration, here the group's.
    EXPECT_EQ(run("StartServiceOnNodeGroup", "G"),
              (Commands{{"a1", {"START level: 2"}}, {"a2", {"START level: 2"}}}));
    EXPECT_EQ(run("ResetServiceOnNode", "a1"), (Commands{{"a1", {"RESET "}}}));
    // The network reaches a3 as well, which group G does not hold.
    EXPECT_EQ(run("StopServiceOnNetwork", "A"),
              (Commands{{"a1", {"STOP "}}, {"a2", {"STOP "}}, {"a3", {"STOP "}}}));
    // Outside the group there is no configuration to carry, so the start ends in the bare
    // separator.
    EXPECT_EQ(run("StartServiceOnNode", "a3"), (Commands{{"a3", {"START "}}}));
  }
}

// The outsider is refused every time, yet start and stop leave an information line, which shows
// that they log before the check. The reset leaves none.
TEST_F(ServiceCommandHandlers, StartAndStopAreLoggedBeforeTheCallerIsKnown) {
  // The information lines the runtime log gained (refusals add debug lines).
  auto infoLinesAdded = [](const std::string& before) {
    std::vector<std::string> out;
    // The log is read whole and cut at its former length, which works only while the file grows
    // and is not rotated or truncated between the two reads.
    std::istringstream added(fx_->core.logs.Read("rlog").substr(before.size()));
    for (std::string line; std::getline(added, line);)
      if (line.starts_with("[INFO ]")) out.push_back(line);
    return out;
  };
  for (Via via : HandlerFixture::PathsOf("StartServiceOnNode")) {
    SCOPED_TRACE(NameOf(via));
    // Taken anew for each path, so the lines of the path before are not counted again.
    const std::string before = fx_->core.logs.Read("rlog");
    EXPECT_EQ(Outcome(fx_->Run(via, "outsider", "StartServiceOnNode", Request("alpha", "a2"))), kDenied);
    EXPECT_EQ(Outcome(fx_->Run(via, "outsider", "StopServiceOnNode", Request("alpha", "a2"))), kDenied);
    EXPECT_EQ(Outcome(fx_->Run(via, "outsider", "ResetServiceOnNode", Request("alpha", "a2"))), kDenied);
    // The exact list also proves that the refused reset added no information line; only the start
    // line names its node.
    EXPECT_THAT(infoLinesAdded(before),
                ElementsAre("[INFO ]: received start request from cli，type = 4, id = a2 ",
                            "[INFO ]: received stop request from cli "));
  }

  // An id cannot forge a line of its own.
  const std::string before = fx_->core.logs.Read("rlog");
  pb::Ops::GeneralReq forged;
  forged.set_service_name("alpha");
  forged.set_id("a9\n[INFO ]: audit: admin deleted network R");
  // No node has this id, but a start by admin still succeeds, so the line comes from an accepted
  // call.
  EXPECT_TRUE(fx_->Call<pb::Empty>(Via::kRest, "admin", "StartServiceOnNode", forged));
  // Work left in the pool could still write to the log, so it must end before the log is read.
  WaitPoolIdle(fx_->srv());
  // Everything added is compared, not just the information lines. The line break in the id comes
  // out as a backslash and an "n", so the text after it stays inside the first line and does not
  // begin a second one.
  EXPECT_EQ(fx_->core.logs.Read("rlog").substr(before.size()),
            "[INFO ]: received start request from cli，type = 4, id = a9\\n[INFO ]: audit: admin deleted "
            "network R \n");
}

// Three nodes meet three fates in one call: a1 replies, a2 has no stream and a3 stays silent until
// the clock passes the timeout.
TEST_F(ServiceCommandHandlers, OperationsAnswerOncePerNodeAtTheLatestAtTheTimeout) {
  // Dropped once for all paths and connected again only after the loop, so each path meets the
  // same failed send.
  fx_->Disconnect("a2");
  for (Via via : HandlerFixture::PathsOf("ApplyServiceOpsOnNetwork")) {
    SCOPED_TRACE(NameOf(via));
    auto call = Begin(via, "manager", "ApplyServiceOpsOnNetwork", OpsRequest("A"));
    // The server makes the ID, so it has to be read from the notification before a reply can be
    // delivered.
    const std::string id = NextRequest("a1");
    EXPECT_EQ(NextRequest("a3"), id) << "one request for the scope";
    fx_->srv().deliverNodeReply(id, "a1", "agent busy", "restarted", "one warning");
    WaitPoolIdle(fx_->srv());  // a2's failed send answered for it
    // Must follow a1's reply and a2's failure; with the clock moved earlier, these nodes too could
    // be answered as timed out.
    PassTheTimeout(call);
    auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error().Message();
    testing::ExpectAnsweredGoneSilent(*answer, "a1", "a2", "a3");
    // The fake clock stands still after the timeout, so the stamp of a3's answer can be compared
    // to the last digit. Were a3 missing, the map would yield an empty response and the comparison
    // would fail.
    EXPECT_EQ(ByNode(*answer)["a3"].timestamp(), fx_->core.clock.Now().Local().RFC3339Nano());
  }
  ASSERT_TRUE(fx_->Connect("a2"));
}

TEST_F(ServiceCommandHandlers, ScopesWithoutNodesAndEmptyParameters) {
  for (Via via : HandlerFixture::PathsOf("ApplyServiceOpsOnNode")) {
    SCOPED_TRACE(NameOf(via));
    // Parameters may be empty.
    auto call = Begin(via, "manager", "ApplyServiceOpsOnNode", OpsRequest("a1", "status", ""));
    const std::string id = NextRequest("a1");
    // The watch helper hands out only the request ID, so command and parameters are read from the
    // stream's own record.
    EXPECT_EQ(fx_->Stream("a1")->Notifications().back().service_command(), "status");
    EXPECT_EQ(fx_->Stream("a1")->Notifications().back().service_params(), "");
    fx_->srv().deliverNodeReply(id, "a1", "", "running", "");
    auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_EQ(answer->responses_size(), 1);
    EXPECT_EQ(answer->responses(0).service_response(), "running");
    EXPECT_EQ(answer->responses(0).framework_err(), "");

    // A network without nodes is answered with nothing, at the timeout.
    auto empty = Begin(via, "admin", "ApplyServiceOpsOnNetwork", OpsRequest("E"));
    // The request must be registered before the clock moves, or its timeout would be counted from
    // the later time and the call would keep waiting.
    testing::WaitPendingRequests(fx_->srv(), 1);
    PassTheTimeout(empty);
    answer = empty.get();
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_THAT(answer->responses(), IsEmpty());
  }
  // NextRequest already took the sends to a1, so anything left here would be a second send or one
  // made for the empty network.
  EXPECT_THAT(Sent(), IsEmpty());
}

// More waiting operations from one caller than the service's pool has threads: they
// wait on a pool of their own, a few at a time, the rest in the caller's line and
// past it refused, while every other call (a login too) is answered at once.
TEST_F(ServiceCommandHandlers, WaitingOperationsLeaveTheServiceAnswering) {
  grpcUrlController().Store(":52762");
  grpcUrlPendingController().Store("");
  // The default bounds are taken to be those the server runs with, so the counts below follow a
  // change of the defaults.
  const management::WaitingCalls bounds;
  // The calls that wait for nodes plus those in line behind them. With bounds of 2 and 3, say, 5
  // are admitted, the loop starts 6 and exactly one is refused.
  const size_t admitted = bounds.per_caller + bounds.queued_per_caller;
  std::vector<Call> calls;
  for (size_t i = 0; i <= admitted; i++)  // one past the caller's bound; the pool has 64 threads
    calls.push_back(Begin(Via::kGrpc, "manager", "ApplyServiceOpsOnNode", OpsRequest("a3")));
  // Only the running calls have a request pending; those in line have sent nothing yet.
  testing::WaitPendingRequests(fx_->srv(), bounds.per_caller);
  // Counts the futures that are ready and not yet taken, returning once there are at least n or
  // after 30 s of real time. On a hang the smaller count comes back and fails the caller's
  // comparison, so the test does not block forever.
  auto settled = [&](size_t n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;; std::this_thread::yield()) {
      size_t ready = 0;
      for (auto& call : calls) ready += call.valid() && testing::Ready(call);
      if (ready >= n || std::chrono::steady_clock::now() > end) return ready;
    }
  };
  // The fake clock has not moved and a3 does not reply, so the refused call is the only one that
  // can be ready.
  ASSERT_EQ(settled(1), 1u);
  // The calls start side by side, so the refused one need not be the last in the list and is found
  // by being ready. Taking its result makes the future invalid, which keeps it out of later
  // counts.
  for (auto& call : calls) {
    if (!testing::Ready(call)) continue;
    auto refused = call.get();
    EXPECT_EQ(Outcome(refused), (ErrorParts{"shared.request.too_many", {},
                                             "too many of the caller's calls are waiting for nodes"}));
  }

  const auto start = std::chrono::steady_clock::now();
  for (Via via : HandlerFixture::PathsOf("GetInfo")) {
    auto info = fx_->Call<pb::ControllerInfo>(via, "", "GetInfo", pb::Empty());
    EXPECT_TRUE(info) << NameOf(via) << ": " << info.error().Message();
  }
  pb::Auth::FlowInitReq init;
  init.mutable_device_info()->set_name("laptop");
  init.set_method(pb::Auth::CREDENTIAL_METHOD_USERNAME_PASSWORD);
  init.set_username("manager");
  auto started = fx_->Call<pb::Auth::FlowInitRes>(Via::kGrpc, "", "AuthFlowInit", init);
  ASSERT_TRUE(started) << started.error().Message();
  pb::Auth::FlowVerifyReq verify;
  // The token from the first step ties the password to this login, so the first step must have
  // succeeded.
  verify.set_flow_token(started->flow_token());
  verify.set_password(kManagerPassword);
  auto login = fx_->Call<pb::Auth::LoginResult>(Via::kGrpc, "", "AuthFlowVerify", verify);
  EXPECT_TRUE(login) << login.error().Message();
  // The manager has reached its own bound of waiting operations, yet its start is answered, since
  // a start does not wait for the node's reply.
  EXPECT_TRUE(fx_->Call<pb::Empty>(Via::kGrpc, "manager", "StartServiceOnNode", [] {
    pb::Ops::GeneralReq req;
    req.set_service_name("alpha");
    req.set_id("a1");
    return req;
  }()));
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("other_calls_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, kAnswerBound);

  // Each pass of the service's timeout answers the calls that were waiting and lets
  // the next ones in.
  for (size_t done = 0; done < admitted;) {
    // The last wave may be smaller: 5 admitted calls at 2 a time are answered as 2, 2 and 1.
    const size_t wave = std::min(bounds.per_caller, admitted - done);
    // A call let in after the clock moved would have its full 10 s still ahead, so the whole wave
    // must be pending first.
    testing::WaitPendingRequests(fx_->srv(), wave);
    fx_->core.clock.Advance(10s);
    done += wave;
    // No result is taken inside the loop, so the ready futures add up over the waves.
    ASSERT_EQ(settled(done), done) << "a wave was not answered";
  }
  for (auto& call : calls) {
    // Only the refused call was taken before.
    if (!call.valid()) continue;
    auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_EQ(answer->responses_size(), 1);
    // A timed-out node is an answer inside a successful call, also for calls that first stood in
    // line.
    EXPECT_THAT(answer->responses(0).framework_err(), StartsWith("shared.service.timeout {id=a3}"));
  }
}

// The conversion of answers, on the seam: local times and error texts.
class ReplyConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    structs::User alice;
    alice.Username = "alice";
    backend_->SetCaller(alice);
    // An empty Err means no error, so every right check passes and only the conversion is under
    // test.
    backend_->onCanUserOperateItem = [](const structs::User&, int, const std::string&, const auto&) {
      return Err();
    };
    backend_->onApplyServiceOps = [this](const std::string&) -> Result<capi::ReplyQueue> {
      // The queue has room for every answer, so TrySend cannot find it full, and closing it lets
      // the reader finish without a timeout. The answers are read when the call is made, so a test
      // sets them before Convert().
      auto queue = capi::NewReplyQueue(answers_.size());
      for (const auto& a : answers_) queue->TrySend(a);
      queue->Close();
      return capi::ReplyQueue(queue);
    };
  }
  std::vector<pb::Ops::Response> Convert() {
    testing::FakeCallContext ctx(std::map<std::string, std::string>{{"authorization", "t"}});
    auto answer = srv_.ApplyServiceOpsOnNodeGroup(ctx, OpsRequest("G"));
    EXPECT_TRUE(answer) << answer.error().Message();
    // ASSERT cannot be used in a function that returns a value, so a failed call gives an empty
    // list.
    if (!answer) return {};
    return {answer->responses().begin(), answer->responses().end()};
  }

  // Must stay above srv_, which is built from it, since members are initialized in the order of
  // declaration.
  std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
  managementServer srv_{backend_};
  std::vector<capi::OpsResponse> answers_;
};

TEST_F(ReplyConversion, TimesAreLocalRFC3339WithoutTrailingZeros) {
  testing::ScopedTZ tz("UTC0");
  // Built while the zone is UTC, so 08:00 here means 08:00 UTC whatever the machine's zone.
  const Time whole = Time::Date(2026, 3, 1, 8, 0, 0);
  answers_ = {{.Timestamp = whole, .NodeID = "n1"}, {.Timestamp = whole.Add(120ms), .NodeID = "n2"}};
  struct Case {
    std::string tz;
    std::vector<std::string> want;
  };
  // POSIX zone strings count westward, so "IST-5:30" lies east of UTC and 08:00 becomes 13:30,
  // while "PST8" lies west and gives 00:00. The 120 ms print as ".12".
  for (const Case& c : std::vector<Case>{
           {"UTC0", {"2026-03-01T08:00:00Z", "2026-03-01T08:00:00.12Z"}},
           {"IST-5:30", {"2026-03-01T13:30:00+05:30", "2026-03-01T13:30:00.12+05:30"}},
           {"PST8", {"2026-03-01T00:00:00-08:00", "2026-03-01T00:00:00.12-08:00"}},
       }) {
    tz.Set(c.tz);
    std::vector<std::string> got;
    for (const auto& r : Convert()) got.push_back(r.timestamp());
    EXPECT_EQ(got, c.want) << c.tz;
  }
  // The recorded call carries service, scope number, id, command and parameters in that order; 3
  // is what the node group operation passes.
  EXPECT_THAT(backend_->Calls(), ::testing::Contains("ApplyServiceOps alpha 3 G restart {\"now\":true}"));
}

TEST_F(ReplyConversion, ErrorsBecomeTheirTextsAndNoneStaysEmpty) {
  // Kept in a variable because its message holds a trace part the test cannot predict; the answer
  // is compared with this same error's text.
  const Err timeout = common::NewError("shared.service.timeout", errors::WithMeta("id", "n3"));
  answers_ = {{.NodeID = "n1", .FrameworkError = Err::New("disk full")},
              {.NodeID = "n2", .ServiceResponse = "ok", .ServiceError = Err::New("half applied")},
              {.NodeID = "n3", .FrameworkError = timeout}};
  auto got = Convert();
  // Stops the test here, as the lines below index the list.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].node_id(), "n1");
  EXPECT_EQ(got[0].framework_err(), "disk full");
  EXPECT_EQ(got[0].service_err(), "");
  EXPECT_EQ(got[1].framework_err(), "");
  EXPECT_EQ(got[1].service_response(), "ok");
  EXPECT_EQ(got[1].service_err(), "half applied");
  EXPECT_EQ(got[2].framework_err(), timeout.Message());
  EXPECT_THAT(got[2].framework_err(), StartsWith("shared.service.timeout {id=n3} [zerra] trace="));
}

// A scope no RPC passes is refused after the caller is known, before any right check.
TEST(ServiceCommandScopes, AnUnknownScopeIsAnInvalidParameter) {
  // The using declarations make the inner methods callable from the test, which needs them to pass
  // a scope directly.
  struct Exposed : managementServer {
    using managementServer::applyServiceOps;
    using managementServer::managementServer;
    using managementServer::startService;
  };
  auto backend = std::make_shared<testing::FakeBackend>();
  backend->SetCaller(structs::User{});
  Exposed srv(backend);
  testing::FakeCallContext ctx(std::map<std::string, std::string>{{"authorization", "t"}});
  pb::Ops::GeneralReq req;
  req.set_service_name("alpha");
  req.set_id("a1");
  const ErrorParts invalid{"shared.request.param_invalid", {{"field", "service_scope"}}, ""};
  // Service, id and command are all filled in, so the scope is the only thing left to refuse.
  for (int scope : {0, 5}) {
    EXPECT_EQ(PartsOf(srv.startService(ctx, req, commonapi::ServiceScope(scope)).error()), invalid);
    EXPECT_EQ(PartsOf(srv.applyServiceOps(ctx, OpsRequest("a1"), commonapi::ServiceScope(scope)).error()),
              invalid);
  }
  // The fake records calls by name, so a right check or a forwarded command would show up here as
  // another entry.
  for (const auto& call : backend->Calls()) EXPECT_THAT(call, StartsWith("GetCallerByToken"));
}

}  // namespace
}  // namespace zerra::grpcapi
