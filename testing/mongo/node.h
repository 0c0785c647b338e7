// A document as a mutable tree, for the operations that change or reshape
// documents (updates, projections, upserts). Scalars keep their BSON value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testing/mongo/bson_util.h"

namespace zerra::testing::mongo {

struct Node {
  bson_type_t type = BSON_TYPE_DOCUMENT;
  OwnedValue scalar;                               // when not a document or array
  std::vector<std::pair<std::string, Node>> kids;  // fields, or array elements (names unused)

  static Node FromValue(const bson_value_t& v);
  static Node FromDoc(const Doc& d) { return FromValue(d.Value()); }
  static Node Array() {
    Node n;
    n.type = BSON_TYPE_ARRAY;
    return n;
  }

  bool is_container() const { return type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY; }
  Node* Find(std::string_view name);
  const Node* Find(std::string_view name) const;
  bool Remove(std::string_view name);
  void Set(std::string_view name, Node value);  // replaces in place or appends

  void AppendTo(bson_t* out, std::string_view key) const;
  Doc ToDoc(size_t size_hint = 0) const;  // the hint saves regrowing a large document
  // The node as a value, valid while the returned holder lives.
  OwnedValue ToValue() const;
};

}  // namespace zerra::testing::mongo
