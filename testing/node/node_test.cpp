// One simulated node against the in-test server over mutual TLS: registration and
// the order of what arrives, scripted replies, direct calls, stream control and
// refused handshakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/node/test_server.h"

namespace zerra::testing::node {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// Upper bound, in real time, for a single wait. A wait returns as soon as its condition holds, so
// the full span passes only in a failing test, and moving the fake clock does not shorten it.
constexpr auto kWait = 30s;

// The id comes back as request_id in the replies to this command, which is how RepliesTo finds
// them. The CHECKs pushed as markers behind other commands leave it empty.
Notification Command(const std::string& command, const std::string& id = "") {
  Notification n;
  n.set_zerra_command(command);
  n.set_id(id);
  n.set_service_name("alpha");
  return n;
}

// Copies the matches in the order the server recorded them, so a command answered twice yields two
// entries. It works on a snapshot from seen() as well as on the live record inside a WaitFor
// predicate.
std::vector<ReplyNotificationRequest> RepliesTo(const Seen& s, const std::string& request_id) {
  std::vector<ReplyNotificationRequest> out;
  for (const auto& r : s.replies)
    if (r.request.request_id() == request_id) out.push_back(r.request);
  return out;
}

class NodeStandin : public ::testing::Test {
 protected:
  // The CAs are made once for the suite, while each test gets its own server, clock and counters.
  // This must run before a fixture is constructed, because the initializer of server_ dereferences
  // pki_.
  static void SetUpTestSuite() { pki_ = new TestPki; }
  static void TearDownTestSuite() { delete pki_; }

  // A fatal failure here keeps the test body from running, so no test starts against a server that
  // is not ok.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // The adjust function runs after the defaults are set and can override them, as DelayNeedsATimer
  // does by clearing the timer. The options point at the fixture's clock, timer and counters, so
  // the node must be destroyed before them; a local in the test body is.
  std::unique_ptr<Node> MakeNode(const std::string& id, std::function<void(NodeOptions&)> adjust = {}) {
    NodeOptions o = pki_->Options(server_.target(), pki_->Node(id));
    o.clock = &clock_;
    o.timer = &timer_;
    o.counters = &counters_;
    if (adjust) adjust(o);
    return std::make_unique<Node>(std::move(o));
  }

  // Connects and waits until the registration answer has arrived.
  std::unique_ptr<Node> Registered(const std::string& id) {
    auto node = MakeNode(id);
    // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns a
    // value. The node is therefore returned even after a failure.
    EXPECT_TRUE(node->Connect());
    EXPECT_TRUE(node->WaitFor([](const Records& r) { return !r.received.empty(); }, kWait));
    return node;
  }

  static TestPki* pki_;
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The timer needs a finished clock, and the server goes first, ending its open streams
  // while the clock and timer still exist.
  FakeClock clock_;
  Timer timer_{clock_};
  Counters counters_;
  TestController server_{*pki_};
};

TestPki* NodeStandin::pki_ = nullptr;

TEST_F(NodeStandin, RegistersThenRecordsEveryPayloadInOrder) {
  auto node =
      MakeNode("node-a", [](NodeOptions& o) { (*o.registration.mutable_services())["alpha"] = "v1.0"; });
  ASSERT_TRUE(node->Connect());
  // Connect does not wait for the server to see the stream, and Push silently drops a payload for
  // an index that has no writer yet.
  ASSERT_TRUE(server_.WaitStreams(1));
  Notification sync = Command("SYNC_OPS");
  sync.add_config_ops()->set_id("op-1");
  for (const auto& n : {Command("CHECK"), sync, Command("CHECK"), Command("CHECK")}) server_.Push(0, n);
  // The third CHECK is the last payload pushed and a stream keeps its order, so once it is
  // recorded the SYNC_OPS before it is recorded too.
  ASSERT_TRUE(node->WaitForCommand("CHECK", 3, kWait));

  const SnRegistrationRequest request = server_.seen().streams[0].request;
  EXPECT_FALSE(request.has_info());
  EXPECT_THAT(request.services(), ::testing::UnorderedElementsAre(::testing::Pair("alpha", "v1.0")));
  EXPECT_EQ(server_.seen().streams[0].peer.common_name, "node-a");

  Records r = node->records();
  // The registration answer plus the four commands pushed.
  ASSERT_THAT(r.received, SizeIs(5));
  ASSERT_TRUE(r.received[0].payload.has_sn_registration_response());
  EXPECT_EQ(r.received[0].payload.sn_registration_response().node_id(), "node-a");
  EXPECT_EQ(r.received[0].payload.sn_registration_response().services(0).name(), "alpha");
  std::vector<std::string> commands;
  for (size_t i = 1; i < r.received.size(); ++i) {
    commands.push_back(r.received[i].payload.notification().zerra_command());
    // Equal times must pass: nothing advances the fake clock in this test.
    EXPECT_GE(r.received[i].at, r.received[i - 1].at);
    EXPECT_EQ(r.received[i].stream, 1);
  }
  EXPECT_THAT(commands, ElementsAre("CHECK", "SYNC_OPS", "CHECK", "CHECK"));
  EXPECT_EQ(r.received[2].payload.notification().config_ops(0).id(), "op-1");
  EXPECT_EQ(counters_.checks, 3u);
  EXPECT_EQ(counters_.sync_ops, 1u);
  EXPECT_EQ(counters_.registered, 1u);
}

TEST_F(NodeStandin, RepliesByTheScriptOfEachCommand) {
  struct Case {
    std::string name;
    std::string command;
    Reply script;
    size_t replies;
    std::string node_id;  // expected in each reply
  };
  const std::vector<Case> cases = {
      {"at once", "OPERATIONS", {.service_response = "ok"}, 1, "node-s"},
      {"twice", "OPERATIONS", {.service_response = "ok", .count = 2}, 2, "node-s"},
      {"another node id", "OPERATIONS", {.service_response = "ok", .node_id = "node-b"}, 1, "node-b"},
      {"silent", "OPERATIONS", {.count = 0}, 0, ""},
      {"add ops, framework error", "ADD_OPS", {.framework_err = "agent busy"}, 1, "node-s"},
      {"update op, service error",
       "UPDATE_OP",
       {.service_response = "partial", .service_error = "bad"},
       1,
       "node-s"},
      {"delete ops, twice", "DELETE_OPS", {.service_response = "gone", .count = 2}, 2, "node-s"},
      {"delete ops, silent", "DELETE_OPS", {.count = 0}, 0, ""},
  };
  // One node takes all the cases on one stream. SetReply replaces the script an earlier case left
  // for the same command, so the rows do not mix.
  auto node = Registered("node-s");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(node->SetReply(c.command, c.script));
    // The counter runs on across the cases, so each case checks its growth and not its value.
    uint64_t before = counters_.replies;
    // An id of its own for each case, r1 to r8, keeps the replies to earlier rows out of
    // RepliesTo.
    std::string id = "r" + std::to_string(i + 1);
    server_.Push(0, Command(c.command, id));
    // A CHECK behind it: once that is recorded, the command has been handled.
    server_.Push(0, Command("CHECK"));
    // Each case pushes one CHECK, so the case at index i waits for i + 1 of them in all.
    ASSERT_TRUE(node->WaitForCommand("CHECK", i + 1, kWait));
    EXPECT_EQ(counters_.replies - before, c.replies);
    // For a silent command the unchanged counter above is the whole check, as there is no arrival
    // to wait for.
    if (c.replies == 0) continue;
    // The counter is the node's side of the matter. The calls can still be on their way to the
    // server, so their arrival is awaited separately.
    ASSERT_TRUE(server_.WaitFor([&](const Seen& s) { return RepliesTo(s, id).size() >= c.replies; }));
    for (const auto& r : RepliesTo(server_.seen(), id)) {
      EXPECT_EQ(r.node_id(), c.node_id);
      EXPECT_EQ(r.framework_err(), c.script.framework_err);
      EXPECT_EQ(r.service_response(), c.script.service_response);
      EXPECT_EQ(r.service_error(), c.script.service_error);
    }
  }
  // Every reply came over the node's own certificate.
  for (const auto& r : server_.seen().replies) EXPECT_EQ(r.peer.common_name, "node-s");
}

TEST_F(NodeStandin, DelayedReplyWaitsForTheClock) {
  auto node = Registered("node-d");
  ASSERT_TRUE(node->SetReply("OPERATIONS", {.service_response = "late", .delay = 3s}));
  server_.Push(0, Command("OPERATIONS", "d1"));
  server_.Push(0, Command("CHECK"));
  ASSERT_TRUE(node->WaitForCommand("CHECK", 1, kWait));
  // The one entry is the delayed reply. Seeing it here shows that it was scheduled before the
  // clock moves, so its 3s run from the present fake time.
  EXPECT_EQ(timer_.Pending(), 1u);

  // The reply is due at exactly 3s: 2999ms must leave it waiting, and the one millisecond after
  // that must send it.
  clock_.Advance(2999ms);
  timer_.Settle();
  EXPECT_EQ(counters_.replies, 0u);
  clock_.Advance(1ms);
  timer_.Settle();
  EXPECT_EQ(counters_.replies, 1u);
  ASSERT_TRUE(server_.WaitFor([](const Seen& s) { return !s.replies.empty(); }));
  EXPECT_THAT(RepliesTo(server_.seen(), "d1"), SizeIs(1));
  EXPECT_EQ(server_.seen().replies[0].request.service_response(), "late");
}

TEST_F(NodeStandin, DelayNeedsATimer) {
  auto node = MakeNode("node-t", [](NodeOptions& o) { o.timer = nullptr; });
  // Only a delay needs the timer. Replying twice without a delay is accepted, and neither call
  // needs a connection.
  EXPECT_FALSE(node->SetReply("OPERATIONS", {.delay = 1s}));
  EXPECT_TRUE(node->SetReply("OPERATIONS", {.count = 2}));
}

TEST_F(NodeStandin, DirectCallsArriveUnchanged) {
  auto node = Registered("node-u");
  ASSERT_TRUE(node->UpdateServiceState("alpha", 4, true, "disk full").ok());
  // The length is given because the literal begins with a zero byte, at which the plain
  // constructor would stop and give an empty string. The count is 4 escaped bytes, a space, 6
  // letters and a newline, 12 in all.
  const std::string bytes("\0\x01\xff\xfe binary\n", 12);
  ASSERT_TRUE(node->SendMessage("alpha", "metrics", bytes).ok());
  ReplyNotificationRequest foreign;
  foreign.set_request_id("q1");
  // The node must not replace this with its own id. The server still sees node-u in the
  // certificate, so the record keeps the claimed id and the certificate's name apart.
  foreign.set_node_id("someone-else");
  foreign.set_service_error("nope");
  ASSERT_TRUE(node->ReplyNotification(foreign).ok());

  // No wait is needed: the server records a call before finishing it, and each of these calls has
  // already returned ok.
  Seen s = server_.seen();
  ASSERT_THAT(s.states, SizeIs(1));
  EXPECT_EQ(s.states[0].request.id(), "node-u");
  EXPECT_EQ(s.states[0].request.service_name(), "alpha");
  EXPECT_EQ(s.states[0].request.state(), 4);
  EXPECT_TRUE(s.states[0].request.timeout());
  EXPECT_EQ(s.states[0].request.err(), "disk full");
  EXPECT_EQ(s.states[0].peer.common_name, "node-u");
  ASSERT_THAT(s.messages, SizeIs(1));
  EXPECT_EQ(s.messages[0].request.id(), "node-u");
  EXPECT_EQ(s.messages[0].request.message_type(), "metrics");
  EXPECT_EQ(s.messages[0].request.message(), bytes);
  ASSERT_THAT(s.replies, SizeIs(1));
  EXPECT_EQ(s.replies[0].request.node_id(), "someone-else");
  EXPECT_EQ(s.replies[0].request.request_id(), "q1");
  EXPECT_EQ(s.replies[0].peer.common_name, "node-u");
}

TEST_F(NodeStandin, AbruptCloseIsSeenOnBothSides) {
  auto node = Registered("node-c");
  node->Disconnect();
  // The index is valid because Registered returned only after an answer had come over stream 0.
  // The two flags are set in separate server callbacks, so both have to be awaited.
  ASSERT_TRUE(server_.WaitFor([](const Seen& s) { return s.streams[0].cancelled && s.streams[0].done; }));
  ASSERT_TRUE(node->WaitForEnds(1, kWait));
  EXPECT_EQ(node->records().ended[0].code, grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(node->streaming());
  EXPECT_EQ(counters_.ended_by_code[grpc::StatusCode::CANCELLED], 1u);
}

TEST_F(NodeStandin, ServerEndIsRecordedWithItsStatus) {
  auto node = Registered("node-e");
  server_.Finish(0, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "node deleted"));
  ASSERT_TRUE(node->WaitForEnds(1, kWait));
  // Both the code and the text must be those given to Finish, in contrast to the CANCELLED that
  // the node's own Disconnect leaves.
  Ended e = node->records().ended[0];
  EXPECT_EQ(e.code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(e.message, "node deleted");
}

TEST_F(NodeStandin, PausedNodeHoldsBackTheServersWritesUntilResumed) {
  auto node = Registered("node-p");
  // A read that was already started can still complete after this, which is why one OPERATIONS may
  // be recorded before Resume.
  node->Pause();
  // Far more than the flow-control windows and socket buffers hold.
  constexpr size_t kCount = 48;
  // One MiB per command, so the 48 commands come to 48 MiB.
  const std::string big(1 << 20, 'x');
  for (size_t i = 0; i < kCount; ++i) {
    Notification n = Command("OPERATIONS", "big-" + std::to_string(i));
    n.set_service_params(big);
    server_.Push(0, n);
  }
  // A stall cannot be awaited: wait until the completed writes stop moving for a while.
  size_t done = 0;
  // Each round notes the current count and gives it 500ms to grow. The first round without growth
  // ends the loop and leaves in done the count at which the writes stalled.
  for (bool moved = true; moved;) {
    done = server_.seen().streams[0].writes_done;
    moved = server_.WaitFor([&](const Seen& s) { return s.streams[0].writes_done > done; }, 500ms);
  }
  // The registration answer is a write as well, so all writes together would be 48 + 1 = 49.
  EXPECT_LT(done, kCount + 1) << "every write completed although the node stopped reading";
  // The queue length leaves out the write in flight, so a positive value means that more payloads
  // are waiting behind it.
  EXPECT_GT(server_.seen().streams[0].queued, 0u);
  EXPECT_LE(node->records().Count("OPERATIONS"), 1u);

  node->Resume();
  ASSERT_TRUE(node->WaitForCommand("OPERATIONS", kCount, kWait));
  Records r = node->records();
  std::vector<std::string> ids;
  for (const auto& p : r.received)
    if (p.payload.has_notification()) ids.push_back(p.payload.notification().id());
  ASSERT_THAT(ids, SizeIs(kCount));
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(ids[i], "big-" + std::to_string(i));
  // The server can learn of the last completed write after the node has recorded its payload, so
  // this waits instead of reading the count once.
  EXPECT_TRUE(server_.WaitFor([&](const Seen& s) { return s.streams[0].writes_done == kCount + 1; }));
}

TEST_F(NodeStandin, ReconnectRegistersOnANewStream) {
  auto node = Registered("node-r");
  ASSERT_TRUE(node->Reconnect(kWait));
  ASSERT_TRUE(server_.WaitStreams(2));
  // Each stream brings one answer here, so a second payload means that the new registration was
  // answered.
  ASSERT_TRUE(node->WaitFor([](const Records& r) { return r.received.size() == 2; }, kWait));
  Records r = node->records();
  EXPECT_EQ(r.streams, 2);
  EXPECT_EQ(r.received[1].stream, 2);
  EXPECT_TRUE(r.received[1].payload.has_sn_registration_response());
  ASSERT_THAT(r.ended, SizeIs(1));
  EXPECT_EQ(r.ended[0].stream, 1);
  // The node can record its own end before the server notices the cancel, hence a wait.
  ASSERT_TRUE(server_.WaitFor([](const Seen& s) { return s.streams[0].cancelled; }));
  Seen s = server_.seen();
  EXPECT_FALSE(s.streams[1].cancelled);
  EXPECT_EQ(s.streams[1].request.node_name(), "node-r");
  EXPECT_FALSE(node->Connect()) << "a second stream while one is open";
}

TEST(StandinRetry, BackoffDoublesUpToTheLongestAndJittersInItsUpperHalf) {
  const Retry r{.first = 100ms, .longest = 1s};
  struct Case {
    int n;
    double unit;
    Duration want;
  };
  // With d = min(100ms * 2^(n-1), 1s) the result is d/2 + unit * d/2. For n = 2 and unit 0.5, d is
  // 200ms and the wait 150ms; for n = 5 the 1600ms are cut to 1s, giving 500ms to 1s. The last two
  // rows are edge cases: a huge n must stay at the limit and not overflow, and a unit of 7 counts
  // as 1, giving the whole 400ms.
  for (const auto& c : std::vector<Case>{{1, 0, 50ms},
                                         {1, 1, 100ms},
                                         {2, 0.5, 150ms},
                                         {4, 1, 800ms},
                                         {5, 0, 500ms},
                                         {5, 1, 1s},
                                         {1000, 1, 1s},
                                         {3, 7, 400ms}}) {
    EXPECT_EQ(r.Backoff(c.n, c.unit), c.want) << c.n << " " << c.unit;
  }
}

TEST_F(NodeStandin, ARefusedRegistrationIsRetriedAfterAGrowingBackoffUntilAnswered) {
  // Set before Connect, so that the first two registrations are refused and the third is answered.
  server_.RefuseNext(2, grpc::Status(grpc::StatusCode::UNKNOWN, "zerra.node.already_exists"));
  auto node = MakeNode("node-b", [](NodeOptions& o) { o.retry = {.first = 1s, .longest = 10s}; });
  ASSERT_TRUE(node->Connect());
  // Each wait is the whole back-off, 1s and then 2s after doubling. Advancing by it makes the
  // retry due whichever time between half and all of it was drawn.
  for (const auto& [ends, wait] : std::vector<std::pair<size_t, Duration>>{{1, 1s}, {2, 2s}}) {
    ASSERT_TRUE(node->WaitForEnds(ends, kWait));
    timer_.Settle();
    EXPECT_EQ(node->records().streams, int(ends)) << "not before its back-off";
    clock_.Advance(wait);
    timer_.Settle();
    // The server records refused streams too, so the retry after the first refusal shows up as its
    // second stream.
    ASSERT_TRUE(server_.WaitStreams(ends + 1));
  }
  ASSERT_TRUE(node->WaitFor([](const Records& r) { return !r.received.empty(); }, kWait));
  EXPECT_EQ(node->records().received[0].stream, 3);
  EXPECT_EQ(counters_.retries, 2u);

  // Closed by the node itself: not retried.
  node->Disconnect();
  ASSERT_TRUE(node->WaitIdle(kWait));
  // Far beyond the 10s limit, so a retry left on the timer would have come due.
  clock_.Advance(1min);
  timer_.Settle();
  EXPECT_EQ(node->records().streams, 3);
}

TEST_F(NodeStandin, ADisconnectDuringTheBackoffDropsTheRetry) {
  server_.RefuseNext(1, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "refused"));
  auto node = MakeNode("node-c", [](NodeOptions& o) { o.retry = {.first = 1s, .longest = 10s}; });
  ASSERT_TRUE(node->Connect());
  ASSERT_TRUE(node->WaitForEnds(1, kWait));
  // No stream is open at this point; what matters is that the call drops the retry still waiting.
  node->Disconnect();
  clock_.Advance(1min);
  timer_.Settle();
  EXPECT_FALSE(node->streaming());
  EXPECT_EQ(node->records().streams, 1);
  EXPECT_EQ(server_.seen().streams.size(), 1u);
}

// The controller ends a registered stream (kick, failed send, a transport closed
// under it): the node registers again on a new stream after a short random wait,
// whatever the status; streams that keep ending soon after their answers wait longer
// each time, up to the longest retry back-off; a stream the node closed itself stays
// closed.
TEST_F(NodeStandin, AStreamEndedAfterItsAnswerIsReopenedAfterAShortWait) {
  struct Case {
    grpc::Status end;
    Duration lived;  // from its answer to its end
    Duration shortest, longest;  // the wait before the new stream
  };
  // The wait is drawn from the upper half of 2s * 2^(n-1), where n counts ends in a row that came
  // less than 10s after their answers. Rows one and two lived 10s, so n stays 1 and gives 1s to
  // 2s. The third ends at once: n = 2, 2s to 4s. The fourth lived 9s: n = 3, 4s to 8s. The last
  // lived exactly 10s, which starts the count again.
  const std::vector<Case> cases = {
      {grpc::Status::OK, 10s, 1s, 2s},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "keepalive watchdog timeout"), 10s, 1s, 2s},
      {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "node deleted"), 0s, 2s, 4s},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"), 9s, 4s, 8s},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"), 10s, 1s, 2s},
  };
  auto node = MakeNode("node-k", [](NodeOptions& o) {
    o.reconnect = 2s;
    o.retry = {.first = 1s, .longest = 10s};
  });
  ASSERT_TRUE(node->Connect());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + c.end.error_message());
    ASSERT_TRUE(node->WaitFor([&](const Records& r) { return r.received.size() > i; }, kWait));  // answered
    // The stream's lifetime runs from its answer, so the clock may move only once that answer is
    // recorded.
    clock_.Advance(c.lived);
    server_.Finish(i, c.end);
    ASSERT_TRUE(node->WaitForEnds(i + 1, kWait));
    timer_.Settle();
    // One millisecond short of the earliest reopening, so a new stream here would be too early for
    // any random pick.
    clock_.Advance(c.shortest - 1ms);
    timer_.Settle();
    EXPECT_EQ(node->records().streams, int(i + 1)) << "reopened before its wait";
    // Together with the step before, this adds up to exactly the longest wait: in the third row
    // 1999ms + 2001ms = 4s.
    clock_.Advance(c.longest - c.shortest + 1ms);
    timer_.Settle();
    ASSERT_TRUE(server_.WaitStreams(i + 2));
    EXPECT_EQ(counters_.reconnects, i + 1);
  }
  ASSERT_TRUE(node->WaitFor([&](const Records& r) { return r.received.size() == cases.size() + 1; }, kWait));
  Records r = node->records();
  EXPECT_EQ(r.received.back().stream, int(cases.size() + 1));
  EXPECT_TRUE(r.received.back().payload.has_sn_registration_response());
  EXPECT_EQ(counters_.retries, 0u) << "an answered stream is reopened, not retried";

  node->Disconnect();
  ASSERT_TRUE(node->WaitIdle(kWait));
  clock_.Advance(1min);
  timer_.Settle();
  EXPECT_EQ(node->records().streams, int(cases.size() + 1));
  EXPECT_EQ(counters_.reconnects, cases.size());
}

// A reopened stream that the controller refuses (it still holds the old one) falls
// back to the growing retry back-off until it is answered.
TEST_F(NodeStandin, AReopenedStreamThatIsRefusedIsRetried) {
  auto node = MakeNode("node-j", [](NodeOptions& o) {
    o.reconnect = 1s;
    o.retry = {.first = 1s, .longest = 10s};
  });
  ASSERT_TRUE(node->Connect());
  ASSERT_TRUE(node->WaitFor([](const Records& r) { return !r.received.empty(); }, kWait));
  // Set only after the first stream was answered, so the refusal meets the reopened one.
  server_.RefuseNext(1, grpc::Status(grpc::StatusCode::UNKNOWN, "zerra.node.already_exists"));
  server_.Finish(0, grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"));
  ASSERT_TRUE(node->WaitForEnds(1, kWait));
  timer_.Settle();
  // The first wait after an answered stream is at most the 1s of reconnect, so one second covers
  // every pick.
  clock_.Advance(1s);
  timer_.Settle();
  ASSERT_TRUE(node->WaitForEnds(2, kWait));  // refused
  timer_.Settle();
  // The reopening does not count as a retry: this is the first in a row, so its wait is again at
  // most 1s.
  clock_.Advance(1s);
  timer_.Settle();
  ASSERT_TRUE(node->WaitFor([](const Records& r) { return r.received.size() == 2; }, kWait));
  Records r = node->records();
  EXPECT_EQ(r.streams, 3);
  EXPECT_EQ(r.received[1].stream, 3);
  EXPECT_EQ(counters_.reconnects, 1u);
  EXPECT_EQ(counters_.retries, 1u);
}

TEST_F(NodeStandin, HandshakeWithoutTrustedCertificateFails) {
  struct Case {
    std::string name;
    std::function<void(NodeOptions&)> adjust;
  };
  const std::vector<Case> cases = {
      {"no client certificate",
       [](NodeOptions& o) {
         o.tls.cert_pem.clear();
         o.tls.key_pem.clear();
       }},
      {"foreign CA",
       [](NodeOptions& o) {
         // The bundle carries the node's own id under a CA of the same name as the real one. Only
         // the keys differ, so the refusal rests on the signature.
         BundleEntry f = TestPki::Foreign(o.id);
         o.tls.cert_pem = f.cert_pem;
         o.tls.key_pem = f.key_pem;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = MakeNode("node-x", c.adjust);
    // True even though the handshake will fail: Connect only starts the stream, and the failure
    // arrives as its end.
    ASSERT_TRUE(node->Connect());
    ASSERT_TRUE(node->WaitForEnds(1, kWait));
    EXPECT_EQ(node->records().ended[0].code, grpc::StatusCode::UNAVAILABLE)
        << node->records().ended[0].message;
    EXPECT_TRUE(node->records().received.empty());
    EXPECT_FALSE(node->UpdateServiceState("alpha", 1, false, "").ok());
  }
  // Unlike a registration turned down through RefuseNext, a failed handshake reaches no handler,
  // so the server has nothing on record.
  Seen s = server_.seen();
  EXPECT_TRUE(s.streams.empty());
  EXPECT_TRUE(s.states.empty());
}

}  // namespace
}  // namespace zerra::testing::node
