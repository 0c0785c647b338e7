#include "common/node_type.h"

#include <algorithm>
#include <array>

namespace zerra::common {

bool NodeTypeSupported(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kTypes{"router", "switch", "appliance", "firewall",
                                                          "lb",     "ap",     "device",    "server"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

}  // namespace zerra::common
