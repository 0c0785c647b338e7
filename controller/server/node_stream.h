// A node's open notification stream as the server sees it: something that sends
// node-protocol payloads by a deadline, and the signal that ends the stream.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "base/queue.h"
#include "proto/controller.pb.h"
#include "service-api/controller/records.h"

namespace zerra::server {

// The sending side of a node's registration stream. The node-facing endpoint
// adapts its gRPC stream to it.
class NodeStream {
 public:
  virtual ~NodeStream() = default;
  // Sends one payload. `deadline` is a monotonic time of the server's clock: a send
  // that has not finished by then fails, and that failure is the answer.
  virtual Err Send(const zerra::Payload& payload, Duration deadline) = 0;
  // Sends the payloads in order as one piece: no other send comes between them.
  // The first failure ends the batch and is the answer. The server sends under the
  // stream's send lock, so one send after the other is enough where the stream has
  // no queue of its own.
  virtual Err SendBatch(const std::vector<zerra::Payload>& payloads, Duration deadline) {
    for (const auto& p : payloads)
      if (Err e = Send(p, deadline)) return e;
    return {};
  }
  // Sends one payload like Send but hands its result to `done` instead of waiting,
  // for callers that need not wait. `done` runs once, on whatever thread learns the
  // result (possibly this one), and must not block. This default waits.
  using SendDone = std::function<void(const Err&)>;
  virtual void SendAsync(const zerra::Payload& payload, Duration deadline, SendDone done) {
    done(Send(payload, deadline));
  }
  // SendBatch without waiting, as SendAsync is to Send. This default waits.
  virtual void SendBatchAsync(std::vector<zerra::Payload> payloads, Duration deadline, SendDone done) {
    done(SendBatch(payloads, deadline));
  }
};

// Starts a send with `start` and answers the result it had already when `start`
// returned (a stream that is closed or gone fails at once), else no error; a result
// that comes later goes to `late`, when it is a failure.
inline Err SendQueued(const std::function<void(NodeStream::SendDone)>& start,
                      std::function<void(const Err&)> late) {
  struct State {
    std::mutex mu;
    bool returned = false;
    Err early;
  };
  auto state = std::make_shared<State>();
  start([state, late = std::move(late)](const Err& e) {
    {
      std::lock_guard g(state->mu);
      if (!state->returned) {
        state->early = e;
        return;
      }
    }
    if (e && late) late(e);
  });
  std::lock_guard g(state->mu);
  state->returned = true;
  return state->early;
}

struct serviceStream {
  explicit serviceStream(std::shared_ptr<NodeStream> stream) : Stream(std::move(stream)) {}

  std::mutex Lock;  // every send on the stream is made holding it
  std::shared_ptr<NodeStream> Stream;
  std::stop_source stop;  // requested: the node's stream loop ends the stream
  std::once_flag stopOnce;
};

// A plug-in's queue of node-state changes. A push that timed out marks it stalled:
// later pushes try once without waiting until one gets through. Only one push waits
// for room at a time; the others try once while it waits, so a plug-in that stopped
// reading holds one pool thread and one node's lock, not one per node.
struct StateChannel {
  explicit StateChannel(std::shared_ptr<BoundedQueue<capi::NodeStateChange>> q) : queue(std::move(q)) {}

  std::shared_ptr<BoundedQueue<capi::NodeStateChange>> queue;  // set once `filling` ends
  std::atomic<bool> stalled{false};
  std::atomic<bool> waiting{false};  // a push is waiting for room

  // Set while the subscriber queues its snapshot of every node without holding the
  // registry: pushes meanwhile wait in `held` (up to `heldLimit`, under fillMu) and
  // are queued after the snapshot.
  std::atomic<bool> filling{false};
  std::mutex fillMu;
  std::vector<capi::NodeStateChange> held;
  size_t heldLimit = 0;
};

}  // namespace zerra::server
