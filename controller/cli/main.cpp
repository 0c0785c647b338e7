// zerracli: the administration command line.
#include <cstdio>

#include "common/version.h"

int main() {
  std::printf("zerracli %s\n", std::string(zerra::common::Version).c_str());
  return 0;
}
