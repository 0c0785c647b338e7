// zerracli: the administration command line.
#include "controller/cli/cmd/root.h"

int main(int argc, char** argv) {
  return zerra::cli::cmd::Execute(argc, argv);
}
