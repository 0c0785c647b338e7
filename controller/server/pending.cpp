// Pending operation requests, their timeouts and the fan-out of one command to many
// nodes.
#include "controller/server/pending.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "modules/log/log.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

// An answer made by the controller in place of a node: it has no service response, and the code
// becomes a framework error with the node id as metadata.
capi::OpsResponse frameworkAnswer(ZERRAServer& srv, const std::string& nodeID, const char* code) {
  return {.Timestamp = srv.clock().Now(),
          .NodeID = nodeID,
          .FrameworkError = common::NewError(code, errors::WithMeta("id", nodeID))};
}

// The queue has a slot for every node and each node is answered for once, so a put
// never finds it full; one that does is a fault, reported and not waited on.
void put(const std::string& requestID, BoundedQueue<capi::OpsResponse>& queue, capi::OpsResponse answer) {
  // Copied first, because the answer is moved into the queue before the log line needs the id.
  const std::string node = answer.NodeID;
  if (queue.TrySend(std::move(answer)) != QueueStatus::kOk)
    log::R().Errorf("reply queue of request %s refused the answer for node %s", requestID, node);
}

}  // namespace

// The entry is complete before it enters the map, since answers can find it from then on. With no
// node ids there is nobody to answer, so the queue stays open until the timeout or
// closePendingRequests closes it.
opsRequest ZERRAServer::newOpsRequest(const std::vector<std::string>& nodeIDs) {
  auto entry = std::make_shared<notificationResponse>();
  entry->OpsResponse = capi::NewReplyQueue(nodeIDs.size(), clock());
  entry->Nodes.insert(nodeIDs.begin(), nodeIDs.end());
  opsRequest req{.reqID = uuid::ToString(uuid::New()),
                 .ch = capi::ReplyQueue(entry->OpsResponse),
                 .server = this,
                 .created = clock().Monotonic()};
  std::lock_guard g(NotificationResponseChannelLock);
  NotificationResponseChannels.emplace(req.reqID, std::move(entry));
  return req;
}

// Erasing the node from Nodes decides who answers for it: the first answer gets through, and a
// second one, an unknown node or a finished request returns false. With two nodes pending, the
// first answer leaves one and the second closes the queue and drops the request.
bool ZERRAServer::answerNode(const std::string& requestID, capi::OpsResponse answer) {
  std::unique_lock g(NotificationResponseChannelLock);
  auto it = NotificationResponseChannels.find(requestID);
  if (it == NotificationResponseChannels.end()) return false;
  notificationResponse& req = *it->second;
  if (req.Nodes.erase(answer.NodeID) == 0) return false;
  // Done under the lock, so no other thread can close the queue between the erase and the put.
  put(requestID, *req.OpsResponse, std::move(answer));
  if (req.Nodes.empty()) {
    req.OpsResponse->Close();
    timers().Cancel(req.timer);
    // Comes last, because req refers to the object this map entry owns.
    NotificationResponseChannels.erase(it);
  }
  return true;
}

// An empty error string means no error, and both errors may be set. The result of answerNode is
// dropped, so a reply that comes after the timeout has no effect.
void ZERRAServer::deliverNodeReply(const std::string& requestID, const std::string& nodeID,
                                   const std::string& frameworkErr, const std::string& serviceResponse,
                                   const std::string& serviceError) {
  capi::OpsResponse answer{.Timestamp = clock().Now(), .NodeID = nodeID, .ServiceResponse = serviceResponse};
  if (!frameworkErr.empty()) answer.FrameworkError = Err::New(frameworkErr);
  if (!serviceError.empty()) answer.ServiceError = Err::New(serviceError);
  answerNode(requestID, std::move(answer));
}

// Has no effect when the node has already been answered for, so a late send failure can't add a
// second answer.
void opsRequest::handleNodeError(const std::string& nodeID) const {
  server->answerNode(reqID, frameworkAnswer(*server, nodeID, "shared.service.unreachable"));
}

void opsRequest::startTimeout(int64_t timeoutSec) const {
  ZERRAServer* srv = server;
  // The longest whole number of seconds a Duration holds; larger timeouts are clamped before the
  // conversion could overflow, and negative ones become 0.
  constexpr int64_t kLongest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  const Duration span =
      timeoutSec >= kLongest ? Duration::max() : std::chrono::seconds(std::max<int64_t>(timeoutSec, 0));
  // Counted from the creation of the request, not from this call: created at 100 s with a timeout
  // of 5 gives 105 s.
  const Duration deadline = AddSaturated(created, span);
  auto fire = [srv, id = reqID] {
    std::shared_ptr<notificationResponse> req;
    {
      std::lock_guard g(srv->NotificationResponseChannelLock);
      // Taking the entry out under the lock settles the race with answerNode: whichever removes it
      // first finishes the request, and the other finds nothing.
      auto node = srv->NotificationResponseChannels.extract(id);
      if (node.empty()) return;
      req = std::move(node.mapped());
    }
    // Out of the map, the request is this callback's alone: answered outside the
    // lock, here rather than on the task pool, whose threads slow streams may hold.
    for (const std::string& nodeID : req->Nodes)
      put(id, *req->OpsResponse, frameworkAnswer(*srv, nodeID, "shared.service.timeout"));
    req->OpsResponse->Close();
  };
  // Held until the timer is stored, so neither the callback nor answerNode can take the request in
  // between. A request already finished gets no timer, and a second call replaces the first timer.
  std::lock_guard g(srv->NotificationResponseChannelLock);
  auto it = srv->NotificationResponseChannels.find(reqID);
  if (it == srv->NotificationResponseChannels.end()) return;
  srv->timers().Cancel(it->second->timer);
  it->second->timer = srv->timers().At(deadline, std::move(fire));
}

capi::ReplyQueue ZERRAServer::publishForReplies(const std::string& serviceName, const std::string& command,
                                                const std::string& serviceCommand,
                                                const std::string& serviceParams,
                                                const std::vector<structs::ConfigOp>& configOps,
                                                const std::vector<std::string>& nodeIDs, int64_t timeoutSec) {
  const opsRequest req = newOpsRequest(nodeIDs);
  // Registered and timed before the first send, so a quick reply finds its request and a send that
  // never reports back is still answered for.
  req.startTimeout(timeoutSec);
  struct Command {
    opsRequest req;
    std::string serviceName, command, serviceCommand, serviceParams;
    std::vector<structs::ConfigOp> configOps;
  };
  // One shared, constant copy serves all the sends and lives until the last callback lets go of
  // it, which may be after this function has returned.
  auto cmd = std::make_shared<const Command>(
      Command{req, serviceName, command, serviceCommand, serviceParams, configOps});
  for (const std::string& nodeID : nodeIDs) {
    // The send's result comes back by callback: a slow stream holds no pool thread.
    auto send = [this, cmd, nodeID] {
      publishNotificationAsync(cmd->req.reqID, nodeID, cmd->serviceName, cmd->command, cmd->serviceCommand,
                               cmd->serviceParams, cmd->configOps, [cmd, nodeID](const Err& e) {
                                 if (e) cmd->req.handleNodeError(nodeID);
                               });
    };
    // A refused task will never run its callback, so the node is answered as unreachable at once.
    if (!taskPool().Submit(send)) req.handleNodeError(nodeID);
  }
  return req.ch;
}

// Closes the queues without making up answers for the nodes still pending. Timers that fire
// afterwards find no entry and return.
void ZERRAServer::closePendingRequests() {
  std::lock_guard g(NotificationResponseChannelLock);
  for (auto& [id, req] : NotificationResponseChannels) req->OpsResponse->Close();
  NotificationResponseChannels.clear();
}

}  // namespace zerra::server
