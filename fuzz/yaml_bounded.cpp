// The bounded YAML reader: any text gives a document or an error.
#include "base/yaml.h"
#include "fuzz/target.h"

ZERRA_FUZZ_TARGET(yaml_bounded) {
  auto doc = zerra::yaml::Load(data);
  (void)zerra::yaml::CheckText(data);
  (void)zerra::yaml::NeedsDoubleQuotes(data);
  if (!doc) ZERRA_FUZZ_CHECK(!doc.error().Message().empty());
}
