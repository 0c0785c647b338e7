// Loading the service plug-ins at start-up, and the lock objects and Redis clients
// the plug-ins ask for later.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/printf.h"
#include "base/redact.h"
#include "common/error_handler.h"
#include "common/service_lock.h"
#include "controller/server/plugin_call.h"
#include "controller/server/server.h"
#include "controller/server/service_api.h"
#include "modules/log/log.h"
#include "service-api/controller/plugin.h"

namespace zerra::server {

namespace {

namespace fs = std::filesystem;

// The host and port of a Redis URL: user information is not the client's to read.
std::string redisAddr(const std::string& url) {
  // The last '@' is the separator, since a password may hold one itself: "user:p@w@host:6379"
  // gives "host:6379". A URL without '@' is used whole.
  const size_t at = url.rfind('@');
  return at == std::string::npos ? url : url.substr(at + 1);
}

Err serviceError(std::string code, const std::string& service, std::string reason = {}) {
  if (reason.empty()) return common::NewError(std::move(code), errors::WithMeta("service", service));
  return common::NewError(std::move(code), errors::WithMeta("service", service),
                          errors::WithReason(std::move(reason)));
}

// A plug-in runs as the daemon: a file or folder that another user could change
// would run that user's code with the daemon's rights.
Err checkPluginPath(const fs::path& path, std::string_view what) {
  struct stat st {};
  // stat follows links, so owner and mode are those of the target.
  if (::stat(path.c_str(), &st) != 0)
    return Errorf("plugin %s %s: %s", what, path.string(), std::strerror(errno));
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self)
    return Errorf("plugin %s %s: owned by user %d, neither root nor the daemon's user %d", what,
                  path.string(), st.st_uid, self);
  // Modes 0644 and 0755 pass; 0664, 0775 and 0666 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Errorf("plugin %s %s: writable by group or others", what, path.string());
  return {};
}

// The file (followed through links), its folder, and the folder of the entry.
Err checkPluginFiles(const std::string& path) {
  std::error_code ec;
  // Fails for a missing file or a dangling link, before any owner or mode is looked at.
  const fs::path file = fs::canonical(path, ec);
  if (ec) return Errorf("plugin %s: %s", path, ec.message());
  // Resolved apart from the file, because the entry may be a link. Whoever can write to the
  // entry's folder can swap the link, and whoever can write to the target's folder can swap the
  // file.
  const fs::path entryFolder = fs::canonical(fs::path(path).parent_path(), ec);
  if (ec) return Errorf("plugin folder %s: %s", fs::path(path).parent_path().string(), ec.message());
  if (Err e = checkPluginPath(entryFolder, "folder")) return e;
  // For a plain file both folders are the same and one check is enough.
  if (file.parent_path() != entryFolder)
    if (Err e = checkPluginPath(file.parent_path(), "folder")) return e;
  return checkPluginPath(file, "file");
}

}  // namespace

// Runs plug-in code, so exceptions are turned into errors here. The result, error included, is
// kept in the service's record; an unreadable version does not fail the load.
Result<std::string> ReadPluginVersion(capi::ZERRAServiceController& plugin) {
  try {
    auto resource = plugin.StaticResource();
    if (!resource) return Fail(Err::New("no static resource"));
    return resource->Version().ToString();
  } catch (const std::exception& e) {
    return Fail(Err::New(e.what()));
  } catch (...) {
    return Fail(Err::New("unknown exception"));
  }
}

// Loads each configured plug-in of the directory in turn. It returns no error in any case: an
// unreadable directory or a plug-in that fails is logged and the start-up goes on.
Err ZERRAServer::loadServices() {
  const std::string& dir = options_.PluginDir;
  std::vector<std::string> entries;
  std::error_code ec;
  // The error code overloads keep a failed open or step from throwing; the loop stops at the first
  // error, and the entries gathered so far are then not loaded.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  if (ec) {
    log::R().Errorf("Fail to read service dir %s: %v", dir, Err::New(ec.message()));
    return {};
  }
  // Directory order is unspecified; sorting makes the load order the same on each start.
  std::sort(entries.begin(), entries.end());

  for (const std::string& entry : entries) {
    log::R().Debugf("service %s found in the dir", entry);
    // Only the last dot counts: "x.y.so" is service "x.y". The comparison is case-sensitive, so
    // "x.SO" is skipped.
    const size_t dot = entry.rfind('.');
    if (dot == std::string::npos || entry.compare(dot + 1, std::string::npos, "so") != 0) {
      log::R().Warnf("[%s] not a .so file, skipping...", entry);
      continue;
    }
    const std::string name = entry.substr(0, dot);
    auto conf = std::find_if(Conf->Services.begin(), Conf->Services.end(),
                             [&](const config::Service& s) { return s.Name == name; });
    if (conf == Conf->Services.end()) {
      log::R().Warnf("service [%s] not found in the config, skipping...", name);
      continue;
    }
    const std::string path = dir + "/" + entry;
    log::R().Infof("start loading NodeService [%s] at [%s]", name, path);
    if (Err e = loadService(conf->DB, path, name, conf->Timeout, conf->AutoStart, conf->AutoStop))
      log::R().Warnf("NodeService [%s] load failed from [%s], Err: %v", name, path, e);
  }
  return {};
}

// Opens one plug-in, records its settings and a service record, then runs Init and Start under a
// time limit. The settings and the record must be in place before Init, because the plug-in may
// already ask for them there. A failure removes the record but leaves the settings.
Err ZERRAServer::loadService(const config::ServiceDBs& db, const std::string& path, const std::string& name,
                             int64_t timeout, bool autoStart, bool autoStop) {
  // Must come before the open, as loading a shared object can already run code in it.
  if (Err e = checkPluginFiles(path)) {
    log::R().Debugf("service [%s] failed to open, error: %s", name, e.Message());
    return e;
  }
  auto plugin = capi::OpenServicePlugin(path);
  if (!plugin) {
    const Err& e = plugin.error();
    if (e.Is(capi::ErrBoundaryMismatch)) return Errorf("fail to load service [%s]", name);
    if (e.Is(capi::ErrConstructorNotFound))
      log::R().Debugf("service [%s] lookup error: %s", name, e.Message());
    else
      log::R().Debugf("service [%s] failed to open, error: %s", name, e.Message());
    return e;
  }

  auto text = config::GetServiceConfig(name, options_.ServiceConfigPaths);
  if (!text) {
    log::R().Errorf("fail to get service config due to: %v", text.error());
    return text.error();
  }
  // A service without a configuration text is started with an empty one.
  const std::string serviceConfig = text->value_or("");

  {
    // Each settings map has its own lock, held just for the write and released before any plug-in
    // code runs; Init can therefore reach code that takes the same locks.
    std::lock_guard g(docdbConfigsForServicesLock);
    docdbConfigsForServices[name] = DBConf{.DBType = db.DocDB.Provider,
                                           .DBName = db.DocDB.DBName,
                                           .Url = db.DocDB.Url,
                                           .Username = db.DocDB.Username,
                                           .Password = db.DocDB.Password};
  }
  {
    std::lock_guard g(tsdbConfigsForServicesLock);
    tsdbConfigsForServices[name] = DBConf{.DBType = db.TSDB.Provider,
                                          .DBName = db.TSDB.DBName,
                                          .Url = db.TSDB.Url,
                                          .Username = db.TSDB.Username,
                                          .Password = db.TSDB.Password,
                                          .Organization = db.TSDB.Organization,
                                          .Token = db.TSDB.Token};
  }
  {
    std::lock_guard g(redisForServicesLock);
    redisConfigsForServices[name] = db.Redis;
  }

  // Published without a controller, so that lookups by name such as initServiceRedis work during
  // Init. The empty Controller tells readers that the service is not up yet.
  auto record = std::make_shared<Service>();
  record->AutoStart = autoStart;
  record->AutoStop = autoStop;
  record->Timeout = timeout;
  ServiceMap.SetIfAbsent(name, record);

  const auto initFailed = [&](const Err& e) {
    ServiceMap.Remove(name);
    log::R().Debugf("service [%s] init error: %s", name, e.Message());
    return e;
  };
  auto made = plugin->New();
  if (!made) return initFailed(made.error());
  // One that never returns from Init or Start must not hold the start-up. Its version
  // is read once here, on the same timed call, so that no reader calls into it later.
  const std::shared_ptr<capi::ZERRAServiceController> controller = *made;
  // The plug-in's object holds the server weakly: a plug-in that keeps it does not keep the server
  // alive. The server itself must be owned by a shared_ptr for this to work.
  auto api = std::make_shared<serviceApiForService>(name, weak_from_this());
  // Shared with the call, which may outlive this function; it is read below only after the call
  // has returned in time.
  auto version = std::make_shared<Result<std::string>>();
  // Captures by value: after a timeout the call goes on using its copies on its own thread.
  if (Err e = callPluginWithin(clock_, options_.PluginStartTimeout, [controller, api, version] {
        Err init = controller->Init(api);
        if (!init) *version = ReadPluginVersion(*controller);
        return init;
      }))
    return initFailed(e);

  // Published anew: readers keep the record they hold.
  if (auto current = ServiceMap.Get(name)) {
    // The published record is not changed in place; a copy gets the controller and version and
    // replaces it. SetIfPresent does not bring back a record that was removed meanwhile.
    auto started = std::make_shared<Service>(**current);
    started->Controller = controller;
    started->Version = std::move(*version);
    ServiceMap.SetIfPresent(name, std::move(started));
  }

  // Used on both failure paths of Start: as the late step after an overrun, or directly below when
  // Start itself reported the failure. Either way Finish does not run beside a Start still in
  // progress.
  const auto finish = [controller] { controller->Finish(); };
  if (Err e = callPluginWithin(
          clock_, options_.PluginStartTimeout,
          [controller, serviceConfig] { return controller->Start(serviceConfig); }, finish)) {
    ServiceMap.Remove(name);
    log::R().Debugf("service [%s] start error: %s", name, e.Message());
    // A Start that overran is finished once it ends, on its own thread.
    if (!e.Is(ErrPluginNoAnswer))
      callPlugin([&] {
        finish();
        return Err{};
      });
    return e;
  }
  return {};
}

// Made on first request and kept, so callers for one service share the same lock object. The
// service need not be loaded.
std::shared_ptr<capi::Lock> ZERRAServer::getLockerForService(const std::string& service) {
  std::lock_guard g(locksForServicesLock);
  auto& lock = locksForServices[service];
  if (!lock) lock = std::make_shared<common::ServiceLock>(service, lockHoldingTime, lockWaitingTime);
  return lock;
}

// Gives a loaded service its Redis client, once. A failed connection stores nothing, so the
// service may ask again; after a success a second request is an error.
Result<std::shared_ptr<redis::Client>> ZERRAServer::initServiceRedis(const std::string& service) {
  if (!ServiceMap.Get(service)) return Fail(serviceError("shared.service.not_found", service));
  std::lock_guard g(redisForServicesLock);
  if (redisClisForServices.contains(service))
    return Fail(serviceError("shared.resource.already_exists", service, "redis already initialized"));
  auto conf = redisConfigsForServices.find(service);
  if (conf == redisConfigsForServices.end())
    return Fail(serviceError("shared.resource.not_found", service, "redis config not found for service"));
  auto cli = connectRedis(service, conf->second);
  if (!cli) return Fail(serviceError("shared.system.internal", service, cli.error().Message()));
  // The stored URL may carry user information, which must not reach the log.
  log::R().Infof("[%s] Redis connected to %s db %d", service, RedactAddress(conf->second.Url),
                 conf->second.DB);
  redisClisForServices[service] = *cli;
  return *cli;
}

Result<std::shared_ptr<redis::Client>> ZERRAServer::connectRedis(const std::string& owner,
                                                                 const config::RedisSettings& c) {
  auto cli = redis::Client::New(
      {.addr = redisAddr(c.Url), .password = c.Password, .db = c.DB, .dial_timeout = c.DialTimeout});
  if (!cli) return Fail(cli.error());
  // A retry count of 0 or less still gives one attempt.
  const int attempts = std::max(c.MaxRetry, 1);
  Err last;
  for (int i = 0; i < attempts; ++i) {
    // Pauses lie between attempts, not after the last. With 3 attempts there are two pauses and
    // the warnings 1/3 and 2/3; the third failure is returned to the caller instead.
    if (i > 0) {
      log::R().Warnf("[%s] Redis connection attempt %d/%d failed: %v, retrying in %v...", owner, i, attempts,
                     last, c.RetryInterval);
      clock_.SleepFor(c.RetryInterval);
    }
    last = (*cli)->Ping(c.DialTimeout);
    if (!last) {
      // Started only for a client that has answered once, so a failed connection leaves no task
      // behind.
      startRedisHealthCheck(owner, *cli, c);
      return *cli;
    }
  }
  return Fail(last);
}

void ZERRAServer::startRedisHealthCheck(const std::string& owner, std::shared_ptr<redis::Client> cli,
                                        const config::RedisSettings& c) {
  if (c.HealthCheckInterval <= Duration::zero()) {
    log::R().Infof("[%s] Redis health check disabled by redis.health_check_interval", owner);
    return;
  }
  // Interval and timeout are copied because the task outlives the caller's settings reference.
  StartTask([this, owner, cli = std::move(cli), interval = c.HealthCheckInterval,
             timeout = c.DialTimeout](std::stop_token stop) {
    // The pause comes first, so the first ping is one interval after connecting. The loop ends
    // when the sleep reports that it was stopped; a failed ping is logged and the loop carries on.
    while (clock_.SleepFor(interval, stop))
      if (Err e = cli->Ping(timeout)) log::R().Warnf("[%s] Redis health check failed: %v", owner, e);
  });
}

}  // namespace zerra::server
