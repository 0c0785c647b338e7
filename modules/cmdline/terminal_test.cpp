/*
 * Runs the terminal readers as a user would meet them and checks both their results and what the
 * terminal shows. Password cases start a helper program on a pseudo-terminal, wait until it has
 * switched echo off, type on the master side and search the collected output up to the marker
 * "done". Word cases need no terminal: they read from a pipe whose write end is already closed, so
 * a run ends in an error or at end of input. The last case checks the logger's time prefix with a
 * fake clock.
 */
#include "modules/cmdline/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "modules/cmdline/stdlog.h"

using testing::HasSubstr;
using testing::Not;
using zerra::cmdline::kEndOfInput;
using zerra::cmdline::ReadPassword;
using zerra::cmdline::ReadWord;

namespace {

// The reader program on the slave side of a pseudo-terminal; the test types on the master side.
class PtyChild {
 public:
  // argv borrows the buffers of `readers`, a by-value copy that lives until the constructor
  // returns, and ends in the null pointer execv requires.
  explicit PtyChild(std::vector<std::string> readers) {
    std::vector<char*> argv{const_cast<char*>(CMDLINE_TERM_CHILD)};
    for (auto& r : readers) argv.push_back(r.data());
    argv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    // execv returns only on failure. _exit then ends the forked copy without running the test
    // program's exit handlers or flushing its buffers a second time.
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Wait resets pid_, so a child the test has already reaped is not signalled again. Killing first
  // keeps the wait from hanging on a child still blocked in a read.
  ~PtyChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0; }

  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
  }

  // Both sides of a pseudo-terminal share one set of settings, so the master shows what the child
  // did to its own side.
  bool Echo() const {
    struct termios t;
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO);
  }

  // Waits (bounded) until the child has switched echo off.
  bool AwaitEchoOff() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Echo()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Everything the terminal shows until `marker` appears (or 10 s pass).
  std::string ReadUntil(const std::string& marker) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
      struct pollfd p {
        master_, POLLIN, 0
      };
      // Waits in slices of 100 ms so that the 10 s limit is checked again even when the child
      // stays silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      // Output gathers over calls, so a marker that was already read is found without reading
      // again.
      seen_.append(buf, n);
    }
    return seen_;
  }

  // Returns the raw status for the WIF macros. Call it once per child: a pid of -1 would make
  // waitpid take any child.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t Pid() const { return pid_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

TEST(TerminalPassword, ReadsWithoutEchoAndRestores) {
  PtyChild child({"password"});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.AwaitEchoOff());
  child.Type("p a s s\n");
  std::string shown = child.ReadUntil("done");
  EXPECT_THAT(shown, HasSubstr("password: \"p a s s\""));
  // With `password: "p a s s"` alone on the screen the quote is at 10 and the text at 11. An
  // echoed copy would come earlier and be found first.
  EXPECT_EQ(shown.find("p a s s"), shown.find("\"p a s s\"") + 1) << "typed text came back: " << shown;
  EXPECT_THAT(shown, HasSubstr("echo: on"));
  EXPECT_TRUE(WIFEXITED(child.Wait()));
}

TEST(TerminalPassword, SignalRestoresEchoAndEndsTheChild) {
  for (int sig : {SIGINT, SIGTERM}) {
    PtyChild child({"password"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.AwaitEchoOff());
    kill(child.Pid(), sig);
    int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    // The master is still open after the child's death, so the settings it left behind can be
    // read.
    EXPECT_TRUE(child.Echo());
  }
}

TEST(TerminalPassword, EndOfInputBeforeAnyCharacter) {
  PtyChild child({"password"});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.AwaitEchoOff());
  child.Type("\x04");  // end of input at the start of a line
  std::string shown = child.ReadUntil("done");
  EXPECT_THAT(shown, HasSubstr("password: end of input"));
  EXPECT_THAT(shown, HasSubstr("echo: on"));
}

TEST(TerminalPassword, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end is still open, so a reader that tried to read here would block instead of
  // failing.
  auto got = ReadPassword(fds[0]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Inappropriate ioctl for device");
  close(fds[0]);
  close(fds[1]);
}

TEST(TerminalReaders, WordThenPasswordFromOneWrite) {
  PtyChild child({"word", "password"});
  ASSERT_TRUE(child.Started());
  // Both lines are sent at once: a first reader that took more than its own line would leave no
  // "secret" for the second.
  child.Type("alice\nsecret\n");
  std::string shown = child.ReadUntil("done");
  EXPECT_THAT(shown, HasSubstr("word: \"alice\""));
  EXPECT_THAT(shown, HasSubstr("password: \"secret\""));
}

// Feeds `input` through a pipe (closed after it) and reads words until the first error.
std::vector<std::string> Words(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  // With the write end closed, the reader meets end of input after the last byte instead of
  // blocking. The whole input is written before the first read, so it has to fit the pipe's
  // buffer.
  close(fds[1]);
  std::vector<std::string> out;
  while (true) {
    auto w = ReadWord(fds[0]);
    if (!w) {
      out.push_back(w.error().Is(kEndOfInput) ? "<end>" : "error: " + w.error().Message());
      break;
    }
    out.push_back(*w);
  }
  close(fds[0]);
  return out;
}

TEST(TerminalReaders, Word) {
  struct Case {
    std::string input;
    std::vector<std::string> got;
  };
  // A word needs no line end ("alice" alone is accepted), and "\r" before the line end counts as a
  // blank.
  const Case cases[] = {
      {"  alice  \n", {"alice", "<end>"}},
      {"\n", {"error: unexpected newline"}},
      {"   \n", {"error: unexpected newline"}},
      {"a b\n", {"error: expected newline"}},
      {"alice", {"alice", "<end>"}},
      {"", {"<end>"}},
      {"alice\nbob\n", {"alice", "bob", "<end>"}},
      {"\talice\r\n", {"alice", "<end>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Words(c.input), c.got) << testing::PrintToString(c.input);
}

TEST(StdLogger, LeadsEachLineWithTheLocalTime) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  // Lets mktime work out daylight saving itself. The logger turns the result back into local time,
  // so the expected text holds in any time zone.
  local.tm_isdst = -1;
  zerra::FakeClock clock(zerra::Time::FromUnix(std::mktime(&local)));
  std::ostringstream out;
  zerra::cmdline::StdLogger log(out, clock);
  log.Printf("node %s: %s", "n1", "ok");
  log.Print("second\n");
  // Printf's text had no line end and gets one; "second\n" had one and gets no other.
  EXPECT_EQ(out.str(), "2026/01/02 03:04:05 node n1: ok\n2026/01/02 03:04:05 second\n");
}

}  // namespace
