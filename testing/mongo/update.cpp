/*
 * Compiles a MongoDB update document into a replacement or a list of checked modifiers, then
 * applies it to Node trees. Compile rejects what can be judged without a target document, and
 * AddMod prepares split paths, element lists and matchers so that ApplyMod need not parse again.
 * ApplyMod finds existing values with Get and builds missing ones with Create. Apply runs the
 * modifiers on a copy, so a failure midway leaves the caller's document as it was. Upsert first
 * seeds a document from the query, then takes the same path through Apply, or builds the
 * replacement directly.
 */
#include "testing/mongo/update.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace zerra::testing::mongo {
namespace {

using Void = std::expected<void, CmdError>;

// Each name here needs a branch in ApplyMod: an operator without one would fall to the end and
// report success with nothing changed. The transparent comparator lets Compile look up a
// string_view without building a string.
const std::set<std::string, std::less<>> kOps = {"$set", "$unset",  "$inc",         "$mul",        "$min",
                                                 "$max", "$push",   "$addToSet",    "$pull",       "$pullAll",
                                                 "$pop", "$rename", "$setOnInsert", "$currentDate"};

// A path builds a document as deep as its parts: bounded like nesting on the wire.
constexpr size_t kMaxPathParts = 100;
// How far $set may pad an array with nulls to reach an index, as on the server.
constexpr size_t kMaxPadding = 1500000;

// Takes the part count from the caller, so a path can be refused before it is split. The message
// quotes only the first 64 characters, which keeps the reply small for a huge path.
std::expected<void, CmdError> CheckPathLength(const std::string& path, size_t parts) {
  if (parts <= kMaxPathParts) return {};
  return std::unexpected(CmdError{kOverflow, "The update path '" + path.substr(0, 64) + "...' has " +
                                                 std::to_string(parts) + " parts, more than " +
                                                 std::to_string(kMaxPathParts)});
}

bool PrefixOf(const std::string& a, const std::string& b) {  // a == b or a is a parent path of b
  // The dot test keeps siblings apart: "a" covers "a.b" but not "ab". The size tests come first,
  // so b[a.size()] is read only when b is longer than a.
  return b.size() >= a.size() && b.compare(0, a.size(), a) == 0 &&
         (b.size() == a.size() || b[a.size()] == '.');
}

// Names the document in error messages, as {_id: 5}, or {} when it has no _id.
std::string IdText(const Node& doc) {
  const Node* id = doc.Find("_id");
  return id ? "{_id: " + ValueText(id->ToValue().get()) + "}" : "{}";
}

Node NullNode() {
  Node n;
  n.type = BSON_TYPE_NULL;
  return n;
}

// The node at a path, or null when some part is missing.
Node* Get(Node* root, const std::vector<std::string>& parts) {
  // With no parts the loop is skipped and the root comes back. $unset and $rename rely on this to
  // get the parent of a top-level field.
  Node* cur = root;
  for (const auto& p : parts) {
    if (cur->type == BSON_TYPE_DOCUMENT) {
      cur = cur->Find(p);
    } else if (cur->type == BSON_TYPE_ARRAY) {
      size_t i;
      // A part that is no index, or an index past the end, counts as missing. Get never pads; that
      // is left to Create.
      cur = IsArrayIndex(p, &i) && i < cur->kids.size() ? &cur->kids[i].second : nullptr;
    } else {
      // A scalar in the middle of the path also counts as missing, so $unset of a.b on {a: 1} does
      // nothing, while Create reports the same path as not viable.
      return nullptr;
    }
    if (!cur) return nullptr;
  }
  return cur;
}

// The node at a path, creating embedded documents on the way (and null at the end).
std::expected<Node*, CmdError> Create(Node* root, const std::vector<std::string>& parts) {
  // AddMod bounds the paths of an update, but those SeedFromQuery takes from a query arrive here
  // unchecked, so the bound has to hold here too.
  if (parts.size() > kMaxPathParts)
    return std::unexpected(CmdError{
        kOverflow, "a path of more than " + std::to_string(kMaxPathParts) + " parts cannot be created"});
  Node* cur = root;
  std::string parent_name = "";
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    bool last = i + 1 == parts.size();
    // A missing part becomes an empty document, or a null at the end for the caller to overwrite.
    // Setting x.y to 3 adds x as {}, then y as null, then puts 3 in its place. A numeric part
    // under a missing parent thus becomes a field name, not an array index.
    Node fresh = last ? NullNode() : Node{};
    Node* next = nullptr;
    if (cur->type == BSON_TYPE_DOCUMENT) {
      next = cur->Find(p);
      if (!next) {
        cur->kids.emplace_back(p, std::move(fresh));
        // The pointer holds only until this kids vector changes. The walk goes down from here and
        // does not touch the vector again, and callers fill the slot before any other change.
        next = &cur->kids.back().second;
      }
    } else if (cur->type == BSON_TYPE_ARRAY) {
      size_t index;
      if (!IsArrayIndex(p, &index))
        return std::unexpected(CmdError{kPathNotViable, "Cannot create field '" + p + "' in element {" +
                                                            parent_name + ": " +
                                                            ValueText(cur->ToValue().get()) + "}"});
      // The limit applies only when the array would have to grow; elements that already exist can
      // be written at any index. It must come before the padding loop, or an index such as
      // 20000000 would first fill memory with nulls.
      if (index >= kMaxPadding && index >= cur->kids.size())
        return std::unexpected(CmdError{
            kBadValue, "can't backfill array to larger than " + std::to_string(kMaxPadding) + " elements"});
      while (cur->kids.size() <= index) cur->kids.emplace_back("", NullNode());
      // For [1, 2] and index 3 the loop has added nulls at 2 and 3, so the slot exists and index 2
      // stays null.
      next = &cur->kids[index].second;
      // Padding is null, so a path that goes on below the index, such as arr.3.x, needs a document
      // here or the next step would fail on a scalar.
      if (!last && next->type == BSON_TYPE_NULL) *next = Node{};
    } else {
      // A scalar stands where a container is needed: for {a: 1} and a.b the message names field b
      // in element {a: 1}.
      return std::unexpected(CmdError{kPathNotViable, "Cannot create field '" + p + "' in element {" +
                                                          parent_name + ": " +
                                                          ValueText(cur->ToValue().get()) + "}"});
    }
    parent_name = p;
    cur = next;
  }
  return cur;
}

// Only one of d and i is used, as integral says. An integer keeps int32 only if `like` is int32
// and the value fits; otherwise it becomes int64.
Node Number(const bson_value_t& like, double d, int64_t i, bool integral) {
  bson_value_t v{};
  if (integral && like.value_type == BSON_TYPE_INT32 && i >= INT32_MIN && i <= INT32_MAX) {
    v.value_type = BSON_TYPE_INT32;
    v.value.v_int32 = static_cast<int32_t>(i);
  } else if (integral) {
    v.value_type = BSON_TYPE_INT64;
    v.value.v_int64 = i;
  } else {
    v.value_type = BSON_TYPE_DOUBLE;
    v.value.v_double = d;
  }
  return Node::FromValue(v);
}

// a + b or a * b by the server's rules: int stays int unless it overflows, any double makes a double.
Node Arith(const bson_value_t& a, const bson_value_t& b, bool multiply) {
  bool ints = (a.value_type == BSON_TYPE_INT32 || a.value_type == BSON_TYPE_INT64) &&
              (b.value_type == BSON_TYPE_INT32 || b.value_type == BSON_TYPE_INT64);
  if (ints) {
    // The work is done in 64 bits, where no sum or product of two int32 values can overflow.
    // Number then widens the result if needed: 2147483647 + 1 comes back as the int64 2147483648.
    int64_t x, y, r;
    AsInt64(a, &x);
    AsInt64(b, &y);
    bool overflow = multiply ? __builtin_mul_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
    if (!overflow) {
      bson_value_t like{};
      // One int64 operand is enough to make the result int64, even when the value would fit in
      // int32.
      like.value_type = (a.value_type == BSON_TYPE_INT64 || b.value_type == BSON_TYPE_INT64)
                            ? BSON_TYPE_INT64
                            : BSON_TYPE_INT32;
      return Number(like, 0, r, true);
    }
  }
  double x = AsDouble(a), y = AsDouble(b);
  // Number ignores its first argument for doubles, so passing a does not fix the type: int 1 plus
  // 1.5 gives the double 2.5.
  return Number(a, multiply ? x * y : x + y, 0, false);
}

}  // namespace

// Checks one operator and path and stores them as a Mod. An error can leave paths_ already
// extended, which does no harm because Compile then drops the whole Update.
Void Update::AddMod(std::string_view op, std::string_view path, const bson_value_t& arg) {
  std::string p(path);
  if (p.empty()) return std::unexpected(CmdError{kEmptyFieldName, "An empty update path is not valid."});
  // Parts are the dots plus one, so a.b.c has 3. Counting first means that a path of 100000 parts
  // is refused without being split.
  if (auto r = CheckPathLength(p, std::count(p.begin(), p.end(), '.') + 1); !r) return r;
  for (const auto& part : SplitPath(p)) {
    if (part.empty())
      return std::unexpected(
          CmdError{kEmptyFieldName,
                   "The update path '" + p + "' contains an empty field name, which is not allowed."});
    // The prefix test covers $[] and named filters such as $[x]. Other parts that begin with a
    // dollar pass as plain field names.
    if (part == "$" || part.starts_with("$["))
      return std::unexpected(CmdError{kBadValue, "positional updates are not supported: " + p});
  }
  // Compares a path with those accepted before it and records it in the same step, so a path must
  // go through here exactly once.
  auto check_conflict = [&](const std::string& q) -> Void {
    for (const auto& seen : paths_) {
      // Both directions count, because the parent may come first or second. With $set on a and
      // $inc on a.b, the second path fails and the message names a, the shorter one.
      if (PrefixOf(seen, q) || PrefixOf(q, seen))
        return std::unexpected(CmdError{kConflictingUpdateOperators,
                                        "Updating the path '" + q + "' would create a conflict at '" +
                                            (seen.size() < q.size() ? seen : q) + "'"});
    }
    paths_.push_back(q);
    return {};
  };
  if (auto r = check_conflict(p); !r) return r;
  Mod m;
  m.op = op;
  m.path = p;
  m.parts = SplitPath(p);
  m.arg = OwnedValue(arg);
  // Once the argument is known to be a number, ApplyMod has only the current value left to check.
  if ((op == "$inc" || op == "$mul") && !IsNumber(arg.value_type))
    return std::unexpected(
        CmdError{kTypeMismatch, std::string("Cannot ") + (op == "$inc" ? "increment" : "multiply") +
                                    " with non-numeric argument: {" + p + ": " + ValueText(arg) + "}"});
  if (op == "$push" || op == "$addToSet") {
    bson_value_t each;
    // A document without $each is pushed as it stands. The variable `each` is filled only when
    // has_each is true.
    bool has_each = arg.value_type == BSON_TYPE_DOCUMENT && FindField(arg, "$each", &each);
    if (has_each) {
      bson_iter_t it;
      if (each.value_type != BSON_TYPE_ARRAY)
        return std::unexpected(
            CmdError{kBadValue, "The argument to $each in " + std::string(op) +
                                    " must be an array but it was of type: " + TypeName(each.value_type)});
      IterValue(arg, &it);
      // All keys are looked at, wherever $each stands, so a modifier such as $slice or $sort is
      // reported instead of silently ignored.
      while (bson_iter_next(&it))
        if (std::string_view(bson_iter_key(&it)) != "$each")
          return std::unexpected(CmdError{kBadValue, std::string("unsupported modifier in ") +
                                                         std::string(op) + ": " + bson_iter_key(&it)});
      IterValue(each, &it);
      while (bson_iter_next(&it)) m.each.emplace_back(*bson_iter_value(&it));
    } else {
      // Without $each the argument is one element, even when it is an array: pushing [1, 2] adds a
      // single nested array.
      m.each.emplace_back(arg);
    }
  }
  if (op == "$pullAll") {
    bson_iter_t it;
    if (arg.value_type != BSON_TYPE_ARRAY || !IterValue(arg, &it))
      return std::unexpected(CmdError{kBadValue, "$pullAll requires an array argument but was given a " +
                                                     std::string(TypeName(arg.value_type))});
    while (bson_iter_next(&it)) m.each.emplace_back(*bson_iter_value(&it));
  }
  if (op == "$pull") {
    auto matcher = Matcher::CompileValue(arg);
    if (!matcher) return std::unexpected(matcher.error());
    // Copies of a Mod share this one compiled matcher. For other operators the pointer stays null,
    // which ApplyMod uses to tell $pull from $pullAll.
    m.pull = std::make_shared<Matcher>(std::move(*matcher));
  }
  if (op == "$pop") {
    // n is read only if the conversion worked. ApplyMod relies on this check when it ignores the
    // result of its own conversion.
    int64_t n;
    if (!AsInt64(arg, &n) || (n != 1 && n != -1))
      return std::unexpected(CmdError{kFailedToParse, "$pop expects 1 or -1, found: " + ValueText(arg)});
  }
  if (op == "$rename") {
    if (arg.value_type != BSON_TYPE_UTF8)
      return std::unexpected(CmdError{kBadValue, "The 'to' field for $rename must be a string: " + p});
    std::string to = arg.value.v_utf8.str;
    // The target arrives as a value, not as a key, so the check on the source path has not covered
    // it.
    if (auto r = CheckPathLength(to, std::count(to.begin(), to.end(), '.') + 1); !r) return r;
    // Recording the target as well refuses a rename onto itself or into its own subtree, such as a
    // to a.b, and any other modifier on the target.
    if (auto r = check_conflict(to); !r) return r;
    m.to_parts = SplitPath(to);
  }
  mods_.push_back(std::move(m));
  return {};
}

std::expected<Update, CmdError> Update::Compile(const bson_value_t& u) {
  Update up;
  // This must come before IterValue, which walks arrays too and would let a pipeline through with
  // its indexes as keys.
  if (u.value_type == BSON_TYPE_ARRAY)
    return std::unexpected(CmdError{kFailedToParse, "pipeline-style updates are not supported"});
  bson_iter_t it;
  if (!IterValue(u, &it))
    return std::unexpected(CmdError{kFailedToParse, "Update argument must be either an object or an array"});
  bool first = true;
  while (bson_iter_next(&it)) {
    std::string_view k(bson_iter_key(&it), bson_iter_key_len(&it));
    // The first key alone decides the kind. {a: 1, $set: ...} is a replacement and fails on the
    // $set key, while {$set: ..., a: 1} is an operator update and fails on a as an unknown
    // modifier.
    if (first) up.replacement_ = k.empty() || k[0] != '$';
    first = false;
    if (up.replacement_) {
      if (!k.empty() && k[0] == '$')
        return std::unexpected(CmdError{kDollarPrefixedFieldName,
                                        "The dollar ($) prefixed field '" + std::string(k) + "' in '" +
                                            std::string(k) + "' is not allowed in a replacement document"});
      // Fields of a replacement are only checked here; the document is taken whole after the loop.
      continue;
    }
    if (!kOps.contains(k))
      return std::unexpected(
          CmdError{kFailedToParse, "Unknown modifier: " + std::string(k) +
                                       ". Expected a valid update modifier or pipeline-style "
                                       "update specified as an array"});
    bson_iter_t fields;
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&it, &fields))
      return std::unexpected(
          CmdError{kFailedToParse, "Modifiers operate on fields but we found type " +
                                       std::string(TypeName(bson_iter_type(&it))) +
                                       " instead. For example: {$mod: {<field>: ...}} not {" +
                                       std::string(k) + ": " + ValueText(*bson_iter_value(&it)) + "}"});
    while (bson_iter_next(&fields))
      if (auto r = up.AddMod(k, bson_iter_key(&fields), *bson_iter_value(&fields)); !r)
        return std::unexpected(r.error());
  }
  // An empty document never enters the loop, so it is set here as a replacement that clears all
  // but the _id.
  if (first) up.replacement_ = true;
  if (up.replacement_) up.repl_ = Node::FromValue(u);
  // The server applies modifiers in the order of their paths.
  std::stable_sort(up.mods_.begin(), up.mods_.end(),
                   [](const Mod& a, const Mod& b) { return a.path < b.path; });
  return up;
}

// Changes the document in place and may leave it half changed on an error, so it must be given a
// copy, as Apply does.
Void Update::ApplyMod(const Mod& m, Node* doc) const {
  const bson_value_t& arg = m.arg.get();
  // Null means the path is missing. The removing operators and $rename then do nothing, while the
  // others create it.
  Node* cur = Get(doc, m.parts);
  auto create = [&]() -> std::expected<Node*, CmdError> { return Create(doc, m.parts); };
  // Reads the type of cur, so it may be called only once cur points to a node.
  auto not_array = [&](const char* what) {
    return std::unexpected(CmdError{kBadValue, std::string(what) + " The field '" + m.path +
                                                   "' must be an array but is of type " +
                                                   TypeName(cur->type) + " in document " + IdText(*doc)});
  };
  if (m.op == "$set" || m.op == "$setOnInsert") {
    auto slot = create();
    if (!slot) return std::unexpected(slot.error());
    **slot = Node::FromValue(arg);
  } else if (m.op == "$unset") {
    if (!cur) return {};
    // The parent needs no null check because cur was found below it, and the parts are never empty
    // because AddMod refuses an empty path.
    std::vector<std::string> parent_parts(m.parts.begin(), m.parts.end() - 1);
    Node* parent = Get(doc, parent_parts);
    // An array element becomes null instead of being removed, so later elements keep their index:
    // unsetting arr.0 in [1, 2] gives [null, 2].
    if (parent->type == BSON_TYPE_ARRAY)
      *cur = NullNode();
    else
      parent->Remove(m.parts.back());
  } else if (m.op == "$inc" || m.op == "$mul" || m.op == "$min" || m.op == "$max") {
    bool arith = m.op == "$inc" || m.op == "$mul";
    if (!cur) {
      auto slot = create();
      if (!slot) return std::unexpected(slot.error());
      // A missing field is taken as 0 by $mul and as the argument by the others.
      **slot = m.op == "$mul" ? Number(arg, 0, 0, arg.value_type != BSON_TYPE_DOUBLE) : Node::FromValue(arg);
      return {};
    }
    if (arith && !IsNumber(cur->type))
      return std::unexpected(CmdError{kTypeMismatch, "Cannot apply " + m.op +
                                                         " to a value of non-numeric type. " + IdText(*doc) +
                                                         " has the field '" + m.parts.back() +
                                                         "' of non-numeric type " + TypeName(cur->type)});
    OwnedValue now = cur->ToValue();
    if (arith) {
      *cur = Arith(now.get(), arg, m.op == "$mul");
    } else {
      // On a tie the field stays as it is, type included. For a: 5 and $min 3 the result is below
      // zero, so 3 is stored.
      int c = Compare(arg, now.get());
      if ((m.op == "$min" && c < 0) || (m.op == "$max" && c > 0)) *cur = Node::FromValue(arg);
    }
  } else if (m.op == "$push" || m.op == "$addToSet") {
    // Create leaves a null, which has to become an array before the type check below. An empty
    // $each therefore still creates an empty array.
    if (!cur) {
      auto slot = create();
      if (!slot) return std::unexpected(slot.error());
      cur = *slot;
      *cur = Node::Array();
    }
    if (cur->type != BSON_TYPE_ARRAY) return not_array("");
    for (const auto& v : m.each) {
      // The search includes elements added earlier in this loop, so adding "a", "b", "b" to ["a"]
      // gives ["a", "b"].
      bool present = false;
      if (m.op == "$addToSet")
        for (const auto& [k, e] : cur->kids) present = present || Equal(e.ToValue().get(), v.get());
      if (!present) cur->kids.emplace_back("", Node::FromValue(v.get()));
    }
  } else if (m.op == "$pull" || m.op == "$pullAll") {
    if (!cur) return {};
    if (cur->type != BSON_TYPE_ARRAY)
      return std::unexpected(CmdError{kBadValue, "Cannot apply " + m.op + " to a non-array value"});
    std::erase_if(cur->kids, [&](const auto& kv) {
      OwnedValue v = kv.second.ToValue();
      if (m.pull) return m.pull->Matches(v.get());
      for (const auto& e : m.each)
        if (Equal(v.get(), e.get())) return true;
      return false;
    });
  } else if (m.op == "$pop") {
    if (!cur) return {};
    if (cur->type != BSON_TYPE_ARRAY)
      return std::unexpected(CmdError{
          kTypeMismatch,
          "Path '" + m.path + "' contains an element of non-array type '" + TypeName(cur->type) + "'"});
    int64_t n = 0;
    AsInt64(arg, &n);
    // 1 drops the last element and -1 the first; an empty array is left alone.
    if (!cur->kids.empty()) cur->kids.erase(n == 1 ? cur->kids.end() - 1 : cur->kids.begin());
  } else if (m.op == "$rename") {
    if (!cur) return {};
    // The value is copied first because Remove destroys the node that cur points to. Removing
    // before Create also means cur is no longer needed when Create grows a kids vector.
    Node moved = *cur;
    std::vector<std::string> parent_parts(m.parts.begin(), m.parts.end() - 1);
    Get(doc, parent_parts)->Remove(m.parts.back());
    auto slot = Create(doc, m.to_parts);
    if (!slot) return std::unexpected(slot.error());
    **slot = std::move(moved);
  } else if (m.op == "$currentDate") {
    auto slot = create();
    if (!slot) return std::unexpected(slot.error());
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    bson_value_t v{};
    bson_value_t type;
    // Only {$type: "timestamp"} selects a timestamp; any other argument gives a date.
    if (arg.value_type == BSON_TYPE_DOCUMENT && FindField(arg, "$type", &type) &&
        StringOr(&type, "") == "timestamp") {
      v.value_type = BSON_TYPE_TIMESTAMP;
      // A BSON timestamp counts seconds, a date milliseconds: 1700000000123 is stored here as
      // 1700000000.
      v.value.v_timestamp.timestamp = static_cast<uint32_t>(ms / 1000);
      v.value.v_timestamp.increment = 1;
    } else {
      v.value_type = BSON_TYPE_DATE_TIME;
      v.value.v_datetime = ms;
    }
    **slot = Node::FromValue(v);
  }
  return {};
}

std::expected<Node, CmdError> Update::Apply(const Node& doc, bool inserting) const {
  const Node* old_id = doc.Find("_id");
  if (replacement_) {
    Node out;
    const Node* new_id = repl_.Find("_id");
    // Repeating the same _id is allowed; only a different one fails.
    if (old_id && new_id && !Equal(old_id->ToValue().get(), new_id->ToValue().get()))
      return std::unexpected(
          CmdError{kImmutableField,
                   "After applying the update, the (immutable) field '_id' was found to have "
                   "been altered to _id: " +
                       ValueText(new_id->ToValue().get())});
    // The old _id goes first and the loop skips the one in the replacement, so the field appears
    // once: {_id: 1, a: 1} replaced by {c: 3} gives {_id: 1, c: 3}.
    if (old_id) out.kids.emplace_back("_id", *old_id);
    for (const auto& [k, v] : repl_.kids)
      if (k != "_id" || !old_id) out.kids.emplace_back(k, v);
    return out;
  }
  Node out = doc;
  for (const auto& m : mods_) {
    if (m.op == "$setOnInsert" && !inserting) continue;
    if (auto r = ApplyMod(m, &out); !r) return std::unexpected(r.error());
  }
  // Comparing after all modifiers have run catches a removed or renamed _id as well as a changed
  // one, and lets $set write the same value. A document without an _id may gain one.
  const Node* new_id = out.Find("_id");
  if (old_id && (!new_id || !Equal(old_id->ToValue().get(), new_id->ToValue().get())))
    return std::unexpected(CmdError{
        kImmutableField, "Performing an update on the path '_id' would modify the immutable field '_id'"});
  return out;
}

namespace {
// Collects the values that the query fixes by equality, adding them to doc in query order; $and
// recurses into the same document.
void SeedFromQuery(const bson_value_t& query, Node* doc) {
  bson_iter_t it;
  if (!IterValue(query, &it)) return;
  while (bson_iter_next(&it)) {
    std::string_view k(bson_iter_key(&it), bson_iter_key_len(&it));
    // Copies only the struct, since the iterator reuses its own on the next step. Strings and
    // documents still point into the query, which has to stay alive meanwhile.
    const bson_value_t v = *bson_iter_value(&it);
    if (k == "$and") {
      bson_iter_t e;
      if (IterValue(v, &e))
        while (bson_iter_next(&e)) SeedFromQuery(*bson_iter_value(&e), doc);
      continue;
    }
    if (!k.empty() && k[0] == '$') continue;
    bson_value_t eq = v;
    bson_iter_t ops;
    // The first key tells operators from a plain embedded document. {$eq: "t"} yields "t", {$gt:
    // 1} yields nothing, and {y: 1} is used whole.
    if (v.value_type == BSON_TYPE_DOCUMENT && IterValue(v, &ops) && bson_iter_next(&ops) &&
        bson_iter_key(&ops)[0] == '$') {
      if (!FindField(v, "$eq", &eq)) continue;
    }
    // A regex is a pattern to match, not a value the new document could take.
    if (eq.value_type == BSON_TYPE_REGEX) continue;
    // A path that Create refuses, such as one of more than 100 parts, is left out of the seed and
    // the upsert goes on.
    if (auto slot = Create(doc, SplitPath(k)); slot) **slot = Node::FromValue(eq);
  }
}
}  // namespace

std::expected<Node, CmdError> Update::Upsert(const bson_value_t& query) const {
  Node seed;
  SeedFromQuery(query, &seed);
  // A replacement stands for the whole document, so the query gives at most the _id: {_id: "r1"}
  // with {x: 1} becomes {_id: "r1", x: 1}.
  if (replacement_) {
    Node out;
    const Node* id = repl_.Find("_id");
    if (!id) id = seed.Find("_id");
    if (id) out.kids.emplace_back("_id", *id);
    for (const auto& [k, v] : repl_.kids)
      if (k != "_id") out.kids.emplace_back(k, v);
    return out;
  }
  // Passing true lets $setOnInsert run. An _id seeded from the query counts as the old one, so the
  // update cannot change it.
  return Apply(seed, true);
}

}  // namespace zerra::testing::mongo
