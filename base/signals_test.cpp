#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "base/queue.h"

namespace zerra::signals {
namespace {

using namespace std::chrono_literals;

// Before gtest starts any thread.
const bool kBlocked = (Block({SIGUSR1, SIGUSR2}), true);

std::optional<int> Next(BoundedQueue<int>& q) {
  std::optional<int> got;
  q.ReceiveFor(5s, got);
  return got;
}

TEST(Signals, EverySubscriberGetsItsSignalsInOrder) {
  BoundedQueue<int> q(16);
  auto first = Subscribe({SIGUSR1}, [&](int s) { q.TrySend(100 + s); });
  auto second = Subscribe({SIGUSR1, SIGUSR2}, [&](int s) { q.TrySend(200 + s); });
  kill(getpid(), SIGUSR1);
  EXPECT_EQ(Next(q), 100 + SIGUSR1);
  EXPECT_EQ(Next(q), 200 + SIGUSR1);
  kill(getpid(), SIGUSR2);
  EXPECT_EQ(Next(q), 200 + SIGUSR2) << "only the subscriber of SIGUSR2";

  first.Reset();
  kill(getpid(), SIGUSR1);
  EXPECT_EQ(Next(q), 200 + SIGUSR1);
  EXPECT_FALSE(q.TryReceive()) << "a reset subscription is not called";
}

TEST(Signals, HandlerMayEndItsOwnSubscription) {
  BoundedQueue<int> q(4);
  Subscription sub;
  sub = Subscribe({SIGUSR2}, [&](int s) {
    sub.Reset();
    q.TrySend(s);
  });
  auto witness = Subscribe({SIGUSR2}, [&](int s) { q.TrySend(-s); });
  kill(getpid(), SIGUSR2);
  EXPECT_EQ(Next(q), SIGUSR2);
  EXPECT_EQ(Next(q), -SIGUSR2);
  kill(getpid(), SIGUSR2);
  EXPECT_EQ(Next(q), -SIGUSR2);
}

TEST(SignalsDeathTest, UnwatchedSignalKeepsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Subscribe({SIGUSR1}, [](int) {}).Reset();
        kill(getpid(), SIGUSR1);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

}  // namespace
}  // namespace zerra::signals
