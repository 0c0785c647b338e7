// A shared object built against the plug-in boundary that exports its mark but no
// constructor; loaders must refuse it.
#include "service-api/controller/plugin.h"

extern "C" __attribute__((visibility("default"))) const char* ZERRAServiceAPIMark() {
  return ZERRA_SERVICE_API_MARK;
}
