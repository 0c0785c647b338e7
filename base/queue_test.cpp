#include "base/queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zerra {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, TimedOperationsOnFakeClock) {
  FakeClock clock;
  BoundedQueue<int> q(1, clock);
  EXPECT_EQ(q.TrySend(1), QueueStatus::kOk);
  EXPECT_EQ(q.TrySend(2), QueueStatus::kTimeout);

  std::atomic<int> status{-1};
  std::jthread sender([&] { status = static_cast<int>(q.SendFor(2, 5s)); });
  clock.BlockUntilWaiters(1);
  clock.Advance(4s);
  EXPECT_EQ(status.load(), -1);
  clock.Advance(1s);
  sender.join();
  EXPECT_EQ(status.load(), static_cast<int>(QueueStatus::kTimeout));

  std::optional<int> got;
  EXPECT_EQ(q.ReceiveFor(1s, got), QueueStatus::kOk);
  EXPECT_EQ(got, 1);
  std::jthread receiver([&] { status = static_cast<int>(q.ReceiveFor(3s, got)); });
  clock.BlockUntilWaiters(1);
  clock.Advance(3s);
  receiver.join();
  EXPECT_EQ(status.load(), static_cast<int>(QueueStatus::kTimeout));
}

TEST(BoundedQueue, WaitWithoutLimitEndsOnlyWithAnItemOrRoom) {
  FakeClock clock;
  clock.Advance(1h);  // a clock that is not at zero: now + max must not wrap around
  BoundedQueue<int> q(1, clock);
  std::optional<int> got;
  std::atomic<int> status{-1};
  std::jthread receiver([&] { status = static_cast<int>(q.ReceiveFor(Duration::max(), got)); });
  clock.BlockUntilWaiters(1);
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(status.load(), -1) << "still waiting";
  ASSERT_EQ(q.TrySend(7), QueueStatus::kOk);
  receiver.join();
  EXPECT_EQ(status.load(), static_cast<int>(QueueStatus::kOk));
  EXPECT_EQ(got, 7);

  ASSERT_EQ(q.TrySend(8), QueueStatus::kOk);
  std::jthread sender([&] { status = static_cast<int>(q.SendFor(9, Duration::max())); });
  clock.BlockUntilWaiters(1);
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(q.TryReceive(), 8);
  sender.join();
  EXPECT_EQ(status.load(), static_cast<int>(QueueStatus::kOk));
  EXPECT_EQ(q.TryReceive(), 9);
}

TEST(Deadlines, SaturateInsteadOfWrappingAround) {
  EXPECT_EQ(AddSaturated(1s, Duration::max()), Duration::max());
  EXPECT_EQ(AddSaturated(-1s, Duration::min()), Duration::min());
  EXPECT_EQ(AddSaturated(2s, -3s), -1s);
  FakeClock clock;
  clock.Advance(5s);
  EXPECT_EQ(clock.DeadlineAfter(Duration::max()), Duration::max());
  EXPECT_EQ(clock.DeadlineAfter(2s), 7s);
  EXPECT_TRUE(clock.SleepFor(0s));
}

TEST(BoundedQueue, CloseDrainsThenReportsClosed) {
  BoundedQueue<int> q(4);
  EXPECT_TRUE(q.Send(1));
  EXPECT_TRUE(q.Send(2));
  q.Close();
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.TrySend(3), QueueStatus::kClosed);
  EXPECT_EQ(q.Receive(), 1);
  std::optional<int> got;
  EXPECT_EQ(q.ReceiveFor(1s, got), QueueStatus::kOk);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.ReceiveFor(1s, got), QueueStatus::kClosed);
}

TEST(BoundedQueue, CloseWakesBlockedSenderAndReceiver) {
  BoundedQueue<int> full(1), empty(1);
  full.Send(0);
  std::atomic<bool> sent{true}, got{true};
  std::jthread a([&] { sent = full.Send(1); });
  std::jthread b([&] { got = empty.Receive().has_value(); });
  std::this_thread::sleep_for(20ms);  // let both block; correctness does not depend on it
  full.Close();
  empty.Close();
  a.join();
  b.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(got);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(16);
  constexpr int kProducers = 4, kConsumers = 4, kPer = 10000;
  std::atomic<long> sum{0}, count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&] {
        while (auto v = q.Receive()) sum += *v, count++;
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
          for (int i = 1; i <= kPer; ++i) q.Send(i);
        });
    }
    q.Close();
  }
  EXPECT_EQ(count.load(), kProducers * kPer);
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPer * (kPer + 1) / 2);
}

TEST(BoundedQueue, StopTokenEndsBlockingReceive) {
  BoundedQueue<int> q(1);
  std::jthread t([&](std::stop_token st) { EXPECT_EQ(q.Receive(st), std::nullopt); });
  t.request_stop();
}

}  // namespace
}  // namespace zerra
