// The configop commands: configuration operations of a service on a node, and of
// a node group.
#include "base/printf.h"
#include "internal/cli/zerractl/zerractl.h"

namespace zerra::zerractl {
namespace {

using cmdline::Command;

// Group commands carry no service name: the controller reads it from the group.
constexpr char kGroupService[] = "group-service";

// The node word and the group word of an action share one helper, so checks, flags and help text
// treat both alike; ConfigOpOperation is what tells them apart. The match is exact, so "Add"
// satisfies none of the three helpers.
bool IsAdd(const std::string& a) {
  return a == "add" || a == "add-group";
}
bool IsUpdate(const std::string& a) {
  return a == "update" || a == "update-group";
}
bool IsDelete(const std::string& a) {
  return a == "delete" || a == "delete-group";
}

// The flag values of one configop command.
struct ConfigOpFlags {
  // Two flag spellings write to this one string, so the last one on the command line wins:
  // --node-id a --node b leaves "b".
  std::string id;  // node or node group
  // Sent for node commands. Group commands bind a flag to it too, but neither check nor send the
  // value.
  std::string service;
  // Filled by the update actions; add and delete leave it empty, since delete collects its --op-id
  // values in list.
  std::string opID;
  std::vector<std::string> list;  // parameters, or the IDs to delete
};

// The request type is part of the pointer's signature, so a node operation cannot be handed a
// group request: the mismatch fails to compile.
template <class Request>
using ConfigOpCall = Result<pb::Ops_Responses> (ManagementClient::*)(const CallOptions&,
                                                                     const Request&) const;

// Declared without a general body. The two specializations below are the supported request types,
// and another type needs its own.
template <class Request>
ConfigOpCall<Request> ConfigOpOperation(const std::string& action);

template <>
ConfigOpCall<pb::Node_SetConfigOp> ConfigOpOperation(const std::string& action) {
  if (action == "add") return &ManagementClient::AddNodeConfigOps;
  if (action == "update") return &ManagementClient::UpdateNodeConfigOp;
  if (action == "delete") return &ManagementClient::RemoveNodeConfigOps;
  // Null tells ConfigOpCommand that the word does not belong to this request type; "add-group"
  // ends here, as it is a word of the group version.
  return nullptr;
}

template <>
ConfigOpCall<pb::NodeGroup_SetConfigOp> ConfigOpOperation(const std::string& action) {
  if (action == "add-group") return &ManagementClient::AddNodeGroupConfigOps;
  if (action == "update-group") return &ManagementClient::UpdateNodeGroupConfigOp;
  if (action == "delete-group") return &ManagementClient::RemoveNodeGroupConfigOps;
  return nullptr;
}

// The command's checks, then the one call with `req` and its reply printed.
template <class Request>
std::unique_ptr<Command> ConfigOpCommand(const std::shared_ptr<App>& app, const std::string& action,
                                         const std::shared_ptr<ConfigOpFlags>& flags, const char* missing_id,
                                         bool group) {
  auto cmd =
      std::make_unique<Command>(configOpUse(action), configOpShort(action, group ? "node group" : "node"));
  cmd->args = cmdline::Args::None();
  // The body runs after the function that built the command has returned, so it holds app and
  // flags by shared pointer and sees the values that parsing stored. missing_id is a plain
  // pointer: pass a string literal or something that lives as long as the command.
  cmd->run = [app, action, flags, missing_id, group](Command& c, const std::vector<std::string>&) {
    // Tested ahead of validateConfigOp, so "add --service s" with neither node nor parameter
    // reports "--node-id is required".
    if (flags->id.empty()) return Err::New(missing_id);
    // A group passes the fixed non-empty name, which satisfies the service check at the end of
    // validateConfigOp whatever --service held.
    if (Err e = validateConfigOp(action, group ? kGroupService : flags->service, flags->opID, flags->list))
      return e;
    // The true asks for an authenticated call. The inner body captures by reference, so it must
    // not be kept beyond this call.
    return withControllerClient(c, *app, true, [&](const CallOptions& ctx, const ManagementClient& client) {
      const ConfigOpCall<Request> call = ConfigOpOperation<Request>(action);
      // Calling through a null member pointer is undefined, so this test must come before the
      // call. validateConfigOp has already refused words unknown to both scopes; what is left for
      // this line is a word of the wrong scope.
      if (!call) return Errorf("unsupported configop action %q", action);
      Request req;
      // Chosen at compile time: the branch not taken is not instantiated, so each one may use
      // setters that exist in its own message alone.
      if constexpr (std::is_same_v<Request, pb::Node_SetConfigOp>) {
        req.set_node_id(flags->id);
        req.set_service_name(flags->service);
      } else {
        req.set_node_group_id(flags->id);
      }
      // Empty for add and delete, and the field is then absent from the request's JSON form.
      req.set_op_id(flags->opID);
      // Delete sends its operation IDs in op_params as well: --op-id o1 --op-id o2 becomes
      // ["o1","o2"].
      for (const auto& p : flags->list) req.add_op_params(p);
      auto reply = (client.*call)(ctx, req);
      if (!reply) return reply.error();
      return printProto(*app->Out, *reply);
    });
  };
  return cmd;
}

}  // namespace

std::string configOpUse(const std::string& action) {
  // Keep these words in step with the lists in newConfigOpCommand. A word without an entry comes
  // back unchanged as its own usage line.
  static const std::pair<const char*, const char*> kUse[] = {
      {"add", "add --node-id NODE --service SERVICE --param PARAM"},
      {"update", "update --node-id NODE --service SERVICE --op-id OP --param PARAM"},
      {"delete", "delete --node-id NODE --service SERVICE --op-id OP"},
      {"add-group", "add-group --group-id GROUP --param PARAM"},
      {"update-group", "update-group --group-id GROUP --op-id OP --param PARAM"},
      {"delete-group", "delete-group --group-id GROUP --op-id OP"},
  };
  for (const auto& [word, use] : kUse)
    if (action == word) return use;
  return action;
}

// The scope ends the sentence, so "delete-group" with "node group" gives "Delete service
// configuration operations from a node group". An unknown action is returned as it is.
std::string configOpShort(const std::string& action, const std::string& scope) {
  if (IsAdd(action)) return Sprintf("Add service configuration operations to a %s", scope);
  if (IsUpdate(action)) return Sprintf("Update one service configuration operation on a %s", scope);
  if (IsDelete(action)) return Sprintf("Delete service configuration operations from a %s", scope);
  return action;
}

// Registers the flags that validateConfigOp later checks for the same action. The command stores
// where to write, so opID and list must outlive it; the callers keep both in the shared
// ConfigOpFlags.
void addConfigOpActionFlags(cmdline::Command& cmd, const std::string& action, std::string& opID,
                            std::vector<std::string>& list) {
  if (IsAdd(action)) {
    cmd.Flags().TextList(&list, "param", "configuration operation parameter; repeat for multiple params");
  } else if (IsDelete(action)) {
    // The same flag name fills different fields: here --op-id repeats and goes to list, while for
    // update it is a single value in opID.
    cmd.Flags().TextList(&list, "op-id", "configuration operation ID to delete; repeat for multiple IDs");
  } else if (IsUpdate(action)) {
    cmd.Flags().Text(&opID, "op-id", "configuration operation ID to update");
    cmd.Flags().TextList(&list, "param", "new configuration operation parameter");
  }
}

// The order of the tests decides which message the user sees when several things are missing: the
// action's own values come first and the service last. An empty Err means success.
Err validateConfigOp(const std::string& action, const std::string& service, const std::string& opID,
                     const std::vector<std::string>& list) {
  if (IsAdd(action)) {
    if (list.empty()) return Err::New("at least one --param is required");
  } else if (IsDelete(action)) {
    if (list.empty()) return Err::New("at least one --op-id is required");
  } else if (IsUpdate(action)) {
    if (opID.empty()) return Err::New("--op-id is required");
    // Each --param is appended to list, so a repeated one is noticed and refused here, just as a
    // missing one is.
    if (list.size() != 1) return Err::New("exactly one --param is required");
  } else {
    return Errorf("unsupported configop action %q", action);
  }
  // Still needed for node commands although the flag is marked Required: --service "" counts as
  // given to the parser and is caught here.
  if (service.empty()) return Err::New("--service is required");
  return Err();
}

std::unique_ptr<cmdline::Command> newConfigOpNodeCommand(const std::shared_ptr<App>& app,
                                                         const std::string& action) {
  auto flags = std::make_shared<ConfigOpFlags>();
  auto cmd = ConfigOpCommand<pb::Node_SetConfigOp>(app, action, flags, "--node-id is required", false);
  cmd->Flags().Text(&flags->id, "node-id", "node ID");
  cmd->Flags().Text(&flags->id, "node", "node ID");
  // Required makes the parser refuse a line without --service before the command's body runs, so
  // that message comes ahead of the checks on node ID and parameters.
  cmd->Flags().Text(&flags->service, "service", "service name").Required();
  addConfigOpActionFlags(*cmd, action, flags->opID, flags->list);
  return cmd;
}

std::unique_ptr<cmdline::Command> newConfigOpGroupCommand(const std::shared_ptr<App>& app,
                                                          const std::string& action) {
  auto flags = std::make_shared<ConfigOpFlags>();
  auto cmd = ConfigOpCommand<pb::NodeGroup_SetConfigOp>(app, action, flags, "--group-id is required", true);
  cmd->Flags().Text(&flags->id, "group-id", "node group ID");
  cmd->Flags().Text(&flags->id, "group", "node group ID");
  // Not marked Required, and the value is dropped: with --service x the group request is the same
  // as without it.
  cmd->Flags().Text(&flags->service, "service",
                    "accepted for command symmetry; node group service is read from the group");
  addConfigOpActionFlags(*cmd, action, flags->opID, flags->list);
  return cmd;
}

std::unique_ptr<cmdline::Command> newConfigOpCommand(const std::shared_ptr<App>& app) {
  auto configop = std::make_unique<cmdline::Command>(
      "configop", "Manage service configuration operations through the ZERRA Controller API");
  // A new word must also be known to IsAdd, IsUpdate or IsDelete, to the matching
  // ConfigOpOperation and to the usage table.
  for (const char* action : {"add", "update", "delete"})
    configop->AddCommand(newConfigOpNodeCommand(app, action));
  for (const char* action : {"add-group", "update-group", "delete-group"})
    configop->AddCommand(newConfigOpGroupCommand(app, action));
  return configop;
}

}  // namespace zerra::zerractl
