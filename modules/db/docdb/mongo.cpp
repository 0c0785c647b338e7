/*
 * Serves document database handles from a MongoDB server through libmongoc. initMongo connects one
 * client and wraps it in a provider; the provider hands out database handles and those hand out
 * collection handles, all sharing the same ClientPtr. Work on the server runs under a Deadline and
 * on a driver client leased with Acquire, and the libmongoc objects made from that client are
 * declared after the lease so that they are destroyed before it. Query and record JSON is turned
 * into BSON before a client is leased, so input that does not convert costs no connection. Driver
 * errors pass through Deadline::Failed on their way to the caller.
 */
#include "modules/db/docdb/mongo.h"

#include <mongoc/mongoc.h>

// bson_t carries an alignment attribute that template arguments drop; harmless for pointers to it.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/printf.h"
#include "base/redact.h"
#include "base/text.h"
#include "modules/db/docdb/mongo_client.h"
#include "modules/db/docdb/mongo_query.h"

namespace zerra::docdb {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPingDeadline = 10s;
constexpr Duration kShortDeadline = 5s;  // collection operations, listings, findFiles, disconnecting
constexpr Duration kLongDeadline = 15s;  // opening collections, indexes, dropping collections, storing files
// Bytes moved by one read or write on a file stream, 1 MiB. The deadline is checked between these
// steps, so a larger value makes a late transfer stop later. It does not set the chunk size of
// stored files, which Bucket leaves at the driver's default.
constexpr size_t kFileChunk = 1 << 20;

using BucketPtr = std::unique_ptr<mongoc_gridfs_bucket_t, Free<mongoc_gridfs_bucket_destroy>>;
using StreamPtr = std::unique_ptr<mongoc_stream_t, Free<mongoc_stream_destroy>>;

// One listing of the database's collections by name: the types found.
Result<std::vector<std::string>> CollectionTypes(mongoc_client_t* client, const std::string& db,
                                                 const std::string& name, const Deadline& d) {
  DatabasePtr database(mongoc_client_get_database(client, db.c_str()));
  BsonDoc opts = NewBsonDoc();
  // The server matches the exact name, so a missing collection gives an empty list instead of an
  // error.
  if (!AppendDocument(opts.get(), "filter", [&](bson_t* filter) {
        return bson_append_utf8(filter, "name", -1, name.data(), static_cast<int>(name.size()));
      }))
    return Fail(Errorf("collection name %q is too long", name));
  if (Err e = d.AddMaxTime(opts.get())) return Fail(e);
  CursorPtr cursor(mongoc_database_find_collections_with_opts(database.get(), opts.get()));
  std::vector<std::string> types;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // An entry without a text "type" counts as an ordinary collection, so OneOrdinaryCollection
    // accepts it.
    types.emplace_back(bson_iter_init_find(&it, doc, "type") && BSON_ITER_HOLDS_UTF8(&it)
                           ? bson_iter_utf8(&it, nullptr)
                           : "collection");
    if (Err e = d.Check()) return Fail(e);
  }
  bson_error_t error;
  // mongoc_cursor_next returns false at the end and on failure alike. Without this check a failed
  // listing would look like a missing collection, and createCollection would carry on from that.
  if (mongoc_cursor_error(cursor.get(), &error)) return Fail(d.Failed(error));
  return types;
}

const Err kTimeSeries = Err::New("here should not be time serial collection, something is wrong");

// Whether the listing found one ordinary collection (false: none); anything else is refused.
Result<bool> OneOrdinaryCollection(const std::vector<std::string>& types) {
  if (types.size() > 1)
    return Fail(Errorf("expected 1 or 0 results from listCollections, got %v", types.size()));
  if (types.empty()) return false;
  if (types.front() == "timeseries") return Fail(kTimeSeries);
  return true;
}

// "a;b" -> {"key": {"a": 1, "b": 1}, "name": "a_1_b_1"}: each field ascending, the server's default name.
bool AppendIndexSpec(bson_t* spec, const std::string& key, const IndexOptions& opts) {
  std::string name;
  // The callback also fills `name`, so this call has to come before the one that writes "name".
  bool ok = AppendDocument(spec, "key", [&](bson_t* keys) {
    bool in = true;
    // For "a;b" the first pass has start 0 and end 1 and takes "a"; the second has start 2, finds
    // no further ";", clamps end to the size 3 and takes "b". The end of the text then stops the
    // loop. An empty key makes no pass at all.
    for (size_t start = 0, end = 0; end != key.size(); start = end + 1) {
      end = std::min(key.find(';', start), key.size());
      const std::string_view field(key.data() + start, end - start);
      in = in && bson_append_int32(keys, field.data(), static_cast<int>(field.size()), 1);
      name += (name.empty() ? "" : "_") + std::string(field) + "_1";
    }
    return in;
  });
  ok = ok && bson_append_utf8(spec, "name", -1, name.data(), static_cast<int>(name.size()));
  // Both flags are written only when set, because the server takes a missing flag as false.
  if (opts.Sparse) ok = ok && bson_append_bool(spec, "sparse", -1, true);
  if (opts.Unique) ok = ok && bson_append_bool(spec, "unique", -1, true);
  return ok;
}

// Drops every index but "_id" when asked, then makes all given indexes in one request.
Err createIndexes(mongoc_client_t* client, const std::string& db, const std::string& coll,
                  const std::map<std::string, IndexOptions>& indexes, bool useTimeout, bool rebuildIndex,
                  const Clock& clock) {
  // This is a fresh deadline: time that createCollection spent on leasing a client and listing
  // collections is not taken off it.
  const Deadline d(clock, useTimeout, kLongDeadline);
  CollectionPtr collection(mongoc_client_get_collection(client, db.c_str(), coll.c_str()));
  bson_error_t error;
  if (rebuildIndex) {
    BsonDoc opts = NewBsonDoc();
    if (Err e = d.AddMaxTime(opts.get())) return e;
    // A collection not made yet has no indexes to drop.
    if (!mongoc_collection_drop_index_with_opts(collection.get(), "*", opts.get(), &error) &&
        !IsNamespaceNotFound(error))
      return d.Failed(error);
  }
  // Returning here, after the drop, means that a rebuild with no indexes leaves just "_id". The
  // server refuses a createIndexes command with an empty list.
  if (indexes.empty()) return {};
  BsonDoc cmd = NewBsonDoc();
  bool ok = bson_append_utf8(cmd.get(), "createIndexes", -1, coll.data(), static_cast<int>(coll.size()));
  // A BSON array is a document keyed "0", "1" and so on; `idx` is that key for the entry being
  // written, and `entry` is the map pair of index keys and options.
  auto index = [](bson_t* list, std::string_view idx, const auto& entry) {
    return AppendDocument(list, idx,
                          [&](bson_t* spec) { return AppendIndexSpec(spec, entry.first, entry.second); });
  };
  ok = ok && detail::AppendArray(cmd.get(), "indexes", indexes, index);
  if (!ok) return Err::New("index keys do not fit into a BSON document");
  if (Err e = d.AddMaxTime(cmd.get())) return e;
  bson_t reply;
  const bool done =
      mongoc_collection_write_command_with_opts(collection.get(), cmd.get(), nullptr, &reply, &error);
  // The driver initialises `reply` whether the command succeeds or fails, so it is destroyed on
  // both ways out, before the result is looked at.
  bson_destroy(&reply);
  return done ? Err{} : d.Failed(error);
}

// Works on one collection that it knows by name only. A mongoc_collection_t is tied to the client
// it came from, and clients are leased per call, so none is kept here. useRawFormat_ decides
// whether inserted and found records travel as BSON bytes or as JSON text; queries and updates are
// JSON in both modes.
class MongoCollectionHandle final : public collectionHandle {
 public:
  MongoCollectionHandle(ClientPtr client, std::string db, std::string name, bool useRawFormat)
      : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)), useRawFormat_(useRawFormat) {}

  Err addRecord(const RecordView& record, bool useTimeout) override {
    auto doc = document(record);
    if (!doc) return doc.error();
    return write(useTimeout, [&](mongoc_collection_t* c, bson_t* opts, bson_error_t* err) {
      return allowEmptyKeys(opts) && mongoc_collection_insert_one(c, doc->get(), opts, nullptr, err);
    });
  }

  // An empty batch succeeds without reaching the server. The records are all converted before
  // anything is sent, so one that does not convert fails the batch with nothing stored.
  Err addRecords(std::span<const RecordView> records, bool useTimeout) override {
    if (records.empty()) return {};
    std::vector<BsonDoc> docs;
    std::vector<const bson_t*> ptrs;
    docs.reserve(records.size());
    ptrs.reserve(records.size());
    for (const RecordView& r : records) {
      auto doc = document(r);
      if (!doc) return doc.error();
      // Taken before the move below. Only ownership moves: the bson_t itself stays where it is, so
      // the pointers hold for as long as `docs` lives, which covers the insert.
      ptrs.push_back(doc->get());
      docs.push_back(std::move(*doc));
    }
    return write(useTimeout, [&](mongoc_collection_t* c, bson_t* opts, bson_error_t* err) {
      // With ordered inserts the server stops at the first record it refuses, and the ones before
      // it stay stored. If the third of five breaks a unique index, the first two remain and the
      // last two are not tried.
      return bson_append_bool(opts, "ordered", -1, true) && allowEmptyKeys(opts) &&
             mongoc_collection_insert_many(c, ptrs.data(), ptrs.size(), opts, nullptr, err);
    });
  }

  // Changes every record that matches the query, not just the first. With ignoreDuplicate a value
  // already in the array is not added again; otherwise it is appended regardless.
  Err arrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate,
                  bool useTimeout) override {
    return updateMany(
        queryJson, arrayUpdate(newRecord, ignoreDuplicate ? ArrayOp::kAddToSet : ArrayOp::kPush), useTimeout);
  }

  Err arrayDelete(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override {
    return updateMany(queryJson, arrayUpdate(newRecord, ArrayOp::kPull), useTimeout);
  }

  // The delete-one and delete-many driver calls have the same signature, so the choice between
  // them is passed to remove() as a function pointer. The update methods do the same with
  // update().
  Err deleteRecord(std::string_view queryJson, bool useTimeout) override {
    return remove(queryJson, useTimeout, mongoc_collection_delete_one);
  }

  Err deleteRecords(std::string_view queryJson, bool useTimeout) override {
    return remove(queryJson, useTimeout, mongoc_collection_delete_many);
  }

  Result<std::vector<std::string>> findRecords(std::string_view queryJson, int64_t page, int64_t num,
                                               std::string_view sorting, const FieldFilter& fieldFilter,
                                               bool useTimeout) override {
    return find(queryJsonToMongoBson(queryJson), page, num, sorting, fieldFilter, useTimeout);
  }

  Result<std::vector<std::string>> findRecordsWithRegex(std::string_view queryJson, int64_t page, int64_t num,
                                                        std::string_view sorting,
                                                        const FieldFilter& fieldFilter,
                                                        bool useTimeout) override {
    // Differs from findRecords only in how the query text becomes a filter; paging, sorting and
    // field selection are shared in find().
    return find(queryJsonToMongoBsonWithRegex(queryJson), page, num, sorting, fieldFilter, useTimeout);
  }

  Err updateRecord(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override {
    return update(queryJson, newRecord, useTimeout, mongoc_collection_update_one);
  }

  Err updateRecords(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override {
    return update(queryJson, newRecord, useTimeout, mongoc_collection_update_many);
  }

 private:
  using Remove = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*, bson_error_t*);
  using Update = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, const bson_t*, bson_t*,
                          bson_error_t*);

  Result<BsonDoc> document(const RecordView& record) const {
    if (!useRawFormat_) {
      auto text = record.Json();
      if (!text) return Fail(text.error());
      return jsonRecordToBson(*text);
    }
    auto bytes = record.Raw();
    if (!bytes) return Fail(bytes.error());
    // bson_new_from_data copies the bytes, so the document does not depend on the record's buffer
    // afterwards. It returns null when the length stored in the data does not agree with the size
    // given.
    BsonDoc doc(bson_new_from_data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!doc) return Fail(Err::New("corrupt BSON document"));
    return doc;
  }

  // The driver refuses empty keys and keys with dots on insert by default, though
  // the server stores them; map keys such as interface names ("", "eth0.100") may
  // be either, and updates already store them.
  static bool allowEmptyKeys(bson_t* opts) {
    // The mask replaces the driver's default checks as a whole, so the checks still wanted have to
    // be listed: valid UTF-8, with null characters allowed, and no keys starting with "$".
    constexpr int32_t flags = BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL | BSON_VALIDATE_DOLLAR_KEYS;
    return bson_append_int32(opts, "validate", -1, flags);
  }

  // The same for the values an update sets (the driver checks the operator keys itself).
  static bool allowEmptyKeysInUpdate(bson_t* opts) {
    // The "$" key check is absent from this mask, unlike the one for inserts.
    return bson_append_int32(opts, "validate", -1, BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL);
  }

  // One collection call under the collection deadline; `op` gets the options to pass on.
  template <class F>
  Err write(bool useTimeout, F&& op) const {
    // The clock starts before Acquire, so waiting for a free client uses up the same time
    // allowance as the operation.
    const Deadline d(client_->clock(), useTimeout, kShortDeadline);
    BsonDoc opts = NewBsonDoc();
    if (Err e = d.AddMaxTime(opts.get())) return e;
    auto lease = client_->Acquire(d);
    if (!lease) return lease.error();
    CollectionPtr coll(mongoc_client_get_collection(lease->get(), db_.c_str(), name_.c_str()));
    // Zeroed because `op` can fail while still adding options, before the driver has filled in an
    // error; Failed must not read an uninitialised one.
    bson_error_t error{};
    if (!op(coll.get(), opts.get(), &error)) return d.Failed(error);
    return {};
  }

  Err remove(std::string_view queryJson, bool useTimeout, Remove op) const {
    auto filter = queryJsonToMongoBson(queryJson);
    if (!filter) return filter.error();
    return write(useTimeout, [&](mongoc_collection_t* c, const bson_t* opts, bson_error_t* err) {
      return op(c, filter->get(), opts, nullptr, err);
    });
  }

  Err update(std::string_view queryJson, std::string_view newRecord, bool useTimeout, Update op) const {
    auto filter = queryJsonToMongoBson(queryJson);
    if (!filter) return filter.error();
    auto set = setUpdate(newRecord);
    if (!set) return set.error();
    return write(useTimeout, [&](mongoc_collection_t* c, bson_t* opts, bson_error_t* err) {
      return allowEmptyKeysInUpdate(opts) && op(c, filter->get(), set->get(), opts, nullptr, err);
    });
  }

  // `change` arrives as a Result so that callers can pass the conversion straight in. When both
  // the query and the change are bad, the query's error is the one reported.
  Err updateMany(std::string_view queryJson, Result<BsonDoc> change, bool useTimeout) const {
    auto filter = queryJsonToMongoBson(queryJson);
    if (!filter) return filter.error();
    if (!change) return change.error();
    return write(useTimeout, [&](mongoc_collection_t* c, const bson_t* opts, bson_error_t* err) {
      return mongoc_collection_update_many(c, filter->get(), change->get(), opts, nullptr, err);
    });
  }

  Result<std::vector<std::string>> find(Result<BsonDoc> filter, int64_t page, int64_t num,
                                        std::string_view sorting, const FieldFilter& fieldFilter,
                                        bool useTimeout) const {
    if (!filter) return Fail(filter.error());
    auto opts = buildFindOptions(page, num, sorting, fieldFilter);
    if (!opts) return Fail(opts.error());
    const Deadline d(client_->clock(), useTimeout, kShortDeadline);
    if (Err e = d.AddMaxTime(opts->get())) return Fail(e);
    auto lease = client_->Acquire(d);
    if (!lease) return Fail(lease.error());
    CollectionPtr coll(mongoc_client_get_collection(lease->get(), db_.c_str(), name_.c_str()));
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter->get(), opts->get(), nullptr));
    std::vector<std::string> out;
    const bson_t* doc;
    for (;;) {
      // Checked before every fetch, the first included. Running out of time returns an error and
      // drops the records gathered so far, so a caller does not take a partial list for a full
      // one.
      if (Err e = d.Check()) return Fail(e);
      if (!mongoc_cursor_next(cursor.get(), &doc)) break;
      if (useRawFormat_) {
        // The document belongs to the cursor and is valid only until the next fetch, so its bytes
        // are copied out. The length is passed along because BSON contains zero bytes.
        out.emplace_back(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
        continue;
      }
      auto text = bsonToJsonRecord(*doc);
      if (!text) return Fail(text.error());
      out.push_back(std::move(*text));
    }
    bson_error_t error;
    // The loop also ends when a fetch fails, so only this check tells a complete result from one
    // that was cut off.
    if (mongoc_cursor_error(cursor.get(), &error)) return Fail(d.Failed(error));
    return out;
  }

  ClientPtr client_;
  std::string db_;
  std::string name_;
  bool useRawFormat_;
};

// Works on one database by name: its collections, and files kept in GridFS. Like the collection
// handle it leases a client per call and keeps no driver object between calls.
class mongoDBHandle final : public dbHandle {
 public:
  mongoDBHandle(ClientPtr client, std::string name) : client_(std::move(client)), db_(std::move(name)) {}

  Result<bool> collectionExists(std::string_view name, bool useTimeout) override {
    if (Err e = CheckName("collection", name)) return Fail(e);
    const Deadline d(client_->clock(), useTimeout, kShortDeadline);
    auto lease = client_->Acquire(d);
    if (!lease) return Fail(lease.error());
    auto types = CollectionTypes(lease->get(), db_, std::string(name), d);
    if (!types) return Fail(types.error());
    return OneOrdinaryCollection(*types);
  }

  Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name,
                                                             const CollOptions* options,
                                                             bool useTimeout) override {
    if (Err e = CheckName("collection", name)) return Fail(e);
    const std::string coll(name);
    // Covers the lease and the listing; createIndexes then runs under its own deadline, while
    // reusing this lease.
    const Deadline d(client_->clock(), useTimeout, kLongDeadline);
    auto lease = client_->Acquire(d);
    if (!lease) return Fail(lease.error());
    auto types = CollectionTypes(lease->get(), db_, coll, d);
    if (!types) return Fail(types.error());
    auto exists = OneOrdinaryCollection(*types);
    if (!exists) return Fail(exists.error());
    // A new collection comes to be with its first index or its first record.
    if (options && (*exists || !options->Indexes.empty() || options->RebuildIndex))
      if (Err e = createIndexes(lease->get(), db_, coll, options->Indexes, useTimeout, options->RebuildIndex,
                                client_->clock()))
        return Fail(e);
    // Without options the records are JSON. If the collection is missing and no index work is
    // asked for, the handle is still returned and nothing has been made on the server yet.
    return std::make_shared<MongoCollectionHandle>(client_, db_, coll, options && options->UseRawFormat);
  }

  Err createFile(std::string_view fileName, std::string_view metadata, std::string_view data,
                 bool useTimeout) override {
    auto meta = metadataToBsonM(metadata);
    if (!meta) return meta.error();
    if (Err e = CheckName("file", fileName)) return e;
    const Deadline d(client_->clock(), useTimeout, kLongDeadline);
    auto lease = client_->Acquire(d);
    if (!lease) return lease.error();
    bson_error_t error;
    auto bucket = Bucket(lease->get(), error);
    if (!bucket) return d.Failed(error);
    BsonDoc opts = NewBsonDoc();
    // `*meta` is null when there is no metadata to store; the same test after the upload decides
    // whether the driver's own metadata document has to go.
    if (*meta && !bson_append_document(opts.get(), "metadata", -1, meta->get()))
      return Err::New("metadata does not fit into a BSON document");
    bson_value_t id{};
    StreamPtr stream(mongoc_gridfs_bucket_open_upload_stream(bucket.get(), std::string(fileName).c_str(),
                                                             opts.get(), &id, &error));
    if (!stream) return d.Failed(error);
    // Opening the stream fills `id` with a value the caller owns. The holder frees its contents on
    // every return from here on, and `id` stays readable for dropMetadata until then.
    const std::unique_ptr<bson_value_t, Free<bson_value_destroy>> idHolder(&id);
    // For 2.5 MiB of data this writes 1 MiB, 1 MiB and 0.5 MiB, with a deadline check before each.
    // Empty data skips the loop, and the close below still stores a file of length zero.
    for (size_t at = 0; at < data.size();) {
      Err err = d.Check();
      const size_t n = std::min(kFileChunk, data.size() - at);
      if (!err && mongoc_stream_write(stream.get(), const_cast<char*>(data.data() + at), n, 0) !=
                      static_cast<ssize_t>(n)) {
        mongoc_gridfs_bucket_stream_error(stream.get(), &error);
        err = d.Failed(error);
      }
      if (err) {
        mongoc_gridfs_bucket_abort_upload(stream.get());  // no chunks left behind
        return err;
      }
      at += n;
    }
    // Closing writes out the buffered rest and then the file's record, so a failure here can mean
    // that the file was not stored. That is why the result is checked instead of leaving the close
    // to StreamPtr.
    if (mongoc_stream_close(stream.get()) != 0) {
      mongoc_gridfs_bucket_stream_error(stream.get(), &error);
      return d.Failed(error);
    }
    if (*meta) return {};
    // The file is already stored at this point. A failure is reported as an error but does not
    // remove the file, and the message says so.
    if (Err e = dropMetadata(lease->get(), id, d))
      return Errorf("file %s stored, but not without metadata: %w", fileName, e);
    return {};
  }

  Err deleteCollection(std::string_view name, bool useTimeout) override {
    if (Err e = CheckName("collection", name)) return e;
    const Deadline d(client_->clock(), useTimeout, kLongDeadline);
    BsonDoc opts = NewBsonDoc();
    if (Err e = d.AddMaxTime(opts.get())) return e;
    auto lease = client_->Acquire(d);
    if (!lease) return lease.error();
    CollectionPtr coll(mongoc_client_get_collection(lease->get(), db_.c_str(), std::string(name).c_str()));
    bson_error_t error;
    // Dropping what is not there leaves the wanted state.
    if (!mongoc_collection_drop_with_opts(coll.get(), opts.get(), &error) && !IsNamespaceNotFound(error))
      return d.Failed(error);
    return {};
  }

  // One deadline spans the query and all downloads together, so many or large files can use it up.
  // The result is all or nothing: a failure on one file discards those already read.
  Result<StoredFiles> findFiles(std::string_view queryJson, bool useTimeout) override {
    auto filter = queryJsonToMongoBson(queryJson);
    if (!filter) return Fail(filter.error());
    const Deadline d(client_->clock(), useTimeout, kShortDeadline);
    BsonDoc opts = NewBsonDoc();
    if (Err e = d.AddMaxTime(opts.get())) return Fail(e);
    auto lease = client_->Acquire(d);
    if (!lease) return Fail(lease.error());
    bson_error_t error;
    auto bucket = Bucket(lease->get(), error);
    if (!bucket) return Fail(d.Failed(error));
    CursorPtr cursor(mongoc_gridfs_bucket_find(bucket.get(), filter->get(), opts.get()));
    StoredFiles out;
    const bson_t* doc;
    for (;;) {
      if (Err e = d.Check()) return Fail(e);
      if (!mongoc_cursor_next(cursor.get(), &doc)) break;
      // Metadata and content are both obtained before either is pushed, which keeps the two lists
      // the same length, with entry i of each describing the same file.
      auto meta = metadataText(*doc);
      if (!meta) return Fail(meta.error());
      auto content = download(bucket.get(), *doc, d);
      if (!content) return Fail(content.error());
      out.metadata.push_back(std::move(*meta));
      out.contents.push_back(std::move(*content));
    }
    if (mongoc_cursor_error(cursor.get(), &error)) return Fail(d.Failed(error));
    return out;
  }

 private:
  // Null options select the driver's default bucket, "fs". dropMetadata names "fs.files" directly,
  // so a bucket name set here would have to be changed there too.
  BucketPtr Bucket(mongoc_client_t* client, bson_error_t& error) const {
    DatabasePtr db(mongoc_client_get_database(client, db_.c_str()));
    return BucketPtr(mongoc_gridfs_bucket_new(db.get(), nullptr, nullptr, &error));
  }

  // libmongoc always writes a metadata document; a file stored without one must
  // have none, so that its metadata reads back as "null".
  Err dropMetadata(mongoc_client_t* client, const bson_value_t& id, const Deadline& d) const {
    CollectionPtr files(mongoc_client_get_collection(client, db_.c_str(), "fs.files"));
    BsonDoc filter = NewBsonDoc(), change = NewBsonDoc(), opts = NewBsonDoc();
    const bool ok = bson_append_value(filter.get(), "_id", -1, &id) &&
                    AppendDocument(change.get(), "$unset", [](bson_t* unset) {
                      // The server ignores the value given to "$unset"; only the field name
                      // counts.
                      return bson_append_utf8(unset, "metadata", -1, "", 0);
                    });
    if (!ok) return Err::New("cannot build the metadata removal");
    if (Err e = d.AddMaxTime(opts.get())) return e;
    bson_error_t error;
    if (!mongoc_collection_update_one(files.get(), filter.get(), change.get(), opts.get(), nullptr, &error))
      return d.Failed(error);
    return {};
  }

  // The whole content of the file a file record describes.
  static Result<std::string> download(mongoc_gridfs_bucket_t* bucket, const bson_t& file, const Deadline& d) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &file, "_id")) return Fail(Err::New("stored file without \"_id\""));
    bson_error_t error;
    // The id is read through `it` here, before the iterator is moved on to "length" below.
    StreamPtr stream(mongoc_gridfs_bucket_open_download_stream(bucket, bson_iter_value(&it), &error));
    if (!stream) return Fail(d.Failed(error));
    std::string content;
    // The recorded length only sizes the buffer in advance, held between 0 and 64 MiB so that an
    // odd value cannot ask for a huge allocation. Longer files still load in full, since the
    // string grows as data is appended.
    if (bson_iter_init_find(&it, &file, "length") && BSON_ITER_HOLDS_NUMBER(&it))
      content.reserve(static_cast<size_t>(std::clamp<int64_t>(bson_iter_as_int64(&it), 0, 64 << 20)));
    std::vector<char> buf(kFileChunk);
    for (;;) {
      if (Err e = d.Check()) return Fail(e);
      // A read may return fewer bytes than the buffer holds, so only `n` bytes are appended. Zero
      // marks the end of the file and a negative count an error, whose details come from the
      // stream.
      const ssize_t n = mongoc_stream_read(stream.get(), buf.data(), buf.size(), 1, 0);
      if (n < 0) {
        mongoc_gridfs_bucket_stream_error(stream.get(), &error);
        return Fail(d.Failed(error));
      }
      if (n == 0) break;
      content.append(buf.data(), static_cast<size_t>(n));
    }
    return content;
  }

  ClientPtr client_;
  std::string db_;
};

class mongoProviderHandle final : public dbProviderHandle {
 public:
  explicit mongoProviderHandle(ClientPtr client) : client_(std::move(client)) {}

  // Checks the name and makes a handle without contacting the server, so a database that does not
  // exist gives no error here.
  Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool) override {
    if (Err e = CheckName("database", name)) return Fail(e);
    return std::make_shared<mongoDBHandle>(client_, std::string(name));
  }

  // The database and collection handles made from this provider hold the same client, so closing
  // it affects them too.
  Err DisConnectDB(bool useTimeout) override {
    return client_->Close(Deadline(client_->clock(), useTimeout, kShortDeadline));
  }

  Err DropDB(std::string_view name, bool useTimeout) override {
    if (Err e = CheckName("database", name)) return e;
    const Deadline d(client_->clock(), useTimeout, kShortDeadline);
    BsonDoc opts = NewBsonDoc();
    if (Err e = d.AddMaxTime(opts.get())) return e;
    auto lease = client_->Acquire(d);
    if (!lease) return lease.error();
    DatabasePtr db(mongoc_client_get_database(lease->get(), std::string(name).c_str()));
    bson_error_t error;
    if (!mongoc_database_drop_with_opts(db.get(), opts.get(), &error)) return d.Failed(error);
    return {};
  }

 private:
  ClientPtr client_;
};

// Runs during static initialisation, which makes "mongodb" selectable by name without a call from
// elsewhere. It takes effect only if this object file is linked into the program. The connection
// itself is made later, when the factory is called.
const bool kRegistered = [] {
  SetProviderFactory("mongodb",
                     [](const DBConf& conf, bool useTimeout) { return initMongo(conf, useTimeout); });
  return true;
}();

}  // namespace

Result<std::shared_ptr<dbProviderHandle>> initMongo(const DBConf& conf, bool useTimeout) {
  return initMongo(conf, useTimeout, Clock::Real());
}

Result<std::shared_ptr<dbProviderHandle>> initMongo(const DBConf& conf, bool useTimeout, const Clock& clock) {
  // The socket timeouts are the same constants that limit the operations above, so changing one of
  // them changes both.
  auto client =
      ConnectMongo(conf, useTimeout, clock,
                   {.socketTimeouts = {kShortDeadline, kLongDeadline}, .pingDeadline = kPingDeadline});
  if (!client) return Fail(client.error());
  return std::shared_ptr<dbProviderHandle>(std::make_shared<mongoProviderHandle>(std::move(*client)));
}

}  // namespace zerra::docdb
