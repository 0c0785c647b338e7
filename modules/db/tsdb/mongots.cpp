/*
 * Implements the "mongodb" time-series provider on libmongoc and registers it at program start. A
 * provider handle gives out database handles, which give out collection handles, and all of them
 * share one pooled client. Documents, filters and commands are built before a client is leased, so
 * bad input fails without reaching the server; the call then runs under a Deadline that also
 * covers the wait for the lease. A database handle writes only to collections that its
 * createCollection has made or adopted, which it keeps in a map behind a lock. Queries walk a
 * cursor and pass each stored document to a callback that shapes it into series or rows.
 */
#include "modules/db/tsdb/mongots.h"

// bson_t carries an alignment attribute that template arguments drop; harmless for pointers to it.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/printf.h"
#include "modules/db/docdb/mongo_client.h"
#include "modules/db/tsdb/mongo_bson.h"
#include "modules/db/tsdb/tsdb.h"

namespace zerra::tsdb {
namespace {

using namespace std::chrono_literals;
using docdb::BsonDoc;
using docdb::ClientPtr;
using docdb::CollectionPtr;
using docdb::CursorPtr;
using docdb::DatabasePtr;
using docdb::Deadline;
using mongots::Fields;

// Each value is the budget of a whole operation, including the wait for a pooled client, not of a
// single network round trip.
constexpr Duration kWriteOne = 5s;      // one point, a find with its walk, the provider's calls
constexpr Duration kWriteMany = 10s;    // a batch, a count, an expiry change
constexpr Duration kCollections = 15s;  // making, listing and dropping collections; indexes
constexpr Duration kPing = 10s;

const Err kUnsupported = Err::New("unsupported");
const Err kNoRegex = Err::New("mongo ts do not support metadata query with regexp");

// One server call on a client of the pool, with the server told the time left.
template <class F>
Err WithClient(docdb::MongoClient& client, const Deadline& d, bson_t* opts, F&& call) {
  // The time limit is written into the caller's document before `call` runs, so the lambda must
  // send that same document for it to count. For a command, that document is the command itself.
  if (opts)
    if (Err e = d.AddMaxTime(opts)) return e;
  // The client goes back to the pool when `lease` leaves scope. Collections, databases and cursors
  // taken from it must therefore die inside `call`; one kept longer would use a client that
  // another thread may already hold.
  auto lease = client.Acquire(d);
  if (!lease) return lease.error();
  // Zeroed, so a call that reports failure without filling it in does not pass on stray bytes as a
  // message.
  bson_error_t error{};
  if (!call(lease->get(), &error)) return d.Failed(error);
  return {};
}

Err InsertMany(docdb::MongoClient& client, const Deadline& d, const std::string& db, const std::string& coll,
               const std::vector<BsonDoc>& docs) {
  // Checked here because the driver has nothing to send for zero documents; the error comes back
  // without taking a client.
  if (docs.empty()) return Err::New("an insert needs at least one document");
  // The driver wants an array of pointers. They only borrow from `docs`, which has to outlive the
  // call.
  std::vector<const bson_t*> ptrs;
  ptrs.reserve(docs.size());
  for (const BsonDoc& doc : docs) ptrs.push_back(doc.get());
  BsonDoc opts = docdb::NewBsonDoc();
  return WithClient(client, d, opts.get(), [&](mongoc_client_t* c, bson_error_t* err) {
    CollectionPtr collection(mongoc_client_get_collection(c, db.c_str(), coll.c_str()));
    // Inserts are ordered unless the options say otherwise: the server stops at the first document
    // it refuses, and those before it stay stored.
    return mongoc_collection_insert_many(collection.get(), ptrs.data(), ptrs.size(), opts.get(), nullptr,
                                         err);
  });
}

// Reads and writes one collection through the field names it was made or adopted with. Its members
// do not change after construction, so the database handle can call it without holding its own
// lock.
class MongoCollectionHandle final : public queryFromJsonHandle {
 public:
  MongoCollectionHandle(ClientPtr client, std::string db, std::string name, Fields fields)
      : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)), fields_(std::move(fields)) {}

  const std::string& name() const { return name_; }

  // The clock is read for each point, so points without a time in one batch may get different
  // timestamps.
  Result<BsonDoc> document(const Point& pt) const {
    return mongots::PointDocument(pt, fields_, client_->clock().Now());
  }

  Err insertOne(const BsonDoc& doc, bool useTimeout) const {
    const Deadline d(client_->clock(), useTimeout, kWriteOne);
    BsonDoc opts = docdb::NewBsonDoc();
    return WithClient(*client_, d, opts.get(), [&](mongoc_client_t* c, bson_error_t* err) {
      CollectionPtr coll(mongoc_client_get_collection(c, db_.c_str(), name_.c_str()));
      return mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, err);
    });
  }

  // Takes a running deadline instead of starting one, so the database handle can spread a single
  // budget over several collections.
  Err insertMany(const std::vector<BsonDoc>& docs, const Deadline& d) const {
    return InsertMany(*client_, d, db_, name_, docs);
  }

  Err addDataPoint(const Point& pt, bool useTimeout) override {
    auto doc = document(pt);
    if (!doc) return doc.error();
    return insertOne(*doc, useTimeout);
  }

  // All points are converted before anything is sent, so one bad point means that none is written.
  // The points go to this collection whatever their Measurement says, and an empty batch ends in
  // InsertMany's error.
  Err addDataPoints(PointRefs pts, bool useTimeout) override {
    std::vector<BsonDoc> docs;
    docs.reserve(pts.size());
    for (const Point* pt : pts) {
      auto doc = document(*pt);
      if (!doc) return doc.error();
      docs.push_back(std::move(*doc));
    }
    return insertMany(docs, Deadline(client_->clock(), useTimeout, kWriteMany));
  }

  Result<uint64_t> countDataPoints(const Query& query, bool useTimeout) override {
    if (query.field.empty()) return Fail(Err::New("must specify a field"));
    if (Err e = mongots::CheckKey("field", query.field)) return Fail(e);
    auto filter = mongots::Filter(query, fields_);
    if (!filter) return Fail(filter.error());
    const Deadline d(client_->clock(), useTimeout, kWriteMany);
    BsonDoc opts = docdb::NewBsonDoc();
    // The driver returns -1 on failure, so n >= 0 is the success test, and the cast to unsigned
    // below never sees a negative number.
    int64_t n = -1;
    if (Err e = WithClient(*client_, d, opts.get(), [&](mongoc_client_t* c, bson_error_t* err) {
          CollectionPtr coll(mongoc_client_get_collection(c, db_.c_str(), name_.c_str()));
          n = mongoc_collection_count_documents(coll.get(), filter->get(), opts.get(), nullptr, nullptr, err);
          return n >= 0;
        }))
      return Fail(e);
    return static_cast<uint64_t>(n);
  }

  Result<json::Value> findDataPointsBySyntax(std::string_view, bool) override { return Fail(kUnsupported); }

  // Turns documents into one series per field and tag set. A document with tags {host: h1} and
  // fields usage 0.5 and n 3 adds one value under Results["usage"] and one under Results["n"],
  // both with the key {"host":"h1"}. Values keep the order in which documents arrive.
  Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) override {
    QueryResult out;
    Err e = find(query, useTimeout, [&](const mongots::StoredPoint& p) {
      // Computed once per document, since all its fields share the same tags.
      const std::string key = mongots::SeriesKey(p.tags);
      for (const auto& [field, value] : p.fields) {
        Matrix& m = out.Results[field];
        // try_emplace leaves an existing series alone, so the tags are copied only when the series
        // is new.
        auto [it, added] = m.try_emplace(key);
        if (added) it->second.Tags = p.tags;
        it->second.Values.push_back({p.timestamp, value});
      }
    });
    if (e) return Fail(e);
    return out;
  }

  Result<QueryResult> findDataPointsWithRegex(const Query&, bool) override { return Fail(kNoRegex); }
  Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view, bool) override {
    return Fail(kNoRegex);
  }

  // Gives one row per document instead of one series per field: the time as local text, the tags
  // as one object, and each field under its own name.
  Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) override {
    PivotQueryResult out;
    Err e = find(query, useTimeout, [&](const mongots::StoredPoint& p) {
      // A document holding only time and tags has no value to show and gives no row.
      if (p.fields.empty()) return;
      std::map<std::string, json::Value> row;
      if (p.hasTime) row[fields_.time] = p.time.LocalString();
      // Tests for the meta document, not for tags, so an empty one still gives an empty object in
      // the row.
      if (p.hasMeta) {
        json::Value tags = json::Value::object();
        for (const auto& [k, v] : p.tags) tags[k] = v;
        row[fields_.meta] = std::move(tags);
      }
      for (const auto& [field, value] : p.fields) row[field] = value;
      out.push_back(std::move(row));
    });
    if (e) return Fail(e);
    return out;
  }

  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query&, bool) override {
    return Fail(kNoRegex);
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view, bool) override {
    return Fail(kNoRegex);
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail(kUnsupported);
  }

 private:
  // One find; every document is read as it arrives, under one deadline for the whole walk.
  template <class F>
  Err find(const Query& query, bool useTimeout, F&& each) const {
    // Options and filter are both built before a client is leased, so a refused query costs no
    // connection. The steps of WithClient are repeated by hand because ReadDocument and the
    // deadline check fail with an Err, which its bool and bson_error_t callback cannot carry.
    auto opts = mongots::FindOptions(query, fields_);
    if (!opts) return opts.error();
    auto filter = mongots::Filter(query, fields_);
    if (!filter) return filter.error();
    const Deadline d(client_->clock(), useTimeout, kWriteOne);
    if (Err e = d.AddMaxTime(opts->get())) return e;
    auto lease = client_->Acquire(d);
    if (!lease) return lease.error();
    // Declared after the lease, so the cursor and then the collection are destroyed before the
    // client returns to the pool.
    CollectionPtr coll(mongoc_client_get_collection(lease->get(), db_.c_str(), name_.c_str()));
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter->get(), opts->get(), nullptr));
    const bson_t* doc;
    // `doc` belongs to the cursor and is valid only until the next step, so nothing may keep the
    // pointer; the callback gets the StoredPoint read from it.
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      // The limit sent to the server covers only its own work. This check also counts the time
      // spent here on reading and in the callback.
      if (Err e = d.Check()) return e;
      auto p = mongots::ReadDocument(*doc, fields_);
      // One unreadable document ends the whole query, and the callers then drop what they have
      // gathered.
      if (!p) return p.error();
      each(*p);
    }
    bson_error_t error;
    // mongoc_cursor_next returns false both at the end and on failure; only this call tells the
    // two apart. Without it a broken connection would look like a short result.
    if (mongoc_cursor_error(cursor.get(), &error)) return d.Failed(error);
    // A walk that passes its deadline on the last document still fails.
    return d.Check();
  }

  ClientPtr client_;
  std::string db_;
  std::string name_;
  Fields fields_;
};

// The listing of one collection by name: its type and options, or none.
struct Listed {
  // Stays empty when the listing has no text "type", which OneTimeSeries then refuses.
  std::string type;
  // Null when the listing has no options document, so test it before use.
  BsonDoc options;
};

Result<std::vector<Listed>> ListByName(docdb::MongoClient& client, const std::string& db,
                                       std::string_view name, const Deadline& d) {
  BsonDoc opts = docdb::NewBsonDoc();
  if (!docdb::AppendDocument(opts.get(), "filter", [&](bson_t* filter) {
        // A string_view need not end in NUL, so the length is passed along; the cast is there
        // because libbson takes an int.
        return bson_append_utf8(filter, "name", -1, name.data(), static_cast<int>(name.size()));
      }))
    return Fail(Errorf("collection name %q is too long", name));
  std::vector<Listed> out;
  if (Err e = WithClient(client, d, opts.get(), [&](mongoc_client_t* c, bson_error_t* err) {
        DatabasePtr database(mongoc_client_get_database(c, db.c_str()));
        CursorPtr cursor(mongoc_database_find_collections_with_opts(database.get(), opts.get()));
        const bson_t* doc;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
          Listed l;
          bson_iter_t it;
          if (bson_iter_init_find(&it, doc, "type") && BSON_ITER_HOLDS_UTF8(&it))
            l.type = bson_iter_utf8(&it, nullptr);
          if (bson_iter_init_find(&it, doc, "options") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
            uint32_t len = 0;
            const uint8_t* data = nullptr;
            bson_iter_document(&it, &len, &data);
            // Copies the bytes, because `data` points into the cursor's document and is gone after
            // the next step.
            l.options = BsonDoc(bson_new_from_data(data, len));
          }
          out.push_back(std::move(l));
        }
        // Entries gathered before a cursor failure are not returned; the caller gets only the
        // error.
        return !mongoc_cursor_error(cursor.get(), err);
      }))
    return Fail(e);
  return out;
}

// Has three outcomes: an error, a null pointer for no such collection, or a pointer to the entry.
// Null is a success, so callers test the Result first and the pointer second. The pointer leads
// into `listed`, which must stay alive and unchanged while it is used.
Result<const Listed*> OneTimeSeries(const std::vector<Listed>& listed) {
  if (listed.size() > 1)
    return Fail(Errorf("expected 1 or 0 results from listCollections, got %v", listed.size()));
  if (listed.empty()) return nullptr;
  // The server also lists plain collections and views under their own types; a name taken by one
  // of those is refused.
  if (listed[0].type != "timeseries")
    return Fail(
        Errorf("here must be time serial collection, but it is %s, something is wrong", listed[0].type));
  return &listed[0];
}

// Holds the collections of one database that may be written to. Writes look only in the map, never
// on the server, so a collection that exists there is still unknown here until createCollection
// adopts it.
class mongoDBHandle final : public dbHandle {
 public:
  mongoDBHandle(ClientPtr client, std::string db) : client_(std::move(client)), db_(std::move(db)) {}

  Err addDataPoint(const Point& pt, bool useTimeout) override {
    auto coll = find(pt.Measurement);
    if (!coll) return Err::New("init collection please");
    return coll->addDataPoint(pt, useTimeout);
  }

  Err addDataPoints(PointRefs pts, bool useTimeout) override {
    // One insert per collection, the points in their order; nothing is sent before
    // every point has its document.
    std::map<std::string, std::pair<std::shared_ptr<MongoCollectionHandle>, std::vector<BsonDoc>>> groups;
    for (const Point* pt : pts) {
      // The first point of a measurement creates an empty group, so a null handle marks one still
      // to be looked up; later points reuse the handle.
      auto& group = groups[pt->Measurement];
      if (!group.first) {
        group.first = find(pt->Measurement);
        if (!group.first) return Errorf("please init <%s> collection at first", pt->Measurement);
      }
      auto doc = group.first->document(*pt);
      if (!doc) return doc.error();
      group.second.push_back(std::move(*doc));
    }
    // Started after the conversion and shared by all inserts, so a slow first collection leaves
    // less time for the rest.
    const Deadline d(client_->clock(), useTimeout, kWriteMany);
    // Collections go in name order. A failure stops the loop, but what earlier collections took
    // stays stored. With no points there are no groups and the result is success, unlike the same
    // call on a collection handle.
    for (const auto& [name, group] : groups)
      if (Err e = group.first->insertMany(group.second, d)) return e;
    return {};
  }

  Err addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override {
    // Applied one at a time, each with its own deadline; after a failure, the policies before it
    // stay in force.
    for (const RetentionPolicy& rp : policies) {
      if (rp.Duration.empty())
        return Errorf("retention policy of collection %s has no duration", rp.CollName);
      auto secs = timeStringToSeconds(rp.Duration);
      if (!secs) return secs.error();
      if (Err e = collMod(rp.CollName, *secs, "add", useTimeout)) return e;
    }
    return {};
  }

  Err deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override {
    // No seconds makes CollModCommand write "off", which ends the expiry; the Duration of the
    // policy is not read.
    for (const RetentionPolicy& rp : policies)
      if (Err e = collMod(rp.CollName, std::nullopt, "del", useTimeout)) return e;
    return {};
  }

  Result<std::vector<RetentionPolicy>> getRetentionPolicies(std::string_view name, bool useTimeout) override {
    if (Err e = docdb::CheckName("collection", name)) return Fail(e);
    const Deadline d(client_->clock(), useTimeout, kCollections);
    auto listed = ListByName(*client_, db_, name, d);
    if (!listed) return Fail(listed.error());
    auto one = OneTimeSeries(*listed);
    if (!one) return Fail(one.error());
    std::vector<RetentionPolicy> out;
    bson_iter_t it;
    // The order of the tests matters: the entry and its options may each be null. A missing
    // collection or one without expiry gives an empty list, not an error. An expiry of 5400 comes
    // back as "5400s", whatever unit it was set with.
    if (*one && (*one)->options && bson_iter_init_find(&it, (*one)->options.get(), "expireAfterSeconds") &&
        BSON_ITER_HOLDS_INT64(&it))
      out.push_back({.Duration = Sprintf("%ds", bson_iter_int64(&it))});
    return out;
  }

  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name,
                                                             const CollOptions* options,
                                                             bool useTimeout) override {
    if (Err e = docdb::CheckName("collection", name)) return Fail(e);
    const std::string coll(name);
    // Listing, creating and indexing each start their own deadline, so the whole call may take
    // longer than kCollections.
    auto listed = ListByName(*client_, db_, coll, Deadline(client_->clock(), useTimeout, kCollections));
    if (!listed) return Fail(listed.error());
    auto one = OneTimeSeries(*listed);
    if (!one) return Fail(one.error());
    // For an existing collection the server's definition wins: `options` is not read and no index
    // is made.
    if (*one) return adopt(coll, **one);
    // Default options have no time field, which CreateOptions refuses. A null `options` therefore
    // works only for a collection that already exists.
    const MongoTSOptions opts = options ? options->MongoTsOpts : MongoTSOptions{};
    auto create = mongots::CreateOptions(opts);
    if (!create) return Fail(create.error());
    const Deadline d(client_->clock(), useTimeout, kCollections);
    if (Err e = WithClient(*client_, d, create->get(), [&](mongoc_client_t* c, bson_error_t* err) {
          DatabasePtr database(mongoc_client_get_database(c, db_.c_str()));
          mongoc_collection_t* made =
              mongoc_database_create_collection(database.get(), coll.c_str(), create->get(), err);
          // Only the fact that it was made matters here. The object is tied to the leased client,
          // so it is released before the lease ends.
          if (made) mongoc_collection_destroy(made);
          return made != nullptr;
        }))
      return Fail(e);
    // Indexes come before enter, so a new collection can be found for writing only once they are
    // in place.
    if (Err e = createIndexes(coll, opts, useTimeout)) return Fail(e);
    return enter(coll, Fields{.time = opts.TimeField, .meta = opts.MetaField});
  }

  Err deleteCollection(std::string_view name, bool useTimeout) override {
    if (Err e = docdb::CheckName("collection", name)) return e;
    const std::string coll(name);
    const Deadline d(client_->clock(), useTimeout, kCollections);
    BsonDoc opts = docdb::NewBsonDoc();
    if (Err e = WithClient(*client_, d, opts.get(), [&](mongoc_client_t* c, bson_error_t* err) {
          CollectionPtr collection(mongoc_client_get_collection(c, db_.c_str(), coll.c_str()));
          // A collection that is already gone counts as dropped, so the call can be repeated and
          // still clears the map entry.
          return mongoc_collection_drop_with_opts(collection.get(), opts.get(), err) ||
                 docdb::IsNamespaceNotFound(*err);
        }))
      return e;
    // The lock is taken only after the server has answered, so a slow drop does not block writers,
    // and a failed one leaves the handle in place.
    std::unique_lock lock(mu_);
    colls_.erase(coll);
    return {};
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail(kUnsupported);
  }

 private:
  // Returns a shared_ptr copied under the lock, so the handle outlives a deleteCollection or a
  // replacement that runs while it is in use.
  std::shared_ptr<MongoCollectionHandle> find(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = colls_.find(name);
    return it == colls_.end() ? nullptr : it->second;
  }

  std::shared_ptr<collectionHandle> enter(const std::string& name, Fields fields) {
    auto handle = std::make_shared<MongoCollectionHandle>(client_, db_, name, std::move(fields));
    std::unique_lock lock(mu_);
    // Replaces an earlier handle of the same name; callers still holding the old one keep its
    // field names.
    colls_[name] = handle;
    return handle;
  }

  // Takes the field names from the server's listing, so points are written the way the collection
  // was defined and not as the caller's options say.
  Result<std::shared_ptr<collectionHandle>> adopt(const std::string& name, const Listed& listed) {
    Fields fields;
    bson_iter_t it;
    // The same iterator serves as start and result, so after a match it stands on the found value.
    // That is why it is set up again before the search for metaField, which lies beside timeField
    // and not below it.
    if (!listed.options || !bson_iter_init(&it, listed.options.get()) ||
        !bson_iter_find_descendant(&it, "timeseries.timeField", &it) || !BSON_ITER_HOLDS_UTF8(&it))
      return Fail(Err::New("timeField is mandatory but not set, error happend"));
    fields.time = bson_iter_utf8(&it, nullptr);
    // The meta field is optional; when it is missing, the name stays empty and points with tags
    // will be refused.
    if (bson_iter_init(&it, listed.options.get()) &&
        bson_iter_find_descendant(&it, "timeseries.metaField", &it) && BSON_ITER_HOLDS_UTF8(&it))
      fields.meta = bson_iter_utf8(&it, nullptr);
    return enter(name, std::move(fields));
  }

  Err createIndexes(const std::string& coll, const MongoTSOptions& opts, bool useTimeout) {
    auto cmd = mongots::IndexesCommand(coll, opts.Indexes, opts.MetaField);
    if (!cmd) return cmd.error();
    // With no indexes the built document is empty and must not be sent as a command.
    if (opts.Indexes.empty()) return {};
    const Deadline d(client_->clock(), useTimeout, kCollections);
    return WithClient(*client_, d, cmd->get(), [&](mongoc_client_t* c, bson_error_t* err) {
      DatabasePtr database(mongoc_client_get_database(c, db_.c_str()));
      // The driver initialises the reply on success and on failure, so it is destroyed either way,
      // and on the stack it needs no other release.
      bson_t reply;
      const bool ok =
          mongoc_database_write_command_with_opts(database.get(), cmd->get(), nullptr, &reply, err);
      bson_destroy(&reply);
      return ok;
    });
  }

  // Sets the expiry, or turns it off when `secs` is empty. `verb` only goes into the error text.
  Err collMod(const std::string& coll, std::optional<int64_t> secs, const char* verb, bool useTimeout) {
    auto cmd = mongots::CollModCommand(coll, secs);
    if (!cmd) return cmd.error();
    const Deadline d(client_->clock(), useTimeout, kWriteMany);
    Err e = WithClient(*client_, d, cmd->get(), [&](mongoc_client_t* c, bson_error_t* err) {
      DatabasePtr database(mongoc_client_get_database(c, db_.c_str()));
      bson_t reply;
      const bool ok = mongoc_database_command_simple(database.get(), cmd->get(), nullptr, &reply, err);
      bson_destroy(&reply);
      return ok;
    });
    if (e) return Errorf("collMod(%s eas to coll %s) failed, err(%s)", verb, coll, e.Message());
    return {};
  }

  ClientPtr client_;
  std::string db_;
  // Guards colls_ alone and is never held during a server call. It is mutable so that the const
  // find can take it.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<MongoCollectionHandle>> colls_;
};

class mongoProviderHandle final : public dbProviderHandle {
 public:
  explicit mongoProviderHandle(ClientPtr client) : client_(std::move(client)) {}

  // Makes no server call, so a wrong but well-formed name shows up only later. Each call returns a
  // fresh handle with an empty map, on which collections have to be created or adopted again.
  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool) override {
    if (Err e = docdb::CheckName("database", name)) return Fail(e);
    return std::make_shared<mongoDBHandle>(client_, std::string(name));
  }

  Err DisConnectDB(bool useTimeout) override {
    // Closes the client shared by every database and collection handle that came from this
    // provider, not just one database's connection.
    return client_->Close(Deadline(client_->clock(), useTimeout, kWriteOne));
  }

  Err DropDB(std::string_view name, bool useTimeout) override {
    if (Err e = docdb::CheckName("database", name)) return e;
    const std::string db(name);
    const Deadline d(client_->clock(), useTimeout, kWriteOne);
    BsonDoc opts = docdb::NewBsonDoc();
    return WithClient(*client_, d, opts.get(), [&](mongoc_client_t* c, bson_error_t* err) {
      DatabasePtr database(mongoc_client_get_database(c, db.c_str()));
      return mongoc_database_drop_with_opts(database.get(), opts.get(), err);
    });
  }

 private:
  ClientPtr client_;
};

// Exists for its initialiser, which runs before main and enters the factory. It may run before the
// globals of other source files are set up, so it should depend on nothing but SetProviderFactory.
// The value itself is not used.
const bool kRegistered = [] {
  SetProviderFactory(
      "mongodb", [](const dbconfig::DBConf& conf, bool useTimeout) { return initMongo(conf, useTimeout); });
  return true;
}();

}  // namespace

Result<std::shared_ptr<dbProviderHandle>> initMongo(const dbconfig::DBConf& conf, bool useTimeout,
                                                    const Clock& clock) {
  // The budgets of the calls above are passed on as socket timeouts, so changing one of those
  // constants changes both together.
  auto client = docdb::ConnectMongo(conf, useTimeout, clock,
                                    {.socketTimeouts = {kWriteOne, kWriteMany, kCollections},
                                     .pingDeadline = kPing,
                                     .pingAlwaysBounded = true});
  if (!client) return Fail(client.error());
  return std::shared_ptr<dbProviderHandle>(std::make_shared<mongoProviderHandle>(std::move(*client)));
}

}  // namespace zerra::tsdb
