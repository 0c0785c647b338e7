// Pending operation requests: a command that expects an answer from every addressed
// node gets a request id, a reply queue with a slot per node and one timeout. Each
// node is answered for exactly once (its reply, a failed send or the timeout); the
// answer for the last closes the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/queue.h"
#include "common/timer_queue.h"
#include "service-api/controller/queue.h"
#include "service-api/controller/records.h"

namespace zerra::server {

class ZERRAServer;

// One entry of NotificationResponseChannels; guarded by NotificationResponseChannelLock.
struct notificationResponse {
  std::shared_ptr<BoundedQueue<capi::OpsResponse>> OpsResponse;
  std::unordered_set<std::string> Nodes;  // still to be answered for
  common::TimerQueue::ID timer = 0;       // the timeout, once started
};

// The handle the issuing operation and its send tasks share.
struct opsRequest {
  std::string reqID;
  capi::ReplyQueue ch;
  ZERRAServer* server = nullptr;
  Duration created{};  // monotonic; the timeout runs from here

  // One timer for the whole request (seconds; 0 or less: at once). When it fires,
  // every node not yet answered for gets the timeout answer and the queue closes.
  void startTimeout(int64_t timeoutSec) const;
  // The unreachable answer for a node whose send failed, unless it was answered for.
  void handleNodeError(const std::string& nodeID) const;
};

}  // namespace zerra::server
