// The published node records by id, with indexes from certificate serial, from
// enrollment-token hash and from name to node id kept by the same writes, so node
// authentication, a token's fetch and a name check find their nodes without a scan.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "controller/server/indexed_map.h"
#include "controller/structs/records.h"

namespace zerra::server {

struct NodeIndexes {
  using Index = std::unordered_map<std::string, std::vector<std::string>>;

  // Serial text to the ids holding it; two nodes share one only when seeded so.
  Index bySerial;
  // A token's SecretHash to the ids holding it.
  Index byTokenHash;
  // A name to the ids holding it: one per root tree, more only when seeded so.
  // Names are indexed even when empty.
  Index byName;

  void Reindex(const std::string& id, const structs::Node* before, const structs::Node* after) {
    moveKey(bySerial, id, serialOf(before), serialOf(after));
    moveKey(byTokenHash, id, tokenHashOf(before), tokenHashOf(after));
    if (!(before && after && before->Name == after->Name))
      MoveID(byName, id, before ? &before->Name : nullptr, after ? &after->Name : nullptr);
  }
  void Clear() {
    bySerial.clear();
    byTokenHash.clear();
    byName.clear();
  }

 private:
  static const std::string* serialOf(const structs::Node* n) {
    return n && !n->CurrentCertSerial.empty() ? &n->CurrentCertSerial : nullptr;
  }
  static const std::string* tokenHashOf(const structs::Node* n) {
    return n && n->EnrollmentToken && !n->EnrollmentToken->SecretHash.empty() ? &n->EnrollmentToken->SecretHash
                                                                             : nullptr;
  }
  // Empty keys are not indexed.
  static void moveKey(Index& index, const std::string& id, const std::string* from, const std::string* to) {
    if (from == to || (from && to && *from == *to)) return;
    MoveID(index, id, from, to);
  }
};

class NodeMap : public IndexedMap<structs::Node, NodeIndexes> {
 public:
  // The node whose CurrentCertSerial is `serial` byte for byte; none for "".
  Ptr FindBySerial(const std::string& serial) const {
    if (serial.empty()) return nullptr;
    auto found = recordsAt([&](const NodeIndexes& x) { return IdsAt(x.bySerial, serial); });
    return found.empty() ? nullptr : found.front();
  }
  // The nodes whose stored token has this SecretHash, expired or not; none for "".
  std::vector<Ptr> FindByTokenHash(const std::string& hash) const {
    if (hash.empty()) return {};
    return recordsAt([&](const NodeIndexes& x) { return IdsAt(x.byTokenHash, hash); });
  }
  // The nodes named `name` exactly, in every network.
  std::vector<Ptr> FindByName(const std::string& name) const {
    return recordsAt([&](const NodeIndexes& x) { return IdsAt(x.byName, name); });
  }
};

}  // namespace zerra::server
