// Reaching nodes and plug-ins: the registry of open node streams, notifications
// sent on them, and the node-state changes pushed into the plug-ins' queues.
#include <algorithm>

#include "common/error_handler.h"
#include "controller/server/node_stream.h"
#include "controller/server/server.h"
#include "modules/log/log.h"

namespace zerra::server {

// emplace leaves an existing entry untouched, so a second stream for a connected node is refused
// with false and the first one stays in use. The old entry has to be removed before a new stream
// can take its place.
bool ZERRAServer::addNodeStream(const std::string& nodeID, std::shared_ptr<serviceStream> stream) {
  std::unique_lock g(nodeServiceStreamMu);
  return NodeServiceStream.emplace(nodeID, std::move(stream)).second;
}

// Erases by node id alone, whichever stream is registered, and does nothing for an unknown id. A
// sender that already copied the pointer through findStream keeps the stream object alive until
// its send ends.
void ZERRAServer::removeNodeStream(const std::string& nodeID) {
  std::unique_lock g(nodeServiceStreamMu);
  NodeServiceStream.erase(nodeID);
}

std::shared_ptr<BoundedQueue<capi::NodeStateChange>> ZERRAServer::addStateChannel(
    const std::string& service) {
  // A negative buffer setting counts as 0, because converting it straight to size_t would give a
  // huge bound. The node count is the lower limit: a buffer of 2 with three nodes gives 3, so one
  // change of each node fits.
  const size_t capacity = std::max<size_t>(std::max(Conf->ServiceNode.StateChangeBuffer, 0), nodes.Count());
  std::unique_lock g(stateChannelsLock);
  return addStateChannelLocked(service, capacity);
}

// The caller must hold stateChannelsLock exclusively, since the check and the insert have to be
// one step. A null result means the service already has a channel, which stays as it was.
std::shared_ptr<BoundedQueue<capi::NodeStateChange>> ZERRAServer::addStateChannelLocked(
    const std::string& service, size_t capacity) {
  if (stateChannels.contains(service)) return nullptr;
  // The queue's storage grows as it fills: the capacity is a bound, not an allocation.
  auto queue = std::make_shared<BoundedQueue<capi::NodeStateChange>>(capacity, clock());
  stateChannels.emplace(service, std::make_shared<StateChannel>(queue));
  return queue;
}

// Registers a channel in filling state, walks the nodes without the lock, then builds the queue
// from both parts. Registering before the snapshot is taken means a change pushed during the walk
// is held rather than missed. Such a change can also be in the snapshot already, so a subscriber
// may see the same node twice, with the pushed record last.
Result<std::shared_ptr<BoundedQueue<capi::NodeStateChange>>> ZERRAServer::subscribeNodeStateChanges(
    const std::string& service) {
  const int buffer = Conf->ServiceNode.StateChangeBuffer;
  // The queue pointer stays null while filling is set, so nothing may send to it until the end of
  // this function.
  auto channel = std::make_shared<StateChannel>(nullptr);
  channel->filling = true;
  // Bounds what pushStateChange may park during the walk; a record beyond this limit is dropped
  // with a warning.
  channel->heldLimit = std::max<size_t>(static_cast<size_t>(std::max(buffer, 0)), nodes.Count());
  {
    // Held only to register: broadcasts to every service go on while the walk below runs.
    std::unique_lock g(stateChannelsLock);
    if (stateChannels.contains(service))
      return Fail(common::NewError("shared.resource.conflict", errors::WithReason("already subscribed")));
    stateChannels.emplace(service, channel);
  }

  const auto snapshot = nodes.Items();
  // One time for the whole snapshot: it tells when the states were read, not when each node last
  // changed.
  const Time now = clock().Now();
  size_t capacity = static_cast<size_t>(std::max(buffer, 0));
  if (capacity < snapshot.size()) {
    log::R().Warnf(
        "servicenode.state_change_buffer (%d) is smaller than the %d-node snapshot for service %s; using %d",
        buffer, snapshot.size(), service, snapshot.size());
    capacity = snapshot.size();
  }
  std::vector<capi::NodeStateChange> records;
  records.reserve(snapshot.size());
  for (const auto& [id, node] : snapshot) {
    capi::NodeStateChange& change = records.emplace_back();
    change.Timestamp = now;
    change.NodeID = id;
    change.NodeState = node->ServiceNode ? node->ServiceNode->State : commonapi::NodeStateUnregistered;
    auto it = node->Services.find(service);
    change.ServiceState = it == node->Services.end() ? commonapi::ServiceStateUnavailable : it->second.State;
    change.EnrollmentState = NodeEnrollmentState(*node);
  }

  // The snapshot first, then what was pushed during the walk; pushes wait on fillMu
  // meanwhile, and go to the queue itself from then on.
  std::lock_guard g(channel->fillMu);
  // Held records are added on top of the snapshot's capacity. With a buffer of 2, three nodes and
  // four held changes, the capacity becomes 3 + 4 = 7 and all seven records fit.
  auto queue = std::make_shared<BoundedQueue<capi::NodeStateChange>>(capacity + channel->held.size(), clock());
  // Never waits: the capacity holds them all.
  for (auto& change : records) queue->TrySend(std::move(change));
  for (auto& change : channel->held) queue->TrySend(std::move(change));
  channel->held = {};
  // Must be set before filling is cleared: pushStateChange tests filling without fillMu first, and
  // once it reads false it uses the queue directly.
  channel->queue = queue;
  channel->filling = false;
  return queue;
}

namespace {

// Returns a copy of the shared pointer, so the registry lock is released before the caller takes
// the stream's own lock. A slow send therefore blocks neither registration nor look-ups of other
// nodes.
std::shared_ptr<serviceStream> findStream(
    std::shared_mutex& mu, const std::map<std::string, std::shared_ptr<serviceStream>>& streams,
    const std::string& nodeID) {
  std::shared_lock g(mu);
  auto it = streams.find(nodeID);
  return it == streams.end() ? nullptr : it->second;
}

}  // namespace

namespace {

// The config operations keep the order of the input vector; nothing is sorted or merged here.
zerra::Payload notificationPayload(const std::string& requestID, const std::string& serviceName,
                                   const std::string& command, const std::string& serviceCommand,
                                   const std::string& serviceParams,
                                   const std::vector<structs::ConfigOp>& configOps) {
  zerra::Payload payload;
  zerra::Notification* n = payload.mutable_notification();
  n->set_id(requestID);
  n->set_service_name(serviceName);
  n->set_zerra_command(command);
  n->set_service_command(serviceCommand);
  n->set_service_params(serviceParams);
  for (const structs::ConfigOp& op : configOps) {
    auto* o = n->add_config_ops();
    o->set_id(op.ID);
    o->set_param(op.ConfigParam);
  }
  return payload;
}

Err notConnected(const std::string& nodeID) {
  return common::NewError("zerra.node.connect_failed", errors::WithMeta("id", nodeID),
                          errors::WithReason("node not connected"));
}

}  // namespace

// Blocks until the send ends or its deadline passes, and hands back the stream's own error. The
// stream's lock is held throughout, so sends to one node go out one after another while other
// nodes are unaffected.
Err ZERRAServer::publishNotificationToServiceNode(const std::string& requestID, const std::string& nodeID,
                                                  const std::string& serviceName, const std::string& command,
                                                  const std::string& serviceCommand,
                                                  const std::string& serviceParams,
                                                  const std::vector<structs::ConfigOp>& configOps) {
  auto stream = findStream(nodeServiceStreamMu, NodeServiceStream, nodeID);
  if (!stream) return notConnected(nodeID);

  std::lock_guard g(stream->Lock);
  log::R().Tracef("start sending %s command to node %s", command, nodeID);
  const zerra::Payload payload =
      notificationPayload(requestID, serviceName, command, serviceCommand, serviceParams, configOps);
  // The deadline is computed after the lock is taken, so time spent waiting behind another send
  // does not count against this one. The trace line that follows is written for a failed send too.
  Err e = stream->Stream->Send(payload, clock().DeadlineAfter(options_.NodeSendTimeout));
  log::R().Tracef("finish sending %s command to node %s", command, nodeID);
  return e;
}

// Without a stream, done runs at once on the calling thread, before this function returns.
// Otherwise it is handed to the stream, and the lock covers only the SendAsync call itself.
void ZERRAServer::publishNotificationAsync(const std::string& requestID, const std::string& nodeID,
                                           const std::string& serviceName, const std::string& command,
                                           const std::string& serviceCommand,
                                           const std::string& serviceParams,
                                           const std::vector<structs::ConfigOp>& configOps,
                                           std::function<void(const Err&)> done) {
  auto stream = findStream(nodeServiceStreamMu, NodeServiceStream, nodeID);
  if (!stream) return done(notConnected(nodeID));
  std::lock_guard g(stream->Lock);
  log::R().Tracef("start sending %s command to node %s", command, nodeID);
  stream->Stream->SendAsync(
      notificationPayload(requestID, serviceName, command, serviceCommand, serviceParams, configOps),
      clock().DeadlineAfter(options_.NodeSendTimeout), std::move(done));
}

Err ZERRAServer::publishNotificationQueued(const std::string& nodeID, const std::string& serviceName,
                                           const std::string& command, const std::string& serviceParams,
                                           std::function<void(const Err&)> late) {
  // The lambda refers to this function's parameters, so it may be called only while this call is
  // still running. The request id and service command are left empty and no config operations are
  // sent.
  return SendQueued(
      [&](NodeStream::SendDone done) {
        publishNotificationAsync("", nodeID, serviceName, command, "", serviceParams, {}, std::move(done));
      },
      std::move(late));
}

// Only requests the stop; the registry entry stays until removeNodeStream is called. Stop
// callbacks registered on the token run on this thread, inside the call.
void ZERRAServer::kickServiceNode(const std::string& nodeID) {
  auto stream = findStream(nodeServiceStreamMu, NodeServiceStream, nodeID);
  if (!stream) return;
  std::call_once(stream->stopOnce, [&] { stream->stop.request_stop(); });
}

// The base record carries what is the same for every service; node id and service state are filled
// in per channel. A service the node has no entry for gets the unavailable state.
void ZERRAServer::broadcastNodeStateChange(const capi::NodeStateChange& base, const structs::Node& node) {
  std::vector<std::pair<std::string, std::shared_ptr<StateChannel>>> channels;
  {
    // The channels are copied so that a push waiting on a full queue does not hold this lock and
    // block subscriptions. The pushes run in sequence, so one that waits delays the services after
    // it.
    std::shared_lock g(stateChannelsLock);
    channels.assign(stateChannels.begin(), stateChannels.end());
  }
  for (const auto& [service, channel] : channels) {
    capi::NodeStateChange change = base;
    change.NodeID = node.ID;
    auto it = node.Services.find(service);
    change.ServiceState = it == node.Services.end() ? commonapi::ServiceStateUnavailable : it->second.State;
    if (pushStateChange(service, *channel, change))
      log::R().Tracef("[broadcastNodeStateChange] node [%s] state change sent to channel [%s]", node.ID,
                      service);
  }
}

namespace {

void warnDropped(const std::string& service, const capi::NodeStateChange& change) {
  log::R().Warnf(
      "[broadcastNodeStateChange] queue of service [%s] is full: dropped the state change of node [%s] "
      "(node state %d, service state %d, enrollment state %d)",
      service, change.NodeID, int(change.NodeState), int(change.ServiceState), int(change.EnrollmentState));
}

}  // namespace

// Returns true when the record was queued or held for a subscription in progress, and false when
// it was dropped or the queue is closed.
bool ZERRAServer::pushStateChange(const std::string& service, StateChannel& channel,
                                  const capi::NodeStateChange& change) {
  // The pusher holds the node's lock (and sometimes "topology"): a plug-in that
  // stopped reading must not stop the inventory with it, nor fill the pool with
  // pushers that all wait out the same bound.
  if (channel.filling) {
    std::lock_guard g(channel.fillMu);
    // Checked again under fillMu, because the subscription may have finished while this thread
    // waited for the mutex. In that case the record goes to the new queue below.
    if (channel.filling) {
      if (channel.held.size() < channel.heldLimit) {
        channel.held.push_back(change);
        return true;
      }
      warnDropped(service, change);
      return false;
    }
  }
  QueueStatus st;
  // A push may wait only if the queue is not marked stalled and no other push is waiting on it.
  // The exchange claims that single place; a stalled channel skips it and leaves the flag alone.
  const bool waits = !channel.stalled && !channel.waiting.exchange(true);
  if (waits) {
    st = channel.queue->SendFor(change, options_.StateChangePushTimeout);
    channel.waiting = false;
  } else {
    st = channel.queue->TrySend(change);
  }
  if (st == QueueStatus::kTimeout) {
    if (waits) channel.stalled = true;  // a full try beside a waiting push proves nothing yet
    warnDropped(service, change);
    return false;
  }
  if (st == QueueStatus::kClosed) return false;  // the plug-in is gone
  // One accepted record ends the stalled state, so the next push that finds the queue full may
  // wait again.
  channel.stalled = false;
  return true;
}

// The node's lock is held until every push has returned, which keeps other holders of that lock
// from announcing a change in between. If the lock cannot be taken, the creation is logged and not
// announced.
void ZERRAServer::emitNodeCreated(const structs::Node& node) {
  auto guard = ScopedLock(node.ID);
  if (!guard) {
    log::R().Warnf("failed to lock new node %s to push its creation: %s", node.ID, guard.error().Message());
    return;
  }
  capi::NodeStateChange change;
  change.Timestamp = clock().Now();
  change.NodeState = node.ServiceNode ? node.ServiceNode->State : commonapi::NodeStateUnregistered;
  change.EnrollmentState = NodeEnrollmentState(node);
  broadcastNodeStateChange(change, node);
}

}  // namespace zerra::server
