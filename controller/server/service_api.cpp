#include "controller/server/service_api.h"

#include "base/text.h"
#include "common/error_handler.h"
#include "controller/server/iam.h"
#include "controller/server/server.h"
#include "controller/server/service_data.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

// A plug-in's logger: its files beside the controller's own, named after the service.
log::LoggerConfig pluginLogger(const config::Log& conf, const std::string& dir, const std::string& service) {
  log::LoggerConfig c = LoggerConfigOf(conf, dir, service);
  c.LoggerName = service;
  return c;
}

}  // namespace

std::shared_ptr<ZERRAServer> serviceApiForService::live() const {
  return server_.lock();
}

Err serviceApiForService::unavailable(std::string_view op) const {
  return common::NewError("shared.service.unavailable", errors::WithMeta("service", serviceName_),
                          errors::WithMeta("operation", std::string(op)),
                          errors::WithReason("the controller has shut down"));
}

Err serviceApiForService::wellFormed(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [field, text] : fields)
    if (!ValidUTF8(text))
      return common::NewError("shared.request.param_invalid", errors::WithMeta("field", std::string(field)),
                              errors::WithReason("not valid UTF-8"));
  return {};
}

// One facade per service, for a service the IAM server lists; the lock is held
// from the first check to the storing, so two requests cannot both succeed.
Result<std::shared_ptr<iam::Instance>> serviceApiForService::GetIAM() {
  auto srv = live();
  if (!srv) return Fail(unavailable("GetIAM"));
  std::lock_guard g(srv->serviceIAMsLock);
  if (srv->serviceIAMs.contains(serviceName_))
    return Fail(common::NewError("shared.resource.already_exists", errors::WithMeta("service", serviceName_),
                                 errors::WithReason("iam already initialized")));
  if (!srv->IamServer)
    return Fail(common::NewError("shared.resource.not_found", errors::WithMeta("service", serviceName_),
                                 errors::WithReason("iam config not found")));
  auto services = srv->IamServer->ServiceList();
  if (!services) return Fail(services.error());
  if (!services->contains(serviceName_))
    return Fail(common::NewError("shared.service.not_found",
                                 errors::WithReason("iam not configured for service " + serviceName_)));
  // Accounts are shared by every service: a change through the facade drops the
  // controller's cached profile of that account.
  auto facade = std::make_shared<serviceIAM>(serviceName_, srv->IamServer, srv->AccountForgetter());
  srv->serviceIAMs[serviceName_] = facade;
  return facade;
}

Result<std::shared_ptr<commonapi::DocDBHandler>> serviceApiForService::InitDocDB(const std::string& name) {
  auto srv = live();
  if (!srv) return Fail(unavailable("InitDocDB"));
  auto db = srv->initServiceDocDB(serviceName_, name);
  if (!db) return Fail(db.error());
  return std::shared_ptr<commonapi::DocDBHandler>(std::move(*db));
}

Result<std::shared_ptr<capi::Lock>> serviceApiForService::InitLocker() {
  auto srv = live();
  if (!srv) return Fail(unavailable("InitLocker"));
  std::lock_guard g(srv->serviceLockersLock);
  bool& handedOut = srv->serviceLockers[serviceName_];
  if (handedOut)
    return Fail(
        common::NewError("shared.resource.already_exists", errors::WithReason("locker already initialized")));
  handedOut = true;
  return srv->getLockerForService(serviceName_);
}

Result<logapi::Logger> serviceApiForService::InitLogger() {
  auto srv = live();
  if (!srv) return Fail(unavailable("InitLogger"));
  if (log::GetLogger(serviceName_))
    return Fail(
        common::NewError("shared.resource.already_exists", errors::WithReason("logger already exists")));
  if (Err e = log::Init(pluginLogger(srv->Conf->Log, srv->options().PluginLogDir, serviceName_)))
    return Fail(e);
  auto logger = log::GetLogger(serviceName_);
  if (!logger) return Fail(logger.error());
  return logapi::Logger::Of(std::move(*logger));
}

Result<std::shared_ptr<redis::Client>> serviceApiForService::InitRedis() {
  auto srv = live();
  if (!srv) return Fail(unavailable("InitRedis"));
  return srv->initServiceRedis(serviceName_);
}

Result<std::shared_ptr<commonapi::TSDBHandler>> serviceApiForService::InitTSDB(const std::string& name) {
  auto srv = live();
  if (!srv) return Fail(unavailable("InitTSDB"));
  auto db = srv->initServiceTSDB(serviceName_, name);
  if (!db) return Fail(db.error());
  return std::shared_ptr<commonapi::TSDBHandler>(std::move(*db));
}

Result<capi::NodeStateChangeQueue> serviceApiForService::SubscribeNodeStateChanges() {
  auto srv = live();
  if (!srv) return Fail(unavailable("SubscribeNodeStateChanges"));
  auto queue = srv->subscribeNodeStateChanges(serviceName_);
  if (!queue) return Fail(queue.error());
  return capi::NodeStateChangeQueue(std::move(*queue));
}

}  // namespace zerra::server
