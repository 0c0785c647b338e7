/*
 * Admits tasks by key and feeds them to the shared pool. Submit starts a task, parks it in its
 * key's lane or refuses it; Ended passes the finished task's slot to the next waiting one, or
 * gives it up. The mutex is released before the pool or a task is called, because Ended takes it
 * again.
 */
#include "base/keyed_lanes.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace zerra {

KeyedLanes::KeyedLanes(WorkerPool& pool, Options options)
    : pool_(pool), options_{std::max<size_t>(options.in_flight, 1), options.queued, options.weight} {}

bool KeyedLanes::Submit(const std::string& key, Task task, size_t weight) {
  {
    std::lock_guard g(mu_);
    // A new lane is never left empty: its first task is exempt from the weight bound and finds a
    // free slot.
    auto [it, added] = lanes_.try_emplace(key);
    Lane& lane = it->second;
    const bool heavy = options_.weight > 0 && !added && lane.weight + weight > options_.weight;
    if (lane.running >= options_.in_flight) {
      if (lane.waiting.size() >= options_.queued || heavy) return false;
      lane.weight += weight;
      lane.waiting.push_back({std::move(task), weight});
      return true;
    }
    if (heavy) return false;
    ++lane.running;
    lane.weight += weight;
  }
  Start(key, {std::move(task), weight});
  return true;
}

void KeyedLanes::Start(const std::string& key, Weighed task) {
  // Kept apart from the pool's task, so a refused one can still be told.
  auto held = std::make_shared<Task>(std::move(task.task));
  const size_t weight = task.weight;
  const bool queued = pool_.Submit([this, key, held, weight] {
    try {
      (*held)(true);
    } catch (...) {
      // A task answers its own errors; the lane goes on.
    }
    Ended(key, weight);
  });
  if (queued) return;
  (*held)(false);
  // If the pool refuses the next task as well, Start and Ended call each other until the queue is
  // empty, so the waiting tasks are told on this thread.
  Ended(key, weight);
}

void KeyedLanes::Ended(const std::string& key, size_t weight) {
  Weighed next;
  {
    std::lock_guard g(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    lane.weight -= weight;
    if (lane.waiting.empty()) {
      if (--lane.running == 0) lanes_.erase(it);
      return;
    }
    next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
  }
  Start(key, std::move(next));
}

size_t KeyedLanes::Running(const std::string& key) const {
  std::lock_guard g(mu_);
  auto it = lanes_.find(key);
  return it == lanes_.end() ? 0 : it->second.running;
}

size_t KeyedLanes::Waiting(const std::string& key) const {
  std::lock_guard g(mu_);
  auto it = lanes_.find(key);
  return it == lanes_.end() ? 0 : it->second.waiting.size();
}

}  // namespace zerra
