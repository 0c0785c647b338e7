// Placing services on nodes and taking them off, and the configuration a node uses
// for each service: its own, filled in from the node groups that hold it.
#include <algorithm>
#include <functional>
#include <set>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "modules/log/log.h"
#include "service-api/common/load_info.h"

namespace zerra::server {

namespace {

using Configs = std::map<std::string, std::string>;

using GroupPtr = std::shared_ptr<const structs::NodeGroup>;

bool ofService(const GroupPtr& g, const std::string& service) { return service.empty() || g->Service == service; }

Configs ownConfigs(const structs::Node& node) {
  Configs out;
  for (const auto& [name, s] : node.Services) out[name] = s.Config;
  return out;
}

// A group's non-empty configuration stands for its service where the node has
// none of its own.
void fillFromGroups(Configs& configs, const std::vector<std::shared_ptr<const structs::NodeGroup>>& groups) {
  for (const auto& g : groups) {
    if (g->Config.empty()) continue;
    std::string& text = configs[g->Service];
    if (text.empty()) text = g->Config;
  }
}

// Stores the node's whole services table; the store's failure becomes "shared.system.internal".
Err storeServices(const docdb::Collection<structs::Node>& coll, const structs::Node& node) {
  auto query = utils::JBuilder();
  query.Set("id", node.ID);
  auto update = utils::JBuilder();
  update.Set("services", node.Services);
  if (Err e = coll.UpdateRecord(query.Build(), update.Build()).err)
    return common::NewError("shared.system.internal", errors::WithReason(e.Message()));
  return {};
}

}  // namespace

std::vector<std::shared_ptr<const structs::NodeGroup>> ZERRAServer::getNodeGroupsUnderNode(
    const std::string& service, const std::string& nodeID) const {
  auto out = nodeGroups.GroupsOf(nodeID);
  std::erase_if(out, [&](const GroupPtr& g) { return !ofService(g, service); });
  return out;
}

std::vector<std::shared_ptr<const structs::NodeGroup>> ZERRAServer::getNodeGroupsUnderNodes(
    const std::string& service, const std::vector<std::string>& nodeIDs) const {
  std::vector<GroupPtr> out;
  std::set<std::string> taken;
  for (const std::string& id : std::set<std::string>(nodeIDs.begin(), nodeIDs.end()))
    for (GroupPtr& g : nodeGroups.GroupsOf(id))
      if (ofService(g, service) && taken.insert(g->ID).second) out.push_back(std::move(g));
  return out;
}

Result<Configs> ZERRAServer::getServiceConfigsUnderNode(const std::string& nodeID, bool needLock) {
  auto notFound = [&] {
    return Fail(common::NewError("zerra.node.not_found", errors::WithMeta("id", nodeID)));
  };
  auto node = nodes.Get(nodeID);
  if (!node) return notFound();
  if (!needLock) return ownConfigs(**node);
  auto guard = ScopedLock(nodeID);
  if (!guard) return Configs{};
  node = nodes.Get(nodeID);  // as it is under the lock
  if (!node) return notFound();
  return ownConfigs(**node);
}

Result<Configs> ZERRAServer::getNodeServiceConfigs(const std::string& nodeID, bool needLock) {
  auto configs = getServiceConfigsUnderNode(nodeID, needLock);
  if (!configs) return configs;
  fillFromGroups(*configs, getNodeGroupsUnderNode("", nodeID));
  return configs;
}

Err ZERRAServer::loadNodeServiceLocked(const std::string& serviceName,
                                       std::shared_ptr<const structs::Node>& node) {
  if (node->Services.contains(serviceName)) return {};
  auto coll = getNodeColl();
  if (!coll) return coll.error();
  auto service = ServiceMap.Get(serviceName);
  if (!service) return common::NewError("shared.service.not_found", errors::WithMeta("service", serviceName));

  // The node does not carry the service yet: only a group can configure it.
  Configs configs = ownConfigs(*node);
  fillFromGroups(configs, getNodeGroupsUnderNode("", node->ID));
  const commonapi::LoadServiceInfo info{.AutoStart = (*service)->AutoStart,
                                        .AutoStop = (*service)->AutoStop,
                                        .Timeout = (*service)->Timeout,
                                        .Config = configs[serviceName]};

  auto changed = std::make_shared<structs::Node>(*node);
  changed->Services[serviceName] = structs::NodeService{.LastUpdate = clock().Now()};
  if (Err e = storeServices(**coll, *changed)) return e;
  node = changed;
  nodes.SetIfPresent(node->ID, node);

  // Queued without waiting under the node's lock: a failure known at once is the
  // answer, a later one (a stalled stream) is logged.
  return publishNotificationQueued(
      node->ID, serviceName, "LOAD", info.Marshal(), [serviceName, id = node->ID](const Err& e) {
        log::R().Errorf("Failed to send load service %s to node %s: %s", serviceName, id, e.Message());
      });
}

Err ZERRAServer::unloadNodeServiceLocked(const std::string& serviceName,
                                         std::shared_ptr<const structs::Node>& node) {
  auto coll = getNodeColl();
  if (!coll) return coll.error();
  if (!node->Services.contains(serviceName))
    return common::NewError("shared.service.not_found", errors::WithMeta("service", serviceName),
                            errors::WithMeta("id", node->ID));

  auto changed = std::make_shared<structs::Node>(*node);
  changed->Services.erase(serviceName);
  if (Err e = storeServices(**coll, *changed)) return e;
  node = changed;
  nodes.SetIfPresent(node->ID, node);

  publishNotificationAsync(
      "", node->ID, serviceName, "UNLOAD", "", "", {}, [serviceName, id = node->ID](const Err& e) {
        if (e) log::R().Errorf("Failed to send unload service %s to node %s", serviceName, id);
      });
  return {};
}

void ZERRAServer::updateServiceConfigToNodes(const std::string& serviceName,
                                             const std::vector<std::string>& nodeIDs) {
  for (const std::string& id : nodeIDs) {
    // The task takes the node's lock, so a push asked for under that lock is sent
    // after the caller released it.
    // The sends are queued: the task ends without waiting for the node.
    taskPool().Submit([this, serviceName, id] {
      auto configs = getNodeServiceConfigs(id, true);
      if (!configs) return;
      auto ignored = [](const Err&) {};
      if (serviceName.empty()) {
        for (const auto& [service, text] : *configs)
          publishNotificationAsync("", id, service, "UPDATE", "", text, {}, ignored);
        return;
      }
      if (auto it = configs->find(serviceName); it != configs->end())
        publishNotificationAsync("", id, serviceName, "UPDATE", "", it->second, {}, ignored);
    });
  }
}

}  // namespace zerra::server
