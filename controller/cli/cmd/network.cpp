/*
 * Builds the network and link command groups, turns their parsed flags into management calls and
 * prints the replies. Parsing the command line writes the flags into the variables at the top, and
 * the handler that runs copies them from there into a request. Creates and updates share one fill
 * function per kind: a null stored object means the flags go as they are, a found one supplies
 * what was not given. An update therefore reads first and writes second on one connection. A
 * failed call ends its handler before anything is printed from a reply.
 */
#include "controller/cli/cmd/network.h"

#include <cstdint>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/printf.h"
#include "controller/cli/cmd/login.h"
#include "controller/cli/cmd/output.h"

namespace zerra::cli::cmd {

namespace {

namespace pb = ::zerra_management;
using cmdline::Command;
using management::ManagementClient;

// Flag values. Commands whose flags mean the same thing share one; a process
// runs one command, so the sharing never shows.
std::string networkID;
std::string networkParentID;
std::string networkName;
std::string networkDescription;
std::vector<std::string> networkTiers;
// FillNetwork takes a coordinate of 0 as nothing to send, so these defaults must stay 0 or a
// create without location flags would send a location.
double networkLocationLatitude = 0;
double networkLocationLongitude = 0;
double networkLocationAltitude = 0;
std::string networkLocationAddress;
std::string networkLocationDescription;
std::string networkLocationTier;
std::string networkTopoFilePath;
std::string nodeID;
std::string linkID;
std::string fromNode;
std::string fromInterface;
std::string toNode;
std::string toInterface;
std::string description;
// Signed, so that --bandwidth -5 gets as far as CheckBandwidth and is refused there with a message
// of its own.
int64_t bandwidth = 0;

// In Mbps. The message in CheckBandwidth and the help text of --bandwidth spell the same limit
// out, so the three have to change together.
constexpr uint64_t kMaxBandwidth = 10000000;

// Networks.

// The location rule: a location only when a coordinate is not 0 or a text is not empty.
template <class Req>
void FillNetwork(Req& req, const Command& cmd, const pb::Network* stored) {
  // Tells Pick whether there is a stored value to fall back on. With nothing stored, the flag
  // variable is sent whether it was given or not.
  const bool s = stored != nullptr;
  // The default instance gives the lines below a location to read when nothing is stored. Both
  // branches are lvalues of one type, so this refers into `stored` and copies nothing.
  const pb::Location& kept = s ? stored->location() : pb::Location::default_instance();
  req.set_name(networkName);
  // The argument is evaluated before Pick runs, so `stored` has to be tested here as well,
  // although Pick is told by `s`.
  req.set_description(Pick(cmd, "description", networkDescription, s, s ? stored->description() : ""));
  // Tiers are replaced as a whole, not merged. With core and edge stored, --tier t sends just t,
  // --tier with an empty text sends none, and no --tier at all copies both.
  if (cmd.Changed("tier") || !s) {
    for (std::string& t : ListValue(networkTiers)) req.add_network_tiers(std::move(t));
  } else {
    *req.mutable_network_tiers() = stored->network_tiers();
  }
  // Built apart from the request, because calling mutable_location() would already make the field
  // present. The parts fall back one by one: --address a on a network stored at latitude 39.58
  // sends the new address together with 39.58.
  pb::Location loc;
  loc.set_latitude(Pick(cmd, "latitude", networkLocationLatitude, s, kept.latitude()));
  loc.set_longitude(Pick(cmd, "longitude", networkLocationLongitude, s, kept.longitude()));
  loc.set_altitude(Pick(cmd, "altitude", networkLocationAltitude, s, kept.altitude()));
  loc.set_address(Pick(cmd, "address", networkLocationAddress, s, kept.address()));
  loc.set_description(Pick(cmd, "locationDescription", networkLocationDescription, s, kept.description()));
  loc.set_location_tier(Pick(cmd, "locationTier", networkLocationTier, s, kept.location_tier()));
  // The test is on the merged values, not on which flags were given. So --latitude 0 alone creates
  // no location, and an update that gives 0 and empty texts for all parts sends none either.
  if (LocationSet(loc)) *req.mutable_location() = std::move(loc);
}

// The network with `id` anywhere in the tree, or null.
const pb::Network* FindNetwork(const google::protobuf::RepeatedPtrField<pb::Network>& networks,
                               const std::string& id) {
  // Depth first: a network is compared before its subnets, and the first match ends the search.
  // The result points into the caller's message, which must outlive it.
  for (const pb::Network& n : networks) {
    if (n.network_id() == id) return &n;
    if (const pb::Network* found = FindNetwork(n.subnets(), id)) return found;
  }
  return nullptr;
}

// The name remembered for `id`, or the id itself.
std::string DisplayName(const std::unordered_map<std::string, std::string>& names, const std::string& id) {
  // A listed entry with an empty name counts like one that is not listed, so a link end is not
  // printed blank.
  auto it = names.find(id);
  return it == names.end() || it->second.empty() ? id : it->second;
}

// For either end the node flag decides first: false means a network, whatever the interface holds.
// The ID is then looked up in the map of its own kind.
void PrintLinkEnds(std::ostream& out, const pb::Link& link,
                   const std::unordered_map<std::string, std::string>& nodes,
                   const std::unordered_map<std::string, std::string>& networks) {
  if (!link.from_node()) {
    out << "\t- From: [Network] " << DisplayName(networks, link.from_id()) << '\n';
  } else if (link.from_interface().empty()) {
    out << "\t- From: [Node] " << DisplayName(nodes, link.from_id()) << '\n';
  } else {
    out << "\t- Link: [Node] " << DisplayName(nodes, link.from_id()) << " [Interface] "
        << link.from_interface() << '\n';
  }
  if (!link.to_node()) {
    out << "\t- To: [Network] " << DisplayName(networks, link.to_id()) << '\n';
  } else if (link.to_interface().empty()) {
    out << "\t- To: [Node] " << DisplayName(nodes, link.to_id()) << '\n';
  } else {
    out << "\t- To: [Node] " << DisplayName(nodes, link.to_id()) << " [Interface] " << link.to_interface()
        << '\n';
  }
}

// Links must stay the last section. Their ends are shown by name, and those names are gathered
// while the networks and nodes above them are printed.
void PrintTopology(std::ostream& out, const pb::Network_Display& topo) {
  // Names by ID, taken from the two top lists of the reply. A node found just inside a network's
  // own node list is not entered, so a link to it shows the ID.
  std::unordered_map<std::string, std::string> networks, nodes;
  out << Sprintf("[%d] Location Tiers Found: [%s]\n\n", topo.location_tiers_size(),
                 JoinTexts(topo.location_tiers(), ", "));
  out << Sprintf("[%d] Sub-Networks Found:\n\n", topo.networks_size());
  for (const pb::Network_Display_Info& n : topo.networks()) {
    networks[n.network_id()] = n.name();
    out << "\t- ID: " << n.network_id() << "\n\t  Name: " << n.name()
        << "\n\t  Parent ID: " << n.parent_network_id() << '\n';
    if (!n.description().empty()) out << "\t  Description: " << n.description() << '\n';
    if (n.network_tiers_size() > 0)
      out << "\t  Network Tiers: [" << JoinTexts(n.network_tiers(), ", ") << "]\n";
    // Presence alone counts here: a location that is present but empty prints its heading with no
    // lines below. printNetwork asks LocationSet too and leaves the heading out.
    if (n.has_location()) {
      out << "\t  Location:\n";
      PrintLocationLines(out, "\t", n.location(), "Tier");
    }
    out << '\n';
  }
  out << Sprintf("[%d] Nodes Found:\n\n", topo.nodes_size());
  for (const pb::Node_Display& n : topo.nodes()) {
    nodes[n.node_id()] = n.name();
    // Gives a short word, such as lb for TYPE_LOAD_BALANCER or unknown for 42, where PrintNodeInfo
    // shows the enum's own name or number.
    out << "\t- ID: " << n.node_id() << "\n\t  Type: " << NodeTypeWord(n.type()) << "\n\t  Name: " << n.name()
        << '\n';
    if (n.has_location()) {
      out << "\t  Location:\n";
      PrintLocationLines(out, "\t", n.location(), "LocationTier");
    }
  }
  out << Sprintf("[%d] Links Found:\n\n", topo.links_size());
  for (const pb::Link& l : topo.links()) {
    PrintLinkEnds(out, l, nodes, networks);
    if (l.bandwidth() != 0) out << "\t  Bandwidth: " << l.bandwidth() << '\n';
    out << '\n';
  }
}

// The four lines of a node, each led by `lead`.
void PrintNodeInfo(std::ostream& out, std::string_view lead, const pb::Node_Info& n) {
  // EnumText prints the number when the enum has no name for the value, so a state of 7 shows as
  // 7.
  out << lead << "- ID: " << n.node_id() << '\n'
      << lead << "  Name: " << n.name() << '\n'
      << lead << "  Type: " << EnumText(pb::Node_Type_descriptor(), n.type()) << '\n'
      << lead << "  State: " << EnumText(pb::Node_NodeState_descriptor(), n.state()) << '\n';
}

Err NetworkAvailable(Command& cmd) {
  // CallOnce is given the output and the lead of the failure line, so a handler adds no message of
  // its own and just passes the error on.
  auto reply = CallOnce(cmd.Out(), "", &ManagementClient::ListAvailableNetworks, pb::Empty());
  if (!reply) return reply.error();
  cmd.Out() << Sprintf("[%d] Root Networks Found:\n\n", reply->networks_size());
  // Each root starts a tree of its own with an empty prefix and no connector, so several roots
  // stand at the left edge.
  for (const auto& root : reply->networks()) printTreeList(cmd.Out(), root, "", true, false);
  return Err();
}

Err NetworkTopo(Command& cmd) {
  pb::Network_GetReq req;
  req.set_network_id(networkID);
  auto reply = CallOnce(cmd.Out(), "", &ManagementClient::DisplayNetworks, req);
  if (!reply) return reply.error();
  PrintTopology(cmd.Out(), *reply);
  return Err();
}

Err NetworkImport(Command& cmd) {
  // The whole file before any connection; its bytes go as they are.
  auto data = ReadFile(networkTopoFilePath);
  if (!data) return Failed(cmd.Out(), "", data.error());
  pb::NetworkTopo req;
  req.set_raw_data(std::move(*data));
  return Done(CallOnce(cmd.Out(), "", &ManagementClient::ImportTopoFromFile, req));
}

Err NetworkExport(Command& cmd) {
  pb::Network_Id req;
  req.set_network_id(networkID);
  auto reply = CallOnce(cmd.Out(), "", &ManagementClient::ExportTopoFile, req);
  if (!reply) return reply.error();
  // The newline comes on top of the file's own bytes: data that ends in a newline is followed by
  // an empty line.
  cmd.Out() << reply->raw_data() << '\n';
  return Err();
}

Err NetworkNodes(Command& cmd) {
  pb::Node_ListReq req;
  req.set_network_id(networkID);
  req.set_include_subnetwork(false);
  auto reply = CallOnce(cmd.Out(), "", &ManagementClient::GetNodesOfNetwork, req);
  if (!reply) return reply.error();
  cmd.Out() << Sprintf("[%d] Nodes Found:\n\n", reply->nodes_size());
  for (const pb::Node_Info& n : reply->nodes()) PrintNodeInfo(cmd.Out(), "\t", n);
  return Err();
}

Err NetworkCreate(Command& cmd) {
  pb::Network_Create req;
  req.set_parent_network_id(networkParentID);
  FillNetwork(req, cmd, nullptr);
  return Done(CallOnce(cmd.Out(), "", &ManagementClient::CreateNetwork, req));
}

// The controller stores an update as given, so what the user left out is sent
// as stored.
Err NetworkUpdate(Command& cmd) {
  // Both calls use this client. If the read were left out or its error passed over, fields the
  // user did not give would go out empty and replace the stored ones.
  auto client = Connect(cmd.Out());
  if (!client) return client.error();
  auto tree = CallOp(cmd.Out(), *client, "", &ManagementClient::GetNetworkTopo, pb::Empty());
  if (!tree) return tree.error();
  pb::Network_Update req;
  req.set_network_id(networkID);
  // The found network points into `tree`, which must still be alive here. An ID the tree does not
  // hold gives null, and the request then carries the flags alone.
  FillNetwork(req, cmd, FindNetwork(tree->networks(), networkID));
  return Done(CallOp(cmd.Out(), *client, "", &ManagementClient::UpdateNetwork, req));
}

Err NetworkDelete(Command& cmd) {
  pb::Network_Id req;
  req.set_network_id(networkID);
  return Done(CallOnce(cmd.Out(), "", &ManagementClient::DeleteNetwork, req));
}

Err NetworkGet(Command& cmd) {
  auto reply = CallOnce(cmd.Out(), "", &ManagementClient::GetNetworkTopo, pb::Empty());
  if (!reply) return reply.error();
  // There is no count line, so an empty reply prints nothing at all.
  for (const pb::Network& n : reply->networks()) printNetwork(cmd.Out(), n, "");
  return Err();
}

// Links.

constexpr std::string_view kUpdateLinkFailed = "fail to update link: ";

// Read as unsigned, so a negative value is refused too.
Err CheckBandwidth(std::ostream& out) {
  // -1 becomes 18446744073709551615 and fails this one comparison; 0 and 10000000 itself pass.
  if (static_cast<uint64_t>(bandwidth) <= kMaxBandwidth) return Err();
  out << "bandwidth must be between 0 and 10000000\n";
  return cmdline::kAlreadyReported;
}

// The interface of the stored end on `node`, looking first at the end the flag names.
std::string StoredInterface(const pb::Link& link, const std::string& node, bool from_first) {
  // For a link stored from a (ia) to b (ib) and the flags --fromNode b --toNode a, the from side
  // asks for b and gets ib, the to side asks for a and gets ia. An interface follows its node when
  // the direction is turned round.
  const bool from = link.from_id() == node, to = link.to_id() == node;
  // When both ends are on one node, both tests hold and `from_first` decides, so each side keeps
  // its own interface.
  if (from && (from_first || !to)) return link.from_interface();
  if (to) return link.to_interface();
  // The node is on neither stored end, so there is no interface of its own to keep.
  return "";
}

// Both node IDs are required flags and go as given; the interfaces, bandwidth and description fall
// back on `stored`. CheckBandwidth must have passed before, since the cast below turns a negative
// value into a huge one.
template <class Req>
void FillLink(Req& req, const Command& cmd, const pb::Link* stored) {
  const bool s = stored != nullptr;
  req.set_from_node_id(fromNode);
  req.set_to_node_id(toNode);
  req.set_from_interface(
      Pick(cmd, "fromInterface", fromInterface, s, s ? StoredInterface(*stored, fromNode, true) : ""));
  req.set_to_interface(
      Pick(cmd, "toInterface", toInterface, s, s ? StoredInterface(*stored, toNode, false) : ""));
  req.set_bandwidth(Pick(cmd, "bandwidth", static_cast<uint64_t>(bandwidth), s, s ? stored->bandwidth() : 0));
  req.set_description(Pick(cmd, "description", description, s, s ? stored->description() : ""));
}

// Names come from the link itself, with no lookup as in PrintTopology. An end is judged by its ID,
// so an ID with no name prints empty quotes, while a missing ID drops the line.
void PrintLinkList(std::ostream& out, const pb::Link_List& list) {
  out << Sprintf("[%d] Links Found:\n", list.links_size());
  for (const pb::Link& l : list.links()) {
    out << "\t- ID: " << l.link_id() << '\n';
    if (!l.description().empty()) out << "\t  Description: " << l.description() << '\n';
    if (!l.from_id().empty()) out << "\t  From Node: \"" << l.from_name() << "\" [" << l.from_id() << "]\n";
    if (!l.from_interface().empty()) out << "\t  From Interface: " << l.from_interface() << '\n';
    if (!l.to_id().empty()) out << "\t  To Node: \"" << l.to_name() << "\" [" << l.to_id() << "]\n";
    if (!l.to_interface().empty()) out << "\t  To Interface: " << l.to_interface() << '\n';
    if (l.bandwidth() != 0) out << "\t  Bandwidth: " << l.bandwidth() << '\n';
  }
}

Err LinkShow(Command& cmd) {
  pb::Node_Id req;
  req.set_node_id(nodeID);
  auto reply = CallOnce(cmd.Out(), "fail to get links: ", &ManagementClient::GetLinksOfNode, req);
  if (!reply) return reply.error();
  PrintLinkList(cmd.Out(), *reply);
  return Err();
}

Err LinkCreate(Command& cmd) {
  // Checked first, so a refused value makes no call.
  if (Err e = CheckBandwidth(cmd.Out())) return e;
  pb::Link_Create req;
  FillLink(req, cmd, nullptr);
  return Done(CallOnce(cmd.Out(), "fail to create link: ", &ManagementClient::CreateLink, req));
}

// As NetworkUpdate: the link is read from its from node's links first.
Err LinkUpdate(Command& cmd) {
  if (Err e = CheckBandwidth(cmd.Out())) return e;
  auto client = Connect(cmd.Out());
  if (!client) return client.error();
  pb::Node_Id of;
  // The links are asked for by the --fromNode value, which after a change of direction is the
  // stored to node.
  of.set_node_id(fromNode);
  // The read carries the same lead as the write, so the user sees a failed update whichever of the
  // two was refused.
  auto links = CallOp(cmd.Out(), *client, kUpdateLinkFailed, &ManagementClient::GetLinksOfNode, of);
  if (!links) return links.error();
  // Stays null when the node's links do not hold the ID, and the update is then built from the
  // flags alone. Otherwise it points into `links`, which must live until FillLink is done.
  const pb::Link* stored = nullptr;
  for (const pb::Link& l : links->links())
    if (l.link_id() == linkID) stored = &l;
  pb::Link_Update req;
  req.set_link_id(linkID);
  FillLink(req, cmd, stored);
  return Done(CallOp(cmd.Out(), *client, kUpdateLinkFailed, &ManagementClient::UpdateLink, req));
}

Err LinkDelete(Command& cmd) {
  pb::Link_Id req;
  req.set_link_id(linkID);
  return Done(CallOnce(cmd.Out(), "fail to delete link: ", &ManagementClient::DeleteLink, req));
}

// The names registered here must match those FillNetwork passes to Pick and Changed, or a flag the
// user gave would not be noticed and the stored value would be sent.
void AddNetworkFields(Command& cmd, bool update) {
  cmdline::FlagSet& f = cmd.Flags();
  if (update) {
    f.Text(&networkID, "id", "network ID, required").Required();
    f.Text(&networkName, "name", "network name, required").Required();
  } else {
    // Required asks that the flag is present, not that it has text: --parentID with an empty value
    // is accepted.
    f.Text(&networkParentID, "parentID", "network parent ID").Required();
    f.Text(&networkName, "name", "network name").Required();
  }
  f.Text(&networkDescription, "description", "network description");
  // One entry for each --tier. A comma does not split, so --tier a,b is the single tier a,b.
  f.TextList(&networkTiers, "tier", "network tier");
  f.Float(&networkLocationLatitude, "latitude", "network latitude [-90, 90]");
  f.Float(&networkLocationLongitude, "longitude", "network longitude [-180, 180]");
  f.Float(&networkLocationAltitude, "altitude", "network altitude");
  f.Text(&networkLocationAddress, "address", "network address");
  f.Text(&networkLocationDescription, "locationDescription", "network location description");
  f.Text(&networkLocationTier, "locationTier", "network location tier");
}

// FillLink looks the flags up by these names. Update requires both nodes as well, because
// StoredInterface finds the interfaces to keep by node.
void AddLinkFields(Command& cmd) {
  cmdline::FlagSet& f = cmd.Flags();
  f.Text(&fromNode, "fromNode", "link from node").Required();
  f.Text(&fromInterface, "fromInterface", "link from interface");
  f.Text(&toNode, "toNode", "link to node").Required();
  f.Text(&toInterface, "toInterface", "link to interface");
  f.Text(&description, "description", "link description");
  f.Int(&bandwidth, "bandwidth", "link bandwidth in Mbps, 1 Mbps to 1 Tbps (10,000,000 Mbps), set 0 to omit");
}

Command& WithNetworkID(Command& cmd) {
  cmd.Flags().Text(&networkID, "id", "network ID").Required();
  return cmd;
}

}  // namespace

// The group has no handler of its own, so naming it alone prints its help and makes no call.
void addNetworkCmd(Command& root) {
  Command& network = root.AddCommand(
      NewCommand("network", "Show network information", "Show network topology information", "", nullptr));
  // addLinkCmd does not register these, so a root that mounts both groups gets them once.
  AddLoginFlags(root);
  network.AddCommand(NewCommand("available", "Show available networks", "Show available network information",
                                "zerracli network available", NetworkAvailable));
  WithNetworkID(
      network.AddCommand(NewCommand("topo", "Show network topology", "Show network topology information",
                                    "zerracli network topo --id xxx-xxx-xxx", NetworkTopo)));
  network
      .AddCommand(NewCommand("import", "Import a network", "Import a network",
                             "zerracli network import --file ./network.json", NetworkImport))
      .Flags()
      .Text(&networkTopoFilePath, "file", "network topo file path")
      .Required();
  WithNetworkID(
      network.AddCommand(NewCommand("export", "Export a root network", "Export a root network, root only!",
                                    "zerracli network export --id xxx-xxx-xxx", NetworkExport)));
  WithNetworkID(network.AddCommand(NewCommand("node", "Show network nodes", "Show network nodes information",
                                              "zerracli network node --id xxx-xxx-xxx", NetworkNodes)));
  AddNetworkFields(
      network.AddCommand(NewCommand(
          "create", "Create a network", "Create a network, parentID and name are required",
          "zerracli network create --parentID xxx-xxx-xxx --name testNetwork --description \"test "
          "network\" --tier core --latitude 39.58 --longitude 118.23 --altitude 10.22 --address "
          "\"unknown address\" --locationDescription \"unknown address\" --locationTier \"district\"",
          NetworkCreate)),
      false);
  AddNetworkFields(
      network.AddCommand(NewCommand(
          "update", "Update a network", "Update a network",
          "zerracli network update --id xxx-xxx-xxx --name testNetwork --description \"test network\" "
          "--tier core --latitude 39 --longitude 118.23 --altitude 10.22 --address \"unknown address\" "
          "--locationDescription \"unknown address\" --locationTier \"district\"",
          NetworkUpdate)),
      true);
  WithNetworkID(network.AddCommand(NewCommand("delete", "Delete a network", "Delete a network",
                                              "zerracli network delete --id xxx-xxx-xxx", NetworkDelete)));
  network.AddCommand(
      NewCommand("get", "Get all network info", "Get all network info", "zerracli network get", NetworkGet));
}

void addLinkCmd(Command& root) {
  Command& link = root.AddCommand(NewCommand("link", "Show the number of links in the network",
                                             "Show the number of links in the network", "", nullptr));
  link.AddCommand(NewCommand("show", "Show all links under a node", "Show all links under a node",
                             "zerracli link show --id xxx-xxx-xxx", LinkShow))
      .Flags()
      .Text(&nodeID, "id", "node ID")
      .Required();
  AddLinkFields(link.AddCommand(
      NewCommand("create", "Create a link", "Create a link",
                 "zerracli link create --fromNode xxx-xxx-xxx --fromInterface if1 --toNode xxx-xxx-xxx "
                 "--toInterface if2 --bandwidth 100000 --description \"node1 to node2\"",
                 LinkCreate)));
  // Held by reference because its flags come in two steps: the link's own ID, then the fields
  // shared with create.
  Command& update = link.AddCommand(
      NewCommand("update", "Update a link", "Update a link",
                 "zerracli link update --id xxx-xxx-xxx --fromNode xxx-xxx-xxx --fromInterface if1 --toNode "
                 "xxx-xxx-xxx --toInterface if2 --bandwidth 100000 --description \"node1 to node2\"",
                 LinkUpdate));
  update.Flags().Text(&linkID, "id", "link id").Required();
  AddLinkFields(update);
  link.AddCommand(NewCommand("delete", "Delete a link", "Delete a link",
                             "zerracli link delete --id xxx-xxx-xxx", LinkDelete))
      .Flags()
      .Text(&linkID, "id", "link id")
      .Required();
}

void printTreeList(std::ostream& out, const pb::Network_List_Topo& network, const std::string& prefix,
                   bool isFirst, bool isLast) {
  out << prefix;
  std::string child = prefix;
  // A root adds neither connector nor indent, so its subnets start in its own column and `isLast`
  // has no effect on it.
  if (!isFirst) {
    out << (isLast ? "└── " : "├── ");
    // Below a last child nothing more follows on that level, so blanks take the place of the bar.
    // With A before B under one root, a child of A is led by a bar and three blanks, a child of B
    // by four blanks.
    child += isLast ? "    " : "│   ";
  }
  out << network.name() << " (" << network.network_id() << ")\n";
  for (int i = 0; i < network.subnets_size(); ++i)
    printTreeList(out, network.subnets(i), child, false, i == network.subnets_size() - 1);
}

// Description and parent ID print even when empty; tiers, location, nodes and subnets are left out
// when there is nothing to show.
void printNetwork(std::ostream& out, const pb::Network& network, const std::string& prefix) {
  out << prefix << "- ID: " << network.network_id() << '\n'
      << prefix << "  Name: " << network.name() << '\n'
      << prefix << "  Description: " << network.description() << '\n'
      << prefix << "  Parent ID: " << network.parent_network_id() << '\n';
  if (network.network_tiers_size() > 0)
    out << prefix << "  Network Tiers: [" << JoinTexts(network.network_tiers(), ", ") << "]\n";
  if (network.has_location() && LocationSet(network.location())) {
    out << prefix << "  Location:\n";
    PrintLocationLines(out, prefix, network.location(), "Location Tier");
  }
  if (network.nodes_size() > 0) {
    out << prefix << "  Nodes:\n";
    for (const pb::Node_Info& n : network.nodes()) PrintNodeInfo(out, prefix + "    ", n);
  }
  if (network.subnets_size() > 0) {
    out << prefix << "  Subnets:\n";
    // Two blanks a level put a subnet's dash under the field names of its parent. Nodes go four
    // deeper, so they stand apart from subnets.
    for (const pb::Network& sub : network.subnets()) printNetwork(out, sub, prefix + "  ");
  }
}

}  // namespace zerra::cli::cmd
