// Enumerations and fixed lists of the plug-in boundary. The integer enumerations keep
// their numbers: the management protocol and the node agent use the same ones.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zerra::commonapi {

enum NodeState : int {
  NodeStateUnregistered = 0,
  NodeStateOffline = 1,
  NodeStateOnline = 2,
  NodeStateMaintenance = 3,
};

enum ServiceState : int {
  ServiceStateUnavailable = 0,
  ServiceStateUninitialized = 1,
  ServiceStateInitialized = 2,
  ServiceStateConfiguring = 3,
  ServiceStateRunning = 4,
  ServiceStateMalfunctioning = 5,
};

enum EnrollmentState : int {
  EnrollmentStateUnbound = 0,
  EnrollmentStateTokenIssued = 1,
  EnrollmentStateCertIssued = 2,
  EnrollmentStateBound = 3,
};

// Which nodes an operation addresses; 0 and any other number are invalid.
enum ServiceScope : int {
  ServiceScopeNetwork = 1,                 // the nodes directly in the listed networks
  ServiceScopeNetworkWithSubnetworks = 2,  // and in every network below them
  ServiceScopeNodeGroup = 3,               // the members of the listed node groups
  ServiceScopeNode = 4,                    // the listed nodes
};

// Where a node's service configuration comes from; 0: not set.
enum ServiceSource : int {
  ServiceConfigSourceNode = 1,
  ServiceConfigSourceNodeGroup = 2,
};

using NodeType = std::string;
inline constexpr std::string_view NodeTypeRouter = "router";
inline constexpr std::string_view NodeTypeSwitch = "switch";
inline constexpr std::string_view NodeTypeAppliance = "appliance";
inline constexpr std::string_view NodeTypeFirewall = "firewall";
inline constexpr std::string_view NodeTypeLoadBalancer = "lb";
inline constexpr std::string_view NodeTypeAccessPoint = "ap";
inline constexpr std::string_view NodeTypeDevice = "device";
inline constexpr std::string_view NodeTypeServer = "server";

// In the order of the management protocol's node types 1 to 8.
inline constexpr std::array<std::string_view, 8> NodeTypes = {
    NodeTypeRouter,       NodeTypeSwitch,      NodeTypeAppliance, NodeTypeFirewall,
    NodeTypeLoadBalancer, NodeTypeAccessPoint, NodeTypeDevice,    NodeTypeServer,
};

// Roles of a node interface; each occurs at most once on one interface.
using NetIfType = std::string;
inline constexpr std::string_view NetIfTypeData = "data";
inline constexpr std::string_view NetIfTypeControl = "control";
inline constexpr std::string_view NetIfTypeInbound = "inbound";
inline constexpr std::string_view NetIfTypeOutbound = "outbound";
inline constexpr std::string_view NetIfTypeManagement = "management";

inline constexpr std::array<std::string_view, 5> NetIfTypes = {
    NetIfTypeData, NetIfTypeControl, NetIfTypeInbound, NetIfTypeOutbound, NetIfTypeManagement,
};

using NodeMode = std::string;
inline constexpr std::string_view NodeModeCluster = "cluster";

// Geographic tiers from the coarsest to the finest; a tier is coarser than another
// when it stands earlier.
inline constexpr std::array<std::string_view, 12> LocationTiers = {
    "world",    "country", "state", "city", "district", "campus",
    "building", "floor",   "room",  "row",  "rack",     "unit",
};

}  // namespace zerra::commonapi
