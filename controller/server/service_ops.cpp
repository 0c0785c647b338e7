// Driving a loaded service on its nodes: the lists of services, loading and
// unloading by node id, start, stop and reset on a scope, service operations with
// one answer per node, and the plug-in's metrics.
//
// Every command is queued on the node's stream and its result comes back later, so
// a slow stream delays only its own node and neither callers nor pool threads wait
// for nodes.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "common/error_handler.h"
#include "controller/server/plugin_call.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

constexpr char kControllerService[] = "zerra";

Err serviceNotFound(const std::string& service) {
  return common::NewError("shared.service.not_found", errors::WithMeta("service", service));
}
Err nodeNotFound(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id));
}

// The names among `names` that are loaded services, each once.
std::vector<std::string> loadedAmong(const ConcurrentMap<std::string, std::shared_ptr<const Service>>& loaded,
                                     const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (loaded.Get(name)) out.push_back(name);
  return out;
}

// The services the nodes carry, read from their published records: a reader needs
// no node lock, so a busy node still counts.
std::set<std::string> servicesOf(const std::vector<std::shared_ptr<const structs::Node>>& nodes) {
  std::set<std::string> names;
  for (const auto& node : nodes)
    for (const auto& [name, service] : node->Services) names.insert(name);
  return names;
}

// The ids of each network's direct nodes, the sub-networks walked breadth first
// when `withSubnetworks`; absent networks are skipped and each network is walked
// once, so loops in stored sub-network lists end.
std::vector<std::string> nodesOfNetworks(const ZERRAServer& srv, const std::vector<std::string>& networkIDs,
                                         bool withSubnetworks) {
  std::vector<std::string> out;
  std::vector<std::string> work = networkIDs;
  std::unordered_set<std::string> seen;
  for (size_t next = 0; next < work.size(); ++next) {
    if (withSubnetworks && !seen.insert(work[next]).second) continue;
    auto network = srv.getNetworkByID(work[next]);
    if (!network) continue;
    out.insert(out.end(), network->SubNodes.begin(), network->SubNodes.end());
    if (withSubnetworks) work.insert(work.end(), network->SubNetworks.begin(), network->SubNetworks.end());
  }
  return out;
}

// One command, with a text per node, queued on each node's stream without waiting
// for the sends. A failure is only logged: "failed to send <verb> command to node
// <id>, reason: <text>".
void sendToEach(ZERRAServer& srv, const std::string& serviceName, const std::string& command,
                const char* verb, std::vector<std::pair<std::string, std::string>> nodeParams) {
  for (auto& [nodeID, params] : nodeParams)
    srv.publishNotificationAsync(
        "", nodeID, serviceName, command, "", params, {}, [verb, id = nodeID](const Err& e) {
          if (e) log::R().Debugf("failed to send %s command to node %s, reason: %s", verb, id, e.Message());
        });
}

std::vector<std::pair<std::string, std::string>> withoutParams(const std::vector<std::string>& nodeIDs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(nodeIDs.size());
  for (const std::string& id : nodeIDs) out.emplace_back(id, "");
  return out;
}

// A command with only the service name to every node of the scope, a repeated one
// again; the scope's error is returned unchanged.
Err sendOnScope(ZERRAServer& srv, const std::string& serviceName, commonapi::ServiceScope scope,
                const std::vector<std::string>& scopeList, const std::string& command, const char* verb) {
  auto ids = srv.getNodeIDsInScope(scope, scopeList);
  if (!ids) return ids.error();
  sendToEach(srv, serviceName, command, verb, withoutParams(*ids));
  return {};
}

}  // namespace

std::vector<std::string> ZERRAServer::ListServices(bool includeZERRA) const {
  std::vector<std::string> out;
  if (includeZERRA) out.emplace_back(kControllerService);
  ServiceMap.ForEach([&](const std::string& name, const auto&) { out.push_back(name); });
  return out;
}

Result<std::vector<std::string>> ZERRAServer::GetServicesInNetwork(const std::string& networkID) const {
  if (!getNetworkByID(networkID))
    return Fail(common::NewError("zerra.network.not_found", errors::WithMeta("id", networkID)));
  return loadedAmong(ServiceMap, servicesOf(getAllNodesInNetwork(networkID)));
}

Result<std::vector<std::string>> ZERRAServer::GetServicesInNodeGroup(const std::string& nodeGroupID) const {
  auto group = getNodeGroupByID(nodeGroupID);
  if (!group) return Fail(common::NewError("shared.group.not_found", errors::WithMeta("id", nodeGroupID)));
  return loadedAmong(ServiceMap, servicesOf(getNodesByIDs(group->Nodes)));
}

Result<std::vector<std::string>> ZERRAServer::GetServicesInNode(const std::string& nodeID) {
  if (!getNodeByID(nodeID)) return Fail(nodeNotFound(nodeID));
  auto guard = ScopedLock(nodeID);  // its failure is "shared.system.internal" with the lock's text
  if (!guard) return Fail(guard.error());
  auto node = getNodeByID(nodeID);  // as it is under the lock
  if (!node) return Fail(nodeNotFound(nodeID));
  return loadedAmong(ServiceMap, servicesOf({node}));
}

Err ZERRAServer::withLockedNode(const std::string& nodeID,
                                const std::function<Err(std::shared_ptr<const structs::Node>&)>& change) {
  auto guard = ScopedLock(nodeID);
  if (!guard) return guard.error();
  auto node = getNodeByID(nodeID);
  if (!node) return nodeNotFound(nodeID);
  return change(node);
}

Err ZERRAServer::loadNodeService(const std::string& serviceName, const std::string& nodeID) {
  return withLockedNode(nodeID, [&](auto& node) { return loadNodeServiceLocked(serviceName, node); });
}

Err ZERRAServer::unloadNodeService(const std::string& serviceName, const std::string& nodeID) {
  return withLockedNode(nodeID, [&](auto& node) { return unloadNodeServiceLocked(serviceName, node); });
}

Result<StartTargets> ZERRAServer::resolveStartScope(const std::string& serviceName,
                                                    commonapi::ServiceScope scope,
                                                    const std::vector<std::string>& scopeList) const {
  StartTargets out;
  switch (scope) {
    case commonapi::ServiceScopeNetwork:
    case commonapi::ServiceScopeNetworkWithSubnetworks:
      out.nodeIDs = nodesOfNetworks(*this, scopeList, scope == commonapi::ServiceScopeNetworkWithSubnetworks);
      break;
    case commonapi::ServiceScopeNodeGroup:
      for (auto& group : GetNodeGroupsByIDs(scopeList)) {
        if (group->Service != serviceName) continue;
        out.nodeIDs.insert(out.nodeIDs.end(), group->Nodes.begin(), group->Nodes.end());
        out.groups.push_back(std::move(group));
      }
      return out;
    case commonapi::ServiceScopeNode:
      out.nodeIDs = scopeList;
      break;
    default:
      return Fail(common::NewError("shared.request.not_supported", errors::WithMeta("field", "scope"),
                                   errors::WithReason("scope not supported")));
  }
  out.groups = getNodeGroupsUnderNodes(serviceName, out.nodeIDs);
  return out;
}

Err ZERRAServer::StartService(const std::string& serviceName, commonapi::ServiceScope scope,
                              const std::vector<std::string>& scopeList) {
  auto targets = resolveStartScope(serviceName, scope, scopeList);
  if (!targets) return targets.error();

  // Each node once, in the order met, with its own text read under its lock.
  std::vector<std::pair<std::string, std::string>> texts;
  std::unordered_map<std::string, size_t> at;
  for (const auto& node : getNodesByIDs(targets->nodeIDs)) {
    if (at.contains(node->ID)) continue;
    auto guard = ScopedLock(node->ID);
    if (!guard) continue;
    std::string own;
    if (auto current = getNodeByID(node->ID)) {
      auto it = current->Services.find(serviceName);
      if (it != current->Services.end()) own = it->second.Config;
    }
    guard->Unlock();
    at.emplace(node->ID, texts.size());
    texts.emplace_back(node->ID, std::move(own));
  }

  // A group's configuration stands in where the node has none of its own.
  for (const auto& group : targets->groups) {
    if (group->Config.empty()) continue;
    for (const std::string& member : group->Nodes) {
      auto it = at.find(member);
      if (it != at.end() && texts[it->second].second.empty()) texts[it->second].second = group->Config;
    }
  }

  sendToEach(*this, serviceName, "START", "start", std::move(texts));
  return {};
}

Err ZERRAServer::StopService(const std::string& serviceName, commonapi::ServiceScope scope,
                             const std::vector<std::string>& scopeList) {
  return sendOnScope(*this, serviceName, scope, scopeList, "STOP", "stop");
}

Err ZERRAServer::ResetService(const std::string& serviceName, commonapi::ServiceScope scope,
                              const std::vector<std::string>& scopeList) {
  return sendOnScope(*this, serviceName, scope, scopeList, "RESET", "reset");
}

Result<capi::ReplyQueue> ZERRAServer::ApplyServiceOps(const std::string& serviceName,
                                                      commonapi::ServiceScope scope,
                                                      const std::vector<std::string>& scopeList,
                                                      const std::string& serviceOpCmd,
                                                      const std::string& serviceOpParams) {
  auto service = ServiceMap.Get(serviceName);
  if (!service) return Fail(serviceNotFound(serviceName));
  auto ids = getNodeIDsInScope(scope, scopeList);
  if (!ids) return Fail(ids.error());
  return publishForReplies(serviceName, "OPERATIONS", serviceOpCmd, serviceOpParams, {}, *ids,
                           (*service)->Timeout);
}

Result<std::map<std::string, std::string>> ZERRAServer::GetServiceMetrics(const std::string& serviceName,
                                                                          const std::string& networkID) {
  auto service = ServiceMap.Get(serviceName);
  // A plug-in is entered before its Init; until that succeeded it has no controller.
  if (!service || !(*service)->Controller) return Fail(serviceNotFound(serviceName));
  const auto controller = (*service)->Controller;
  std::map<std::string, std::string> metrics;
  if (Err e = callPlugin([&]() -> Err {
        auto got = controller->GetMetrics(networkID);
        if (!got) return got.error();
        // The management answer carries them as text fields, which the caller could not read.
        for (const auto& [key, value] : *got)
          if (!ValidUTF8(key) || !ValidUTF8(value)) return Err::New("metrics are not valid UTF-8");
        metrics = std::move(*got);
        return {};
      }))
    return Fail(common::NewError("shared.system.internal", errors::WithReason(e.Message())));
  return metrics;
}

}  // namespace zerra::server
