// The run record of zerractl and the call wrappers every command uses: one
// absolute deadline per command, the cached access token on every call, and one
// token refresh that repeats only the refused call.
//
//   return withControllerClient(cmd, app, true, [&](const CallOptions& ctx, const ManagementClient& c) {
//     auto user = c.AuthGetCurrentUser(ctx, pb::Empty());
//     if (!user) return user.error();
//     return printProto(cmd.Out(), *user);
//   });
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/err.h"
#include "controller/proto/management/client.h"
#include "internal/cli/grpccall/grpccall.h"
#include "internal/cli/zerractl/token_store.h"

namespace zerra::cmdline {
class Command;
}

namespace zerra::zerractl {

namespace pb = ::zerra_management;
using management::CallOptions;
using management::ManagementClient;

// Reads a password from the descriptor without echo.
using PasswordReader = std::function<Result<std::string>(int fd)>;

// A command's calls: `ctx` carries the deadline, the client the token.
using Body = std::function<Err(const CallOptions& ctx, const ManagementClient& client)>;

inline constexpr std::chrono::seconds kDefaultTimeout{30};

struct App {
  std::istream* In = nullptr;
  std::ostream* Out = nullptr;
  std::ostream* ErrOut = nullptr;  // errors and the password prompt
  PasswordReader ReadPassword;
  std::string endpoint;
  std::string tokenFile;
  std::chrono::nanoseconds timeout{0};

  TokenStore store() const { return TokenStore{tokenFile}; }

  // Fills `endpoint` with the endpoint of this run.
  zerra::Err resolveEndpoint(bool redoAuth);

  // The deadline `timeout` from now (30 s when not positive).
  CallOptions callContext() const;
  // The access token cached for the endpoint; "not logged in ..." when there is none.
  Result<std::string> accessToken() const;
  // A connection to the endpoint, with the cached token attached when `withAuth`.
  Result<grpccall::Conn> dial(bool withAuth) const;
  // Runs `body` once over a new connection.
  zerra::Err callOnce(const CallOptions& ctx, bool withAuth, const Body& body) const;
  // Runs `body` with the cached token. The first call refused for an expired or
  // invalid token refreshes the pair and is made once more; calls before it are
  // not repeated.
  zerra::Err runAuthed(const CallOptions& ctx, const Body& body) const;
  // Exchanges the cached pair for a new one and stores it.
  zerra::Err refreshTokens(const CallOptions& ctx) const;
};

// The call wrapper of the commands: one deadline, then runAuthed or callOnce.
Err withControllerClient(cmdline::Command& cmd, const App& app, bool withAuth, const Body& run);

// The message in the JSON mapping with two-blank indentation and a line feed;
// nothing is written when it cannot be marshalled.
Err printProto(std::ostream& out, const google::protobuf::Message& message);

}  // namespace zerra::zerractl
