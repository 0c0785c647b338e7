// RFC 3339 times: a parsed time prints as a text that parses back to the same
// instant at the same offset.
#include "base/timeval.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(time_rfc3339) {
  auto t = zerra::Time::ParseRFC3339(data);
  if (!t) return;
  auto again = zerra::Time::ParseRFC3339(t->RFC3339Nano());
  ZERRA_FUZZ_CHECK(again.has_value());
  ZERRA_FUZZ_CHECK(*again == *t && again->Offset() == t->Offset());
  ZERRA_FUZZ_CHECK(zerra::Time::ParseRFC3339(t->RFC3339()).has_value());
}
