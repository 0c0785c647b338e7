// The HTTP front end of the controller: the REST API under "/api/v1", the main
// web interface's assets and index page, and the plug-ins' web interfaces under
// "/service/<name>/".
//
//   auto inst = restful::NewInstance(srv, conf.Web);       // routes fixed here
//   (*inst)->AddService("echo", handler);                   // before Start
//   (*inst)->Start(conf.API.RestfulUrl, conf.Restful, opts); // returns when serving ends
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "controller/api/restful/router.h"
#include "controller/config/config.h"
#include "controller/proto/management/server.h"
#include "service-api/common/http.h"

namespace zerra::restful {

inline constexpr std::string_view kDefaultWebRoot = "/var/www/zerra/controller";
// The main interface's folder below the web root, and its name as a fallback service.
inline constexpr std::string_view kZerra = "zerra";

struct InstanceOptions {
  std::string webRoot = std::string(kDefaultWebRoot);
};

// Stops a running Start from another thread (tests, the daemon's shutdown).
class StopHandle {
 public:
  // Start returns soon after; a Start that has not bound yet does not serve.
  void Stop();
  // Waits until Start serves (answers its port) or has ended (answers 0).
  int WaitServing();

 private:
  friend class Instance;
  bool Attach(HttpServer* server, int port);  // false when stopped already
  void Detach();

  std::mutex mu_;
  std::condition_variable cv_;
  HttpServer* server_ = nullptr;
  int port_ = 0;
  bool stopped_ = false, ended_ = false;
};

struct ServeOptions {
  // Requests served at once. A keep-alive connection holds one while open, and a
  // REST call may block up to a service's timeout.
  size_t poolSize = 128;
  // Requests on one keep-alive connection before the server closes it.
  size_t keepAliveMaxCount = 1000;
  // A longer request body is refused with 413 before it is read (the daemon
  // passes the management gRPC server's receive limit); never above the request
  // decoder's own limit.
  size_t maxBodyBytes = size_t{4} << 20;
  std::shared_ptr<StopHandle> stop;
};

class Instance {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Mounts a plug-in's web handler under "/service/<name>/"; an empty handler
  // mounts nothing. Call before Start.
  Err AddService(const std::string& name, commonapi::HttpHandler handler);

  // Serves on `address` (":port" on every interface, or "host:port") until the
  // server stops, then logs why and returns.
  void Start(std::string_view address, const controller::config::Restful& conf,
             const ServeOptions& options = {});

  const Router& router() const { return router_; }
  const std::map<std::string, std::string>& services() const { return services_; }
  const std::string& runtimeTag() const { return runtimeTag_; }

  // The service whose web interface answers `path`: the mounted plug-in with the
  // longest name whose root covers it, else the main interface (kZerra), and
  // nothing for other paths below "/service".
  std::optional<std::string> fallbackService(std::string_view path) const;

 private:
  friend Result<std::unique_ptr<Instance>> NewInstance(std::shared_ptr<management::ManagementServer>,
                                                       const controller::config::Web&, InstanceOptions);
  explicit Instance(InstanceOptions options) : webRoot_(std::move(options.webRoot)) {}

  void serveStatic(const Request& req, ResponseWriter& w) const;
  void noRouteHandler(const Request& req, ResponseWriter& w) const;
  void serveZERRAIndex(ResponseWriter& w) const;
  Err serve(std::string_view address, const controller::config::Restful& conf, const ServeOptions& options);

  Router router_;
  std::map<std::string, std::string> services_;  // name -> mount root
  std::string runtimeTag_;
  std::string webRoot_;
};

// Builds the route table; fails when the REST mount does.
Result<std::unique_ptr<Instance>> NewInstance(std::shared_ptr<management::ManagementServer> srv,
                                              const controller::config::Web& webConf,
                                              InstanceOptions options = {});

// Middleware of the "/api/v1" routes: "[restful] METHOD PATH -> STATUS (ELAPSED)"
// to the API log once the answer is made. The path goes without its query, which
// may hold a credential.
void accessLog(const Request& req, ResponseWriter& w, const std::function<void()>& next);

// What the HTTP server refuses itself (a malformed request, a URL, header or
// body over its limit, a method it does not know): under "/api/v1" the error
// envelope with that status, elsewhere plain text.
void serverRefusal(std::string_view path, int status, std::string_view reason, ResponseWriter& w);

// The last segment's extension is one of the web interfaces' asset types.
bool isStaticAssetPath(std::string_view path);
// `path` is `root` or below "root/".
bool serviceRootMatches(std::string_view path, std::string_view root);

// The script tag that tells the browser where the interface, the API and the
// assets are, for a public base ("/" or "/path/").
std::string runtimeConfigTag(std::string_view publicBase);
// The tag put before the first "</head>" (any letter case), or before the page.
std::string injectRuntimeConfig(std::string_view content, std::string_view tag);

// "unbounded" for zero, else the duration's text.
std::string boundDesc(std::chrono::nanoseconds d);
// "http-default" for zero, else whole megabytes and "MB".
std::string headerCapDesc(int bytes);

}  // namespace zerra::restful
