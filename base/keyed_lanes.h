// Tasks grouped by a key (a node, a caller) on a shared worker pool: at most
// `in_flight` tasks of one key run at a time, the key's further tasks wait in its
// own queue, holding no pool thread, and past `queued` waiting tasks a key's new
// task is refused. One busy key thus takes at most `in_flight` threads of the pool.
// A task may carry a weight (the bytes it holds): past `weight` for its tasks running
// and waiting together, a key's new task is refused too, unless the key has none.
//
//   KeyedLanes lanes(pool, {.in_flight = 1, .queued = 64});
//   if (!lanes.Submit(nodeID, [=](bool run) { run ? Serve() : AnswerUnavailable(); }))
//     AnswerBusy();
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/worker_pool.h"

namespace zerra {

class KeyedLanes {
 public:
  // Called once: with true to do its work, with false when the pool refused it
  // (it is stopping), so the task can still answer whoever waits for it.
  using Task = std::move_only_function<void(bool run)>;

  struct Options {
    size_t in_flight = 1;  // 0 counts as 1
    size_t queued = 64;    // waiting tasks per key
    size_t weight = 0;     // weight of a key's tasks running and waiting; 0: no bound
  };

  // `pool` must outlive the lanes' tasks.
  KeyedLanes(WorkerPool& pool, Options options);

  // False when the key has `queued` tasks waiting already, or tasks whose weight and
  // `weight` together pass the bound: `task` is dropped unrun.
  bool Submit(const std::string& key, Task task, size_t weight = 0);

  // Tasks of the key running and waiting (for tests and figures).
  size_t Running(const std::string& key) const;
  size_t Waiting(const std::string& key) const;

 private:
  struct Weighed {
    Task task;
    size_t weight = 0;
  };
  struct Lane {
    size_t running = 0;
    size_t weight = 0;  // of the tasks running and waiting
    std::deque<Weighed> waiting;
  };

  void Start(const std::string& key, Weighed task);
  // After one of the key's tasks ended: starts its next one or retires the lane.
  void Ended(const std::string& key, size_t weight);

  WorkerPool& pool_;
  const Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;  // keys with a task running
};

}  // namespace zerra
