#include "controller/api/grpc/node_writer.h"

#include <algorithm>
#include <condition_variable>

namespace zerra::grpcapi {

NodeStreamWriter::NodeStreamWriter(common::TimerQueue& timers, StartWriteFn startWrite)
    : timers_(timers), startWrite_(std::move(startWrite)) {}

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
  {
    std::lock_guard g(mu_);
    if (closed_) {
      finished.emplace_back(std::move(done), closed_);
    } else {
      auto p = std::make_shared<Pending>();
      p->seq = ++seq_;
      p->payloads = std::move(payloads);
      p->done = std::move(done);
      if (deadline != Duration::max())
        p->timer = timers_.At(deadline, [weak = weak_from_this(), seq = p->seq] {
          if (auto self = weak.lock()) self->Expire(seq);
        });
      queue_.push_back(std::move(p));
      WriteNextLocked();
    }
  }
  Run(finished);
}

void NodeStreamWriter::WriteNextLocked() {
  if (inFlight_ || broken_ || queue_.empty()) return;
  writing_ = queue_.front();
  inFlight_ = true;
  // gRPC never completes a write inside StartWrite, so holding mu_ here is safe.
  startWrite_(&writing_->payloads[writing_->next]);
}

void NodeStreamWriter::WriteDone(bool ok) {
  Done finished;
  {
    std::lock_guard g(mu_);
    inFlight_ = false;
    std::shared_ptr<Pending> w = std::move(writing_);
    const bool current = w && !queue_.empty() && queue_.front() == w;  // not expired meanwhile
    if (!ok) {
      broken_ = true;
      for (auto& p : queue_) FinishLocked(*p, Err::New("node stream broken"), finished);
      queue_.clear();
    } else if (current && ++w->next == w->payloads.size()) {
      queue_.pop_front();
      FinishLocked(*w, {}, finished);
    }
    WriteNextLocked();
  }
  Run(finished);
}

void NodeStreamWriter::Expire(uint64_t seq) {
  Done finished;
  {
    std::lock_guard g(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [seq](const auto& p) { return p->seq == seq; });
    if (it == queue_.end()) return;
    // A write in flight stays with gRPC (writing_ keeps its payload); the next one
    // starts when it ends.
    std::shared_ptr<Pending> p = *it;
    queue_.erase(it);
    FinishLocked(*p, Err::New("send deadline exceeded"), finished);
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
  }
  Run(finished);
  return inFlight;
}

void NodeStreamWriter::FinishLocked(Pending& p, Err result, Done& done) {
  if (p.timer) timers_.Cancel(p.timer);
  if (p.done) done.emplace_back(std::move(p.done), std::move(result));
  p.done = nullptr;
}

void NodeStreamWriter::Run(Done& done) {
  for (auto& [fn, err] : done) fn(err);
}

}  // namespace zerra::grpcapi
