// Token look-ups on many threads while mints replace tokens and sweeps lower
// expired states: a text only ever finds the node it was minted for.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "controller/server/dispatch_test_util.h"
#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/log_env.h"

namespace zerra::server {
namespace {

using namespace std::chrono_literals;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

constexpr int kNodes = 8;
constexpr int kMints = 150;

TEST(EnrollTokensRace, LookUpsFindOnlyTheMintedNode) {
  testing::CoreFixture core;
  core.conf.ServiceNode.Enrollment.DefaultTokenTTL = 24h;
  std::vector<structs::Node> seeded;
  for (int i = 0; i < kNodes; ++i) seeded.push_back(test::MakeNode("n" + std::to_string(i)));
  ASSERT_FALSE(core.Seed(seeded));
  auto started = core.Start();
  ASSERT_TRUE(started) << started.error().Message();
  ZERRAServer& srv = **started;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> minted;  // text, node id
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, found{0};

  std::vector<std::jthread> minters, readers;
  for (int w = 0; w < 2; ++w)
    minters.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int k = 0; k < kMints; ++k) {
        const std::string id = "n" + std::to_string(rng() % kNodes);
        // Short lives, so the sweep has states to lower as the clock moves.
        auto t = srv.MintEnrollmentToken(id, std::chrono::seconds(1 + rng() % 3), "");
        if (!t) continue;
        std::lock_guard g(mu);
        minted.emplace_back(t->Token, id);
      }
    });
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (!done) {
        std::pair<std::string, std::string> pick;
        {
          std::lock_guard g(mu);
          if (minted.empty()) continue;
          pick = minted[rng() % minted.size()];
        }
        if (auto node = srv.findNodeByEnrollmentToken(pick.first)) {
          ++found;
          if (node->ID != pick.second) ++wrong;
        }
        (void)srv.ListEnrollmentTokens("", "");
      }
    });
  // The clock moves a second per ten mints, not per pass: a free-running clock
  // expired every token before a reader could find one.
  readers.emplace_back([&] {
    size_t paced = 0;
    while (!done) {
      size_t count = 0;
      {
        std::lock_guard g(mu);
        count = minted.size();
      }
      if (count >= paced + 10) {
        core.clock.Advance(1s);
        paced = count;
      }
      srv.sweepEnrollmentExpiry();
      std::this_thread::yield();
    }
  });
  minters.clear();  // joins
  done = true;
  readers.clear();
  test::WaitPoolIdle(srv);

  EXPECT_EQ(wrong, 0);
  EXPECT_GT(found, 0);
  // Once the writers are done every published record agrees with the store.
  auto coll = core.Collection<structs::Node>();
  ASSERT_TRUE(coll);
  for (int i = 0; i < kNodes; ++i) {
    const std::string id = "n" + std::to_string(i);
    auto node = srv.nodes.Get(id);
    ASSERT_TRUE(node);
    auto stored = (*coll)->FindRecord(R"({"id":")" + id + R"("})");
    ASSERT_TRUE(stored.record) << stored.err.Message();
    EXPECT_EQ(stored.record->EnrollmentToken, (*node)->EnrollmentToken) << id;
    EXPECT_EQ(stored.record->EnrollmentState, (*node)->EnrollmentState) << id;
  }
}

}  // namespace
}  // namespace zerra::server
