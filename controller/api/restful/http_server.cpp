// The router's HTTP/1.1 server on Beast over Asio. A few event loops, one
// thread each, share the connections (each on a strand of its own); the thread
// that read a request runs its handler and writes the answer, with no hand-off
// between threads. A handler may wait (the store, the IAM server, plug-ins,
// nodes): once every thread of a loop has been inside a handler for a moment, a
// thread of the handler pool joins that loop until one of them is back, so the
// loop's other connections go on being read and answered. A slow or idle client
// holds a connection but never a thread.
// Everything a connection sends is bounded before it is kept: one deadline over
// the request line and headers, a limit on the target, on the header fields and
// on the body (a declared length is refused before any of it is read), and a cap
// on open connections, at which the listen queue holds new clients and idle
// keep-alive connections go first.
#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/printf.h"
#include "controller/api/restful/router.h"

namespace zerra::restful {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

// After a refusal the server stops sending and reads on for a while before it
// closes, so the client gets the answer instead of a reset.
constexpr size_t kLingerBytes = size_t{1} << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
// A refusal is written within this when no write timeout is set.
constexpr auto kRefusalWriteTime = std::chrono::seconds(10);
// Waits before accepting again after a failed accept (out of descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long every thread of a loop may be inside handlers before a thread of
// the pool joins the loop, and how often that is looked at.
constexpr auto kLoopStall = std::chrono::milliseconds(2);
// How long a joined thread waits for work before it looks whether it is still needed.
constexpr auto kStandInWait = std::chrono::milliseconds(10);
// Answers written at once in a row before one waits for the socket.
constexpr int kAnswersInARow = 16;
// Bytes the wait for the next request on a keep-alive connection reads at once.
constexpr size_t kIdleRead = 4096;
// Bytes one read of a request head or body takes at most.
constexpr size_t kReadBytes = 65536;
// What a refusal's path is taken from when the request line is over its limit.
constexpr size_t kSniffedTargetBytes = 4096;

std::string_view View(beast::string_view s) {
  return {s.data(), s.size()};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target without its query, percent escapes decoded ("+"
// stays); an absolute target ("http://host/x") gives its path.
std::string DecodePath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  if (!raw.starts_with('/')) {
    if (const size_t scheme = raw.find("://"); scheme != std::string_view::npos) {
      const size_t slash = raw.find('/', scheme + 3);
      raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
    }
  }
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    int hi = -1, lo = -1;
    if (raw[i] == '%' && i + 2 < raw.size() && (hi = HexDigit(raw[i + 1])) >= 0 &&
        (lo = HexDigit(raw[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// No header line of an answer may be split by what a handler put into it.
bool HeaderSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void PlainRefusal(std::string_view, int status, std::string_view reason, ResponseWriter& w) {
  w.Write(status, "text/plain; charset=utf-8", std::string(reason));
}

// The answer a handler wrote, as it goes on the wire. HEAD keeps the length of
// the body it leaves out.
std::shared_ptr<Response> MakeResponse(ResponseWriter& w, unsigned version, bool head, bool keepAlive) {
  auto res = std::make_shared<Response>();
  res->version(version);
  res->result(w.Status() == 0 ? 200 : static_cast<unsigned>(w.Status()));
  for (const auto& [k, v] : w.Headers())
    if (!k.empty() && HeaderSafe(k) && HeaderSafe(v)) res->insert(k, v);
  if (!w.ContentType().empty() && HeaderSafe(w.ContentType()))
    res->set(http::field::content_type, w.ContentType());
  const unsigned status = res->result_int();
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodiless) res->body() = w.TakeBody();
  res->erase(http::field::transfer_encoding);
  res->prepare_payload();
  if (head) res->body().clear();
  res->keep_alive(keepAlive);
  return res;
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

}  // namespace

// One event loop: normally one thread runs it; more while its threads are in handlers.
struct Loop {
  asio::io_context ioc;
  std::atomic<int> threads{0};    // running it now
  std::atomic<int> inHandler{0};  // of those, inside a handler
  std::atomic<SteadyClock::rep> lastHandler{0};  // when a handler last started
  std::atomic<bool> joining{false};              // a pool thread is on its way
};

// The loop the calling thread runs, if any.
thread_local Loop* tLoop = nullptr;

size_t LoopsFor(const HttpServerOptions& o) {
  return o.ioThreads > 0 ? o.ioThreads : std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
}

std::vector<std::unique_ptr<Loop>> MakeLoops(size_t n) {
  std::vector<std::unique_ptr<Loop>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<Loop>());
  return out;
}

struct HttpServer::Impl {
  struct Conn;

  Impl(const Router& r, HttpServerOptions o)
      : loops(MakeLoops(LoopsFor(o))), ioc(loops[0]->ioc), router(r), opts(std::move(o)) {
    if (opts.maxHeaderBytes == 0) opts.maxHeaderBytes = kDefaultHeaderBytes;
    if (opts.maxConnections == 0) opts.maxConnections = kDefaultMaxConnections;
    if (opts.threads == 0) opts.threads = std::max<size_t>(8, std::thread::hardware_concurrency());
    opts.ioThreads = loops.size();
    if (!opts.refusal) opts.refusal = PlainRefusal;
    headTimeout = opts.readHeaderTimeout > std::chrono::nanoseconds::zero() ? opts.readHeaderTimeout
                                                                            : opts.readTimeout;
    idleTimeout =
        opts.keepAliveTimeout > std::chrono::nanoseconds::zero() ? opts.keepAliveTimeout : opts.readTimeout;
    // The request line is bounded by the target limit, the fields by the header
    // limit: the parser holds at most both.
    parserHeaderLimit = static_cast<uint32_t>(std::min<size_t>(
        opts.maxHeaderBytes + opts.maxTargetBytes + 64, std::numeric_limits<uint32_t>::max()));
  }

  // Handlers still queued go with the context, after everything else here.
  ~Impl() { destroying = true; }

  void Run(Loop& loop);
  void StandIn(Loop& loop);
  void Watch(std::stop_token stop);
  // Called as a handler starts: wakes the watch if it sleeps.
  void HandlerStarted();
  void Accept();
  void WaitForPending();
  void Opened(Conn* c);
  void Closed(Conn* c);
  void CloseOneIdle();
  void CloseAll();
  void Handle(const http::request<http::string_body>& r, const std::string& path, const std::string& addr,
              int port, ResponseWriter& w) const;

  std::vector<std::unique_ptr<Loop>> loops;  // first: the sockets below go before them
  asio::io_context& ioc;                      // the first loop's: the acceptor's
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;  // loops run until Stop
  size_t nextLoop = 0;                                                          // on `accepting`
  std::optional<asio::thread_pool> pool;
  const Router& router;
  HttpServerOptions opts;
  std::chrono::nanoseconds headTimeout, idleTimeout;
  uint32_t parserHeaderLimit;
  // The acceptor and its retry timer live on one strand.
  asio::strand<asio::io_context::executor_type> accepting{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accepting};
  asio::steady_timer retry{accepting};
  bool waiting = false;  // on `accepting`: a wait for a queued client is pending
  std::atomic<bool> stopping{false};
  // The watch sleeps while no handler runs; the first handler after that wakes it.
  std::atomic<bool> watchAsleep{false};
  std::mutex watchMu;
  std::condition_variable_any watchCv;
  std::atomic<size_t> open{0};
  std::mutex mu;           // the connections and the cap's state, never held across a call out
  std::list<Conn*> conns;  // oldest first
  bool paused = false;     // at the cap: no accept is pending
  bool wantIdle = false;   // a client waits and no connection was idle
  bool destroying = false;
};

struct HttpServer::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
    beast::error_code ec;
    auto peer = stream.socket().remote_endpoint(ec);
    if (ec) return;
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    addr = address.to_string();
    port = peer.port();
  }

  // Gone without Close (a step that threw): its place under the cap is freed.
  // Not while the server itself goes, when the list is no more.
  ~Conn() {
    if (!closed && !srv.destroying) {
      std::lock_guard lock(srv.mu);
      closed = true;
      srv.Closed(this);
    }
  }

  void Deadline(SteadyClock::time_point from, std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero())
      stream.expires_at(from + std::chrono::duration_cast<SteadyClock::duration>(d));
    else
      stream.expires_never();
  }

  void Start() { ReadHead(SteadyClock::now()); }

  // Waits for the next request on a kept-alive connection, without a limit of
  // the head yet: that starts with its first byte.
  void Next() {
    if (srv.stopping) return Close();
    if (buf.size() > 0) return ReadHead(SteadyClock::now());
    {
      std::lock_guard lock(srv.mu);
      if (srv.paused && srv.wantIdle) {
        srv.wantIdle = false;
        closed = true;
        srv.Closed(this);
      } else {
        idle = true;
      }
    }
    inARow = 0;
    if (closed) return Shut();
    Deadline(SteadyClock::now(), srv.idleTimeout);
    stream.async_read_some(buf.prepare(kIdleRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->idle = false;
      if (ec || self->srv.stopping) return self->Close();
      self->buf.commit(n);
      self->ReadHead(SteadyClock::now());
    });
  }

  void ReadHead(SteadyClock::time_point start) {
    requestStart = start;
    parser.emplace();
    parser->header_limit(srv.parserHeaderLimit);
    parser->body_limit(srv.opts.maxBodyBytes);
    Deadline(start, srv.headTimeout);
    Feed(&Conn::OnHead);
  }

  using Step = void (Conn::*)(beast::error_code);

  // Hands the parser what the buffer holds (a head already read whole, the usual
  // case on a kept-alive connection, is taken without another turn through the
  // event loop), reading on while it wants more, then gives `next` its verdict.
  // The parser throws on a single field name or value over 64 KB (in the head or
  // a chunked body's trailer), which it cannot hold: that is refused like any
  // head over its limit, not dropped unanswered.
  void Feed(Step next) {
    if (buf.size() > 0) {
      beast::error_code ec;
      try {
        buf.consume(parser->put(buf.data(), ec));
      } catch (const std::length_error&) {
        return Refuse(TargetPath(), 431, "request header fields too large");
      }
      if (ec != http::error::need_more) return (this->*next)(ec);
    }
    stream.async_read_some(buf.prepare(kReadBytes),
                           [self = shared_from_this(), next](beast::error_code ec, size_t n) {
                             if (ec) return ((*self).*next)(ec);
                             self->buf.commit(n);
                             self->Feed(next);
                           });
  }

  std::string TargetPath() const {
    return parser ? DecodePath(View(parser->get().target())) : std::string();
  }

  void OnHead(beast::error_code ec) {
    if (ec == http::error::header_limit) return RefuseOversizedHead();
    if (ec == http::error::body_limit) return Refuse(TargetPath(), 413, "request body too large");
    if (ec) {
      // A client gone, or its deadline passed: nothing to answer.
      if (!IsHttpError(ec) || ec == http::error::end_of_stream || ec == http::error::partial_message)
        return Close();
      return Refuse(TargetPath(), 400, "malformed request");
    }
    const auto& req = parser->get();
    if (req.target().size() > srv.opts.maxTargetBytes) return Refuse(TargetPath(), 414, "request target too long");
    size_t fieldBytes = 0;
    for (const auto& f : req) fieldBytes += f.name_string().size() + f.value().size() + 4;
    if (fieldBytes > srv.opts.maxHeaderBytes)
      return Refuse(TargetPath(), 431, "request header fields too large");
    if (MethodOf(View(req.method_string())) == 0) return Refuse(TargetPath(), 501, "method not supported");
    if (parser->is_done()) return Dispatch();
    if (req.version() >= 11 && ::strcasecmp(std::string(View(req[http::field::expect])).c_str(), "100-continue") == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  // The parser gave up before the end of the head: the request line, or else
  // the fields, are over their limit. The parser has taken the request line
  // once it was whole; before that, it is still in the buffer.
  void RefuseOversizedHead() {
    if (parser && !parser->get().target().empty()) {
      if (parser->get().target().size() > srv.opts.maxTargetBytes)
        return Refuse(TargetPath(), 414, "request target too long");
      return Refuse(TargetPath(), 431, "request header fields too large");
    }
    const std::string_view head(static_cast<const char*>(buf.data().data()), buf.size());
    std::string_view target = head.substr(0, head.find('\n'));
    const size_t sp = target.find(' ');
    target = sp == std::string_view::npos ? std::string_view() : target.substr(sp + 1);
    target = target.substr(0, std::min(target.find(' '), kSniffedTargetBytes));
    Refuse(DecodePath(target), 414, "request target too long");
  }

  void ReadBody() {
    Deadline(requestStart, srv.opts.readTimeout);
    parser->eager(true);
    Feed(&Conn::OnBody);
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(TargetPath(), 413, "request body too large");
    if (ec == http::error::partial_message || (ec && !IsHttpError(ec))) return Close();
    if (ec) return Refuse(TargetPath(), 400, "malformed request");
    if (!parser->is_done()) return Feed(&Conn::OnBody);
    Dispatch();
  }

  // Runs the handler on this thread and sends its answer.
  void Dispatch() {
    ++served;
    std::shared_ptr<Response> res;
    {
      const http::request<http::string_body> req = parser->release();
      parser.reset();
      const bool keep = req.keep_alive() && !srv.stopping &&
                        (srv.opts.keepAliveMaxCount == 0 || served < srv.opts.keepAliveMaxCount);
      stream.expires_never();
      Loop* loop = tLoop;
      if (loop) {
        loop->lastHandler.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
        loop->inHandler.fetch_add(1);
        srv.HandlerStarted();
      }
      res = Answer(req, keep);
      if (loop) loop->inHandler.fetch_sub(1);
    }
    Write(std::move(res), nullptr);
  }

  std::shared_ptr<Response> Answer(const http::request<http::string_body>& req, bool keep) const {
    try {
      ResponseWriter w;
      srv.Handle(req, DecodePath(View(req.target())), addr, port, w);
      return MakeResponse(w, req.version(), req.method() == http::verb::head, keep);
    } catch (...) {
      ResponseWriter w;
      w.Write(500, "text/plain", "");
      return MakeResponse(w, req.version(), false, false);
    }
  }

  // Sends `res`; then the connection waits for the next request, or closes
  // (`then` runs instead when given).
  void Write(std::shared_ptr<Response> res, void (Conn::*then)()) {
    if (srv.stopping) res->keep_alive(false);
    // What the socket takes at once is written here; the rest waits for it
    // under the write deadline. Never more than a few answers in a row, so a
    // client that sends many requests at once gets no deeper stack.
    auto sr = std::make_shared<http::serializer<false, http::string_body>>(*res);
    if (++inARow <= kAnswersInARow) {
      beast::error_code ec;
      while (!ec && !sr->is_done()) http::write_some(stream.socket(), *sr, ec);
      if (!ec) return Written(*res, then);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return Close();
    }
    inARow = 0;
    Deadline(SteadyClock::now(), srv.opts.writeTimeout);
    if (then && srv.opts.writeTimeout == std::chrono::nanoseconds::zero())
      stream.expires_after(kRefusalWriteTime);
    http::async_write(stream, *sr, [self = shared_from_this(), res, sr, then](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Written(*res, then);
    });
  }
  void Written(const Response& res, void (Conn::*then)()) {
    if (then) return ((*this).*then)();
    if (!res.keep_alive()) return Close();
    Next();
  }

  void Refuse(std::string path, int status, std::string_view reason) {
    ResponseWriter w;
    try {
      srv.opts.refusal(path, status, reason, w);
    } catch (...) {
      w = ResponseWriter();
      PlainRefusal(path, status, reason, w);
    }
    parser.reset();
    Write(MakeResponse(w, 11, false, false), &Conn::Linger);
  }

  // Stops sending and reads what the client still sends for a while, so the
  // refusal is not lost to a reset.
  void Linger() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream.expires_after(kLingerTime);
    Drain();
  }
  void Drain() {
    stream.async_read_some(asio::buffer(drain), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained += n;
      if (ec || self->drained > kLingerBytes || self->srv.stopping) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    if (closed) return;
    {
      std::lock_guard lock(srv.mu);
      closed = true;
      srv.Closed(this);
    }
    Shut();
  }
  void Shut() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  // From another strand: closes the connection if it still waits for a request.
  void CloseIfIdle() {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      if (self->idle) {
        self->idle = false;
        self->stream.close();  // its pending read ends, and it closes
        return;
      }
      std::lock_guard lock(self->srv.mu);
      if (self->srv.paused) self->srv.wantIdle = true;
    });
  }
  // From another strand: ends whatever the connection waits for.
  void Abort() {
    asio::post(stream.get_executor(), [self = shared_from_this()] { self->stream.close(); });
  }

  Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  std::list<Conn*>::iterator at;
  SteadyClock::time_point requestStart;
  std::string addr;
  int port = 0;
  size_t served = 0;
  int inARow = 0;  // answers written at once since the last wait for the socket
  std::atomic<bool> idle{false};  // read under the server's lock
  bool closed = false;            // changed under the server's lock
  std::array<char, 4096> drain{};
  size_t drained = 0;
};

// On `accepting`.
void HttpServer::Impl::Accept() {
  if (stopping) return;
  bool full;
  {
    std::lock_guard lock(mu);
    full = paused = conns.size() >= opts.maxConnections;
  }
  if (full) return WaitForPending();
  asio::io_context& home = loops[nextLoop++ % loops.size()]->ioc;
  acceptor.async_accept(asio::make_strand(home), [this](beast::error_code ec, tcp::socket sock) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, or a client gone before it was accepted: try again soon.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    sock.set_option(tcp::no_delay(true), ec);
    sock.non_blocking(true, ec);  // a write in place never waits for the client
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    Opened(conn.get());
    asio::dispatch(conn->stream.get_executor(), [conn] { conn->Start(); });
    Accept();
  });
}

// At the cap: once a client waits in the listen queue, an idle connection makes
// room for it (or the next one to turn idle does). On `accepting`.
void HttpServer::Impl::WaitForPending() {
  if (waiting) return;
  waiting = true;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    waiting = false;
    if (ec || stopping) return;
    CloseOneIdle();
  });
}

void HttpServer::Impl::Opened(Conn* c) {
  std::lock_guard lock(mu);
  c->at = conns.insert(conns.end(), c);
  open = conns.size();
}

// Under `mu`.
void HttpServer::Impl::Closed(Conn* c) {
  conns.erase(c->at);
  open = conns.size();
  if (paused && !stopping && conns.size() < opts.maxConnections) {
    paused = false;
    wantIdle = false;
    asio::post(accepting, [this] { Accept(); });
  }
}

void HttpServer::Impl::CloseOneIdle() {
  std::lock_guard lock(mu);
  if (!paused) return;
  for (Conn* c : conns)
    if (c->idle)
      if (auto conn = c->weak_from_this().lock()) return conn->CloseIfIdle();
  wantIdle = true;
}

// On `accepting`.
void HttpServer::Impl::CloseAll() {
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  keep.clear();  // each loop ends once its connections are gone
  std::lock_guard lock(mu);
  for (Conn* c : conns)
    if (auto conn = c->weak_from_this().lock()) conn->Abort();
}

void HttpServer::Impl::Handle(const http::request<http::string_body>& r, const std::string& path,
                              const std::string& addr, int port, ResponseWriter& w) const {
  Request req{.method = View(r.method_string()),
              .path = path,
              .target = View(r.target()),
              .body = r.body(),
              .remoteAddr = addr,
              .remotePort = port,
              .headers = {}};
  for (const auto& f : r) req.headers.emplace_back(View(f.name_string()), View(f.value()));
  std::stable_sort(req.headers.begin(), req.headers.end(), [](const auto& a, const auto& b) {
    const size_t n = std::min(a.first.size(), b.first.size());
    const int c = ::strncasecmp(a.first.data(), b.first.data(), n);
    return c != 0 ? c < 0 : a.first.size() < b.first.size();
  });
  router.Serve(req, w);
}

HttpServer::HttpServer(const Router& router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() {
  Stop();
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  Impl& s = *impl_;
  beast::error_code ec;
  auto fail = [&](const beast::error_code& e) -> Result<int> {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Fail(Err::New(Sprintf("cannot listen on %s:%d: %s", host, port, e.message())));
  };
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve(host, "", ec);
    if (ec) return fail(ec);
    if (found.empty()) return fail(asio::error::host_not_found);
    address = found.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  ::fcntl(s.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // A restart needs the address at once; another server on the port in use is
  // still refused. An IPv6 socket takes IPv4 as well, so "::" is every interface.
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (address.is_v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return static_cast<int>(s.acceptor.local_endpoint().port());
}

// A loop's own thread: a failure inside one connection's step leaves the others serving.
void HttpServer::Impl::Run(Loop& loop) {
  tLoop = &loop;
  ++loop.threads;
  for (;;) {
    try {
      loop.ioc.run();
      break;
    } catch (...) {
    }
  }
  --loop.threads;
  tLoop = nullptr;
}

// A pool thread that runs `loop` while all its other threads are in handlers.
void HttpServer::Impl::StandIn(Loop& loop) {
  tLoop = &loop;
  ++loop.threads;
  loop.joining = false;
  while (!loop.ioc.stopped()) {
    try {
      loop.ioc.run_one_for(kStandInWait);
    } catch (...) {
    }
    if (loop.threads - loop.inHandler >= 2) break;  // another thread of the loop is free
  }
  --loop.threads;
  tLoop = nullptr;
}

void HttpServer::Impl::HandlerStarted() {
  if (!watchAsleep.load() || !watchAsleep.exchange(false)) return;
  { std::lock_guard g(watchMu); }  // the watch is in its wait or has not yet looked at the flag
  watchCv.notify_one();
}

// Sends a pool thread to every loop whose threads have all been inside
// handlers for kLoopStall.
void HttpServer::Impl::Watch(std::stop_token stop) {
  const auto anyInHandler = [this] {
    for (auto& l : loops)
      if (l->inHandler > 0) return true;
    return false;
  };
  while (!stop.stop_requested()) {
    if (!anyInHandler()) {
      // Idle: sleep until a handler starts. The flag is set before the look at the
      // loops and a handler counts itself before it looks at the flag, so one of
      // the two always sees the other.
      watchAsleep = true;
      if (!anyInHandler()) {
        std::unique_lock g(watchMu);
        watchCv.wait(g, stop, [this] { return !watchAsleep; });
      }
      watchAsleep = false;
      continue;
    }
    std::this_thread::sleep_for(kLoopStall);
    const auto stalled = (SteadyClock::now() - kLoopStall).time_since_epoch().count();
    for (auto& l : loops) {
      Loop& loop = *l;
      if (loop.inHandler < loop.threads || loop.lastHandler.load(std::memory_order_relaxed) > stalled) continue;
      if (loop.joining.exchange(true)) continue;
      asio::post(*pool, [this, &loop] { StandIn(loop); });
    }
  }
}

Err HttpServer::Serve() {
  Impl& s = *impl_;
  if (s.stopping) return Err();
  if (!s.acceptor.is_open()) return Err::New("the HTTP server is not listening");
  s.pool.emplace(s.opts.threads);
  for (auto& loop : s.loops) s.keep.push_back(asio::make_work_guard(loop->ioc));
  asio::post(s.accepting, [&s] { s.Accept(); });
  {
    std::jthread watch([&s](std::stop_token stop) { s.Watch(stop); });
    std::vector<std::jthread> loops;
    for (size_t i = 1; i < s.loops.size(); ++i) loops.emplace_back([&s, i] { s.Run(*s.loops[i]); });
    s.Run(*s.loops[0]);
  }
  s.pool->join();
  return s.stopping ? Err() : Err::New("the HTTP server stopped serving");
}

void HttpServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->accepting, [impl = impl_.get()] { impl->CloseAll(); });
}

size_t HttpServer::OpenConnections() const {
  return impl_->open;
}

}  // namespace zerra::restful
