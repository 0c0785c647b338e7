// The configuration loader's TOML form.
#include "fuzz/config_common.h"

ZERRA_FUZZ_TARGET(config_toml) {
  zerra::fuzz::ConfigRoundTrip(data, zerra::config::FileTypeTOML);
}
