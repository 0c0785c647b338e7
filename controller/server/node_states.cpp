// Node sessions: registration with its version gate, stream registration with the
// SYNC_OPS lists, heartbeats and node states, service-state reports, the checker
// of services stuck in CONFIGURING, and messages from nodes to plug-ins.
#include <condition_variable>
#include <mutex>

#include "base/printf.h"
#include "base/text.h"
#include "common/error_handler.h"
#include "controller/server/node_stream.h"
#include "controller/server/plugin_call.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

using commonapi::NodeState;
using commonapi::ServiceState;

Err nodeNotFound(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id));
}

Err updateNode(const docdb::Collection<structs::Node>& coll, const std::string& id,
               const utils::JsonBuilder& update) {
  auto query = utils::JBuilder();
  query.Set("id", id);
  return coll.UpdateRecord(query.Build(), update.Build()).err;
}

NodeState stateOf(const structs::Node& node) {
  return node.ServiceNode ? node.ServiceNode->State : commonapi::NodeStateUnregistered;
}

// The version gate: none when `text` lies between the minimum and the controller's own.
Err checkNodeVersion(const std::string& text, const commonapi::Version& minimum,
                     const commonapi::Version& controller, const std::string& nodeID,
                     structs::ServiceNode& sn) {
  auto version = commonapi::InitVersion(text);
  if (!version)
    return common::NewError("shared.request.param_invalid", errors::WithMeta("field", "version"),
                            errors::WithReason(version.error().Message()));
  if (version->Compare(minimum) == commonapi::VersionCompareLess) {
    sn.Message = Sprintf(
        "service node %s registered with version [%s], which is lower than the minimum version [%s] required",
        nodeID, text, minimum.ToString());
    return common::NewError("shared.request.not_supported", errors::WithMeta("version", text),
                            errors::WithReason("service node version too low"));
  }
  if (version->Compare(controller) == commonapi::VersionCompareGreater) {
    sn.Message = Sprintf(
        "service node %s registered with version [%s], which is higher than the current controller version "
        "[%s]",
        nodeID, text, controller.ToString());
    return common::NewError("shared.request.not_supported", errors::WithMeta("version", text),
                            errors::WithReason("service node version too high"));
  }
  return {};
}

}  // namespace

Result<NodeRegistration> ZERRAServer::RegisterServiceNode(
    const std::optional<CallPeer>& peer, const std::string& name, const std::string& /*parent*/,
    const std::string& network, const std::string& nodeType, const std::string& version,
    const structs::Info& info, const std::map<std::string, std::string>& services) {
  // The declared texts serve only this line; a node must not be able to forge others.
  const size_t most = options().NodeLoggedTextBytes;
  log::R().Infof("Node Registration: name:[%s], network:[%s], nodeType: [%s]",
                 EscapeControlCapped(name, most), EscapeControlCapped(network, most),
                 EscapeControlCapped(nodeType, most));
  auto topology = ScopedLock("topology");
  if (!topology) return Fail(topology.error());
  auto authed = AuthenticateNodeBySerial(peer);
  if (!authed) return Fail(authed.error());
  const std::string id = (*authed)->ID;
  auto coll = getNodeColl();
  if (!coll) return Fail(coll.error());
  auto guard = ScopedLock(id);
  if (!guard) return Fail(guard.error());
  auto current = nodes.Get(id);  // as it is under the lock
  if (!current) return Fail(nodeNotFound(id));
  const std::shared_ptr<const structs::Node> old = *current;
  const capi::EnrollmentState oldEnrollment = NodeEnrollmentState(*old);

  {
    std::shared_lock g(nodeServiceStreamMu);
    if (NodeServiceStream.contains(id))
      return Fail(common::NewError("zerra.node.already_exists", errors::WithMeta("id", id)));
  }

  const Time now = clock().Now();
  structs::ServiceNode sn{.State = commonapi::NodeStateMaintenance,
                          .Message = "",
                          .LastBeat = now,
                          .RegisteredAt = now,
                          .RegisterInfo = info};
  // A refused node is kept as MAINTENANCE, in memory and in the store.
  auto refuse = [&](Err e) -> Result<NodeRegistration> {
    sn.State = commonapi::NodeStateMaintenance;
    auto update = utils::JBuilder();
    update.Set("servicenode", sn);
    if (Err we = updateNode(**coll, id, update))
      log::R().Errorf("Failed to update service node state for node %s, %s", id, we.Message());
    auto refused = std::make_shared<structs::Node>(*old);
    refused->ServiceNode = sn;
    nodes.SetIfPresent(id, std::move(refused));
    return Fail(std::move(e));
  };

  const Err gate = checkNodeVersion(version, Conf->ServiceNode.MinimumVersion, Version, id, sn);
  const auto configs = gate ? std::map<std::string, std::string>{}
                            : getNodeServiceConfigs(id, false).value_or(std::map<std::string, std::string>{});
  // All the tree has to say is read by now. What follows writes only this node's record:
  // every other change to it holds the node's lock, and a deletion meanwhile leaves these
  // updates nothing to find in memory or store. So the store round trips wait under the
  // node's lock alone and other registrations need not queue behind them.
  topology->Unlock();
  if (gate) return refuse(gate);
  sn.State = commonapi::NodeStateOffline;

  std::map<std::string, structs::NodeService> reported;
  NodeRegistration answer{.NodeID = id, .Responses = {}};
  for (const auto& [serviceName, versionText] : services) {
    const commonapi::Version v = commonapi::InitVersion(versionText).value_or(commonapi::Version{});
    log::R().Debugf("service %s version %s", EscapeControlCapped(serviceName, most), v.ToString());
    auto service = ServiceMap.Get(serviceName);
    if (!service) {
      answer.Responses.push_back({.ServiceName = serviceName});
      continue;
    }
    auto it = old->Services.find(serviceName);
    structs::NodeService ns = it == old->Services.end() ? structs::NodeService{} : it->second;
    ns.Version = v;
    ns.State = commonapi::ServiceStateUnavailable;
    ns.LastUpdate = now;
    reported[serviceName] = std::move(ns);
    auto config = configs.find(serviceName);
    answer.Responses.push_back({.ServiceName = serviceName,
                                .Success = true,
                                .AutoStart = (*service)->AutoStart,
                                .AutoStop = (*service)->AutoStop,
                                .Timeout = (*service)->Timeout,
                                .Config = config == configs.end() ? "" : config->second});
  }
  // A service no longer reported keeps only what the operators gave it.
  for (const auto& [serviceName, ns] : old->Services)
    if (!reported.contains(serviceName))
      reported[serviceName] = {.LastUpdate = ns.LastUpdate, .Config = ns.Config, .Meta = ns.Meta};

  auto update = utils::JBuilder();
  update.Set("topoinfo", info);
  update.Set("servicenode", sn);
  update.Set("services", reported);
  if (Err e = updateNode(**coll, id, update))
    return refuse(common::NewError("shared.system.internal", errors::WithReason(e.Message())));
  unstoredDetails.Remove(id);

  auto changed = std::make_shared<structs::Node>(*old);
  changed->TopoInfo = info;
  changed->ServiceNode = sn;
  changed->Services = std::move(reported);
  refreshEnrollmentState(*changed);
  if (Err e = persistEnrollment(*changed))
    log::R().Errorf("Failed to persist enrollment state for node %s after registration: %s", id, e.Message());
  nodes.SetIfPresent(id, changed);
  emitEnrollmentTransition(*changed, oldEnrollment);
  log::R().Infof("Node %s Registration succeed", id);
  return answer;
}

Result<std::shared_ptr<serviceStream>> ZERRAServer::AddNotificationChannel(
    const std::string& nodeID, std::shared_ptr<NodeStream> stream) {
  log::R().Debugf("%s subscribe the notification channel", nodeID);
  auto node = nodes.Get(nodeID);
  if (!node) return Fail(nodeNotFound(nodeID));
  if (stateOf(**node) != commonapi::NodeStateOffline)
    return Fail(common::NewError("shared.resource.state_invalid", errors::WithMeta("id", nodeID),
                                 errors::WithReason("cannot subscribe channel for now")));
  auto entry = std::make_shared<serviceStream>(std::move(stream));
  if (!addNodeStream(nodeID, entry))
    return Fail(common::NewError("zerra.node.already_exists", errors::WithMeta("id", nodeID),
                                 errors::WithReason("notification channel already exists")));

  // Service name to its operations: the node's own first, then its groups'.
  std::map<std::string, std::vector<structs::ConfigOp>> lists;
  {
    auto guard = ScopedLock(nodeID);
    if (!guard) {
      removeNodeStream(nodeID);
      return Fail(guard.error());
    }
    if (auto locked = nodes.Get(nodeID))
      for (const auto& [service, ns] : (*locked)->Services)
        if (!ns.ConfigOps.empty()) lists[service] = ns.ConfigOps;
  }
  for (const auto& group : getNodeGroupsUnderNode("", nodeID)) {
    if (group->ConfigOps.empty()) continue;
    auto& list = lists[group->Service];
    list.insert(list.end(), group->ConfigOps.begin(), group->ConfigOps.end());
  }

  std::vector<zerra::Payload> batch;
  batch.reserve(lists.size());
  for (const auto& [service, ops] : lists) {
    zerra::Notification* n = batch.emplace_back().mutable_notification();
    n->set_service_name(service);
    n->set_zerra_command("SYNC_OPS");
    for (const auto& op : ops) {
      auto* o = n->add_config_ops();
      o->set_id(op.ID);
      o->set_param(op.ConfigParam);
    }
  }
  if (!batch.empty()) {
    // Queued, not waited for: a stream that cannot take it refuses the registration at
    // once; a batch that misses its deadline ends the stream like a kick.
    std::lock_guard g(entry->Lock);
    const Duration deadline = clock().DeadlineAfter(options_.NodeSendTimeout);
    std::weak_ptr<serviceStream> weak = entry;
    Err failed = SendQueued(
        [&](NodeStream::SendDone done) {
          entry->Stream->SendBatchAsync(std::move(batch), deadline, std::move(done));
        },
        [weak, nodeID](const Err& e) {
          log::R().Errorf("failed to send SYNC_OPS to node %s: %s", nodeID, e.Message());
          if (auto live = weak.lock()) std::call_once(live->stopOnce, [&] { live->stop.request_stop(); });
        });
    if (failed) {
      removeNodeStream(nodeID);
      return Fail(common::NewError("zerra.node.connect_failed", errors::WithMeta("id", nodeID)));
    }
  }
  return entry;
}

void ZERRAServer::DeleteNotificationChannel(const std::string& nodeID) {
  log::R().Infof("%s disconnect with notification channel", nodeID);
  removeNodeStream(nodeID);
}

Err ZERRAServer::UpdateHeartbeat(const std::string& nodeID, Time beat, NodeState state) {
  auto guard = ScopedLock(nodeID);
  if (!guard) {
    log::R().Tracef("[UpdateHeartbeat] failed to lock node [%s]", nodeID);
    return guard.error();
  }
  auto current = nodes.Get(nodeID);
  if (!current) {
    log::R().Tracef("[UpdateHeartbeat] node [%s] not found", nodeID);
    return nodeNotFound(nodeID);
  }
  heartbeatLocked(nodeID, *current, beat, state);
  return {};
}

bool ZERRAServer::TryHeartbeat(const std::string& nodeID, Time beat) {
  auto online = [&]() -> std::shared_ptr<const structs::Node> {
    auto node = nodes.Get(nodeID);
    if (!node || !(*node)->ServiceNode || (*node)->ServiceNode->State != commonapi::NodeStateOnline) return {};
    return *node;
  };
  // Looked at first without the lock: most beats find the node ONLINE and free.
  if (!online()) return false;
  auto guard = TryScopedLock(nodeID);
  if (!guard) return false;
  auto current = online();
  if (!current) return false;
  // ONLINE stays ONLINE: nothing is announced, so nothing here can wait.
  heartbeatLocked(nodeID, current, beat, commonapi::NodeStateOnline);
  return true;
}

void ZERRAServer::heartbeatLocked(const std::string& nodeID, const std::shared_ptr<const structs::Node>& current,
                                  Time beat, NodeState state) {
  auto changed = std::make_shared<structs::Node>(*current);
  if (!changed->ServiceNode) changed->ServiceNode.emplace();
  structs::ServiceNode& sn = *changed->ServiceNode;
  if (!beat.IsZero()) sn.LastBeat = beat;
  if (state == commonapi::NodeStateOffline)
    for (auto& [_, ns] : changed->Services) ns.State = commonapi::ServiceStateUnavailable;
  const bool stateChanged = sn.State != state;
  sn.State = state;
  // A beat that changes only LastBeat (no index holds it) swaps the record while it is
  // still the one read, as it is under the node's lock, without the index's lock that
  // every beat would otherwise take across the whole node table.
  const bool onlyBeat = !stateChanged && state != commonapi::NodeStateOffline;
  if (!onlyBeat || !nodes.ReplaceKeepingKeys(nodeID, current, changed)) nodes.SetIfPresent(nodeID, changed);

  if (!stateChanged) {
    log::R().Tracef("[UpdateHeartbeat] node [%s] state not changed", nodeID);
    return;
  }
  capi::NodeStateChange change;
  change.Timestamp = beat;
  change.NodeState = state;
  if (state == commonapi::NodeStateOffline)
    change.FrameworkError = common::NewError("shared.service.unreachable");
  change.EnrollmentState = NodeEnrollmentState(*changed);
  broadcastNodeStateChange(change, *changed);
}

void ZERRAServer::UpdateNodeServiceState(const std::string& nodeID, const std::string& serviceName,
                                         ServiceState state, bool timeout, const std::string& errStr) {
  auto guard = ScopedLock(nodeID);
  if (!guard) {
    log::R().Tracef("[UpdateNodeServiceState] failed to lock node [%s]", nodeID);
    return;
  }
  auto current = nodes.Get(nodeID);
  if (!current) {
    log::R().Tracef("[UpdateNodeServiceState] node [%s] not found", nodeID);
    return;
  }
  if (!ServiceMap.Has(serviceName)) {
    log::R().Tracef("[UpdateNodeServiceState] service [%s] not found", EscapeControl(serviceName));
    return;
  }
  const structs::Node& node = **current;
  auto it = node.Services.find(serviceName);
  if (it == node.Services.end()) {
    log::R().Tracef("[UpdateNodeServiceState] node [%s] service [%s] not found", nodeID, serviceName);
    return;
  }

  const Time now = clock().Now();
  auto changed = std::make_shared<structs::Node>(node);
  structs::NodeService& ns = changed->Services[serviceName];
  const bool report = ns.State != state || timeout || !errStr.empty();
  ns.LastUpdate = now;
  ns.State = state;
  nodes.SetIfPresent(nodeID, changed);
  if (!report) return;

  log::R().Tracef(
      "[UpdateNodeServiceState] node [%s] service [%s] state change to [%d], timeout: [%v], errStr: [%s]",
      nodeID, serviceName, int(state), timeout, EscapeControl(errStr));
  std::shared_ptr<StateChannel> channel;
  {
    std::shared_lock g(stateChannelsLock);
    if (auto c = stateChannels.find(serviceName); c != stateChannels.end()) channel = c->second;
  }
  if (!channel) {
    log::R().Tracef("[UpdateNodeServiceState] node [%s] service [%s] state change but no channel found",
                    nodeID, serviceName);
    return;
  }
  capi::NodeStateChange change;
  change.Timestamp = now;
  change.NodeID = nodeID;
  change.NodeState = stateOf(*changed);
  change.ServiceState = state;
  if (timeout) change.FrameworkError = common::NewError("shared.service.timeout");
  if (!errStr.empty()) change.ServiceError = Err::New(errStr);
  change.EnrollmentState = NodeEnrollmentState(*changed);
  if (pushStateChange(serviceName, *channel, change))
    log::R().Tracef("[UpdateNodeServiceState] node [%s] service [%s] state change sent to channel", nodeID,
                    serviceName);
}

void ZERRAServer::emitEnrollmentTransition(const structs::Node& node, capi::EnrollmentState old) {
  if (node.EnrollmentState == old) return;
  capi::NodeStateChange change;
  change.Timestamp = clock().Now();
  change.NodeState = stateOf(node);
  change.EnrollmentState = node.EnrollmentState;
  broadcastNodeStateChange(change, node);
}

void ZERRAServer::startServiceConfiguringChecker() {
  // A loaded configuration holds a positive period; a configuration built in code
  // without one runs no checker.
  const Duration period = Conf->ServiceNode.HeartbeatInterval;
  if (period <= Duration::zero()) return;
  log::R().Info("Service Configuration Checker Started");
  StartTicker(period, [this] { checkServiceNodeHeartbeat(); });
}

void ZERRAServer::checkServiceNodeHeartbeat() {
  const Time now = clock().Now();
  const Duration limit = Conf->ServiceNode.MalfunctionTimeout;
  auto stuckServices = [limit, now](const structs::Node& node) {
    std::vector<std::string> stuck;
    for (const auto& [service, ns] : node.Services)
      if (ns.State == commonapi::ServiceStateConfiguring && ns.LastUpdate.Add(limit).Before(now))
        stuck.push_back(service);
    return stuck;
  };
  // Records are never changed in place, so the published ones can be read without
  // the nodes' locks: only a node found stuck is locked and looked at again, and the
  // pass costs no lock or task for the many that are not.
  std::vector<std::string> candidates;
  nodes.ForEach([&](const std::string& id, const std::shared_ptr<const structs::Node>& node) {
    if (!stuckServices(*node).empty()) candidates.push_back(id);
  });
  for (const std::string& id : candidates) {
    // A node whose task of an earlier pass still waits (for its lock, or for a pool
    // thread) is skipped: tasks for one held node must not pile up in the pool.
    if (!checkerPending_.SetIfAbsent(id, true)) {
      log::R().Warnf("[checkServiceNodeHeartbeat] node [%s] skipped: its earlier check has not ended", id);
      continue;
    }
    const bool queued = taskPool().Submit([this, id, stuckServices] {
      std::vector<std::string> stuck;
      {
        auto guard = ScopedLock(id);
        checkerPending_.Remove(id);
        if (!guard) return;
        auto node = nodes.Get(id);
        if (!node) return;
        stuck = stuckServices(**node);
      }
      for (auto& service : stuck)
        taskPool().Submit([this, id, service = std::move(service)] {
          UpdateNodeServiceState(id, service, commonapi::ServiceStateMalfunctioning, true, "");
        });
    });
    if (!queued) checkerPending_.Remove(id);
  }
}

Err ZERRAServer::HandleMessageFromServiceOnServiceNode(const std::string& nodeID,
                                                       const std::string& serviceName,
                                                       const std::string& messageType,
                                                       const std::string& message) {
  auto node = nodes.Get(nodeID);
  if (!node) return nodeNotFound(nodeID);
  auto service = ServiceMap.Get(serviceName);
  if (!service || !(*service)->Controller)
    return common::NewError("shared.service.not_found", errors::WithMeta("service", serviceName));
  // Nodes speak only for the services they carry.
  if (!(*node)->Services.contains(serviceName))
    return common::NewError("shared.auth.permission_denied", errors::WithMeta("id", nodeID),
                            errors::WithReason("service is not eligible for this node"));
  const auto& controller = (*service)->Controller;
  return callPlugin([&] { return controller->HandleMessageFromNode(nodeID, messageType, message); });
}

}  // namespace zerra::server
