/*
 * Checks a receiver against the bounded queue that feeds it. Items come out in the order sent, and
 * a closed queue is drained before it reports its end. Timed waits run on a FakeClock moved by
 * hand, with the receiver blocked in a second thread.
 */
#include "service-api/controller/queue.h"

#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace zerra::capi {
namespace {

using namespace std::chrono_literals;

TEST(ReplyQueue, OneAnswerPerNodeThenClosed) {
  auto sender = NewReplyQueue(3);
  ReplyQueue replies(sender);
  EXPECT_EQ(replies.Capacity(), 3u);
  // One slot per node: the answers never wait for the plug-in to read.
  for (const char* node : {"a", "b", "c"})
    ASSERT_EQ(sender->TrySend(OpsResponse{.NodeID = node, .ServiceResponse = std::string("ok ") + node}),
              QueueStatus::kOk);
  // Without this the loop below would block waiting for a fourth item.
  sender->Close();

  std::vector<std::string> got;
  for (const OpsResponse& r : replies) got.push_back(r.ServiceResponse);
  EXPECT_EQ(got, (std::vector<std::string>{"ok a", "ok b", "ok c"}));
  EXPECT_TRUE(replies.Closed());
  EXPECT_FALSE(replies.Receive().has_value());
  std::optional<OpsResponse> r;
  EXPECT_EQ(replies.ReceiveFor(1s, r), QueueStatus::kClosed);
}

TEST(ReplyQueue, TimedReceiveWaitsOnTheClock) {
  FakeClock clock;
  auto sender = NewReplyQueue(0, clock);
  EXPECT_EQ(sender->Capacity(), 1u);
  ReplyQueue replies(sender);

  auto waiting = std::async(std::launch::async, [&] {
    std::optional<OpsResponse> r;
    return replies.ReceiveFor(10s, r);
  });
  // The receiver must be waiting before the clock moves; otherwise its 10s would start after the
  // advance and never run out.
  clock.BlockUntilWaiters(1);
  clock.Advance(10s);
  EXPECT_EQ(waiting.get(), QueueStatus::kTimeout);

  auto answered = std::async(std::launch::async, [&] {
    std::optional<OpsResponse> r;
    QueueStatus s = replies.ReceiveFor(10s, r);
    return s == QueueStatus::kOk && r ? r->NodeID : std::string("none");
  });
  clock.BlockUntilWaiters(1);
  ASSERT_EQ(sender->TrySend(OpsResponse{.NodeID = "n1"}), QueueStatus::kOk);
  EXPECT_EQ(answered.get(), "n1");
}

TEST(ReplyQueue, WithoutAQueueEverythingEndsAtOnce) {
  NodeStateChangeQueue none;
  EXPECT_TRUE(none.Closed());
  EXPECT_FALSE(none.Receive().has_value());
  // begin() already tries to receive the first item, finds none and so equals the end.
  EXPECT_EQ(none.begin(), none.end());
}

}  // namespace
}  // namespace zerra::capi
