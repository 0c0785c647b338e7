// The converters against concurrent holders of node locks and publishers of
// node records: records are snapshots, so neither changes an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/cmap.h"
#include "controller/api/grpc/management.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/log_env.h"

namespace zerra::grpcapi {
namespace {

using zerra::testing::FakeBackend;
using NodePtr = managementServer::NodePtr;
using NodeMap = managementServer::NodeMap;

// This initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest owns the registered object, so nothing here may delete it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// GoogleTest builds a new fixture for each test, so locks and recorded calls don't carry over.
// backend_ must stay declared above srv_, whose initialiser reads it.
class Converters : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  managementServer srv_{backend_};
};

// Records are snapshots: a node whose named lock someone holds is answered whole,
// without waiting for it and without taking it.
TEST_F(Converters, HeldNodeLockChangesNothing) {
  structs::Node node{.ID = "n1", .Name = "one", .Type = "router"};
  node.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline};
  node.Services["svc"] = {.Config = "c: 1", .Meta = "m"};
  const NodeMap nodes = {{"n1", std::make_shared<const structs::Node>(std::move(node))}};
  // An ASSERT in the lambda returns only from the lambda, so the Held check after the join is what
  // stops the test if locking failed.
  std::thread holder([&] { ASSERT_TRUE(backend_->Lock("n1")); });
  holder.join();
  ASSERT_TRUE(backend_->Held("n1"));
  // Drops the Lock call made by the setup above; otherwise the last loop would count it against
  // the converters.
  backend_->ClearCalls();

  const auto list = srv_.nodesToProtoNodes(nodes, {});
  ASSERT_EQ(list.nodes_size(), 1);
  EXPECT_EQ(list.nodes(0).service_node().services_size(), 1);
  EXPECT_EQ(list.nodes(0).service_node().services(0).config(), "c: 1");
  EXPECT_EQ(managementServer::nodeToProtoNodeInfo(*nodes.at("n1")).meta().at("svc"), "m");
  const auto display = managementServer::networkToDisplayNetwork({}, {{"", {"n1"}}}, nodes, {}, {});
  ASSERT_EQ(display.nodes_size(), 1);
  EXPECT_EQ(display.nodes(0).service_node().services_size(), 1);
  for (const std::string& call : backend_->Calls()) EXPECT_FALSE(call.starts_with("Lock")) << call;
}

// List conversions on 4 threads while 2 others publish new versions of the same
// nodes: every converted node shows one version throughout.
TEST_F(Converters, ConcurrentPublishingShowsOneVersionPerNode) {
  constexpr int kNodes = 1000, kReaders = 4, kRounds = 5;
  // One version writes the same tag into six fields, so a node converted from two versions would
  // show, say, "v1" beside "v3".
  auto version = [](int i, int v) {
    const std::string tag = "v" + std::to_string(v), id = "n" + std::to_string(i);
    structs::Node n{.ID = id, .Name = id, .Type = "server", .Description = tag};
    n.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline, .Message = tag};
    n.Services["svc"] = {.Message = tag, .Config = tag, .Meta = tag, .ConfigOps = {{.ID = tag}}};
    return std::make_shared<const structs::Node>(std::move(n));
  };
  // Every id gets version 0 before a thread starts, so each snapshot holds all 1000 nodes.
  ConcurrentMap<std::string, NodePtr> published;
  for (int i = 0; i < kNodes; ++i) published.Set("n" + std::to_string(i), version(i, 0));

  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      // Writer 0 publishes versions 1, 3, 5 and writer 1 publishes 2, 4, 6, so no tag is shared.
      for (int v = 1 + w; !stop.load(); v += 2)
        for (int i = 0; i < kNodes && !stop.load(); ++i)
          published.Set("n" + std::to_string(i), version(i, v));
    });
  std::atomic<int> mismatches{0}, seen{0};
  {
    // Leaving this scope joins the readers while the writers still run, so all the reading
    // overlaps with publishing.
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          NodeMap nodes;
          for (auto& [id, n] : published.Items()) nodes.emplace(id, std::move(n));
          const pb::Node::List converted = srv_.nodesToProtoNodes(nodes, {});
          for (const pb::Node& n : converted.nodes()) {
            const auto& svc = n.service_node().services(0);
            const std::string& tag = n.description();
            if (n.service_node().message() != tag || svc.message() != tag || svc.config() != tag ||
                svc.meta() != tag || svc.config_ops(0).id() != tag)
              ++mismatches;
            ++seen;
          }
          std::vector<NodePtr> list;
          for (const auto& [id, n] : nodes) list.push_back(n);
          const pb::Node::Infos infos = managementServer::nodesToProtoNodeInfos(list);
          for (const pb::Node::Info& info : infos.nodes())
            if (info.meta().at("svc") != info.message()) ++mismatches;
        }
      });
  }
  // The flag must be set before clear(), which joins the writers: their loops end only on this
  // flag.
  stop = true;
  writers.clear();
  // 1000 nodes, 4 readers and 5 rounds give 20000. Without this count, empty conversions would
  // pass with zero mismatches.
  EXPECT_EQ(seen.load(), kNodes * kReaders * kRounds);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zerra::grpcapi
