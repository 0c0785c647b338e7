/*
 * Turns configured sizes and durations into closures that are applied to a server builder later,
 * so the list can be put together before a builder exists. serverOptions makes the whole list and
 * appends what windowOptions yields. Each closure owns its values, and nothing here keeps state
 * between calls. The address helpers stand apart from the options: probeListen tries a configured
 * address with plain sockets, without involving gRPC.
 */
#include "controller/api/grpc/transport.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "base/oserror.h"
#include "base/printf.h"
#include "modules/log/log.h"

namespace zerra::grpcapi {

namespace {

constexpr int kMB = 1 << 20;

// Channel arguments are ints, so a duration must stay below about 24.8 days, and a positive one
// under 1 ms becomes 0.
int millis(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void intArg(std::vector<ServerOption>& out, std::string name, int value) {
  out.push_back(
      [name = std::move(name), value](grpc::ServerBuilder& b) { b.AddChannelArgument(name, value); });
}

}  // namespace

std::string windowDesc(int32_t bytes) {
  // The division drops fractions: 1572864 bytes read "1MB", and a window below one megabyte reads
  // "0MB".
  return bytes == 0 ? "grpc-default" : Sprintf("%dMB", bytes / kMB);
}

std::vector<ServerOption> windowOptions(int32_t window, int32_t connWindow) {
  std::vector<ServerOption> out;
  // A fixed window: the library's bandwidth probe would otherwise grow it.
  if (window > 0) {
    intArg(out, GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, window);
    intArg(out, GRPC_ARG_HTTP2_BDP_PROBE, 0);
  }
  // The library sizes the connection window from the streams' windows; the
  // setting keeps its probe off and bounds the read buffer.
  if (connWindow > 0) {
    // With both windows set the probe is turned off twice, to the same value.
    intArg(out, GRPC_ARG_HTTP2_BDP_PROBE, 0);
    intArg(out, GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, connWindow);
  }
  return out;
}

std::vector<ServerOption> serverOptions(const controller::config::GrpcServer& sizes,
                                        const controller::config::GrpcKeepalive& keepalive) {
  std::vector<ServerOption> out;
  // Copied so that the closures hold plain ints and not a reference to the configuration.
  const int recv = sizes.MaxRecvMsgSize, send = sizes.MaxSendMsgSize;
  out.push_back([recv](grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(recv); });
  out.push_back([send](grpc::ServerBuilder& b) { b.SetMaxSendMessageSize(send); });
  // A second server must not share a port that is in use.
  intArg(out, GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (keepalive.MaxConnectionAge > Duration::zero())
    intArg(out, GRPC_ARG_MAX_CONNECTION_AGE_MS, millis(keepalive.MaxConnectionAge));
  if (keepalive.MaxConnectionAgeGrace > Duration::zero())
    intArg(out, GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, millis(keepalive.MaxConnectionAgeGrace));
  if (keepalive.Time > Duration::zero()) intArg(out, GRPC_ARG_KEEPALIVE_TIME_MS, millis(keepalive.Time));
  if (keepalive.Timeout > Duration::zero())
    intArg(out, GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(keepalive.Timeout));
  // Pings that come closer together than MinTime count as strikes, and a client that goes past two
  // has its connection closed.
  if (keepalive.MinTime > Duration::zero()) {
    intArg(out, GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, millis(keepalive.MinTime));
    intArg(out, GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  }
  intArg(out, GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keepalive.PermitWithoutStream ? 1 : 0);
  // 0 lifts the library's limit on pings without data, which would otherwise stop keep-alive on an
  // idle connection.
  if (keepalive.PermitWithoutStream) intArg(out, GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  for (auto& o : windowOptions(sizes.InitialWindowSize, sizes.InitialConnWindowSize))
    out.push_back(std::move(o));
  return out;
}

void logEffectiveServerTransport(std::string_view name, std::string_view addr, int maxRecv, int maxSend,
                                 int32_t window, int32_t connWindow, Duration keepaliveTime,
                                 Duration minTime) {
  log::R().Infof(
      "%s transport on %s: max_recv=%dMB max_send=%dMB window=%s conn_window=%s keepalive_time=%s "
      "min_time=%s",
      name, addr, maxRecv / kMB, maxSend / kMB, windowDesc(window), windowDesc(connWindow),
      FormatDuration(keepaliveTime), FormatDuration(minTime));
}

std::string grpcBindAddress(std::string_view address) {
  // ":8080" becomes "[::]:8080"; an address with a host passes unchanged.
  if (address.starts_with(':')) return Sprintf("[::]%s", address);
  return std::string(address);
}

Err probeListen(std::string_view address) {
  // The last colon splits the address, so "[::1]:443" gives "[::1]" and "443"; the brackets come
  // off below, as getaddrinfo does not take them.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int n = -1;
  // The whole text must be a number, so "80x" and an empty port are refused, while 0 is accepted.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535)
    return Errorf("listen tcp %s: invalid port %q", address, port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Together with a null host this yields the wildcard addresses.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Errorf("listen tcp %s: lookup %s: %s", address, host, gai_strerror(rc));
  Err first;
  bool bound = false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // A family the machine does not support is skipped without an error.
    if (fd < 0) continue;
    // Lets the bind succeed while old connections on the port linger in TIME_WAIT; a listening
    // socket still makes it fail.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
      bound = true;
    } else if (errno == EADDRINUSE || !first) {
      // Saved at once, since later calls may change errno.
      const int e = errno;
      // A port in use outranks an earlier failure of another kind; otherwise the first error
      // stays.
      if (e == EADDRINUSE || !first) first = Errorf("listen tcp %s: bind: %s", address, ErrnoText(e));
      // Ends the probe even if another address of the host was bound before.
      if (e == EADDRINUSE) {
        ::close(fd);
        freeaddrinfo(list);
        return first;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(list);
  // One bound address is enough, and failures of the others are then dropped.
  if (!bound) return first ? first : Errorf("listen tcp %s: no address to bind", address);
  return Err();
}

}  // namespace zerra::grpcapi
