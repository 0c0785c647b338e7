// A pool of threads for work that may block (named locks, the store, the IAM server,
// plug-ins), so callers that must never wait (gRPC callback threads) hand it over.
// It keeps `min_threads` threads, starts another whenever a task arrives and no
// thread is free, up to `max_threads`; past that, tasks queue. A thread above the
// minimum ends after `idle_timeout` without work. Submitting never blocks.
//
//   WorkerPool pool({.min_threads = 4, .max_threads = 512});
//   pool.Submit([reactor, ...] { reactor->Finish(Serve(...)); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace zerra {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  struct Options {
    size_t min_threads = 0;
    size_t max_threads = 64;  // 0 counts as 1
    Duration idle_timeout = std::chrono::seconds(60);
    // Given to every thread (ps -L, top -H, a debugger); at most 15 characters are kept.
    const char* name = nullptr;
  };

  explicit WorkerPool(Options options, Clock& clock = Clock::Real());
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread. False once Stop has begun: the task is dropped
  // unrun. A task handles its own errors; an exception it lets out is dropped.
  bool Submit(Task task);

  // Refuses new tasks, lets the queued ones run and joins every thread. Idempotent;
  // never call it from a task.
  void Stop();

  // Live threads, tasks running and tasks waiting for a thread.
  size_t Threads() const;
  size_t Busy() const;
  size_t Queued() const;

 private:
  void Spawn();
  void Run(std::list<std::thread>::iterator self);
  void JoinExited();

  const Options options_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any work_;   // a task was queued, or Stop began
  std::condition_variable_any ended_;  // a thread ended
  std::deque<Task> queue_;
  std::list<std::thread> threads_;   // live ones
  std::vector<std::thread> exited_;  // ended, still to be joined
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace zerra
