// A bounded multi-producer multi-consumer queue with blocking, timed and closing
// send and receive: the reply queues and state-change queues of the controller.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"

namespace zerra {

enum class QueueStatus { kOk, kTimeout, kClosed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, Clock& clock = Clock::Real())
      : capacity_(capacity == 0 ? 1 : capacity), clock_(clock) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full. False when the queue is (or gets) closed: the item is dropped.
  bool Send(T item, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, stop, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_ || items_.size() >= capacity_) return false;
    Push(std::move(item), lk);
    return true;
  }

  // Never blocks.
  QueueStatus TrySend(T item) {
    std::unique_lock lk(mu_);
    if (closed_) return QueueStatus::kClosed;
    if (items_.size() >= capacity_) return QueueStatus::kTimeout;
    Push(std::move(item), lk);
    return QueueStatus::kOk;
  }

  // Waits at most `timeout` on the queue's clock for room.
  QueueStatus SendFor(T item, Duration timeout) {
    std::unique_lock lk(mu_);
    clock_.WaitUntil(not_full_, lk, clock_.DeadlineAfter(timeout),
                     [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueStatus::kClosed;
    if (items_.size() >= capacity_) return QueueStatus::kTimeout;
    Push(std::move(item), lk);
    return QueueStatus::kOk;
  }

  // Blocks until an item arrives; nothing once the queue is closed and drained.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, stop, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return Pop(lk);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return Pop(lk);
  }

  // Waits at most `timeout` on the queue's clock. Items sent before Close are still delivered.
  QueueStatus ReceiveFor(Duration timeout, std::optional<T>& out) {
    std::unique_lock lk(mu_);
    clock_.WaitUntil(not_empty_, lk, clock_.DeadlineAfter(timeout),
                     [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) {
      out = Pop(lk);
      return QueueStatus::kOk;
    }
    return closed_ ? QueueStatus::kClosed : QueueStatus::kTimeout;
  }

  // Wakes every waiter; later sends fail, receives drain what is left.
  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void Push(T item, std::unique_lock<std::mutex>&) {
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }
  T Pop(std::unique_lock<std::mutex>&) {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zerra
