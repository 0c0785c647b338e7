/*
 * Builds the controller's server object, brings it up step by step, and takes it down again. Init
 * constructs the server, connects the databases, loads the stored state and then the plug-ins, and
 * starts the periodic checkers last. Named locks go through the process's locker module, and a
 * guard object gives each one back when it leaves scope. Shutdown has two parts: Finish stops the
 * plug-ins and must be called while the server is alive, and the destructor then ends the timers,
 * pool and threads.
 */
#include "controller/server/server.h"

#include <condition_variable>
#include <exception>

#include "base/printf.h"
#include "base/redact.h"
#include "base/version.h"
#include "common/error_handler.h"
#include "controller/server/caller_cache.h"
#include "controller/server/plugin_call.h"
#include "modules/locker/locker.h"
#include "modules/log/log.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

locker::LockOption lockOption(std::string_view key, Duration holding, Duration waiting) {
  locker::LockOption opt;
  opt.WithIdentifier(std::string(key));
  opt.WithHoldingTime(holding);
  opt.WithWaitingTime(waiting);
  return opt;
}

// The fields not named here, Organization and Token, keep their defaults; only the time-series
// form fills them.
DBConf docConf(const config::DocDB& c) {
  return {.DBType = c.Provider,
          .DBName = c.ZerraDB,
          .Url = c.Url,
          .Username = c.Username,
          .Password = c.Password};
}

DBConf tsConf(const config::TSDB& c) {
  return {.DBType = c.Provider,
          .DBName = c.ZerraDB,
          .Url = c.Url,
          .Username = c.Username,
          .Password = c.Password,
          .Organization = c.Organization,
          .Token = c.Token};
}

}  // namespace

LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    // The lock held so far must go first: once name_ and key_ are overwritten, nothing could
    // release it any more.
    Unlock();
    server_ = std::exchange(o.server_, nullptr);
    name_ = std::move(o.name_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void LockGuard::Unlock() {
  // Clearing server_ before the call makes release happen once: an explicit Unlock followed by the
  // destructor, or the destructor of a moved-from guard, finds null and does nothing.
  if (ZERRAServer* s = std::exchange(server_, nullptr)) s->Unlock(name_, key_);
}

// Members initialize in the order the class declares them, and this list relies on it: Conf is
// read for the lock times, and options_ must exist before clock_, which the caller cache and
// timers take. `conf` must not be null.
ZERRAServer::ZERRAServer(std::shared_ptr<const config::Conf> conf, Options options)
    : Conf(std::move(conf)),
      lockWaitingTime(Conf->Lock.WaitingTime),
      lockHoldingTime(Conf->Lock.HoldingTime),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::Real()),
      callerCache_(
          std::make_shared<CallerCache>(clock_, options_.CallerCacheTTL, options_.CallerCacheCapacity)),
      taskPool_(std::make_unique<WorkerPool>(
          WorkerPool::Options{
              .min_threads = options_.TaskPoolSize, .max_threads = options_.TaskPoolSize, .name = "zerra-tasks"})),
      timers_(std::make_unique<common::TimerQueue>(clock_)) {}

ZERRAServer::~ZERRAServer() {
  // Timers and pool stop before the pending requests are closed, and the server's own threads go
  // last. All of it happens in the body, while the members those threads use still exist.
  timers_->Stop();
  taskPool_->Stop();
  closePendingRequests();
  // The threads are moved out under the mutex but joined without it; joining while holding
  // tasksMu_ would deadlock with a task that is just calling StartTask.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard g(tasksMu_);
    tasks.swap(tasks_);
  }
  // Asking every thread to stop before joining the first lets them wind down together instead of
  // one after another.
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

void ZERRAServer::StartTask(std::function<void(std::stop_token)> task) {
  std::lock_guard g(tasksMu_);
  // The jthread hands its own stop token to `task`, which must watch it, or the destructor's join
  // never returns.
  tasks_.emplace_back(std::move(task));
}

void ZERRAServer::StartTicker(Duration period, std::function<void()> pass) {
  // Read on the caller's thread, so a slow thread start does not shift the ticks.
  const Duration start = clock().Monotonic();
  StartTask([this, period, start, pass = std::move(pass)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    Duration next = start;
    for (;;) {
      // Counted from the previous tick, not from the time now: with start 100 s and period 10 s
      // the deadlines are 110, 120, 130, however long a pass takes.
      next += period;
      std::unique_lock lk(mu);
      // The predicate is never true, so only the deadline or a stop request ends the wait.
      clock().WaitUntil(
          cv, lk, next, [] { return false; }, stop);
      if (stop.stop_requested()) return;
      lk.unlock();
      pass();
    }
  });
}

Result<std::string> ZERRAServer::Lock(std::string_view name) {
  // Each acquisition gets a fresh key as holder identifier; the same key must come back to Unlock.
  std::string key = uuid::ToString(uuid::New());
  if (Err e = locker::Lock(name, lockOption(key, lockHoldingTime, lockWaitingTime)))
    return Fail(common::NewError("shared.system.internal", errors::WithReason(e.Message())));
  return key;
}

std::optional<LockGuard> ZERRAServer::TryScopedLock(std::string_view name) {
  // Only the in-process table takes a name without waiting, and it keeps no holder
  // identifier: no key is drawn (a random draw is a system call, once per heartbeat).
  if (locker::TryLock(name, lockOption({}, lockHoldingTime, lockWaitingTime))) return std::nullopt;
  // The empty key matches the empty identifier given to TryLock above.
  return LockGuard(this, std::string(name), std::string());
}

void ZERRAServer::Unlock(std::string_view name, std::string_view key) {
  if (Err e = locker::Unlock(name, lockOption(key, lockHoldingTime, lockWaitingTime)))
    log::R().Warnf("Lock unlock warning key=%s, info=%s", key, e.Message());
}

Result<LockGuard> ZERRAServer::ScopedLock(std::string_view name) {
  auto key = Lock(name);
  if (!key) return Fail(key.error());
  return LockGuard(this, std::string(name), std::move(*key));
}

void ZERRAServer::Finish() {
  const Duration limit = options_.PluginStopTimeout;
  for (const auto& [name, service] : ServiceMap.Items()) {
    // The lambdas below copy this pointer, so a call left running past the limit still has a live
    // controller.
    const std::shared_ptr<capi::ZERRAServiceController> controller = service->Controller;
    if (!controller) continue;
    // A plug-in that never returns from Stop or Finish must not keep the process from ending.
    if (Err e = callPluginWithin(clock(), limit, [controller] { return controller->Stop(); })) {
      log::R().Warnf("service %s failed to stop", name);
      log::R().Debugf("service %s stop error: %v", name, e);
      continue;
    }
    // Stop and Finish each get the full limit, one plug-in after another: with 30 s, three
    // plug-ins can take up to about 180 s.
    if (Err e = callPluginWithin(clock(), limit, [controller] {
          controller->Finish();
          return Err{};
        }))
      log::R().Warnf("service %s failed to finish: %v", name, e);
  }
}

Err ZERRAServer::initDB(const DBConf& docConf, const DBConf& tsConf) {
  if (Err e = docdb::InitFromDBConf(docConf)) return Errorf("cannot init docdb config due to: %w", e);
  auto doc = docdb::InitDatabase(docConf.DBName, false);
  if (!doc) return Errorf("cannot connect to docdb due to: %w", doc.error());
  // Handler and configuration are set only once the database opened. A later time-series failure
  // leaves the document database set; Init then drops the whole server.
  docdbHandler = std::move(*doc);
  docdbConfig = docConf;
  if (Err e = tsdb::InitFromDBConf(tsConf)) return Errorf("cannot init tsdb config due to: %w", e);
  auto ts = tsdb::InitDatabase(tsConf.DBName, false);
  if (!ts) return Errorf("cannot connect to tsdb due to: %w", ts.error());
  tsdbHandler = std::move(*ts);
  tsdbConfig = tsConf;
  return {};
}

Result<std::shared_ptr<ZERRAServer>> Init(std::shared_ptr<const config::Conf> conf, Options options) {
  auto srv = std::make_shared<ZERRAServer>(std::move(conf), std::move(options));
  ZERRAServer& s = *srv;
  // `conf` and `options` were moved from above, so the steps below read them through the server.
  const config::Conf& c = *s.Conf;

  auto machine = common::GetMachineID(s.options().MachineIDSources);
  if (!machine) return Fail(machine.error());
  s.machineID = std::move(*machine);

  auto version = commonapi::InitVersion(ProgramVersion);
  if (!version) {
    log::R().Errorf("fail to init version due to: %v", version.error());
    return Fail(version.error());
  }
  s.Version = std::move(*version);

  // Lock, TryScopedLock and Unlock all use this module, so it is set up before the loading steps.
  if (Err e = locker::Init("standalone", nullptr, s.clock())) {
    log::R().Errorf("fail to init locker due to: %v", e);
    return Fail(e);
  }

  log::R().Info("Initializing database...");
  const DBConf doc = docConf(c.DefaultDBs.DocDB), ts = tsConf(c.DefaultDBs.TSDB);
  if (Err e = s.initDB(doc, ts)) {
    log::R().Errorf("initialize database failed due to: %v", e);
    return Fail(e);
  }
  log::R().Infof("\tDocDB Connected to %s", RedactAddress(doc.Url));
  log::R().Infof("\tTSDB Connected to %s", RedactAddress(ts.Url));
  log::R().Info("database initialized");

  if (Err e = s.loadIAM()) {
    log::R().Errorf("fail to load iam due to: %v", e);
    return Fail(e);
  }
  if (Err e = s.loadData()) {
    log::R().Errorf("fail to load data due to: %v", e);
    return Fail(e);
  }
  if (Err e = s.loadNetworkTopology()) {
    log::R().Errorf("fail to init network topology due to: %v", e);
    return Fail(e);
  }
  log::R().Info("Initialize network topology successfully");

  // The result of loadServices is dropped: a plug-in that cannot be loaded does not end start-up.
  if (s.options().ServiceLoader)
    s.options().ServiceLoader(s);
  else
    (void)s.loadServices();

  // From here on plug-ins run and hold API objects bound to the server: a failure
  // stops them before the server goes away.
  if (Err e = s.initIAMEnv()) {
    s.Finish();
    return Fail(e);
  }
  log::R().Info("Initialize IAM successfully");

  // Started after the last step that can fail, so a failed Init never leaves a checker running.
  s.startServiceConfiguringChecker();
  s.startEnrollmentExpiryChecker();
  return srv;
}

log::LoggerConfig LoggerConfigOf(const config::Log& conf, const std::string& dir, const std::string& prefix) {
  // With dir "/var/log/zerra", prefix "dns" and file name "run.log" this gives
  // "/var/log/zerra/dns_run.log"; the prefix keeps loggers that share a directory apart.
  const auto file = [&](const config::LogConfig& c) { return Sprintf("%s/%s_%s", dir, prefix, c.FileName); };
  log::LoggerConfig c;
  c.LogPrefix = prefix;
  c.Aconf.LogFile = file(conf.ALog);
  c.Aconf.LogLevel = conf.ALog.Level;
  c.Pconf.LogFile = file(conf.PLog);
  c.Pconf.LogLevel = conf.PLog.Level;
  c.Econf.LogFile = file(conf.ELog);
  c.Econf.LogLevel = conf.ELog.Level;
  c.Rconf.LogFile = file(conf.RLog);
  // One configured level serves both the file and the standard output of this log.
  c.Rconf.FileLogLevel = conf.RLog.Level;
  c.Rconf.StdLogLevel = conf.RLog.Level;
  c.MaxRotateFileNum = conf.Rotate.FileNum;
  // A configured 100 becomes 104857600 bytes.
  c.MaxLogFileSize = conf.Rotate.FileSize << 20;  // MiB
  c.StructuredEnable = false;
  return c;
}

}  // namespace zerra::server
