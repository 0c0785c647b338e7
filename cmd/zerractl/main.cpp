// zerractl: the direct command line of the management API.
#include <cstdio>

#include "common/version.h"

int main() {
  std::printf("zerractl %s\n", std::string(zerra::common::Version).c_str());
  return 0;
}
