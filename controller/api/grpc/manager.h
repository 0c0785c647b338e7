// The management gRPC server (plaintext, on api.grpc_m) with the HTTP front end
// that it builds and starts on its way up: the REST API, the main web interface
// and every plug-in's web interface.
//
//   WorkerPool pool({.min_threads = 8, .max_threads = 1024});
//   Err err = grpcapi::StartManager(conf, zerraServer, {.pool = &pool, .webRoot = root});  // blocks
#pragma once

#include <grpcpp/server.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/err.h"
#include "base/worker_pool.h"
#include "controller/api/grpc/guarded_server.h"
#include "controller/api/grpc/management.h"
#include "controller/api/restful/instance.h"
#include "controller/config/config.h"
#include "service-api/controller/api.h"

namespace zerra::server {
class ZERRAServer;
}

namespace zerra::grpcapi {

// Stops a running StartManager from another thread and tells its ports (tests).
class ManagerControl {
 public:
  // The gRPC server and the HTTP server stop; StartManager returns soon after.
  void Stop();
  // Waits until the gRPC server serves (its port) or StartManager has ended (0).
  int WaitServing();
  // The HTTP server's port once it serves, 0 when it has ended or never will.
  int WaitHttpServing();

  // For the serving side: false when stopped already.
  bool Attach(GuardedServer* server, int port);
  void Detach();
  // The HTTP task is about to start with http().
  void HttpStarting();
  std::shared_ptr<restful::StopHandle> http() const { return http_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  GuardedServer* server_ = nullptr;
  int port_ = 0;
  bool stopped_ = false, ended_ = false, httpStarting_ = false;
  std::shared_ptr<restful::StopHandle> http_ = std::make_shared<restful::StopHandle>();
};

struct ManagerOptions {
  // Every management call runs here, off the RPC library's threads. Required; it
  // must outlive the server.
  WorkerPool* pool = nullptr;
  std::string webRoot = std::string(restful::kDefaultWebRoot);
  std::shared_ptr<ManagerControl> control;  // optional
};

// The daemon's pool for management calls: they wait on IAM, named locks and node
// replies, so it grows far beyond the cores.
WorkerPool::Options ManagerPoolOptions();

// The management service's implementation over the core.
std::shared_ptr<managementServer> initManagementServer(std::shared_ptr<server::ZERRAServer> zerraServer);

// Serves the management service until the server stops or fails; returns only
// with an error (a listener that cannot be opened, the HTTP front end, a plug-in's
// web interface, or the end of serving).
Err StartManager(std::shared_ptr<const controller::config::Conf> conf,
                 std::shared_ptr<server::ZERRAServer> zerraServer, const ManagerOptions& options);

// StartManager over any implementation and the plug-ins' resources by service
// name (a null resource has no web interface).
Err serveManager(const controller::config::Conf& conf, std::shared_ptr<management::ManagementServer> impl,
                 const std::map<std::string, std::shared_ptr<capi::StaticResource>>& resources,
                 const ManagerOptions& options);

}  // namespace zerra::grpcapi
