/*
 * Builds the `service` branch of the command tree and carries out its commands. addServiceCommand
 * reads `services`, so start-up must fill that map first. Parsing stores flag values in file-level
 * variables or, for plug-in commands, in slots. A built-in command's sender then makes requests
 * from those variables, sends them over a client from grpcCallInit and prints the answers. Plug-in
 * operations reach the same senders through getApplyCLIOpsCommandFunc. The senders return nothing:
 * a failure is printed where it happens and recorded with markRunFailed.
 */
#include "controller/cli/cmd/services.h"

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/printf.h"
#include "controller/cli/cmd/output.h"
#include "controller/cli/cmd/root.h"
#include "modules/cmdline/stdlog.h"

namespace zerra::cli::cmd {

namespace {

using management::ManagementClient;

// Values the flags of several commands write, and the op callback too; a run
// executes one command, so they never mix.
std::string networkID;
std::string nodeGroupID;
std::string nodeID;
std::vector<std::string> nodeIds;
// opsReq reads this and opParams when it builds a request, so they must be set before a sender
// runs, by parsing or by the operation callback.
std::string opCmd;
std::string opParams;
bool includeSubnetworks = false;  // no request carries it: a network operation always covers sub-networks

// A pointer to a member function of ManagementClient. It lets one sender serve several calls and
// lets the templates below deduce the request and reply types from it.
template <class Req, class Reply>
using Call = ClientCall<Req, Reply>;
using GeneralCall = Call<pb::Ops_GeneralReq, pb::Empty>;
using OpsCall = Call<pb::Ops_Request, pb::Ops_Responses>;

// A failure line on standard output; the run ends with status 1.
void fail(std::string_view label, const Err& err) {
  Failed(std::cout, label, err);
  // The senders return void, so this mark is how addLeaf and Execute learn of the failure.
  markRunFailed();
}

// The run's client; none (after the failure line) when it cannot be made.
std::optional<ManagementClient> openClient() {
  auto client = grpcCallInit();
  if (!client) {
    fail("grpc Call failed with error:", client.error());
    return std::nullopt;
  }
  return std::move(*client);
}

// Commands' calls carry no deadline: they wait as long as the controller takes.
template <class Req, class Reply>
Result<Reply> call(const ManagementClient& client, Call<Req, Reply> op, const Req& req) {
  // The options stay empty because the interceptor beneath the client adds the token.
  return (client.*op)(management::CallOptions{}, req);
}

// ---- printers ----

template <class Req>
void showServices(Call<Req, pb::Node_Service_Names> op, const Req& req, bool blank_line) {
  auto client = openClient();
  // openClient has already printed the reason and marked the run, so nothing more is said here.
  if (!client) return;
  auto names = call(*client, op, req);
  if (!names) return fail("fail to get all services: ", names.error());
  // The text is put together first and written in one piece. Names a and x give "[2] Services
  // Found:" and then one indented line for each; no names give the heading with [0].
  std::string out = Sprintf("[%d] Services Found:\n", names->service_names_size());
  for (const std::string& n : names->service_names()) out += Sprintf("\t- %s\n", n);
  if (blank_line) out += "\n";
  std::cout << out;
}

// The common part of start, stop and reset. `sent` is a format with one %s, which receives the
// service name.
void sendLifecycle(const ManagementClient& client, GeneralCall op, const pb::Ops_GeneralReq& req,
                   std::string_view failed, std::string_view sent) {
  auto r = call(client, op, req);
  if (!r) return fail(failed, r.error());
  // The reply has no content, so this line confirms that the controller accepted the command, not
  // what the nodes did with it.
  std::cout << Sprintf(sent, req.service_name());
}

// This and the other send...Cmd functions share the parameters client, call and request, which is
// the shape sendOne and sendEach expect of `print`.
void sendServiceStartCmd(const ManagementClient& client, GeneralCall op, const pb::Ops_GeneralReq& req) {
  sendLifecycle(client, op, req, "start service failed", "Command for enable service [%s] Sent...\n");
}

void sendServiceStopCmd(const ManagementClient& client, GeneralCall op, const pb::Ops_GeneralReq& req) {
  sendLifecycle(client, op, req, "stop service failed", "Command for disable service [%s] Sent...\n");
}

void sendServiceResetCmd(const ManagementClient& client, GeneralCall op, const pb::Ops_GeneralReq& req) {
  sendLifecycle(client, op, req, "reset service failed", "Command for reset service [%s] Sent...\n");
}

// Three lines per node's answer, through the dated logger on standard error.
void sendServiceApplyOpsCmd(const ManagementClient& client, OpsCall op, const pb::Ops_Request& req) {
  auto r = call(client, op, req);
  // Only a call that fails as a whole marks the run as failed. Errors inside a node's answer are
  // printed below as part of the result and leave the exit status alone.
  if (!r) return fail("fail to apply service ops:", r.error());
  auto& log = cmdline::StdLog();
  for (const pb::Ops_Response& resp : r->responses()) {
    log.Printf("- Node ID: %s\n", resp.node_id());
    log.Printf("  Timestamp: %s\n", resp.timestamp());
    // One outcome is printed per node, and the framework's error comes first: when it is set, a
    // service error or response in the same answer is not shown.
    if (!resp.framework_err().empty()) {
      log.Printf("  Framework Error: %s\n", resp.framework_err());
    } else if (!resp.service_err().empty()) {
      log.Printf("  Service Error: %s\n", resp.service_err());
    } else {
      log.Printf("  Service Response: %s\n", resp.service_response());
    }
  }
}

// ---- senders ----

pb::Ops_GeneralReq generalReq(const std::string& id, const std::string& service) {
  // `id` names a network, a group or a node, depending on the call the request is sent with.
  pb::Ops_GeneralReq req;
  req.set_id(id);
  req.set_service_name(service);
  return req;
}

// Has the same parameters as generalReq, so either can be passed as `make`. The command and its
// parameters come from the file-level variables.
pb::Ops_Request opsReq(const std::string& id, const std::string& service) {
  pb::Ops_Request req;
  req.set_id(id);
  req.set_service_name(service);
  req.set_command(opCmd);
  req.set_params(opParams);
  return req;
}

// One request for `id` (a network or a group), handed to `print` with `op`.
template <class Req, class Reply, class Make, class Print>
void sendOne(Call<Req, Reply> op, const std::string& id, const std::string& service, Make make, Print print) {
  // `make` runs after the connection is made, and not at all without one.
  if (auto client = openClient()) print(*client, op, make(id, service));
}

// One request per node, in order, over one client; a failure ends nothing.
template <class Req, class Reply, class Make, class Print>
void sendEach(Call<Req, Reply> op, const std::string& service, Make make, Print print) {
  // Opened before the loop, so a connection that cannot be made is reported once and not once per
  // node. With no node IDs nothing is sent.
  auto client = openClient();
  if (!client) return;
  // With nodes n1, n2 and n3 and a failure at n2, n3 still gets its request, and the run ends with
  // status 1.
  for (const std::string& id : nodeIds) print(*client, op, make(id, service));
}

// This and the wrappers below tie a call to its ID variable and its printer behind one signature,
// so that they fit Sender. The variable is read when the command runs, after the flags are parsed.
void sendServiceStartToNetwork(const std::string& s) {
  sendOne(&ManagementClient::StartServiceOnNetwork, networkID, s, generalReq, sendServiceStartCmd);
}
void sendServiceStartToGroup(const std::string& s) {
  sendOne(&ManagementClient::StartServiceOnNodeGroup, nodeGroupID, s, generalReq, sendServiceStartCmd);
}
void sendServiceStartToNodes(const std::string& s) {
  sendEach(&ManagementClient::StartServiceOnNode, s, generalReq, sendServiceStartCmd);
}
void sendServiceStopToNetwork(const std::string& s) {
  sendOne(&ManagementClient::StopServiceOnNetwork, networkID, s, generalReq, sendServiceStopCmd);
}
void sendServiceStopToGroup(const std::string& s) {
  sendOne(&ManagementClient::StopServiceOnNodeGroup, nodeGroupID, s, generalReq, sendServiceStopCmd);
}
void sendServiceStopToNodes(const std::string& s) {
  sendEach(&ManagementClient::StopServiceOnNode, s, generalReq, sendServiceStopCmd);
}
void sendServiceResetToNetwork(const std::string& s) {
  sendOne(&ManagementClient::ResetServiceOnNetwork, networkID, s, generalReq, sendServiceResetCmd);
}
void sendServiceResetToGroup(const std::string& s) {
  sendOne(&ManagementClient::ResetServiceOnNodeGroup, nodeGroupID, s, generalReq, sendServiceResetCmd);
}
void sendServiceResetToNodes(const std::string& s) {
  sendEach(&ManagementClient::ResetServiceOnNode, s, generalReq, sendServiceResetCmd);
}
// The three operation senders serve both the `op` commands and the plug-ins' callback; a change
// here affects both.
void sendServiceApplyOpsCmdToNetwork(const std::string& s) {
  sendOne(&ManagementClient::ApplyServiceOpsOnNetwork, networkID, s, opsReq, sendServiceApplyOpsCmd);
}
void sendServiceApplyOpsCmdToGroup(const std::string& s) {
  sendOne(&ManagementClient::ApplyServiceOpsOnNodeGroup, nodeGroupID, s, opsReq, sendServiceApplyOpsCmd);
}
void sendServiceApplyOpsCmdToNodes(const std::string& s) {
  sendEach(&ManagementClient::ApplyServiceOpsOnNode, s, opsReq, sendServiceApplyOpsCmd);
}

// ---- the tree ----

using Sender = void (*)(const std::string&);

// A runnable command; a failure it printed ends the run with status 1.
cmdline::Command& addLeaf(cmdline::Command& parent, std::string name, std::string help, std::string example,
                          std::function<void()> action) {
  auto c = NewCommand(std::move(name), std::move(help));
  c->example = std::move(example);
  // The actions return nothing, so the process-wide mark decides the result. The message is
  // already on the screen, hence a marker error in place of a second text.
  c->run = [action = std::move(action)](cmdline::Command&, const std::vector<std::string>&) {
    action();
    return runFailed() ? cmdline::kAlreadyReported : Err();
  };
  // Returns the command inside the tree, so that callers can go on to declare its flags.
  return parent.AddCommand(std::move(c));
}

// A scope command of a service branch: its sender gets the captured service name.
cmdline::Command& addScope(cmdline::Command& parent, std::string name, std::string help,
                           std::string_view tail, Sender sender, const std::string& service) {
  // For service a and the tail " start network --networkID xxx-xxx-xxx" the example reads "
  // zerracli service a start network --networkID xxx-xxx-xxx". The action keeps its own copy of
  // the service name, because it runs long after the tree is built.
  return addLeaf(parent, std::move(name), std::move(help), Sprintf("  zerracli service %s%s", service, tail),
                 [sender, service] { sender(service); });
}

// What differs between start, stop and reset; addVerb supplies the rest. The three senders have
// one type, so a wrong order in an initialiser would compile and address the wrong scope.
struct Verb {
  const char* name;
  Sender network, group, nodes;
  const char* group_help;  // the help of the flag `group`
  const char* to_nodes;    // the help's tail of the nodes command
};

void addVerb(cmdline::Command& branch, const Verb& v, const std::string& service) {
  const std::string name = v.name;
  // With start and service a the help reads "start service a". This command has no action of its
  // own; the three scopes under it do the work.
  auto& verb = branch.AddCommand(NewCommand(name, Sprintf("%s service %s", name, service)));
  // Each scope's ID flag is required, so its sender does not run with an ID that was never given.
  addScope(verb, "network", Sprintf("%s service %s to network", name, service),
           Sprintf(" %s network --networkID xxx-xxx-xxx", name), v.network, service)
      .Flags()
      .Text(&networkID, "networkID", "network ID")
      .Required();
  addScope(verb, "group", Sprintf("%s %s to the group", name, service),
           Sprintf(" %s group --group xxx-xxx-xxx", name), v.group, service)
      .Flags()
      .Text(&nodeGroupID, "group", v.group_help)
      .Required();
  addScope(verb, "nodes", Sprintf("%s %s%s", name, service, v.to_nodes),
           Sprintf(" %s nodes --nodeID xxx-xxx-xxx --nodeID xxx-xxx-xxx", name), v.nodes, service)
      .Flags()
      .TextList(&nodeIds, "nodeID", "node ID")
      .Required();
}

// Shared by the three `op` scopes, which write the same two variables. The command is required,
// its parameters may be left out.
void addOpFlags(cmdline::Command& c) {
  c.Flags().Text(&opCmd, "opCmd", "op command").Required();
  c.Flags().Text(&opParams, "opParams", "op params");
}

// ---- plug-in commands ----

// Where the flags of one plug-in command land when parsed.
struct FlagSlot {
  // The flag set keeps the address of a field in here, so a slot must not move or die before
  // parsing and running are over. That is why slots are held by shared pointers.
  std::string name;
  // Selects which of the value fields below is in use; the others keep their initial values.
  capi::FlagType type;
  std::string text;
  bool on = false;
  int64_t number = 0;
  std::vector<std::string> list;

  // Turns the value into the list of strings that CommandContext takes for every flag: the number
  // 5 becomes {"5"}, an unset bool {"false"}. A flag that was not given still appears, with its
  // default.
  std::vector<std::string> Values() const {
    switch (type) {
      case capi::FlagType::kString:
        return {text};
      case capi::FlagType::kBool:
        return {on ? "true" : "false"};
      case capi::FlagType::kInt:
        return {std::to_string(number)};
      case capi::FlagType::kStringList:
        return list;
    }
    return {};
  }
};
using Slots = std::vector<std::shared_ptr<FlagSlot>>;

// Registers `f` bound to a new slot. A default that does not parse leaves the zero value.
std::shared_ptr<FlagSlot> bindFlag(cmdline::FlagSet& set, const capi::Flag& f) {
  // On the heap from the start, because the registrations below store pointers into it.
  auto slot = std::make_shared<FlagSlot>(FlagSlot{.name = f.Name, .type = f.Type, .text = {}, .list = {}});
  cmdline::Flag* flag = nullptr;
  switch (f.Type) {
    case capi::FlagType::kString:
      flag = &set.Text(&slot->text, f.Name, f.Usage, f.Default);
      break;
    case capi::FlagType::kBool:
      flag = &set.Bool(&slot->on, f.Name, f.Usage, cmdline::ParseBool(f.Default).value_or(false));
      break;
    case capi::FlagType::kInt:
      flag = &set.Int(&slot->number, f.Name, f.Usage, cmdline::ParseInt(f.Default).value_or(0));
      break;
    case capi::FlagType::kStringList:
      // The default of a list is one text with commas: "a,b" gives the two values a and b.
      flag = &set.TextList(&slot->list, f.Name, f.Usage,
                           cmdline::SplitCommaValues(f.Default).value_or(std::vector<std::string>{}));
      break;
  }
  // Only a one-character shorthand is used; an empty or longer one leaves the flag with its long
  // name alone.
  if (f.Shorthand.size() == 1) flag->Short(f.Shorthand[0]);
  if (f.Required) flag->Required();
  return slot;
}

// "say [text]" gives "say". Without a space the search finds nothing and the whole text is
// returned.
std::string firstWord(const std::string& use) {
  return use.substr(0, use.find(' '));
}

// Whether `parent` already has a command answering to the name or an alias of `desc`.
bool taken(const cmdline::Command& parent, const capi::Command& desc) {
  if (parent.FindChild(firstWord(desc.Use))) return true;
  // Aliases count as well: a command "run" with the alias "start" is refused in a service's
  // branch, where "start" exists already.
  for (const std::string& a : desc.Aliases)
    if (parent.FindChild(a)) return true;
  return false;
}

void warnTaken(std::ostream& warn, const std::string& service, const std::string& name) {
  warn << Sprintf("warning: service %q: command %q is already taken; skipped\n", service, name);
}

// Declared ahead because mounting and building call each other, once per level of sub-commands.
std::unique_ptr<cmdline::Command> buildPluginCommand(const capi::Command& desc, const std::string& service,
                                                     std::ostream& warn, const Slots& inherited);

// Adds the command of `desc` under `parent` unless its name is taken.
void mountPluginCommand(cmdline::Command& parent, const capi::Command& desc, const std::string& service,
                        std::ostream& warn, const Slots& inherited) {
  // A refused command takes its sub-commands with it. Among siblings of one name the first wins.
  // The error stream gets a warning and the rest of the tree is still built.
  if (taken(parent, desc)) return warnTaken(warn, service, firstWord(desc.Use));
  parent.AddCommand(buildPluginCommand(desc, service, warn, inherited));
}

std::unique_ptr<cmdline::Command> buildPluginCommand(const capi::Command& desc, const std::string& service,
                                                     std::ostream& warn, const Slots& inherited) {
  auto c = std::make_unique<cmdline::Command>(desc.Use, desc.Short);
  c->long_help = desc.Long;
  c->example = desc.Example;
  c->aliases = desc.Aliases;
  // The flags of this command, persistent or not; its own action sees them together with the
  // inherited ones.
  Slots own;
  Slots below = inherited;  // what the sub-commands see: ours that persist as well
  for (const capi::Flag& f : desc.Flags) {
    own.push_back(bindFlag(f.Persistent ? c->PersistentFlags() : c->Flags(), f));
    // The same slot goes into both lists, so a persistent flag given after a sub-command's name
    // lands where that sub-command's action reads it.
    if (f.Persistent) below.push_back(own.back());
  }
  // Without an action `run` stays unset, and the command serves to group its sub-commands.
  if (desc.Action) {
    // Captures copies of both lists, since the originals are gone by the time the command runs.
    // The copied pointers also keep the slots alive as long as the command.
    c->run = [action = desc.Action, inherited, own](cmdline::Command&, const std::vector<std::string>& args) {
      std::map<std::string, std::vector<std::string>> flags;
      for (const Slots* slots : {&inherited, &own})  // nearer flags shadow farther ones
        for (const auto& s : *slots) flags[s->name] = s->Values();
      // The plug-in's error goes straight to the framework. A failure printed inside the operation
      // callback does not show in this result; the mark it left makes Execute end with 1.
      return action(capi::CommandContext(std::move(flags), args));
    };
  }
  // Must follow the flag loop, because `below` has to be complete before the sub-commands copy it.
  for (const capi::Command& sub : desc.Commands) mountPluginCommand(*c, sub, service, warn, below);
  return c;
}

}  // namespace

void addServiceStartCmd(cmdline::Command& parent, const std::string& service) {
  addVerb(parent,
          {"start", sendServiceStartToNetwork, sendServiceStartToGroup, sendServiceStartToNodes,
           "node group ID", " to node"},
          service);
}

void addServiceStopCmd(cmdline::Command& parent, const std::string& service) {
  addVerb(parent,
          {"stop", sendServiceStopToNetwork, sendServiceStopToGroup, sendServiceStopToNodes, "node group id",
           " to nodes"},
          service);
}

void addServiceResetCmd(cmdline::Command& parent, const std::string& service) {
  addVerb(parent,
          {"reset", sendServiceResetToNetwork, sendServiceResetToGroup, sendServiceResetToNodes,
           "node group id", " to nodes"},
          service);
}

void addServiceOpCmd(cmdline::Command& parent, const std::string& service) {
  // The general way to send an operation, offered for a service whose plug-in gave no commands of
  // its own.
  auto& op = parent.AddCommand(NewCommand("op", "send op to service " + service));
  auto& network =
      addScope(op, "network", Sprintf("send op to service %s to network", service),
               " op network --networkID xxx-xxx-xxx --includeSubnetworks --opCmd CONFIG --opParams "
               "\"...\"",
               sendServiceApplyOpsCmdToNetwork, service);
  network.Flags().Text(&networkID, "networkID", "network ID").Required();
  network.Flags().Bool(&includeSubnetworks, "includeSubnetworks", "include subnetworks");
  addOpFlags(network);
  auto& group = addScope(op, "group", Sprintf("send op to %s to the group", service),
                         " op group --group xxx-xxx-xxx --opCmd CONFIG --opParams \"...\"",
                         sendServiceApplyOpsCmdToGroup, service);
  group.Flags().Text(&nodeGroupID, "group", "node group id").Required();
  addOpFlags(group);
  auto& nodes =
      addScope(op, "nodes", Sprintf("send op to %s to node", service),
               " op nodes --nodeID xxx-xxx-xxx --nodeID xxx-xxx-xxx --opCmd CONFIG --opParams \"...\"",
               sendServiceApplyOpsCmdToNodes, service);
  nodes.Flags().TextList(&nodeIds, "nodeID", "node ID").Required();
  addOpFlags(nodes);
}

capi::ServiceOpsCallback getApplyCLIOpsCommandFunc(const std::string& service) {
  // The service name is captured by value, because the plug-in keeps the callback beyond this
  // call.
  return [service](commonapi::ServiceScope scope, const std::vector<std::string>& list,
                   const std::string& cmd, const std::string& params) -> Err {
    // Stored first because the senders take the command from these variables and not from
    // arguments.
    opCmd = cmd;
    opParams = params;
    // An empty list is refused for every scope, so the code below may read the first element.
    if (list.empty()) return Errorf("invalid opScopeList: %v", list);
    switch (scope) {
      case commonapi::ServiceScopeNetwork:
      // Both network scopes lead to the same request, as a network operation covers the
      // sub-networks anyway.
      case commonapi::ServiceScopeNetworkWithSubnetworks:
        // A network request carries a single ID: {"n1"} is sent, {"n1","n2"} is refused before
        // anything goes out.
        if (list.size() != 1) return Errorf("invalid opScopeList: %v", list);
        networkID = list[0];
        sendServiceApplyOpsCmdToNetwork(service);
        // Returned even when the sender failed: it has already printed the reason and marked the
        // run, and an error here would have the plug-in report it again.
        return Err();
      case commonapi::ServiceScopeNodeGroup:
        if (list.size() != 1) return Errorf("invalid opScopeList: %v", list);
        nodeGroupID = list[0];
        sendServiceApplyOpsCmdToGroup(service);
        return Err();
      case commonapi::ServiceScopeNode:
        // Nodes may be several; the sender makes one request for each ID, in the order of the
        // list.
        nodeIds = list;
        sendServiceApplyOpsCmdToNodes(service);
        return Err();
    }
    // Reached when the value matches none of the cases. The number is printed, since there is no
    // name for it.
    return Errorf("invalid opScope: %d", static_cast<int>(scope));
  };
}

void addServiceCmd(cmdline::Command& parent, const std::vector<capi::Command>& commands,
                   const std::string& service) {
  auto& branch = parent.AddCommand(NewCommand(service, "manage service " + service));
  // The built-in verbs go in before the plug-in's commands, so a plug-in cannot replace start,
  // stop or reset; its command of that name is skipped with a warning.
  addServiceStartCmd(branch, service);
  addServiceStopCmd(branch, service);
  addServiceResetCmd(branch, service);
  // An empty list comes from an unusable plug-in or from one that offers nothing. Either way the
  // service can still be operated through `op`.
  if (commands.empty()) return addServiceOpCmd(branch, service);
  // The empty list at the end means that top-level plug-in commands inherit no flags.
  for (const capi::Command& desc : commands) mountPluginCommand(branch, desc, service, std::cerr, {});
}

void addServiceCommand(cmdline::Command& root) {
  auto& service =
      root.AddCommand(NewCommand("service", "ZERRA Service control", "Control the zerra Service"));
  // Added before the loop over the services, since the check there finds only commands that
  // already exist.
  auto& show = service.AddCommand(NewCommand("show", "Show services"));
  // The show actions capture nothing; those that need an ID read it from the file-level variable
  // after parsing.
  addLeaf(show, "all", "Show all services", "zerracli service show all", [] {
    pb::IncludeZerra req;
    req.set_include_zerra(false);  // the framework's own entry is not asked for
    showServices(&ManagementClient::GetAllServices, req, true);
  });
  addLeaf(show, "network", "Show all services on a network", "zerracli service show network --id xxx-xxx-xxx",
          [] {
            pb::Network_Id req;
            req.set_network_id(networkID);
            showServices(&ManagementClient::GetServicesOfNetwork, req, false);
          })
      .Flags()
      .Text(&networkID, "id", "Set the network ID")
      .Required();
  addLeaf(show, "group", "Show all services in a group", "zerracli service show group --id xxx-xxx-xxx",
          [] {
            pb::NodeGroup_Id req;
            req.set_node_group_id(nodeGroupID);
            showServices(&ManagementClient::GetServicesOfNodeGroup, req, false);
          })
      .Flags()
      .Text(&nodeGroupID, "id", "Set the node group")
      .Required();
  addLeaf(show, "node", "Show all services on a node", "zerracli service show node --id xxx-xxx-xxx",
          [] {
            pb::Node_Id req;
            req.set_node_id(nodeID);
            showServices(&ManagementClient::GetServicesOfNode, req, false);
          })
      .Flags()
      .Text(&nodeID, "id", "Set the node ID")
      .Required();

  for (const auto& [name, commands] : services) {
    // A branch named so would hide `service show`.
    if (service.FindChild(name)) {
      warnTaken(std::cerr, name, name);
      continue;
    }
    // `commands` may be empty here; addServiceCmd then falls back to `op`.
    addServiceCmd(service, commands, name);
  }
}

}  // namespace zerra::cli::cmd
