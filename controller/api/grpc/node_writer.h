// The ordered writer of one node's registration stream: every send of the server
// (registration answer, SYNC_OPS, CHECKs, commands) goes through it. One write is
// in flight at a time, the others wait their turn in order; each send learns the
// result of its own write, fails when that write has not finished by its deadline,
// and fails at once after the stream closed. A publisher holding an old registry
// entry therefore never reaches a finished stream.
//
// Deadlines cost no timer entry per send: one entry per writer, armed for the
// earliest deadline of the sends under way, is left in place when sends finish in
// time and looks again when it fires. With a `grid`, that entry fires on the grid's
// lines (a send fails up to one grid step after its deadline, never before it), so
// many streams' checks share the timer thread's wake-ups.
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
  NodeStreamWriter(common::TimerQueue& timers, StartWriteFn startWrite, Duration grid = Duration::zero());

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
    std::vector<zerra::Payload> payloads;
    size_t next = 0;  // the payload to write next
    SendDone done;
    Duration deadline = Duration::max();
  };
  using Done = std::vector<std::pair<SendDone, Err>>;

  // With mu_ held: the deadline entry fires no later than the check of `deadline` needs.
  void ArmLocked(Duration deadline);
  // On the timer's thread: fails the sends whose deadline `at` has reached, then arms
  // for the rest. `arming` tells the entry that is current from one cancelled meanwhile.
  void Expire(Duration at, uint64_t arming);
  // A write taken under mu_ and started after it: the completion, which may come on
  // another thread before StartWrite returns, then finds mu_ free. `starting` keeps
  // Close from returning (and the stream from finishing) while the write starts.
  struct Start {
    std::unique_lock<std::mutex> starting;
    const zerra::Payload* payload = nullptr;
  };
  // With mu_ held: takes the next write if none is in flight.
  Start TakeNextLocked();
  void Begin(Start& start);
  void FinishLocked(Pending& p, Err result, Done& done);
  static void Run(Done& done);

  common::TimerQueue& timers_;
  const StartWriteFn startWrite_;
  const Duration grid_;
  std::mutex mu_;
  std::mutex startMu_;  // held while a write starts; taken after mu_
  std::deque<std::shared_ptr<Pending>> queue_;  // in order; the front may be writing
  std::shared_ptr<Pending> writing_;            // whose payload is in flight, also when it expired
  bool inFlight_ = false;
  Err closed_;  // set: the stream is closed or broken
  common::TimerQueue::ID timer_ = 0;     // the deadline entry, 0: none
  Duration timerAt_ = Duration::max();   // when it fires
  uint64_t arming_ = 0;                  // bumped at every arming
};

}  // namespace zerra::grpcapi
