// Counts over the subtree of a network: nodes, links and groups; nodes by state and
// type; nodes by service state. Computed afresh from the published records on every
// call, without named locks: a record is never changed in place, so one busy node
// cannot hold up a count, and counts taken during a change may mix before and after.
#include <unordered_set>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/server/store_ops.h"
#include "modules/errors/errors.h"

namespace zerra::server {

Result<NetworkStats> ZERRAServer::GetStatsOfNetwork(const std::string& networkID) const {
  if (!getNetworkByID(networkID)) return Fail(networkNotFound(networkID));
  const auto nodes = getAllNodesInNetwork(networkID);
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n->ID);
  const std::unordered_set<std::string> inside(ids.begin(), ids.end());

  // A link inside the subtree sits in the pair index under both its ends.
  int64_t inner = 0, outer = 0;
  for (const std::string& id : inside)
    if (auto peers = linkPairs.Get(id))
      (*peers)->ForEach(
          [&](const std::string& peer, const std::string&) { ++(inside.contains(peer) ? inner : outer); });

  return NetworkStats{.nodes = static_cast<int64_t>(nodes.size()),
                      .links = inner / 2 + outer,
                      .groups = static_cast<int64_t>(getNodeGroupsUnderNodes("", ids).size())};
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
