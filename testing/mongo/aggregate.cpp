/*
 * Runs an aggregation pipeline over documents held in memory. RunPipeline checks the shape of one
 * stage at a time and moves the documents into Stage, whose result is the input of the next stage;
 * the first error ends the run. Grouping parses its whole specification first, then Eval computes
 * keys and inputs per document, Accumulate folds them into the group, and Finalize turns the
 * running state into output values.
 */
#include "testing/mongo/aggregate.h"

#include <map>

#include "testing/mongo/matcher.h"
#include "testing/mongo/node.h"
#include "testing/mongo/shape.h"

namespace zerra::testing::mongo {
namespace {

using Docs = std::vector<Doc>;
using Out = std::expected<Docs, CmdError>;

// Group keys are ordered by Compare, not by their bytes, so int 1 and double 1.0 fall into one
// group, as do null and undefined.
struct ValueLess {
  bool operator()(const OwnedValue& a, const OwnedValue& b) const { return Compare(a.get(), b.get()) < 0; }
};

bson_value_t Null() {
  bson_value_t v{};
  v.value_type = BSON_TYPE_NULL;
  return v;
}

// Field paths ("$a.b") and literal values; documents of those.
std::expected<OwnedValue, CmdError> Eval(const bson_value_t& expr, const Doc& doc) {
  if (expr.value_type == BSON_TYPE_UTF8 && expr.value.v_utf8.len > 0 && expr.value.v_utf8.str[0] == '$') {
    std::vector<Leaf> leaves;
    CollectLeaves(doc.Value(), SplitPath(expr.value.v_utf8.str + 1), &leaves);
    if (leaves.size() == 1 && !leaves[0].missing) return OwnedValue(leaves[0].value);
    // A lone missing leaf becomes null, so an absent field and an explicit null give the same
    // group key.
    if (leaves.size() <= 1) return OwnedValue(Null());
    // Elements without the field are left out: "$a.b" on {a: [{b: 1}, {c: 2}, {b: 3}]} finds three
    // leaves, one of them missing, and gives [1, 3].
    Node arr = Node::Array();  // a path through an array gives the array of its values
    for (const auto& l : leaves)
      if (!l.missing) arr.kids.emplace_back("", Node::FromValue(l.value));
    return arr.ToValue();
  }
  if (expr.value_type == BSON_TYPE_DOCUMENT) {
    bson_iter_t it;
    IterValue(expr, &it);
    Node out;
    while (bson_iter_next(&it)) {
      // Expression operators are not evaluated, so a key such as $add is refused rather than
      // passed on as a literal field.
      if (bson_iter_key(&it)[0] == '$')
        return std::unexpected(
            CmdError{168, std::string("Unrecognized expression '") + bson_iter_key(&it) + "'"});
      auto v = Eval(*bson_iter_value(&it), doc);
      if (!v) return v;
      out.kids.emplace_back(bson_iter_key(&it), Node::FromValue(v->get()));
    }
    return out.ToValue();
  }
  return OwnedValue(expr);
}

// One output field of a $group. The argument is kept unevaluated and goes through Eval again for
// each input document.
struct Accumulator {
  std::string field;
  std::string op;
  OwnedValue arg;
};

// The vectors run parallel to the accumulator list: slot i in each belongs to accumulator i, and
// GroupStage sizes them together.
struct Group {
  OwnedValue id;
  std::vector<Node> values;     // per accumulator
  std::vector<int64_t> counts;  // for $avg
  // Tells a real first value from the null that a slot starts with.
  std::vector<bool> seen;
  // Stays set once a double or decimal has arrived, so the sum does not go back to integers.
  std::vector<bool> any_double;
};

void Accumulate(const Accumulator& a, const OwnedValue& v, Group* g, size_t i) {
  const bson_value_t& x = v.get();
  Node& acc = g->values[i];
  if (a.op == "$sum" || a.op == "$avg" || a.op == "$count") {
    // Non-numbers change neither sum nor count: 2, "x", 4 under $avg gives 6 / 2 = 3.
    if (!IsNumber(x.value_type)) return;
    bool dbl = x.value_type == BSON_TYPE_DOUBLE || x.value_type == BSON_TYPE_DECIMAL128;
    g->any_double[i] = g->any_double[i] || dbl;
    OwnedValue cur = acc.ToValue();
    bson_value_t sum{};
    if (g->any_double[i]) {
      sum.value_type = BSON_TYPE_DOUBLE;
      sum.value.v_double = AsDouble(cur.get()) + AsDouble(x);
    } else {
      int64_t p = 0, q = 0;
      // On the first number the slot is still null; AsInt64 then fails and leaves p at its initial
      // 0, which the sum relies on.
      AsInt64(cur.get(), &p);
      AsInt64(x, &q);
      sum.value_type = BSON_TYPE_INT64;
      sum.value.v_int64 = p + q;
    }
    acc = Node::FromValue(sum);
    ++g->counts[i];
  } else if (a.op == "$min" || a.op == "$max") {
    // Nulls do not compete, so a group that holds nothing else keeps its initial null.
    if (IsNullish(x)) return;
    int c = g->seen[i] ? Compare(x, acc.ToValue().get()) : 0;
    if (!g->seen[i] || (a.op == "$min" ? c < 0 : c > 0)) acc = Node::FromValue(x);
    g->seen[i] = true;
  } else if (a.op == "$first") {
    // A null counts as the first value too, which is why this tests the flag and not the slot.
    if (!g->seen[i]) acc = Node::FromValue(x);
    g->seen[i] = true;
  } else if (a.op == "$last") {
    acc = Node::FromValue(x);
  } else if (a.op == "$push" || a.op == "$addToSet") {
    if (acc.type != BSON_TYPE_ARRAY) acc = Node::Array();
    // Membership is decided by Equal, so $addToSet keeps 1 and drops a later 1.0.
    bool present = false;
    if (a.op == "$addToSet")
      for (const auto& [k, e] : acc.kids) present = present || Equal(e.ToValue().get(), x);
    if (!present) acc.kids.emplace_back("", Node::FromValue(x));
  }
}

// Runs once per group and accumulator, after the last document has been folded in.
Node Finalize(const Accumulator& a, const Group& g, size_t i) {
  const Node& acc = g.values[i];
  if (a.op == "$sum" || a.op == "$count") {
    OwnedValue v = acc.ToValue();
    bson_value_t out = v.get();
    // The slot is still null when no number was seen; such a sum is reported as 0.
    if (out.value_type == BSON_TYPE_NULL) {
      out.value_type = BSON_TYPE_INT32;
      out.value.v_int32 = 0;
    } else if (out.value_type == BSON_TYPE_INT64 && out.value.v_int64 >= INT32_MIN &&
               out.value.v_int64 <= INT32_MAX) {
      // The number is read out first because v_int64 and v_int32 share a union. A sum of 7 leaves
      // as int32, while 3000000000 stays int64.
      int64_t n = out.value.v_int64;
      out.value_type = BSON_TYPE_INT32;
      out.value.v_int32 = static_cast<int32_t>(n);
    }
    return Node::FromValue(out);
  }
  if (a.op == "$avg") {
    // No numbers means null, which also keeps the division below from dividing by zero.
    if (g.counts[i] == 0) return Node::FromValue(Null());
    bson_value_t out{};
    out.value_type = BSON_TYPE_DOUBLE;
    out.value.v_double = AsDouble(acc.ToValue().get()) / static_cast<double>(g.counts[i]);
    return Node::FromValue(out);
  }
  if ((a.op == "$push" || a.op == "$addToSet") && acc.type != BSON_TYPE_ARRAY) return Node::Array();
  return acc;
}

Out GroupStage(const Docs& in, const bson_value_t& spec) {
  bson_value_t id_expr;
  if (spec.value_type != BSON_TYPE_DOCUMENT || !FindField(spec, "_id", &id_expr))
    return std::unexpected(CmdError{15955, "a group specification must include an _id"});
  std::vector<Accumulator> accs;
  bson_iter_t it;
  IterValue(spec, &it);
  while (bson_iter_next(&it)) {
    std::string field = bson_iter_key(&it);
    if (field == "_id") continue;
    bson_iter_t op;
    // The nested iterator must stand on the operator afterwards, so an empty object fails here as
    // well.
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&it, &op) || !bson_iter_next(&op))
      return std::unexpected(CmdError{40234, "The field '" + field + "' must be an accumulator object"});
    std::string name = bson_iter_key(&op);
    static const std::vector<std::string> known = {"$sum",  "$avg",  "$min",      "$max",  "$first",
                                                   "$last", "$push", "$addToSet", "$count"};
    // Accumulate and Finalize have no branch for unknown operators; this check keeps such names
    // from reaching them.
    if (std::find(known.begin(), known.end(), name) == known.end())
      return std::unexpected(CmdError{15952, "unknown group operator '" + name + "'"});
    OwnedValue arg(*bson_iter_value(&op));
    // Counting is summing ones: the given argument is replaced by 1, so three documents add up to
    // 3.
    if (name == "$count") {
      bson_value_t one{};
      one.value_type = BSON_TYPE_INT32;
      one.value.v_int32 = 1;
      arg = OwnedValue(one);
    }
    accs.push_back({field, name, arg});
  }
  // The map holds positions, not pointers, because the vector of groups moves its elements as it
  // grows. That vector also keeps the output in order of first appearance.
  std::map<OwnedValue, size_t, ValueLess> index;
  std::vector<Group> groups;
  for (const auto& d : in) {
    auto key = Eval(id_expr, d);
    if (!key) return std::unexpected(key.error());
    // An existing key keeps its position; for a new one, groups.size() is the slot that push_back
    // fills below.
    auto [pos, fresh] = index.emplace(*key, groups.size());
    if (fresh) {
      Group g;
      g.id = *key;
      g.values.assign(accs.size(), Node::FromValue(Null()));
      g.counts.assign(accs.size(), 0);
      g.seen.assign(accs.size(), false);
      g.any_double.assign(accs.size(), false);
      groups.push_back(std::move(g));
    }
    // Taken after the push_back above, which could leave an earlier reference dangling.
    Group& g = groups[pos->second];
    for (size_t i = 0; i < accs.size(); ++i) {
      auto v = Eval(accs[i].arg.get(), d);
      if (!v) return std::unexpected(v.error());
      Accumulate(accs[i], *v, &g, i);
    }
  }
  Docs out;
  for (const auto& g : groups) {
    Node n;
    n.kids.emplace_back("_id", Node::FromValue(g.id.get()));
    for (size_t i = 0; i < accs.size(); ++i) n.kids.emplace_back(accs[i].field, Finalize(accs[i], g, i));
    out.push_back(n.ToDoc());
  }
  return out;
}

Out Stage(Docs docs, const std::string& name, const bson_value_t& arg) {
  if (name == "$match") {
    auto m = Matcher::Compile(arg);
    if (!m) return std::unexpected(m.error());
    std::erase_if(docs, [&](const Doc& d) { return !m->Matches(d); });
    return docs;
  }
  if (name == "$sort") {
    auto s = SortOrder::Compile(arg);
    if (!s) return std::unexpected(s.error());
    s->Sort(&docs);
    return docs;
  }
  if (name == "$skip" || name == "$limit") {
    int64_t n;
    // Whole numbers of any numeric type pass, so 2.0 is accepted and 2.5 is not. Zero is valid for
    // $skip but not for $limit.
    if (!AsInt64(arg, &n) || n < 0 || (name == "$limit" && n == 0))
      return std::unexpected(CmdError{15956, "invalid argument to " + name + " stage"});
    // Clamping keeps the erase in range and lets $limit shrink without adding empty documents: for
    // n = 10 and three documents, k is 3.
    size_t k = std::min(docs.size(), static_cast<size_t>(n));
    if (name == "$skip")
      docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(k));
    else
      docs.resize(k);
    return docs;
  }
  if (name == "$project") {
    auto p = Projection::Compile(arg);
    if (!p) return std::unexpected(p.error());
    for (auto& d : docs) d = p->Apply(d);
    return docs;
  }
  if (name == "$group") return GroupStage(docs, arg);
  if (name == "$count") {
    std::string field = StringOr(&arg, "");
    // An argument that is not a string was turned into "" above and is refused here too.
    if (field.empty() || field[0] == '$' || field.find('.') != std::string::npos)
      return std::unexpected(
          CmdError{40156, "the count field must be a non-empty string without '$' or '.'"});
    // Empty input gives no document at all, not one with a count of 0.
    if (docs.empty()) return Docs{};
    bson_t b = BSON_INITIALIZER;
    BSON_APPEND_INT32(&b, field.c_str(), static_cast<int32_t>(docs.size()));
    return Docs{Doc::Take(&b)};
  }
  return std::unexpected(CmdError{40324, "Unrecognized pipeline stage name: '" + name + "'"});
}

}  // namespace

std::expected<std::vector<Doc>, CmdError> RunPipeline(std::vector<Doc> docs, const bson_value_t& pipeline) {
  bson_iter_t it;
  if (pipeline.value_type != BSON_TYPE_ARRAY || !IterValue(pipeline, &it))
    return std::unexpected(CmdError{kTypeMismatch, "'pipeline' option must be specified as an array"});
  while (bson_iter_next(&it)) {
    bson_iter_t stage;
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&it, &stage) ||
        !bson_iter_next(&stage))
      return std::unexpected(
          CmdError{40323, "A pipeline stage specification object must contain exactly one field."});
    // Name and argument are copied before the iterator moves on, because bson_iter_value points
    // into the iterator. The argument still borrows the pipeline's bytes.
    std::string name = bson_iter_key(&stage);
    bson_value_t arg = *bson_iter_value(&stage);
    if (bson_iter_next(&stage))
      return std::unexpected(
          CmdError{40323, "A pipeline stage specification object must contain exactly one field."});
    // The vector is moved from here until the stage's result is put back below.
    auto out = Stage(std::move(docs), name, arg);
    if (!out) return out;
    docs = std::move(*out);
  }
  return docs;
}

}  // namespace zerra::testing::mongo
