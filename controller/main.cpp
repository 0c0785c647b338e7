// zerrac: the controller daemon.
#include <cstdio>

#include "base/version.h"

int main() {
  std::printf("ZERRA Controller %s\n", std::string(zerra::ProgramVersion).c_str());
  return 0;
}
