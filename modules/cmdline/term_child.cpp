// Test helper: runs the terminal readers named on its command line, in order, on
// standard input, and prints what each returned; then whether echo is on.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/text.h"
#include "modules/cmdline/terminal.h"

int main(int argc, char** argv) {
  using namespace zerra::cmdline;
  for (int i = 1; i < argc; ++i) {
    std::string reader = argv[i];
    auto got = reader == "password" ? ReadPassword() : ReadWord();
    if (got) {
      std::printf("%s: %s\n", reader.c_str(), zerra::Quote(*got).c_str());
    } else if (got.error().Is(kEndOfInput)) {
      std::printf("%s: end of input\n", reader.c_str());
    } else {
      std::printf("%s error: %s\n", reader.c_str(), got.error().Message().c_str());
    }
    std::fflush(stdout);
  }
  struct termios t;
  if (tcgetattr(0, &t) == 0) std::printf("echo: %s\n", (t.c_lflag & ECHO) ? "on" : "off");
  std::printf("done\n");
  return 0;
}
