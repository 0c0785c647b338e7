/*
 * Compiles MongoDB query filters into a tree and tests documents or single values against it. The
 * Parse functions call one another recursively to build Expr nodes for logic and paths, and Cond
 * entries for the operators on a path; malformed filters are refused there, so matching has no
 * error to report. MatchExpr walks the tree, gathers the leaves a path reaches, and lets CondHolds
 * judge a condition against that whole set. Negated operators are worked out as the opposite of
 * the positive test over the set, not leaf by leaf.
 */
#include "testing/mongo/matcher.h"

#include <re2/re2.h>

#include <cstring>
#include <map>

namespace zerra::testing::mongo {
namespace {

using Result = std::expected<void, CmdError>;

CmdError Bad(std::string msg) {
  return {kBadValue, std::move(msg)};
}

std::string_view Key(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

// Only the first key decides. {$gt: 1, a: 2} is taken as operators, and ParseOps then refuses a,
// while {} and {a: 1, $gt: 2} count as plain documents to compare with.
bool IsOperatorDoc(const bson_value_t& v) {
  bson_iter_t it;
  return v.value_type == BSON_TYPE_DOCUMENT && IterValue(v, &it) && bson_iter_next(&it) &&
         bson_iter_key(&it)[0] == '$';
}

Result ParseTop(const bson_value_t& filter, Expr* out);
Result ParseOps(const bson_value_t& ops, std::vector<Cond>* out);

std::expected<std::shared_ptr<re2::RE2>, CmdError> RegexOf(const bson_value_t& v,
                                                           std::string_view extra_options) {
  if (v.value_type == BSON_TYPE_REGEX) {
    // Options from both places are joined, so /a/i with extra options "m" compiles with "im";
    // CompileRegex drops repeats.
    std::string opts = std::string(v.value.v_regex.options) + std::string(extra_options);
    return CompileRegex(v.value.v_regex.regex, opts);
  }
  if (v.value_type == BSON_TYPE_UTF8)
    return CompileRegex(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len), extra_options);
  return std::unexpected(Bad("$regex has to be a string"));
}

Result ParseTypes(const bson_value_t& v, std::vector<int>* out) {
  static const std::map<std::string, int, std::less<>> aliases = {
      {"double", 1},    {"string", 2},     {"object", 3},      {"array", 4},    {"binData", 5},
      {"undefined", 6}, {"objectId", 7},   {"bool", 8},        {"date", 9},     {"null", 10},
      {"regex", 11},    {"dbPointer", 12}, {"javascript", 13}, {"symbol", 14},  {"javascriptWithScope", 15},
      {"int", 16},      {"timestamp", 17}, {"long", 18},       {"decimal", 19}, {"minKey", 0xFF},
      {"maxKey", 0x7F}, {"number", -1}};
  if (v.value_type == BSON_TYPE_ARRAY) {
    bson_iter_t it;
    IterValue(v, &it);
    // A list matches if one of its types does, so its entries are simply added to the same output.
    while (bson_iter_next(&it))
      if (auto r = ParseTypes(*bson_iter_value(&it), out); !r) return r;
    return {};
  }
  if (v.value_type == BSON_TYPE_UTF8) {
    auto f = aliases.find(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len));
    if (f == aliases.end())
      return std::unexpected(Bad("Unknown type name alias: " + std::string(v.value.v_utf8.str)));
    out->push_back(f->second);
    return {};
  }
  int64_t n;
  if (!AsInt64(v, &n)) return std::unexpected(Bad("type must be represented as a number or a string"));
  // A numeric -1 means the minimum key, whose type code is 0xFF. It has to be translated, because
  // -1 in the output already stands for the alias "number".
  out->push_back(n == -1 ? 0xFF : static_cast<int>(n));
  return {};
}

Result ParseList(const bson_value_t& v, std::string_view op, Cond* c) {
  if (v.value_type != BSON_TYPE_ARRAY) return std::unexpected(Bad(std::string(op) + " needs an array"));
  bson_iter_t it;
  IterValue(v, &it);
  while (bson_iter_next(&it)) {
    const bson_value_t e = *bson_iter_value(&it);
    // Regexes given to $in and $nin are compiled and kept apart from the plain values; InList
    // tries both groups.
    if (e.value_type == BSON_TYPE_REGEX && op != "$all") {
      auto re = RegexOf(e, "");
      if (!re) return std::unexpected(re.error());
      c->res.push_back(*re);
    } else {
      // Without this check {$in: [{$gt: 1}]} would be accepted and compare fields with the literal
      // document {$gt: 1}.
      if (IsOperatorDoc(e)) return std::unexpected(Bad("cannot nest $ under " + std::string(op)));
      c->list.emplace_back(e);
    }
  }
  return {};
}

// Two forms share this operator. {$gt: 1} tests the elements themselves and fills sub; {a: 1}, or
// a document starting with $and, $or or $nor, is a filter on elements that are documents and fills
// doc_expr. An empty document takes the second form and accepts any document element.
Result ParseElemMatch(const bson_value_t& v, Cond* c) {
  if (v.value_type != BSON_TYPE_DOCUMENT) return std::unexpected(Bad("$elemMatch needs an Object"));
  bson_iter_t it;
  IterValue(v, &it);
  bool ops = bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
  std::string_view k = ops ? Key(it) : "";
  if (ops && k != "$and" && k != "$or" && k != "$nor") return ParseOps(v, &c->sub);
  c->doc_expr = std::make_shared<Expr>();
  return ParseTop(v, c->doc_expr.get());
}

// Appends at most one condition to out: $comment adds nothing, and an error leaves out as it was.
Result ParseOne(std::string_view op, const bson_value_t& v, std::vector<Cond>* out) {
  static const std::map<std::string_view, Cond::Op> simple = {{"$eq", Cond::kEq}, {"$ne", Cond::kNe},
                                                              {"$gt", Cond::kGt}, {"$gte", Cond::kGte},
                                                              {"$lt", Cond::kLt}, {"$lte", Cond::kLte}};
  Cond c;
  if (auto f = simple.find(op); f != simple.end()) {
    c.op = f->second;
    c.operand = OwnedValue(v);
  } else if (op == "$in" || op == "$nin" || op == "$all") {
    c.op = op == "$in" ? Cond::kIn : (op == "$nin" ? Cond::kNin : Cond::kAll);
    if (auto r = ParseList(v, op, &c); !r) return r;
  } else if (op == "$exists") {
    c.op = Cond::kExists;
    c.operand = OwnedValue(v);
  } else if (op == "$not") {
    c.op = Cond::kNot;
    if (v.value_type == BSON_TYPE_REGEX) {
      auto re = RegexOf(v, "");
      if (!re) return std::unexpected(re.error());
      Cond rc;
      rc.op = Cond::kRegex;
      rc.res.push_back(*re);
      // A bare regex is wrapped as a nested condition, so that evaluation handles $not in one way
      // only.
      c.sub.push_back(std::move(rc));
    } else if (v.value_type == BSON_TYPE_DOCUMENT) {
      // {$not: {}} has to be refused: with no nested conditions CondHolds would find none that
      // fails and return false for every document.
      if (!IsOperatorDoc(v)) return std::unexpected(Bad("$not cannot be empty or hold no operator"));
      if (auto r = ParseOps(v, &c.sub); !r) return r;
    } else {
      return std::unexpected(Bad("$not needs a regex or a document"));
    }
  } else if (op == "$elemMatch") {
    c.op = Cond::kElemMatch;
    if (auto r = ParseElemMatch(v, &c); !r) return r;
  } else if (op == "$size") {
    c.op = Cond::kSize;
    int64_t n;
    // Checking the number here lets ArrayTest convert it again without looking at the result.
    if (!AsInt64(v, &n)) return std::unexpected(Bad("$size needs a number"));
    if (n < 0) return std::unexpected(Bad("$size may not be negative"));
    c.operand = OwnedValue(v);
  } else if (op == "$type") {
    c.op = Cond::kType;
    if (auto r = ParseTypes(v, &c.types); !r) return r;
  } else if (op == "$comment") {
    return {};
  } else {
    return std::unexpected(Bad("unknown operator: " + std::string(op)));
  }
  out->push_back(std::move(c));
  return {};
}

// Turns the operators of one field into conditions that must hold together. $regex and $options
// form one condition and may come in either order, so both are held back until the loop has seen
// the whole document.
Result ParseOps(const bson_value_t& ops, std::vector<Cond>* out) {
  bson_iter_t it;
  IterValue(ops, &it);
  const bson_value_t* regex = nullptr;
  const bson_value_t* options = nullptr;
  bson_value_t regex_v{}, options_v{};
  while (bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k.empty() || k[0] != '$') return std::unexpected(Bad("unknown operator: " + std::string(k)));
    if (k == "$regex") {
      // The struct is copied because the iterator reuses its value on the next step; the text it
      // points to stays in the filter's own buffer.
      regex_v = *bson_iter_value(&it);
      regex = &regex_v;
    } else if (k == "$options") {
      options_v = *bson_iter_value(&it);
      options = &options_v;
    } else if (auto r = ParseOne(k, *bson_iter_value(&it), out); !r) {
      return r;
    }
  }
  if (options && !regex) return std::unexpected(Bad("$options needs a $regex"));
  if (regex) {
    if (options && options->value_type != BSON_TYPE_UTF8)
      return std::unexpected(Bad("$options has to be a string"));
    auto re = RegexOf(*regex, options ? options->value.v_utf8.str : "");
    if (!re) return std::unexpected(re.error());
    Cond c;
    c.op = Cond::kRegex;
    c.res.push_back(*re);
    out->push_back(std::move(c));
  }
  return {};
}

// Adds one path node to out. {a: {$gt: 1, $lt: 5}} gives it two conditions, {a: /x/} one regex
// condition, and other values such as {a: 5} one equality.
Result ParseField(std::string_view path, const bson_value_t& v, Expr* out) {
  Expr e;
  e.kind = Expr::kPath;
  e.parts = SplitPath(path);
  if (IsOperatorDoc(v)) {
    if (auto r = ParseOps(v, &e.conds); !r) return r;
  } else if (v.value_type == BSON_TYPE_REGEX) {
    auto re = RegexOf(v, "");
    if (!re) return std::unexpected(re.error());
    Cond c;
    c.op = Cond::kRegex;
    c.res.push_back(*re);
    e.conds.push_back(std::move(c));
  } else {
    Cond c;
    c.op = Cond::kEq;
    c.operand = OwnedValue(v);
    e.conds.push_back(std::move(c));
  }
  out->kids.push_back(std::move(e));
  return {};
}

Result ParseLogical(std::string_view op, const bson_value_t& v, Expr* out) {
  Expr e;
  e.kind = op == "$and" ? Expr::kAnd : (op == "$or" ? Expr::kOr : Expr::kNor);
  bson_iter_t it;
  if (v.value_type != BSON_TYPE_ARRAY || !IterValue(v, &it))
    return std::unexpected(Bad(std::string(op) + " must be an array"));
  while (bson_iter_next(&it)) {
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT)
      return std::unexpected(Bad("$and/$or/$nor entries need to be full objects"));
    Expr kid;
    if (auto r = ParseTop(*bson_iter_value(&it), &kid); !r) return r;
    e.kids.push_back(std::move(kid));
  }
  // An empty list would otherwise have a fixed answer: true for $and and $nor, false for $or.
  if (e.kids.empty()) return std::unexpected(Bad("$and/$or/$nor must be a nonempty array"));
  out->kids.push_back(std::move(e));
  return {};
}

// The keys of a filter are joined by "and", whatever their kind. An empty filter leaves a node
// without children, which matches every document.
Result ParseTop(const bson_value_t& filter, Expr* out) {
  out->kind = Expr::kAnd;
  bson_iter_t it;
  if (!IterValue(filter, &it)) return std::unexpected(Bad("filter must be an object"));
  while (bson_iter_next(&it)) {
    std::string_view k = Key(it);
    const bson_value_t v = *bson_iter_value(&it);
    Result r;
    if (k == "$and" || k == "$or" || k == "$nor")
      r = ParseLogical(k, v, out);
    else if (k == "$comment")
      continue;
    else if (!k.empty() && k[0] == '$')
      return std::unexpected(Bad("unknown top level operator: " + std::string(k)));
    else
      r = ParseField(k, v, out);
    if (!r) return r;
  }
  return {};
}

// ---- evaluation ----

bool CondHolds(const Cond& c, const std::vector<Leaf>& leaves, bool expand);

// Comparisons hold only within one type bracket; the minimum and maximum keys bound every type.
bool SameBracket(const bson_value_t& a, const bson_value_t& b) {
  // Only b is checked for the two extreme keys, so callers have to pass the filter's operand
  // second.
  return CanonicalRank(a.value_type) == CanonicalRank(b.value_type) || b.value_type == BSON_TYPE_MINKEY ||
         b.value_type == BSON_TYPE_MAXKEY;
}

bool TypeMatches(const std::vector<int>& types, bson_type_t t) {
  for (int want : types) {
    if (want == -1 ? IsNumber(t) : want == static_cast<int>(t)) return true;
  }
  return false;
}

bool InList(const Cond& c, const bson_value_t& v) {
  for (const auto& e : c.list)
    if (Equal(v, e.get())) return true;
  for (const auto& re : c.res)
    if (RegexMatches(*re, v)) return true;
  return false;
}

bool ScalarTest(const Cond& c, const bson_value_t& v) {
  const bson_value_t& o = c.operand.get();
  switch (c.op) {
    case Cond::kEq:
      return Equal(v, o);
    case Cond::kGt:
      return SameBracket(v, o) && Compare(v, o) > 0;
    case Cond::kGte:
      return SameBracket(v, o) && Compare(v, o) >= 0;
    case Cond::kLt:
      return SameBracket(v, o) && Compare(v, o) < 0;
    case Cond::kLte:
      return SameBracket(v, o) && Compare(v, o) <= 0;
    case Cond::kIn:
      return InList(c, v);
    case Cond::kRegex:
      // Wherever a kRegex condition is built exactly one pattern is added, so the first entry
      // exists.
      return RegexMatches(*c.res[0], v);
    case Cond::kType:
      return TypeMatches(c.types, v.value_type);
    // The remaining operators look at the whole set of leaves and are settled in CondHolds before
    // a single value is tested.
    default:
      return false;
  }
}

// A missing field behaves like null: it meets {$eq: null}, {$gte: null}, {$lte: null} and {$in:
// [null]}, but not $gt, $lt, $type or a regex.
bool MissingMatches(const Cond& c) {
  const bson_value_t& o = c.operand.get();
  switch (c.op) {
    case Cond::kEq:
    case Cond::kGte:
    case Cond::kLte:
      return IsNullish(o);
    case Cond::kIn:
      for (const auto& e : c.list)
        if (IsNullish(e.get())) return true;
      return false;
    default:
      return false;
  }
}

// The value is tried whole first, so an array can equal an array operand, and then element by
// element. This goes one level deep: the operand 2 is found in [1, 2] but not in [[2]].
bool ValueOrElements(const Cond& c, const bson_value_t& v, bool expand) {
  if (ScalarTest(c, v)) return true;
  bson_iter_t it;
  if (!expand || v.value_type != BSON_TYPE_ARRAY || !IterValue(v, &it)) return false;
  while (bson_iter_next(&it))
    if (ScalarTest(c, *bson_iter_value(&it))) return true;
  return false;
}

// True as soon as one leaf satisfies the condition. With no leaves it is false, which makes the
// negated operators built on it true.
bool Positive(const Cond& c, const std::vector<Leaf>& leaves, bool expand) {
  for (const auto& l : leaves) {
    if (l.missing ? MissingMatches(c) : ValueOrElements(c, l.value, expand)) return true;
  }
  return false;
}

bool MatchExpr(const Expr& e, const bson_value_t& doc);

// The conditions have to hold for one and the same element. For {$gt: 1, $lt: 5} on [0, 9], 0
// fails the first and 9 the second, so nothing matches, although without $elemMatch the array
// would match.
bool ElemMatches(const Cond& c, const bson_value_t& elem) {
  if (c.doc_expr) return elem.value_type == BSON_TYPE_DOCUMENT && MatchExpr(*c.doc_expr, elem);
  std::vector<Leaf> one{{elem, false}};
  for (const auto& s : c.sub)
    if (!CondHolds(s, one, true)) return false;
  return true;
}

bool ArrayTest(const Cond& c, const std::vector<Leaf>& leaves) {
  for (const auto& l : leaves) {
    bson_iter_t it;
    if (l.missing || l.value.value_type != BSON_TYPE_ARRAY || !IterValue(l.value, &it)) continue;
    if (c.op == Cond::kSize) {
      int64_t want = 0, n = 0;
      AsInt64(c.operand.get(), &want);
      while (bson_iter_next(&it)) ++n;
      if (n == want) return true;
      // $size is done with this leaf; going on would reach the element loop, which is meant for
      // $elemMatch.
      continue;
    }
    while (bson_iter_next(&it))
      if (ElemMatches(c, *bson_iter_value(&it))) return true;
  }
  return false;
}

bool CondHolds(const Cond& c, const std::vector<Leaf>& leaves, bool expand) {
  switch (c.op) {
    // The negation covers the whole set: {$ne: 1} on [1, 2] is false because 1 is found, where a
    // test per element would accept the 2. A missing field passes, since it does not equal 1.
    case Cond::kNe: {
      Cond eq;
      eq.op = Cond::kEq;
      eq.operand = c.operand;
      return !Positive(eq, leaves, expand);
    }
    case Cond::kNin: {
      Cond in = c;
      in.op = Cond::kIn;
      return !Positive(in, leaves, expand);
    }
    // The nested conditions are joined by "and", so one that fails is enough for $not to hold.
    case Cond::kNot:
      for (const auto& s : c.sub)
        if (!CondHolds(s, leaves, expand)) return true;
      return false;
    case Cond::kExists: {
      bool any = false;
      for (const auto& l : leaves) any = any || !l.missing;
      return any == Truthy(c.operand.get());
    }
    case Cond::kSize:
    case Cond::kElemMatch:
      return ArrayTest(c, leaves);
    case Cond::kAll: {
      // An empty $all matches nothing; without this line the loop would be skipped and everything
      // would match.
      if (c.list.empty()) return false;
      for (const auto& v : c.list) {
        Cond eq;
        eq.op = Cond::kEq;
        eq.operand = v;
        // Each wanted value is searched for on its own, so different elements may supply them: [1,
        // 2, 3] meets {$all: [1, 3]}.
        if (!Positive(eq, leaves, expand)) return false;
      }
      return true;
    }
    default:
      return Positive(c, leaves, expand);
  }
}

bool MatchExpr(const Expr& e, const bson_value_t& doc) {
  switch (e.kind) {
    case Expr::kAnd:
      for (const auto& k : e.kids)
        if (!MatchExpr(k, doc)) return false;
      return true;
    case Expr::kOr:
      for (const auto& k : e.kids)
        if (MatchExpr(k, doc)) return true;
      return false;
    case Expr::kNor:
      for (const auto& k : e.kids)
        if (MatchExpr(k, doc)) return false;
      return true;
    case Expr::kPath: {
      std::vector<Leaf> leaves;
      CollectLeaves(doc, e.parts, &leaves);
      // Conditions are judged one after the other on the same leaves, so different elements may
      // meet them: a leaf [0, 9] passes {$gt: 1, $lt: 5} through 9 and then 0.
      for (const auto& c : e.conds)
        if (!CondHolds(c, leaves, true)) return false;
      return true;
    }
  }
  return false;
}

// Drops blanks and # comments outside character classes (the x option).
std::string StripExtended(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char ch = p[i];
    // An escape is copied as a pair, so an escaped blank or # survives and an escaped bracket does
    // not open or close a class.
    if (ch == '\\' && i + 1 < p.size()) {
      out += ch;
      out += p[++i];
      continue;
    }
    if (in_class) {
      if (ch == ']') in_class = false;
      out += ch;
      continue;
    }
    if (ch == '[') in_class = true;
    if (ch == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      // The loop stopped on the newline, and the step of the for loop then drops it together with
      // the comment.
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') continue;
    out += ch;
  }
  return out;
}

}  // namespace

// Options become an inline prefix, so "^a" with "im" compiles as "(?im)^a". RE2 has no x option,
// which is why the pattern is stripped beforehand; u and l are accepted without effect, and other
// letters are an error.
std::expected<std::shared_ptr<re2::RE2>, CmdError> CompileRegex(std::string_view pattern,
                                                                std::string_view options) {
  std::string flags;
  bool extended = false;
  for (char o : options) {
    switch (o) {
      case 'i':
      case 'm':
      case 's':
        if (flags.find(o) == std::string::npos) flags += o;
        break;
      case 'x':
        extended = true;
        break;
      case 'u':
      case 'l':
        break;
      default:
        return std::unexpected(CmdError{51108, std::string("invalid flag in regex options: ") + o});
    }
  }
  std::string body = extended ? StripExtended(pattern) : std::string(pattern);
  std::string full = flags.empty() ? body : "(?" + flags + ")" + body;
  re2::RE2::Options opts;
  // A bad pattern is the client's mistake and is reported through the returned error, not in the
  // log.
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(full, opts);
  if (!re->ok()) return std::unexpected(CmdError{51091, "Regular expression is invalid: " + re->error()});
  return re;
}

// The pattern may match anywhere in the text unless it is anchored. Values other than strings and
// symbols do not match.
bool RegexMatches(const re2::RE2& re, const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_UTF8)
    return re2::RE2::PartialMatch(re2::StringPiece(v.value.v_utf8.str, v.value.v_utf8.len), re);
  if (v.value_type == BSON_TYPE_SYMBOL)
    return re2::RE2::PartialMatch(re2::StringPiece(v.value.v_symbol.symbol, v.value.v_symbol.len), re);
  return false;
}

std::expected<Matcher, CmdError> Matcher::Compile(const bson_value_t& filter) {
  Matcher m;
  if (auto r = ParseTop(filter, &m.root_); !r) return std::unexpected(r.error());
  return m;
}

// Lists fields that a matching document must hold with a known value, for narrowing a search. Only
// direct children of the root qualify, because the root joins them by "and": {a: 1, b: {$gt: 2},
// $or: [...]} yields just a. {a: 1} also matches a: [1, 2], so a lookup by pin has to find array
// elements too. The results point into this Matcher's conditions, so it has to outlive them.
std::vector<Matcher::Pin> Matcher::Pins() const {
  std::vector<Pin> out;
  if (on_value_) return out;
  for (const auto& kid : root_.kids) {
    if (kid.kind != Expr::kPath || kid.parts.size() != 1) continue;
    for (const auto& c : kid.conds) {
      if (c.op != Cond::kEq) continue;
      // A sparse index lacks the documents that would match null.
      const bson_value_t& v = c.operand.get();
      if (IsNullish(v) || v.value_type == BSON_TYPE_ARRAY || v.value_type == BSON_TYPE_REGEX) continue;
      out.push_back({kid.parts[0], &v});
    }
  }
  return out;
}

// Compiles a condition for a single value. Plain documents and those led by $and, $or or $nor
// become ordinary filters, which match only document values. Other operators are applied to the
// value itself, and whatever remains is an equality or a regex.
std::expected<Matcher, CmdError> Matcher::CompileValue(const bson_value_t& cond) {
  Matcher m;
  if (cond.value_type == BSON_TYPE_DOCUMENT && !IsOperatorDoc(cond)) return Compile(cond);
  bson_iter_t it;
  if (IsOperatorDoc(cond) && IterValue(cond, &it) && bson_iter_next(&it)) {
    std::string_view k = Key(it);
    if (k == "$and" || k == "$or" || k == "$nor") return Compile(cond);
  }
  m.on_value_ = true;
  Expr e;
  e.kind = Expr::kPath;
  if (IsOperatorDoc(cond)) {
    if (auto r = ParseOps(cond, &e.conds); !r) return std::unexpected(r.error());
  } else {
    Cond c;
    c.op = Cond::kEq;
    c.operand = OwnedValue(cond);
    if (cond.value_type == BSON_TYPE_REGEX) {
      auto re = RegexOf(cond, "");
      if (!re) return std::unexpected(re.error());
      c.op = Cond::kRegex;
      c.res.push_back(*re);
    }
    e.conds.push_back(std::move(c));
  }
  // This is the root's only child, and Matches reads it by index without checking. Its path stays
  // empty, since there is no field to look up.
  m.root_.kids.push_back(std::move(e));
  return m;
}

bool Matcher::Matches(const bson_value_t& doc) const {
  if (!on_value_) return doc.value_type == BSON_TYPE_DOCUMENT && MatchExpr(root_, doc);
  // The value is presented as one leaf that is not missing. Expansion is off, so the condition 1
  // does not match the value [1, 2].
  std::vector<Leaf> one{{doc, false}};
  for (const auto& c : root_.kids[0].conds)
    if (!CondHolds(c, one, false)) return false;
  return true;
}

}  // namespace zerra::testing::mongo
