#include "modules/cmdline/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "base/oserror.h"

namespace zerra::cmdline {

const Err kEndOfInput = Err::New("EOF");

namespace {

// The terminal state that a signal handler puts back; one password read at a time.
std::mutex password_mu;
int restore_fd = -1;
struct termios restore_state;

extern "C" void RestoreAndRaise(int sig) {
  int saved_errno = errno;
  tcsetattr(restore_fd, TCSANOW, &restore_state);
  // SA_RESETHAND put the default action back; it runs once this handler returns.
  raise(sig);
  errno = saved_errno;
}

// One byte: 1 read, 0 end of input, -1 error (errno set).
int ReadByte(int fd, char& c) {
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<std::string> ReadPassword(int fd) {
  std::lock_guard lock(password_mu);
  struct termios old;
  if (tcgetattr(fd, &old) != 0) return Fail(Err::New(ErrnoText(errno)));
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;

  restore_fd = fd;
  restore_state = old;
  struct sigaction act {};
  act.sa_handler = RestoreAndRaise;
  act.sa_flags = SA_RESETHAND;
  sigemptyset(&act.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &act, &old_int);
  sigaction(SIGTERM, &act, &old_term);

  // TCSANOW: input typed ahead stays for this read.
  Result<std::string> out;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    out = Fail(Err::New(ErrnoText(errno)));
  } else {
    std::string line;
    char c;
    while (true) {
      int n = ReadByte(fd, c);
      if (n < 0) {
        out = Fail(Err::New(ErrnoText(errno)));
        break;
      }
      if (n == 0) {
        out = line.empty() ? Result<std::string>(Fail(kEndOfInput)) : Result<std::string>(std::move(line));
        break;
      }
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out = std::move(line);
        break;
      }
      line += c;
    }
    tcsetattr(fd, TCSANOW, &old);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return out;
}

Result<std::string> ReadWord(int fd) {
  std::string word;
  char c;
  int n;
  // Leading blanks.
  while ((n = ReadByte(fd, c)) == 1 && IsBlank(c)) {
  }
  if (n < 0) return Fail(Err::New(ErrnoText(errno)));
  if (n == 0) return Fail(kEndOfInput);
  if (c == '\n') return Fail(Err::New("unexpected newline"));
  // The word.
  do {
    word += c;
  } while ((n = ReadByte(fd, c)) == 1 && !IsBlank(c) && c != '\n');
  if (n < 0) return Fail(Err::New(ErrnoText(errno)));
  // Only blanks up to the line end.
  while (n == 1 && IsBlank(c)) n = ReadByte(fd, c);
  if (n < 0) return Fail(Err::New(ErrnoText(errno)));
  if (n == 1 && c != '\n') return Fail(Err::New("expected newline"));
  return word;
}

}  // namespace zerra::cmdline
