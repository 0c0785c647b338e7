// Double-quoted escaped texts: an unquoted text quotes back to a text that
// unquotes to the same bytes.
#include "base/text.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(quote) {
  std::string out;
  if (!zerra::Unquote(data, out)) return;
  std::string again;
  ZERRA_FUZZ_CHECK(zerra::Unquote(zerra::Quote(out), again));
  ZERRA_FUZZ_CHECK(again == out);
}
