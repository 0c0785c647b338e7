// Version texts ("v1.0.1-196912"): a parsed version prints as a text that
// parses back to the same version.
#include "service-api/common/version.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(version) {
  auto v = zerra::commonapi::InitVersion(data);
  if (!v) return;
  auto again = zerra::commonapi::InitVersion(v->ToString());
  ZERRA_FUZZ_CHECK(again.has_value());
  ZERRA_FUZZ_CHECK(*again == *v);
  ZERRA_FUZZ_CHECK(v->Compare(*again) == zerra::commonapi::VersionCompareEqual);
}
