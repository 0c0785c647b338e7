// zerractl: the direct command line of the management API.
#include "internal/cli/zerractl/zerractl.h"

int main(int argc, char** argv) {
  return zerra::zerractl::Execute(argc, argv);
}
