// Callers resolved on eight threads while rights change and the cache forgets in
// every way: no answer holds rights older than the last forgetting before its request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json.h"
#include "controller/server/caller_cache.h"
#include "controller/server/caller_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/iam/keys.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;

TEST(CallerRace, NoAnswerOlderThanTheLastForgetting) {
  testing::CoreFixture core;
  auto started = core.Start();
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<ZERRAServer> srv = *started;
  testing::FakeIAMClient& iam = *core.iam;

  const uuid::UUID x = uuid::New();
  const std::string xText = uuid::ToString(x);
  iam.AddAccount("x", xText);
  iam.SetVerifiedToken("tok", {.AccountID = xText, .Username = "x"});
  iam.SetAccountGroups(xText, {{.GroupName = "g", .Metadata = R"({"Type":2})"}});
  auto rightsAt = [&](int version) {
    iam.SetGroupAccesses("g",
                         {{.AccessName = "g-access", .Scope = std::to_string(version), .Operation = "view"}});
  };
  rightsAt(0);
  // A revoked token of X as the stream would push it (only its subject is read).
  const std::string xToken = testing::iam_standin::Base64URL(R"({"alg":"RS256"})") + "." +
                             testing::iam_standin::Base64URL(json::Marshal(json::Value{{"sub", xText}})) +
                             ".sig";

  constexpr int kVersions = 300;
  std::atomic<int> forgotten{0};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int before = forgotten.load();
        auto user = srv->GetCallerByToken(test::FakeCall::WithToken("tok"));
        ASSERT_TRUE(user) << user.error().Message();
        ASSERT_EQ(user->Accesses.size(), 1u);
        ASSERT_GE(std::stoi(user->Accesses[0].Networks.at(0)), before);
        EXPECT_EQ(user->Username, "x");
        answered.fetch_add(1);
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    rightsAt(v);
    switch (v % 4) {
      case 0:
        srv->Forget(x);
        break;
      case 1:
        srv->ForgetAll();
        break;
      case 2:
        iam.FireTokenEvent({.revoked = {xToken}});
        break;
      default:
        iam.FireTokenEvent({.cleared = true});
        break;
    }
    if (v % 10 == 0) core.clock.Advance(3s);
    forgotten.store(v);
    // Let the readers make requests around each change.
    const int target = answered.load() + 4;
    while (answered.load() < target && !::testing::Test::HasFailure()) std::this_thread::yield();
    if (v % 50 == 0) iam.ClearCalls();  // the fake records every call
  }
  done.store(true);
  readers.clear();
}

}  // namespace
}  // namespace zerra::server
