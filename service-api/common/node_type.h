#pragma once

#include <string_view>

namespace zerra::commonapi {

// Whether `type` is exactly (case-sensitive) one of the eight node types: "router",
// "switch", "appliance", "firewall", "lb", "ap", "device", "server".
bool NodeTypeSupported(std::string_view type);

}  // namespace zerra::commonapi
