// Record-to-message converters on 1,000 and 10,000 nodes.
//
// Each node has a location, four interfaces and three services with two
// configuration operations each; half of the nodes are in a node group of one of
// their services; 2,000 links. The nodes are spread over 100 display networks,
// one in ten of them shown at the top level.
//
// Each benchmark converts one answer per iteration and then copies the finished
// message with CopyFrom, the floor for making a message of that size. Counters:
// answer_us and node_ns (the conversion), copy_us (the CopyFrom), ratio
// (conversion / copy) and answer_kb (the answer's encoded size).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/api/grpc/management.h"
#include "testing/fixture/fake_backend.h"

namespace zerra::grpcapi {
namespace {

using SteadyClock = std::chrono::steady_clock;
using NodeMap = managementServer::NodeMap;

// MakeFleet uses kNetworks for the number of node groups too, so node i belongs to network i % 100
// and, if i is even, to group i % 100.
constexpr int kLinks = 2000, kNetworks = 100;

// The core's answers without the fake's call log, which would dominate.
class Core : public zerra::testing::FakeBackend {
 public:
  // Filled once by MakeFleet and handed out by value, so a converter that asks for it pays for
  // copying the maps inside its timed section.
  server::NodeGroupsOfNodes batch;
  server::NodeGroupsOfNodes GetNodeGroupIDsAndConfigsUnderNodeBatch(const NodeMap&) override { return batch; }
  commonapi::EnrollmentState NodeEnrollmentState(const structs::Node& node) override {
    return node.EnrollmentState;
  }
};

// The map and the list hold the same nodes, because the converters take different containers.
struct Fleet {
  NodeMap nodes;
  std::vector<managementServer::NodePtr> list;
  std::vector<structs::LinkDisplay> links;
  managementServer::NetworkMap networks;
  std::map<std::string, std::vector<std::string>> shown;  // display network -> node ids
  std::shared_ptr<Core> core = std::make_shared<Core>();
};

// Everything follows from i, so each run converts the same data.
std::shared_ptr<const structs::Node> MakeNode(int i) {
  const std::string id = "node-" + std::to_string(i);
  // The multiplier scatters the names out of id order while keeping them distinct below 100003
  // nodes: node-13 gives 102947 % 100003, hence "name-2944".
  structs::Node n{.ID = id, .Name = "name-" + std::to_string(i * 7919 % 100003), .Type = "server"};
  n.Description = "node " + id;
  n.NetworkID = "net-" + std::to_string(i % kNetworks);
  n.Location = structs::Location{.Description = "rack",
                                 .Tier = "rack",
                                 .Address = "street 1",
                                 .Coordinates = structs::Coordinates{.Latitude = 52.5, .Longitude = 13.4}};
  structs::Info info;
  for (int k = 0; k < 4; ++k)
    info.Interfaces["eth" + std::to_string(k)] = {.Ip = "10." + std::to_string(k) + ".0.1", .Tags = {"data"}};
  info.DeviceParam = structs::DeviceParam{.CpuCore = 16, .Memory = 1 << 30, .Disk = 1 << 30};
  n.TopoInfo = info;
  n.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline, .Message = "online"};
  for (const char* svc : {"dns", "dhcp", "fw"})
    n.Services[svc] = {
        .State = commonapi::ServiceStateRunning,
        .Message = "running",
        .Config = "listen: 0.0.0.0\nport: 53\n",
        .Meta = R"({"version":"1.2.3"})",
        .ConfigOps = {{.ID = "op-1", .ConfigParam = "a: 1"}, {.ID = "op-2", .ConfigParam = "b: 2"}}};
  return std::make_shared<const structs::Node>(std::move(n));
}

// Needs a count above zero, since the link ends are taken modulo it. Networks and groups come
// first because the node loop picks its group by index.
Fleet MakeFleet(int count) {
  Fleet f;
  std::vector<std::shared_ptr<const structs::NodeGroup>> groups;
  for (int g = 0; g < kNetworks; ++g) {
    const std::string net = "net-" + std::to_string(g);
    f.networks[net] = std::make_shared<const structs::Network>(
        structs::Network{.ID = net,
                         .Name = "network " + std::to_string(g),
                         .ParentID = "root",
                         .Location = structs::Location{.Tier = "campus", .Address = "campus road"}});
    // Nodes share these group records by pointer: with 1,000 nodes, group-42 serves the ten nodes
    // 42, 142, up to 942.
    groups.push_back(std::make_shared<const structs::NodeGroup>(
        structs::NodeGroup{.ID = "group-" + std::to_string(g),
                           .Service = "dns",
                           .Config = "zone: example\n",
                           .ConfigOps = {{.ID = "gop-1", .ConfigParam = "z: 1"}}}));
  }
  for (int i = 0; i < count; ++i) {
    auto node = MakeNode(i);
    f.nodes[node->ID] = node;
    f.list.push_back(node);
    // The empty key stands for the top level. Node-20 goes there and node-23 under net-23, so
    // networks whose number is a multiple of ten get no entry in the map.
    f.shown[i % 10 == 0 ? "" : node->NetworkID].push_back(node->ID);
    // The subscript creates an entry for odd nodes too, which leaves them with an empty group map
    // but no entry in configs.
    auto& groupsOfNode = f.core->batch.groups[node->ID];
    if (i % 2 == 0) {
      groupsOfNode["dns"] = groups[i % kNetworks];
      f.core->batch.configs[node->ID] = groups[i % kNetworks]->Config;
    }
  }
  for (int l = 0; l < kLinks; ++l) {
    // The two strides spread the ends over the fleet: with 1,000 nodes, link 100 runs from node
    // 100 to node 701. For an even count no link joins a node to itself.
    const int from = l * 31 % count, to = (l * 17 + 1) % count;
    // 7 shares no factor with 2,000, so each id occurs once but out of order: l = 300 gives
    // link-100.
    f.links.push_back({.ID = "link-" + std::to_string(l * 7 % kLinks),
                       .FromID = "node-" + std::to_string(from),
                       .FromName = "name-" + std::to_string(from),
                       .FromNode = true,
                       .FromInterface = "eth0",
                       .ToID = "node-" + std::to_string(to),
                       .ToName = "name-" + std::to_string(to),
                       .ToNode = true,
                       .ToInterface = "eth1",
                       .Bandwidth = 10000});
  }
  return f;
}

// Builds a fleet on the first request for its size and keeps it, as the library may call a
// benchmark function several times. Benchmarks of one size share the fleet, so a conversion must
// leave it unchanged. Map references stay valid when another size is added. The look-up takes no
// lock and relies on single-threaded benchmarks.
Fleet& FleetOf(int count) {
  static std::map<int, Fleet> fleets;
  auto it = fleets.find(count);
  if (it == fleets.end()) it = fleets.emplace(count, MakeFleet(count)).first;
  return it->second;
}

template <class Convert>
void Run(benchmark::State& state, Convert convert) {
  Fleet& f = FleetOf(static_cast<int>(state.range(0)));
  managementServer srv(f.core);
  double convertUs = 0, copyUs = 0;
  size_t bytes = 0;
  // The library's own time per iteration also covers the copy, the size calculation and freeing
  // both messages; the counters separate the conversion from these.
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    auto answer = convert(srv, f);
    const auto t1 = SteadyClock::now();
    // A new message each time, so CopyFrom has to allocate everything, as the conversion does, and
    // cannot reuse memory from the previous iteration.
    decltype(answer) copy;
    copy.CopyFrom(answer);
    const auto t2 = SteadyClock::now();
    benchmark::DoNotOptimize(copy);
    convertUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
    copyUs += std::chrono::duration<double, std::micro>(t2 - t1).count();
    bytes = answer.ByteSizeLong();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["answer_us"] = convertUs / n;
  // Total microseconds become nanoseconds per iteration and node: 3,000 us over 10 iterations on
  // 1,000 nodes is 300 ns.
  state.counters["node_ns"] = convertUs * 1000 / n / static_cast<double>(f.nodes.size());
  state.counters["copy_us"] = copyUs / n;
  state.counters["ratio"] = copyUs > 0 ? convertUs / copyUs : 0;
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024;
}

void BM_NodeInfos(benchmark::State& state) {
  Run(state, [](managementServer&, Fleet& f) { return managementServer::nodesToProtoNodeInfos(f.list); });
}

// Called on the instance, which was built over the fleet's core with its prepared group batch.
void BM_Nodes(benchmark::State& state) {
  Run(state, [](managementServer& srv, Fleet& f) { return srv.nodesToProtoNodes(f.nodes, f.links); });
}

void BM_DisplayNetwork(benchmark::State& state) {
  Run(state, [](managementServer&, Fleet& f) {
    // The two names match the location tiers the fleet gives its networks ("campus") and its nodes
    // ("rack").
    return managementServer::networkToDisplayNetwork(f.networks, f.shown, f.nodes, f.links,
                                                     {"campus", "rack"});
  });
}

BENCHMARK(BM_NodeInfos)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nodes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayNetwork)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerra::grpcapi

BENCHMARK_MAIN();
