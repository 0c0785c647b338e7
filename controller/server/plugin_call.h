// A call into a plug-in; an exception that escapes it is the call's failure with its text.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/err.h"
#include "base/printf.h"

namespace zerra::server {

template <class F>
Err callPlugin(F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Err::New(e.what());
  } catch (...) {
    return Err::New("unknown exception");
  }
}

// Matched with Is: a call into a plug-in did not return in its time.
inline const Err ErrPluginNoAnswer = Err::New("no answer from the plug-in");

// A call into a plug-in that may never return: it runs on a thread of its own and is
// waited for at most `limit` on `clock`. A call still running then is left to end on
// its own (its thread is detached, so `call` and `late` must own what they use), the
// answer is a timeout error, and `late` runs on that thread once the call has ended.
template <class F, class L = void (*)()>
Err callPluginWithin(
    Clock& clock, Duration limit, F call, L late = [] {}) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Err> err;
    bool abandoned = false;
  };
  auto outcome = std::make_shared<Outcome>();
  const Duration deadline = clock.DeadlineAfter(limit);
  try {
    std::thread([outcome, call = std::move(call), late = std::move(late)]() mutable {
      Err e = callPlugin(call);
      {
        std::lock_guard g(outcome->mu);
        if (!outcome->abandoned) {
          outcome->err = std::move(e);
          outcome->cv.notify_all();
          return;
        }
      }
      (void)callPlugin([&] {
        late();
        return Err{};
      });
    }).detach();
  } catch (const std::exception& e) {
    return Err::New(e.what());  // no thread to be had
  }
  std::unique_lock lk(outcome->mu);
  if (!clock.WaitUntil(outcome->cv, lk, deadline, [&] { return outcome->err.has_value(); })) {
    outcome->abandoned = true;
    return Errorf("%w within %v", ErrPluginNoAnswer, limit);
  }
  return *outcome->err;
}

}  // namespace zerra::server
