// Duration texts ("1m30s", "1.503ms"): a parsed value prints as a text that
// parses back to the same value.
#include <chrono>

#include "base/text.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(duration) {
  std::chrono::nanoseconds d;
  if (!zerra::ParseDuration(data, d)) return;
  std::string text = zerra::FormatDuration(d);
  std::chrono::nanoseconds again;
  ZERRA_FUZZ_CHECK(zerra::ParseDuration(text, again));
  ZERRA_FUZZ_CHECK(again == d);
}
