// The Redis providers against real redis-server processes.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/locker/locker.h"
#include "modules/locker/providers.h"
#include "testing/fixture/server.h"

namespace zerra::locker {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

// Records a failure and returns null when the server does not start, so callers must check the
// pointer before using it.
std::unique_ptr<ServerProcess> StartRedis() {
  auto srv = testing::StartServer(testing::RedisSpec());
  EXPECT_TRUE(srv) << srv.error().Message();
  return srv ? std::move(*srv) : nullptr;
}

// Makes a new client for each call, separate from the provider's, so a test reads what the server
// really holds and is not affected by connections broken by a Kill.
std::shared_ptr<redis::Client> Direct(const ServerProcess& srv) {
  redis::Options o;
  o.addr = srv.address();
  return *redis::Client::New(o);
}

RedisConfig Config(std::string mode, const std::vector<std::string>& addrs) {
  RedisConfig cfg;
  cfg.Mode = std::move(mode);
  for (const auto& a : addrs) cfg.RedisSets.push_back(RedisOpts{a, "", 0});
  return cfg;
}

// The value of `key` on a server, or "<nil>".
std::string Get(const ServerProcess& srv, std::string_view key) {
  auto r = Direct(srv)->Do({"GET", key});
  if (!r) return "<error: " + r.error().Message() + ">";
  // A key that is absent gives a nil reply, which is kept apart from an empty value.
  return r->IsNil() ? "<nil>" : r->str;
}

LockOption Option(std::string id, Duration waiting, Duration holding) {
  LockOption o;
  o.WithIdentifier(std::move(id));
  o.WithWaitingTime(waiting);
  o.WithHoldingTime(holding);
  return o;
}

// Gives each test a fresh server, so keys left by one test cannot affect the next.
class StandardLock : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = StartRedis();
    ASSERT_TRUE(srv_);
    RedisConfig cfg = Config("standard", {srv_->address()});
    // Init replaces the provider used by the free functions. The provider is built from a copy of
    // the configuration, so cfg may go out of scope afterwards.
    ASSERT_FALSE(Init("distributed", &cfg));
  }
  std::unique_ptr<ServerProcess> srv_;
};

TEST_F(StandardLock, SetIfAbsentWithExpiryReleasedOnlyByItsHolder) {
  LockOption a = Option("holder-a", 1s, 10s), b = Option("holder-b", 100ms, 10s);
  ASSERT_FALSE(Lock("res", a));
  EXPECT_EQ(Get(*srv_, "res"), "holder-a");
  auto ttl = Direct(*srv_)->Do({"PTTL", "res"});
  ASSERT_TRUE(ttl);
  // PTTL answers in milliseconds. With a 10 s expiry the value cannot exceed 10000, and the lower
  // bound allows one second between the Lock and this query.
  EXPECT_GT(ttl->integer, 9000);
  EXPECT_LE(ttl->integer, 10000);

  // The key lives for 10 s and b waits at most 100 ms, so b must give up while a still holds it.
  Err err = Lock("res", b);
  EXPECT_EQ(err.Message(), "[lock] waiting limit exceeded");
  // The stored value is "holder-a", so b's release must fail and leave the key in place, as the
  // next check shows.
  EXPECT_EQ(Unlock("res", b).Message(), "[unlock] holding limit exceeded");
  EXPECT_EQ(Get(*srv_, "res"), "holder-a");

  ASSERT_FALSE(Unlock("res", a));
  EXPECT_EQ(Get(*srv_, "res"), "<nil>");
  EXPECT_FALSE(Lock("res", b));
  EXPECT_FALSE(Unlock("res", b));
}

TEST_F(StandardLock, WaiterGetsTheLockOnceReleased) {
  LockOption a = Option("a", 1s, 10s), b = Option("b", 10s, 10s);
  ASSERT_FALSE(Lock("res", a));
  auto waiter = std::async(std::launch::async, [&] { return Lock("res", b); });
  // a's key has nearly 10 s to live, so when the waiter gets the lock it is because of the Unlock
  // and not the expiry.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(Unlock("res", a));
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(Get(*srv_, "res"), "b");
}

TEST_F(StandardLock, KeyThatExpiredWhileHeld) {
  LockOption a = Option("a", 1s, 20ms);
  ASSERT_FALSE(Lock("res", a));
  while (Get(*srv_, "res") != "<nil>") std::this_thread::yield();  // the server expires it
  // Once the key is gone the holder can no longer prove its hold, so its own Unlock gets the same
  // error as a stranger's would.
  EXPECT_EQ(Unlock("res", a).Message(), "[unlock] holding limit exceeded");
}

// Lock needs all three settings, while releasing is checked here only for the option and the
// identifier. An empty unlock_err means that Unlock is not called for that case.
TEST_F(StandardLock, OptionChecks) {
  struct Case {
    const char* name;
    std::optional<LockOption> option;
    std::string lock_err, unlock_err;
  };
  const Case cases[] = {
      {"no option", std::nullopt, "LockOption not set", "LockOption not set"},
      {"no identifier", Option("", 1s, 1s), "locker identifier not set", "locker identifier not set"},
      {"no waiting time", Option("a", 0s, 1s), "locker waiting not set", ""},
      {"no holding time", Option("a", 1s, 0s), "locker holding not set", ""},
  };
  for (const auto& c : cases) {
    const LockOption* opt = c.option ? &*c.option : nullptr;
    EXPECT_EQ(Lock("res", opt).Message(), c.lock_err) << c.name;
    if (!c.unlock_err.empty()) {
      EXPECT_EQ(Unlock("res", opt).Message(), c.unlock_err) << c.name;
    }
  }
  // Every Lock above was refused, and none of them may have set the key before its checks.
  EXPECT_EQ(Get(*srv_, "res"), "<nil>");
}

TEST_F(StandardLock, SurvivesARestartOfTheServer) {
  LockOption a = Option("a", 500ms, 10s);
  ASSERT_FALSE(Lock("res", a));
  srv_->Kill();
  Err err = Lock("other", a);
  // Only the start is compared, since the text after it may vary with how the connection failed.
  EXPECT_TRUE(err.Message().starts_with("[lock] waiting limit exceeded")) << err.Message();
  ASSERT_FALSE(srv_->Restart()) << srv_->Output();
  // Nothing persisted: the new server has no lock, and the old connections are replaced.
  EXPECT_FALSE(Lock("res", a));
  EXPECT_FALSE(Unlock("res", a));
}

// Runs three servers, so a lock needs two of them and one may be down.
class Redlock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> addrs;
    for (auto& s : srv_) {
      s = StartRedis();
      ASSERT_TRUE(s);
      addrs.push_back(s->address());
    }
    RedisConfig cfg = Config("redlock", addrs);
    ASSERT_FALSE(Init("distributed", &cfg));
  }
  // The value of `key` on each server that runs, "down" for the others.
  std::vector<std::string> Values(std::string_view key) {
    std::vector<std::string> v;
    // Asks only servers that run; querying a stopped one would give an error text that differs
    // from case to case.
    for (auto& s : srv_) v.push_back(s->running() ? Get(*s, key) : "down");
    return v;
  }
  std::unique_ptr<ServerProcess> srv_[3];
};

TEST_F(Redlock, GrantedWithAllUpAndWithOneDownRefusedWithTwoDown) {
  LockOption a = Option("a", 300ms, 10s);
  using V = std::vector<std::string>;

  ASSERT_FALSE(Lock("res", a));
  EXPECT_EQ(Values("res"), (V{"a", "a", "a"}));
  ASSERT_FALSE(Unlock("res", a));
  EXPECT_EQ(Values("res"), (V{"<nil>", "<nil>", "<nil>"}));

  srv_[1]->Kill();
  // Two of three servers still make a majority. The release below needs two as well, and has
  // exactly that many.
  ASSERT_FALSE(Lock("res", a));
  EXPECT_EQ(Values("res"), (V{"a", "down", "a"}));
  ASSERT_FALSE(Unlock("res", a));
  EXPECT_EQ(Values("res"), (V{"<nil>", "down", "<nil>"}));

  // One server is left, which can never make two, so Lock keeps trying until its 300 ms are used
  // up.
  srv_[2]->Kill();
  Err err = Lock("res", a);
  // The live server may miss the last attempt's short time share on a loaded machine.
  EXPECT_THAT(err.Message(), ::testing::MatchesRegex(
                                 R"(\[lock\] waiting limit exceeded, err=lock taken on [01] of 3 servers, 2 needed.*)"));
  EXPECT_EQ(Values("res"), (V{"<nil>", "down", "down"})) << "a refused lock is released where it was set";
}

TEST_F(Redlock, HeldLockIsRefusedToOthersAndReleasedOnlyByItsHolder) {
  LockOption a = Option("a", 300ms, 10s), b = Option("b", 200ms, 10s);
  ASSERT_FALSE(Lock("res", a));
  Err err = Lock("res", b);
  // Each server answers that the key exists. That is a refusal and not a failed request, so the
  // count is 0 of 3.
  EXPECT_TRUE(err.Message().starts_with("[lock] waiting limit exceeded, err=lock taken on 0 of 3 servers"))
      << err.Message();
  // The release script compares values on each server and deletes nothing for b, so no server
  // counts as released.
  err = Unlock("res", b);
  EXPECT_TRUE(
      err.Message().starts_with("[unlock] unlock limit exceeded (3s), err=released on 0 of 3 servers"))
      << err.Message();
  EXPECT_EQ(Values("res"), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_FALSE(Unlock("res", a));
}

TEST(RedlockInit, ServerDownAtStart) {
  auto up = StartRedis();
  ASSERT_TRUE(up);
  const testing::ClosedPort closed;
  const std::string down = closed.address();
  RedisConfig cfg = Config("redlock", {up->address(), down});
  // Locking tolerates a server that is down, but Init does not: it connects to each in turn and
  // names the one that failed.
  Err err = Init("distributed", &cfg);
  EXPECT_TRUE(
      err.Message().starts_with("init redlocker failed: fail to ping redis server (" + down + "), err="))
      << err.Message();
}

}  // namespace
}  // namespace zerra::locker
