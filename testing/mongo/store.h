// The stand-in's data: databases of collections of documents in insertion
// order, with their indexes (unique and sparse enforced), time-series options
// and expiry, and the data file that keeps them across restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/err.h"
#include "testing/mongo/bson_util.h"

namespace zerra::testing::mongo {

struct IndexSpec {
  std::string name;
  Doc key;
  bool unique = false;
  bool sparse = false;
  std::optional<int64_t> expire_after;

  static std::expected<IndexSpec, CmdError> Parse(const bson_value_t& spec);
  static std::string DefaultName(const Doc& key);
  bool SameOptions(const IndexSpec& o) const {
    return unique == o.unique && sparse == o.sparse && expire_after == o.expire_after;
  }
  Doc ToDoc() const;  // as listIndexes shows it
};

struct KeyLess {
  bool operator()(const Doc& a, const Doc& b) const { return Compare(a.Value(), b.Value()) < 0; }
};

class Index {
 public:
  explicit Index(IndexSpec spec);
  const IndexSpec& spec() const { return spec_; }
  IndexSpec& spec() { return spec_; }
  // The keys a document gives this index ({"": v1, "": v2}); none for a sparse index it lacks.
  std::vector<Doc> Keys(const Doc& d) const;
  // The first key of `keys` that another document already holds.
  std::optional<Doc> Conflict(const std::vector<Doc>& keys, uint64_t self) const;
  void Add(const std::vector<Doc>& keys, uint64_t seq);
  void Remove(const std::vector<Doc>& keys, uint64_t seq);
  // The documents holding `key`, in no order.
  std::vector<uint64_t> Find(const Doc& key) const;
  // Whether the index is on one top-level field of that name.
  bool On(std::string_view field) const {
    return fields_.size() == 1 && fields_[0].size() == 1 && fields_[0][0] == field;
  }

 private:
  IndexSpec spec_;
  std::vector<std::vector<std::string>> fields_;
  std::multimap<Doc, uint64_t, KeyLess> entries_;
};

class Collection {
 public:
  Collection(std::string db, std::string name);
  const std::string& name() const { return name_; }
  std::string ns() const { return db_ + "." + name_; }

  // Create options (time series, expiry); checked as the server checks them.
  std::optional<CmdError> SetOptions(const bson_value_t& create_cmd);
  Doc OptionsDoc() const;
  bool timeseries() const { return timeseries_; }
  std::optional<int64_t> expire_after() const { return expire_after_; }
  void set_expire_after(std::optional<int64_t> s) { expire_after_ = s; }

  const std::map<uint64_t, Doc>& docs() const { return docs_; }
  std::optional<CmdError> Insert(const Doc& d);
  std::optional<CmdError> Replace(uint64_t seq, const Doc& d);
  void Remove(uint64_t seq);

  // The documents whose top-level `field` holds `value` (or an array with it), in stored order, by an
  // index on the field; none when there is no such index. A superset of the matches: filter them.
  std::optional<std::vector<uint64_t>> Lookup(std::string_view field, const bson_value_t& value) const;

  std::vector<Index>& indexes() { return indexes_; }
  const std::vector<Index>& indexes() const { return indexes_; }
  // Adds an index; false when an identical one exists.
  std::expected<bool, CmdError> AddIndex(const IndexSpec& spec);
  // Removes documents whose expiry passed; the count removed.
  size_t Expire(int64_t now_ms);

 private:
  CmdError DupError(const Index& ix, const Doc& key) const;
  std::optional<CmdError> CheckTimeField(const Doc& d) const;

  std::string db_, name_;
  bool timeseries_ = false;
  Doc timeseries_spec_;
  std::string time_field_;
  std::optional<int64_t> expire_after_;
  std::map<uint64_t, Doc> docs_;
  uint64_t next_seq_ = 1;
  std::vector<Index> indexes_;
};

class Store {
 public:
  using Db = std::map<std::string, std::unique_ptr<Collection>>;

  // Guards everything below: shared for reads, exclusive for writes.
  std::shared_mutex mu;

  Collection* Find(const std::string& db, const std::string& coll);
  // For writes that create the collection when it is missing.
  Collection* GetOrCreate(const std::string& db, const std::string& coll, bool* created = nullptr);
  bool Drop(const std::string& db, const std::string& coll);
  bool DropDatabase(const std::string& db);
  const std::map<std::string, Db>& databases() const { return dbs_; }
  Db* FindDb(const std::string& db);

  // Counts changes, so that the data file is written only when something changed.
  void Touch() { version_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t version() const { return version_.load(std::memory_order_relaxed); }

  // The data file: every collection with its options, indexes and documents.
  Err Save(const std::string& path);  // takes the lock shared
  Err Load(const std::string& path);  // before the server starts

 private:
  std::map<std::string, Db> dbs_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace zerra::testing::mongo
