// A service plug-in that uses its IAM facade during Init (control.h).
#include "service-api/controller/plugin.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/plugins/iamprobe/control.h"

namespace {

using namespace zerra;
using testing::IamProbe;

// One object, built on first use, is shared by Init and the exported function, so a test reads
// exactly what the probe wrote.
IamProbe& Probe() {
  static IamProbe probe;
  return probe;
}

iam::TimeControl dailyAtPlusEight() {
  // Text that does not parse becomes a default Time and raises no error.
  auto at = [](const char* text) { return Time::ParseRFC3339(text).value_or(Time{}); };
  return {.TimeRanges = {{.Start = at("2026-01-05T09:00:00+08:00"), .End = at("2026-01-05T17:00:00+08:00")}},
          .RepeatFrequency = iam::RepeatFrequencyDaily,
          .RepeatInterval = 1};
}

void probe(capi::ZERRAController& api) {
  IamProbe& p = Probe();
  auto facade = api.GetIAM();
  // The first failure is stored and ends the probe; entries gathered before it stay in the lists.
  if (!facade) return void(p.failure = "GetIAM: " + facade.error().Message());
  auto accounts = (*facade)->AccountList("", "", "", "");
  if (!accounts) return void(p.failure = "AccountList: " + accounts.error().Message());
  for (const iam::Account& a : *accounts) p.accounts.push_back(testing::Summary(a));
  if (Err e = (*facade)->AccessCreate("probe-rule", "s", "view", dailyAtPlusEight()))
    return void(p.failure = "AccessCreate: " + e.Message());
  auto rules = (*facade)->AccessList();
  if (!rules) return void(p.failure = "AccessList: " + rules.error().Message());
  // Listed after the creation, so rules that already existed can appear beside the new one.
  for (const iam::Access& a : *rules) p.rules.push_back(testing::Summary(a));
}

class IamProbePlugin : public testing::IdlePlugin {
 public:
  Err Init(std::shared_ptr<capi::ZERRAController> api) override {
    // Init succeeds even when the probe failed; only the failure text tells. The api must not be
    // null, as it is dereferenced here.
    probe(*api);
    return {};
  }
};

}  // namespace

ZERRA_SERVICE_PLUGIN(IamProbePlugin)

extern "C" __attribute__((visibility("default"))) zerra::testing::IamProbe* ZerraIamProbe() {
  return &Probe();
}
