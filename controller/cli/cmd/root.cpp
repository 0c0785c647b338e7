/*
 * Runs zerracli from start to exit status and holds what its commands share: the configuration,
 * the server address, the plugin commands and the open channels. Execute builds the root command,
 * reads the configuration, asks the controller for its info, loads the plugins of the services
 * named there, mounts the command families and runs the command line. Clients from grpcCallInit
 * send calls through TokenCaller, which adds the access token and, when it is refused as expired
 * or invalid, refreshes the tokens and tries once more. The configuration must be read before a
 * client is made, and connections are dropped last.
 */
#include "controller/cli/cmd/root.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/printf.h"
#include "base/text.h"
#include "base/version.h"
#include "common/error_handler.h"
#include "common/grpc_error.h"
#include "controller/cli/cmd/enroll.h"
#include "controller/cli/cmd/login.h"
#include "controller/cli/cmd/network.h"
#include "controller/cli/cmd/nodes.h"
#include "controller/cli/cmd/services.h"
#include "controller/cli/cmd/users.h"
#include "service-api/controller/plugin.h"

namespace zerra::cli::cmd {

config::File conf;
std::string grpcServer;
std::map<std::string, std::vector<capi::Command>> services;

namespace {

constexpr char kVersionSkew[] =
    "warning: service %q plugin NewZERRAServiceController has an unexpected type (zerra-service-api version "
    "skew?)\n";
constexpr std::string_view kRefreshMethod = "/zerra_management.Management/AuthRefreshToken";

// Every connection made in this run; closed when Execute returns, so none
// outlives main.
std::vector<std::shared_ptr<grpc::Channel>>& Channels() {
  static std::vector<std::shared_ptr<grpc::Channel>> channels;
  return channels;
}

Result<std::shared_ptr<management::UnaryCaller>> NewChannelCaller() {
  // The RPC library accepts any other text and gives a channel whose calls fail.
  if (grpcServer.empty()) return Fail(Errorf("did not connect: %w", Err::New("no management address")));
  auto channel =
      management::NewPlaintextChannel(grpcServer, conf.Grpc.MaxRecvMsgSize, conf.Grpc.MaxSendMsgSize);
  if (!channel) return Fail(Errorf("did not connect: %w", Err::New("cannot create a channel")));
  Channels().push_back(channel);
  return std::make_shared<management::ChannelCaller>(channel);
}

// Whether a failed call carries the controller's error record, rather than a
// transport failure (unreachable, too slow) that says nothing about the tokens.
bool CarriesRecord(const Err& err) {
  auto call = err.As<common::CallError>();
  // An error that does not come from a call cannot be a transport failure, so it counts against
  // the tokens.
  if (!call) return true;
  const std::string text = call->status().error_message();  // a copy: returned by value
  const std::string_view msg = TrimSpace(text);
  if (!msg.starts_with('{')) return false;
  auto v = json::Parse(msg);
  return v && v->is_object() && (v->contains("code") || v->contains("chain") || v->contains("trace_id"));
}

void ClearTokens() {
  // The tokens in memory are emptied first, so the rest of this run has none even if the file
  // cannot be written.
  conf.SetToken("", "");
  if (Err e = conf.WriteToConf()) std::cout << Sprintf("failed to write to conf file: %v\n", e.Message());
}

}  // namespace

// Gives a point in time, not a duration, so it has to be computed right before the call it limits.
std::chrono::system_clock::time_point RpcDeadline() {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(conf.Grpc.RpcTimeout);
}

void attachToken(management::CallOptions& options) {
  // Appends without looking for an entry that is there already, so call it once per copy of the
  // options.
  options.metadata.emplace_back("authorization", conf.Token.AccessToken);
}

std::string grpcErrCode(const Err& err) {
  return err ? common::GRPCErrCode(err) : std::string();
}

Err TokenCaller::Call(std::string_view full_method, const google::protobuf::Message& request,
                      google::protobuf::Message& reply, const management::CallOptions& options) {
  // Works on a copy, leaving options without the token, so that the retry can attach the new one
  // instead of sending two.
  management::CallOptions first = options;
  attachToken(first);
  Err err = inner_->Call(full_method, request, reply, first);
  // The refresh call itself comes through here, as refreshCachedToken gets this caller. Returning
  // its error as it is keeps an expired token from starting a refresh inside a refresh without
  // end.
  if (!err || full_method.ends_with("/AuthRefreshToken")) return err;

  const std::string code = grpcErrCode(err);
  if (code == "shared.auth.mfa.needed")
    return Errorf("MFA verification required; run `zerracli user login` to complete MFA: %w", err);
  if (code != "shared.auth.access_token_expired" && code != "shared.auth.access_token_invalid") return err;

  switch (refreshCachedToken(*this)) {
    case Refresh::kRenewed: {
      management::CallOptions retry = options;
      attachToken(retry);
      // The failed attempt may have left fields in reply, and the retry should start from an empty
      // message.
      reply.Clear();
      // A second refusal is returned as it is, with no further refresh. The retry keeps the
      // deadline in options, so time already spent counts against it.
      return inner_->Call(full_method, request, reply, retry);
    }
    case Refresh::kFailed:
      ClearTokens();
      break;
    case Refresh::kUnreachable:
      // A controller restart must not log every user out.
      break;
  }
  return Errorf("session expired, please run `zerracli user login` again: %w", err);
}

Refresh refreshCachedToken(management::UnaryCaller& caller) {
  // Without a refresh token there is nothing to send, so this fails without a call.
  if (conf.Token.RefreshToken.empty()) return Refresh::kFailed;
  pb::Auth_Tokens req;
  req.set_access_token(conf.Token.AccessToken);
  req.set_refresh_token(conf.Token.RefreshToken);
  pb::Auth_Tokens reply;
  management::CallOptions options{.deadline = RpcDeadline(), .metadata = {}};
  if (Err e = caller.Call(kRefreshMethod, req, reply, options))
    return CarriesRecord(e) ? Refresh::kFailed : Refresh::kUnreachable;
  // WriteToConf takes no arguments and saves what conf holds, so the new tokens must be set first.
  // If saving fails, the result is kFailed and TokenCaller clears them again.
  conf.SetToken(reply.access_token(), reply.refresh_token());
  return conf.WriteToConf() ? Refresh::kFailed : Refresh::kRenewed;
}

Result<management::ManagementClient> grpcCallInit() {
  auto cc = NewChannelCaller();
  if (!cc) return Fail(cc.error());
  return management::NewManagementClient(std::make_shared<TokenCaller>(std::move(*cc)));
}

// No TokenCaller is put around the channel, so calls made with this client get no stored token
// attached and are not retried after a refresh.
Result<management::ManagementClient> authGRPCCallInit() {
  auto cc = NewChannelCaller();
  if (!cc) return Fail(cc.error());
  return management::NewManagementClient(std::move(*cc));
}

void CloseConnections() {
  Channels().clear();
}

std::string PluginDir() {
  const char* d = std::getenv("ZERRA_PLUGIN_DIR");
  return d && *d ? d : "/usr/local/zerra/controller/services";
}

namespace {

// The entries of `dir`, sorted by name; a missing folder has none.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return Fail(Err::New(OsErrorText("open", dir, errno)));
  }
  // readdir returns null both at the end and on an error; errno, cleared here, tells them apart
  // afterwards.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err) return Fail(Err::New(OsErrorText("read", dir, err)));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<capi::Command> PluginCommands(const std::string& dir, const std::string& entry,
                                          const std::string& service, std::ostream& warn,
                                          const capi::ServiceOpsCallback& callback) {
  // One bad plugin must not stop the others, so the failure becomes a warning and an empty command
  // list.
  auto failed = [&](const Err& e) {
    warn << Sprintf("warning: failed to load CLI commands for service %q from %s: %v\n", service, entry,
                    e.Message());
    return std::vector<capi::Command>();
  };
  auto plugin = capi::OpenServicePlugin(Sprintf("%s/%s", dir, entry));
  if (!plugin) {
    if (plugin.error().Is(capi::ErrConstructorNotFound)) {
      warn << Sprintf("warning: service %q plugin is missing the NewZERRAServiceController symbol: %v\n",
                      service, plugin.error().Message());
      return {};
    }
    if (plugin.error().Is(capi::ErrBoundaryMismatch)) {
      warn << Sprintf(kVersionSkew, service);
      return {};
    }
    return failed(plugin.error());
  }
  auto commands = plugin->CLICommands(callback);
  return commands ? std::move(*commands) : failed(commands.error());
}

}  // namespace

Result<std::map<std::string, std::vector<capi::Command>>> LoadServicePlugins(
    const std::string& dir, const pb::ControllerInfo& info, std::ostream& warn,
    const OpCallbackFor& callback_for) {
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  std::map<std::string, std::vector<capi::Command>> loaded;
  for (const std::string& entry : *entries) {
    if (entry.size() < 3 || !entry.ends_with(".so")) continue;
    const std::string service = entry.substr(0, entry.size() - 3);
    // A file whose service the controller does not name is skipped without being opened: dns.so is
    // loaded when service_versions has dns.
    if (!info.service_versions().contains(service)) continue;
    loaded[service] = PluginCommands(dir, entry, service, warn, callback_for(service));
  }
  return loaded;
}

namespace {

bool runFailedMark = false;

std::unique_ptr<cmdline::Command> NewRoot() {
  auto root = std::make_unique<cmdline::Command>("zerracli",
                                                 "ZERRA Admin Commands operate ZERRA network and services");
  root->long_help =
      "Command zerracli is used to check and operate ZERRA cluster.Detailed instructions will be added "
      "later.\n"
      "\n"
      "The login's tokens are kept in /var/run/zerrac.token; set ZERRACLI_TOKEN_FILE to keep them in\n"
      "another file (a user without root must). zerra.conf is read from ./config, then\n"
      "/etc/zerra/controller/config.";
  root->version = std::string(ProgramVersion);
  root->persistent_pre_run = loginGate;
  return root;
}

// Steps 4 to 9; false when the process is to end with status 2.
bool MountServicePlugins(cmdline::Command& root) {
  auto file = config::GetConfig();
  if (!file) {
    std::cerr << Sprintf("fatal error config file: %v\n", file.error().Message());
    return false;
  }
  // Both globals are needed by the call below: the channel takes its address from grpcServer and
  // its size limits from conf.
  conf = std::move(*file);
  grpcServer = conf.ManagementUrl;

  auto client = grpcCallInit();
  // Not fatal: the run goes on with the commands mounted so far, so help still works when no
  // client can be made.
  if (!client) {
    std::cout << "grpc Call failed with error: " << client.error().Message() << "\n";
    return true;
  }
  // A controller that accepts the connection but never answers must not hang
  // every run, --help and --version included.
  auto info = client->GetInfo({.deadline = RpcDeadline(), .metadata = {}}, pb::Empty());
  if (!info) {
    std::cout << "Failed to get info: " << info.error().Message() << "\n";
    return true;
  }

  auto loaded = LoadServicePlugins(PluginDir(), *info, std::cerr, getApplyCLIOpsCommandFunc);
  // A folder that exists but cannot be read ends the process with status 2, unlike a single plugin
  // that fails.
  if (!loaded) {
    std::cerr << Sprintf("fatal error service dir: %v\n", loaded.error().Message());
    return false;
  }
  services = std::move(*loaded);
  // The command families mount here, in this order: info, network (with the
  // login flags), node, link, user, usergroup, stats, service.
  addBasicCommand(root);
  addNetworkCmd(root);
  addNodeCmd(root);
  addLinkCmd(root);
  addUserCommand(root);
  addGroupCommand(root);
  addStatsCommand(root);
  addServiceCommand(root);
  return true;
}

}  // namespace

void markRunFailed() {
  runFailedMark = true;
}

bool runFailed() {
  return runFailedMark;
}

int Execute(int argc, char** argv, const Mount& extra) {
  auto root = NewRoot();
  // The enroll commands mount here.
  MountEnroll(*root);
  if (extra) extra(*root);
  common::InitErrorHandler();

  int status = 2;
  if (MountServicePlugins(*root)) status = root->Execute(argc, argv).status;
  // A failure marked during the run turns success into 1 but leaves another nonzero status as it
  // is.
  if (status == 0 && runFailedMark) status = 1;
  std::cout.flush();
  // The command tree goes first, then the plugins' commands, and the connections last, so that
  // nothing released here loses its channel beforehand.
  root.reset();
  services.clear();
  CloseConnections();
  return status;
}

}  // namespace zerra::cli::cmd
