// Counts over the subtree of a network: nodes, links and groups; nodes by state and
// type; nodes by service state. Computed afresh from the published records on every
// call, without named locks: a record is never changed in place, so one busy node
// cannot hold up a count, and counts taken during a change may mix before and after.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "modules/errors/errors.h"

namespace zerra::server {

namespace {

using IDSet = std::unordered_set<std::string_view>;

// The links with an end among `inside`, from the pair index: a link inside is met
// under both its ends, one leaving the set once.
int64_t linksByPairs(const utils::NestedCMap<std::string>& linkPairs, const IDSet& inside) {
  int64_t inner = 0, outer = 0;
  for (std::string_view id : inside)
    if (auto peers = linkPairs.Get(std::string(id)))
      (*peers)->ForEach(
          [&](const std::string& peer, const std::string&) { ++(inside.contains(peer) ? inner : outer); });
  return inner / 2 + outer;
}

// The same count from one pass over the link records, each of which the pair index
// holds under both its ends. Each node's peer map costs a few cache misses, so a
// subtree with many nodes for the fleet's links is counted faster this way.
int64_t linksByRecords(const RecordMap<structs::Link>& links, const IDSet& inside) {
  int64_t n = 0;
  links.ForEach([&](const std::string&, const std::shared_ptr<const structs::Link>& l) {
    if (inside.contains(l->NodePair[0].NodeID) || inside.contains(l->NodePair[1].NodeID)) ++n;
  });
  return n;
}

}  // namespace

Result<NetworkStats> ZERRAServer::GetStatsOfNetwork(const std::string& networkID) const {
  if (!getNetworkByID(networkID)) return Fail(networkNotFound(networkID));
  const auto nodes = getAllNodesInNetwork(networkID);
  // Views into the records `nodes` keeps alive: no copies of 10k ids per call.
  IDSet inside;
  inside.reserve(nodes.size());
  for (const auto& n : nodes) inside.insert(n->ID);

  const int64_t linkCount =
      inside.size() * 8 >= links.Count() ? linksByRecords(links, inside) : linksByPairs(linkPairs, inside);

  // The groups, of any service and any network, that hold a node of the subtree.
  int64_t groups = 0;
  nodeGroups.ForEach([&](const std::string&, const std::shared_ptr<const structs::NodeGroup>& g) {
    if (std::any_of(g->Nodes.begin(), g->Nodes.end(),
                    [&](const std::string& m) { return inside.contains(m); }))
      ++groups;
  });
  return NetworkStats{.nodes = static_cast<int64_t>(nodes.size()), .links = linkCount, .groups = groups};
}

Result<NodeStats> ZERRAServer::GetNodeStatsUnderNetwork(const std::string& networkID) const {
  if (!getNetworkByID(networkID)) return Fail(networkNotFound(networkID));
  NodeStats out;
  for (auto state : {commonapi::NodeStateUnregistered, commonapi::NodeStateOffline,
                     commonapi::NodeStateOnline, commonapi::NodeStateMaintenance})
    out.states[state] = 0;
  for (std::string_view type : commonapi::NodeTypes) out.types[std::string(type)] = 0;
  for (const auto& n : getAllNodesInNetwork(networkID)) {
    ++out.states[n->ServiceNode ? n->ServiceNode->State : commonapi::NodeStateUnregistered];
    ++out.types[n->Type];
  }
  return out;
}

Result<ServiceStats> ZERRAServer::GetServiceStatsUnderNetwork(const std::string& networkID,
                                                              const std::set<std::string>& services) const {
  if (!getNetworkByID(networkID)) return Fail(networkNotFound(networkID));
  ServiceStats out;
  if (services.empty()) {
    ServiceMap.ForEach([&](const std::string& name, const auto&) { out[name]; });
  } else {
    for (const std::string& name : services) {
      if (!ServiceMap.Has(name))
        return Fail(common::NewError("shared.service.not_found", errors::WithMeta("service", name)));
      out[name];
    }
  }
  for (const auto& n : getAllNodesInNetwork(networkID))
    for (const auto& [name, placed] : n->Services)
      if (auto it = out.find(name); it != out.end()) ++it->second[placed.State];
  return out;
}

}  // namespace zerra::server
