// zerracli's spine: start-up (configuration, token file, the controller's
// information, the plug-ins' commands, the command tree), the management
// connections with the token interceptor, and Execute, which hands main the exit
// status: 0, 1 after a failed command, 2 when start-up cannot read its files.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/err.h"
#include "controller/cli/config/config.h"
#include "controller/proto/management/client.h"
#include "modules/cmdline/command.h"
#include "service-api/controller/cli.h"

namespace zerra::cli::cmd {

namespace pb = ::zerra_management;

// Process-wide state, set once by start-up.
extern config::File conf;
extern std::string grpcServer;
// Service name -> the commands its plug-in gave (empty when the plug-in was not usable).
extern std::map<std::string, std::vector<capi::Command>> services;

// A client on a new plaintext connection to grpcServer, with the token interceptor.
// Connections stay open until CloseConnections.
Result<management::ManagementClient> grpcCallInit();
// The same without the interceptor (logins).
Result<management::ManagementClient> authGRPCCallInit();
// Closes every connection made so far (Execute does at its end).
void CloseConnections();

// Now plus grpc.cli.rpc_timeout: the deadline of the calls that must not wait
// for ever on a controller that accepts and never answers.
std::chrono::system_clock::time_point RpcDeadline();

// Adds "authorization" with the cached access token (bare, also when empty).
void attachToken(management::CallOptions& options);
// The code of the error record a call error carries ("" for no error).
std::string grpcErrCode(const Err& err);

// The token interceptor: attaches the cached token, refreshes an expired or
// invalid one once and retries, and turns a demand for MFA or a failed refresh
// into an instruction to log in.
class TokenCaller final : public management::UnaryCaller, public std::enable_shared_from_this<TokenCaller> {
 public:
  explicit TokenCaller(std::shared_ptr<management::UnaryCaller> inner) : inner_(std::move(inner)) {}
  Err Call(std::string_view full_method, const google::protobuf::Message& request,
           google::protobuf::Message& reply, const management::CallOptions& options) override;

 private:
  std::shared_ptr<management::UnaryCaller> inner_;
};

enum class Refresh {
  kRenewed,      // new pair cached and written
  kFailed,       // refused, impossible, or not written: the pair is to be cleared
  kUnreachable,  // no answer from the controller: keep the pair
};
// Renews the cached pair with AuthRefreshToken through `caller` (the interceptor,
// so the old token goes along), with the deadline grpc.cli.rpc_timeout.
Refresh refreshCachedToken(management::UnaryCaller& caller);

// $ZERRA_PLUGIN_DIR, else "/usr/local/zerra/controller/services".
std::string PluginDir();
// The operation callback a service's plug-in commands get.
using OpCallbackFor = std::function<capi::ServiceOpsCallback(const std::string& service)>;
// Loads the plug-ins in `dir` of the services `info` reports and collects their
// commands; warnings go to `warn`. A missing folder gives no services; one that
// cannot be listed is an error.
Result<std::map<std::string, std::vector<capi::Command>>> LoadServicePlugins(
    const std::string& dir, const pb::ControllerInfo& info, std::ostream& warn,
    const OpCallbackFor& callback_for);

// What a build adds to the tree beside the enroll commands (a test build's probes).
using Mount = std::function<void(cmdline::Command& root)>;

// Marks the run failed where the failure cannot reach the command line's framework
// (an operation callback answers its plug-in without error): Execute then ends with 1.
void markRunFailed();
bool runFailed();

// Start-up, then the command on `argc`/`argv`; returns the exit status.
int Execute(int argc, char** argv, const Mount& extra = {});

}  // namespace zerra::cli::cmd
