// Reports of the daemon's state to the service manager over the socket named by
// NOTIFY_SOCKET (no libsystemd needed).
#pragma once

#include <string_view>

#include "base/err.h"

namespace zerra::common {

enum SystemdState : int {
  SystemdStateStarting = 0,
  SystemdStateReady = 1,
  SystemdStateStopping = 2,
};

// Sends one datagram: "READY=1\n" or "STOPPING=1\n" by state (nothing for
// starting), then "STATUS=<status>\n" when status is not empty. Does nothing when
// NOTIFY_SOCKET is unset or empty; a leading "@" names an abstract socket.
Err NotifySystemd(std::string_view status, SystemdState state);

}  // namespace zerra::common
