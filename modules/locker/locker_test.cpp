/*
 * Checks the rules of Init first and then the in-process provider. The first tests use the
 * module's free functions and so share its process-wide provider, while each SLock test makes its
 * own table. Blocking is tested with a second thread: the test yields until Count shows that the
 * waiter is queued and only then acts, so no sleep has to guess when it arrives. Holding times run
 * on a FakeClock moved by hand, so limits of seconds or hours cost no real time.
 */
#include "modules/locker/locker.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "modules/locker/providers.h"
#include "testing/fixture/server.h"

namespace zerra::locker {
namespace {

using namespace std::chrono_literals;

// Yields until `done` holds: for a state another thread is about to reach.
template <class F>
void AwaitTrue(F done) {
  while (!done()) std::this_thread::yield();
}

// Runs first in this program: the module starts without a provider.
TEST(Locker, ModuleInitialisation) {
  EXPECT_EQ(Lock("a").Message(), "locker not initialized");
  EXPECT_EQ(Unlock("a").Message(), "locker not initialized");

  EXPECT_EQ(Init("cluster").Message(), "mode [cluster] not supported");
  // The rejected mode must not have installed anything, so the error is still the one for a
  // missing provider.
  EXPECT_TRUE(Lock("a").Is(errNotInit));

  ASSERT_FALSE(Init("standalone"));
  EXPECT_EQ(Lock("").Message(), "locker name not set");
  EXPECT_EQ(Unlock("").Message(), "locker name not set");
  ASSERT_FALSE(Lock("a"));

  // A failed Init leaves the provider in place, with its locks.
  EXPECT_EQ(Init("").Message(), "mode [] not supported");
  EXPECT_EQ(Init("distributed").Message(), "redisConfig is <nil>");
  RedisConfig bad{{}, "cluster"};
  EXPECT_EQ(Init("distributed", &bad).Message(), "unsupported redis mode (cluster)");
  RedisConfig none{{}, "redlock"};
  EXPECT_EQ(Init("distributed", &none).Message(), "init redlocker failed, no node available");
  none.Mode = "standard";
  // Standard mode reads the first server, so an empty list has to fail before that read.
  EXPECT_TRUE(Init("distributed", &none));
  // Succeeds only if the provider that took "a" before the failed calls is still the current one;
  // a fresh table would answer that "a" is not locked.
  EXPECT_FALSE(Unlock("a"));
  EXPECT_FALSE(Lock("b"));
  EXPECT_FALSE(Unlock("b"));
}

// Both modes ping while connecting, so Init itself fails. The address belongs in the message, but
// the password must not appear in it.
TEST(Locker, DistributedInitReportsAnUnreachableServer) {
  const testing::ClosedPort closed;
  const std::string addr = closed.address();
  for (std::string mode : {"standard", "redlock"}) {
    RedisConfig cfg{{RedisOpts{addr, "s3cret", 0}}, mode};
    Err err = Init("distributed", &cfg);
    std::string want = "fail to ping redis server (" + addr + "), err=";
    // Redlock puts its own prefix before the same ping error; standard mode passes the error on
    // unchanged.
    if (mode == "redlock") want = "init redlocker failed: " + want;
    EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
  }
}

TEST(SLock, SecondTakerWaitsAsLongAsItTakes) {
  FakeClock clock;
  sLock locks(clock);
  LockOption opt;
  opt.WithWaitingTime(1s);
  ASSERT_FALSE(locks.Lock("n", &opt));

  auto second = std::async(std::launch::async, [&] { return locks.Lock("n", &opt); });
  // Count adds holders and waiters, so 2 means one holder and one thread queued behind it.
  AwaitTrue([&] { return locks.Count("n") == 2; });
  // An hour on the fake clock is far beyond the 1 s waiting time, so a wait bounded by that option
  // would have ended by now.
  clock.Advance(1h);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout)
      << "the waiting time must not bound in-process waits";

  ASSERT_FALSE(locks.Unlock("n", &opt));
  EXPECT_FALSE(second.get());
  EXPECT_EQ(locks.Count("n"), 1);
  EXPECT_FALSE(locks.Unlock("n", &opt));
}

TEST(SLock, HoldOverItsLimitIsReportedAndReleased) {
  FakeClock clock;
  sLock locks(clock);
  LockOption opt;
  opt.WithHoldingTime(1s);
  ASSERT_FALSE(locks.Lock("n", &opt));
  auto next = std::async(std::launch::async, [&] { return locks.Lock("n", &opt); });
  AwaitTrue([&] { return locks.Count("n") == 2; });

  // The hold lasts 2 s against a limit of 1 s, so the release must carry the warning.
  clock.Advance(2s);
  Err err = locks.Unlock("n", &opt);
  EXPECT_TRUE(err.Is(errHoldingLimitExceeded));
  EXPECT_EQ(err.Message(), "locker holding limit exceeded");
  EXPECT_FALSE(next.get());  // the waiter proceeds

  // Its own hold starts when it got the lock.
  clock.Advance(1s);
  // Held for exactly 1 s, which is not longer than the limit. Counted from when it queued, the
  // hold would be 3 s and this would report an error.
  EXPECT_FALSE(locks.Unlock("n", &opt));
}

// The limit belongs to the table entry rather than to the single hold. Each case locks and unlocks
// once to create the entry, then holds the name for an hour under a different option and checks
// which of the two limits applied.
TEST(SLock, HoldingLimitIsFixedByTheCallThatMadeTheEntry) {
  LockOption none, one_second;
  one_second.WithHoldingTime(1s);
  struct Case {
    const char* name;
    const LockOption* first;  // makes the entry
    const LockOption* later;
    bool exceeded;
  };
  const Case cases[] = {
      {"holding 0 disables the check", &none, &one_second, false},
      {"no option disables the check", nullptr, &one_second, false},
      {"a later call does not lift the limit", &one_second, &none, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    sLock locks(clock);
    ASSERT_FALSE(locks.Lock("n", c.first));
    // Releasing leaves the entry in the table with its limit, so the next Lock finds it instead of
    // making a new one.
    ASSERT_FALSE(locks.Unlock("n", c.first));
    ASSERT_FALSE(locks.Lock("n", c.later));
    clock.Advance(1h);
    EXPECT_EQ(locks.Unlock("n", c.later).Is(errHoldingLimitExceeded), c.exceeded) << c.name;
  }
}

TEST(SLock, SweepAtTheTenThousandthName) {
  sLock locks;
  ASSERT_FALSE(locks.Lock("held", nullptr));
  ASSERT_FALSE(locks.Lock("waited", nullptr));
  auto waiter = std::async(std::launch::async, [&] { return locks.Lock("waited", nullptr); });
  AwaitTrue([&] { return locks.Count("waited") == 2; });

  // The table already has "held" and "waited", so this adds 9997 names and stops at 9999 entries.
  // Each Unlock in the loop therefore sees fewer than maxLen entries and must not sweep.
  for (size_t i = 0; locks.Size() < maxLen - 1; i++) {
    std::string name = "name-" + std::to_string(i);
    ASSERT_FALSE(locks.Lock(name, nullptr));
    ASSERT_FALSE(locks.Unlock(name, nullptr));
  }
  EXPECT_EQ(locks.Size(), maxLen - 1) << "no sweep below the threshold";

  // This entry is the 10000th, so its own Unlock is the first to reach the threshold.
  ASSERT_FALSE(locks.Lock("last", nullptr));
  ASSERT_EQ(locks.Size(), maxLen);
  ASSERT_FALSE(locks.Unlock("last", nullptr));
  // Free and unused entries are gone, the releasing one's too; names in use stay.
  EXPECT_EQ(locks.Size(), 2u);
  EXPECT_EQ(locks.Count("last"), -1);
  EXPECT_EQ(locks.Count("name-0"), -1);
  EXPECT_EQ(locks.Count("held"), 1);
  EXPECT_EQ(locks.Count("waited"), 2);

  // The waiter outlived the sweep on its entry and still gets the lock.
  ASSERT_FALSE(locks.Unlock("waited", nullptr));
  EXPECT_FALSE(waiter.get());
  ASSERT_FALSE(locks.Unlock("waited", nullptr));

  // A swept name is made again.
  ASSERT_FALSE(locks.Lock("name-0", nullptr));
  EXPECT_EQ(locks.Count("name-0"), 1);
  EXPECT_FALSE(locks.Unlock("name-0", nullptr));
  EXPECT_FALSE(locks.Unlock("held", nullptr));
}

// A refused Unlock must leave the count alone. If it went below zero, a later Lock could find the
// name apparently free while somebody holds it.
TEST(SLock, UnlockOfANameNotHeld) {
  sLock locks;
  EXPECT_EQ(locks.Unlock("never", nullptr).Message(), "locker [never] not locked");
  ASSERT_FALSE(locks.Lock("n", nullptr));
  ASSERT_FALSE(locks.Unlock("n", nullptr));
  // The entry still exists here with a count of 0, unlike "never", which has no entry; both give
  // the same kind of error.
  EXPECT_EQ(locks.Unlock("n", nullptr).Message(), "locker [n] not locked");
  EXPECT_EQ(locks.Count("n"), 0);

  // Still one holder at a time afterwards.
  ASSERT_FALSE(locks.Lock("n", nullptr));
  auto second = std::async(std::launch::async, [&] { return locks.Lock("n", nullptr); });
  AwaitTrue([&] { return locks.Count("n") == 2; });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  ASSERT_FALSE(locks.Unlock("n", nullptr));
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(locks.Unlock("n", nullptr));
}

// A std::mutex may be unlocked only by the thread that locked it, so a table built on plain
// mutexes held across calls would break this rule.
TEST(SLock, ReleasedByAnotherThread) {
  sLock locks;
  ASSERT_FALSE(locks.Lock("n", nullptr));
  std::thread([&] { EXPECT_FALSE(locks.Unlock("n", nullptr)); }).join();
  std::thread([&] { EXPECT_FALSE(locks.Lock("n", nullptr)); }).join();
  EXPECT_FALSE(locks.Unlock("n", nullptr));
}

TEST(SLock, OneHolderAtATime) {
  sLock locks;
  // A plain integer on purpose: if two threads ever held the name together, increments could be
  // lost and the total would fall short of 16000.
  int64_t counter = 0;  // guarded by the named lock alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        ASSERT_FALSE(locks.Lock("counter", nullptr));
        counter++;
        ASSERT_FALSE(locks.Unlock("counter", nullptr));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_EQ(locks.Count("counter"), 0);
}

// A try never waits: it takes a free name (new or released), and gives way to a
// holder and to a waiter queued behind one; what it took is released as usual.
TEST(SLock, TryLockTakesOnlyAFreeName) {
  sLock locks;
  EXPECT_FALSE(locks.TryLock("n", nullptr)) << "a new name";
  EXPECT_TRUE(locks.TryLock("n", nullptr).Is(errWouldWait)) << "held by the try";
  auto waiter = std::async(std::launch::async, [&] { return locks.Lock("n", nullptr); });
  AwaitTrue([&] { return locks.Count("n") == 2; });
  // The name passes to the queued waiter, so the next try finds it held again although its first
  // holder has gone.
  ASSERT_FALSE(locks.Unlock("n", nullptr));
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(locks.TryLock("n", nullptr).Is(errWouldWait)) << "held by the waiter that got it";
  // The refused tries must leave no trace in the count; a leftover would keep the name from ever
  // looking free.
  EXPECT_EQ(locks.Count("n"), 1);
  ASSERT_FALSE(locks.Unlock("n", nullptr));
  EXPECT_FALSE(locks.TryLock("n", nullptr)) << "a released name";
  EXPECT_FALSE(locks.Unlock("n", nullptr));
  EXPECT_EQ(locks.Count("n"), 0);
}

// Tries and waiting takers together still keep one holder at a time.
TEST(SLock, TryLockKeepsOneHolderAmongWaitingTakers) {
  sLock locks;
  int64_t counter = 0;  // guarded by the named lock alone
  std::atomic<int64_t> tried{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        if (t % 2 == 0) {
          ASSERT_FALSE(locks.Lock("counter", nullptr));
        } else if (locks.TryLock("counter", nullptr)) {
          continue;
        } else {
          tried++;
        }
        counter++;
        ASSERT_FALSE(locks.Unlock("counter", nullptr));
      }
    });
  for (auto& t : threads) t.join();
  // The four even threads always get the lock, giving 8000 increments; the odd ones add one for
  // each try that succeeded.
  EXPECT_EQ(counter, 4 * 2000 + tried.load());
  EXPECT_EQ(locks.Count("counter"), 0);
}

}  // namespace
}  // namespace zerra::locker
