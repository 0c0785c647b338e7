// The display entry of one link between two nodes, as the node and topology views show it.
#pragma once

#include <string>

#include "controller/structs/records.h"

namespace zerra::server {

inline structs::LinkDisplay nodeLinkDisplay(const structs::Link& l, std::string fromName,
                                            std::string toName) {
  const structs::LinkNode& from = l.NodePair[0];
  const structs::LinkNode& to = l.NodePair[1];
  return {.ID = l.ID,
          .FromID = from.NodeID,
          .FromName = std::move(fromName),
          .FromNode = true,
          .FromInterface = from.Interface,
          .ToID = to.NodeID,
          .ToName = std::move(toName),
          .ToNode = true,
          .ToInterface = to.Interface,
          .Description = l.Description,
          .Bandwidth = l.Bandwidth};
}

}  // namespace zerra::server
