#include "controller/api/grpc/node_writer.h"

#include <algorithm>
#include <condition_variable>

namespace zerra::grpcapi {

NodeStreamWriter::NodeStreamWriter(common::TimerQueue& timers, StartWriteFn startWrite, Duration grid)
    : timers_(timers), startWrite_(std::move(startWrite)), grid_(grid) {}

Err NodeStreamWriter::Send(const zerra::Payload& payload, Duration deadline) {
  return SendBatch({payload}, deadline);
}

Err NodeStreamWriter::SendBatch(const std::vector<zerra::Payload>& payloads, Duration deadline) {
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Err err;
  };
  auto result = std::make_shared<Result>();
  SendBatchAsync(payloads, deadline, [result](const Err& e) {
    std::lock_guard g(result->mu);
    result->err = e;
    result->done = true;
    result->cv.notify_all();
  });
  // Every send ends: by its write, its deadline or the stream's close.
  std::unique_lock lk(result->mu);
  result->cv.wait(lk, [&] { return result->done; });
  return result->err;
}

void NodeStreamWriter::SendAsync(const zerra::Payload& payload, Duration deadline, SendDone done) {
  SendBatchAsync({payload}, deadline, std::move(done));
}

void NodeStreamWriter::SendBatchAsync(std::vector<zerra::Payload> payloads, Duration deadline,
                                      SendDone done) {
  if (payloads.empty()) {
    done({});
    return;
  }
  Done finished;
  Start start;
  {
    std::lock_guard g(mu_);
    if (closed_) {
      finished.emplace_back(std::move(done), closed_);
    } else {
      auto p = std::make_shared<Pending>();
      p->payloads = std::move(payloads);
      p->done = std::move(done);
      p->deadline = deadline;
      queue_.push_back(std::move(p));
      ArmLocked(deadline);
      start = TakeNextLocked();
    }
  }
  Begin(start);
  Run(finished);
}

NodeStreamWriter::Start NodeStreamWriter::TakeNextLocked() {
  if (inFlight_ || closed_ || queue_.empty()) return {};
  writing_ = queue_.front();
  inFlight_ = true;
  // writing_ keeps the payload until the write's WriteDone.
  return {std::unique_lock(startMu_), &writing_->payloads[writing_->next]};
}

void NodeStreamWriter::Begin(Start& start) {
  // gRPC never completes a write inside StartWrite, so no WriteDone runs on this
  // thread meanwhile.
  if (start.payload) startWrite_(start.payload);
  if (start.starting.owns_lock()) start.starting.unlock();
}

void NodeStreamWriter::WriteDone(bool ok) {
  Done finished;
  Start start;
  {
    std::lock_guard g(mu_);
    inFlight_ = false;
    std::shared_ptr<Pending> w = std::move(writing_);
    const bool current = w && !queue_.empty() && queue_.front() == w;  // not expired meanwhile
    if (!ok) {
      // Nothing more gets through: this send, the waiting ones and every later one fail.
      if (!closed_) closed_ = Err::New("node stream broken");
      for (auto& p : queue_) FinishLocked(*p, closed_, finished);
      queue_.clear();
    } else if (current && ++w->next == w->payloads.size()) {
      queue_.pop_front();
      FinishLocked(*w, {}, finished);
    }
    start = TakeNextLocked();
  }
  Begin(start);
  Run(finished);
}

void NodeStreamWriter::ArmLocked(Duration deadline) {
  if (deadline == Duration::max()) return;
  Duration at = deadline;
  if (grid_ > Duration::zero() && at % grid_ != Duration::zero() && at < Duration::max() - grid_)
    at += grid_ - at % grid_;
  if (at >= timerAt_) return;  // the entry armed fires first and arms again for this one
  if (timer_) timers_.Cancel(timer_);
  const uint64_t arming = ++arming_;
  timerAt_ = at;
  timer_ = timers_.At(at, [weak = weak_from_this(), at, arming] {
    if (auto self = weak.lock()) self->Expire(at, arming);
  });
}

void NodeStreamWriter::Expire(Duration at, uint64_t arming) {
  Done finished;
  {
    std::lock_guard g(mu_);
    if (arming == arming_) {
      timer_ = 0;
      timerAt_ = Duration::max();
    }
    // The entry fired at or after `at`, so every deadline up to `at` has passed. A
    // write in flight stays with gRPC (writing_ keeps its payload); the next one
    // starts when it ends.
    Duration next = Duration::max();
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->deadline <= at) {
        FinishLocked(**it, Err::New("send deadline exceeded"), finished);
        it = queue_.erase(it);
      } else {
        next = std::min(next, (*it)->deadline);
        ++it;
      }
    }
    if (!closed_) ArmLocked(next);
  }
  Run(finished);
}

bool NodeStreamWriter::Close(const Err& why) {
  Done finished;
  bool inFlight = false;
  {
    std::lock_guard g(mu_);
    if (!closed_) closed_ = why ? why : Err::New("node stream closed");
    for (auto& p : queue_) FinishLocked(*p, closed_, finished);
    queue_.clear();
    inFlight = inFlight_;
    if (timer_) timers_.Cancel(timer_);
    timer_ = 0;
    timerAt_ = Duration::max();
  }
  // A write taken before the close finishes starting first: nothing starts after this.
  { std::lock_guard starting(startMu_); }
  Run(finished);
  return inFlight;
}

void NodeStreamWriter::FinishLocked(Pending& p, Err result, Done& done) {
  if (p.done) done.emplace_back(std::move(p.done), std::move(result));
  p.done = nullptr;
}

void NodeStreamWriter::Run(Done& done) {
  for (auto& [fn, err] : done) fn(err);
}

}  // namespace zerra::grpcapi
