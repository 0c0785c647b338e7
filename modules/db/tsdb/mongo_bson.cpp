/*
 * Builds the BSON documents that a MongoDB time series store needs (collection options, indexes,
 * points, filters, find options, expiry changes) and turns stored documents back into points.
 * Point fields go in through AppendJson and come out through ToJson, two recursive walks with the
 * same depth limit. Fields carries the names of the time and meta keys; tags live as a subdocument
 * under the meta key, so filters and indexes address them as "meta.tag". The libbson appends
 * report failure as a bool, which the builders collect and turn into one error at the end.
 */
#include "modules/db/tsdb/mongo_bson.h"

#include <algorithm>
#include <limits>

#include "base/printf.h"

namespace zerra::tsdb::mongots {
namespace {

// Bounds the recursion, and with it the stack, in both directions. A top-level value counts as
// level 1, so a value at level 101 is refused.
constexpr int kMaxDepth = 100;

// The lengths are passed explicitly because a string_view need not end in a NUL byte.
bool AppendUtf8(bson_t* doc, std::string_view key, std::string_view value) {
  return bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), value.data(),
                          static_cast<int>(value.size()));
}

bool AppendInt32(bson_t* doc, std::string_view key, int32_t v) {
  return bson_append_int32(doc, key.data(), static_cast<int>(key.size()), v);
}

Err TooLarge(std::string_view what) {
  return Errorf("%s does not fit into a BSON document", what);
}

template <class F>
bool AppendArray(bson_t* doc, std::string_view key, F&& fill) {
  bson_t child;
  if (!bson_append_array_begin(doc, key.data(), static_cast<int>(key.size()), &child)) return false;
  const bool ok = fill(&child);
  // The end call stands first so that it runs even when fill failed: while the child is open it
  // writes into the parent's buffer, and the parent must not be used until the child is closed.
  return bson_append_array_end(doc, &child) && ok;
}

Err AppendJson(bson_t* doc, std::string_view key, const json::Value& v, int depth);

Err AppendJsonChildren(bson_t* child, const json::Value& v, int depth) {
  if (v.is_object()) {
    for (const auto& [k, item] : v.items())
      if (Err e = AppendJson(child, k, item, depth + 1)) return e;
    return {};
  }
  // BSON stores an array as a document whose keys are the decimal positions "0", "1", "2" and so
  // on.
  size_t i = 0;
  for (const auto& item : v) {
    const std::string idx = std::to_string(i++);
    if (Err e = AppendJson(child, idx, item, depth + 1)) return e;
  }
  return {};
}

// Appends one value under the key and returns an error that names the key if libbson refuses it.
// Containers go through AppendJsonChildren, which calls back here one level deeper.
Err AppendJson(bson_t* doc, std::string_view key, const json::Value& v, int depth) {
  if (depth > kMaxDepth) return Errorf("field value nests deeper than %d levels", kMaxDepth);
  const char* k = key.data();
  const int n = static_cast<int>(key.size());
  bool ok = true;
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      ok = bson_append_null(doc, k, n);
      break;
    case json::Value::value_t::boolean:
      ok = bson_append_bool(doc, k, n, v.get<bool>());
      break;
    case json::Value::value_t::number_integer:
      ok = bson_append_int64(doc, k, n, v.get<int64_t>());
      break;
    // BSON has no unsigned 64-bit integer. Values up to 2^63-1 stay exact as int64; larger ones
    // become doubles and may be rounded, for example 2^64-1 is stored as 2^64.
    case json::Value::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      ok = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? bson_append_int64(doc, k, n, static_cast<int64_t>(u))
               : bson_append_double(doc, k, n, static_cast<double>(u));
      break;
    }
    case json::Value::value_t::number_float:
      ok = bson_append_double(doc, k, n, v.get<double>());
      break;
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      ok = bson_append_utf8(doc, k, n, s.data(), static_cast<int>(s.size()));
      break;
    }
    case json::Value::value_t::binary: {
      const auto& b = v.get_binary();
      ok = bson_append_binary(doc, k, n, BSON_SUBTYPE_BINARY, b.data(), static_cast<uint32_t>(b.size()));
      break;
    }
    case json::Value::value_t::object:
    case json::Value::value_t::array: {
      bson_t child;
      const bool obj = v.is_object();
      if (!(obj ? bson_append_document_begin(doc, k, n, &child) : bson_append_array_begin(doc, k, n, &child)))
        return Errorf("field %q cannot be stored", key);
      // The error is held back until the child has been closed, so the parent is never left with
      // an open child. It is returned before ok is looked at because it tells more about the
      // cause.
      Err e = AppendJsonChildren(&child, v, depth);
      ok = (obj ? bson_append_document_end(doc, &child) : bson_append_array_end(doc, &child));
      if (e) return e;
      break;
    }
  }
  if (!ok) return Errorf("field %q cannot be stored", key);
  return {};
}

Result<json::Value> ToJsonAt(const bson_iter_t& src, int depth);

// Reads the document or array under the iterator. The walk uses copies, so the caller's iterator
// keeps its position. Array elements are taken in stored order and their keys are ignored; in an
// object, a repeated key keeps its last value.
Result<json::Value> ChildrenToJson(const bson_iter_t& src, bool array, int depth) {
  bson_iter_t it = src, child;
  if (!bson_iter_recurse(&it, &child)) return Fail(Err::New("corrupt BSON document"));
  json::Value out = array ? json::Value::array() : json::Value::object();
  while (bson_iter_next(&child)) {
    auto v = ToJsonAt(child, depth + 1);
    if (!v) return v;
    if (array)
      out.push_back(std::move(*v));
    else
      out[bson_iter_key(&child)] = std::move(*v);
  }
  return out;
}

// Converts the value under the iterator. The conversion is not a full inverse of AppendJson: a
// binary value, for one, comes back as extended JSON and not as binary.
Result<json::Value> ToJsonAt(const bson_iter_t& src, int depth) {
  if (depth > kMaxDepth) return Fail(Errorf("stored value nests deeper than %d levels", kMaxDepth));
  bson_iter_t it = src;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      return json::Value(bson_iter_double(&it));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      // Building the string with its length keeps NUL bytes that are part of the text.
      return json::Value(std::string(s, len));
    }
    case BSON_TYPE_DOCUMENT:
      return ChildrenToJson(it, false, depth);
    case BSON_TYPE_ARRAY:
      return ChildrenToJson(it, true, depth);
    case BSON_TYPE_BOOL:
      return json::Value(bson_iter_bool(&it));
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return json::Value(nullptr);
    case BSON_TYPE_INT32:
      // Widened so that both BSON integer widths give the same JSON integer type.
      return json::Value(static_cast<int64_t>(bson_iter_int32(&it)));
    case BSON_TYPE_INT64:
      return json::Value(bson_iter_int64(&it));
    case BSON_TYPE_DATE_TIME:
      // A date becomes a plain integer, the milliseconds since the Unix epoch.
      return json::Value(bson_iter_date_time(&it));
    default: {
      // Anything else in its relaxed extended JSON form, as the value of a one-key document.
      bson_t wrap = BSON_INITIALIZER;
      // libbson prints whole documents, hence the wrapper, whose one value is taken out again
      // after parsing. An ObjectId, for example, comes back as an object with the key "$oid".
      bson_append_value(&wrap, "v", 1, bson_iter_value(&it));
      size_t len = 0;
      char* text = bson_as_relaxed_extended_json(&wrap, &len);
      bson_destroy(&wrap);
      if (!text) return Fail(Err::New("stored value cannot be read"));
      auto parsed = json::Parse(std::string_view(text, len));
      // The text belongs to libbson's allocator and has to go back through bson_free. Releasing it
      // before the parse result is checked covers the failing path too.
      bson_free(text);
      if (!parsed) return Fail(parsed.error());
      return (*parsed)["v"];
    }
  }
}

// Adds the time range to the filter as one subdocument under the time key, with "$gte", "$lte" or
// both, so both ends are inclusive. A step is refused, and a lazy range adds no condition at all.
// The bounds go through UnixMilli just as PointDocument does with timestamps, so both sides
// compare at the same resolution.
Err TimeCondition(bson_t* filter, const Query& q, const Fields& f) {
  const QueryType bits = q.timeRange.bitmap;
  if (bits & kStepSet) return Err::New("mongo ts do not support set step option in query");
  if (bits == QueryLazy) return {};
  bson_t cond;
  if (!bson_append_document_begin(filter, f.time.data(), static_cast<int>(f.time.size()), &cond))
    return TooLarge("query");
  bool ok = true;
  if (bits & QueryFromStart) ok = ok && BSON_APPEND_DATE_TIME(&cond, "$gte", q.timeRange.start.UnixMilli());
  if (bits & QueryToEnd) ok = ok && BSON_APPEND_DATE_TIME(&cond, "$lte", q.timeRange.stop.UnixMilli());
  // Closed before ok is consulted, as in AppendArray, so a failed bound does not leave the
  // subdocument open.
  ok = bson_append_document_end(filter, &cond) && ok;
  return ok ? Err{} : TooLarge("query");
}

}  // namespace

// Guards names that become part of a key or path. MongoDB reads a leading "$" as an operator and
// "." as a step into a subdocument, so a tag "a.b" would be looked up as "b" inside "a". A NUL
// byte ends a BSON key.
Err CheckKey(std::string_view what, std::string_view name) {
  if (name.empty()) return Errorf("%s name must not be empty", what);
  if (name.front() == '$') return Errorf("%s name %q must not start with \"$\"", what, name);
  if (name.find('.') != std::string_view::npos) return Errorf("%s name %q must not hold \".\"", what, name);
  if (name.find('\0') != std::string_view::npos)
    return Errorf("%s name %q must not hold a NUL byte", what, name);
  return {};
}

Result<BsonDoc> CreateOptions(const MongoTSOptions& o) {
  if (o.TimeField.empty()) return Fail(Err::New("in mongodb ts, timeField is mandatory"));
  // Empty means that no expiry was asked for, and the key is then left out; an expiry of 0 seconds
  // would still be written. The text is parsed before the document is built, so a bad duration
  // returns early.
  std::optional<int64_t> expiry;
  if (!o.Expired.empty()) {
    auto secs = timeStringToSeconds(o.Expired);
    if (!secs) return Fail(secs.error());
    expiry = *secs;
  }
  BsonDoc doc = docdb::NewBsonDoc();
  bool ok = docdb::AppendDocument(doc.get(), "timeseries", [&](bson_t* ts) {
    bool in = AppendUtf8(ts, "timeField", o.TimeField);
    if (!o.MetaField.empty()) in = in && AppendUtf8(ts, "metaField", o.MetaField);
    if (!o.Granularity.empty()) in = in && AppendUtf8(ts, "granularity", o.Granularity);
    return in;
  });
  // The expiry belongs beside the "timeseries" subdocument, not inside it.
  if (expiry) ok = ok && BSON_APPEND_INT64(doc.get(), "expireAfterSeconds", *expiry);
  if (!ok) return Fail(TooLarge("collection options"));
  return doc;
}

// Builds one createIndexes command for the whole list. An entry describes one index and may name
// several keys parted by ";". With the meta field "tags", the entry "host;region" gives the
// ascending keys "tags.host" and "tags.region" and the name "tags.host_1_tags.region_1".
Result<BsonDoc> IndexesCommand(std::string_view coll, const std::vector<std::string>& indexes,
                               std::string_view metaField) {
  BsonDoc cmd = docdb::NewBsonDoc();
  // An empty list gives an empty document, not a command, so a caller has to check for it before
  // running the result.
  if (indexes.empty()) return cmd;
  bool ok = AppendUtf8(cmd.get(), "createIndexes", coll);
  ok = ok && AppendArray(cmd.get(), "indexes", [&](bson_t* list) {
         bool in = true;
         for (size_t i = 0; i < indexes.size() && in; ++i) {
           in = docdb::AppendDocument(list, std::to_string(i), [&](bson_t* spec) {
             std::string name;
             const bool keys = docdb::AppendDocument(spec, "key", [&](bson_t* key) {
               bool k = true;
               std::string_view text = indexes[i];
               while (k) {
                 const size_t semi = text.find(';');
                 // Without a semicolon, semi is npos and substr takes the rest of the text, so the
                 // last or sole piece needs no special case.
                 const std::string_view piece = text.substr(0, semi);
                 const std::string field = metaField.empty()
                                               ? std::string(piece)
                                               : std::string(metaField) + "." + std::string(piece);
                 k = AppendInt32(key, field, 1);
                 name += (name.empty() ? "" : "_") + field + "_1";
                 if (semi == std::string_view::npos) break;
                 text.remove_prefix(semi + 1);
               }
               return k;
             });
             // The server requires a name for an index. It is put together while the keys are
             // appended, so this line has to come after the "key" document.
             return keys && AppendUtf8(spec, "name", name);
           });
         }
         return in;
       });
  if (!ok) return Fail(TooLarge("index keys"));
  return cmd;
}

// Builds the document for one point: time, then meta, then the remaining fields. Tags without a
// meta field are an error because there would be no place to store them.
Result<BsonDoc> PointDocument(const Point& pt, const Fields& f, zerra::Time now) {
  if (f.meta.empty() && !pt.Tags.empty())
    return Fail(Err::New("without specified metaField name, can not insert data with tags"));
  for (const auto& [name, value] : pt.Tags)
    if (Err e = CheckKey("tag", name)) return Fail(e);
  // A point without a time gets the caller's now.
  const zerra::Time t = pt.Timestamp.IsZero() ? now : pt.Timestamp;
  BsonDoc doc = docdb::NewBsonDoc();
  // The time and meta keys come first; a field of the same name takes its place.
  auto field = [&](const std::string& name) -> const json::Value* {
    auto it = pt.Fields.find(name);
    return it == pt.Fields.end() ? nullptr : &it->second;
  };
  if (const json::Value* v = field(f.time)) {
    if (Err e = AppendJson(doc.get(), f.time, *v, 1)) return Fail(e);
  } else if (!bson_append_date_time(doc.get(), f.time.data(), static_cast<int>(f.time.size()),
                                    t.UnixMilli())) {
    return Fail(TooLarge("point"));
  }
  // When both names are equal the key has already been written above, and a second copy would put
  // a duplicate key into the document.
  if (!f.meta.empty() && f.meta != f.time) {
    if (const json::Value* v = field(f.meta)) {
      if (Err e = AppendJson(doc.get(), f.meta, *v, 1)) return Fail(e);
    } else if (!docdb::AppendDocument(doc.get(), f.meta, [&](bson_t* meta) {
                 // A point without tags still gets an empty meta subdocument.
                 bool in = true;
                 for (const auto& [name, value] : pt.Tags) in = in && AppendUtf8(meta, name, value);
                 return in;
               })) {
      return Fail(TooLarge("point"));
    }
  }
  for (const auto& [name, value] : pt.Fields) {
    // These fields were written above in place of the time or the tags. The check for an empty
    // meta name keeps a field with an empty name from being skipped when no meta field is set.
    if (name == f.time || (!f.meta.empty() && name == f.meta)) continue;
    if (Err e = AppendJson(doc.get(), name, value, 1)) return Fail(e);
  }
  // The chosen time is handed back through the point, and only on success: after an error the
  // timestamp is still zero.
  if (pt.Timestamp.IsZero()) pt.Timestamp = t;
  return doc;
}

// Builds the projection, sort and paging options. For the field "temp", meta "tags" and time "ts",
// the projection is temp, tags and ts set to 1 and _id set to 0; with no field named, it merely
// drops _id.
Result<BsonDoc> FindOptions(const Query& q, const Fields& f) {
  if (!q.field.empty())
    if (Err e = CheckKey("field", q.field)) return Fail(e);
  BsonDoc opts = docdb::NewBsonDoc();
  bool ok = docdb::AppendDocument(opts.get(), "projection", [&](bson_t* p) {
    bool in = true;
    if (!q.field.empty()) {
      in = AppendInt32(p, q.field, 1);
      if (!f.meta.empty()) in = in && AppendInt32(p, f.meta, 1);
      in = in && AppendInt32(p, f.time, 1);
    }
    // MongoDB returns _id unless it is switched off by name, even when other keys are picked.
    return in && AppendInt32(p, "_id", 0);
  });
  if (q.desc)
    ok = ok &&
         docdb::AppendDocument(opts.get(), "sort", [&](bson_t* s) { return AppendInt32(s, f.time, -1); });
  // A negative page means no paging. With paging, a limit of 0 is an error because a page would
  // have no size; without it, 0 leaves the limit out.
  if (q.page >= 0) {
    if (q.limit == 0) return Fail(Err::New("do not specify how many data points will show in one page"));
    auto skip = PageOffset(q);
    if (!skip) return Fail(skip.error());
    ok = ok && BSON_APPEND_INT64(opts.get(), "skip", *skip);
  }
  if (q.limit > 0) ok = ok && BSON_APPEND_INT64(opts.get(), "limit", static_cast<int64_t>(q.limit));
  if (!ok) return Fail(TooLarge("query options"));
  return opts;
}

Result<BsonDoc> Filter(const Query& q, const Fields& f) {
  // The last condition of a tag name given twice is the one that holds.
  std::vector<size_t> order;
  for (size_t i = 0; i < q.tagNames.size(); ++i) {
    if (Err e = CheckKey("tag", q.tagNames[i])) return Fail(e);
    bool replaced = false;
    // Order holds indexes into tagNames. A repeated name overwrites the earlier index in place, so
    // the key appears once in the filter: the names a, b, a give 2, 1.
    for (size_t& j : order)
      if (q.tagNames[j] == q.tagNames[i]) j = i, replaced = true;
    if (!replaced) order.push_back(i);
  }
  BsonDoc filter = docdb::NewBsonDoc();
  for (size_t i : order) {
    // A name without a matching value gets null, which the last branch refuses.
    const json::Value& v = i < q.tagValues.size() ? q.tagValues[i] : json::Value();
    const std::string key = f.meta + "." + q.tagNames[i];
    bool ok;
    // A text is matched for equality and a list of texts with "$in". An empty list passes the
    // all_of test and gives an empty "$in", which matches no document.
    if (v.is_string()) {
      ok = AppendUtf8(filter.get(), key, v.get_ref<const std::string&>());
    } else if (v.is_array() &&
               std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); })) {
      ok = docdb::AppendDocument(filter.get(), key, [&](bson_t* cond) {
        return AppendArray(cond, "$in", [&](bson_t* list) {
          bool in = true;
          size_t n = 0;
          for (const auto& e : v)
            in = in && AppendUtf8(list, std::to_string(n++), e.get_ref<const std::string&>());
          return in;
        });
      });
    } else {
      return Fail(Errorf("unsupported tag type '%s', tags only support 'string' and '[]string' type",
                         v.is_array() ? "[]interface {}" : v.type_name()));
    }
    if (!ok) return Fail(TooLarge("query"));
  }
  if (Err e = TimeCondition(filter.get(), q, f)) return Fail(e);
  return filter;
}

// Changes the expiry of an existing collection. No value writes the word "off", which stops
// expiry, so it is not the same as 0 seconds.
Result<BsonDoc> CollModCommand(std::string_view coll, std::optional<int64_t> seconds) {
  BsonDoc cmd = docdb::NewBsonDoc();
  bool ok = AppendUtf8(cmd.get(), "collMod", coll);
  ok = ok && (seconds ? BSON_APPEND_INT64(cmd.get(), "expireAfterSeconds", *seconds)
                      : BSON_APPEND_UTF8(cmd.get(), "expireAfterSeconds", "off"));
  if (!ok) return Fail(TooLarge("collMod command"));
  return cmd;
}

// Splits a stored document into time, tags and fields by key name. The time must be a date and the
// tags must be texts, or the read fails; any other key becomes a field, in stored order. hasTime
// and hasMeta tell a missing key from a zero time or an empty set of tags.
Result<StoredPoint> ReadDocument(const bson_t& doc, const Fields& f) {
  StoredPoint out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Fail(Err::New("corrupt BSON document"));
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == f.time) {
      if (!BSON_ITER_HOLDS_DATE_TIME(&it))
        return Fail(Errorf("stored time field %q is not a date-time", key));
      out.timestamp = bson_iter_date_time(&it);
      // Milliseconds to nanoseconds: 1710493620000 becomes 1710493620000000000.
      out.time = zerra::Time::FromUnixNano(out.timestamp * 1000000);
      out.hasTime = true;
    } else if (key == f.meta) {
      bson_iter_t tags;
      if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &tags))
        return Fail(Errorf("stored meta field %q is not a document", key));
      while (bson_iter_next(&tags)) {
        if (!BSON_ITER_HOLDS_UTF8(&tags))
          return Fail(Errorf("stored meta field %q holds a tag that is not a text", key));
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&tags, &len);
        out.tags[std::string(bson_iter_key(&tags), bson_iter_key_len(&tags))] = std::string(s, len);
      }
      out.hasMeta = true;
    } else {
      auto v = ToJson(it);
      if (!v) return Fail(v.error());
      out.fields.emplace_back(std::string(key), std::move(*v));
    }
  }
  return out;
}

// The map yields its tags sorted and OrderedValue keeps that order, so equal tag sets give the
// same text and can be compared or grouped by it.
std::string SeriesKey(const std::map<std::string, std::string>& tags) {
  json::OrderedValue v = json::OrderedValue::object();
  for (const auto& [k, val] : tags) v[k] = val;
  return json::Marshal(v);
}

// Starts at level 1, as PointDocument does when writing, so nesting that was accepted on the way
// in is accepted on the way out.
Result<json::Value> ToJson(const bson_iter_t& it) {
  return ToJsonAt(it, 1);
}

}  // namespace zerra::tsdb::mongots
