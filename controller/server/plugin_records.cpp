/*
 * Copies the controller's stored records into the types handed to plug-ins. The node conversion is
 * the centre: it draws on the location, info and config-op conversions and decides whether a
 * service's configuration comes from the node or from its group. Networks are converted by
 * recursion through the server's lookup, with the current path guarding against cycles. Optional
 * parts that are absent in the record stay absent in the result.
 */
#include "controller/server/plugin_records.h"

#include "controller/server/server.h"

namespace zerra::server {

std::vector<capi::ConfigOp> convertConfigOpsToAPI(const std::vector<structs::ConfigOp>& ops) {
  std::vector<capi::ConfigOp> out;
  out.reserve(ops.size());
  for (const structs::ConfigOp& op : ops) out.push_back({.ID = op.ID, .ConfigParams = op.ConfigParam});
  return out;
}

std::optional<commonapi::Location> convertLocationToAPILocation(
    const std::optional<structs::Location>& location) {
  if (!location) return std::nullopt;
  commonapi::Location out{
      .Description = location->Description, .Tier = location->Tier, .Address = location->Address};
  // Three zeros stand for coordinates that were not set. A point at latitude 0, longitude 0 and
  // altitude 12 is still passed on, narrowed to float.
  if (const auto& c = location->Coordinates;
      c && !(c->Latitude == 0 && c->Longitude == 0 && c->Altitude == 0))
    out.Coordinates = commonapi::Coordinates{.Latitude = static_cast<float>(c->Latitude),
                                             .Longitude = static_cast<float>(c->Longitude),
                                             .Altitude = static_cast<float>(c->Altitude)};
  return out;
}

std::optional<commonapi::NodeInfo> convertInfoToAPIInfo(const std::optional<structs::Info>& info) {
  if (!info) return std::nullopt;
  // The mode is the same for each node converted here; it is not read from the record.
  commonapi::NodeInfo out{.Mode = std::string(commonapi::NodeModeCluster)};
  for (const auto& [name, i] : info->Interfaces) out.Interfaces[name] = {.Ip = i.Ip, .Tags = i.Tags};
  if (const auto& x = info->Ipmi)
    out.Ipmi = commonapi::Ipmi{.Ip = x->Ip, .Username = x->Username, .Key = x->Key};
  if (const auto& x = info->Management)
    out.Management = commonapi::Management{.Hostname = x->Hostname, .Ip = x->Ip};
  if (const auto& x = info->DeviceInfo)
    out.DeviceInfo =
        commonapi::DeviceInfo{.SerialNumber = x->SerialNumber, .Vendor = x->Vendor, .Model = x->Model};
  if (const auto& x = info->DeviceParam)
    out.DeviceParam = commonapi::DeviceParam{.CpuCore = x->CpuCore, .Memory = x->Memory, .Disk = x->Disk};
  return out;
}

// Fills the general part for any node and adds metadata and ServiceInfo only if the node runs
// `service`.
capi::Node convertNodeToAPINode(const ZERRAServer& srv, const structs::Node& node, const std::string& service,
                                const structs::NodeGroup* group) {
  capi::Node out{.ID = node.ID,
                 .Name = node.Name,
                 .Type = node.Type,
                 .EnrollmentState = srv.NodeEnrollmentState(node),
                 .NetworkID = node.NetworkID,
                 .NodeGroupID = group ? group->ID : "",
                 .Description = node.Description,
                 .Location = convertLocationToAPILocation(node.Location),
                 .Managed = true,
                 .Info = convertInfoToAPIInfo(node.TopoInfo)};
  // Without a service node the registration time and state keep their defaults.
  if (node.ServiceNode) {
    out.RegisteredAt = node.ServiceNode->RegisteredAt;
    out.State = node.ServiceNode->State;
  }
  auto it = node.Services.find(service);
  // The node does not have this service: the general part goes out with no ServiceInfo.
  if (it == node.Services.end()) return out;
  const structs::NodeService& own = it->second;
  out.Metadata = own.Meta;
  capi::ServiceInfo info{.Version = own.Version, .State = own.State};
  // The node's own configuration wins over the group's when it is not empty. Without a group the
  // node is named as the source even if its configuration is empty; a grouped node with an empty
  // one gets the group's.
  if (!group || !own.Config.empty()) {
    info.ConfigSource = commonapi::ServiceConfigSourceNode;
    info.UsedConfig = own.Config;
  } else {
    info.ConfigSource = commonapi::ServiceConfigSourceNodeGroup;
    info.UsedConfig = group->Config;
  }
  info.ConfigOps = convertConfigOpsToAPI(own.ConfigOps);
  // Unlike the configuration, the operations add up: the node's come first, then the group's, with
  // no merging of equal ids. Two of its own and three of the group give five.
  if (group) {
    auto fromGroup = convertConfigOpsToAPI(group->ConfigOps);
    info.ConfigOps.insert(info.ConfigOps.end(), fromGroup.begin(), fromGroup.end());
  }
  out.ServiceInfo = std::move(info);
  return out;
}

capi::NodeGroup convertNodeGroupToAPINodeGroup(const structs::NodeGroup& group) {
  return {.ID = group.ID,
          .NetworkID = group.NetworkID,
          .Name = group.Name,
          .Description = group.Remark,
          .Metadata = group.Meta,
          .Nodes = group.Nodes,
          .Config = group.Config,
          .ConfigOps = convertConfigOpsToAPI(group.ConfigOps)};
}

std::optional<capi::Network> convertNetworkToAPINetwork(const ZERRAServer& srv, const std::string& networkID,
                                                        std::set<std::string>& path) {
  auto network = srv.getNetworkByID(networkID);
  // The id is put on the path only for a known network. A failed insert means the walk is already
  // inside this network: with A holding B and B holding A, the result is A with B and nothing
  // below.
  if (!network || !path.insert(networkID).second) return std::nullopt;
  capi::Network out{.ID = network->ID,
                    .Name = network->Name,
                    .ParentID = network->ParentID,
                    .Description = network->Description,
                    .Tiers = network->Tiers,
                    .Location = convertLocationToAPILocation(network->Location)};
  // A sub-network that is unknown or closes a cycle is skipped; its siblings are still converted.
  for (const std::string& sub : network->SubNetworks)
    if (auto converted = convertNetworkToAPINetwork(srv, sub, path))
      out.Networks.push_back(std::move(*converted));
  // Taken off again on the way up, so that a network listed under two parents appears under both;
  // only its own ancestors are barred.
  path.erase(networkID);
  return out;
}

}  // namespace zerra::server
