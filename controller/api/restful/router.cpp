#include "controller/api/restful/router.h"

#include <httplib.h>
#include <strings.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "base/printf.h"

namespace zerra::restful {

std::string_view Request::RawQuery() const {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

Methods MethodOf(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, Methods>, 9> kNames = {{{"GET", kGet},
                                                                                  {"POST", kPost},
                                                                                  {"PUT", kPut},
                                                                                  {"PATCH", kPatch},
                                                                                  {"HEAD", kHead},
                                                                                  {"OPTIONS", kOptions},
                                                                                  {"DELETE", kDelete},
                                                                                  {"CONNECT", kConnect},
                                                                                  {"TRACE", kTrace}}};
  for (const auto& [name, bit] : kNames)
    if (name == method) return bit;
  return 0;
}

namespace {

// The handler behind its middleware, outermost first.
Handler Chain(const std::vector<Middleware>& middleware, Handler handler) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it)
    handler = [mw = *it, next = std::move(handler)](const Request& req, ResponseWriter& w) {
      mw(req, w, [&] { next(req, w); });
    };
  return handler;
}

// The library keeps the reason to itself; errno still holds the socket call's.
Err ListenError(const std::string& host, int port) {
  const int err = errno;
  std::string text = Sprintf("cannot listen on %s:%d", host, port);
  if (err != 0) text += Sprintf(": %s", std::strerror(err));
  return Err::New(std::move(text));
}

}  // namespace

Router::Group& Router::Group::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

Router::Group& Router::Group::Handle(std::string_view method, std::string_view path, Handler handler) {
  return Handle(MethodOf(method), path, std::move(handler));
}

Router::Group& Router::Group::Handle(Methods methods, std::string_view path, Handler handler) {
  router_->Add(methods, prefix_ + std::string(path), false, middleware_, std::move(handler));
  return *this;
}

Router::Group& Router::Group::HandlePrefix(Methods methods, std::string_view path, Handler handler) {
  router_->Add(methods, prefix_ + std::string(path), true, middleware_, std::move(handler));
  return *this;
}

Router::Group Router::Group::NewGroup(std::string_view prefix) const {
  return Group(router_, prefix_ + std::string(prefix), middleware_);
}

void NotFound(ResponseWriter& w) {
  w.Write(404, "text/plain", "404 page not found");
}

Router::Router() {
  noRoute_ = [](const Request&, ResponseWriter& w) { NotFound(w); };
}

Router::Group Router::NewGroup(std::string_view prefix) {
  return Group(this, std::string(prefix), {});
}

void Router::NoRoute(Handler handler) {
  noRoute_ = std::move(handler);
}

void Router::Add(Methods methods, std::string path, bool prefix, const std::vector<Middleware>& middleware,
                 Handler handler) {
  Route route{methods, path, prefix, Chain(middleware, std::move(handler))};
  if (!prefix) {
    literal_[path].push_back(std::move(route));
    return;
  }
  // Kept longest first, so the first one that covers a path is the closest.
  auto at = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const Route& r) { return r.path.size() < route.path.size(); });
  prefixes_.insert(at, std::move(route));
}

const Router::Route* Router::Find(Methods method, std::string_view path) const {
  if (auto it = literal_.find(path); it != literal_.end())
    for (const Route& r : it->second)
      if (r.methods & method) return &r;
  for (const Route& r : prefixes_) {
    if (!(r.methods & method) || !path.starts_with(r.path)) continue;
    if (path.size() == r.path.size() || path[r.path.size()] == '/') return &r;
  }
  return nullptr;
}

void Router::Serve(const Request& req, ResponseWriter& w) const {
  const Route* route = Find(MethodOf(req.method), req.path);
  try {
    (route ? route->chain : noRoute_)(req, w);
  } catch (...) {
    // The handler's answer so far is dropped.
    w = ResponseWriter();
    w.Write(500, "text/plain", "");
  }
}

struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r) {}

  void Serve(const httplib::Request& hreq, httplib::Response& hres) const {
    Request req{.method = hreq.method,
                .path = hreq.path,
                .target = hreq.target,
                .body = hreq.body,
                .remoteAddr = hreq.remote_addr,
                .remotePort = hreq.remote_port,
                .headers = {}};
    req.headers.reserve(hreq.headers.size());
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    ResponseWriter w;
    router.Serve(req, w);
    hres.status = w.Status() == 0 ? 200 : w.Status();
    for (const auto& [k, v] : w.Headers()) hres.set_header(k, v);
    if (!w.ContentType().empty())
      hres.set_content(w.Body(), w.ContentType());
    else
      hres.body = w.Body();  // a content type among the headers, or none
  }

  const Router& router;
  httplib::Server server;
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> done{false};
  int listenFd = -1;  // the socket Bind made
};

HttpServer::HttpServer(const Router& router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(router)) {
  Impl* impl = impl_.get();
  impl->server.set_payload_max_length(options.maxBodyBytes);
  // The library also sets SO_REUSEPORT, which lets a second server share a port
  // that is in use; a restart only needs SO_REUSEADDR. An IPv6 socket takes IPv4
  // as well, so "::" is every interface.
  impl->server.set_socket_options([impl](int sock) {
    impl->listenFd = sock;  // the last one offered is the one bound
    const int yes = 1, no = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6)
      ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  if (options.readTimeout > std::chrono::nanoseconds::zero())
    impl->server.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(options.readTimeout));
  if (options.writeTimeout > std::chrono::nanoseconds::zero())
    impl->server.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(options.writeTimeout));
  if (options.keepAliveTimeout > std::chrono::nanoseconds::zero()) {
    // Whole seconds only; a part of one still waits one.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(options.keepAliveTimeout).count();
    impl->server.set_keep_alive_timeout(static_cast<time_t>(secs));
  }
  if (options.keepAliveMaxCount > 0) impl->server.set_keep_alive_max_count(options.keepAliveMaxCount);
  // Headers and body go out in separate writes: without this a small answer waits
  // for the client's delayed acknowledgement (some 40 ms) before its body leaves.
  impl->server.set_tcp_nodelay(true);
  if (options.threads > 0)
    impl->server.new_task_queue = [n = options.threads] { return new httplib::ThreadPool(n); };
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  // Every path goes to the router. HEAD arrives at the GET handler (the body is
  // left out); CONNECT and TRACE, which the library routes nowhere, are taken
  // before routing.
  impl->server.Get(".*", serve)
      .Post(".*", serve)
      .Put(".*", serve)
      .Patch(".*", serve)
      .Delete(".*", serve)
      .Options(".*", serve);
  impl->server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "CONNECT" && req.method != "TRACE") return httplib::Server::HandlerResponse::Unhandled;
    impl->Serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  impl->server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) { res.status = 500; });
}

HttpServer::~HttpServer() {
  Stop();
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  errno = 0;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(host);
    if (port <= 0) return Fail(ListenError(host, 0));
  } else if (!impl_->server.bind_to_port(host, port)) {
    return Fail(ListenError(host, port));
  }
  // The library listens with a backlog of 5, so a burst of new clients has
  // connections reset; a second listen raises it.
  ::listen(impl_->listenFd, SOMAXCONN);
  return port;
}

Err HttpServer::Serve() {
  impl_->serving = true;
  Err result;
  if (!impl_->stopping && !impl_->server.listen_after_bind() && !impl_->stopping)
    result = Err::New("the HTTP server stopped serving");
  impl_->done = true;
  return result;
}

void HttpServer::Stop() {
  impl_->stopping = true;
  if (!impl_->serving) return;
  // The library's stop reaches only a running loop: wait until Serve entered it or left.
  while (!impl_->done) {
    if (impl_->server.is_running()) {
      impl_->server.stop();
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace zerra::restful
