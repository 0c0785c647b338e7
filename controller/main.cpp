// zerrac: the controller daemon.
#include <cstdio>

#include "common/version.h"

int main() {
  std::printf("ZERRA Controller %s\n", std::string(zerra::common::Version).c_str());
  return 0;
}
