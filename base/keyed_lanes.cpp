#include "base/keyed_lanes.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace zerra {

KeyedLanes::KeyedLanes(WorkerPool& pool, Options options)
    : pool_(pool), options_{std::max<size_t>(options.in_flight, 1), options.queued} {}

bool KeyedLanes::Submit(const std::string& key, Task task) {
  {
    std::lock_guard g(mu_);
    Lane& lane = lanes_[key];
    if (lane.running >= options_.in_flight) {
      if (lane.waiting.size() >= options_.queued) return false;
      lane.waiting.push_back(std::move(task));
      return true;
    }
    ++lane.running;
  }
  Start(key, std::move(task));
  return true;
}

void KeyedLanes::Start(const std::string& key, Task task) {
  // Kept apart from the pool's task, so a refused one can still be told.
  auto held = std::make_shared<Task>(std::move(task));
  const bool queued = pool_.Submit([this, key, held] {
    try {
      (*held)(true);
    } catch (...) {
      // A task answers its own errors; the lane goes on.
    }
    Ended(key);
  });
  if (queued) return;
  (*held)(false);
  Ended(key);
}

void KeyedLanes::Ended(const std::string& key) {
  Task next;
  {
    std::lock_guard g(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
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
