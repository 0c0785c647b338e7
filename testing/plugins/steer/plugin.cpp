// A well-behaved service plug-in whose behaviour a test steers (control.h).
#include <stdexcept>

#include "service-api/controller/plugin.h"
#include "testing/plugins/steer/control.h"

namespace {

using namespace zerra;
using testing::SteerControl;

SteerControl& Control() {
  static SteerControl control;
  return control;
}

class Steer : public capi::ZERRAServiceController {
 public:
  Steer() {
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
    c.api = api;
    if (c.onInit) c.onInit(api);
    if (c.throwInit) throw std::runtime_error("steer: Init threw");
    if (!c.failInit.empty()) return Err::New(c.failInit);
    return {};
  }
  Err Start(const std::string& config) override {
    Control().Record("Start:" + config);
    if (Control().onStart) Control().onStart();
    if (!Control().failStart.empty()) return Err::New(Control().failStart);
    return {};
  }
  std::shared_ptr<capi::StaticResource> StaticResource() override { return nullptr; }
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
  return &Control();
}
