/*
 * Runs the management gRPC server and its HTTP front end side by side until gRPC serving ends.
 * StartManager collects the plug-ins' resources and hands over to serveManager, which probes the
 * address, builds the front end, mounts the plug-ins, starts HTTP on its own thread and then opens
 * gRPC. ManagerControl is the state shared with other threads that stop the run or wait for its
 * ports: one mutex guards its flags and server pointer, and a condition variable announces
 * changes. Scope guards in serveManager stop HTTP and release waiters, also when the start fails
 * halfway.
 */
#include "controller/api/grpc/manager.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <exception>
#include <thread>

#include "base/printf.h"
#include "controller/api/grpc/controller_server.h"
#include "controller/api/grpc/listen_probe.h"
#include "controller/proto/management/grpc_service.h"
#include "controller/server/server.h"
#include "modules/log/log.h"

namespace zerra::grpcapi {

namespace config = controller::config;

void ManagerControl::Stop() {
  std::lock_guard g(mu_);
  stopped_ = true;
  // Called under mu_, so Detach cannot clear the pointer meanwhile. Before Attach and after Detach
  // it is null, and a stop then leaves stopped_ for Attach to find.
  if (server_) server_->Stop(Duration::zero());
  http_->Stop();
  cv_.notify_all();
}

int ManagerControl::WaitServing() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return port_ != 0 || ended_; });
  // ended_ wins over the port: port_ keeps its value after serving, and no flag is ever reset, so
  // a control describes a single run.
  return ended_ ? 0 : port_;
}

int ManagerControl::WaitHttpServing() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return httpStarting_ || ended_; });
    if (!httpStarting_) return 0;  // ended before the HTTP task was started
  }
  // Waits without mu_; holding it here would block Stop and Detach.
  return http_->WaitServing();
}

void ManagerControl::HttpStarting() {
  std::lock_guard g(mu_);
  httpStarting_ = true;
  cv_.notify_all();
}

bool ManagerControl::Attach(GuardedServer* server, int port) {
  std::lock_guard g(mu_);
  if (stopped_) return false;
  server_ = server;
  port_ = port;
  cv_.notify_all();
  return true;
}

void ManagerControl::Detach() {
  std::lock_guard g(mu_);
  server_ = nullptr;
  ended_ = true;
  cv_.notify_all();
}

WorkerPool::Options ManagerPoolOptions() {
  return {.min_threads = 8, .max_threads = 1024, .name = "zerra-manager"};
}

std::shared_ptr<managementServer> initManagementServer(std::shared_ptr<server::ZERRAServer> zerraServer) {
  return std::make_shared<managementServer>(NewServerBackend(std::move(zerraServer)));
}

namespace {

// A call into a plug-in; an exception that escapes it is the call's failure.
template <class F>
auto pluginCall(F&& call) -> decltype(call()) {
  // The declared return type is the callable's own result, so the Fail values below convert to it;
  // plain deduction would see differing types.
  try {
    return call();
  } catch (const std::exception& e) {
    return Fail(Err::New(e.what()));
  } catch (...) {
    return Fail(Err::New("unknown exception"));
  }
}

// Mounts every plug-in's web interface; the first failure ends the loop.
Err mountPlugins(restful::Instance& inst,
                 const std::map<std::string, std::shared_ptr<capi::StaticResource>>& res,
                 const std::string& webRoot) {
  for (const auto& [name, resource] : res) {
    if (!resource) continue;
    auto handler = pluginCall([&]() -> Result<commonapi::HttpHandler> {
      // Root "/srv/web" and name "echo" give "/srv/web/echo".
      return resource->WebHandler(Sprintf("%s/%s", webRoot, name));
    });
    if (!handler) return handler.error();
    if (Err e = inst.AddService(name, std::move(*handler))) return e;
  }
  return Err();
}

}  // namespace

Err serveManager(const config::Conf& conf, std::shared_ptr<management::ManagementServer> impl,
                 const std::map<std::string, std::shared_ptr<capi::StaticResource>>& resources,
                 const ManagerOptions& options) {
  // Declared first, so it is destroyed last and covers each return below; without it a failed
  // start would leave WaitServing blocked.
  struct Ended {
    ManagerControl* control;
    ~Ended() {
      if (control) control->Detach();
    }
  } ended{options.control.get()};
  if (!options.pool) return Err::New("the management server needs a worker pool");
  grpcUrlController().Store(conf.API.GrpcControllerUrl);

  const std::string& address = conf.API.GrpcManagerUrl;
  // A port already in use ends the start here, before the transport line is logged or a plug-in is
  // mounted.
  if (Err e = probeListen(address)) return e;
  const auto& section = conf.Grpc.Manager;
  const auto args = serverOptions(section, section.Keepalive);
  logEffectiveServerTransport("grpc_m", address, section.MaxRecvMsgSize, section.MaxSendMsgSize,
                              section.InitialWindowSize, section.InitialConnWindowSize,
                              section.Keepalive.Time, section.Keepalive.MinTime);
  // Each build of the server registers a service of its own.
  auto configure = [args, impl, pool = options.pool](grpc::ServerBuilder& builder) -> std::shared_ptr<void> {
    for (const auto& o : args) builder.AddChannelArgument(o.name, o.value);
    return std::shared_ptr<grpc::Service>(management::RegisterManagementServer(builder, impl, *pool));
  };

  auto inst = restful::NewInstance(impl, conf.Web, {.webRoot = options.webRoot});
  if (!inst) return inst.error();
  if (Err e = mountPlugins(**inst, resources, options.webRoot)) return e;

  auto http = options.control ? options.control->http() : std::make_shared<restful::StopHandle>();
  if (options.control) options.control->HttpStarting();
  // The task borrows inst and conf, so it must be joined before either goes away.
  std::jthread httpTask([&inst, &conf, http] {
    (*inst)->Start(conf.API.RestfulUrl, conf.Restful,
                   {.maxBodyBytes = static_cast<size_t>(conf.Grpc.Manager.MaxRecvMsgSize), .stop = http});
  });
  // Joined on every way out: the HTTP server stops before the front end goes.
  struct StopHttp {
    std::shared_ptr<restful::StopHandle> http;
    std::jthread& task;
    // Runs before httpTask's own destructor, which would join without telling the HTTP server to
    // stop.
    ~StopHttp() {
      http->Stop();
      if (task.joinable()) task.join();
    }
  } stopHttp{http, httpTask};

  log::R().Infof("manager gRPC server starting to listen on %s", address);
  auto server = GuardedServer::Start({.name = "grpc_m", .maxConnections = section.MaxConnections},
                                     listenAddress(address), grpc::InsecureServerCredentials(), configure);
  if (!server) return server.error();
  // A false Attach means Stop came before there was a server to stop, so it is stopped here and
  // Wait can return.
  if (options.control && !options.control->Attach(server->get(), (*server)->port())) (*server)->Stop(Duration::zero());
  (*server)->Wait();
  // Must come before the server object is destroyed; the guard's Detach runs later, when a
  // concurrent Stop could still reach the dead pointer.
  if (options.control) options.control->Detach();
  return Err::New("the manager gRPC server stopped serving");
}

Err StartManager(std::shared_ptr<const config::Conf> conf, std::shared_ptr<server::ZERRAServer> zerraServer,
                 const ManagerOptions& options) {
  std::map<std::string, std::shared_ptr<capi::StaticResource>> resources;
  for (const auto& [name, service] : zerraServer->ServiceMap.Items()) {
    if (!service || !service->Controller) continue;
    auto resource = pluginCall([&]() -> Result<std::shared_ptr<capi::StaticResource>> {
      return service->Controller->StaticResource();
    });
    if (!resource) return resource.error();
    // May be null; mountPlugins skips such an entry.
    resources[name] = *resource;
  }
  return serveManager(*conf, initManagementServer(std::move(zerraServer)), resources, options);
}

}  // namespace zerra::grpcapi
