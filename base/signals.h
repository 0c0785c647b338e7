// One place that receives the process's signals and hands each to its
// subscribers (the daemon's shutdown queue, open file-backed collections, ...).
//
// A program blocks the signals it will subscribe to at the start of main, before
// any thread starts (threads inherit the mask; a thread that does not block a
// signal may be picked to take its default action). One signal thread then reads
// them and calls the subscribers of each, in the order they subscribed. A signal
// that has no subscriber when it arrives takes its default action, so a program
// still stops on Ctrl-C and SIGTERM once nobody listens.
//
//   int main() {
//     zerra::signals::Block({SIGINT, SIGTERM});
//     auto sub = zerra::signals::Subscribe({SIGINT, SIGTERM}, [&](int sig) { queue.TrySend(sig); });
//
// Only process-directed signals (kill, the terminal, the service manager) reach
// the hub; raise() and pthread_kill() aim at one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace zerra::signals {

// Blocks the signals in the calling thread and in the threads it starts later.
void Block(std::initializer_list<int> sigs);

// Called on the signal thread; keep it short (hand the signal on).
using Handler = std::function<void(int sig)>;

// Ends the subscription when destroyed or reset. After that the handler is not
// called again and no call of it is running (unless the reset happens inside it).
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(uint64_t id) : id_(id) {}
  ~Subscription() { Reset(); }
  Subscription(Subscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void Reset();
  explicit operator bool() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// Hands each of `sigs` to `handler` from now on. Also blocks them in the calling thread.
Subscription Subscribe(const std::vector<int>& sigs, Handler handler);

}  // namespace zerra::signals
