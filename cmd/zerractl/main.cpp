// zerractl: the direct command line of the management API.
#include <cstdio>

#include "base/version.h"

int main() {
  std::printf("zerractl %s\n", std::string(zerra::ProgramVersion).c_str());
  return 0;
}
