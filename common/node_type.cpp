/*
 * Accepts a node type only when it equals an entry of the shared NodeTypes list.
 */
#include "common/node_type.h"

#include <algorithm>

#include "service-api/common/types.h"

namespace zerra::common {

bool NodeTypeSupported(std::string_view type) {
  const auto& types = commonapi::NodeTypes;
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace zerra::common
