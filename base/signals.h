// One place that receives the process's signals and hands each to its
// subscribers (the daemon's shutdown queue, open file-backed collections, ...).
//
// A subscribed signal gets a handler that only hands its number to one signal
// thread, whichever thread the kernel picks to take it; that thread calls the
// subscribers of each signal, in the order they subscribed, and keeps the
// subscribed signals unblocked, so a program that blocked them (in every thread,
// with Block at the start of main) still receives them there. A signal that has
// no subscriber does what it did before the first subscription (by default,
// Ctrl-C and SIGTERM stop the program).
//
//   int main() {
//     auto sub = zerra::signals::Subscribe({SIGINT, SIGTERM}, [&](int sig) { queue.TrySend(sig); });
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace zerra::signals {

// Blocks the signals in the calling thread and in the threads it starts later
// (they then reach only the signal thread once subscribed). Not needed for Subscribe.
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

// Hands each of `sigs` to `handler` from now on.
Subscription Subscribe(const std::vector<int>& sigs, Handler handler);

// The signal's conventional name: "interrupt" (SIGINT), "terminated" (SIGTERM),
// "hangup", "quit", else "signal <n>".
std::string Name(int sig);

}  // namespace zerra::signals
