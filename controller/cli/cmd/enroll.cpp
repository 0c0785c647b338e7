/*
 * Builds the "enroll" command family and hangs it on the root command. MountEnroll creates one
 * shared set of flag values, and each subcommand fills a request from it when run. Leaf supplies
 * what the subcommands have in common: connecting, setting the deadline, and reporting a failure
 * with a fixed label. The part that differs is a callback that makes one management call and
 * prints the reply, usually through Print. Flags must be bound before a subcommand is handed to
 * its parent, because that hands over ownership.
 */
#include "controller/cli/cmd/enroll.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/printf.h"
#include "base/text.h"
#include "common/grpc_error.h"
#include "controller/cli/cmd/output.h"
#include "controller/cli/cmd/root.h"
#include "controller/proto/management/enroll_print.h"

namespace zerra::cli::cmd {
namespace {

using cmdline::Command;
using management::ManagementClient;

// The flag values of the family. The node-id flags share one value and the
// token-id flags another: a run executes one command.
struct EnrollFlags {
  // The default type is given here and again where the flag is bound; keep the two the same.
  std::string parentNetwork, name, type = "server", description;
  std::vector<std::string> services;
  std::string nodeID, tokenID;
  int64_t ttl = 0;
  std::string label, token, networkID, reason;
};

// One call, made with `options`, that prints its reply on success.
using Call =
    std::function<Err(const ManagementClient&, const management::CallOptions& options, Command& cmd)>;

// A call that ran out of time says which setting bounds it.
Err Explained(const Err& err) {
  // Other kinds of error, and calls that failed with another status, pass through unchanged. Only
  // an exceeded deadline gets the added text, which keeps the original error at its end.
  auto call = err.As<common::CallError>();
  if (!call || call->status().error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) return err;
  return Errorf("the controller did not answer within %s (grpc.cli.rpc_timeout): %w",
                FormatDuration(conf.Grpc.RpcTimeout), err);
}

// A command that opens a client and makes its call under the deadline
// grpc.cli.rpc_timeout, so a stalled controller cannot hang it; each failure
// line is the fixed text, a blank and the error, and ends the run with status 1.
std::unique_ptr<Command> Leaf(std::string use, std::string short_help, std::string failure, Call call,
                              bool failures_to_stderr = false) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_help));
  // The label and the callback are moved into the closure, since it runs long after Leaf has
  // returned.
  cmd->run = [failure = std::move(failure), call = std::move(call), failures_to_stderr](
                 Command& c, const std::vector<std::string>&) -> Err {
    // Chosen once and used for both connection and call failures, so a command never splits its
    // errors between the two streams.
    std::ostream& failures = failures_to_stderr ? c.ErrOut() : c.Out();
    auto client = Connect(failures);
    // Connect was given the stream, and its error is passed on as it stands, without this
    // command's label.
    if (!client) return client.error();
    // The deadline is worked out in each run and after connecting, so neither building the
    // commands nor opening the client uses up the time of the call.
    const management::CallOptions options{.deadline = RpcDeadline(), .metadata = {}};
    // An Err tests true when it holds a failure, so an empty one from the callback means success
    // and falls through.
    if (Err e = call(*client, options, c)) return Failed(failures, failure, Explained(e));
    return Err();
  };
  return cmd;
}

// The reply printed by `text`, or the call's error.
template <class Reply>
Err Print(std::ostream& out, const Result<Reply>& reply, std::string (*text)(const Reply&)) {
  // Must come first: there is no reply to dereference when the call failed, and nothing may be
  // printed as if it had succeeded.
  if (!reply) return reply.error();
  out << text(*reply);
  return Err();
}

}  // namespace

void MountEnroll(cmdline::Command& root) {
  // The flags keep raw pointers into this object while the callbacks hold shared ownership of it.
  // That keeps the pointers valid after MountEnroll returns, for as long as the commands exist.
  auto f = std::make_shared<EnrollFlags>();
  auto enroll = std::make_unique<Command>(
      "enroll", "Node enrollment: create node, mint token, fetch bootstrap script, unbind");

  auto create =
      Leaf("create-node", "Create a framework-owned node identity for enrollment", "fail to create node:",
           [f](const ManagementClient& c, const management::CallOptions& options, Command& cmd) {
             pb::Node_Create req;
             req.set_parent_network_id(f->parentNetwork);
             req.set_name(f->name);
             req.set_description(f->description);
             // The word given by the user is turned into the number of the node type before it is
             // stored in the request.
             req.set_type(static_cast<pb::Node_Type>(NodeTypeFromWord(f->type)));
             // Each use of --service adds one name; with none given the list is sent empty.
             for (const auto& s : f->services) req.add_service_names(s);
             // Set for each node created here; no flag changes it.
             req.set_managed(true);
             return Print(cmd.Out(), c.CreateNode(options, req), management::CreatedNodeText);
           });
  create->Flags().Text(&f->parentNetwork, "parent-network", "parent network ID (placement)");
  create->Flags().Text(&f->name, "name", "node name");
  create->Flags().Text(&f->type, "type", "node type (server, router, switch, ...)", "server");
  create->Flags().Text(&f->description, "description", "node description");
  create->Flags().TextList(&f->services, "service", "eligible service name (repeatable)");
  // Ownership moves to `enroll` and the local pointer is empty afterwards, so nothing more can be
  // set through it.
  enroll->AddCommand(std::move(create));

  auto mint =
      Leaf("mint-token", "Mint a single-use enrollment token for an existing node", "fail to mint token:",
           [f](const ManagementClient& c, const management::CallOptions& options, Command& cmd) {
             pb::Enrollment_MintTokenReq req;
             req.set_node_id(f->nodeID);
             // Without --ttl this sends 0, which leaves the lifetime to the server.
             req.set_ttl_seconds(f->ttl);
             req.set_label(f->label);
             return Print(cmd.Out(), c.MintEnrollmentToken(options, req), management::MintedTokenText);
           });
  mint->Flags().Text(&f->nodeID, "node-id", "existing node ID");
  mint->Flags().Int(&f->ttl, "ttl", "token TTL in seconds (0 = server default)");
  mint->Flags().Text(&f->label, "label", "audit label");
  enroll->AddCommand(std::move(mint));

  // Its failures go to standard error, so a script piped into a shell is the
  // script or nothing.
  auto fetch = Leaf(
      "fetch-script", "Fetch the bootstrap install script for a token (token-only)", "fail to fetch script:",
      [f](const ManagementClient& c, const management::CallOptions& options, Command& cmd) -> Err {
        pb::Enrollment_ScriptReq req;
        req.set_token(f->token);
        // Print does not fit here, because the reply is split: its header goes to standard error
        // and its content to standard output.
        auto script = c.FetchBootstrapScript(options, req);
        if (!script) return script.error();
        cmd.ErrOut() << management::ScriptHeaderText(*script) << std::flush;
        const std::string& content = script->content();
        // Writing by length keeps the script byte for byte, including any zero bytes, and adds no
        // newline. The flush belongs to the test: a full disk or closed pipe may only show when
        // the buffer is written out, and would otherwise pass as success.
        if (!cmd.Out().write(content.data(), static_cast<std::streamsize>(content.size())).flush())
          return Errorf("write output: %s", std::strerror(errno));
        return Err();
      },
      /*failures_to_stderr=*/true);
  fetch->Flags().Text(&f->token, "token", "enrollment token");
  enroll->AddCommand(std::move(fetch));

  auto status =
      Leaf("status", "Read the enrollment + runtime state of a node (by --node-id or --token-id)",
           "fail to get status:",
           [f](const ManagementClient& c, const management::CallOptions& options, Command& cmd) {
             pb::Enrollment_StatusReq req;
             // Both IDs are sent as they stand, and a flag that was not given goes out as an empty
             // text.
             req.set_node_id(f->nodeID);
             req.set_token_id(f->tokenID);
             return Print(cmd.Out(), c.GetEnrollmentStatus(options, req), management::EnrollmentStatusText);
           });
  status->Flags().Text(&f->nodeID, "node-id", "node ID");
  status->Flags().Text(&f->tokenID, "token-id", "token ID");
  enroll->AddCommand(std::move(status));

  auto list =
      Leaf("list-tokens", "List outstanding enrollment tokens (no secrets)", "fail to list tokens:",
           [f](const ManagementClient& c, const management::CallOptions& options, Command& cmd) -> Err {
             pb::Enrollment_ListReq req;
             req.set_network_id(f->networkID);
             req.set_node_id(f->nodeID);
             auto tokens = c.ListEnrollmentTokens(options, req);
             if (!tokens) return tokens.error();
             // Prints one text per token as it goes, so an empty list prints nothing and still
             // succeeds.
             for (const auto& t : tokens->tokens()) cmd.Out() << management::ListedTokenText(t);
             return Err();
           });
  list->Flags().Text(&f->networkID, "network-id", "filter by network ID");
  list->Flags().Text(&f->nodeID, "node-id", "filter by node ID");
  enroll->AddCommand(std::move(list));

  auto unbind =
      Leaf("unbind", "Revoke a node's certificate and reopen it for enrollment", "fail to unbind node:",
           [f](const ManagementClient& c, const management::CallOptions& options, Command& cmd) {
             pb::Enrollment_UnbindReq req;
             req.set_node_id(f->nodeID);
             // Goes to the service with the request; it is empty when --reason is not given.
             req.set_reason(f->reason);
             return Print(cmd.Out(), c.UnbindNode(options, req), management::UnboundNodeText);
           });
  unbind->Flags().Text(&f->nodeID, "node-id", "node ID");
  unbind->Flags().Text(&f->reason, "reason", "audit reason (e.g. machine swap)");
  enroll->AddCommand(std::move(unbind));

  auto revoke =
      Leaf("revoke-token", "Revoke an outstanding enrollment token by id", "fail to revoke token:",
           [f](const ManagementClient& c, const management::CallOptions& options, Command& cmd) -> Err {
             pb::Enrollment_TokenId req;
             req.set_token_id(f->tokenID);
             auto done = c.RevokeEnrollmentToken(options, req);
             // Only success or failure matters here. The reply's content is not read, and a fixed
             // text confirms the revocation.
             if (!done) return done.error();
             cmd.Out() << management::kRevokedText;
             return Err();
           });
  revoke->Flags().Text(&f->tokenID, "token-id", "token ID");
  enroll->AddCommand(std::move(revoke));

  // Comes last, since `enroll` is given away here together with its subcommands.
  root.AddCommand(std::move(enroll));
}

}  // namespace zerra::cli::cmd
