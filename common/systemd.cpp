/*
 * Builds a state message and sends it in a single datagram to the Unix socket named in the
 * environment. Failures come back as errors that name the socket and the failing step.
 */
#include "common/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/oserror.h"
#include "base/printf.h"

namespace zerra::common {
namespace {

std::string Message(std::string_view status, SystemdState state) {
  std::string msg;
  if (state == SystemdStateReady) msg = "READY=1\n";
  if (state == SystemdStateStopping) msg = "STOPPING=1\n";
  if (!status.empty()) {
    msg += "STATUS=";
    msg += status;
    msg += "\n";
  }
  return msg;
}

// Closes the socket on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Err NotifySystemd(std::string_view status, SystemdState state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  std::string name = env;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps a byte for a path's terminator: with the 108 bytes of Linux, 107 characters is
  // the longest name.
  if (name.size() >= sizeof addr.sun_path) return Errorf("dial unixgram %s: socket name too long", name);
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name counts every byte up to this length, so passing the whole structure would
  // address a different socket.
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract name: its length is exact, no terminator
  } else {
    // Counts the terminator, which the zeroed addr already holds.
    len += 1;
  }

  // Close-on-exec keeps the descriptor out of programs started meanwhile.
  Fd sock{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return Errorf("dial unixgram %s: socket: %s", name, ErrnoText(errno));
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return Errorf("dial unixgram %s: connect: %s", name, ErrnoText(errno));

  std::string msg = Message(status, state);
  if (send(sock.fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0)
    return Errorf("write unixgram %s: %s", name, ErrnoText(errno));
  return {};
}

}  // namespace zerra::common
