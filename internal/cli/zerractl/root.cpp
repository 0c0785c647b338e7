// The root command of zerractl, its hooks and the program's entry.
#include <cstdlib>
#include <iostream>

#include "base/printf.h"
#include "base/version.h"
#include "common/error_handler.h"
#include "internal/cli/endpoint/endpoint.h"
#include "internal/cli/zerractl/resolve.h"
#include "internal/cli/zerractl/zerractl.h"
#include "modules/cmdline/terminal.h"

namespace zerra::zerractl {
namespace {

// FillDefaults reads this variable for the default endpoint and SaveNamedEndpoint passes the same
// name on, so both agree on which setting counts as naming an endpoint.
constexpr const char* kEndpointVar = "ZERRACTL_ENDPOINT";
constexpr const char* kEndpointFileVar = "ZERRACTL_ENDPOINT_FILE";
constexpr const char* kDefaultEndpointFile = "/var/run/zerra/zerractl.endpoint";

// Only unset fields are filled, so streams, a password reader or an endpoint that the caller put
// into the App survive.
void FillDefaults(App& app) {
  if (!app.In) app.In = &std::cin;
  if (!app.Out) app.Out = &std::cout;
  if (!app.ErrOut) app.ErrOut = &std::cerr;
  if (!app.ReadPassword) app.ReadPassword = [](int fd) { return cmdline::ReadPassword(fd); };
  if (app.endpoint.empty()) {
    const char* v = std::getenv(kEndpointVar);
    // A variable that is set but empty counts as unset and leaves the endpoint empty.
    if (v && *v) app.endpoint = v;
  }
  if (app.tokenFile.empty()) app.tokenFile = DefaultTokenPath();
  // Zero means "not set" here. A zero given with --timeout is parsed later and does not pass
  // through this line.
  if (app.timeout == std::chrono::nanoseconds{0}) app.timeout = kDefaultTimeout;
}

// After a successful action: remember an endpoint the user named. The action has
// happened, so a failed save only warns.
void SaveNamedEndpoint(cmdline::Command& cmd, const App& app) {
  if (!endpointWasSpecified(cmd, kEndpointVar)) return;
  if (Err e = endpoint::Save(endpoint::RuntimePath(kEndpointFileVar, kDefaultEndpointFile), app.endpoint))
    *app.ErrOut << Sprintf("warning: endpoint not saved: %s\n", e.Message()) << std::flush;
}

}  // namespace

std::unique_ptr<cmdline::Command> NewRootCommand(std::shared_ptr<App> app) {
  if (!app) app = std::make_shared<App>();
  // Must run before the flags are registered below, because they take the current App values as
  // their defaults.
  FillDefaults(*app);

  auto root = std::make_unique<cmdline::Command>("zerractl", "ZERRA Controller gRPC CLI");
  root->long_help =
      "zerractl talks directly to the ZERRA Controller gRPC API.\n"
      "\n"
      "Controller operations go through the same authenticated gRPC entry point whether the\n"
      "endpoint is local or remote, and `zerractl rpc` exercises the full generated gRPC API\n"
      "with requests in the protocol-buffers JSON mapping.";
  root->version = std::string(ProgramVersion);
  // Execute prints the error itself with the "error: " prefix; without this the command library
  // could print it a second time.
  root->silence_errors = true;
  root->SetOut(*app->Out);
  root->SetErr(*app->ErrOut);

  // The flags write straight into the App through raw pointers, so it must live as long as the
  // command tree. The hooks below hold a shared_ptr that ensures this.
  root->PersistentFlags().Text(&app->endpoint, "endpoint", "ZERRA Controller gRPC endpoint", app->endpoint);
  root->PersistentFlags().Text(&app->tokenFile, "token-file", "token cache file", app->tokenFile);
  root->PersistentFlags().Duration(&app->timeout, "timeout", "gRPC call timeout", app->timeout);

  // The full command path is compared as text, so renaming the root, "auth" or "login" would
  // silently turn this argument false for the login command.
  root->persistent_pre_run = [app](cmdline::Command& cmd, const std::vector<std::string>&) {
    return app->resolveEndpoint(cmd.CommandPath() == "zerractl auth login");
  };
  root->persistent_post_run = [app](cmdline::Command& cmd, const std::vector<std::string>&) {
    SaveNamedEndpoint(cmd, *app);
    return Err();
  };

  root->AddCommand(newAuthCommand(app));
  root->AddCommand(newInfoCommand(app));
  root->AddCommand(newServiceCommand(app));
  root->AddCommand(newConfigOpCommand(app));
  root->AddCommand(newEnrollmentCommand(app));
  // Endpoint, timeout and token are passed as functions because flag parsing and the pre-run hook
  // come after this point; values copied here would be stale.
  root->AddCommand(grpccall::NewCommand({
      .Use = "rpc",
      .Short = "Call any ZERRA Controller gRPC operation with requests in the protocol-buffers JSON mapping",
      .ServiceName = "zerra_management.Management",
      .Endpoint = [app] { return app->endpoint; },
      .Timeout = [app] { return app->timeout; },
      .Token = [app] { return app->accessToken(); },
      .AuthByDefault = true,
      .DefaultJSON = "{}",
      .ExampleCallText = "",
  }));
  return root;
}

int Execute(int argc, char** argv) {
  common::InitErrorHandler();
  auto app = std::make_shared<App>();
  auto root = NewRootCommand(app);
  const cmdline::Outcome outcome = root->Execute(argc, argv);
  // An error gives exit status 1; otherwise the status reported by the command tree is returned.
  if (outcome.err) {
    *app->ErrOut << "error: " << outcome.err.Message() << '\n' << std::flush;
    return 1;
  }
  app->Out->flush();
  return outcome.status;
}

}  // namespace zerra::zerractl
