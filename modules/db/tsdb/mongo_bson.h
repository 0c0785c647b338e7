// What the "mongodb" time-series backend sends, built with libbson and nothing
// else: the creation options and indexes of a collection, the document of a point,
// the filter, projection, sort and paging of a query, the expiry commands; and the
// reading of a stored document. Values go in as BSON texts or arrays of texts, so
// no value of a caller can act as an operator. Nothing here talks to a server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "modules/db/docdb/mongo_query.h"
#include "modules/db/tsdb/query.h"
#include "modules/db/tsdb/record.h"

namespace zerra::tsdb::mongots {

using docdb::BsonDoc;

// The names a collection was made or adopted with.
struct Fields {
  std::string time;  // never empty
  std::string meta;  // empty: the collection has no meta field
};

// A tag name or query field that can address a key of the meta document: not empty,
// not starting with "$", without "." or NUL.
Err CheckKey(std::string_view what, std::string_view name);

// {"timeseries": {"timeField", "metaField", "granularity"}, "expireAfterSeconds"}, the
// optional members only when set. Fails without a time field and on a bad expiry text.
Result<BsonDoc> CreateOptions(const MongoTSOptions& opts);

// {"createIndexes": coll, "indexes": [{"key": {...}, "name": ...}, ...]}: one index per
// text, its ";"-separated fields ascending, under the meta field when there is one.
// The name is the one the server would give. No command (an empty doc) for no index.
Result<BsonDoc> IndexesCommand(std::string_view coll, const std::vector<std::string>& indexes,
                               std::string_view metaField);

// The stored form of a point: the time (milliseconds; the zero time takes `now`), the
// tags under the meta field, then the fields.
Result<BsonDoc> PointDocument(const Point& pt, const Fields& f, zerra::Time now);

// The find options: projection, sort, skip and limit.
Result<BsonDoc> FindOptions(const Query& q, const Fields& f);
// The conditions on tags and time.
Result<BsonDoc> Filter(const Query& q, const Fields& f);

// {"collMod": coll, "expireAfterSeconds": seconds (64-bit) | "off"}.
Result<BsonDoc> CollModCommand(std::string_view coll, std::optional<int64_t> seconds);

// One stored document, read back.
struct StoredPoint {
  Time timestamp = 0;  // milliseconds; 0 without a time
  bool hasTime = false;
  zerra::Time time{};
  bool hasMeta = false;
  std::map<std::string, std::string> tags;
  std::vector<std::pair<std::string, json::Value>> fields;  // in document order
};
Result<StoredPoint> ReadDocument(const bson_t& doc, const Fields& f);

// The series key of a tag set: compact JSON, keys ascending, <, > and & escaped.
std::string SeriesKey(const std::map<std::string, std::string>& tags);

// The value as JSON (numbers, texts, flags, documents and arrays; other types as their
// relaxed extended JSON), at most 100 levels deep.
Result<json::Value> ToJson(const bson_iter_t& it);

}  // namespace zerra::tsdb::mongots
