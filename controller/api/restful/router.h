// The HTTP router of the controller: routes by method and path, groups whose
// middleware applies to the routes added after it, a handler for requests that
// match no route, and 500 for a handler that throws. HttpServer carries the
// requests over HTTP/1.1; its types stay inside http_server.cpp.
//
//   Router router;
//   auto api = router.NewGroup("/api/v1");
//   api.Use(accessLog);
//   api.Handle("GET", "/info", info);               // exactly /api/v1/info
//   api.HandlePrefix(kAnyMethod, "/auth", mux);     // /api/v1/auth and everything below /api/v1/auth/
//   router.NoRoute(notFound);
//   HttpServer server(router);                      // the table is fixed from here on
//   auto port = server.Bind("127.0.0.1", 0);
//   server.Serve();                                 // blocks until Stop
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/err.h"

namespace zerra::restful {

// A request as handlers see it. The views live as long as the request.
struct Request {
  std::string_view method;  // upper case, as sent
  std::string_view path;    // decoded, without the query
  std::string_view target;  // as sent: raw path and query
  std::string_view body;
  std::string_view remoteAddr;  // the peer's IP address
  int remotePort = 0;
  // Sorted by name in any letter case; a repeated name in arrival order.
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  // The raw query: what follows the first "?" of the target.
  std::string_view RawQuery() const;
  // The first value of a header, its name in any letter case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// What a handler answers; the router sends it once the chain has run.
class ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void Write(int status, std::string_view contentType, std::string body) {
    status_ = status;
    contentType_ = contentType;
    body_ = std::move(body);
  }

  int Status() const { return status_; }  // 0 until written
  const std::string& ContentType() const { return contentType_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

 private:
  int status_ = 0;
  std::string contentType_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The router's own 404: "404 page not found" as plain text.
void NotFound(ResponseWriter& w);

using Handler = std::function<void(const Request&, ResponseWriter&)>;
// Runs around the rest of the chain: call `next` to go on, or answer and return.
using Middleware = std::function<void(const Request&, ResponseWriter&, const std::function<void()>& next)>;

// Hashes texts and views alike, so a map keyed by text is searched by a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Method sets.
using Methods = uint16_t;
inline constexpr Methods kGet = 1 << 0, kPost = 1 << 1, kPut = 1 << 2, kPatch = 1 << 3, kHead = 1 << 4,
                         kOptions = 1 << 5, kDelete = 1 << 6, kConnect = 1 << 7, kTrace = 1 << 8;
inline constexpr Methods kAnyMethod =
    kGet | kPost | kPut | kPatch | kHead | kOptions | kDelete | kConnect | kTrace;
// The set of one method name ("GET"), 0 for a method the router does not serve.
Methods MethodOf(std::string_view method);

class Router {
 public:
  class Group {
   public:
    // Applies to the routes this group adds from now on.
    Group& Use(Middleware middleware);
    // One method and a literal path (the group's prefix put before it).
    Group& Handle(std::string_view method, std::string_view path, Handler handler);
    Group& Handle(Methods methods, std::string_view path, Handler handler);
    // The path itself and everything below "path/".
    Group& HandlePrefix(Methods methods, std::string_view path, Handler handler);
    // A group below this one, with this one's middleware so far.
    Group NewGroup(std::string_view prefix) const;

   private:
    friend class Router;
    Group(Router* router, std::string prefix, std::vector<Middleware> middleware)
        : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
    Router* router_;
    std::string prefix_;
    std::vector<Middleware> middleware_;
  };

  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Group NewGroup(std::string_view prefix);
  // Answers requests no route takes; without it they get 404 "404 page not found".
  void NoRoute(Handler handler);

  // Runs the request through its route's chain (or the no-route handler). A
  // literal route of the request's method wins over a prefix route; of prefix
  // routes the longest wins. An exception out of the chain answers 500.
  void Serve(const Request& req, ResponseWriter& w) const;

 private:
  struct Route {
    Methods methods;
    std::string path;
    bool prefix;
    Handler chain;
  };
  void Add(Methods methods, std::string path, bool prefix, const std::vector<Middleware>& middleware,
           Handler handler);
  const Route* Find(Methods method, std::string_view path) const;

  TextMap<std::vector<Route>> literal_;
  std::vector<Route> prefixes_;  // longest first
  Handler noRoute_;
};

// What the server itself refuses before any route runs: `status` is 400, 413,
// 414, 431 or 501, `path` the decoded path when the request line was read whole
// (else empty), `reason` a short text for the client.
using RefusalWriter = std::function<void(std::string_view path, int status, std::string_view reason,
                                         ResponseWriter& w)>;

// The request line plus header fields when no limit is given.
inline constexpr size_t kDefaultHeaderBytes = size_t{1} << 20;
// Open connections when no cap is given.
inline constexpr size_t kDefaultMaxConnections = 512;

struct HttpServerOptions {
  // A declared length above it is refused with 413 before any of the body is
  // read; a chunked body stops being read at it.
  size_t maxBodyBytes = size_t{32} << 20;
  // The request line and the header fields together; 0 is kDefaultHeaderBytes.
  size_t maxHeaderBytes = 0;
  // The request target (path and query); a longer one is refused with 414.
  size_t maxTargetBytes = size_t{1} << 20;
  // One deadline for the request line and all headers, from the first byte of
  // the request (from the accept for a new connection); 0 falls back to
  // readTimeout. readTimeout bounds the whole request, body included; the
  // write timeout each answer; the keep-alive timeout the wait for the next
  // request on an open connection (0 falls back to readTimeout). 0 is no limit.
  std::chrono::nanoseconds readHeaderTimeout{0}, readTimeout{0}, writeTimeout{0}, keepAliveTimeout{0};
  // Threads that stand in for a serving thread held by a handler that waits:
  // with the serving threads, the requests handled at once. 0 picks a number
  // from the processor count. Reading, writing and waiting for a client hold
  // no thread.
  size_t threads = 0;
  // Serving threads, each with its own event loop that reads, handles and
  // answers its share of the connections; 0 picks a number from the processor
  // count.
  size_t ioThreads = 0;
  // Requests on one keep-alive connection before the server closes it; 0 is no limit.
  size_t keepAliveMaxCount = 0;
  // Open connections; at the cap the server accepts no more (new clients wait
  // in the listen queue) and closes idle keep-alive connections first. 0 is
  // kDefaultMaxConnections.
  size_t maxConnections = 0;
  // Writes the server's own refusals; without it they are plain text.
  RefusalWriter refusal;
};

// Serves one router over HTTP/1.1: a few serving threads share the
// connections and run the handlers; a pool thread stands in for a serving
// thread held by a handler that waits.
class HttpServer {
 public:
  // The router must outlive the server and not change any more.
  explicit HttpServer(const Router& router, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; port 0 picks a free one. Answers the port.
  Result<int> Bind(const std::string& host, int port);
  // Serves until Stop, in the calling thread and threads of its own (joined
  // before it returns); call after Bind. Returns once every connection is
  // closed and every handler has returned.
  Err Serve();
  // Makes Serve return; safe from any thread, also before Serve. Join the
  // thread that runs Serve before the server goes away.
  void Stop();

  // Connections open now (for tests and diagnostics).
  size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zerra::restful
