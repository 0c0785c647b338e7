// The configuration loader's three forms share one invariant: what a form
// reads it writes, and the written text reads back into values that write
// the same text.
#pragma once

#include "fuzz/target.h"
#include "modules/config/config.h"

namespace zerra::fuzz {

inline void ConfigRoundTrip(std::string_view data, config::FileType type) {
  auto raw = config::detail::Unmarshal(data, type);
  if (!raw) return;
  auto text = config::detail::Marshal(*raw, type);
  if (!text) return;  // a value the form cannot write is refused, not lost silently
  auto again = config::detail::Unmarshal(*text, type);
  ZERRA_FUZZ_CHECK(again.has_value());
  auto text_again = config::detail::Marshal(*again, type);
  ZERRA_FUZZ_CHECK(text_again.has_value() && *text_again == *text);
}

}  // namespace zerra::fuzz
