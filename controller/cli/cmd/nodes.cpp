/*
 * Builds the node command tree and runs its actions: each action turns flag values into a request,
 * calls the controller through ManagementClient and prints the outcome or passes the error back.
 * addNodeCmd is the entry point; it registers the commands and ties their flags to the variables
 * below, which the actions read once the command line is parsed. Single calls go through CallOnce,
 * while the two updates open one client with Connect, read what is stored, and use it through Pick
 * to fill in for flags not given. Pick and Changed find a flag by its text name, so that name must
 * match the one used at registration.
 */
#include "controller/cli/cmd/nodes.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/printf.h"
#include "controller/cli/cmd/output.h"

namespace zerra::cli::cmd {

namespace {

namespace pb = ::zerra_management;
using cmdline::Command;
using management::ManagementClient;

// Flag values. Commands whose flags mean the same thing share one; a process
// runs one command, so the sharing never shows.
std::string nodeParentID;
// Filled by --id of node update, delete, get and config.
std::string nodeID;
std::string nodeType;
std::string nodeName;
std::string nodeDescription;
// Stays false unless --managed is given, so a create without the flag sends false.
bool nodeManaged = false;
std::string nodeLocationAddress;
std::string nodeLocationDescription;
std::string nodeLocationTier;
std::string nodeIpmiIp;
std::string nodeIpmiUsername;
std::string nodeIpmiKey;
std::string nodeManagementHostname;
std::string nodeManagementIP;
std::string nodeInfoVendor;
std::string nodeInfoModel;
std::string nodeInfoSerialNumber;
// Entry i of this list, of the IPs and of the raw tags together describe one interface.
// CheckInterfaces must pass before anything indexes them side by side.
std::vector<std::string> nodeInterfaceNames;
std::vector<std::string> nodeInterfaceIPs;
std::vector<std::string> nodeInterfaceTagsRaw;
std::vector<std::string> nodeServices;
std::string nodeService;
std::string nodeConfig;
// Filled by --networkID in group list and by --root in group create.
std::string networkID;
std::string nodeGroupID;
std::string nodeGroupService;
std::string nodeGroupName;
std::string nodeGroupRemark;
std::string nodeGroupConfig;
// Filled by --node of group create and group update; group update reads it only through ListValue
// and Pick, so that stored members can take its place.
std::vector<std::string> nodeIds;

// An update makes a read and then a write, and both report under this one prefix: to the user they
// are a single operation.
constexpr std::string_view kUpdateNodeFailed = "fail to update node: ";
constexpr std::string_view kUpdateGroupFailed = "fail to update node group: ";
// Stands for any IPMI key: it shows neither the key nor its length.
constexpr std::string_view kKeyMask = "********";

// Requests.

// Cut at every comma; empty pieces and blanks stay.
std::vector<std::string> CutTags(std::string_view raw) {
  std::vector<std::string> tags;
  // No loop condition is needed: the return below ends it once no comma is left. For
  // "data,management" the first pass finds the comma at 4 and takes "data"; the second starts at
  // 5, finds none, takes "management" and returns.
  for (size_t start = 0;;) {
    const size_t comma = raw.find(',', start);
    // With no comma left, comma is npos and the count is huge; substr cuts it down to the rest of
    // the text, so the last piece needs no case of its own.
    tags.emplace_back(raw.substr(start, comma - start));
    if (comma == std::string_view::npos) return tags;
    // After a trailing comma, start equals the length of raw. Both find and substr accept that
    // position, so "a," gives "a" and then an empty piece.
    start = comma + 1;
  }
}

// The three interface lists go by position: they must be as long as each other.
Err CheckInterfaces(std::ostream& out) {
  // Three empty lists pass, which makes interfaces optional. Two names with two IPs but one tags
  // entry are refused; an interface without tags still needs an empty entry to hold its place.
  const size_t n = nodeInterfaceNames.size();
  if (nodeInterfaceIPs.size() == n && nodeInterfaceTagsRaw.size() == n) return Err();
  out << "Interface names, IPs and tags must be of the same length\n";
  // The message is already on out, so the returned error tells the caller that the failure has
  // been reported.
  return cmdline::kAlreadyReported;
}

// Indexes the IP and tag lists by the position of the name, so it relies on CheckInterfaces having
// passed. NodeCreate and NodeUpdate both call that first.
void AddInterfaces(pb::Node_NodeInfo& info) {
  for (size_t i = 0; i < nodeInterfaceNames.size(); ++i) {
    pb::Node_NodeInfo_Interface* iface = info.add_interfaces();
    iface->set_name(nodeInterfaceNames[i]);
    iface->set_ip(nodeInterfaceIPs[i]);
    // CutTags returns one empty piece for empty text, so without this test an interface with no
    // tags would be sent with one empty tag.
    if (!nodeInterfaceTagsRaw[i].empty())
      for (std::string& t : CutTags(nodeInterfaceTagsRaw[i])) iface->add_tags(std::move(t));
  }
}

// The fields create and update share. With a stored node, each flag the user did
// not give sends the stored value (the controller stores an update as given);
// interfaces always come from the flags.
template <class Req>
void FillNode(Req& req, const Command& cmd, const pb::Node* stored) {
  const bool s = stored != nullptr;
  // With no stored node this is protobuf's shared empty message, so the reads of kept below are
  // valid in both cases and need no null checks.
  const pb::Node& kept = s ? *stored : pb::Node::default_instance();
  // Type and name skip Pick because both flags are required by create and by update, so there is
  // never a missing value to fill from the stored node.
  req.set_type(static_cast<pb::Node_Type>(NodeTypeFromWord(nodeType)));
  req.set_name(nodeName);
  req.set_description(Pick(cmd, "description", nodeDescription, s, kept.description()));
  req.set_managed(Pick(cmd, "managed", nodeManaged, s, kept.managed()));

  // Starts as a copy of the whole stored location, so parts that no line below overwrites travel
  // back with the update.
  pb::Location loc = kept.location();  // no flag sets coordinates: the stored ones stay
  loc.set_address(Pick(cmd, "address", nodeLocationAddress, s, kept.location().address()));
  loc.set_description(
      Pick(cmd, "locationDescription", nodeLocationDescription, s, kept.location().description()));
  loc.set_location_tier(Pick(cmd, "locationTier", nodeLocationTier, s, kept.location().location_tier()));
  // The location is attached only when LocationSet accepts it; calling mutable_location earlier
  // would mark the field as present even with nothing in it.
  if (LocationSet(loc)) *req.mutable_location() = std::move(loc);

  // The request gets its info message in every case, while the parts inside it are attached only
  // if they hold something.
  pb::Node_NodeInfo& info = *req.mutable_info();
  const pb::Node_NodeInfo& was = kept.topo_info();
  // Built aside and attached only if a field is filled, since mutable_ipmi alone would make
  // has_ipmi true. Fields merge one by one: if only --ipmiKey is given on an update, the stored IP
  // and username go out together with the new key.
  pb::Node_NodeInfo_Ipmi ipmi;
  ipmi.set_ip(Pick(cmd, "ipmiIp", nodeIpmiIp, s, was.ipmi().ip()));
  ipmi.set_username(Pick(cmd, "ipmiUsername", nodeIpmiUsername, s, was.ipmi().username()));
  ipmi.set_key(Pick(cmd, "ipmiKey", nodeIpmiKey, s, was.ipmi().key()));
  if (!ipmi.ip().empty() || !ipmi.username().empty() || !ipmi.key().empty())
    *info.mutable_ipmi() = std::move(ipmi);
  // Same pattern as for IPMI: one non-empty field is enough to send the part, and two empty ones
  // leave it out.
  pb::Node_NodeInfo_Management mgmt;
  mgmt.set_hostname(Pick(cmd, "managementHostname", nodeManagementHostname, s, was.management().hostname()));
  mgmt.set_ip(Pick(cmd, "managementIP", nodeManagementIP, s, was.management().ip()));
  if (!mgmt.hostname().empty() || !mgmt.ip().empty()) *info.mutable_management() = std::move(mgmt);
  pb::Node_NodeInfo_Info device;
  device.set_vendor(Pick(cmd, "infoVendor", nodeInfoVendor, s, was.info().vendor()));
  device.set_model(Pick(cmd, "infoModel", nodeInfoModel, s, was.info().model()));
  device.set_serial_number(
      Pick(cmd, "infoSerialNumber", nodeInfoSerialNumber, s, was.info().serial_number()));
  if (!device.vendor().empty() || !device.model().empty() || !device.serial_number().empty())
    *info.mutable_info() = std::move(device);
  // Takes nothing from the stored node: an update without interface flags sends an empty interface
  // list, so a user who wants to send the present interfaces must name them again.
  AddInterfaces(info);
}

// Printouts.

// The node-information block: headings after `lead`, their lines two blanks deeper.
void PrintNodeInfoBlock(std::ostream& out, const std::string& lead, const pb::Node_NodeInfo& info) {
  // For a lead of a tab and two blanks, headings start there and their fields after a tab and four
  // blanks. This lets PrintNode use the same block at two depths.
  const std::string f = lead + "  ";
  // Parts are tested for presence, not content: one that is present but empty still prints its
  // heading and its blank fields.
  if (info.has_ipmi()) {
    out << lead << "Ipmi:\n"
        << f << "Ip: " << info.ipmi().ip() << '\n'
        << f << "Username: " << info.ipmi().username();
    // An empty key prints as nothing and a set one as the fixed mask, so the reader can tell
    // whether a key exists without seeing it.
    out << '\n' << f << "Key: " << (info.ipmi().key().empty() ? "" : kKeyMask) << '\n';
  }
  if (info.has_management()) {
    out << lead << "Management:\n"
        << f << "Hostname: " << info.management().hostname() << '\n'
        << f << "Ip: " << info.management().ip() << '\n';
  }
  if (info.has_info()) {
    out << lead << "Info:\n"
        << f << "Vendor: " << info.info().vendor() << '\n'
        << f << "Model: " << info.info().model() << '\n'
        << f << "SerialNumber: " << info.info().serial_number() << '\n';
  }
  if (info.interfaces_size() > 0) {
    out << lead << "Interfaces:\n";
    for (const pb::Node_NodeInfo_Interface& i : info.interfaces()) {
      out << f << "- Name: " << i.name() << '\n';
      // IP and tags get a line only when there is something to show; the name is printed in any
      // case because it opens the list entry.
      if (!i.ip().empty()) out << f << "  Ip: " << i.ip() << '\n';
      if (i.tags_size() > 0) out << f << "  Tags: " << JoinTexts(i.tags(), ",") << '\n';
    }
  }
  if (info.has_param()) {
    out << lead << "Params:\n"
        << f << "CPU: " << info.param().cpu() << '\n'
        << f << "Memory: " << info.param().memory() << '\n'
        << f << "Disk: " << info.param().disk() << '\n';
  }
}

// Prints one node as a list entry indented by a tab. Optional texts are left out when empty, while
// ID, type, name, network and managed state are always shown.
void PrintNode(std::ostream& out, const pb::Node& n) {
  out << "\t- ID: " << n.node_id() << "\n\t  Type: " << NodeTypeWord(n.type()) << "\n\t  Name: " << n.name()
      << '\n';
  if (!n.description().empty()) out << "\t  Description: " << n.description() << '\n';
  out << "\t  NetworkID: " << n.network_id() << '\n';
  // A location that is present but that LocationSet rejects is skipped together with its heading.
  if (n.has_location() && LocationSet(n.location())) {
    out << "\t  Location:\n";
    PrintLocationLines(out, "\t", n.location(), "Location Tier");
  }
  out << "\t  Managed: " << (n.managed() ? "true" : "false") << '\n';
  if (n.has_topo_info()) PrintNodeInfoBlock(out, "\t  ", n.topo_info());
  // Everything below belongs to the service node, so a node without one ends here. Output meant
  // for all nodes has to go above this line.
  if (!n.has_service_node()) return;
  const pb::Node_ServiceNode& sn = n.service_node();
  // EnumText gets the enum's descriptor along with the value, so each enum printed here must be
  // paired with its own descriptor: NodeState for the node, ServiceState for its services.
  out << "\t  ServiceNode:\n\t    State: " << EnumText(pb::Node_NodeState_descriptor(), sn.state()) << '\n';
  if (!sn.message().empty()) out << "\t    Message: " << sn.message() << '\n';
  if (sn.services_size() > 0) out << "\t    Services:\n";
  for (const pb::Node_ServiceNode_Service& svc : sn.services()) {
    out << "\t      - Name: " << svc.name()
        << "\n\t        State: " << EnumText(pb::Node_ServiceState_descriptor(), svc.state())
        << "\n\t        Config: " << svc.config() << '\n';
  }
  if (sn.has_register_info()) {
    out << "\t    RegisterInfo:\n";
    // The registered information has the same message type as topo_info above but sits deeper,
    // hence the longer lead.
    PrintNodeInfoBlock(out, "\t      ", sn.register_info());
  }
}

// Node actions.

Err NodeCreate(Command& cmd) {
  // Runs before the request is built, so mismatched lists end the command without a call to the
  // controller.
  if (Err e = CheckInterfaces(cmd.Out())) return e;
  pb::Node_Create req;
  req.set_parent_network_id(nodeParentID);
  // A null stored node means there is nothing to fall back on: the flag variables are used as they
  // are, empty when not given.
  FillNode(req, cmd, nullptr);
  for (std::string& s : ListValue(nodeServices)) req.add_service_names(std::move(s));
  return Done(CallOnce(cmd.Out(), "fail to create node: ", &ManagementClient::CreateNode, req));
}

// Reads the node, lays the given flags over it and sends the result, with one client for both
// calls. The read is needed because the update request carries whole values, and a field left
// empty by a missing flag would otherwise overwrite the stored one.
Err NodeUpdate(Command& cmd) {
  if (Err e = CheckInterfaces(cmd.Out())) return e;
  auto client = Connect(cmd.Out());
  if (!client) return client.error();
  pb::Node_GetReq get;
  get.add_node_ids(nodeID);
  auto read = CallOp(cmd.Out(), *client, kUpdateNodeFailed, &ManagementClient::GetNodesByIds, get);
  if (!read) return read.error();
  // Points into the reply held by read, which must therefore stay alive until FillNode is done.
  // The first node with the wanted ID is taken. If none matches, the pointer stays null and the
  // update is sent from the flags alone.
  const pb::Node* stored = nullptr;
  for (const pb::Node& n : read->nodes())
    if (!stored && n.node_id() == nodeID) stored = &n;

  pb::Node_Update req;
  req.set_node_id(nodeID);
  FillNode(req, cmd, stored);
  // Only a given --services replaces the set; given once empty, it clears it.
  if (cmd.Changed("services")) {
    // Tells the controller that the list is meant to be applied. Without --services the mark is
    // not set and no names are added, which keeps "leave alone" distinct from "clear".
    req.set_update_services(true);
    for (std::string& s : ListValue(nodeServices)) req.add_service_names(std::move(s));
  }
  return Done(CallOp(cmd.Out(), *client, kUpdateNodeFailed, &ManagementClient::UpdateNode, req));
}

Err NodeDelete(Command& cmd) {
  pb::Node_Id req;
  req.set_node_id(nodeID);
  return Done(CallOnce(cmd.Out(), "fail to delete node: ", &ManagementClient::DeleteNode, req));
}

Err NodeGet(Command& cmd) {
  pb::Node_GetReq req;
  req.add_node_ids(nodeID);
  req.set_include_links(true);
  auto reply = CallOnce(cmd.Out(), "fail to get node: ", &ManagementClient::GetNodesByIds, req);
  if (!reply) return reply.error();
  // A successful call may still return no nodes. That is turned into an error here, and it also
  // guards nodes(0) below, which needs at least one entry.
  if (reply->nodes_size() == 0) return Failed(cmd.Out(), "", Err::New("node not found"));
  PrintNode(cmd.Out(), reply->nodes(0));
  return Err();
}

// --config is not required; when it is left out, empty text is sent, which by the command's help
// unsets the current config.
Err NodeConfig(Command& cmd) {
  pb::Node_SetConfig req;
  req.set_node_id(nodeID);
  req.set_service_name(nodeService);
  req.set_config(nodeConfig);
  return Done(CallOnce(cmd.Out(), "fail to set node config: ", &ManagementClient::SetNodeServiceConfig, req));
}

// Node-group actions.

Err GroupList(Command& cmd) {
  pb::NodeGroup_ListReq req;
  req.set_network_id(networkID);
  req.set_service(nodeGroupService);
  auto reply = CallOnce(cmd.Out(), "fail to list node groups: ", &ManagementClient::ListNodeGroups, req);
  if (!reply) return reply.error();
  // No groups is not an error: the command prints a total of 0 and succeeds.
  cmd.Out() << Sprintf("[%d] Node Groups in Total\n", reply->node_group_ids_size());
  for (const std::string& id : reply->node_group_ids()) cmd.Out() << "- " << id << '\n';
  return Err();
}

Err GroupGet(Command& cmd) {
  pb::NodeGroup_Ids req;
  req.add_node_group_ids(nodeGroupID);
  auto reply = CallOnce(cmd.Out(), "fail to get node group: ", &ManagementClient::GetNodeGroupsByIds, req);
  if (!reply) return reply.error();
  // As in NodeGet, an empty reply becomes an error before groups(0) is read.
  if (reply->groups_size() == 0) return Failed(cmd.Out(), "", Err::New("node group not found"));
  const pb::NodeGroup& g = reply->groups(0);
  std::ostream& out = cmd.Out();
  out << "ID: " << g.node_group_id() << "\nName: " << g.name() << "\nNetwork ID: " << g.network_id()
      << "\nService: " << g.service_name() << '\n';
  if (!g.config().empty()) out << "Config: " << g.config() << '\n';
  if (!g.remark().empty()) out << "Remark: " << g.remark() << '\n';
  out << "Nodes: " << g.num_node() << '\n';
  return Err();
}

Err GroupNodes(Command& cmd) {
  pb::NodeGroup_Id req;
  req.set_node_group_id(nodeGroupID);
  auto reply =
      CallOnce(cmd.Out(), "fail to get nodes in node group: ", &ManagementClient::GetNodesOfNodeGroup, req);
  if (!reply) return reply.error();
  // The heading is printed even for a group without nodes, and the command still succeeds.
  cmd.Out() << "Nodes:\n";
  for (const pb::Node_Info& n : reply->nodes()) {
    cmd.Out() << "\t- ID: " << n.node_id() << "\n\t  Name: " << n.name()
              << "\n\t  Type: " << NodeTypeWord(n.type())
              << "\n\t  State: " << EnumText(pb::Node_NodeState_descriptor(), n.state()) << '\n';
  }
  return Err();
}

Err GroupCreate(Command& cmd) {
  pb::NodeGroup_Create req;
  req.set_name(nodeGroupName);
  req.set_network_id(networkID);
  req.set_service(nodeGroupService);
  req.set_remark(nodeGroupRemark);
  // The IDs are moved into the request, so the list being looped over is not usable afterwards.
  for (std::string& id : ListValue(nodeIds)) req.add_nodes(std::move(id));
  req.set_config(nodeGroupConfig);
  return Done(CallOnce(cmd.Out(), "fail to create node group: ", &ManagementClient::CreateNodeGroup, req));
}

// The stored group and, unless --node is given, its members: what an update
// keeps. A group not found leaves `group` absent.
struct StoredGroup {
  std::optional<pb::NodeGroup> group;
  std::vector<std::string> members;
};

// Makes up to two calls: one for the group, and one for its members only if they will be needed. A
// failed call returns an error, while a group that is not found is a normal result with both
// fields empty.
Result<StoredGroup> ReadGroup(std::ostream& out, const ManagementClient& client, const Command& cmd) {
  StoredGroup stored;
  pb::NodeGroup_Ids ids;
  ids.add_node_group_ids(nodeGroupID);
  auto groups = CallOp(out, client, kUpdateGroupFailed, &ManagementClient::GetNodeGroupsByIds, ids);
  if (!groups) return Fail(groups.error());
  // Copies the first match, because the reply ends with this function while the result goes back
  // to GroupUpdate.
  for (const pb::NodeGroup& g : groups->groups())
    if (!stored.group && g.node_group_id() == nodeGroupID) stored.group = g;
  // When --node is given, the user's list replaces the members, so reading the stored ones would
  // be a wasted call. In that case members stays empty and GroupUpdate must not rely on it.
  if (!stored.group || cmd.Changed("node")) return stored;
  pb::NodeGroup_Id id;
  id.set_node_group_id(nodeGroupID);
  auto members = CallOp(out, client, kUpdateGroupFailed, &ManagementClient::GetNodesOfNodeGroup, id);
  if (!members) return Fail(members.error());
  for (const pb::Node_Info& n : members->nodes()) stored.members.push_back(n.node_id());
  return stored;
}

// Same read-then-write scheme as NodeUpdate. Only --id is required, so a call with just --id and
// --remark sends the stored name, config and members along with the new remark.
Err GroupUpdate(Command& cmd) {
  auto client = Connect(cmd.Out());
  if (!client) return client.error();
  auto stored = ReadGroup(cmd.Out(), *client, cmd);
  if (!stored) return stored.error();
  const bool s = stored->group.has_value();
  // An absent group falls back to the empty default message, so kept can be read in the calls
  // below whether or not the group was found.
  const pb::NodeGroup& kept = s ? *stored->group : pb::NodeGroup::default_instance();
  pb::NodeGroup_Update req;
  req.set_node_group_id(nodeGroupID);
  req.set_name(Pick(cmd, "name", nodeGroupName, s, kept.name()));
  req.set_remark(Pick(cmd, "remark", nodeGroupRemark, s, kept.remark()));
  // Kept in a named variable so that it lives through the whole loop below, even if Pick hands
  // back a reference to it.
  const std::vector<std::string> given = ListValue(nodeIds);
  for (const std::string& id : Pick(cmd, "node", given, s, stored->members)) req.add_nodes(id);
  req.set_config(Pick(cmd, "config", nodeGroupConfig, s, kept.config()));
  return Done(CallOp(cmd.Out(), *client, kUpdateGroupFailed, &ManagementClient::UpdateNodeGroup, req));
}

Err GroupDelete(Command& cmd) {
  pb::NodeGroup_Id req;
  req.set_node_group_id(nodeGroupID);
  return Done(CallOnce(cmd.Out(), "fail to delete node group: ", &ManagementClient::DeleteNodeGroup, req));
}

// Building the tree.

// The flags of create and update, in the order of their examples.
void AddNodeFields(Command& cmd, bool update) {
  cmdline::FlagSet& f = cmd.Flags();
  if (update) {
    // The two commands differ here: update names an existing node and create names a parent,
    // matching what NodeUpdate and NodeCreate put in their requests.
    f.Text(&nodeID, "id", "node ID").Required();
  } else {
    f.Text(&nodeParentID, "parentID", "node parent ID").Required();
  }
  f.Text(&nodeType, "type", "node type").Required();
  f.Text(&nodeName, "name", "node name").Required();
  f.Text(&nodeDescription, "description", "node description");
  f.Text(&nodeLocationAddress, "address", "node address");
  f.Text(&nodeLocationDescription, "locationDescription", "node location description");
  f.Text(&nodeLocationTier, "locationTier", "node location tier");
  f.Bool(&nodeManaged, "managed", update ? "node managed flag" : "node managed");
  f.Text(&nodeIpmiIp, "ipmiIp", "node ipmi ip");
  f.Text(&nodeIpmiUsername, "ipmiUsername", "node ipmi username");
  f.Text(&nodeIpmiKey, "ipmiKey", "node ipmi key");
  f.Text(&nodeManagementHostname, "managementHostname", "node management hostname");
  f.Text(&nodeManagementIP, "managementIP", "node management ip");
  f.Text(&nodeInfoVendor, "infoVendor", "node info vendor");
  f.Text(&nodeInfoModel, "infoModel", "node info model");
  f.Text(&nodeInfoSerialNumber, "infoSerialNumber", "node info serial number");
  f.TextList(&nodeInterfaceNames, "interfaceNames", "node interface names");
  f.TextList(&nodeInterfaceIPs, "interfaceIPs", "node interface ips");
  f.TextList(&nodeInterfaceTagsRaw, "interfaceTags", "node interface tags split with comma");
  f.TextList(&nodeServices, "services",
             update
                 ? "node service install set, replace semantics; pass the flag to update, pass empty to clear"
                 : "node service install set (enrollment install set)");
}

// The example's flags after the first, with the sample values.
constexpr char kNodeExampleTail[] =
    " --type server --name n1s1 --description \"network 1 server 1\" --address \"10.0.1.3\" "
    "--locationDescription "
    "\"unknown address\" --locationTier district --managed --ipmiIp \"10.0.1.3\" --ipmiUsername velto "
    "--ipmiKey "
    "8826 --managementHostname \"n1-s1\" --managementIP \"10.0.1.3\" --infoVendor Dell --infoModel S1234 "
    "--infoSerialNumber 12345678 --interfaceNames eth0 --interfaceIPs \"172.17.0.0/16\" --interfaceTags "
    "data,management";

// Adds the required --id and returns the same command. The caller chooses the variable, which must
// be the one the action reads: nodeID for node commands, nodeGroupID for group commands.
Command& WithID(Command& cmd, std::string* value, const char* help) {
  cmd.Flags().Text(value, "id", help).Required();
  return cmd;
}

void AddGroupCmd(Command& node) {
  // A command with no action of its own; it only holds the subcommands added below.
  Command& group =
      node.AddCommand(NewCommand("group", "Node Group Operations", "Node Group Operations", "", nullptr));
  Command& list = group.AddCommand(
      NewCommand("list", "List node groups", "List node groups",
                 "zerracli node group list --service zerra --networkID xxx-xxx-xxx", GroupList));
  list.Flags().Text(&nodeGroupService, "service", "node group service").Required();
  list.Flags().Text(&networkID, "networkID", "node group network ID").Required();
  WithID(group.AddCommand(NewCommand("get", "Get a node group", "Get a node group",
                                     "zerracli node group get --id xxx-xxx-xxx", GroupGet)),
         &nodeGroupID, "node group ID");
  WithID(group.AddCommand(NewCommand("nodes", "Get nodes in a node group", "Get nodes in a node group",
                                     "zerracli node group nodes --id xxx-xxx-xxx", GroupNodes)),
         &nodeGroupID, "node group ID");
  Command& create = group.AddCommand(NewCommand(
      "create", "Create a node group", "Create a node group",
      "zerracli node group create --root xxx-xxx-xxx --name nodeGroupName --remark nodeGroupRemark --node "
      "xxx-xxx-xxx --node xxx-xxx-xxx --service myservice --config service1Config",
      GroupCreate));
  create.Flags().Text(&networkID, "root", "node group root network").Required();
  create.Flags().Text(&nodeGroupName, "name", "node group name").Required();
  create.Flags().Text(&nodeGroupRemark, "remark", "node group remark");
  create.Flags().TextList(&nodeIds, "node", "node IDs");
  create.Flags().Text(&nodeGroupService, "service", "node group services").Required();
  create.Flags().Text(&nodeGroupConfig, "config", "node group config");
  Command& update = group.AddCommand(NewCommand(
      "update", "Update a node group", "Update a node group",
      "zerracli node group update --id nodeGroupID --name nodeGroupName --remark nodeGroupRemark --node "
      "xxx-xxx-xxx --node xxx-xxx-xxx --config service1Config",
      GroupUpdate));
  WithID(update, &nodeGroupID, "node group ID");
  // Not required, unlike in create: a missing name is filled from the stored group. There is also
  // no --service here, and GroupUpdate sends none.
  update.Flags().Text(&nodeGroupName, "name", "node group name");
  update.Flags().Text(&nodeGroupRemark, "remark", "node group remark");
  update.Flags().TextList(&nodeIds, "node", "node IDs");
  update.Flags().Text(&nodeGroupConfig, "config", "node group config");
  WithID(group.AddCommand(NewCommand("delete", "Delete a node group", "Delete a node group",
                                     "zerracli node group delete --id nodeGroupID", GroupDelete)),
         &nodeGroupID, "node group ID");
}

}  // namespace

void addNodeCmd(Command& root) {
  Command& node = root.AddCommand(NewCommand("node", "Node Operations", "Node Operations", "", nullptr));
  // Create and update share one flag set and one example tail; the last argument selects the
  // variant. The example's first part is made a std::string because two character arrays cannot be
  // joined with +.
  AddNodeFields(
      node.AddCommand(NewCommand(
          "create", "Create a node", "Create a node",
          std::string("zerracli node create --parentID xxx-xxx-xxx") + kNodeExampleTail, NodeCreate)),
      false);
  AddNodeFields(node.AddCommand(NewCommand(
                    "update", "Update a node", "Update a node",
                    std::string("zerracli node update --id xxx-xxx-xxx") + kNodeExampleTail, NodeUpdate)),
                true);
  WithID(node.AddCommand(NewCommand("delete", "Delete a node", "Delete a node",
                                    "zerracli node delete --id xxx-xxx-xxx", NodeDelete)),
         &nodeID, "node ID");
  WithID(node.AddCommand(
             NewCommand("get", "Get a node", "Get a node", "zerracli node get --id xxx-xxx-xxx", NodeGet)),
         &nodeID, "node ID");
  Command& config = node.AddCommand(NewCommand(
      "config", "Set a node config", "Set a node config, config can be empty to unset current config",
      "zerracli node config --id xxx-xxx-xxx --service myservice --config service1Config", NodeConfig));
  WithID(config, &nodeID, "node ID");
  config.Flags().Text(&nodeService, "service", "config service").Required();
  config.Flags().Text(&nodeConfig, "config", "node config");
  AddGroupCmd(node);
}

}  // namespace zerra::cli::cmd
