// The service commands: list, show, start/stop/reload and service operations on
// a network, a node group or a list of nodes.
#include "base/printf.h"
#include "internal/cli/zerractl/zerractl.h"

namespace zerra::zerractl {
namespace {

using cmdline::Command;
using Words = std::vector<std::string>;

// A command that only holds sub-commands.
std::unique_ptr<Command> Group(std::string use, std::string short_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help));
}

// A command whose body runs through withControllerClient with the access token.
std::unique_ptr<Command> Authed(
    std::string use, std::string short_help, cmdline::Args args, const std::shared_ptr<App>& app,
    std::function<Err(const Words&, const CallOptions&, const ManagementClient&)> body) {
  // The body gets one CallOptions for the whole command, so a body that loops over several nodes
  // makes its calls with the same options.
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_help));
  cmd->args = args;
  cmd->run = [app, body = std::move(body)](Command& c, const Words& words) {
    // The inner lambda captures by reference, including the words and the body, so it must not be
    // kept beyond this call.
    return withControllerClient(c, *app, true, [&](const CallOptions& ctx, const ManagementClient& client) {
      return body(words, ctx, client);
    });
  };
  return cmd;
}

template <class Reply>
Err Print(const App& app, const Result<Reply>& reply) {
  // A failed reply is handed back as the error and nothing is printed, so standard output holds
  // only real replies.
  if (!reply) return reply.error();
  return printProto(*app.Out, *reply);
}

std::unique_ptr<Command> NewShowCommand(const std::shared_ptr<App>& app) {
  using Names = Result<pb::Node_Service_Names>;
  struct Scope {
    const char* use;
    const char* short_help;
    const char* flag;
    const char* flag_help;
    // Each scope has its own request type and ID setter, so a small function builds the request.
    // The lambdas below capture nothing, which lets them convert to this plain function pointer.
    Names (*call)(const ManagementClient&, const CallOptions&, const std::string& id);
  } scopes[] = {
      {"network", "Show services assigned to a network", "network-id", "network ID",
       [](const ManagementClient& c, const CallOptions& ctx, const std::string& id) {
         pb::Network_Id req;
         req.set_network_id(id);
         return c.GetServicesOfNetwork(ctx, req);
       }},
      {"group", "Show services assigned to a node group", "group-id", "node group ID",
       [](const ManagementClient& c, const CallOptions& ctx, const std::string& id) {
         pb::NodeGroup_Id req;
         req.set_node_group_id(id);
         return c.GetServicesOfNodeGroup(ctx, req);
       }},
      {"node", "Show services assigned to a node", "node-id", "node ID",
       [](const ManagementClient& c, const CallOptions& ctx, const std::string& id) {
         pb::Node_Id req;
         req.set_node_id(id);
         return c.GetServicesOfNode(ctx, req);
       }},
  };
  auto show = Group("show", "Show services assigned to a scope");
  for (const auto& s : scopes) {
    // The flag parser fills this string after the function has returned, and the body reads it
    // later. A fresh one per scope keeps the commands apart, and the body's shared_ptr keeps it
    // alive for the flag's raw pointer.
    auto id = std::make_shared<std::string>();
    // The function pointer is copied into the closure because the scopes table is a local array
    // and is gone when the command runs.
    auto cmd =
        Authed(s.use, s.short_help, cmdline::Args::None(), app,
               [app, id, call = s.call](const Words&, const CallOptions& ctx, const ManagementClient& c) {
                 return Print(*app, call(c, ctx, *id));
               });
    cmd->Flags().Text(id.get(), s.flag, s.flag_help).Required();
    show->AddCommand(std::move(cmd));
  }
  return show;
}

// The ID flag of a scope command: one text, or a list for "nodes".
struct ScopeIDs {
  // Filled for a network or a group, while the list below is filled for nodes. Targets must read
  // the same member that AddScopeFlag registered.
  std::string id;
  std::vector<std::string> nodes;
};

// The flag keeps the address of a member of ids, so the caller must keep ids alive as long as cmd.
// Both callers do so by capturing the shared_ptr in the command's body.
void AddScopeFlag(Command& cmd, serviceScope scope, ScopeIDs& ids) {
  switch (scope) {
    case scopeNetwork:
      cmd.Flags().Text(&ids.id, "network-id", "network ID").Required();
      break;
    case scopeGroup:
      cmd.Flags().Text(&ids.id, "group-id", "node group ID").Required();
      break;
    case scopeNode:
      // Each use of the flag adds one ID, taken whole: "--node-id a --node-id b" gives two IDs,
      // but "--node-id a,b" gives the single ID "a,b".
      cmd.Flags().TextList(&ids.nodes, "node-id", "node ID; repeat for multiple nodes").Required();
      break;
  }
}

// The IDs one command addresses, in command-line order.
std::vector<std::string> Targets(serviceScope scope, const ScopeIDs& ids) {
  // Example: a network command with --network-id net-1 yields {"net-1"}, and a nodes command with
  // a and b yields {"a", "b"}. Callers can thus run the same loop for every scope.
  return scope == scopeNode ? ids.nodes : std::vector<std::string>{ids.id};
}

// All three operations take the same request type, so a pointer to a client method is enough here
// and the show command's adapter functions are not needed.
std::unique_ptr<Command> NewServiceOpCommand(const std::shared_ptr<App>& app) {
  using Apply =
      Result<pb::Ops_Responses> (ManagementClient::*)(const CallOptions&, const pb::Ops_Request&) const;
  struct Scope {
    serviceScope scope;
    const char* use;
    const char* short_help;
    Apply apply;
  } scopes[] = {
      {scopeNetwork, "network SERVICE", "Run a service operation on a network",
       &ManagementClient::ApplyServiceOpsOnNetwork},
      {scopeGroup, "group SERVICE", "Run a service operation on a node group",
       &ManagementClient::ApplyServiceOpsOnNodeGroup},
      {scopeNode, "nodes SERVICE", "Run a service operation on one or more nodes",
       &ManagementClient::ApplyServiceOpsOnNode},
  };
  auto op = Group("op", "Run a service operation on a scope");
  for (const auto& s : scopes) {
    auto ids = std::make_shared<ScopeIDs>();
    auto flags = std::make_shared<pb::Ops_Request>();  // command and params
    auto cmd = Authed(s.use, s.short_help, cmdline::Args::Exactly(1), app,
                      [app, ids, flags, scope = s.scope, apply = s.apply](
                          const Words& words, const CallOptions& ctx, const ManagementClient& c) {
                        // Works on a copy, so the message that the flags point into keeps just
                        // what the command line gave.
                        pb::Ops_Request req = *flags;
                        req.set_service_name(words[0]);
                        // Each reply is printed as it arrives; the first failure ends the loop.
                        for (const auto& id : Targets(scope, *ids)) {
                          // The request is reused and only its ID changes; service name, command
                          // and params are the same for every target.
                          req.set_id(id);
                          // With nodes a, b and c and a failure on b, the reply of a is already
                          // printed, the error of b is returned and c is not called.
                          if (Err e = Print(*app, (c.*apply)(ctx, req))) return e;
                        }
                        return Err();
                      });
    AddScopeFlag(*cmd, s.scope, *ids);
    // The flags write directly into the strings inside the message, so the message must stay at
    // its address; the shared_ptr held by the body ensures that.
    cmd->Flags().Text(flags->mutable_command(), "command", "service operation command").Required();
    cmd->Flags().Text(flags->mutable_params(), "params", "service operation params");
    op->AddCommand(std::move(cmd));
  }
  return op;
}

}  // namespace

// Gives the capitalized form used at the start of help sentences. Any other action comes back
// unchanged, so this does not check the action; callLifecycle does.
std::string serviceActionLabel(const std::string& action) {
  if (action == "start") return "Start";
  if (action == "stop") return "Stop";
  if (action == "reload") return "Reload";
  return action;
}

// Looks up the client method by action and then by scope, and calls it once for the ID already set
// in req. Example: "reload" with scopeGroup calls ResetServiceOnNodeGroup.
Err callLifecycle(const CallOptions& ctx, const ManagementClient& client, const std::string& action,
                  serviceScope scope, const pb::Ops_GeneralReq& req) {
  using Call = Result<pb::Empty> (ManagementClient::*)(const CallOptions&, const pb::Ops_GeneralReq&) const;
  struct Row {
    const char* action;
    // Indexed directly by the serviceScope value, so the columns must stay in the enum's order:
    // network, group, node. A new scope needs a column here and a wider range check below.
    Call by_scope[3];
  };
  // The action "reload" maps to the Reset methods of the API; the two names differ on purpose of
  // the table, not of the caller.
  static constexpr Row kTable[] = {
      {"start",
       {&ManagementClient::StartServiceOnNetwork, &ManagementClient::StartServiceOnNodeGroup,
        &ManagementClient::StartServiceOnNode}},
      {"stop",
       {&ManagementClient::StopServiceOnNetwork, &ManagementClient::StopServiceOnNodeGroup,
        &ManagementClient::StopServiceOnNode}},
      {"reload",
       {&ManagementClient::ResetServiceOnNetwork, &ManagementClient::ResetServiceOnNodeGroup,
        &ManagementClient::ResetServiceOnNode}},
  };
  for (const Row& row : kTable) {
    if (action != row.action) continue;
    // Keeps the index inside the three columns. A scope outside the range leaves the loop and ends
    // in the same error as an unknown action.
    if (scope < scopeNetwork || scope > scopeNode) break;
    auto reply = (client.*row.by_scope[scope])(ctx, req);
    // The reply is an empty message, so success returns no error and prints nothing.
    return reply ? Err() : reply.error();
  }
  return Errorf("unsupported service action %q", action);
}

std::unique_ptr<cmdline::Command> newServiceLifecycleCommand(const std::shared_ptr<App>& app,
                                                             const std::string& action) {
  // The label starts the help of the group, while the sub-commands use the action as it is: "Start
  // a service on a scope" above "start a service on a network".
  const std::string label = serviceActionLabel(action);
  auto cmd = Group(action, Sprintf("%s a service on a scope", label));
  // The format has three places, filled in order by the label and then the action once for each
  // example line.
  cmd->long_help = Sprintf(
      "%s a service on a network, node group, or one or more nodes.\n\nExamples:\n"
      "  zerractl service %s network firewall --network-id net-1\n"
      "  zerractl service %s nodes firewall --node-id node-1 --node-id node-2",
      label, action, action);
  struct Scope {
    serviceScope scope;
    const char* use;
    const char* format;
  } scopes[] = {
      {scopeNetwork, "network SERVICE", "%s a service on a network"},
      {scopeGroup, "group SERVICE", "%s a service on a node group"},
      {scopeNode, "nodes SERVICE", "%s a service on one or more nodes"},
  };
  for (const auto& s : scopes) {
    auto ids = std::make_shared<ScopeIDs>();
    auto sub = Authed(s.use, Sprintf(s.format, action), cmdline::Args::Exactly(1), app,
                      [ids, action, scope = s.scope](const Words& words, const CallOptions& ctx,
                                                     const ManagementClient& c) {
                        pb::Ops_GeneralReq req;
                        req.set_service_name(words[0]);
                        // Nodes are called one after another in command-line order. A failure ends
                        // the loop, and calls already made for earlier nodes are not undone.
                        for (const auto& id : Targets(scope, *ids)) {
                          req.set_id(id);
                          if (Err e = callLifecycle(ctx, c, action, scope, req)) return e;
                        }
                        return Err();
                      });
    AddScopeFlag(*sub, s.scope, *ids);
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

std::unique_ptr<cmdline::Command> newServiceCommand(const std::shared_ptr<App>& app) {
  auto service = Group("service", "Inspect and operate services through the ZERRA Controller API");

  // Shared between the flag, which sets it during parsing, and the body, which reads it when the
  // command runs. Without the flag it stays false.
  auto include = std::make_shared<bool>(false);
  auto list = Authed("list", "List available services", cmdline::Args::None(), app,
                     [app, include](const Words&, const CallOptions& ctx, const ManagementClient& c) {
                       pb::IncludeZerra req;
                       req.set_include_zerra(*include);
                       return Print(*app, c.GetAllServices(ctx, req));
                     });
  list->Flags().Bool(include.get(), "include-zerra", "include framework-owned ZERRA services");
  service->AddCommand(std::move(list));
  service->AddCommand(NewShowCommand(app));
  // These names become the command names and are also the keys that callLifecycle looks up, so a
  // new action needs a row in its table too.
  for (const char* action : {"start", "stop", "reload"})
    service->AddCommand(newServiceLifecycleCommand(app, action));
  service->AddCommand(NewServiceOpCommand(app));
  return service;
}

}  // namespace zerra::zerractl
