/*
 * Checks that a stop request ends FakeClock::SleepFor while fake time stands still, whether it
 * comes before or during the sleep.
 */
#include "base/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace zerra {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, StopAlreadyRequestedEndsSleepAtOnce) {
  FakeClock clock;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.SleepFor(1s, stop.get_token()));
}

TEST(FakeClockTest, StopWhileSleepingWakesTheSleeper) {
  FakeClock clock;
  std::stop_source stop;
  std::jthread sleeper([&] { EXPECT_FALSE(clock.SleepFor(1h, stop.get_token())); });
  // Otherwise the stop could precede the sleep, repeating the case above.
  clock.BlockUntilWaiters(1);
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace zerra
