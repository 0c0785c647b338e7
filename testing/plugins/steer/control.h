// The steering of the `steer` test plug-in. A test opens the same file the loader
// opens (the same path gives the same loaded object) and reaches the plug-in's
// control through the extern "C" function below:
//
//   SteerControl* control = OpenSteerControl(path);
//   control->failStart = "no start";
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service-api/controller/api.h"

namespace zerra::testing {

struct SteerControl {
  // Set before the loader runs.
  std::string failInit, failStart, failStop;  // not empty: that call fails with this text
  bool throwInit = false;
  bool throwConstructor = false;
  // Called during Init with the API object the plug-in received.
  std::function<void(std::shared_ptr<capi::ZERRAController>)> onInit;
  // Called at the start of Start and of Stop (to block them, for instance).
  std::function<void()> onStart, onStop;
  // Set: StaticResource answers a resource of this version; else it answers none.
  std::optional<commonapi::Version> version;
  std::atomic<int> staticResourceCalls = 0;

  // The calls received, as "Init", "Start:<config>", "Stop", "Finish".
  std::vector<std::string> Calls() const {
    std::lock_guard g(mu);
    return calls;
  }
  void Record(std::string call) {
    std::lock_guard g(mu);
    calls.push_back(std::move(call));
  }
  std::shared_ptr<capi::ZERRAController> api;

 private:
  mutable std::mutex mu;
  std::vector<std::string> calls;
};

using SteerControlFn = SteerControl* (*)();
inline constexpr const char* kSteerControlSymbol = "ZerraSteerControl";

// The control of the copy at `path`, opened as the loader opens it; nullptr when
// the file does not open or has no control.
inline SteerControl* OpenSteerControl(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<SteerControlFn>(dlsym(h, kSteerControlSymbol));
  return fn ? fn() : nullptr;
}

}  // namespace zerra::testing
