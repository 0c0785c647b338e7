/*
 * Settles the address a run connects to, trying the named endpoint, then the saved one, then the
 * local controller's. resolveEndpoint works on the caller's string in place and returns at the
 * first source that yields an address, so the configuration is read only when the others give
 * none. Errors in that configuration are returned, while trouble with the saved endpoint or the
 * token file only moves the search on. endpointWasSpecified answers a separate question and
 * changes nothing.
 */
#include "internal/cli/zerractl/resolve.h"

#include <cstdlib>
#include <ostream>

#include "base/printf.h"
#include "base/text.h"
#include "internal/cli/endpoint/endpoint.h"
#include "internal/cli/zerractl/token_store.h"
#include "modules/cmdline/command.h"

namespace zerra::zerractl {
namespace {

constexpr const char* kEndpointFileVar = "ZERRACTL_ENDPOINT_FILE";
constexpr const char* kDefaultEndpointFile = "/var/run/zerra/zerractl.endpoint";
constexpr const char* kConfigFileVar = "ZERRACTL_CONFIG_FILE";
constexpr const char* kDefaultConfigFile = "/etc/zerra/controller/config/zerra.conf";

}  // namespace

Result<std::string> localControllerEndpoint() {
  const auto paths = endpoint::ConfigPaths(kConfigFileVar, {kDefaultConfigFile});
  auto grpc = endpoint::LookupYAMLString(paths, {"api", "grpc_m"});
  if (!grpc) return Fail(grpc.error());
  // A blank value counts as missing, so the mode decides.
  if (grpc->found && !TrimSpace(grpc->value).empty()) return endpoint::NormalizeLocal(grpc->value);
  auto mode = endpoint::LookupYAMLString(paths, {"mode"});
  if (!mode) return Fail(mode.error());
  // The match is exact after trimming: " dev " selects port 12766, while "Dev" falls through to
  // 52766.
  if (mode->found && TrimSpace(mode->value) == "dev") return std::string("127.0.0.1:12766");
  return std::string("127.0.0.1:52766");
}

Err resolveEndpoint(std::string& endpoint, const std::string& token_file, bool redoAuth, std::ostream* warn) {
  if (!TrimSpace(endpoint).empty()) {
    endpoint = endpoint::NormalizeLocal(endpoint);
    return Err();
  }
  if (!redoAuth) {
    // Another user's saved endpoint (root's is 0600) is as good as none.
    auto saved = endpoint::LoadSaved(endpoint::RuntimePath(kEndpointFileVar, kDefaultEndpointFile));
    if (!saved && warn)
      *warn << Sprintf("warning: saved endpoint ignored: %s\n", saved.error().Message()) << std::flush;
    const std::string candidate = saved ? endpoint::NormalizeLocal(*saved) : std::string();
    if (!candidate.empty()) {
      // An unreadable token file only means the saved endpoint is not used.
      auto tokens = TokenStore{token_file}.loadAll();
      if (tokens) {
        auto it = tokens->find(candidate);
        if (it != tokens->end() && !it->second.AccessToken.empty()) {
          endpoint = candidate;
          return Err();
        }
      }
    }
  }
  auto local = localControllerEndpoint();
  if (!local) return local.error();
  endpoint = *local;
  return Err();
}

bool endpointWasSpecified(cmdline::Command& cmd, const char* var) {
  // The flag is looked up at the root, so any subcommand can be passed in.
  const cmdline::Flag* flag = cmd.Root().PersistentFlags().Find("endpoint");
  if (flag && flag->Changed()) return true;
  const char* v = std::getenv(var);
  return v && *v;
}

}  // namespace zerra::zerractl
