// zerracli: the administration command line.
#include <cstdio>

#include "base/version.h"

int main() {
  std::printf("zerracli %s\n", std::string(zerra::ProgramVersion).c_str());
  return 0;
}
