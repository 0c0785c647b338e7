// zerracli's login gate: before any command's action, make sure a usable access
// token is cached, logging in with the login flags or at a prompt (password, then
// one MFA code when the account asks for one) and keeping the tokens it returns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "common/machine_id.h"
#include "controller/proto/management/client.h"
#include "modules/cmdline/command.h"
#include "modules/jwks/jwks.h"

namespace zerra::cli::cmd {

namespace pb = ::zerra_management;

// The root's persistent pre-run hook.
Err loginGate(cmdline::Command& cmd, const std::vector<std::string>& args);
// Registers the persistent flags --loginU and --loginP on the root.
void AddLoginFlags(cmdline::Command& root);

// Prompts for a user name and a password on standard output and logs in.
Err login();
// The password flow over a login connection: AuthFlowInit, AuthFlowVerify, then
// handleLoginResult.
Err loginInternal(const std::string& username, const std::string& password);
Err handleLoginResult(const management::ManagementClient& client, const pb::Auth_LoginResult& result);
// The one MFA step of a result that asks for it.
Err mfaLogin(const management::ManagementClient& client, const pb::Auth_LoginResult& result);
// TOTP, then e-mail, then SMS; else the first entry's method as it is; 0 for none.
pb::Auth_MfaMethod pickMfaMethod(const google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo>& methods);
// Caches the pair and writes the token file; a null set is a failure.
Err saveTokenSet(const pb::Auth_TokenSet* set);

// The device record sent with every login.
pb::Device_Info cliDeviceInfo();

// The cached access token's registered claims, read without checking the
// signature (absent when there is no token or it does not decode), and whether the
// token is usable: it carries `exp` and now is strictly before it.
std::pair<std::optional<jwks::RegisteredClaims>, bool> currentTokenClaims();

// Where cliDeviceInfo and currentTokenClaims look; tests point them elsewhere.
struct LoginSources {
  std::function<std::string()> hostname;  // empty: the system's host name
  common::MachineIDSources machine_id{};
  const Clock* clock = nullptr;  // null: the real clock
};
void SetLoginSources(LoginSources sources);

}  // namespace zerra::cli::cmd
