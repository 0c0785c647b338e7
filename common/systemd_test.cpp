/*
 * Plays the service manager: a Listener binds a datagram socket, NOTIFY_SOCKET points at it, and
 * the tests compare what NotifySystemd delivers byte for byte. The listener must be bound before
 * the notification is sent, or the connect fails. The variable belongs to the whole process, so
 * the fixture removes it after each test.
 */
#include "common/systemd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"

namespace zerra::common {
namespace {

// A datagram socket bound to `name` (a path, or "@abstract") that the test reads.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    // Must follow the sender's length rule, since an abstract address matches only when its length
    // does too.
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@')
      a.sun_path[0] = '\0';
    else
      len += 1;
    // A constructor cannot return a failure, so the result is kept for the tests to assert.
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~Listener() { close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram, waiting up to a few seconds for it.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error; both count as nothing received.
    if (poll(&p, 1, 5000) != 1) return "<nothing>";
    return ReceiveNow();
  }
  // A datagram already queued, or "<nothing>". A send to a Unix datagram socket is
  // queued before the sender's call returns, so this needs no waiting.
  std::string ReceiveNow() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // An empty datagram has n == 0 and returns "", which stays distinct from "<nothing>".
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifySystemdTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifySystemdTest, SendsOneDatagramPerState) {
  testing::TempDir dir;
  std::string path = dir.File("notify");
  Listener l(path);
  ASSERT_TRUE(l.bound());
  setenv("NOTIFY_SOCKET", path.c_str(), 1);

  struct Case {
    SystemdState state;
    std::string status;
    std::string want;
  };
  const Case cases[] = {
      {SystemdStateStarting, "Starting ZERRA Controller...", "STATUS=Starting ZERRA Controller...\n"},
      {SystemdStateReady, "ZERRA Controller ready", "READY=1\nSTATUS=ZERRA Controller ready\n"},
      {SystemdStateStopping, "Shutting down...", "STOPPING=1\nSTATUS=Shutting down...\n"},
      {SystemdStateReady, "", "READY=1\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(NotifySystemd(c.status, c.state));
    EXPECT_EQ(l.Receive(), c.want);
    // Catches a state line and a status line sent as two datagrams.
    EXPECT_EQ(l.ReceiveNow(), "<nothing>") << "more than one datagram for " << c.want;
  }
}

TEST_F(NotifySystemdTest, AbstractSocketName) {
  // The process ID keeps parallel runs apart, as abstract names are not confined to a temporary
  // directory.
  std::string name = "@zerra-notify-test-" + std::to_string(getpid());
  Listener l(name);
  ASSERT_TRUE(l.bound());
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ASSERT_FALSE(NotifySystemd("up", SystemdStateReady));
  EXPECT_EQ(l.Receive(), "READY=1\nSTATUS=up\n");
}

TEST_F(NotifySystemdTest, NothingWithoutServiceManager) {
  testing::TempDir dir;
  Listener l(dir.File("notify"));
  ASSERT_TRUE(l.bound());
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifySystemd("up", SystemdStateReady));
  // Set but empty is a separate case from unset, and both must succeed silently.
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(NotifySystemd("up", SystemdStateReady));
  // One look at the end covers both calls, because anything sent would still be queued.
  EXPECT_EQ(l.ReceiveNow(), "<nothing>");
}

TEST_F(NotifySystemdTest, MissingSocketIsAnError) {
  testing::TempDir dir;
  // The directory exists but nothing is bound at this path, so the failure comes from connect and
  // not from an earlier step.
  setenv("NOTIFY_SOCKET", dir.File("absent").c_str(), 1);
  Err err = NotifySystemd("up", SystemdStateReady);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("connect"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace zerra::common
