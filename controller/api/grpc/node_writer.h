// The ordered writer of one node's registration stream: every send of the server
// (registration answer, SYNC_OPS, CHECKs, commands) goes through it. One write is
// in flight at a time, the others wait their turn in order; each send learns the
// result of its own write, fails when that write has not finished by its deadline,
// and fails at once after the stream closed. A publisher holding an old registry
// entry therefore never reaches a finished stream.
//
//   auto writer = std::make_shared<NodeStreamWriter>(timers, [reactor](const Payload* p) {
//     reactor->StartWrite(p);   // the reactor calls writer->WriteDone(ok) from OnWriteDone
//   });
//   writer->SendAsync(check, clock.DeadlineAfter(10s), [](const Err& e) { ... });
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "common/timer_queue.h"
#include "controller/server/node_stream.h"
#include "proto/controller.pb.h"

namespace zerra::grpcapi {

class NodeStreamWriter final : public server::NodeStream,
                               public std::enable_shared_from_this<NodeStreamWriter> {
 public:
  // Starts one write on the stream; never called again before WriteDone.
  using StartWriteFn = std::function<void(const zerra::Payload*)>;

  // Deadlines are kept by `timers` (on its clock); it must outlive the writer's sends.
  NodeStreamWriter(common::TimerQueue& timers, StartWriteFn startWrite);

  Err Send(const zerra::Payload& payload, Duration deadline) override;
  // The payloads are queued as one piece: nothing else is written between them.
  Err SendBatch(const std::vector<zerra::Payload>& payloads, Duration deadline) override;
  void SendAsync(const zerra::Payload& payload, Duration deadline, SendDone done) override;
  void SendBatchAsync(std::vector<zerra::Payload> payloads, Duration deadline, SendDone done) override;

  // The write started last has finished; `ok` false: the stream is broken.
  void WriteDone(bool ok);
  // Every send queued or in flight fails with `why`, and so does every later one.
  // True when a write is still in flight (it ends when gRPC gives it up).
  bool Close(const Err& why);

 private:
  struct Pending {
    uint64_t seq = 0;
    std::vector<zerra::Payload> payloads;
    size_t next = 0;  // the payload to write next
    SendDone done;
    common::TimerQueue::ID timer = 0;
  };
  using Done = std::vector<std::pair<SendDone, Err>>;

  void Expire(uint64_t seq);
  // With mu_ held: starts the next write if none is in flight.
  void WriteNextLocked();
  void FinishLocked(Pending& p, Err result, Done& done);
  static void Run(Done& done);

  common::TimerQueue& timers_;
  const StartWriteFn startWrite_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Pending>> queue_;  // in order; the front may be writing
  std::shared_ptr<Pending> writing_;            // whose payload is in flight, also when it expired
  bool inFlight_ = false;
  Err closed_;  // set: the stream is closed or broken
  uint64_t seq_ = 0;
};

}  // namespace zerra::grpcapi
