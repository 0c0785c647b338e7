// How a plug-in sees a node's place and hardware.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service-api/common/types.h"

namespace zerra::commonapi {

// Equality compares the floats exactly, so a NaN makes an object unequal even to itself.
struct Coordinates {
  float Latitude = 0;
  float Longitude = 0;
  float Altitude = 0;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct Location {
  std::string Description{};
  std::string Tier{};
  std::string Address{};
  // The type is qualified because the member takes the same name. An empty optional means no
  // position, which differs from a position at latitude 0, longitude 0.
  std::optional<commonapi::Coordinates> Coordinates{};
  friend bool operator==(const Location&, const Location&) = default;
};

struct Interface {
  std::string Ip{};
  // Equality heeds the order of the tags: "data", "control" is not equal to "control", "data".
  std::vector<NetIfType> Tags{};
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

// The optional parts tell absent from empty: a node without DeviceParam is not equal to one whose
// DeviceParam holds only zeros. Interfaces is a sorted map, so insertion order does not affect
// equality.
struct NodeInfo {
  NodeMode Mode{};
  std::map<std::string, Interface> Interfaces{};
  std::optional<commonapi::Ipmi> Ipmi{};
  std::optional<commonapi::Management> Management{};
  std::optional<commonapi::DeviceInfo> DeviceInfo{};
  std::optional<commonapi::DeviceParam> DeviceParam{};
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

}  // namespace zerra::commonapi
