// Query filters: compiled once from the filter document (refusing what the
// server refuses), then matched against many documents.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "testing/mongo/bson_util.h"

namespace re2 {
class RE2;
}

namespace zerra::testing::mongo {

struct Cond;

struct Expr {
  enum Kind { kAnd, kOr, kNor, kPath } kind = kAnd;
  std::vector<Expr> kids;
  std::vector<std::string> parts;  // kPath: the dotted path, split
  std::vector<Cond> conds;         // kPath: all must hold
};

struct Cond {
  enum Op {
    kEq,
    kNe,
    kGt,
    kGte,
    kLt,
    kLte,
    kIn,
    kNin,
    kExists,
    kNot,
    kRegex,
    kElemMatch,
    kSize,
    kAll,
    kType
  };
  Op op = kEq;
  OwnedValue operand;
  std::vector<OwnedValue> list;                // $in, $nin, $all
  std::vector<std::shared_ptr<re2::RE2>> res;  // regexes of $in/$nin, or the one of $regex
  std::vector<Cond> sub;                       // $not, $elemMatch over values
  std::shared_ptr<Expr> doc_expr;              // $elemMatch over documents
  std::vector<int> types;                      // $type: canonical type numbers
};

class Matcher {
 public:
  Matcher() = default;  // matches everything
  static std::expected<Matcher, CmdError> Compile(const bson_value_t& filter);
  // Conditions on one value, as in $pull: {$gte: 3} or a plain value or a query for documents.
  static std::expected<Matcher, CmdError> CompileValue(const bson_value_t& cond);

  bool Matches(const Doc& d) const { return Matches(d.Value()); }
  bool Matches(const bson_value_t& doc) const;

  // A top-level field that every match holds equal to one plain value (not null, array or
  // regex), as {field, value}: an index on the field then finds all candidates.
  struct Pin {
    std::string_view field;
    const bson_value_t* value;
  };
  std::vector<Pin> Pins() const;

 private:
  Expr root_;
  bool on_value_ = false;
};

// Builds a regular expression with the server's option letters (i, m, s, x).
std::expected<std::shared_ptr<re2::RE2>, CmdError> CompileRegex(std::string_view pattern,
                                                                std::string_view options);
bool RegexMatches(const re2::RE2& re, const bson_value_t& v);

}  // namespace zerra::testing::mongo
