// Projections and sort orders of find and aggregate.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "testing/mongo/bson_util.h"
#include "testing/mongo/node.h"

namespace zerra::testing::mongo {

class Projection {
 public:
  Projection() = default;  // keeps documents whole
  static std::expected<Projection, CmdError> Compile(const bson_value_t& spec);
  bool empty() const { return !active_; }
  Doc Apply(const Doc& d) const;

  struct Tree {
    bool leaf = false;
    std::map<std::string, Tree, std::less<>> kids;
  };

 private:
  bool active_ = false;
  bool inclusion_ = false;
  bool with_id_ = true;
  Tree tree_;
};

class SortOrder {
 public:
  SortOrder() = default;
  static std::expected<SortOrder, CmdError> Compile(const bson_value_t& spec);
  bool empty() const { return keys_.empty(); }
  // Stable: documents with equal keys keep their order.
  void Sort(std::vector<Doc>* docs) const;

 private:
  struct Key {
    std::vector<std::string> parts;
    int dir = 1;
  };
  std::vector<Key> keys_;
};

}  // namespace zerra::testing::mongo
