// Pending operation requests: answers by reply, failed send and timeout, each node
// once, the queue closed after the last; and the fan-out of one command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/node_stream.h"
#include "controller/server/pending.h"
#include "controller/server/server.h"
#include "testing/fixture/default_logs.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::server {
namespace {

using test::ErrorParts;
using test::PartsOf;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs one server on a fake clock, with fake node streams standing in for connected nodes. Time
// stands still until a test moves the clock, so timeouts and timestamps can be checked to the
// nanosecond.
class Pending : public ::testing::Test {
 protected:
  std::shared_ptr<FakeNodeStream> Connect(const std::string& id) {
    return FakeNodeStream::Connect(srv, id, clock);
  }
  // Every answer until the queue closes.
  static std::vector<capi::OpsResponse> All(const capi::ReplyQueue& q) {
    // The loop blocks between answers and ends only when the queue is closed and drained, so a
    // queue that stays open hangs the test here.
    std::vector<capi::OpsResponse> out;
    for (const auto& r : q) out.push_back(r);
    return out;
  }
  // Waits for one answer; the text for a closed queue lets a test compare both outcomes as
  // strings.
  static std::string Next(const capi::ReplyQueue& q) {
    auto r = q.Receive();
    return r ? r->NodeID : "(closed)";
  }
  size_t Entered() {
    std::lock_guard g(srv.NotificationResponseChannelLock);
    return srv.NotificationResponseChannels.size();
  }
  // The request id the stream was sent, once it was.
  static std::string RequestOf(FakeNodeStream& stream) {
    // The command goes out on a send task, so the stream may still be empty when publishForReplies
    // has returned.
    EXPECT_TRUE(stream.WaitSent(1));
    return stream.Notifications().at(0).id();
  }
  // Passes `d` once the timer thread waits on the clock (it does while a timeout is pending).
  void Advance(Duration d) {
    clock.BlockUntilWaiters(1);
    clock.Advance(d);
  }

  // The server is declared last and so is destroyed first, while the clock and the logs it uses
  // still exist.
  testing::DefaultLogs logs;
  FakeClock clock;
  ZERRAServer srv{std::make_shared<const config::Conf>(), Options{.clock = &clock}};
};

TEST_F(Pending, ARequestWithoutNodesClosesWhenItsTimeoutPasses) {
  // With no node to answer, no reply can close the queue; the timeout is what ends it.
  auto q = srv.publishForReplies("alpha", "OPERATIONS", "c", "p", {}, {}, 10);
  // The capacity is 1 even for an empty node list.
  EXPECT_EQ(q.Capacity(), 1u);
  // Stops one nanosecond short of the 10 s, to pin the exact moment of closing.
  Advance(10s - 1ns);
  clock.BlockUntilWaiters(1);
  EXPECT_FALSE(q.Closed());
  Advance(1ns);
  EXPECT_TRUE(All(q).empty());
  EXPECT_EQ(Entered(), 0u);
}

TEST_F(Pending, TheUnreachableNodeIsAnsweredAtOnceAndTheLastReplyCloses) {
  auto b = Connect("b"), c = Connect("c");
  // Node "a" has no stream, so its send fails and its answer comes without the clock moving.
  auto q = srv.publishForReplies("alpha", "OPERATIONS", "cmd", "params", {}, {"a", "b", "c"}, 10);
  auto first = q.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NodeID, "a");
  EXPECT_EQ(PartsOf(first->FrameworkError), (ErrorParts{"shared.service.unreachable", {{"id", "a"}}, ""}));
  EXPECT_EQ(first->Timestamp, clock.Now());
  EXPECT_EQ(first->ServiceResponse, "");
  EXPECT_FALSE(first->ServiceError);

  const std::string id = RequestOf(*b);
  EXPECT_EQ(id.size(), 36u);
  // The nodes of one command share one request id; replies are told apart by node id.
  EXPECT_EQ(RequestOf(*c), id);
  const zerra::Notification sent = b->Notifications()[0];
  EXPECT_EQ(sent.zerra_command(), "OPERATIONS");
  EXPECT_EQ(sent.service_command(), "cmd");
  EXPECT_EQ(sent.service_params(), "params");

  // Moves the time so that the reply's timestamp differs from that of the unreachable answer, yet
  // stays below the 10 s timeout.
  clock.Advance(3s);
  // After the request and node ids come the framework error, the service response and the service
  // error.
  srv.deliverNodeReply(id, "c", "", "done", "");
  srv.deliverNodeReply(id, "b", "disk full", "", "");
  // Answers are read in the order they came in, not the order the nodes were addressed.
  EXPECT_EQ(Next(q), "c");
  auto last = q.Receive();
  EXPECT_EQ(last->NodeID, "b");
  EXPECT_EQ(last->FrameworkError.Message(), "disk full");
  EXPECT_FALSE(last->ServiceError);
  EXPECT_EQ(last->Timestamp, clock.Now());
  EXPECT_EQ(Next(q), "(closed)");  // before the timeout
  EXPECT_EQ(Entered(), 0u);
  // The last answer also takes the timer off the queue, so nothing is left to fire for a finished
  // request.
  EXPECT_EQ(srv.timers().Pending(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(Entered(), 0u);
}

TEST_F(Pending, TheTimeoutAnswersTheSilentNodesAndLaterRepliesAreDropped) {
  auto a = Connect("a");
  auto q = srv.publishForReplies("alpha", "OPERATIONS", "", "", {}, {"a"}, 5);
  const std::string id = RequestOf(*a);
  Advance(5s);
  const auto answers = All(q);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(PartsOf(answers[0].FrameworkError), (ErrorParts{"shared.service.timeout", {{"id", "a"}}, ""}));
  EXPECT_EQ(answers[0].Timestamp, clock.Now());
  EXPECT_EQ(answers[0].ServiceResponse, "");
  EXPECT_FALSE(answers[0].ServiceError);
  // The request is gone from the map by now, so its id no longer leads to a queue.
  srv.deliverNodeReply(id, "a", "", "late", "");
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_THAT(logs.Read("rlog"), Not(HasSubstr("refused")));
}

TEST_F(Pending, OnlyTheFirstAnswerOfAnAddressedNodeIsDelivered) {
  // Made without sending and without a timeout, so only the answers given below can count.
  const opsRequest req = srv.newOpsRequest({"a", "b"});
  srv.deliverNodeReply(req.reqID, "z", "", "stranger", "");  // not addressed
  srv.deliverNodeReply("no-such-request", "a", "", "", "");
  srv.deliverNodeReply(req.reqID, "a", "", "first", "oops");
  srv.deliverNodeReply(req.reqID, "a", "", "second", "");
  req.handleNodeError("a");  // a failed send after the reply
  auto first = req.ch.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ServiceResponse, "first");
  EXPECT_EQ(first->ServiceError.Message(), "oops");
  EXPECT_FALSE(first->FrameworkError);
  EXPECT_EQ(req.ch.TryReceive(), std::nullopt);
  // Node "b" is still open, so the queue must not close after the answer for "a".
  EXPECT_FALSE(req.ch.Closed());
  req.handleNodeError("b");
  EXPECT_EQ(Next(req.ch), "b");
  EXPECT_EQ(Next(req.ch), "(closed)");
}

TEST_F(Pending, ANodeListedTwiceIsSentTwiceAndAnsweredOnce) {
  auto n = Connect("n");
  auto q = srv.publishForReplies("alpha", "ADD_OPS", "", "", {{"op", "p"}}, {"n", "n"}, 10);
  // The capacity follows the length of the list, 2, while the set of waiting nodes holds "n" once;
  // a single reply therefore closes the queue.
  EXPECT_EQ(q.Capacity(), 2u);
  ASSERT_TRUE(n->WaitSent(2));
  const auto sent = n->Notifications();
  EXPECT_EQ(sent[0].id(), sent[1].id());
  EXPECT_EQ(sent[0].config_ops(0).id(), "op");
  srv.deliverNodeReply(sent[0].id(), "n", "", "ok", "");
  EXPECT_EQ(All(q).size(), 1u);
}

TEST_F(Pending, ATimeoutOfZeroAnswersAtOnceForEveryNodeNotYetAnswered) {
  const opsRequest req = srv.newOpsRequest({"a", "b", "c"});
  // Answered before the timeout, so "a" must keep its reply while "b" and "c" get the timeout
  // error.
  srv.deliverNodeReply(req.reqID, "a", "", "", "");
  req.startTimeout(-3);  // counts as 0
  std::set<std::string> nodes;
  // The clock is not moved: the loop ends because the timeout has already closed the queue.
  for (const auto& r : req.ch) {
    nodes.insert(r.NodeID);
    if (r.NodeID != "a") {
      EXPECT_EQ(errors::CodeOf(r.FrameworkError), "shared.service.timeout");
    }
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(Pending, TheTimeoutRunsFromTheMomentTheRequestWasMade) {
  const opsRequest req = srv.newOpsRequest({"a"});
  // 4 s of the 5 s are used up before the timer starts, which leaves 1 s: nothing at 4.999 s, the
  // timeout at 5 s.
  clock.Advance(4s);
  req.startTimeout(5);
  Advance(999ms);
  clock.BlockUntilWaiters(1);
  EXPECT_FALSE(req.ch.Closed());
  Advance(1ms);
  EXPECT_EQ(All(req.ch).size(), 1u);
}

TEST_F(Pending, AnEnormousTimeoutDoesNotOverflowIntoThePast) {
  const opsRequest req = srv.newOpsRequest({"a"});
  // This many seconds do not fit in 64 bits as nanoseconds; a wrapped deadline would lie in the
  // past and fire at once.
  req.startTimeout(std::numeric_limits<int64_t>::max());
  Advance(24h);
  clock.BlockUntilWaiters(1);
  EXPECT_FALSE(req.ch.Closed());
  EXPECT_EQ(srv.timers().Pending(), 1u);
}

TEST_F(Pending, ShutdownClosesWhatIsStillPending) {
  // Declared outside the block, so the queue is still held after its server is gone.
  capi::ReplyQueue q;
  {
    ZERRAServer other{std::make_shared<const config::Conf>(), Options{.clock = &clock}};
    q = other.newOpsRequest({"a"}).ch;
  }
  EXPECT_TRUE(q.Closed());
}

// Replies, failed sends and timeouts race for the same requests: every node is
// answered for exactly once and every queue is closed.
TEST_F(Pending, RacingAnswersGiveEachNodeOneAnswerAndCloseEveryQueue) {
  // That is 200 x 20 = 4000 nodes to answer for. Six threads make 2000 random attempts each, 12000
  // in all or about three per node, so double answers are frequent and some nodes are left to the
  // timeout.
  constexpr int kRequests = 200, kNodes = 20, kThreads = 6;
  std::vector<opsRequest> reqs;
  for (int r = 0; r < kRequests; ++r) {
    std::vector<std::string> ids;
    for (int n = 0; n < kNodes; ++n) ids.push_back("n" + std::to_string(n));
    reqs.push_back(srv.newOpsRequest(ids));
    // Timeouts of 1, 2 and 3 s in turn, so that each clock step below fires a third of them.
    reqs.back().startTimeout(1 + r % 3);
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Seeded by the thread's index: the choices repeat from run to run, only the interleaving
      // varies.
      std::mt19937 rng(t);
      for (int i = 0; i < kRequests * kNodes / 2; ++i) {
        const opsRequest& req = reqs[rng() % kRequests];
        const std::string node = "n" + std::to_string(rng() % kNodes);
        if (rng() % 2)
          srv.deliverNodeReply(req.reqID, node, "", "r", "");
        else
          req.handleNodeError(node);
      }
    });
  // Three steps of 1 s reach the longest timeout while the other threads are answering.
  threads.emplace_back([&] {
    for (int s = 0; s < 3; ++s) clock.Advance(1s);
  });
  threads.clear();  // joins
  for (const opsRequest& req : reqs) {
    // The multiset keeps duplicates: 20 entries with 20 distinct names can only mean one answer
    // per node.
    std::multiset<std::string> nodes;
    for (const auto& r : req.ch) nodes.insert(r.NodeID);
    ASSERT_EQ(nodes.size(), size_t(kNodes));
    ASSERT_EQ(std::set<std::string>(nodes.begin(), nodes.end()).size(), size_t(kNodes));
  }
  EXPECT_EQ(Entered(), 0u);
  EXPECT_THAT(logs.Read("rlog"), Not(HasSubstr("refused")));
}

}  // namespace
}  // namespace zerra::server
