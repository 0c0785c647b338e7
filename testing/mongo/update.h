// Update documents: operator updates ($set, $inc, $push, ...) and whole
// replacements, compiled once and applied to each matching document.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "testing/mongo/bson_util.h"
#include "testing/mongo/matcher.h"
#include "testing/mongo/node.h"

namespace zerra::testing::mongo {

class Update {
 public:
  static std::expected<Update, CmdError> Compile(const bson_value_t& u);
  bool is_replacement() const { return replacement_; }

  // The changed document; `inserting` is set for the document of an upsert.
  std::expected<Node, CmdError> Apply(const Node& doc, bool inserting) const;
  // The new document of an upsert: the query's equality fields, then the update.
  std::expected<Node, CmdError> Upsert(const bson_value_t& query) const;

 private:
  struct Mod {
    std::string op;
    std::string path;
    std::vector<std::string> parts;
    OwnedValue arg;
    std::vector<OwnedValue> each;       // $push, $addToSet, $pullAll
    std::shared_ptr<Matcher> pull;      // $pull
    std::vector<std::string> to_parts;  // $rename
  };
  std::expected<void, CmdError> AddMod(std::string_view op, std::string_view path, const bson_value_t& arg);
  std::expected<void, CmdError> ApplyMod(const Mod& m, Node* doc) const;

  bool replacement_ = false;
  Node repl_;
  std::vector<Mod> mods_;
  std::vector<std::string> paths_;  // every path touched, for conflict checks
};

}  // namespace zerra::testing::mongo
