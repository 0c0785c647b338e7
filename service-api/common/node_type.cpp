/*
 * Searches the NodeTypes table linearly, so a type added to that table is accepted here too.
 */
#include "service-api/common/node_type.h"

#include <algorithm>

#include "service-api/common/types.h"

namespace zerra::commonapi {

bool NodeTypeSupported(std::string_view type) {
  const auto& types = NodeTypes;
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace zerra::commonapi
