// A well-behaved service plug-in whose behaviour a test steers (control.h).
#include <stdexcept>

#include "service-api/controller/plugin.h"
#include "testing/plugins/steer/control.h"

namespace {

using namespace zerra;
using testing::SteerControl;

// The function-local static is built on first use and shared by every Steer instance and the
// pointer ZerraSteerControl hands out, so settings and records carry over from one instance to the
// next.
SteerControl& Control() {
  static SteerControl control;
  return control;
}

class SteerResource : public capi::StaticResource {
 public:
  explicit SteerResource(commonapi::Version version) : version_(version) {}
  std::vector<capi::Command> CLICommands(capi::ServiceOpsCallback) override { return {}; }
  commonapi::Version Version() override { return version_; }
  Result<commonapi::HttpHandler> WebHandler(const std::string&) override { return Fail(Err::New("none")); }

 private:
  commonapi::Version version_;
};

class Steer : public capi::ZERRAServiceController {
 public:
  Steer() {
    // The flag must be set before the plug-in is constructed, through ZerraSteerControl.
    if (Control().throwConstructor) throw std::runtime_error("steer: constructor threw");
  }
  void Finish() override { Control().Record("Finish"); }
  Result<std::map<std::string, std::string>> GetMetrics(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  Err HandleMessageFromNode(const std::string&, const std::string&, const capi::Bytes&) override {
    return {};
  }
  Err Init(std::shared_ptr<capi::ZERRAController> api) override {
    SteerControl& c = Control();
    c.Record("Init");
    // Stored ahead of the hook and the failure checks, so the test has the controller even when
    // Init throws or returns an error.
    c.api = api;
    if (c.onInit) c.onInit(api);
    // Throwing takes precedence: with throwInit and failInit both set, no Err is returned.
    if (c.throwInit) throw std::runtime_error("steer: Init threw");
    if (!c.failInit.empty()) return Err::New(c.failInit);
    return {};
  }
  Err Start(const std::string& config) override {
    // Recorded before the hook and the failure check, so a failed start still leaves its entry;
    // config "a" gives "Start:a".
    Control().Record("Start:" + config);
    if (Control().onStart) Control().onStart();
    if (!Control().failStart.empty()) return Err::New(Control().failStart);
    return {};
  }
  std::shared_ptr<capi::StaticResource> StaticResource() override {
    // Counts calls that return null too.
    ++Control().staticResourceCalls;
    if (!Control().version) return nullptr;
    return std::make_shared<SteerResource>(*Control().version);
  }
  Err Stop() override {
    Control().Record("Stop");
    if (Control().onStop) Control().onStop();
    if (!Control().failStop.empty()) return Err::New(Control().failStop);
    return {};
  }
};

}  // namespace

ZERRA_SERVICE_PLUGIN(Steer)

extern "C" __attribute__((visibility("default"))) zerra::testing::SteerControl* ZerraSteerControl() {
  // Points to static storage, so the caller must not delete it.
  return &Control();
}
