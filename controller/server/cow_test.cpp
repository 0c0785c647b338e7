// Copy-on-write publishing under many lock-free readers: writers change copies
// under the named locks and publish them only while the record still exists, so
// readers always see whole records and deleted records stay deleted. Meant for the
// thread sanitizer as much as for its own checks.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "controller/server/server.h"
#include "modules/locker/locker.h"

namespace zerra::server {
namespace {

constexpr int kNodes = 64;
constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kWritesPerWriter = 2000;

std::string NodeID(int i) {
  return "node-" + std::to_string(i);
}

// Every published version keeps Name and Description in step, and its services
// table holds one entry per change so far.
bool Whole(const structs::Node& n) {
  return n.Name == "v" + n.Description && n.Services.size() == std::stoul(n.Description) + 1;
}

TEST(CopyOnWrite, WritersPublishCopiesReadersSeeWholeRecordsDeletionsStay) {
  ASSERT_FALSE(locker::Init("standalone"));
  ZERRAServer srv(std::make_shared<const config::Conf>(), Options{});
  for (int i = 0; i < kNodes; ++i) {
    structs::Node n;
    n.ID = NodeID(i);
    n.Description = "0";
    n.Name = "v0";
    n.Services["s0"] = {};
    srv.nodes.Set(NodeID(i), std::make_shared<const structs::Node>(std::move(n)));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::mutex deletedMu;
  std::set<std::string> deleted;
  std::atomic<int> published{0}, refused{0};

  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!stop) {
        if (auto n = srv.nodes.Get(NodeID(rng() % kNodes)); n && !Whole(**n)) torn++;
        auto roots = srv.Roots();  // held while it is read
        for (const auto& id : *roots)
          if (id.empty()) torn++;
      }
    });

  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      for (int i = 0; i < kWritesPerWriter; ++i) {
        const std::string id = NodeID(rng() % kNodes);
        if (i % 50 == 0) {
          auto topo = srv.ScopedLock("topology");
          ASSERT_TRUE(topo);
          auto roots = std::make_shared<std::vector<std::string>>(*srv.Roots());
          roots->push_back(id);
          srv.roots.store(std::move(roots));
        }
        auto guard = srv.ScopedLock(id);
        ASSERT_TRUE(guard);
        auto current = srv.nodes.Get(id);  // read again under the lock
        if (!current) continue;
        if (rng() % 200 == 0) {
          srv.nodes.Remove(id);
          std::lock_guard g(deletedMu);
          deleted.insert(id);
          continue;
        }
        auto copy = std::make_shared<structs::Node>(**current);
        const int next = std::stoi(copy->Description) + 1;
        copy->Services["s" + std::to_string(next)] = {};
        copy->Description = std::to_string(next);
        copy->Name = "v" + copy->Description;
        srv.nodes.SetIfPresent(id, std::move(copy)) ? published++ : refused++;
      }
    });
  writers.clear();
  stop = true;
  readers.clear();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(refused.load(), 0);  // every writer re-read under the lock
  EXPECT_GT(published.load(), 0);
  EXPECT_EQ(srv.Roots()->size(), static_cast<size_t>(kWriters * (kWritesPerWriter / 50)));
  for (const auto& id : deleted) EXPECT_FALSE(srv.nodes.Has(id)) << id;
  EXPECT_EQ(srv.nodes.Count() + deleted.size(), static_cast<size_t>(kNodes));
}

// A writer that did not re-read under the lock: its publish must not bring back a
// record deleted in the meantime.
TEST(CopyOnWrite, APublishAfterADeletionDoesNotRevive) {
  ZERRAServer srv(std::make_shared<const config::Conf>(), Options{});
  auto n = std::make_shared<const structs::Node>(structs::Node{.ID = "x"});
  srv.nodes.Set("x", n);
  auto held = *srv.nodes.Get("x");
  srv.nodes.Remove("x");
  auto copy = std::make_shared<structs::Node>(*held);
  copy->Description = "changed";
  EXPECT_FALSE(srv.nodes.SetIfPresent("x", std::move(copy)));
  EXPECT_FALSE(srv.nodes.Has("x"));
  EXPECT_EQ(held->Description, "");  // a held snapshot never changes
}

TEST(ServerTasks, TheDestructorStopsAndJoinsTasksAndThePool) {
  std::atomic<int> ran{0};
  std::atomic<bool> stopped{false};
  {
    ZERRAServer srv(std::make_shared<const config::Conf>(), Options{.TaskPoolSize = 2});
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(srv.taskPool().Submit([&] { ran++; }));
    srv.StartTask([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait(lk, stop, [] { return false; });
      stopped = true;
    });
  }
  EXPECT_EQ(ran.load(), 50);  // queued work ran before the pool stopped
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace zerra::server
