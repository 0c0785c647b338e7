// Tests of threaded helpers: waits (boundedly) for a state reached on other threads.
#pragma once

#include <chrono>
#include <thread>

namespace zerra::test {

template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zerra::test
