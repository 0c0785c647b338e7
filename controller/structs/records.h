// The controller's inventory records as they are kept in memory and stored: one
// document per record, every field under its name in lower case ("rootid",
// "topoinfo", "nodepair"), nested records alike. Records carry no behaviour beyond
// validation; the server fills, changes and stores them under its named locks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/err.h"
#include "common/timeval.h"
#include "service-api/common/types.h"
#include "service-api/common/version.h"

namespace zerra::structs {

using commonapi::EnrollmentState;
using commonapi::NetIfType;
using commonapi::NodeState;
using commonapi::NodeType;
using commonapi::ServiceState;

struct Coordinates {
  double Latitude = 0;   // degrees, -90 to 90
  double Longitude = 0;  // degrees, -180 to 180
  double Altitude = 0;   // not checked

  // "latitude %f, invalid" or "longitude %f invalid"; the bounds are valid.
  Err Valid() const;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct Location {
  std::string Description{};
  std::string Tier{};  // one of LocationTiers, or empty
  std::string Address{};
  std::optional<structs::Coordinates> Coordinates{};

  // The tier must not be coarser than the enclosing one (`parent_tier`, may be empty).
  Err Valid(std::string_view parent_tier) const;
  // No address, and no coordinates or both latitude and longitude 0.
  bool Empty() const;
  friend bool operator==(const Location&, const Location&) = default;
};

struct Interface {
  std::string Ip{};
  std::vector<NetIfType> Tags{};

  // Every tag a known role, none twice.
  bool Valid() const;
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct Ipmi {
  std::string Ip{};
  std::string Username{};
  std::string Key{};
  friend bool operator==(const Ipmi&, const Ipmi&) = default;
};

struct Management {
  std::string Hostname{};
  std::string Ip{};
  friend bool operator==(const Management&, const Management&) = default;
};

struct DeviceInfo {
  std::string SerialNumber{};
  std::string Vendor{};
  std::string Model{};
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct DeviceParam {
  int64_t CpuCore = 0;
  int64_t Memory = 0;
  int64_t Disk = 0;
  friend bool operator==(const DeviceParam&, const DeviceParam&) = default;
};

// Interfaces and hardware details of a node.
struct Info {
  std::map<std::string, Interface> Interfaces{};
  std::optional<structs::Ipmi> Ipmi{};
  std::optional<structs::Management> Management{};
  std::optional<structs::DeviceInfo> DeviceInfo{};
  std::optional<structs::DeviceParam> DeviceParam{};
  friend bool operator==(const Info&, const Info&) = default;
};

// Live state of a node's agent.
struct ServiceNode {
  NodeState State = commonapi::NodeStateUnregistered;
  std::string Message{};
  Time LastBeat{};
  Time RegisteredAt{};
  std::optional<Info> RegisterInfo{};
  friend bool operator==(const ServiceNode&, const ServiceNode&) = default;
};

struct ConfigOp {
  std::string ID{};
  std::string ConfigParam{};
  friend bool operator==(const ConfigOp&, const ConfigOp&) = default;
};

// One service placed on a node.
struct NodeService {
  commonapi::Version Version{};
  ServiceState State = commonapi::ServiceStateUnavailable;
  std::string Message{};
  Time LastUpdate{};
  std::string Config{};  // YAML text
  std::string Meta{};
  std::vector<ConfigOp> ConfigOps{};
  friend bool operator==(const NodeService&, const NodeService&) = default;
};

struct EnrollmentToken {
  std::string TokenID{};
  std::string SecretHash{};  // hexadecimal SHA-256 of the token text
  Time ExpiresAt{};
  std::string Label{};
  Time CreatedAt{};
  friend bool operator==(const EnrollmentToken&, const EnrollmentToken&) = default;
};

struct Network {
  std::string ID{};
  std::string Name{};  // unique within the root tree
  std::string Description{};
  std::vector<std::string> Tiers{};  // each one of the root's NetworkTiers
  std::string ParentID{};            // empty for a root
  std::string RootID{};              // a root's own ID
  std::optional<structs::Location> Location{};
  std::vector<std::string> SubNetworks{};
  std::vector<std::string> SubNodes{};
  std::vector<std::string> NetworkTiers{};  // roots only
  friend bool operator==(const Network&, const Network&) = default;
};

struct Node {
  std::string ID{};
  std::string Name{};  // unique within the root tree
  NodeType Type{};
  std::string Description{};
  std::string NetworkID{};
  std::string RootID{};
  bool Managed = false;
  std::optional<structs::Location> Location{};
  structs::EnrollmentState EnrollmentState = commonapi::EnrollmentStateUnbound;
  std::string CurrentCertSerial{};  // decimal text
  Time CertNotAfter{};
  std::optional<structs::EnrollmentToken> EnrollmentToken{};
  std::optional<Info> TopoInfo{};
  std::optional<structs::ServiceNode> ServiceNode{};
  std::map<std::string, NodeService> Services{};
  friend bool operator==(const Node&, const Node&) = default;
};

struct NodeGroup {
  std::string ID{};
  std::string NetworkID{};
  std::string Service{};
  std::string Name{};
  std::string Remark{};
  std::vector<std::string> Nodes{};
  std::string Config{};  // YAML text
  std::string Meta{};
  std::vector<ConfigOp> ConfigOps{};
  friend bool operator==(const NodeGroup&, const NodeGroup&) = default;
};

struct LinkNode {
  std::string NodeID{};
  std::string Interface{};  // an interface name of the node, or empty
  friend bool operator==(const LinkNode&, const LinkNode&) = default;
};

struct Link {
  std::string ID{};
  std::string Description{};
  int64_t Bandwidth = 0;
  std::array<LinkNode, 2> NodePair{};
  friend bool operator==(const Link&, const Link&) = default;
};

// A link as a topology view shows it; an end is a node or a network.
struct LinkDisplay {
  std::string ID{};
  std::string FromID{};
  std::string FromName{};
  bool FromNode = false;
  std::string FromInterface{};
  std::string ToID{};
  std::string ToName{};
  bool ToNode = false;
  std::string ToInterface{};
  std::string Description{};
  int64_t Bandwidth = 0;
  friend bool operator==(const LinkDisplay&, const LinkDisplay&) = default;
};

// The answer for one service when a node registers.
struct RegistrationResponse {
  std::string ServiceName{};
  bool Success = false;
  bool AutoStart = false;
  bool AutoStop = false;
  int64_t Timeout = 0;  // seconds
  std::string Config{};
  friend bool operator==(const RegistrationResponse&, const RegistrationResponse&) = default;
};

}  // namespace zerra::structs
