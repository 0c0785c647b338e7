// The configuration loader's JSON form.
#include "fuzz/config_common.h"

ZERRA_FUZZ_TARGET(config_json) {
  zerra::fuzz::ConfigRoundTrip(data, zerra::config::FileTypeJSON);
}
