// The configuration loader's YAML form.
#include "fuzz/config_common.h"

ZERRA_FUZZ_TARGET(config_yaml) {
  zerra::fuzz::ConfigRoundTrip(data, zerra::config::FileTypeYAML);
}
