/*
 * Shapes query results by cutting documents down to a projection and by sorting them. Each Compile
 * checks a BSON specification and returns either an error or an object that Apply or Sort then
 * only reads. A projection becomes a tree of path parts whose leaves are the named fields; it is
 * walked alongside the document, copying matches for an inclusion and erasing them for an
 * exclusion. A sort first works out the keys of each document and then orders indexes by them.
 */
#include "testing/mongo/shape.h"

#include <algorithm>
#include <numeric>

namespace zerra::testing::mongo {
namespace {

// Adds one split path and returns false if it overlaps an earlier one: "a.b" after "a" runs into a
// leaf, "a" after "a.b" ends on a node with children, and a repeated path ends on its own leaf.
bool AddPath(Projection::Tree* t, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    if (t->leaf) return false;
    t = &t->kids[p];
  }
  if (t->leaf || !t->kids.empty()) return false;
  t->leaf = true;
  return true;
}

void Include(const Node& in, const Projection::Tree& t, Node* out);
void Exclude(Node* n, const Projection::Tree& t);

// The part of a value that nested inclusions keep: documents recurse, arrays keep
// their document elements reduced the same way, scalars go.
bool IncludeValue(const Node& v, const Projection::Tree& t, Node* out) {
  if (v.type == BSON_TYPE_DOCUMENT) {
    Node d;
    Include(v, t, &d);
    *out = std::move(d);
    return true;
  }
  if (v.type == BSON_TYPE_ARRAY) {
    Node a = Node::Array();
    // With "a.b" included, a: [{b: 1, c: 2}, 5, [{b: 3}]] becomes [{b: 1}, [{b: 3}]]: the scalar
    // goes and the inner array is reduced by the same subtree.
    for (const auto& [k, e] : v.kids) {
      Node r;
      if ((e.type == BSON_TYPE_DOCUMENT || e.type == BSON_TYPE_ARRAY) && IncludeValue(e, t, &r))
        a.kids.emplace_back("", std::move(r));
    }
    *out = std::move(a);
    return true;
  }
  return false;
}

// Walks the document and not the tree, so fields keep the document's order whatever the order in
// the projection. A nested document without a match stays as an empty one: {a: {c: 1}} with "a.b"
// gives {a: {}}, while a scalar a is dropped.
void Include(const Node& in, const Projection::Tree& t, Node* out) {
  for (const auto& [k, v] : in.kids) {
    auto f = t.kids.find(k);
    if (f == t.kids.end()) continue;
    if (f->second.leaf) {
      out->kids.emplace_back(k, v);
      continue;
    }
    Node r;
    if (IncludeValue(v, f->second, &r)) out->kids.emplace_back(k, std::move(r));
  }
}

// Arrays pass the same subtree on to each element, since a path does not name array positions
// here. Scalars have nothing below them to remove and stay.
void ExcludeValue(Node* v, const Projection::Tree& t) {
  if (v->type == BSON_TYPE_DOCUMENT) Exclude(v, t);
  if (v->type == BSON_TYPE_ARRAY)
    for (auto& [k, e] : v->kids) ExcludeValue(&e, t);
}

void Exclude(Node* n, const Projection::Tree& t) {
  for (auto it = n->kids.begin(); it != n->kids.end();) {
    auto f = t.kids.find(it->first);
    if (f != t.kids.end() && f->second.leaf) {
      // erase returns the following element, so the loop must not advance again here.
      it = n->kids.erase(it);
      continue;
    }
    if (f != t.kids.end()) ExcludeValue(&it->second, f->second);
    ++it;
  }
}

}  // namespace

std::expected<Projection, CmdError> Projection::Compile(const bson_value_t& spec) {
  Projection p;
  bson_iter_t it;
  // Without a specification to iterate, p is returned before active_ is set, and Apply hands such
  // documents back unchanged.
  if (!IterValue(spec, &it)) return p;
  bool seen_include = false, seen_exclude = false;
  std::string first;
  while (bson_iter_next(&it)) {
    std::string path = bson_iter_key(&it);
    const bson_value_t v = *bson_iter_value(&it);
    if (v.value_type != BSON_TYPE_BOOL && !IsNumber(v.value_type))
      return std::unexpected(
          CmdError{kBadValue, "unsupported projection of " + path + ": only 0/1 and true/false"});
    if (path.empty() || path[0] == '$')
      return std::unexpected(CmdError{kBadValue, "unsupported projection " + path});
    bool include = Truthy(v);
    // _id may be switched either way in both kinds of projection, so it is kept apart and does not
    // count as an inclusion or exclusion in the checks below.
    if (path == "_id") {
      p.with_id_ = include;
      continue;
    }
    if (include && seen_exclude)
      return std::unexpected(
          CmdError{31253, "Cannot do inclusion on field " + path + " in exclusion projection"});
    if (!include && seen_include)
      return std::unexpected(
          CmdError{31254, "Cannot do exclusion on field " + path + " in inclusion projection"});
    (include ? seen_include : seen_exclude) = true;
    if (!AddPath(&p.tree_, SplitPath(path)))
      return std::unexpected(CmdError{31250, "Path collision at " + path});
  }
  p.active_ = true;
  // When only _id was given it decides the kind: {_id: 1} is an inclusion that returns just _id,
  // and {_id: 0} is an exclusion. The next line then puts _id into the tree, because Exclude looks
  // nowhere else.
  p.inclusion_ = seen_include || (!seen_exclude && p.with_id_);
  if (!p.inclusion_ && !p.with_id_) AddPath(&p.tree_, {"_id"});
  return p;
}

Doc Projection::Apply(const Doc& d) const {
  if (!active_) return d;
  Node n = Node::FromDoc(d);
  if (inclusion_) {
    Node out;
    // _id comes first when kept, as the server returns it.
    if (const Node* id = n.Find("_id"); id && with_id_) out.kids.emplace_back("_id", *id);
    Include(n, tree_, &out);
    return out.ToDoc();
  }
  Exclude(&n, tree_);
  return n.ToDoc();
}

std::expected<SortOrder, CmdError> SortOrder::Compile(const bson_value_t& spec) {
  SortOrder s;
  bson_iter_t it;
  if (!IterValue(spec, &it)) return std::unexpected(CmdError{kBadValue, "sort must be an object"});
  while (bson_iter_next(&it)) {
    int64_t dir = 0;
    if (!AsInt64(*bson_iter_value(&it), &dir) || (dir != 1 && dir != -1))
      return std::unexpected(
          CmdError{15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)"});
    std::string key = bson_iter_key(&it);
    if (key == "$natural") {
      // Empty parts mark reverse natural order. Ascending natural order adds no key, so {$natural:
      // 1} alone leaves the documents as they are.
      if (dir == -1) s.keys_.push_back({{}, -1});
      continue;
    }
    s.keys_.push_back({SplitPath(key), static_cast<int>(dir)});
  }
  return s;
}

void SortOrder::Sort(std::vector<Doc>* docs) const {
  if (keys_.empty()) return;
  if (keys_.size() == 1 && keys_[0].parts.empty()) {  // {$natural: -1}
    std::reverse(docs->begin(), docs->end());
    return;
  }
  // Sort keys: for an array, the smallest element ascending and the largest descending.
  std::vector<std::vector<OwnedValue>> keys(docs->size());
  // Keys are computed once per document here and not in each comparison. Every document gets
  // exactly one entry per sort key, which the comparator relies on when it indexes keys[a][k].
  for (size_t i = 0; i < docs->size(); ++i) {
    bson_value_t root = (*docs)[i].Value();
    for (const auto& k : keys_) {
      std::vector<Leaf> leaves;
      if (!k.parts.empty()) CollectLeaves(root, k.parts, &leaves);
      bool have = false;
      bson_value_t best{};
      auto consider = [&](const bson_value_t& v) {
        // Multiplying by dir turns the test around for descending keys: of [3, 9, 5], 3 is kept
        // for 1 and 9 for -1.
        if (!have || Compare(v, best) * k.dir < 0) best = v;
        have = true;
      };
      for (const auto& l : leaves) {
        bson_iter_t it;
        if (l.missing) {
          // A missing field takes part as null, so it ranks like an explicit null.
          bson_value_t null{};
          null.value_type = BSON_TYPE_NULL;
          consider(null);
        } else if (l.value.value_type == BSON_TYPE_ARRAY && IterValue(l.value, &it)) {
          bool any = false;
          while (bson_iter_next(&it)) {
            consider(*bson_iter_value(&it));
            any = true;
          }
          // An empty array offers no element to consider, so undefined stands in for it.
          if (!any) {
            bson_value_t undef{};
            undef.value_type = BSON_TYPE_UNDEFINED;
            consider(undef);
          }
        } else {
          consider(l.value);
        }
      }
      keys[i].push_back(have ? OwnedValue(best) : OwnedValue());
    }
  }
  std::vector<size_t> order(docs->size());
  std::iota(order.begin(), order.end(), 0);
  // The first key that differs decides. With {a: 1, b: -1}, {a: 1, b: 2} and {a: 1, b: 5} tie on
  // a, and the negated b puts 5 first. Full ties keep their input order because the sort is
  // stable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < keys_.size(); ++k) {
      int c = Compare(keys[a][k].get(), keys[b][k].get());
      if (c != 0) return c * keys_[k].dir < 0;
    }
    return false;
  });
  std::vector<Doc> sorted;
  sorted.reserve(docs->size());
  for (size_t i : order) sorted.push_back((*docs)[i]);
  *docs = std::move(sorted);
}

}  // namespace zerra::testing::mongo
