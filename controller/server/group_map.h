// The published node groups by id, with an index from member node id to the ids of
// the groups holding it kept by the same writes, so the configuration of a node and
// the membership checks find a node's groups without walking every group's members.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "controller/server/indexed_map.h"
#include "controller/structs/records.h"

namespace zerra::server {

struct GroupMembers {
  // Member node id to the ids of the groups holding it (a node is in few groups).
  std::unordered_map<std::string, std::vector<std::string>> byMember;

  void Reindex(const std::string& id, const structs::NodeGroup* before, const structs::NodeGroup* after) {
    if (before && after && before->Nodes == after->Nodes) return;
    const Members was = membersOf(before), is = membersOf(after);
    for (std::string_view member : was)
      if (!is.contains(member)) {
        const std::string key(member);
        MoveID(byMember, id, &key, nullptr);
      }
    for (std::string_view member : is)
      if (!was.contains(member)) byMember[std::string(member)].push_back(id);
  }
  void Clear() { byMember.clear(); }

 private:
  using Members = std::unordered_set<std::string_view>;
  static Members membersOf(const structs::NodeGroup* g) {
    Members out;
    if (g) out.insert(g->Nodes.begin(), g->Nodes.end());
    return out;
  }
};

class GroupMap : public IndexedMap<structs::NodeGroup, GroupMembers> {
 public:
  // The groups whose Nodes hold `nodeID`, each once, in no defined order.
  std::vector<Ptr> GroupsOf(const std::string& nodeID) const {
    return recordsAt([&](const GroupMembers& x) { return IdsAt(x.byMember, nodeID); });
  }
};

}  // namespace zerra::server
