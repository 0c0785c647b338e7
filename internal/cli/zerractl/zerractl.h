// zerractl, the direct command line of the management API: the root command with
// its hooks and the command families built on the shared App.
//
//   int main(int argc, char** argv) { return zerra::zerractl::Execute(argc, argv); }
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "internal/cli/zerractl/app.h"
#include "modules/cmdline/command.h"

namespace zerra::zerractl {

// Runs the program on its arguments; a failure prints "error: <text>" on the error
// stream. Returns the exit status.
int Execute(int argc, char** argv);

// The command tree over `app` (a new one when none); fields still empty get their
// defaults: the standard streams, the terminal's password reader, the endpoint from
// "ZERRACTL_ENDPOINT", the default token file, 30 s.
std::unique_ptr<cmdline::Command> NewRootCommand(std::shared_ptr<App> app = nullptr);

std::unique_ptr<cmdline::Command> newAuthCommand(const std::shared_ptr<App>& app);
std::unique_ptr<cmdline::Command> newInfoCommand(const std::shared_ptr<App>& app);

// ---- service commands ----

// The scope a service command addresses; never sent as such.
enum serviceScope { scopeNetwork = 0, scopeGroup = 1, scopeNode = 2 };

std::unique_ptr<cmdline::Command> newServiceCommand(const std::shared_ptr<App>& app);
// "start", "stop" or "reload" on a network, a node group or a list of nodes.
std::unique_ptr<cmdline::Command> newServiceLifecycleCommand(const std::shared_ptr<App>& app,
                                                             const std::string& action);
// "Start", "Stop", "Reload"; any other word unchanged.
std::string serviceActionLabel(const std::string& action);
// Sends `req` to the lifecycle operation of the action and scope; the reply is dropped.
Err callLifecycle(const CallOptions& ctx, const ManagementClient& client, const std::string& action,
                  serviceScope scope, const pb::Ops_GeneralReq& req);

// ---- configuration-operation commands ----

std::unique_ptr<cmdline::Command> newConfigOpCommand(const std::shared_ptr<App>& app);
std::unique_ptr<cmdline::Command> newConfigOpNodeCommand(const std::shared_ptr<App>& app,
                                                         const std::string& action);
std::unique_ptr<cmdline::Command> newConfigOpGroupCommand(const std::shared_ptr<App>& app,
                                                          const std::string& action);
// The usage line and short help of an action word; any other word unchanged.
std::string configOpUse(const std::string& action);
std::string configOpShort(const std::string& action, const std::string& scope);
// The flags an action takes: `param` into `list`, `op-id` into `list` or `opID`.
void addConfigOpActionFlags(cmdline::Command& cmd, const std::string& action, std::string& opID,
                            std::vector<std::string>& list);
// The first failure of the action's flags.
Err validateConfigOp(const std::string& action, const std::string& service, const std::string& opID,
                     const std::vector<std::string>& list);

// ---- enrollment commands ----

std::unique_ptr<cmdline::Command> newEnrollmentCommand(const std::shared_ptr<App>& app);
// A Node.Type value name without its "TYPE_" prefix, in any letter case.
Result<pb::Node_Type> nodeTypeOfName(const std::string& name);

// ---- login steps ----

// The device record sent with a login; `host_name` empty gives the name "zerractl".
pb::Device_Info cliDeviceInfo(std::string_view host_name);
pb::Device_Info cliDeviceInfo();  // with this machine's host name

// "totp", "email" or "sms", trimmed, in any case; anything else: none.
std::optional<pb::Auth_MfaMethod> parseMFAMethod(std::string_view text);
// The method the flag names (it must be offered), else the one pickMfaMethod picks.
Result<pb::Auth_MfaMethod> chooseMfaMethod(
    const std::string& text, const google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo>& offered);
// TOTP, then e-mail, then SMS when offered; else the first entry's method.
pb::Auth_MfaMethod pickMfaMethod(const google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo>& offered);

// Finishes a login result into its token pair, asking for the MFA code on the
// app's streams when the flags gave none. Calls made after a typed code get a
// fresh deadline in `ctx`.
Result<pb::Auth_TokenSet> completeLogin(const App& app, CallOptions& ctx, const ManagementClient& client,
                                        const pb::Auth_LoginResult& result, const std::string& mfaCode,
                                        const std::string& mfaMethod);

}  // namespace zerra::zerractl
