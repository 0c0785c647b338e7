// Two plug-ins' facades used from several threads at once, beside the controller's
// own caller resolutions, over the one IAM client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controller/server/caller_test_util.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "testing/fixture/core.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/iam/server.h"

namespace zerra::server {
namespace {

// Puts six threads on one IAM client: four use the facades of alpha and beta, two facade threads
// for each, and two resolve a caller from its access token. The facade threads keep changing the
// e-mail of the very account that is being resolved. Services, account and token are set up before
// the first thread starts, and failures are counted in an atomic that is read after the last join.
TEST(FacadeRace, FacadesBesideCallerResolution) {
  testing::CoreFixture core;
  auto standin = core.UseIamStandin();
  ASSERT_TRUE(standin) << standin.error().Message();
  testing::IamStandin& iam = **standin;
  for (const char* s : {"alpha", "beta"}) {
    iam.AddService({.name = s});
    core.AddService(s, std::make_shared<testing::IdlePlugin>());
  }
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  std::vector<std::shared_ptr<iam::Instance>> facades;
  for (const char* s : {"alpha", "beta"}) {
    auto f = serviceApiForService(s, *srv).GetIAM();
    ASSERT_TRUE(f) << f.error().Message();
    facades.push_back(*f);
  }
  auto id = iam.AddAccount({.username = "x", .services = {"zerra", "alpha", "beta"}});
  ASSERT_TRUE(id) << id.error().Message();
  // Makes the account an administrator of alpha but not of beta, so the two facades must answer
  // differently.
  ASSERT_FALSE((*srv)->IamServer->AccountJoinGroup("zerra", "alpha-admin", {*id}));
  auto tokens = iam.IssueTokens({.service = "zerra", .account_id = *id, .device_id = "dev-1"});
  ASSERT_TRUE(tokens) << tokens.error().Message();

  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      iam::Instance& f = *facades[t % 2];
      for (int i = 0; i < kRounds; ++i) {
        auto got = f.AccountGet(*id, "", "", "", "");
        // Threads 0 and 2 hold alpha's facade and expect the flag, 1 and 3 hold beta's and expect
        // none; an answer mixed up between facades counts as a failure.
        if (!got || !*got || (*got)->ServiceAdmin != (t % 2 == 0)) ++failures;
        if (f.AccountEmailUpdate(*id, "x" + std::to_string(t) + "@example.org", "", true)) ++failures;
        if (!f.AccountList("", "", "", "")) ++failures;
        (void)f.MfaEnforced();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i)
        if (!(*srv)->GetCallerByToken(test::FakeCall::WithToken(tokens->access_token))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zerra::server
