// A test plug-in that proves the boundary links against the one shared library.
#include <string>

#include "common/printf.h"
#include "common/version.h"

extern "C" __attribute__((visibility("default"))) const char* ZerraEchoPluginVersion() {
  static const std::string v = zerra::Sprintf("echo %s", zerra::common::Version);
  return v.c_str();
}
