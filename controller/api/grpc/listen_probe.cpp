/*
 * Checks that a TCP address can be listened on by trying it: the text is split at its last colon,
 * the port checked, the host looked up, and a socket bound and closed for the addresses found. An
 * empty Err means that at least one address bound and none was found in use. No socket stays open,
 * so the answer holds for that moment and reserves nothing.
 */
#include "controller/api/grpc/listen_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/oserror.h"
#include "base/printf.h"

namespace zerra::grpcapi {

Err probeListen(std::string_view address) {
  // The last colon, since an IPv6 host has colons of its own: [::1]:8080 gives [::1] and 8080.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int n = -1;
  // The number must use up the whole text: 80a stops at the a and is refused, as is an empty port;
  // 0 passes.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535)
    return Errorf("listen tcp %s: invalid port %q", address, port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard addresses.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Errorf("listen tcp %s: lookup %s: %s", address, host, gai_strerror(rc));
  // A name may stand for several addresses (localhost: 127.0.0.1 and ::1); one in
  // use fails the whole, one the machine lacks does not while another binds.
  Err first;
  bool bound = false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // errno is saved before close, which may overwrite it.
    const int err = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    ::close(fd);
    if (err == 0) {
      bound = true;
    } else if (err == EADDRINUSE) {
      freeaddrinfo(list);
      return Errorf("listen tcp %s: bind: %s", address, ErrnoText(err));
    } else if (!first) {
      first = Errorf("listen tcp %s: bind: %s", address, ErrnoText(err));
    }
  }
  freeaddrinfo(list);
  if (!bound) return first ? first : Errorf("listen tcp %s: no address to bind", address);
  return Err();
}

}  // namespace zerra::grpcapi
