#include "testing/mongo/store.h"

#include <algorithm>
#include <mutex>

#include "base/file.h"
#include "base/printf.h"

namespace zerra::testing::mongo {

// ---- index specs ----

std::string IndexSpec::DefaultName(const Doc& key) {
  std::string name;
  bson_iter_t it;
  key.Iter(&it);
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += "_";
    name += bson_iter_key(&it);
    name += "_";
    const bson_value_t v = *bson_iter_value(&it);
    int64_t n;
    if (v.value_type == BSON_TYPE_UTF8)
      name += v.value.v_utf8.str;
    else if (AsInt64(v, &n))
      name += std::to_string(n);
    else
      name += ValueText(v);
  }
  return name;
}

std::expected<IndexSpec, CmdError> IndexSpec::Parse(const bson_value_t& spec) {
  IndexSpec s;
  bson_value_t key, v;
  if (spec.value_type != BSON_TYPE_DOCUMENT || !FindField(spec, "key", &key) ||
      key.value_type != BSON_TYPE_DOCUMENT)
    return std::unexpected(
        CmdError{kFailedToParse, "The 'key' field is a required property of an index specification"});
  bson_iter_t it;
  IterValue(key, &it);
  int n = 0;
  while (bson_iter_next(&it)) {
    ++n;
    const bson_value_t k = *bson_iter_value(&it);
    if (!IsNumber(k.value_type) || AsDouble(k) == 0)
      return std::unexpected(
          CmdError{kCannotCreateIndex, "Values in the index key pattern must be 1 or -1 here, got " +
                                           ValueText(k) + " for " + bson_iter_key(&it)});
  }
  if (n == 0) return std::unexpected(CmdError{kCannotCreateIndex, "Index keys cannot be empty."});
  bson_t kb;
  bson_init_static(&kb, key.value.v_doc.data, key.value.v_doc.data_len);
  s.key = Doc(&kb);
  s.name = FindField(spec, "name", &v) ? StringOr(&v, "") : DefaultName(s.key);
  if (s.name.empty()) return std::unexpected(CmdError{kCannotCreateIndex, "index name cannot be empty"});
  IterValue(spec, &it);
  while (bson_iter_next(&it)) {
    std::string_view f = bson_iter_key(&it);
    const bson_value_t fv = *bson_iter_value(&it);
    if (f == "unique") {
      s.unique = Truthy(fv);
    } else if (f == "sparse") {
      s.sparse = Truthy(fv);
    } else if (f == "expireAfterSeconds") {
      int64_t secs;
      if (!AsInt64(fv, &secs) || secs < 0)
        return std::unexpected(CmdError{
            kCannotCreateIndex, "TTL index 'expireAfterSeconds' option must be a non-negative number"});
      s.expire_after = secs;
    } else if (f != "key" && f != "name" && f != "v" && f != "background" && f != "ns") {
      return std::unexpected(
          CmdError{kCannotCreateIndex, "index option '" + std::string(f) + "' is not supported"});
    }
  }
  return s;
}

Doc IndexSpec::ToDoc() const {
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "v", 2);
  bson_t key_b;
  key.View(&key_b);
  BSON_APPEND_DOCUMENT(&b, "key", &key_b);
  BSON_APPEND_UTF8(&b, "name", name.c_str());
  if (unique && name != "_id_") BSON_APPEND_BOOL(&b, "unique", true);
  if (sparse) BSON_APPEND_BOOL(&b, "sparse", true);
  if (expire_after) BSON_APPEND_INT64(&b, "expireAfterSeconds", *expire_after);
  return Doc::Take(&b);
}

// ---- indexes ----

Index::Index(IndexSpec spec) : spec_(std::move(spec)) {
  bson_iter_t it;
  spec_.key.Iter(&it);
  while (bson_iter_next(&it)) fields_.push_back(SplitPath(bson_iter_key(&it)));
}

std::vector<Doc> Index::Keys(const Doc& d) const {
  // Values per field (array elements each give a key), then every combination.
  std::vector<std::vector<bson_value_t>> per_field;
  bool any_present = false;
  bson_value_t null{};
  null.value_type = BSON_TYPE_NULL;
  for (const auto& f : fields_) {
    std::vector<Leaf> leaves;
    CollectLeaves(d.Value(), f, &leaves);
    std::vector<bson_value_t> vals;
    for (const auto& l : leaves) {
      bson_iter_t it;
      if (l.missing) continue;
      any_present = true;
      if (l.value.value_type == BSON_TYPE_ARRAY && IterValue(l.value, &it)) {
        bool any = false;
        while (bson_iter_next(&it)) {
          vals.push_back(*bson_iter_value(&it));
          any = true;
        }
        if (!any) {
          bson_value_t undef{};
          undef.value_type = BSON_TYPE_UNDEFINED;
          vals.push_back(undef);
        }
      } else {
        vals.push_back(l.value);
      }
    }
    if (vals.empty()) vals.push_back(null);
    per_field.push_back(std::move(vals));
  }
  if (spec_.sparse && !any_present) return {};
  std::vector<Doc> keys;
  std::vector<size_t> pos(per_field.size(), 0);
  while (true) {
    bson_t b = BSON_INITIALIZER;
    for (size_t i = 0; i < per_field.size(); ++i) bson_append_value(&b, "", 0, &per_field[i][pos[i]]);
    keys.push_back(Doc::Take(&b));
    size_t i = 0;
    while (i < pos.size() && ++pos[i] == per_field[i].size()) pos[i++] = 0;
    if (i == pos.size()) break;
  }
  // Sorted, so that a long array's keys are deduplicated in n log n, not n squared.
  auto equal = [](const Doc& a, const Doc& b) { return Compare(a.Value(), b.Value()) == 0; };
  std::stable_sort(keys.begin(), keys.end(), KeyLess{});
  keys.erase(std::unique(keys.begin(), keys.end(), equal), keys.end());
  return keys;
}

std::optional<Doc> Index::Conflict(const std::vector<Doc>& keys, uint64_t self) const {
  if (!spec_.unique) return std::nullopt;
  for (const auto& k : keys) {
    auto [lo, hi] = entries_.equal_range(k);
    for (auto it = lo; it != hi; ++it)
      if (it->second != self) return k;
  }
  return std::nullopt;
}

void Index::Add(const std::vector<Doc>& keys, uint64_t seq) {
  for (const auto& k : keys) entries_.emplace(k, seq);
}

void Index::Remove(const std::vector<Doc>& keys, uint64_t seq) {
  for (const auto& k : keys) {
    auto [lo, hi] = entries_.equal_range(k);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == seq) {
        entries_.erase(it);
        break;
      }
    }
  }
}

std::vector<uint64_t> Index::Find(const Doc& key) const {
  std::vector<uint64_t> out;
  auto [lo, hi] = entries_.equal_range(key);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

// ---- collections ----

Collection::Collection(std::string db, std::string name) : db_(std::move(db)), name_(std::move(name)) {
  IndexSpec id;
  id.name = "_id_";
  bson_t k = BSON_INITIALIZER;
  BSON_APPEND_INT32(&k, "_id", 1);
  id.key = Doc::Take(&k);
  id.unique = true;
  indexes_.emplace_back(std::move(id));
}

std::optional<CmdError> Collection::SetOptions(const bson_value_t& cmd) {
  bson_iter_t it;
  IterValue(cmd, &it);
  bson_value_t ts{}, eas{};
  bool has_ts = false, has_eas = false;
  while (bson_iter_next(&it)) {
    std::string_view k = bson_iter_key(&it);
    if (k == "timeseries") {
      ts = *bson_iter_value(&it);
      has_ts = true;
    } else if (k == "expireAfterSeconds") {
      eas = *bson_iter_value(&it);
      has_eas = true;
    } else if (k == "capped" || k == "viewOn" || k == "pipeline" || k == "validator" ||
               k == "clusteredIndex" || k == "collation" || k == "encryptedFields") {
      return CmdError{kInvalidOptions,
                      "the option '" + std::string(k) + "' is not supported by this stand-in"};
    }
  }
  if (has_ts) {
    bson_value_t tf, mf, gran;
    if (ts.value_type != BSON_TYPE_DOCUMENT)
      return CmdError{kTypeMismatch,
                      "BSON field 'create.timeseries' is the wrong type, expected type 'object'"};
    if (!FindField(ts, "timeField", &tf) || tf.value_type != BSON_TYPE_UTF8)
      return CmdError{40414, "BSON field 'create.timeseries.timeField' is missing but a required field"};
    std::string granularity = FindField(ts, "granularity", &gran) ? StringOr(&gran, "") : "seconds";
    int64_t span = granularity == "seconds"   ? 3600
                   : granularity == "minutes" ? 86400
                   : granularity == "hours"   ? 2592000
                                              : 0;
    if (span == 0) return CmdError{kBadValue, "Invalid timeseries granularity: " + granularity};
    bool has_meta = FindField(ts, "metaField", &mf);
    if (has_meta && (mf.value_type != BSON_TYPE_UTF8 || StringOr(&mf, "") == StringOr(&tf, "")))
      return CmdError{kBadValue, "The 'metaField' must be a text other than the 'timeField'"};
    time_field_ = StringOr(&tf, "");
    bson_t spec = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&spec, "timeField", time_field_.c_str());
    if (has_meta) BSON_APPEND_UTF8(&spec, "metaField", mf.value.v_utf8.str);
    BSON_APPEND_UTF8(&spec, "granularity", granularity.c_str());
    BSON_APPEND_INT32(&spec, "bucketMaxSpanSeconds", static_cast<int32_t>(span));
    timeseries_spec_ = Doc::Take(&spec);
    timeseries_ = true;
  }
  if (has_eas) {
    int64_t secs;
    if (!timeseries_)
      return CmdError{kInvalidOptions,
                      "'expireAfterSeconds' option is only supported on time-series collections"};
    if (!AsInt64(eas, &secs) || secs < 0)
      return CmdError{kInvalidOptions, "'expireAfterSeconds' must be a non-negative whole number of seconds"};
    expire_after_ = secs;
  }
  return std::nullopt;
}

Doc Collection::OptionsDoc() const {
  bson_t b = BSON_INITIALIZER;
  if (timeseries_) {
    bson_t ts;
    timeseries_spec_.View(&ts);
    BSON_APPEND_DOCUMENT(&b, "timeseries", &ts);
  }
  if (expire_after_) BSON_APPEND_INT64(&b, "expireAfterSeconds", *expire_after_);
  return Doc::Take(&b);
}

CmdError Collection::DupError(const Index& ix, const Doc& key) const {
  std::string text = "{ ";
  bson_iter_t fit, kit;
  ix.spec().key.Iter(&fit);
  key.Iter(&kit);
  bool first = true;
  while (bson_iter_next(&fit) && bson_iter_next(&kit)) {
    if (!first) text += ", ";
    first = false;
    text += std::string(bson_iter_key(&fit)) + ": " + ValueText(*bson_iter_value(&kit));
  }
  text += " }";
  return CmdError{kDuplicateKey, "E11000 duplicate key error collection: " + ns() +
                                     " index: " + ix.spec().name + " dup key: " + text};
}

std::optional<CmdError> Collection::CheckTimeField(const Doc& d) const {
  if (!timeseries_) return std::nullopt;
  bson_value_t t;
  if (FindField(d, time_field_, &t) && t.value_type == BSON_TYPE_DATE_TIME) return std::nullopt;
  return CmdError{kBadValue,
                  "'" + time_field_ + "' must be present and contain a valid BSON UTC datetime value"};
}

std::optional<CmdError> Collection::Insert(const Doc& d) {
  if (auto e = CheckTimeField(d)) return e;
  std::vector<std::vector<Doc>> keys;
  for (const auto& ix : indexes_) {
    keys.push_back(ix.Keys(d));
    if (auto k = ix.Conflict(keys.back(), 0)) return DupError(ix, *k);
  }
  uint64_t seq = next_seq_++;
  for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i].Add(keys[i], seq);
  docs_.emplace(seq, d);
  return std::nullopt;
}

std::optional<CmdError> Collection::Replace(uint64_t seq, const Doc& d) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return std::nullopt;
  if (auto e = CheckTimeField(d)) return e;
  std::vector<std::vector<Doc>> keys;
  for (const auto& ix : indexes_) {
    keys.push_back(ix.Keys(d));
    if (auto k = ix.Conflict(keys.back(), seq)) return DupError(ix, *k);
  }
  for (size_t i = 0; i < indexes_.size(); ++i) {
    indexes_[i].Remove(indexes_[i].Keys(it->second), seq);
    indexes_[i].Add(keys[i], seq);
  }
  it->second = d;
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> Collection::Lookup(std::string_view field,
                                                        const bson_value_t& value) const {
  for (const auto& ix : indexes_) {
    if (!ix.On(field)) continue;
    bson_t b = BSON_INITIALIZER;
    bson_append_value(&b, "", 0, &value);
    std::vector<uint64_t> seqs = ix.Find(Doc::Take(&b));
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    return seqs;
  }
  return std::nullopt;
}

void Collection::Remove(uint64_t seq) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return;
  for (auto& ix : indexes_) ix.Remove(ix.Keys(it->second), seq);
  docs_.erase(it);
}

std::expected<bool, CmdError> Collection::AddIndex(const IndexSpec& spec) {
  for (const auto& ix : indexes_) {
    const IndexSpec& have = ix.spec();
    bool same_key = have.key == spec.key;
    if (have.name == spec.name && !same_key)
      return std::unexpected(CmdError{kIndexKeySpecsConflict,
                                      "An existing index has the same name as the requested "
                                      "index but a different key: " +
                                          have.name});
    if (same_key && have.name == spec.name && have.SameOptions(spec)) return false;
    if (same_key && have.name == spec.name)
      return std::unexpected(CmdError{kIndexOptionsConflict,
                                      "An equivalent index already exists with the same name "
                                      "but different options: " +
                                          have.name});
    if (same_key)
      return std::unexpected(
          CmdError{kIndexOptionsConflict, "Index already exists with a different name: " + have.name});
  }
  Index ix(spec);
  for (const auto& [seq, d] : docs_) {
    auto keys = ix.Keys(d);
    if (auto k = ix.Conflict(keys, seq)) return std::unexpected(DupError(ix, *k));
    ix.Add(keys, seq);
  }
  indexes_.push_back(std::move(ix));
  return true;
}

size_t Collection::Expire(int64_t now_ms) {
  std::vector<std::pair<std::vector<std::string>, int64_t>> rules;  // field, seconds
  if (timeseries_ && expire_after_) rules.push_back({{time_field_}, *expire_after_});
  for (const auto& ix : indexes_) {
    if (!ix.spec().expire_after) continue;
    bson_iter_t it;
    ix.spec().key.Iter(&it);
    if (bson_iter_next(&it) && !bson_iter_next(&it)) {
      ix.spec().key.Iter(&it);
      bson_iter_next(&it);
      rules.push_back({SplitPath(bson_iter_key(&it)), *ix.spec().expire_after});
    }
  }
  if (rules.empty()) return 0;
  std::vector<uint64_t> gone;
  for (const auto& [seq, d] : docs_) {
    for (const auto& [field, secs] : rules) {
      std::vector<Leaf> leaves;
      CollectLeaves(d.Value(), field, &leaves);
      bool expired = false;
      for (const auto& l : leaves) {
        bson_iter_t it;
        auto check = [&](const bson_value_t& v) {
          if (v.value_type == BSON_TYPE_DATE_TIME && v.value.v_datetime + secs * 1000 < now_ms)
            expired = true;
        };
        if (l.missing) continue;
        if (l.value.value_type == BSON_TYPE_ARRAY && IterValue(l.value, &it))
          while (bson_iter_next(&it)) check(*bson_iter_value(&it));
        else
          check(l.value);
      }
      if (expired) {
        gone.push_back(seq);
        break;
      }
    }
  }
  for (uint64_t seq : gone) Remove(seq);
  return gone.size();
}

// ---- store ----

Store::Db* Store::FindDb(const std::string& db) {
  auto it = dbs_.find(db);
  return it == dbs_.end() ? nullptr : &it->second;
}

Collection* Store::Find(const std::string& db, const std::string& coll) {
  Db* d = FindDb(db);
  if (!d) return nullptr;
  auto it = d->find(coll);
  return it == d->end() ? nullptr : it->second.get();
}

Collection* Store::GetOrCreate(const std::string& db, const std::string& coll, bool* created) {
  auto& slot = dbs_[db][coll];
  if (created) *created = !slot;
  if (!slot) slot = std::make_unique<Collection>(db, coll);
  return slot.get();
}

bool Store::Drop(const std::string& db, const std::string& coll) {
  Db* d = FindDb(db);
  if (!d || d->erase(coll) == 0) return false;
  if (d->empty()) dbs_.erase(db);
  return true;
}

bool Store::DropDatabase(const std::string& db) {
  return dbs_.erase(db) > 0;
}

namespace {

constexpr const char* kMagic = "zerra-mongo-standin";

void Append(std::string* out, const Doc& d) {
  out->append(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

Err Store::Save(const std::string& path) {
  std::string out;
  {
    std::shared_lock lock(mu);
    bson_t head = BSON_INITIALIZER;
    BSON_APPEND_INT32(&head, kMagic, 1);
    Append(&out, Doc::Take(&head));
    for (const auto& [db, colls] : dbs_) {
      for (const auto& [name, c] : colls) {
        bson_t h = BSON_INITIALIZER;
        BSON_APPEND_UTF8(&h, "db", db.c_str());
        BSON_APPEND_UTF8(&h, "name", name.c_str());
        bson_t opts, arr;
        Doc od = c->OptionsDoc();
        od.View(&opts);
        BSON_APPEND_DOCUMENT(&h, "options", &opts);
        BSON_APPEND_ARRAY_BEGIN(&h, "indexes", &arr);
        for (size_t i = 1; i < c->indexes().size(); ++i) {
          bson_t spec;
          Doc sd = c->indexes()[i].spec().ToDoc();
          sd.View(&spec);
          BSON_APPEND_DOCUMENT(&arr, std::to_string(i - 1).c_str(), &spec);
        }
        bson_append_array_end(&h, &arr);
        BSON_APPEND_INT64(&h, "count", static_cast<int64_t>(c->docs().size()));
        Append(&out, Doc::Take(&h));
        for (const auto& [seq, d] : c->docs()) Append(&out, d);
      }
    }
  }
  return WriteFileAtomic(path, out, 0600);
}

Err Store::Load(const std::string& path) {
  auto read = ReadFile(path);
  if (!read) return read.error().Is(ErrNotExist) ? Err{} : read.error();
  const std::string& data = *read;
  if (data.empty()) return {};
  bson_reader_t* r = bson_reader_new_from_data(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  bool eof = false;
  const bson_t* b = bson_reader_read(r, &eof);
  bson_iter_t it;
  if (!b || !bson_iter_init_find(&it, b, kMagic)) {
    bson_reader_destroy(r);
    return Errorf("%s is not a data file of this stand-in", path);
  }
  Err err;
  while (!err && (b = bson_reader_read(r, &eof))) {
    Doc head(b);
    bson_value_t db, name, opts, idx, count;
    if (!FindField(head, "db", &db) || !FindField(head, "name", &name) ||
        !FindField(head, "options", &opts) || !FindField(head, "indexes", &idx) ||
        !FindField(head, "count", &count)) {
      err = Errorf("%s: damaged collection record", path);
      break;
    }
    Collection* c = GetOrCreate(StringOr(&db, ""), StringOr(&name, ""));
    if (auto e = c->SetOptions(opts)) err = Errorf("%s: %s", path, e->message);
    bson_iter_t ix;
    IterValue(idx, &ix);
    while (!err && bson_iter_next(&ix)) {
      auto spec = IndexSpec::Parse(*bson_iter_value(&ix));
      if (spec) c->AddIndex(*spec);
    }
    int64_t n = 0;
    AsInt64(count, &n);
    for (int64_t i = 0; !err && i < n; ++i) {
      const bson_t* d = bson_reader_read(r, &eof);
      if (!d) {
        err = Errorf("%s: truncated", path);
        break;
      }
      if (auto e = c->Insert(Doc(d))) err = Errorf("%s: %s", path, e->message);
    }
  }
  if (!err && !eof) err = Errorf("%s: damaged data", path);
  bson_reader_destroy(r);
  return err;
}

}  // namespace zerra::testing::mongo
