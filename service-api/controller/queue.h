// The receiving end of a queue the controller fills for a plug-in: the replies of
// one operation (one answer per addressed node, then closed) or the node-state
// changes of its subscription.
//
//   for (const capi::OpsResponse& r : replies) ...;          // until closed
//   std::optional<capi::OpsResponse> r;
//   if (replies.ReceiveFor(5s, r) == QueueStatus::kTimeout) ...;
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/queue.h"
#include "service-api/controller/records.h"

namespace zerra::capi {

template <class T>
class ReceiveQueue {
 public:
  ReceiveQueue() = default;  // without a queue: closed and empty
  explicit ReceiveQueue(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}

  // Blocks for the next item; nothing once the queue is closed and drained.
  std::optional<T> Receive(std::stop_token stop = {}) const {
    return queue_ ? queue_->Receive(stop) : std::nullopt;
  }
  // kOk with `out` set, kTimeout, or kClosed once closed and drained.
  QueueStatus ReceiveFor(Duration timeout, std::optional<T>& out) const {
    return queue_ ? queue_->ReceiveFor(timeout, out) : QueueStatus::kClosed;
  }
  std::optional<T> TryReceive() const { return queue_ ? queue_->TryReceive() : std::nullopt; }
  bool Closed() const { return !queue_ || queue_->Closed(); }
  size_t Capacity() const { return queue_ ? queue_->Capacity() : 0; }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    explicit iterator(const ReceiveQueue* q) : q_(q) { ++*this; }
    const T& operator*() const { return *item_; }
    const T* operator->() const { return &*item_; }
    iterator& operator++() {
      item_ = q_->Receive();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.item_; }

   private:
    const ReceiveQueue* q_ = nullptr;
    std::optional<T> item_;
  };
  // Each item once, blocking until the queue is closed.
  iterator begin() const { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

using ReplyQueue = ReceiveQueue<OpsResponse>;
using NodeStateChangeQueue = ReceiveQueue<NodeStateChange>;

// A reply queue for an operation on `nodes` nodes: one slot per node (at least one),
// so no answer ever waits for the plug-in. The sender closes it after the last node.
inline std::shared_ptr<BoundedQueue<OpsResponse>> NewReplyQueue(size_t nodes, Clock& clock = Clock::Real()) {
  return std::make_shared<BoundedQueue<OpsResponse>>(nodes == 0 ? 1 : nodes, clock);
}

}  // namespace zerra::capi
