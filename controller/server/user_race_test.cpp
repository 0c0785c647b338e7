// The item checks while other threads publish, move and delete networks and nodes:
// every answer matches a state the tree was in, and every walk ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/item_types.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"
#include "modules/locker/locker.h"

namespace zerra::server {
namespace {

constexpr int kReaders = 8;
constexpr int kChecksPerReader = 3000;

std::shared_ptr<const structs::Network> Net(const std::string& id, const std::string& parent) {
  return std::make_shared<const structs::Network>(structs::Network{.ID = id, .ParentID = parent});
}
std::shared_ptr<const structs::Node> NodeIn(const std::string& id, const std::string& network) {
  structs::Node n;
  n.ID = id;
  n.NetworkID = network;
  return std::make_shared<const structs::Node>(std::move(n));
}

TEST(RightsRace, ChecksWhileTheTreeChanges) {
  ASSERT_FALSE(locker::Init("standalone"));
  auto conf = std::make_shared<config::Conf>();
  conf->Network.MaxTreeDepth = 100;
  ZERRAServer srv(conf, Options{});
  // R -> A -> B -> C and root Q; X and Y each other's parent. n moves between C
  // and A, B between A and R: n stays below R and never below Q. d comes and goes.
  for (auto [id, parent] :
       {std::pair{"R", ""}, {"Q", ""}, {"A", "R"}, {"B", "A"}, {"C", "B"}, {"X", "Y"}, {"Y", "X"}})
    srv.networks.Set(id, Net(id, parent));
  srv.nodes.Set("n", NodeIn("n", "C"));
  srv.nodes.Set("d", NodeIn("d", "C"));
  srv.nodes.Set("nX", NodeIn("nX", "X"));

  const structs::User onR{.Accesses = {{.Networks = {"R"}, .Operations = {"manage"}}}};
  const structs::User onQ{.Accesses = {{.Networks = {"Q"}, .Operations = {"manage"}}}};
  const std::vector<std::string> manage = {"manage"};
  const int node = common::ItemTypeNode;

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> writers;
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      srv.networks.Set("B", Net("B", i % 2 ? "R" : "A"));
      srv.nodes.Set("n", NodeIn("n", i % 2 ? "A" : "C"));
      srv.networks.Set("C", Net("C", "B"));  // a new record for the same network
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2)
        srv.nodes.Remove("d");
      else
        srv.nodes.Set("d", NodeIn("d", "C"));
    }
  });
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        for (int i = 0; i < kChecksPerReader; ++i) {
          if (srv.CanUserOperateItem(onR, node, "n", manage)) ++wrong;
          if (errors::CodeOf(srv.CanUserOperateItem(onQ, node, "n", manage)) !=
              "shared.auth.permission_denied")
            ++wrong;
          Err d = srv.CanUserOperateItem(onR, node, "d", manage);
          if (d && errors::CodeOf(d) != "zerra.node.not_found") ++wrong;
          if (errors::CodeOf(srv.CanUserOperateItem(onR, node, "nX", manage)) !=
              "shared.auth.permission_denied")
            ++wrong;
          if (srv.GetUserAuthedItems(onR, node, {"n", "nX", "n"}, manage) !=
              std::vector<std::string>{"n", "n"})
            ++wrong;
          if (!srv.GetUserAuthedItems(onQ, node, {"n", "nX"}, manage).empty()) ++wrong;
        }
      });
    }
  }
  stop = true;
  writers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zerra::server
