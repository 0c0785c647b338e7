// zerrac: the controller daemon. It takes no arguments: every setting comes from
// zerra.conf, and three environment variables place what a packaged install keeps
// under /var and /usr: ZERRA_LOG_DIR (the logs go to its "controller" folder),
// ZERRA_WEB_ROOT and ZERRA_PLUGIN_DIR.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/malloc_arenas.h"
#include "base/queue.h"
#include "base/signals.h"
#include "base/worker_pool.h"
#include "common/error_handler.h"
#include "common/grpc_settings.h"
#include "common/systemd.h"
#include "controller/api/grpc/controller_server.h"
#include "controller/api/grpc/descriptor_budget.h"
#include "controller/api/grpc/manager.h"
#include "controller/config/config.h"
#include "controller/server/server.h"
#include "modules/log/log.h"

namespace {

namespace config = zerra::controller::config;
namespace log = zerra::log;
using zerra::common::NotifySystemd;

constexpr int kExitFailed = 1;      // the server or one of its gRPC servers failed
constexpr int kExitBadSetup = 2;    // configuration or logs
constexpr size_t kSignalRoom = 10;  // entries of the signal queue; a full queue drops

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string logDir() {
  return log::BuiltinDir() + "/controller";
}

// Ends the process at once: the servers' threads are still serving, and their
// destructors would wait for them. Log lines are written unbuffered.
[[noreturn]] void end(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void setupFailed(const char* what, const zerra::Err& err) {
  std::fprintf(stderr, "zerrac: %s: %s\n", what, err.Message().c_str());
  end(kExitBadSetup);
}

}  // namespace

int main() {
  // Before any thread allocates, so every thread shares the bounded arenas.
  const int mallocArenas = zerra::BoundMallocArenas();
  zerra::common::SkipLockOrderChecksInRelease();
  // A write past the file-size limit fails with its error (logs, minute files, the
  // configuration) instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  // Before anything starts a thread, so no thread but the signal thread takes them.
  zerra::signals::Block({SIGINT, SIGTERM});
  zerra::BoundedQueue<int> signalQueue(kSignalRoom);
  auto subscription =
      zerra::signals::Subscribe({SIGINT, SIGTERM}, [&](int sig) { (void)signalQueue.TrySend(sig); });

  // Started after the signals are blocked: it must not take them.
  zerra::MallocTrimmer trimmer;

  auto conf = config::Init();
  if (!conf) setupFailed("cannot load the configuration", conf.error());
  const std::string dir = logDir();
  if (zerra::Err e = log::Init(zerra::server::LoggerConfigOf((*conf)->Log, dir, (*conf)->Log.Prefix)))
    setupFailed("cannot set up the logs", e);

  log::R().Infof("Welcome to ZERRA Controller, read the full log at: %s", dir);
  // One descriptor per connected node: take all the system allows, and share it out
  // so that no listener can take the descriptors the rest of the process needs.
  const uint64_t openFiles = zerra::RaiseOpenFileLimit();
  log::R().Infof("open-file limit: %d", openFiles);
  if (mallocArenas > 0) log::R().Infof("malloc arenas: at most %d", mallocArenas);
  const auto budget = zerra::grpcapi::ComputeDescriptorBudget(openFiles, **conf);
  log::R().Infof("%s", zerra::grpcapi::DescribeDescriptorBudget(budget));
  auto served = std::make_shared<config::Conf>(**conf);  // the servers honour the budget's caps
  zerra::grpcapi::ApplyDescriptorBudget(budget, *served);
  zerra::common::InitErrorHandler();
  (void)NotifySystemd("Starting ZERRA Controller...", zerra::common::SystemdStateStarting);

  zerra::server::Options options;
  options.PluginDir = envOr("ZERRA_PLUGIN_DIR", options.PluginDir);
  // The plug-ins' logs go beside zerrac's, below ZERRA_LOG_DIR too.
  options.PluginLogDir = dir;
  options.MaxConfigOpsBytes = static_cast<size_t>((*conf)->ServiceNode.MaxConfigOpsBytes);
  options.MaxUserGroupNamesPerCall = static_cast<size_t>((*conf)->IAM.MaxUserGroupNames);
  auto srv = zerra::server::Init(*conf, options);
  if (!srv) {
    log::R().Errorf("Failed to start ZERRA Server, err = %s", srv.error());
    end(kExitFailed);
  }

  zerra::WorkerPool callPool(zerra::grpcapi::ManagerPoolOptions());
  std::atomic<bool> serverFailed = false;
  auto failed = [&](const char* line, const zerra::Err& err) {
    log::R().Errorf(line, err);
    serverFailed = true;
    (void)signalQueue.TrySend(SIGTERM);
  };
  std::jthread controllerTask([&] {
    if (zerra::Err e = zerra::grpcapi::StartController(*served, *srv))
      failed("Failed to start ZERRA controller grpc server, err = %s", e);
  });
  std::jthread managerTask([&] {
    const zerra::grpcapi::ManagerOptions managerOptions{
        .pool = &callPool, .webRoot = envOr("ZERRA_WEB_ROOT", std::string(zerra::restful::kDefaultWebRoot))};
    if (zerra::Err e = zerra::grpcapi::StartManager(served, *srv, managerOptions))
      failed("Failed to start ZERRA manager grpc server, err = %s", e);
  });

  (void)NotifySystemd("ZERRA Controller ready", zerra::common::SystemdStateReady);
  const int sig = signalQueue.Receive().value_or(SIGTERM);
  const bool startedByFailure = serverFailed.load();
  log::R().Infof("Received signal %s, cleaning up and exiting...", zerra::signals::Name(sig));
  (void)NotifySystemd("Shutting down...", zerra::common::SystemdStateStopping);
  (*srv)->Finish();
  end(startedByFailure ? kExitFailed : 0);
}
