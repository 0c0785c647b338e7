#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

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

// In a death test's child: a thread that does not block `sig` starts before the
// subscription (the kernel may hand the signal to it), then the process gets
// `sig`. Exits with 0 once the subscriber has it.
[[noreturn]] void SubscribeAfterAThreadAndSend(int sig) {
  std::thread([] {
    for (;;) pause();
  }).detach();
  BoundedQueue<int> q(4);
  auto sub = Subscribe({sig}, [&](int s) { q.TrySend(s); });
  kill(getpid(), sig);
  _exit(Next(q) == sig ? 0 : 1);
}

TEST(SignalsDeathTest, ThreadStartedBeforeSubscribingDoesNotTakeTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SubscribeAfterAThreadAndSend(SIGHUP), ::testing::ExitedWithCode(0), "");
}

TEST(SignalsDeathTest, SignalBlockedEverywhereStillReachesItsSubscriber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Block({SIGTERM});  // first thing, before any thread starts
        SubscribeAfterAThreadAndSend(SIGTERM);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGUSR1 is blocked in the main thread (kBlocked), SIGINT is not.
TEST(SignalsDeathTest, SignalWithoutSubscriberKeepsItsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGUSR1, SIGINT}) {
    EXPECT_EXIT(
        {
          Subscribe({sig}, [](int) {}).Reset();
          kill(getpid(), sig);
          for (;;) pause();
        },
        ::testing::KilledBySignal(sig), "")
        << strsignal(sig);
  }
}

}  // namespace
}  // namespace zerra::signals
