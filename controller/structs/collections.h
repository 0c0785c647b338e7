// Where the inventory records are stored: one collection per record type, named
// after the type, with unique identifiers and names unique within a root tree.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "controller/structs/records.h"
#include "modules/db/docdb/backend.h"

namespace zerra::structs {

template <class T>
constexpr std::string_view CollName() {
  if constexpr (std::is_same_v<T, Network>)
    return "Network";
  else if constexpr (std::is_same_v<T, Node>)
    return "Node";
  else if constexpr (std::is_same_v<T, NodeGroup>)
    return "NodeGroup";
  else if constexpr (std::is_same_v<T, Link>)
    return "Link";
  else
    static_assert(sizeof(T) == 0, "not a stored inventory record");
}

// "Network", "Node", "NodeGroup" or "Link".
template <class T>
constexpr std::string_view GetCollName(const T&) {
  return CollName<T>();
}

// Collection name -> index specification (stored keys joined by ";": one compound
// index) -> options. Made once, never changed.
using IndexTable = std::map<std::string, std::map<std::string, docdb::IndexOptions>, std::less<>>;
const IndexTable& docDBIndexOptions();

// The options every collection of the controller is opened with: its indexes (none
// for a name not in the table), stored in raw form, indexes kept as they are.
docdb::CollOptions GetDocDBCollOptions(std::string_view collName);

}  // namespace zerra::structs
