// The enroll commands: node identities, enrollment tokens, bootstrap scripts,
// enrollment status and unbinding. Each tests its own flags before connecting
// and prints fixed key/value lines.
#include <cerrno>
#include <cstring>

#include "base/printf.h"
#include "base/text.h"
#include "controller/proto/management/enroll_print.h"
#include "internal/cli/zerractl/zerractl.h"

namespace zerra::zerractl {
namespace {

using cmdline::Command;
using Words = std::vector<std::string>;

// A command with no positional words whose body checks its flags, then runs
// through withControllerClient.
std::unique_ptr<Command> Leaf(std::string use, std::string short_help, const std::shared_ptr<App>& app,
                              bool withAuth, std::function<Err()> check,
                              std::function<Err(const CallOptions&, const ManagementClient&)> body) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_help));
  cmd->args = cmdline::Args::None();
  // check and body are moved into the command and run long after the builder has returned, so
  // whatever they capture must be owned, as the shared pointers below are.
  cmd->run = [app, withAuth, check = std::move(check), body = std::move(body)](Command& c, const Words&) {
    // Runs before a client is asked for, so a wrong flag is reported even without a login or a
    // reachable server.
    if (Err e = check()) return e;
    return withControllerClient(c, *app, withAuth, body);
  };
  return cmd;
}

// A flag left out and a flag given as "" look the same here, and both are refused. Pass the name
// without dashes: "node-id" yields "--node-id is required".
Err Required(const std::string& value, const char* flag) {
  return value.empty() ? Errorf("--%s is required", flag) : Err();
}

Err Write(std::ostream& out, std::string_view text) {
  // The flush belongs to the test: a buffered write can seem to succeed and fail only when the
  // data reaches the device. errno is read straight afterwards, before another call can change it.
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size())).flush())
    return Errorf("write output: %s", std::strerror(errno));
  return Err();
}

// A failed call returns its error before anything is written, so standard output stays empty. The
// formatter is a plain function, one for each reply type.
template <class Reply>
Err Print(std::ostream& out, const Result<Reply>& reply, std::string (*text)(const Reply&)) {
  if (!reply) return reply.error();
  return Write(out, text(*reply));
}

std::unique_ptr<Command> NewCreateNode(const std::shared_ptr<App>& app) {
  struct Flags {
    std::string parent, name, type = "server", description;
    std::vector<std::string> services;
    // Written by check and read by the body, so it holds the chosen type only because Leaf runs
    // check first.
    pb::Node_Type number = pb::Node_Type_TYPE_UNKNOWN;
  };
  auto f = std::make_shared<Flags>();
  auto check = [f] {
    // Tested ahead of the type, so a line with no parent and a bad type reports the parent.
    if (Err e = Required(f->parent, "parent-network")) return e;
    auto type = nodeTypeOfName(f->type);
    if (!type) return type.error();
    f->number = *type;
    return Err();
  };
  auto cmd = Leaf("create-node", "Create a framework-owned node identity for enrollment", app, true, check,
                  [app, f](const CallOptions& ctx, const ManagementClient& c) {
                    pb::Node_Create req;
                    req.set_parent_network_id(f->parent);
                    req.set_name(f->name);
                    req.set_description(f->description);
                    // "unknown" is an accepted name too; it stands for the enum's default value
                    // and so does not show in the JSON form of the request.
                    req.set_type(f->number);
                    // Each --service is one name, taken whole: "a,b" is added as a single entry
                    // and not split.
                    for (const auto& s : f->services) req.add_service_names(s);
                    // Set for each node created here; no flag changes it.
                    req.set_managed(true);
                    return Print(*app->Out, c.CreateNode(ctx, req), management::CreatedNodeText);
                  });
  cmd->Flags().Text(&f->parent, "parent-network", "parent network ID (placement)");
  cmd->Flags().Text(&f->name, "name", "node name");
  cmd->Flags().Text(&f->type, "type", "node type (server, router, switch, ...)", "server");
  cmd->Flags().Text(&f->description, "description", "node description");
  cmd->Flags().TextList(&f->services, "service",
                        "eligible service name (repeatable); the enrollment install set");
  return cmd;
}

std::unique_ptr<Command> NewMintToken(const std::shared_ptr<App>& app) {
  struct Flags {
    std::string node, label;
    // Passed on as typed, negative values included; when --ttl is absent the 0 stays and leaves
    // the choice to the server.
    int64_t ttl = 0;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = Leaf(
      "mint-token", "Mint a single-use enrollment token for an existing node", app, true,
      [f] { return Required(f->node, "node-id"); },
      [app, f](const CallOptions& ctx, const ManagementClient& c) {
        pb::Enrollment_MintTokenReq req;
        req.set_node_id(f->node);
        req.set_ttl_seconds(f->ttl);
        req.set_label(f->label);
        return Print(*app->Out, c.MintEnrollmentToken(ctx, req), management::MintedTokenText);
      });
  cmd->Flags().Text(&f->node, "node-id", "existing node ID");
  cmd->Flags().Int(&f->ttl, "ttl", "token TTL in seconds (0 = server default)");
  cmd->Flags().Text(&f->label, "label", "audit label");
  return cmd;
}

// The enrollment token is the credential: no access token is sent or refreshed.
std::unique_ptr<Command> NewFetchScript(const std::shared_ptr<App>& app) {
  // The flag gets a raw pointer to this string. It stays valid because the check and body stored
  // in the same command each hold the shared pointer.
  auto token = std::make_shared<std::string>();
  auto cmd = Leaf(
      "fetch-script", "Fetch the bootstrap install script for a token (token-only, no admin auth)", app,
      false, [token] { return Required(*token, "token"); },
      [app, token](const CallOptions& ctx, const ManagementClient& c) -> Err {
        pb::Enrollment_ScriptReq req;
        req.set_token(*token);
        auto script = c.FetchBootstrapScript(ctx, req);
        // Return before the header is written, so a refused token leaves nothing but the error on
        // standard error.
        if (!script) return script.error();
        // Standard output carries the script alone; the header is only a note.
        (void)Write(*app->ErrOut, management::ScriptHeaderText(*script));
        // Written byte for byte with no newline added, so the output can be piped or saved as it
        // is. Unlike the header's, this result is returned: a script that could not be written
        // fails the command.
        return Write(*app->Out, script->content());
      });
  cmd->Flags().Text(token.get(), "token", "enrollment token");
  return cmd;
}

std::unique_ptr<Command> NewStatus(const std::shared_ptr<App>& app) {
  auto node = std::make_shared<std::string>(), tokenID = std::make_shared<std::string>();
  auto cmd = Leaf(
      "status", "Read the enrollment + runtime state of a node (by node-id or token-id)", app, true,
      [node, tokenID] {
        // Either ID is enough. When both are given both are sent, and nothing here compares them.
        return node->empty() && tokenID->empty() ? Err::New("one of --node-id or --token-id is required")
                                                 : Err();
      },
      [app, node, tokenID](const CallOptions& ctx, const ManagementClient& c) {
        pb::Enrollment_StatusReq req;
        req.set_node_id(*node);
        req.set_token_id(*tokenID);
        return Print(*app->Out, c.GetEnrollmentStatus(ctx, req), management::EnrollmentStatusText);
      });
  cmd->Flags().Text(node.get(), "node-id", "node ID");
  cmd->Flags().Text(tokenID.get(), "token-id", "token ID");
  return cmd;
}

std::unique_ptr<Command> NewListTokens(const std::shared_ptr<App>& app) {
  auto network = std::make_shared<std::string>(), node = std::make_shared<std::string>();
  // The check passes whatever the flags hold, because both are just filters; left empty, they go
  // out as unset fields.
  auto cmd = Leaf(
      "list-tokens", "List outstanding enrollment tokens (no secrets)", app, true, [] { return Err(); },
      [app, network, node](const CallOptions& ctx, const ManagementClient& c) -> Err {
        pb::Enrollment_ListReq req;
        req.set_network_id(*network);
        req.set_node_id(*node);
        auto list = c.ListEnrollmentTokens(ctx, req);
        if (!list) return list.error();
        // Each token is written and flushed on its own. The first failed write ends the command,
        // with earlier lines already out; an empty list prints nothing and succeeds.
        for (const auto& t : list->tokens())
          if (Err e = Write(*app->Out, management::ListedTokenText(t))) return e;
        return Err();
      });
  cmd->Flags().Text(network.get(), "network-id", "filter by network ID");
  cmd->Flags().Text(node.get(), "node-id", "filter by node ID");
  return cmd;
}

std::unique_ptr<Command> NewUnbind(const std::shared_ptr<App>& app) {
  auto node = std::make_shared<std::string>(), reason = std::make_shared<std::string>();
  // Only the node is required; an empty reason is sent as it is.
  auto cmd = Leaf(
      "unbind", "Revoke a node's certificate and reopen it for enrollment", app, true,
      [node] { return Required(*node, "node-id"); },
      [app, node, reason](const CallOptions& ctx, const ManagementClient& c) {
        pb::Enrollment_UnbindReq req;
        req.set_node_id(*node);
        req.set_reason(*reason);
        return Print(*app->Out, c.UnbindNode(ctx, req), management::UnboundNodeText);
      });
  cmd->Flags().Text(node.get(), "node-id", "node ID");
  cmd->Flags().Text(reason.get(), "reason", "audit reason (e.g. machine swap)");
  return cmd;
}

std::unique_ptr<Command> NewRevokeToken(const std::shared_ptr<App>& app) {
  auto tokenID = std::make_shared<std::string>();
  auto cmd = Leaf(
      "revoke-token", "Revoke an outstanding enrollment token by id", app, true,
      [tokenID] { return Required(*tokenID, "token-id"); },
      [app, tokenID](const CallOptions& ctx, const ManagementClient& c) -> Err {
        pb::Enrollment_TokenId req;
        req.set_token_id(*tokenID);
        // The reply is used for success or failure alone, and the text printed is fixed.
        auto done = c.RevokeEnrollmentToken(ctx, req);
        if (!done) return done.error();
        return Write(*app->Out, management::kRevokedText);
      });
  cmd->Flags().Text(tokenID.get(), "token-id", "token ID");
  return cmd;
}

}  // namespace

Result<pb::Node_Type> nodeTypeOfName(const std::string& name) {
  // Looks the name up in the generated enum, so a value added to the proto is accepted without a
  // change here. Case does not matter, and the prefix is added for the user: "Access_Point"
  // becomes TYPE_ACCESS_POINT, while "TYPE_SERVER" becomes TYPE_TYPE_SERVER and is not found.
  const auto* value = pb::Node_Type_descriptor()->FindValueByName("TYPE_" + ToUpper(name));
  if (!value) return Fail(Errorf("unknown node type %q", name));
  return static_cast<pb::Node_Type>(value->number());
}

std::unique_ptr<Command> newEnrollmentCommand(const std::shared_ptr<App>& app) {
  auto enroll = std::make_unique<Command>(
      "enroll", "Node enrollment: create node, mint token, fetch bootstrap script, unbind");
  // Help lists the commands in the order they are added, and the help test compares that order.
  enroll->AddCommand(NewCreateNode(app));
  enroll->AddCommand(NewMintToken(app));
  enroll->AddCommand(NewFetchScript(app));
  enroll->AddCommand(NewStatus(app));
  enroll->AddCommand(NewListTokens(app));
  enroll->AddCommand(NewUnbind(app));
  enroll->AddCommand(NewRevokeToken(app));
  return enroll;
}

}  // namespace zerra::zerractl
