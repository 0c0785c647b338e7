/*
 * Checks that locks of different services stay apart, both in the names ServiceLock builds and in
 * the locker behind them. Tests that take locks first initialise the locker in standalone mode and
 * release what they took. An Err is true when it holds an error, so ASSERT_FALSE and EXPECT_FALSE
 * around a call mean success.
 */
#include "common/service_lock.h"

#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zerra::common {
namespace {

using namespace std::chrono_literals;

TEST(ServiceLock, EachServiceHasANameSpaceOfItsOwn) {
  ASSERT_FALSE(locker::Init("standalone"));
  ServiceLock dns{"dns", 30s, 5s}, dhcp{"dhcp", 30s, 5s};
  EXPECT_EQ(dns.initKey("zone"), "service-dns-lock-zone");
  EXPECT_EQ(dhcp.initKey("zone"), "service-dhcp-lock-zone");
  // The times are no part of the name, so objects configured differently still share a service's
  // lock.
  EXPECT_EQ(dns.initKey("zone"), ServiceLock{"dns"}.initKey("zone"));

  ASSERT_FALSE(dns.Lock("zone", "req-1"));
  // The same key of another service is another lock: taken at once.
  auto other = std::async(std::launch::async, [&] { return dhcp.Lock("zone", "req-2"); });
  // Locking on another thread lets the test limit its wait instead of hanging in Lock.
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(other.get());
  EXPECT_FALSE(dhcp.Unlock("zone", "req-2"));
  EXPECT_FALSE(dns.Unlock("zone", "req-1"));
  // The second unlock fails, and its message shows the full name that was used.
  EXPECT_EQ(dns.Unlock("zone", "req-1").Message(), "locker [service-dns-lock-zone] not locked");
}

TEST(ServiceLock, NoTwoServicesShareALockName) {
  ASSERT_FALSE(locker::Init("standalone"));
  ServiceLock a{"a", 30s, 100ms}, aLockX{"a-lock-x", 30s, 100ms};
  // Unescaped, this would be "service-a-lock-x-lock-y", the very name service "a" gets for key
  // "x-lock-y".
  EXPECT_EQ(aLockX.initKey("y"), "service-a%2Dlock%2Dx-lock-y");
  ASSERT_FALSE(a.Lock("x-lock-y", "req-1"));
  EXPECT_FALSE(aLockX.Lock("y", "req-2")) << "another service's lock";
  EXPECT_FALSE(aLockX.Unlock("y", "req-2"));
  EXPECT_FALSE(a.Unlock("x-lock-y", "req-1"));

  // Pairs built to meet under a naive join or a naive escape.
  const std::pair<const char*, const char*> pairs[] = {
      {"a", "x-lock-y"},     {"a-lock-x", "y"},      {"a-lock-x-lock-y", ""}, {"a-lock%2Dx", "y"},
      {"a-lock%252Dx", "y"}, {"a-lock-lock-x", "y"}, {"a", "lock-x-lock-y"},  {"a-lock", "x-lock-y"},
      {"a%", "x"},           {"a%25", "x"},          {"", "a-lock-x"},        {"-lock-", "x"},
  };
  std::set<std::string> names;
  for (const auto& [service, key] : pairs) {
    // insert reports false for a name already in the set. Without escaping, "a-lock" with
    // "x-lock-y" would repeat the name of "a" with "lock-x-lock-y".
    EXPECT_TRUE(names.insert(ServiceLock{service}.initKey(key)).second) << service << " / " << key;
  }
}

TEST(ServiceLock, OptionCarriesTheConfiguredTimes) {
  ServiceLock l{"dns", 30s, 5s};
  auto opt = l.initLockOption("req-1");
  EXPECT_EQ(opt.identifier(), "req-1");
  EXPECT_EQ(opt.holding(), 30s);
  EXPECT_EQ(opt.waiting(), 5s);
}

// Goes through the base pointer, as a plug-in would, to show that the overrides are reached.
TEST(ServiceLock, IsThePluginBoundaryLock) {
  ASSERT_FALSE(locker::Init("standalone"));
  std::shared_ptr<capi::Lock> lock = std::make_shared<ServiceLock>("dns", 30s, 5s);
  ASSERT_FALSE(lock->Lock("records", "req-1"));
  EXPECT_FALSE(lock->Unlock("records", "req-1"));
  EXPECT_EQ(lock->Unlock("records", "req-1").Message(), "locker [service-dns-lock-records] not locked");
}

}  // namespace
}  // namespace zerra::common
