/*
 * Runs the HTTP front end: it routes API calls, static assets, plug-in services and the web
 * interface's index page, and reports the server's start and end. NewInstance builds the routes,
 * AddService adds a plug-in below its own root, and Start then blocks in serve until the server
 * ends. A request that no route takes lands in noRouteHandler, which chooses between a 404 and an
 * index page using the roots AddService recorded. StopHandle is shared between the serving thread
 * and whoever stops it or waits for its port, and its mutex covers the server pointer, the port
 * and both end flags.
 */
#include "controller/api/restful/instance.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/printf.h"
#include "base/text.h"
#include "common/error_handler.h"
#include "controller/api/restful/gateway/envelope.h"
#include "controller/proto/management/rest_decode.h"
#include "modules/errors/errors.h"
#include "controller/api/restful/files.h"
#include "controller/api/restful/gateway/mux.h"
#include "controller/api/restful/request/request.h"
#include "controller/api/restful/web/enroll/script.h"
#include "controller/api/restful/web/topo.h"
#include "modules/log/log.h"

namespace zerra::restful {

namespace {

// Used for the route group, the error format choice and the browser's config. kStaticPrefix spells
// the same text out again, so the two must change together.
constexpr std::string_view kAPIPrefix = "/api/v1";
constexpr std::string_view kStaticPrefix = "/api/v1/static/";

// Splits ":port", "host:port" or "[v6]:port"; an empty host means every interface.
Result<std::pair<std::string, int>> SplitAddress(std::string_view address) {
  // The last colon separates the port, so "[::1]:8080" gives host "::1" and port 8080, and ":8080"
  // gives an empty host. The brackets come off afterwards.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("invalid listen address %q", address));
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int n = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole remainder must be a number: "80x" stops early and an empty port parses nothing, so
  // both fail. Port 0 passes.
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535)
    return Fail(Errorf("invalid port in listen address %q", address));
  return std::pair{std::string(host), n};
}

// The request handed to a plug-in: its path below the mount root.
commonapi::HttpRequest PluginRequest(const Request& req, std::string_view path) {
  // Method, path, query and body are copied into strings the plug-in request owns, so it does not
  // lean on the views in the incoming request.
  commonapi::HttpRequest out{.Method = std::string(req.method),
                             .Path = std::string(path),
                             .RawQuery = std::string(req.RawQuery()),
                             .Body = std::string(req.body),
                             .RemoteAddr = request::PeerOf(req)};
  out.Headers.reserve(req.headers.size());
  for (const auto& [k, v] : req.headers) out.Headers.emplace_back(std::string(k), std::string(v));
  return out;
}

// Content-Type is pulled out in any letter case because the writer takes it as an argument of its
// own. If it occurs twice the last one wins; if it is missing the type stays empty.
void WritePluginResponse(commonapi::HttpResponse res, ResponseWriter& w) {
  std::string type;
  for (auto& [k, v] : res.Headers) {
    if (::strcasecmp(k.c_str(), "Content-Type") == 0)
      type = std::move(v);
    else
      w.SetHeader(std::move(k), std::move(v));
  }
  w.Write(res.Status, type, std::move(res.Body));
}

}  // namespace

// The lock is held across the server's own Stop, so Detach, and with it the destruction of the
// server in serve, has to wait until that call returns. A Stop that comes before Attach is
// remembered in stopped_ and makes Attach refuse.
void StopHandle::Stop() {
  std::lock_guard g(mu_);
  stopped_ = true;
  if (server_) server_->Stop();
}

// Blocks until Attach publishes a port or Detach marks the end. Zero means the server has ended,
// even if it had served before, so an early failure wakes the waiter too.
int StopHandle::WaitServing() {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return port_ != 0 || ended_; });
  return ended_ ? 0 : port_;
}

bool StopHandle::Attach(HttpServer* server, int port) {
  std::lock_guard g(mu_);
  if (stopped_) return false;
  server_ = server;
  port_ = port;
  cv_.notify_all();
  return true;
}

// May run twice, once from serve and once from Start: the second call sets the same values again.
void StopHandle::Detach() {
  std::lock_guard g(mu_);
  server_ = nullptr;
  ended_ = true;
  cv_.notify_all();
}

void accessLog(const Request& req, ResponseWriter& w, const std::function<void()>& next) {
  const auto start = std::chrono::steady_clock::now();
  // Runs the rest of the chain first, since status and elapsed time are known only after it. A
  // status still at 0 is logged as 200.
  next();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The decoded path is the client's text: no control byte of it reaches the log.
  log::A().Infof("[restful] %s %s -> %d (%s)", EscapeControl(req.method), EscapeControl(req.path),
                 w.Status() == 0 ? 200 : w.Status(), FormatDuration(elapsed));
}

// Answers for requests the server itself turns down before a handler runs. API paths get the
// gateway's error envelope, so API clients parse one error format; other paths get the bare reason
// as text. Statuses other than 501 and 400 share the invalid-parameter code.
void serverRefusal(std::string_view path, int status, std::string_view reason, ResponseWriter& w) {
  if (!serviceRootMatches(path, kAPIPrefix)) {
    w.Write(status, "text/plain; charset=utf-8", std::string(reason));
    return;
  }
  const char* code = status == 501 ? "shared.request.not_supported"
                     : status == 400 ? "shared.request.malformed"
                                     : "shared.request.param_invalid";
  const response::Answer answer = gateway::envelopeErrorAnswer(common::NewError(code, errors::WithReason(std::string(reason))));
  w.Write(status, answer.content_type, answer.body);
}

bool isStaticAssetPath(std::string_view path) {
  static const std::array<std::string_view, 30> kExtensions = {
      ".js",          ".mjs",   ".cjs", ".css", ".map",  ".json", ".html", ".htm",  ".xml",  ".txt",
      ".webmanifest", ".ico",   ".png", ".jpg", ".jpeg", ".gif",  ".svg",  ".webp", ".avif", ".bmp",
      ".woff",        ".woff2", ".ttf", ".otf", ".eot",  ".wasm", ".mp4",  ".webm", ".mp3",  ".pdf"};
  // The comparison is exact, so the extension must come with its dot and in the table's lower
  // case.
  const std::string ext = extensionOf(path);
  if (ext.empty()) return false;
  for (std::string_view e : kExtensions)
    if (e == ext) return true;
  return false;
}

bool serviceRootMatches(std::string_view path, std::string_view root) {
  // The character after the root must be a slash or the end: "/service/a" matches "/service/a" and
  // "/service/a/x" but not "/service/ab". Roots are therefore given without a trailing slash.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// Builds the script element that tells the page its base paths. An empty public base becomes "/".
// The asset base ends in a slash while the API base has its trailing one removed.
std::string runtimeConfigTag(std::string_view publicBase) {
  const std::string base = publicBase.empty() ? "/" : std::string(publicBase);
  std::string apiBase = JoinPath({base, kAPIPrefix});
  if (apiBase.size() > 1 && apiBase.back() == '/') apiBase.pop_back();
  const std::string assetBase = JoinPath({base, kAPIPrefix, "/static"}) + "/";
  json::OrderedValue config = json::OrderedValue::object();
  config["publicBase"] = base;
  config["apiBase"] = apiBase;
  config["assetBase"] = assetBase;
  return Sprintf("<script>window.__ZERRA_RUNTIME_CONFIG__ = %s;</script>", json::Marshal(config));
}

std::string injectRuntimeConfig(std::string_view content, std::string_view tag) {
  if (tag.empty()) return std::string(content);
  static constexpr std::string_view kHeadEnd = "</head>";
  size_t at = std::string_view::npos;
  // Adding on the left instead of subtracting on the right keeps the unsigned bound from wrapping
  // when the page is shorter than the seven-character marker. The bound also keeps strncasecmp
  // inside the view, which need not end in a null byte.
  for (size_t i = 0; i + kHeadEnd.size() <= content.size(); ++i)
    if (::strncasecmp(content.data() + i, kHeadEnd.data(), kHeadEnd.size()) == 0) {
      at = i;
      break;
    }
  std::string out;
  // The extra 3 covers the two spaces and the newline put around the tag.
  out.reserve(content.size() + tag.size() + 3);
  // A page without a closing head tag gets the script at its very start.
  if (at == std::string_view::npos) {
    out.append(tag).append("\n").append(content);
    return out;
  }
  out.append(content.substr(0, at)).append("  ").append(tag).append("\n").append(content.substr(at));
  return out;
}

std::string boundDesc(std::chrono::nanoseconds d) {
  return d == std::chrono::nanoseconds::zero() ? "unbounded" : FormatDuration(d);
}

std::string headerCapDesc(int bytes) {
  // Integer division rounds down: 1572864 bytes reads as "1MB".
  return bytes == 0 ? "http-default" : Sprintf("%dMB", bytes / (1 << 20));
}

// Names the service whose index page answers a path. The longest matching name wins: with services
// "a" and "a/b", "/service/a/b/x" goes to "a/b". An unclaimed path under "/service" yields nothing
// and so a 404, and everything else belongs to the main interface.
std::optional<std::string> Instance::fallbackService(std::string_view path) const {
  const std::string* best = nullptr;
  for (const auto& [name, root] : services_)
    if (serviceRootMatches(path, root) && (!best || name.size() > best->size())) best = &name;
  if (best) return *best;
  if (serviceRootMatches(path, "/service")) return std::nullopt;
  return std::string(kZerra);
}

void Instance::serveStatic(const Request& req, ResponseWriter& w) const {
  // Only regular files inside the folder; anything else is as if no route matched.
  if (req.path.starts_with(kStaticPrefix)) {
    const std::string_view rel = req.path.substr(kStaticPrefix.size());
    if (!rel.empty() && !hasPathTrick(rel, true)) {
      // A symbolic link is followed only as far as the folder reaches.
      const auto file = resolveInside(Sprintf("%s/%s", webRoot_, kZerra), rel);
      std::string content;
      if (file && readRegularFile(*file, content) == 0) {
        w.Write(200, contentTypeOf(rel), std::move(content));
        return;
      }
    }
  }
  noRouteHandler(req, w);
}

void Instance::noRouteHandler(const Request& req, ResponseWriter& w) const {
  // A missing asset must be a 404: answering "/missing.js" with an index page would hand the
  // browser HTML where it expects a script. Paths without an asset extension may be the
  // interface's own page addresses and go on to an index.
  if (req.method != "GET" || isStaticAssetPath(req.path)) return NotFound(w);
  auto service = fallbackService(req.path);
  if (!service) return NotFound(w);
  if (*service == kZerra) return serveZERRAIndex(w);
  fileAnswer(Sprintf("%s/%s/index.html", webRoot_, *service), w);
}

void Instance::serveZERRAIndex(ResponseWriter& w) const {
  // Read per request, so a redeployed interface shows without a restart.
  const std::string file = Sprintf("%s/%s/index.html", webRoot_, kZerra);
  std::string page;
  // On a failed read fileAnswer gets the same path and decides the reply.
  if (readRegularFile(file, page) != 0) return fileAnswer(file, w);
  // The page carries the injected config, so a stored copy could outlive a change of the public
  // base.
  w.SetHeader("Cache-Control", "no-store");
  w.Write(200, "text/html; charset=utf-8", injectRuntimeConfig(page, runtimeTag_));
}

Err Instance::AddService(const std::string& name, commonapi::HttpHandler handler) {
  // A service without a handler is no error; it simply gets no routes and no entry in services_.
  if (!handler) return Err();
  const std::string root = Sprintf("/service/%s", name);
  // fallbackService reads this without a lock, so services are to be added before Start.
  services_[name] = root;
  auto group = router_.NewGroup(root);
  // The bare root is a literal route below, which wins over this one.
  group.HandlePrefix(kAnyMethod, "",
                     [root, handler = std::move(handler)](const Request& req, ResponseWriter& w) {
                       // Guards the substr below, which would otherwise cut an unrelated path at
                       // the wrong place.
                       if (!req.path.starts_with(root)) return NotFound(w);
                       const std::string_view rest = req.path.substr(root.size());
                       // Plug-in code gets no path that could climb out of its folder.
                       if (hasPathTrick(rest)) return NotFound(w);
                       WritePluginResponse(handler(PluginRequest(req, rest)), w);
                     });
  group.Handle(kAnyMethod, "", [root](const Request& req, ResponseWriter& w) {
    // The redirect adds the slash and keeps the query: "/service/foo?x=1" becomes
    // "/service/foo/?x=1". Status 308 makes the client repeat the same method and body.
    std::string location = root + "/";
    if (const auto query = req.RawQuery(); !query.empty()) location.append("?").append(query);
    w.SetHeader("Location", std::move(location));
    w.Write(308, "", "");
  });
  return Err();
}

// Binds, publishes the port through the stop handle and blocks in Serve. It returns an error in
// every case; a server that ends without one is reported as "server closed".
Err Instance::serve(std::string_view address, const controller::config::Restful& conf,
                    const ServeOptions& options) {
  auto hostPort = SplitAddress(address);
  if (!hostPort) return hostPort.error();
  // A body or a URL the request decoder would refuse is refused before it is read.
  const management::RequestLimits decoder;
  // Negative limits are raised to 0 before the cast, since a negative int turned into size_t would
  // become an enormous limit.
  HttpServer server(router_, {.maxBodyBytes = std::min(options.maxBodyBytes, decoder.max_body_bytes),
                              .maxHeaderBytes = static_cast<size_t>(std::max(conf.MaxHeaderBytes, 0)),
                              .maxTargetBytes = decoder.max_query_bytes,
                              .readHeaderTimeout = conf.ReadHeaderTimeout,
                              .readTimeout = conf.ReadTimeout,
                              .writeTimeout = conf.WriteTimeout,
                              .keepAliveTimeout = conf.IdleTimeout,
                              .threads = options.poolSize,
                              .keepAliveMaxCount = options.keepAliveMaxCount,
                              .maxConnections = static_cast<size_t>(std::max(conf.MaxConnections, 0)),
                              .refusal = serverRefusal});
  const auto& [host, wanted] = *hostPort;
  auto port = server.Bind(host.empty() ? "::" : host, wanted);
  if (!port && host.empty()) port = server.Bind("0.0.0.0", wanted);  // a machine without IPv6
  if (!port) return port.error();
  // Attach comes after Bind so that waiters get the port Bind returned. It refuses if Stop was
  // called already, and then Serve is never entered.
  if (options.stop && !options.stop->Attach(&server, *port)) return Err::New("server closed");
  Err err = server.Serve();
  // Under the handle's lock, so a Stop still inside the server has left it.
  if (options.stop) options.stop->Detach();
  return err ? err : Err::New("server closed");
}

// Blocks for the server's whole life and returns nothing: the reason it ended goes only to the
// log.
void Instance::Start(std::string_view address, const controller::config::Restful& conf,
                     const ServeOptions& options) {
  log::R().Infof(
      "manager RESTFul server starting to listen on %s: read=%s read_header=%s write=%s idle=%s "
      "max_header=%s",
      address, boundDesc(conf.ReadTimeout), boundDesc(conf.ReadHeaderTimeout), boundDesc(conf.WriteTimeout),
      boundDesc(conf.IdleTimeout), headerCapDesc(conf.MaxHeaderBytes));
  Err err = serve(address, conf, options);
  if (options.stop) options.stop->Detach();  // also when it never served
  log::R().Errorf("manager RESTFul server on %s stopped: %v", address, err);
}

Result<std::unique_ptr<Instance>> NewInstance(std::shared_ptr<management::ManagementServer> srv,
                                              const controller::config::Web& webConf,
                                              InstanceOptions options) {
  // The router has no request log of its own and always turns a throwing
  // handler into 500, so its first step has nothing to set here.
  std::unique_ptr<Instance> inst(new Instance(std::move(options)));
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the Instance itself does not move, and the router holding the handlers is a member of
  // that Instance.
  const Instance* self = inst.get();
  auto api = inst->router_.NewGroup(kAPIPrefix);
  api.HandlePrefix(kGet | kHead, "/static",
                   [self](const Request& req, ResponseWriter& w) { self->serveStatic(req, w); });
  api.Use(accessLog);
  auto network = api.NewGroup("/network");
  web::Load(network, srv);
  auto enrollment = api.NewGroup("/enrollment");
  enroll::Load(enrollment, srv);
  // On failure the half-built instance is destroyed on return and the caller gets only the error.
  if (Err e = gateway::Register(api, kAPIPrefix, srv)) return Fail(e);
  inst->runtimeTag_ = runtimeConfigTag(webConf.PublicBase);
  inst->router_.NoRoute([self](const Request& req, ResponseWriter& w) { self->noRouteHandler(req, w); });
  return inst;
}

}  // namespace zerra::restful
