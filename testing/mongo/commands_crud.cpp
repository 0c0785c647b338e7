// insert, find, getMore, killCursors, update, delete, count, distinct, aggregate.
#include <mutex>
#include <shared_mutex>

#include "testing/mongo/aggregate.h"
#include "testing/mongo/commands.h"
#include "testing/mongo/matcher.h"
#include "testing/mongo/shape.h"
#include "testing/mongo/update.h"

namespace zerra::testing::mongo {
namespace {

// Every successful command in this section ends here: the reply's fields go into `b` first, then
// "ok" is appended as a double and the finished bytes move into a Doc. `b` must have no child
// document or array still open at this point.
Doc Finish(bson_t* b) {
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return Doc::Take(b);
}

// A missing or null filter is not an error and gives a default-constructed Matcher. Any other
// value that is not a document is refused with `field` in the message, so pass the name the client
// used ("filter" for find, "query" for count).
std::expected<Matcher, CmdError> FilterOf(const std::optional<bson_value_t>& v, const std::string& field) {
  if (!v || IsNullish(*v)) return Matcher();
  if (v->value_type != BSON_TYPE_DOCUMENT)
    return std::unexpected(CmdError{kTypeMismatch, "BSON field '" + field + "' is the wrong type '" +
                                                       TypeName(v->value_type) +
                                                       "', expected type 'object'"});
  return Matcher::Compile(*v);
}

// Missing and null both read as 0, so callers can't tell an absent option from an explicit 0. Find
// and Count rely on that: limit 0 means no limit and skip 0 skips nothing.
std::expected<int64_t, CmdError> IntOf(const std::optional<bson_value_t>& v, const std::string& field) {
  int64_t n = 0;
  if (!v || IsNullish(*v)) return 0;
  if (!AsInt64(*v, &n))
    return std::unexpected(CmdError{kTypeMismatch, "BSON field '" + field + "' must be a whole number"});
  return n;
}

// One failed statement of a batch. `index` is the statement's position in the command's array,
// which lets the client tell which of its writes failed.
struct WriteError {
  size_t index;
  CmdError error;
};

// Leaves the field out altogether when nothing failed. The array keys count the errors while
// "index" names the statement: failures at statements 2 and 5 become entries "0" and "1" with
// index 2 and 5.
void AppendWriteErrors(bson_t* b, const std::vector<WriteError>& errors) {
  if (errors.empty()) return;
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(b, "writeErrors", &arr);
  for (size_t i = 0; i < errors.size(); ++i) {
    bson_t e;
    BSON_APPEND_DOCUMENT_BEGIN(&arr, std::to_string(i).c_str(), &e);
    BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(errors[i].index));
    BSON_APPEND_INT32(&e, "code", errors[i].error.code);
    BSON_APPEND_UTF8(&e, "errmsg", errors[i].error.message.c_str());
    // libbson requires a child to be ended before its parent is appended to again, so each entry
    // closes here and the array closes after the loop.
    bson_append_document_end(&arr, &e);
  }
  bson_append_array_end(b, &arr);
}

// The documents of the statements array (documents, updates, deletes).
std::expected<std::vector<bson_value_t>, CmdError> Statements(const Commands::Ctx& c, const char* field) {
  auto list = c.Field(field);
  bson_iter_t it;
  std::vector<bson_value_t> out;
  if (list && IterValue(*list, &it))
    while (bson_iter_next(&it)) {
      if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT)
        return std::unexpected(
            CmdError{kTypeMismatch, std::string("every entry of '") + field + "' must be an object"});
      // Copies the bson_value_t but not the document bytes it points to. The results therefore
      // borrow from the command and must not outlive it.
      out.push_back(*bson_iter_value(&it));
    }
  // A missing field leaves `out` empty as well, so it gets the same "Got 0 operations" error as an
  // empty array. This fails the whole command before any statement runs.
  if (out.empty() || out.size() > 100000)
    return std::unexpected(CmdError{16, "Write batch sizes must be between 1 and 100000. Got " +
                                            std::to_string(out.size()) + " operations."});
  return out;
}

// The "sort" member and the projection member (named `projection_field`) of a read command.
std::optional<CmdError> SortAndProjection(const Commands::Ctx& c, const char* projection_field, SortOrder& sort,
                                          Projection& proj) {
  // An absent or null member leaves the caller's default-constructed object untouched, so `sort`
  // and `proj` can be used afterwards without knowing whether they were sent.
  if (auto s = c.Field("sort"); s && !IsNullish(*s)) {
    auto so = SortOrder::Compile(*s);
    if (!so) return so.error();
    sort = *so;
  }
  if (auto p = c.Field(projection_field); p && !IsNullish(*p)) {
    auto po = Projection::Compile(*p);
    if (!po) return po.error();
    proj = *po;
  }
  return std::nullopt;
}

// Batches are ordered unless the client sends a false value. Ordered means the batch stops at its
// first failing statement; unordered goes on and collects the errors.
bool Ordered(const Commands::Ctx& c) {
  auto o = c.Field("ordered");
  return !o || Truthy(*o);
}

// Refuses the types an _id may not have. A document with no _id passes, so the write paths run
// WithIdFirst beforehand to be sure there is one to check.
std::optional<CmdError> CheckId(const Doc& d) {
  bson_value_t id;
  if (!FindField(d, "_id", &id)) return std::nullopt;
  if (id.value_type == BSON_TYPE_ARRAY || id.value_type == BSON_TYPE_REGEX ||
      id.value_type == BSON_TYPE_UNDEFINED)
    return CmdError{kInvalidIdField,
                    std::string("can't use a value of type ") + TypeName(id.value_type) + " for _id"};
  return std::nullopt;
}

// Calls `f(seq, doc)` for each document the filter matches, in stored order, until it returns false.
// A filter that pins an indexed field reads only the index's documents, not the whole collection.
template <class F>
void ForMatches(const Collection& coll, const Matcher& m, F&& f) {
  // Pins are tried in turn until a Lookup gives a result; a pin without one falls through to the
  // next, and with none left the whole collection is scanned. `f` must not add, replace or remove
  // documents, because the collection is being iterated while it runs.
  for (const auto& pin : m.Pins()) {
    auto seqs = coll.Lookup(pin.field, *pin.value);
    if (!seqs) continue;
    for (uint64_t seq : *seqs) {
      auto it = coll.docs().find(seq);
      // The full filter is tested again here because the lookup covers just the one pinned field.
      // For {a: 1, b: 2} with a lookup on `a`, the documents found may still differ in `b`.
      if (it != coll.docs().end() && m.Matches(it->second) && !f(seq, it->second)) return;
    }
    // One usable lookup is enough, even if it found nothing. Going on to another pin or to the
    // scan would hand the same documents to `f` a second time.
    return;
  }
  for (const auto& [seq, d] : coll.docs())
    if (m.Matches(d) && !f(seq, d)) return;
}

// Returns copies with their sequence numbers, so callers can Replace or Remove while walking the
// result without disturbing an iteration over the collection. With `first_only` the callback
// returns false after the first hit, which ends the search.
std::vector<std::pair<uint64_t, Doc>> Matching(const Collection& coll, const Matcher& m, bool first_only) {
  std::vector<std::pair<uint64_t, Doc>> out;
  ForMatches(coll, m, [&](uint64_t seq, const Doc& d) {
    out.emplace_back(seq, d);
    return !first_only;
  });
  return out;
}

}  // namespace

// Command-level problems (bad name, bad batch) return an error reply. A failing document is
// instead recorded in writeErrors and the reply still carries ok: 1, so clients must look at both.
Commands::Reply Commands::Insert(Ctx& c) {
  std::string name = c.Coll();
  if (auto e = CheckCollectionName(name)) return std::unexpected(*e);
  auto stmts = Statements(c, "documents");
  if (!stmts) return std::unexpected(stmts.error());
  bool ordered = Ordered(c);
  std::vector<WriteError> errors;
  int32_t n = 0;
  {
    // One exclusive lock covers the whole batch, so commands reading under the shared lock see it
    // either not started or finished. `coll` points into the store and is used only while the lock
    // is held.
    std::unique_lock lock(store_->mu);
    Collection* coll = store_->GetOrCreate(c.db, name);
    for (size_t i = 0; i < stmts->size(); ++i) {
      bson_t src;
      // Wraps the command's bytes in place without copying them, so `src` is valid only while the
      // command is.
      bson_init_static(&src, (*stmts)[i].value.v_doc.data, (*stmts)[i].value.v_doc.data_len);
      Doc d = WithIdFirst(Doc(&src));
      std::optional<CmdError> err = CheckId(d);
      // Measured after WithIdFirst, so an ObjectId added there counts towards the limit.
      if (!err && d.size() > static_cast<size_t>(kMaxBsonSize))
        err = CmdError{kBSONObjectTooLarge,
                       "object to insert too large. size in bytes: " + std::to_string(d.size()) +
                           ", max size: " + std::to_string(kMaxBsonSize)};
      if (!err) err = coll->Insert(d);
      if (err) {
        errors.push_back({i, *err});
        // With three documents of which the second fails, an ordered batch ends with n = 1 and one
        // error at index 1. An unordered one goes on to the third and ends with n = 2 and the same
        // error.
        if (ordered) break;
        continue;
      }
      ++n;
    }
  }
  // Called even when n is 0, as GetOrCreate may have added the collection by then.
  store_->Touch();
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "n", n);
  AppendWriteErrors(&b, errors);
  return Finish(&b);
}

// Options are parsed before the lock is taken, so a bad one fails without touching the store. A
// collection that does not exist yields an empty result, not an error.
Commands::Reply Commands::Find(Ctx& c) {
  std::string name = c.Coll();
  if (auto e = CheckCollectionName(name)) return std::unexpected(*e);
  auto m = FilterOf(c.Field("filter"), "filter");
  if (!m) return std::unexpected(m.error());
  SortOrder sort;
  Projection proj;
  if (auto e = SortAndProjection(c, "projection", sort, proj)) return std::unexpected(*e);
  auto skip = IntOf(c.Field("skip"), "skip");
  auto limit = IntOf(c.Field("limit"), "limit");
  if (!skip) return std::unexpected(skip.error());
  if (!limit) return std::unexpected(limit.error());
  // Must come before the cast to size_t further down, where a negative skip would turn into a huge
  // number.
  if (*skip < 0)
    return std::unexpected(CmdError{
        51024, "BSON field 'skip' value must be >= 0, actual value '" + std::to_string(*skip) + "'"});
  auto single = c.Field("singleBatch");
  bool single_batch = (single && Truthy(*single)) || *limit < 0;
  // The sign only selects single-batch mode; the size of the limit is its absolute value. A limit
  // of -5 gives single_batch = true and max = 5, and 0 stays 0, meaning no limit.
  int64_t max = *limit < 0 ? -*limit : *limit;

  std::vector<Doc> docs;
  {
    // The matches are copied out under a shared lock, so sorting, cutting and projecting run after
    // it is released and don't hold up writers.
    std::shared_lock lock(store_->mu);
    if (const Collection* coll = store_->Find(c.db, name))
      ForMatches(*coll, *m, [&](uint64_t, const Doc& d) {
        docs.push_back(d);
        return true;
      });
  }
  // The order of steps matters: sort, then skip, then limit, then projection. Cutting first would
  // keep the wrong documents, and projecting first could drop the fields the sort needs.
  sort.Sort(&docs);
  // Clamped so that a skip past the end erases everything instead of running beyond the vector.
  // With 10 documents, skip 3 and limit 2, `from` is 3, 7 remain and the resize keeps 2.
  size_t from = std::min(docs.size(), static_cast<size_t>(*skip));
  docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(from));
  if (max > 0 && docs.size() > static_cast<size_t>(max)) docs.resize(static_cast<size_t>(max));
  if (!proj.empty())
    for (auto& d : docs) d = proj.Apply(d);
  auto bs = c.Field("batchSize");
  if (*limit < 0) {  // a negative limit asks for one batch of that many
    bson_value_t v{};
    v.value_type = BSON_TYPE_INT64;
    v.value.v_int64 = max;
    // Replaces any batchSize the client sent, so that a limit of -5 asks for 5 documents in the
    // first batch whatever else was given.
    bs = v;
  }
  return CursorReply(c.Ns(), std::move(docs), bs, single_batch);
}

Commands::Reply Commands::GetMore(Ctx& c) {
  int64_t id = 0;
  // The type is checked on top of the conversion: a cursor id has to arrive as a 64-bit integer,
  // and a 32-bit one is refused even if AsInt64 accepts it.
  if (!AsInt64(c.arg, &id) || c.arg.value_type != BSON_TYPE_INT64)
    return std::unexpected(
        CmdError{kTypeMismatch, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'"});
  auto coll = c.Field("collection");
  std::string ns = c.db + "." + StringOr(coll ? &*coll : nullptr, "");
  auto bs = IntOf(c.Field("batchSize"), "batchSize");
  if (!bs) return std::unexpected(bs.error());
  // A missing, null, zero or negative batchSize becomes -1, which asks for all that is left up to
  // the reply size limit. The namespace goes along with the id, built from the "collection" field
  // the same way Ns() builds it.
  auto batch = cursors_.More(id, ns, *bs > 0 ? *bs : -1);
  if (!batch) return std::unexpected(batch.error());
  bson_t b = BSON_INITIALIZER, cur;
  BSON_APPEND_DOCUMENT_BEGIN(&b, "cursor", &cur);
  AppendDocArray(&cur, "nextBatch", batch->docs);
  BSON_APPEND_INT64(&cur, "id", batch->id);
  BSON_APPEND_UTF8(&cur, "ns", ns.c_str());
  bson_append_document_end(&b, &cur);
  return Finish(&b);
}

// Unknown ids are not an error: they are listed under cursorsNotFound and the command still
// succeeds. The reply has four arrays, of which cursorsAlive and cursorsUnknown stay empty.
Commands::Reply Commands::KillCursors(Ctx& c) {
  auto ids = c.Field("cursors");
  bson_iter_t it;
  if (!ids || !IterValue(*ids, &it))
    return std::unexpected(
        CmdError{kFailedToParse, "BSON field 'killCursors.cursors' is missing but a required field"});
  bson_t b = BSON_INITIALIZER, killed, missing, empty1, empty2;
  BSON_APPEND_ARRAY_BEGIN(&b, "cursorsKilled", &killed);
  // Collected on the side because cursorsKilled is still open in `b`, and a second array can't be
  // started until that one is ended.
  std::vector<int64_t> not_found;
  int ki = 0;
  while (bson_iter_next(&it)) {
    int64_t id = 0;
    AsInt64(*bson_iter_value(&it), &id);
    if (cursors_.Kill(id)) {
      // The key is built before the append because the macro uses its key argument twice, once for
      // its length; ki++ inside it would count twice.
      std::string key = std::to_string(ki++);
      BSON_APPEND_INT64(&killed, key.c_str(), id);
    } else {
      not_found.push_back(id);
    }
  }
  bson_append_array_end(&b, &killed);
  BSON_APPEND_ARRAY_BEGIN(&b, "cursorsNotFound", &missing);
  for (size_t i = 0; i < not_found.size(); ++i)
    BSON_APPEND_INT64(&missing, std::to_string(i).c_str(), not_found[i]);
  bson_append_array_end(&b, &missing);
  BSON_APPEND_ARRAY_BEGIN(&b, "cursorsAlive", &empty1);
  bson_append_array_end(&b, &empty1);
  BSON_APPEND_ARRAY_BEGIN(&b, "cursorsUnknown", &empty2);
  bson_append_array_end(&b, &empty2);
  return Finish(&b);
}

namespace {

// Shared by UpdateDoc and InsertUpsert, so an upsert whose new document is too big reports the
// same code and message as an oversized update.
CmdError TooLarge() {
  return CmdError{kDocumentTooLargeAfterUpdate,
                  "Resulting document after update is larger than " + std::to_string(kMaxBsonSize)};
}

// Applies an update to one stored document; true when it changed.
std::expected<bool, CmdError> UpdateDoc(Collection* coll, uint64_t seq, const Doc& old, const Update& up,
                                        Doc* next) {
  auto changed = up.Apply(Node::FromDoc(old), false);
  if (!changed) return std::unexpected(changed.error());
  *next = changed->ToDoc(old.size());
  // `*next` is filled in before this returns, so a caller can use it even when the update changed
  // nothing. Such a document counts as matched but not modified.
  if (*next == old) return false;
  // Checked before Replace, so an oversized result leaves the stored document as it was.
  if (next->size() > static_cast<size_t>(kMaxBsonSize)) return std::unexpected(TooLarge());
  if (auto e = coll->Replace(seq, *next)) return std::unexpected(*e);
  return true;
}

// Inserts the document of an upsert that matched nothing.
std::expected<Doc, CmdError> InsertUpsert(Collection* coll, const Update& up, const bson_value_t& query) {
  auto fresh = up.Upsert(query);
  if (!fresh) return std::unexpected(fresh.error());
  // Guarantees an _id on the new document. The callers depend on it, as they read _id from the
  // returned document without checking that it was found.
  Doc d = WithIdFirst(fresh->ToDoc());
  if (auto e = CheckId(d)) return std::unexpected(*e);
  if (d.size() > static_cast<size_t>(kMaxBsonSize)) return std::unexpected(TooLarge());
  if (auto e = coll->Insert(d)) return std::unexpected(*e);
  return d;
}

// `n` counts matched documents, or is 1 for an upsert; `modified` counts those whose content
// really changed. Three matches of which one already has the new value give n = 3 and modified =
// 2. `upserted_id` is set only when a document was inserted.
struct UpdateOutcome {
  int64_t n = 0;
  int64_t modified = 0;
  std::optional<OwnedValue> upserted_id;
};

// Runs one entry of "updates". The caller must hold the store's exclusive lock. The entry is fully
// checked and both its filter and update are compiled before a document is touched, so a malformed
// entry changes nothing.
std::expected<UpdateOutcome, CmdError> RunUpdate(Collection* coll, const bson_value_t& stmt) {
  bson_value_t q, u, v;
  if (!FindField(stmt, "q", &q) || q.value_type != BSON_TYPE_DOCUMENT)
    return std::unexpected(
        CmdError{kFailedToParse, "BSON field 'update.updates.q' is missing but a required field"});
  if (!FindField(stmt, "u", &u))
    return std::unexpected(
        CmdError{kFailedToParse, "BSON field 'update.updates.u' is missing but a required field"});
  // Refused as soon as the field is present, even if its array is empty, rather than ignored.
  if (FindField(stmt, "arrayFilters", &v))
    return std::unexpected(CmdError{kBadValue, "arrayFilters are not supported by this stand-in"});
  bool multi = FindField(stmt, "multi", &v) && Truthy(v);
  bool upsert = FindField(stmt, "upsert", &v) && Truthy(v);
  auto m = Matcher::Compile(q);
  if (!m) return std::unexpected(m.error());
  auto up = Update::Compile(u);
  if (!up) return std::unexpected(up.error());
  if (multi && up->is_replacement())
    return std::unexpected(
        CmdError{kFailedToParse, "multi update is not supported for replacement-style update"});

  UpdateOutcome out;
  // Without `multi` the search stops at the first match in stored order. An error part way through
  // ends the statement, and documents replaced before it keep their new content.
  for (const auto& [seq, old] : Matching(*coll, *m, !multi)) {
    Doc next;
    auto changed = UpdateDoc(coll, seq, old, *up, &next);
    if (!changed) return std::unexpected(changed.error());
    ++out.n;
    out.modified += *changed ? 1 : 0;
  }
  if (out.n > 0 || !upsert) return out;
  auto fresh = InsertUpsert(coll, *up, q);
  if (!fresh) return std::unexpected(fresh.error());
  bson_value_t id;
  FindField(*fresh, "_id", &id);
  out.n = 1;
  // `id` was read out of `*fresh`, which is gone once this returns, so the outcome carries an
  // owned copy.
  out.upserted_id = OwnedValue(id);
  return out;
}

}  // namespace

// Runs the statements in turn under one exclusive lock, so a later one sees what earlier ones
// wrote. Totals are summed across statements, while failures and upserted ids are kept with the
// position of their statement.
Commands::Reply Commands::UpdateCmd(Ctx& c) {
  std::string name = c.Coll();
  if (auto e = CheckCollectionName(name)) return std::unexpected(*e);
  auto stmts = Statements(c, "updates");
  if (!stmts) return std::unexpected(stmts.error());
  bool ordered = Ordered(c);
  std::vector<WriteError> errors;
  int64_t n = 0, modified = 0;
  std::vector<std::pair<size_t, OwnedValue>> upserted;
  {
    std::unique_lock lock(store_->mu);
    bool created = false;
    // `created` records whether this command made the collection. A collection that was already
    // there and empty must not be dropped below.
    Collection* coll = store_->GetOrCreate(c.db, name, &created);
    for (size_t i = 0; i < stmts->size(); ++i) {
      auto r = RunUpdate(coll, (*stmts)[i]);
      if (!r) {
        errors.push_back({i, r.error()});
        if (ordered) break;
        continue;
      }
      n += r->n;
      modified += r->modified;
      if (r->upserted_id) upserted.emplace_back(i, *r->upserted_id);
    }
    // An update that wrote nothing does not leave a collection behind.
    if (created && coll->docs().empty()) store_->Drop(c.db, name);
  }
  store_->Touch();
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "n", static_cast<int32_t>(n));
  BSON_APPEND_INT32(&b, "nModified", static_cast<int32_t>(modified));
  if (!upserted.empty()) {
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(&b, "upserted", &arr);
    for (size_t i = 0; i < upserted.size(); ++i) {
      bson_t e;
      BSON_APPEND_DOCUMENT_BEGIN(&arr, std::to_string(i).c_str(), &e);
      // As in writeErrors, "index" is the statement's position, not the entry's: a lone upsert by
      // the third statement is entry "0" with index 2.
      BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(upserted[i].first));
      BSON_APPEND_VALUE(&e, "_id", &upserted[i].second.get());
      bson_append_document_end(&arr, &e);
    }
    bson_append_array_end(&b, &arr);
  }
  AppendWriteErrors(&b, errors);
  return Finish(&b);
}

// Changes or removes at most one document and returns it. Unlike the batch writes there is no
// writeErrors list, so a failing update or upsert becomes the error of the whole command.
Commands::Reply Commands::FindAndModify(Ctx& c) {
  std::string name = c.Coll();
  if (auto e = CheckCollectionName(name)) return std::unexpected(*e);
  auto m = FilterOf(c.Field("query"), "query");
  if (!m) return std::unexpected(m.error());
  SortOrder sort;
  Projection proj;
  if (auto e = SortAndProjection(c, "fields", sort, proj)) return std::unexpected(*e);
  auto flag = [&](const char* key) {
    auto v = c.Field(key);
    return v && Truthy(*v);
  };
  bool remove = flag("remove"), want_new = flag("new"), upsert = flag("upsert");
  auto u = c.Field("update");
  if (remove && (u || upsert))
    return std::unexpected(CmdError{kFailedToParse, "Cannot specify both an update and remove=true"});
  // Together with the check above, this ensures `up` is set whenever `remove` is false, which the
  // update and upsert branches rely on when they dereference it.
  if (!remove && !u)
    return std::unexpected(CmdError{kFailedToParse, "Either an update or remove=true must be specified"});
  std::optional<Update> up;
  if (u) {
    auto compiled = Update::Compile(*u);
    if (!compiled) return std::unexpected(compiled.error());
    up = std::move(*compiled);
  }
  auto query = c.Field("query");
  bson_value_t empty_query = Doc().Value();

  std::optional<Doc> value;
  int32_t n = 0;
  std::optional<bool> updated_existing;
  std::optional<OwnedValue> upserted;
  {
    std::unique_lock lock(store_->mu);
    // Removing uses Find, so it never creates a collection, and `coll` may be null. That is
    // harmless further on: `found` is then empty, and `upsert` can't be set together with
    // `remove`.
    Collection* coll = remove ? store_->Find(c.db, name) : store_->GetOrCreate(c.db, name);
    std::vector<std::pair<uint64_t, Doc>> found;
    // Without a sort the first match is the answer and the search can stop there. With one, every
    // match is needed before the first in sort order is known.
    if (coll) found = Matching(*coll, *m, sort.empty());
    if (found.size() > 1) {  // the first in sort order
      std::vector<Doc> docs;
      for (const auto& [seq, d] : found) docs.push_back(d);
      sort.Sort(&docs);
      for (const auto& f : found)
        if (f.second == docs[0]) found = {f};
    }
    // Stays unset for a removal, which keeps "updatedExisting" out of the reply.
    if (!remove) updated_existing = !found.empty();
    if (!found.empty() && remove) {
      coll->Remove(found[0].first);
      value = found[0].second;
    } else if (!found.empty()) {
      Doc next;
      auto changed = UpdateDoc(coll, found[0].first, found[0].second, *up, &next);
      if (!changed) return std::unexpected(changed.error());
      // `next` is the document after the update; the copy in `found` was taken before it, so it
      // still holds the old content.
      value = want_new ? next : found[0].second;
    } else if (upsert) {
      auto fresh = InsertUpsert(coll, *up, query ? *query : empty_query);
      if (!fresh) return std::unexpected(fresh.error());
      // Without "new" there is no earlier document to show for an upsert, so `value` stays unset
      // and the reply has value: null.
      if (want_new) value = *fresh;
      bson_value_t id;
      FindField(*fresh, "_id", &id);
      upserted = OwnedValue(id);
    }
    n = !found.empty() || upserted ? 1 : 0;
  }
  store_->Touch();
  bson_t b = BSON_INITIALIZER, leo;
  BSON_APPEND_DOCUMENT_BEGIN(&b, "lastErrorObject", &leo);
  BSON_APPEND_INT32(&leo, "n", n);
  if (updated_existing) BSON_APPEND_BOOL(&leo, "updatedExisting", *updated_existing);
  if (upserted) BSON_APPEND_VALUE(&leo, "upserted", &upserted->get());
  bson_append_document_end(&b, &leo);
  if (value) {
    // The projection shapes just the returned copy; the stored document keeps all its fields.
    Doc shown = proj.Apply(*value);
    bson_t v;
    shown.View(&v);
    BSON_APPEND_DOCUMENT(&b, "value", &v);
  } else {
    BSON_APPEND_NULL(&b, "value");
  }
  return Finish(&b);
}

// Each statement goes through one chain of checks, and the first that fails records its error. The
// checks run even if the collection does not exist, in which case valid statements delete nothing.
Commands::Reply Commands::Delete(Ctx& c) {
  std::string name = c.Coll();
  if (auto e = CheckCollectionName(name)) return std::unexpected(*e);
  auto stmts = Statements(c, "deletes");
  if (!stmts) return std::unexpected(stmts.error());
  bool ordered = Ordered(c);
  std::vector<WriteError> errors;
  int64_t n = 0;
  {
    std::unique_lock lock(store_->mu);
    Collection* coll = store_->Find(c.db, name);
    for (size_t i = 0; i < stmts->size(); ++i) {
      bson_value_t q, lim;
      // Stays at -1 when the statement has no limit, which the message below prints as "none"; a
      // limit of 5 is reported as "Got 5".
      int64_t limit = -1;
      if (!FindField((*stmts)[i], "q", &q) || q.value_type != BSON_TYPE_DOCUMENT) {
        errors.push_back(
            {i, {kFailedToParse, "BSON field 'delete.deletes.q' is missing but a required field"}});
      } else if (!FindField((*stmts)[i], "limit", &lim) || !AsInt64(lim, &limit) ||
                 (limit != 0 && limit != 1)) {
        errors.push_back({i,
                          {kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " +
                                               (limit < 0 ? std::string("none") : std::to_string(limit))}});
      } else if (auto m = Matcher::Compile(q); !m) {
        errors.push_back({i, m.error()});
      } else if (coll) {
        // Limit 1 removes the first match in stored order and 0 removes all of them. Matching has
        // copied its results, so removing inside this loop is fine.
        for (const auto& [seq, d] : Matching(*coll, *m, limit == 1)) {
          coll->Remove(seq);
          ++n;
        }
      }
      // An ordered batch stops at its first error, so a non-empty list here means that the
      // statement just handled failed.
      if (!errors.empty() && ordered) break;
    }
  }
  if (n > 0) store_->Touch();
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "n", static_cast<int32_t>(n));
  AppendWriteErrors(&b, errors);
  return Finish(&b);
}

// Counts in place under the shared lock without copying documents. A missing collection counts as
// 0.
Commands::Reply Commands::Count(Ctx& c) {
  auto m = FilterOf(c.Field("query"), "query");
  if (!m) return std::unexpected(m.error());
  auto skip = IntOf(c.Field("skip"), "skip");
  auto limit = IntOf(c.Field("limit"), "limit");
  if (!skip || !limit) return std::unexpected(!skip ? skip.error() : limit.error());
  int64_t n = 0;
  {
    std::shared_lock lock(store_->mu);
    if (const Collection* coll = store_->Find(c.db, c.Coll()))
      ForMatches(*coll, *m, [&](uint64_t, const Doc&) {
        ++n;
        return true;
      });
  }
  // Skip comes off before the limit is applied. Ten matches with skip 3 and limit 5 give 7, then
  // 5; skip 12 gives 0 rather than -2. A negative skip counts as 0 here, while Find refuses it.
  n = std::max<int64_t>(0, n - std::max<int64_t>(0, *skip));
  // A negative limit acts as its absolute value, and 0 leaves the count uncapped.
  if (*limit != 0) n = std::min(n, *limit < 0 ? -*limit : *limit);
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "n", static_cast<int32_t>(n));
  return Finish(&b);
}

Commands::Reply Commands::Distinct(Ctx& c) {
  auto key = c.Field("key");
  if (!key || key->value_type != BSON_TYPE_UTF8)
    return std::unexpected(
        CmdError{kFailedToParse, "BSON field 'distinct.key' is missing but a required field"});
  auto m = FilterOf(c.Field("query"), "query");
  if (!m) return std::unexpected(m.error());
  auto parts = SplitPath(key->value.v_utf8.str);
  // Owned copies, because the values are sorted and written out after the lock is released, when
  // the documents they came from may be gone.
  std::vector<OwnedValue> values;
  {
    std::shared_lock lock(store_->mu);
    if (const Collection* coll = store_->Find(c.db, c.Coll())) {
      for (const auto& [seq, d] : coll->docs()) {
        if (!m->Matches(d)) continue;
        std::vector<Leaf> leaves;
        CollectLeaves(d.Value(), parts, &leaves);
        // Keeps the first of any equal values by comparing with those gathered so far, so the cost
        // grows with the number of distinct values.
        auto add = [&](const bson_value_t& v) {
          for (const auto& have : values)
            if (Equal(have.get(), v)) return;
          values.emplace_back(v);
        };
        for (const auto& l : leaves) {
          bson_iter_t it;
          if (l.missing) continue;
          // An array contributes its elements, not itself: leaves [1, 2] and 2 give the values 1
          // and 2. Just one level is opened, so an array inside an array is added whole, and an
          // empty array adds nothing.
          if (l.value.value_type == BSON_TYPE_ARRAY && IterValue(l.value, &it))
            while (bson_iter_next(&it)) add(*bson_iter_value(&it));
          else
            add(l.value);
        }
      }
    }
  }
  // Sorted by value, so the reply's order does not follow the order in which documents were
  // stored.
  std::sort(values.begin(), values.end(),
            [](const OwnedValue& a, const OwnedValue& b) { return Compare(a.get(), b.get()) < 0; });
  bson_t b = BSON_INITIALIZER, arr;
  BSON_APPEND_ARRAY_BEGIN(&b, "values", &arr);
  for (size_t i = 0; i < values.size(); ++i)
    BSON_APPEND_VALUE(&arr, std::to_string(i).c_str(), &values[i].get());
  bson_append_array_end(&b, &arr);
  return Finish(&b);
}

// The "cursor" document is mandatory even when empty, and the command's value must be a string, so
// {aggregate: 1} is refused.
Commands::Reply Commands::Aggregate(Ctx& c) {
  auto pipeline = c.Field("pipeline");
  auto cursor = c.Field("cursor");
  if (!pipeline)
    return std::unexpected(CmdError{kFailedToParse, "BSON field 'aggregate.pipeline' is missing"});
  if (!cursor || cursor->value_type != BSON_TYPE_DOCUMENT)
    return std::unexpected(CmdError{kFailedToParse,
                                    "The 'cursor' option is required, except for aggregate with the "
                                    "explain argument"});
  if (c.arg.value_type != BSON_TYPE_UTF8)
    return std::unexpected(CmdError{kInvalidNamespace, "aggregate needs a collection name"});
  std::vector<Doc> docs;
  {
    // The whole collection is copied under the shared lock and the pipeline then runs on the
    // copies with the lock released. A missing collection feeds it no documents, and the pipeline
    // still runs.
    std::shared_lock lock(store_->mu);
    if (const Collection* coll = store_->Find(c.db, c.Coll()))
      for (const auto& [seq, d] : coll->docs()) docs.push_back(d);
  }
  auto out = RunPipeline(std::move(docs), *pipeline);
  if (!out) return std::unexpected(out.error());
  bson_value_t bs;
  // For aggregate the batch size sits inside the "cursor" document, not at the top level of the
  // command as in find.
  bool has_bs = FindField(*cursor, "batchSize", &bs);
  return CursorReply(c.Ns(), std::move(*out), has_bs ? std::optional(bs) : std::nullopt, false);
}

}  // namespace zerra::testing::mongo
