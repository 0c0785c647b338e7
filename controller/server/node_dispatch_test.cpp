// Notifications to nodes on their streams, kicks, and the node-state changes pushed
// to the plug-ins' queues, over the controller core with fake node streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/node_stream.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"
#include "testing/fixture/log_env.h"

namespace zerra::server {
namespace {

using test::ErrorParts;
using test::PartsOf;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

// Starts a fresh controller core for each test. Time comes from the core's fake clock, so
// deadlines pass only when a test advances it.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = core.Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use srv
    // without checking it.
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
  }
  // Gives null when the node already has a stream. Pass entry to get at the registered
  // serviceStream as well, for example to watch its stop token.
  std::shared_ptr<FakeNodeStream> Connect(const std::string& id,
                                          std::shared_ptr<serviceStream>* entry = nullptr) {
    return FakeNodeStream::Connect(*srv, id, core.clock, entry);
  }
  std::string Log() const { return core.logs.Read("rlog"); }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  testing::CoreFixture core;
  // Declared after core, so this reference is released before the fixture it came from is
  // destroyed.
  std::shared_ptr<ZERRAServer> srv;
};

TEST_F(Dispatch, PublishWithoutAStreamFailsAsNotConnected) {
  Err e = srv->publishNotificationToServiceNode("r", "n1", "alpha", "LOAD", "", "{}");
  EXPECT_EQ(PartsOf(e), (ErrorParts{"zerra.node.connect_failed", {{"id", "n1"}}, "node not connected"}));
  // The look-up fails before the first trace line, so a missing line shows that no send was tried.
  EXPECT_THAT(Log(), Not(HasSubstr("start sending")));
}

TEST_F(Dispatch, PublishSendsOneNotificationFramedByTraceLines) {
  auto stream = Connect("n1");
  ASSERT_TRUE(stream);
  // The operations are passed as op-2, then op-1, so the checks below would notice any sorting on
  // the way to the wire.
  ASSERT_FALSE(srv->publishNotificationToServiceNode("req-1", "n1", "alpha", "ADD_OPS", "cmd", "params",
                                                     {{"op-2", "p2"}, {"op-1", "p1"}}));
  const auto sent = stream->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_notification());
  const zerra::Notification& n = sent[0].notification();
  EXPECT_EQ(n.id(), "req-1");
  EXPECT_EQ(n.service_name(), "alpha");
  EXPECT_EQ(n.zerra_command(), "ADD_OPS");
  EXPECT_EQ(n.service_command(), "cmd");
  EXPECT_EQ(n.service_params(), "params");
  ASSERT_EQ(n.config_ops_size(), 2);
  EXPECT_EQ(n.config_ops(0).id(), "op-2");
  EXPECT_EQ(n.config_ops(0).param(), "p2");
  EXPECT_EQ(n.config_ops(1).id(), "op-1");
  EXPECT_EQ(n.config_ops(1).param(), "p1");

  const std::string log = Log();
  const size_t start = log.find("start sending ADD_OPS command to node n1");
  const size_t finish = log.find("finish sending ADD_OPS command to node n1");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(finish, std::string::npos) << log;
  EXPECT_LT(start, finish);
}

TEST_F(Dispatch, AFailingSendAnswersTheStreamsOwnError) {
  auto stream = Connect("n1");
  const Err broken = Err::New("stream broken");
  stream->FailWith(broken);
  EXPECT_EQ(srv->publishNotificationToServiceNode("", "n1", "alpha", "UPDATE", "", ""), broken);
}

// The send starts at fake time start and must still be blocked at start + 9.999 s. The last
// millisecond reaches the 10 s deadline and ends it.
TEST_F(Dispatch, ABlockedSendFailsAtTheDeadlineTheServerGave) {
  auto stream = Connect("n1");
  stream->Block(true);
  const Duration start = core.clock.Monotonic();
  auto sent = std::async(std::launch::async, [&] {
    return srv->publishNotificationToServiceNode("", "n1", "alpha", "STOP", "", "");
  });
  // Waits until the send is blocked on the fake clock. Advancing earlier would let the deadline be
  // computed from the later time, and the test would hang or fail by chance.
  core.clock.BlockUntilWaiters(1);
  ASSERT_EQ(stream->Deadlines(), std::vector<Duration>{start + 10s});
  core.clock.Advance(10s - 1ms);
  // This wait uses real time, and only shows that the push has not returned although the fake
  // clock is 1 ms short of the deadline.
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
  core.clock.Advance(1ms);
  EXPECT_EQ(sent.get().Message(), "send deadline exceeded");
}

TEST_F(Dispatch, AKickStopsTheStreamOnceAndLeavesOtherNodesAlone) {
  std::shared_ptr<serviceStream> entry;
  ASSERT_TRUE(Connect("n1", &entry));
  int stops = 0;
  // A stop callback runs on the thread that requests the stop, here the test's own, so a plain int
  // is enough for the count.
  std::stop_callback counted(entry->stop.get_token(), [&] { ++stops; });
  srv->kickServiceNode("n2");  // no stream
  EXPECT_EQ(stops, 0);
  srv->kickServiceNode("n1");
  srv->kickServiceNode("n1");
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(entry->stop.stop_requested());
}

// A second connection is refused while the first entry stands. After the removal, the notification
// must reach the newly registered stream, which is why the sent count is read from it.
TEST_F(Dispatch, TheRegistryHoldsOneStreamPerNode) {
  ASSERT_TRUE(Connect("n1"));
  EXPECT_FALSE(Connect("n1"));
  srv->removeNodeStream("n1");
  auto again = Connect("n1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(srv->publishNotificationToServiceNode("", "n1", "alpha", "CHECK", "", ""));
  EXPECT_EQ(again->Sent().size(), 1u);
}

// A record of a newly created node: its services, no service-node record, a live token.
structs::Node NewNode(const testing::CoreFixture& core) {
  structs::Node n = test::MakeNode("n-new", {{"alpha", {.State = commonapi::ServiceStateRunning}}});
  // The token expires one hour after the fake now, so it is still valid when the enrollment state
  // is worked out and TokenIssued is expected.
  n.EnrollmentToken = structs::EnrollmentToken{.TokenID = "t", .ExpiresAt = core.clock.Now().Add(1h)};
  return n;
}

TEST_F(Dispatch, ANewNodeWithoutSubscribersSendsNothing) {
  srv->emitNodeCreated(NewNode(core));
  EXPECT_THAT(Log(), Not(HasSubstr("[broadcastNodeStateChange]")));
}

// The node lists only alpha, as running. The beta queue therefore covers the branch where the
// service is not found and the state becomes unavailable.
TEST_F(Dispatch, ANewNodeReachesEverySubscriberWithItsOwnServiceState) {
  auto alpha = srv->addStateChannel("alpha");
  auto beta = srv->addStateChannel("beta");
  ASSERT_TRUE(alpha && beta);
  EXPECT_FALSE(srv->addStateChannel("alpha"));

  srv->emitNodeCreated(NewNode(core));
  for (auto& [queue, state] : {std::pair{alpha, commonapi::ServiceStateRunning},
                               std::pair{beta, commonapi::ServiceStateUnavailable}}) {
    ASSERT_EQ(queue->Size(), 1u);
    auto change = queue->TryReceive();
    // Exact equality holds because the fake clock does not move between the announcement and this
    // check.
    EXPECT_EQ(change->Timestamp, core.clock.Now());
    EXPECT_EQ(change->NodeID, "n-new");
    EXPECT_EQ(change->NodeState, commonapi::NodeStateUnregistered);
    EXPECT_EQ(change->ServiceState, state);
    EXPECT_EQ(change->EnrollmentState, commonapi::EnrollmentStateTokenIssued);
    EXPECT_FALSE(change->FrameworkError);
    EXPECT_FALSE(change->ServiceError);
  }
  for (const std::string service : {"alpha", "beta"})
    EXPECT_EQ(Count("[broadcastNodeStateChange] node [n-new] state change sent to channel [" + service + "]"),
              1u);
}

// An empty node id makes ScopedLock fail. The two spaces in the expected log text are where that
// empty id is printed.
TEST_F(Dispatch, ANewNodeWhoseLockCannotBeTakenIsNotAnnounced) {
  auto alpha = srv->addStateChannel("alpha");
  structs::Node n = NewNode(core);
  n.ID = "";
  srv->emitNodeCreated(n);
  EXPECT_EQ(alpha->Size(), 0u);
  EXPECT_THAT(Log(), HasSubstr("[WARN ]: failed to lock new node  to push its creation: "));
}

TEST_F(Dispatch, AQueueCapacityIsTheBufferOrTheNodeCountWhicheverIsLarger) {
  auto withBuffer = [&](int buffer) {
    // Works on a copy and swaps the pointer, so the configuration object in use is not changed in
    // place.
    auto conf = std::make_shared<config::Conf>(*srv->Conf);
    conf->ServiceNode.StateChangeBuffer = buffer;
    srv->Conf = conf;
  };
  withBuffer(5);
  // No node is registered yet, so the buffer of 5 decides. Further down, three nodes outweigh a
  // buffer of 2 and the capacity is 3.
  EXPECT_EQ(srv->addStateChannel("buffer")->Capacity(), 5u);
  withBuffer(2);
  for (const std::string id : {"a", "b", "c"})
    srv->nodes.Set(id, std::make_shared<const structs::Node>(test::MakeNode(id)));
  EXPECT_EQ(srv->addStateChannel("nodes")->Capacity(), 3u);
}

// Two subscribers whose queues hold one record each: alpha is read only when a test says so, while
// beta is drained after each announcement. This shows whether a stuck plug-in affects a reading
// one.
class StalledPlugin : public Dispatch {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which starts the core.
    core.conf.ServiceNode.StateChangeBuffer = 1;  // and no node: one record fits
    Dispatch::SetUp();
    alpha = srv->addStateChannel("alpha");  // stops reading
    beta = srv->addStateChannel("beta");
  }
  // Announces a node; the answer is ready once the announcement returned.
  std::future<void> Emit(const std::string& id) {
    // The id is captured by value because the thread may outlive this call. The future's
    // destructor waits for the thread, so a push left waiting on the fake clock would hang the
    // test.
    return std::async(std::launch::async, [this, id] { srv->emitNodeCreated(test::MakeNode(id)); });
  }
  // Also empties beta's queue of one; a test that skips it would make the next announcement find
  // beta full too.
  std::string NextBeta() {
    auto c = beta->TryReceive();
    return c ? c->NodeID : "(none)";
  }

  std::shared_ptr<BoundedQueue<capi::NodeStateChange>> alpha, beta;
};

// n1 fills alpha, n2 waits out the 5 s bound and is dropped, and n3 is dropped without waiting
// because the queue is now marked stalled. After n1 is read, n4 is accepted.
TEST_F(StalledPlugin, AFullQueueDelaysAPushOnlyUpToTheBoundThenDropsItWithAWarning) {
  Emit("n1").get();
  EXPECT_EQ(NextBeta(), "n1");

  auto second = Emit("n2");
  // The announcement of n2 must already be waiting on the fake clock, or the advance below would
  // come too early to end its wait.
  core.clock.BlockUntilWaiters(1);
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  core.clock.Advance(5s);
  second.get();
  EXPECT_EQ(NextBeta(), "n2");  // the other plug-in still got its record
  EXPECT_EQ(Count("[WARN ]: [broadcastNodeStateChange] queue of service [alpha] is full: dropped the state "
                  "change of node [n2] (node state 0, service state 0, enrollment state 0)"),
            1u);

  // Stalled: the next push into the full queue returns at once.
  ASSERT_EQ(Emit("n3").wait_for(30s), std::future_status::ready);
  EXPECT_EQ(NextBeta(), "n3");
  EXPECT_EQ(Count("dropped the state change of node [n3]"), 1u);

  // Once the plug-in has read, pushes are delivered again.
  EXPECT_EQ(alpha->TryReceive()->NodeID, "n1");
  // The 30 s are a generous real-time limit. The fake clock is not advanced, so the push can
  // finish only if it does not wait.
  ASSERT_EQ(Emit("n4").wait_for(30s), std::future_status::ready);
  EXPECT_EQ(alpha->TryReceive()->NodeID, "n4");
  EXPECT_EQ(NextBeta(), "n4");
  EXPECT_EQ(Count("node [n4] state change sent to channel [alpha]"), 1u);
}

// Dropping n2 marks alpha as stalled, and the accepted n3 clears that mark while filling the queue
// again. So n4 has to wait, unlike a push into a queue still marked as stalled.
TEST_F(StalledPlugin, AQueueThatTookARecordAgainWaitsAgainWhenFull) {
  Emit("n1").get();
  EXPECT_EQ(NextBeta(), "n1");
  auto dropped = Emit("n2");
  core.clock.BlockUntilWaiters(1);
  core.clock.Advance(5s);
  dropped.get();
  EXPECT_EQ(NextBeta(), "n2");
  ASSERT_TRUE(alpha->TryReceive());
  Emit("n3").get();  // delivered: no longer stalled
  EXPECT_EQ(NextBeta(), "n3");

  auto waits = Emit("n4");
  core.clock.BlockUntilWaiters(1);
  EXPECT_EQ(waits.wait_for(100ms), std::future_status::timeout);
  // Removes n3; the fake clock stands still, so only this room can end the wait of n4.
  ASSERT_TRUE(alpha->TryReceive());  // room: the waiting push gets through
  waits.get();
  EXPECT_EQ(alpha->TryReceive()->NodeID, "n4");
}

// Many nodes changing at once behind a plug-in that stopped reading: one push waits
// out the bound, the others drop their records at once instead of each holding a
// thread and its node's lock for the whole bound.
TEST_F(StalledPlugin, OnlyOnePushWaitsForAFullQueueAtATime) {
  Emit("n1").get();
  EXPECT_EQ(NextBeta(), "n1");

  auto waiting = Emit("w");
  core.clock.BlockUntilWaiters(1);
  std::vector<std::future<void>> pushes;
  // The release object is declared after the futures and so destroyed before them. It advances the
  // clock first, which lets their destructors join the threads even when a check has ended the
  // test early.
  struct Release {  // a failed check must not leave a push waiting on the fake clock
    FakeClock& clock;
    ~Release() { clock.Advance(5s); }
  } release{core.clock};
  for (const std::string id : {"x1", "x2", "x3"}) {
    pushes.push_back(Emit(id));
    // Each push finds the waiting place taken by w and only tries the queue, so it returns without
    // any movement of the clock.
    ASSERT_EQ(pushes.back().wait_for(30s), std::future_status::ready) << id;
    EXPECT_EQ(Count("dropped the state change of node [" + id + "]"), 1u) << id;
    EXPECT_EQ(NextBeta(), id);  // the reading plug-in is served as before
  }
  // Three drops have happened by now, yet w must still be waiting for room or for its own timeout.
  EXPECT_EQ(waiting.wait_for(10ms), std::future_status::timeout);

  // Those drops did not mark the queue stalled: room made now takes the waiting record.
  ASSERT_EQ(alpha->TryReceive()->NodeID, "n1");
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(alpha->TryReceive()->NodeID, "w");
  EXPECT_EQ(Count("dropped the state change of node [w]"), 0u);
}

}  // namespace
}  // namespace zerra::server
