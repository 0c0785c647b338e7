// A started controller over the mongo stand-in with one root network and `count`
// nodes in it, each with a fake stream, for the benchmarks of changes sent to many
// nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controller/server/server.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"

namespace zerra::bench {

struct ConnectedNodes {
  testing::CoreFixture core;
  std::shared_ptr<server::ZERRAServer> srv;
  std::string networkID;
  std::vector<std::string> ids;  // "node-0", "node-1", ...
  std::vector<std::shared_ptr<testing::FakeNodeStream>> streams;

  // Starts with the loaded service "alpha"; answers why it could not.
  Err Start(int count) {
    core.AddService("alpha", nullptr);
    auto started = core.Start();
    if (!started) return started.error();
    srv = *started;
    auto network = srv->CreateNetwork("root", "", {}, "", std::nullopt, true);
    if (!network) return network.error();
    networkID = (*network)->ID;
    for (int i = 0; i < count; ++i) {
      structs::Node node{
          .ID = "node-" + std::to_string(i), .NetworkID = networkID, .ServiceNode = structs::ServiceNode{}};
      srv->nodes.Set(node.ID, std::make_shared<const structs::Node>(node));
      ids.push_back(node.ID);
      streams.push_back(testing::FakeNodeStream::Connect(*srv, node.ID, core.clock));
    }
    return {};
  }
};

}  // namespace zerra::bench
