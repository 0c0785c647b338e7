#include "base/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace zerra {

WorkerPool::WorkerPool(Options options, Clock& clock) : options_(options), clock_(clock) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < std::min(options_.min_threads, std::max<size_t>(options_.max_threads, 1)); i++)
    Spawn();
}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::Submit(Task task) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // Every queued task needs a thread of its own: idle threads take them first.
  if (queue_.size() > idle_ && threads_.size() < std::max<size_t>(options_.max_threads, 1)) Spawn();
  work_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lk, [&] { return threads_.empty(); });
  std::vector<std::thread> exited = std::move(exited_);
  lk.unlock();
  for (auto& t : exited) t.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

size_t WorkerPool::Busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// With mu_ held. The thread finds its own list entry only after this returns (it
// needs mu_ for that), so the entry is in place when it looks.
void WorkerPool::Spawn() {
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { Run(self); });
  if (options_.name) pthread_setname_np(self->native_handle(), std::string(options_.name).substr(0, 15).c_str());
}

// Threads that ended are joined by the next thread to start, or by Stop.
void WorkerPool::JoinExited() {
  std::vector<std::thread> exited;
  {
    std::lock_guard lk(mu_);
    exited.swap(exited_);
  }
  for (auto& t : exited) t.join();
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  JoinExited();
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      idle_++;
      const auto ready = [&] { return stopping_ || !queue_.empty(); };
      bool woken = true;
      if (threads_.size() > options_.min_threads)
        woken = clock_.WaitUntil(work_, lk, clock_.Monotonic() + options_.idle_timeout, ready);
      else
        work_.wait(lk, ready);
      idle_--;
      if (!woken && threads_.size() > options_.min_threads) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    busy_++;
    lk.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // whatever it holds goes before the lock is taken again
    lk.lock();
    busy_--;
  }
  exited_.push_back(std::move(*self));
  threads_.erase(self);
  ended_.notify_all();
}

}  // namespace zerra
