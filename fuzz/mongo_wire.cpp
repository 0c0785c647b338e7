// The MongoDB stand-in's message reader: frames read from a socket (header,
// then OP_MSG sections or a legacy query, and their BSON documents).
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/target.h"
#include "testing/mongo/wire.h"

ZERRA_FUZZ_TARGET(mongo_wire) {
  using namespace zerra::testing::mongo;
  int fds[2];
  ZERRA_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // Inputs stay far below the socket's buffer, so one write takes them all.
  ZERRA_FUZZ_CHECK(::write(fds[1], data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  ::shutdown(fds[1], SHUT_WR);
  Message m;
  ReadLimits limits;
  limits.message_time = std::chrono::milliseconds(100);
  while (ReadMessage(fds[0], &m, limits)) {
    if (m.opcode == kOpMsg) {
      if (auto r = ParseOpMsg(m)) (void)r->cmd.Json();
    } else if (m.opcode == kOpQuery) {
      if (auto r = ParseOpQuery(m)) (void)r->cmd.Json();
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
