/*
 * Parses JSON texts and appends their members to fresh BSON documents, and turns stored documents
 * back into text. Filters run from BuildFilter through AppendTerm to AppendScalar, which admits a
 * small set of value types, while updates, records and metadata run through AppendMembers and
 * accept nested values. Failures travel two ways: the append helpers answer with a bool, which
 * becomes a NotBuilt error at the end, and bad input yields an Err with its own text. Nothing is
 * kept between calls, so the functions can be called in any order.
 */
#include "modules/db/docdb/mongo_query.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/printf.h"
#include "modules/db/docdb/record.h"
#include "modules/db/docdb/sorting.h"

namespace zerra::docdb {
namespace {

using Ordered = json::OrderedValue;

// A double holds 2^63 exactly but not INT64_MAX, which would round up to it, so range checks
// compare with "<" against this value.
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

// libbson takes lengths as int. Passing them explicitly lets a string_view that has no terminating
// NUL serve as a key.
int Len(std::string_view s) {
  return static_cast<int>(s.size());
}

Err NotBuilt(std::string_view what) {
  return Errorf("%s does not fit into a BSON document", what);
}

// Plug-ins hand these texts over: no operator may come in as a member name.
template <class J>
Err CheckMembers(std::string_view textKind, const J& obj) {
  // Checking the top level is enough for a query: AppendTerm refuses object values and
  // AppendScalar refuses objects and arrays inside a list, so no deeper member name gets into the
  // filter.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (Err e = detail::CheckMemberName(textKind, it.key())) return e;
  return {};
}

Result<Ordered> ParseQuery(std::string_view text) {
  auto v = ParseTextOrdered(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Errorf("query must be a JSON object, got %s", v->type_name()));
  if (Err e = CheckMembers("query", *v)) return Fail(e);
  return v;
}

Result<json::Value> ParseObjectText(std::string_view textKind, std::string_view text) {
  auto v = ParseText(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Errorf("%s must be a JSON object, got %s", textKind, v->type_name()));
  return v;
}

// Integral numbers as 64-bit integers (when they fit); others rounded to six decimals.
bool AppendQueryNumber(bson_t* doc, std::string_view key, const Ordered& v) {
  const char* k = key.data();
  // This test has to come before is_number_integer, which also holds for unsigned values: reading
  // 9223372036854775808 as int64_t there would wrap to a negative number. Here it goes out as a
  // double instead.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return bson_append_int64(doc, k, Len(key), static_cast<int64_t>(u));
    return bson_append_double(doc, k, Len(key), static_cast<double>(u));
  }
  if (v.is_number_integer()) return bson_append_int64(doc, k, Len(key), v.get<int64_t>());
  const double d = v.get<double>();
  // A whole number written as a fraction counts as an integer, so 3.0 is sent as the 64-bit
  // integer 3. 1e19 lies outside the range, where the cast would be undefined, and stays a double.
  if (d == std::trunc(d)) {
    if (d > -kInt64Limit && d < kInt64Limit)
      return bson_append_int64(doc, k, Len(key), static_cast<int64_t>(d));
    return bson_append_double(doc, k, Len(key), d);
  }
  // Rounding goes through text: 0.12345678 prints as "0.123457" and is read back as 0.123457. A
  // double with a fractional part is below 2^52 in magnitude, so the buffer has ample room.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", d);
  return bson_append_double(doc, k, Len(key), std::strtod(buf, nullptr));
}

enum class Match { kEqual, kRegex };

// One value of a condition: a boolean, a number or a text (a regular expression in regex mode).
Err AppendScalar(bson_t* doc, std::string_view key, const Ordered& v, Match match) {
  bool ok;
  if (v.is_boolean()) {
    ok = bson_append_bool(doc, key.data(), Len(key), v.get<bool>());
  } else if (v.is_number()) {
    ok = AppendQueryNumber(doc, key, v);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (match == Match::kEqual) {
      ok = bson_append_utf8(doc, key.data(), Len(key), s.data(), Len(s));
    } else {
      // The text is used as a pattern and is not anchored: "lamp" also finds "Big Lamp". Booleans
      // and numbers have been handled above, so they are compared for equality in regex mode too.
      ok = AppendDocument(doc, key, [&](bson_t* re) {
        return bson_append_utf8(re, "$regex", -1, s.data(), Len(s)) &&
               bson_append_utf8(re, "$options", -1, "i", 1);
      });
    }
  } else {
    // List elements alone can end up here, such as the null in [1, null] or a nested list.
    // AppendTerm deals with these types itself when they are a member's direct value.
    return Errorf("type %s not supported", v.type_name());
  }
  return ok ? Err{} : NotBuilt("query");
}

// One member of a query as its term(s), appended to `doc`.
Err AppendTerm(bson_t* doc, const std::string& name, const Ordered& v, Match match) {
  if (v.is_null()) return Errorf("field %s is nil", name);
  if (v.is_object()) return Errorf("type %s not supported", v.type_name());
  if (!v.is_array()) return AppendScalar(doc, name, v, match);
  // The callbacks below can answer only with a bool, so they store the first Err here and return
  // true. It takes precedence over `ok`, which would give just the general message.
  Err err;
  bool ok;
  if (match == Match::kEqual) {
    // {"a": [1, 2]} becomes {"a": {"$in": [1, 2]}}.
    auto element = [&](bson_t* list, std::string_view idx, const Ordered& e) {
      if (!err) err = AppendScalar(list, idx, e, match);
      return true;
    };
    ok =
        AppendDocument(doc, name, [&](bson_t* cond) { return detail::AppendArray(cond, "$in", v, element); });
  } else {
    // One alternative per element, each on the same field.
    auto alternative = [&](bson_t* list, std::string_view idx, const Ordered& e) {
      return AppendDocument(list, idx, [&](bson_t* alt) {
        if (!err) err = AppendScalar(alt, name, e, match);
        return true;
      });
    };
    // "$or" sits beside field names, not under one: {"a": ["x", 2]} becomes {"$or": [{"a":
    // {"$regex": "x", "$options": "i"}}, {"a": 2}]}. `doc` must therefore hold no other term, or
    // two list members would both write "$or" into it.
    ok = detail::AppendArray(doc, "$or", v, alternative);
  }
  if (!err && !ok) err = NotBuilt("query");
  return err;
}

Result<BsonDoc> BuildFilter(std::string_view queryJson, Match match) {
  BsonDoc filter = NewBsonDoc();
  if (queryJson.empty() || queryJson == "{}") return filter;
  auto query = ParseQuery(queryJson);
  if (!query) return Fail(query.error());
  // A lone term needs no wrapper: {"a": 1} stays as it is, while {"a": 1, "b": 2} becomes {"$and":
  // [{"a": 1}, {"b": 2}]}, with a separate document for each term.
  if (query->size() == 1) {
    auto it = query->begin();
    if (Err e = AppendTerm(filter.get(), it.key(), it.value(), match)) return Fail(e);
    return filter;
  }
  // Several members (or none, written other than "{}"): all must hold.
  Err err;
  auto term = [&](bson_t* terms, std::string_view idx, const auto& member) {
    return AppendDocument(terms, idx, [&](bson_t* t) {
      if (!err) err = AppendTerm(t, member.key(), member.value(), match);
      return true;
    });
  };
  const bool ok = detail::AppendArray(filter.get(), "$and", query->items(), term);
  if (err) return Fail(err);
  if (!ok) return Fail(NotBuilt("query"));
  return filter;
}

// Members of a JSON object appended to `doc`, each value through `append`.
template <class F>
bool AppendMembers(bson_t* doc, const json::Value& obj, F&& append) {
  // After the first refusal `append` is no longer called, and the result stays false.
  bool ok = true;
  for (const auto& [k, v] : obj.items()) ok = ok && append(doc, k, v);
  return ok;
}

bool AppendValue(bson_t* doc, std::string_view key, const json::Value& v) {
  return detail::AppendJsonBson(doc, key, v);
}

}  // namespace

Result<BsonDoc> queryJsonToMongoBson(std::string_view queryJson) {
  return BuildFilter(queryJson, Match::kEqual);
}

Result<BsonDoc> queryJsonToMongoBsonWithRegex(std::string_view queryJson) {
  return BuildFilter(queryJson, Match::kRegex);
}

// Pages count from zero: page 2 with num 10 gives skip 20 and limit 10. A negative page turns
// paging off; num then still acts as a limit if positive, and otherwise the find is unlimited.
Result<BsonDoc> buildFindOptions(int64_t page, int64_t num, std::string_view sorting,
                                 const FieldFilter& fieldFilter) {
  BsonDoc opts = NewBsonDoc();
  bool ok = true;
  if (!sorting.empty()) {
    auto sort = ParseSorting(sorting);
    if (!sort) return Fail(sort.error());
    if (sort->Fields && !sort->Fields->empty()) {
      ok = AppendDocument(opts.get(), "sort", [&](bson_t* by) {
        // The order of the appended fields matters to the server: the first is the main sort key,
        // later ones break ties. Asc is read at the same index as Fields, so it must be at least
        // as long.
        bool in = true;
        for (size_t i = 0; i < sort->Fields->size(); ++i) {
          const std::string& f = (*sort->Fields)[i];
          in = in && bson_append_int32(by, f.data(), Len(f), (*sort->Asc)[i] ? 1 : -1);
        }
        return in;
      });
    }
  }
  if (page >= 0) {
    if (num <= 0) return Fail(Err::New("do not specify how many records will show in one page"));
    int64_t skip = 0;
    // A product too large for 64 bits is capped at the maximum, since a wrapped value could turn
    // negative or point to an earlier page.
    if (__builtin_mul_overflow(page, num, &skip)) skip = std::numeric_limits<int64_t>::max();
    if (skip > 0) ok = ok && bson_append_int64(opts.get(), "skip", -1, skip);
    ok = ok && bson_append_int64(opts.get(), "limit", -1, num);
  } else if (num > 0) {
    ok = ok && bson_append_int64(opts.get(), "limit", -1, num);
  }
  if (!fieldFilter.empty()) {
    ok = ok && AppendDocument(opts.get(), "projection", [&](bson_t* projection) {
           bool in = true;
           for (const auto& [field, keep] : fieldFilter)
             in = in && bson_append_int32(projection, field.data(), Len(field), keep ? 1 : 0);
           return in;
         });
  }
  if (!ok) return Fail(NotBuilt("find options"));
  return opts;
}

// Each member replaces the stored field as a whole: {"a": {"b": 1}} leaves "a" with "b" as its one
// member. Fields not named keep their values.
Result<BsonDoc> setUpdate(std::string_view newRecord) {
  auto fields = ParseObjectText("update", newRecord);
  if (!fields) return Fail(fields.error());
  if (Err e = CheckMemberNames("update", *fields)) return Fail(e);
  BsonDoc update = NewBsonDoc();
  if (!AppendDocument(update.get(), "$set",
                      [&](bson_t* set) { return AppendMembers(set, *fields, AppendValue); }))
    return Fail(NotBuilt("update"));
  return update;
}

Result<BsonDoc> arrayUpdate(std::string_view newRecord, ArrayOp op) {
  auto fields = ParseObjectText("array update", newRecord);
  if (!fields) return Fail(fields.error());
  if (Err e = CheckMemberNames("array update", *fields)) return Fail(e);
  const char* verb = op == ArrayOp::kAddToSet ? "$addToSet" : op == ArrayOp::kPush ? "$push" : "$pull";
  // Without the modifier a list would count as one value: "$push" would add the list itself as a
  // single element, and "$pull" would look for an element equal to the whole list. {"tags": ["a",
  // "b"]} with kPush becomes {"$push": {"tags": {"$each": ["a", "b"]}}}, whereas {"tags": "a"}
  // gives {"$push": {"tags": "a"}}.
  const char* many = op == ArrayOp::kPull ? "$in" : "$each";
  auto member = [&](bson_t* doc, const std::string& k, const json::Value& v) {
    if (!v.is_array()) return AppendValue(doc, k, v);
    return AppendDocument(doc, k, [&](bson_t* list) { return AppendValue(list, many, v); });
  };
  BsonDoc update = NewBsonDoc();
  const bool ok = AppendDocument(update.get(), verb,
                                 [&](bson_t* members) { return AppendMembers(members, *fields, member); });
  if (!ok) return Fail(NotBuilt("array update"));
  return update;
}

// An "_id" in the text is stored like any other member, although bsonToJsonRecord leaves it out on
// the way back.
Result<BsonDoc> jsonRecordToBson(std::string_view text) {
  auto record = ParseObjectText("record", text);
  if (!record) return Fail(record.error());
  BsonDoc doc = NewBsonDoc();
  if (!AppendMembers(doc.get(), *record, AppendValue)) return Fail(NotBuilt("record"));
  return doc;
}

Result<std::string> bsonToJsonRecord(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Fail(Err::New("corrupt BSON document"));
  json::Value out = json::Value::object();
  while (bson_iter_next(&it)) {
    std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
    // Only the top-level "_id" is dropped; one inside a nested document is part of the data and
    // stays.
    if (key == "_id") continue;
    json::Value v;
    if (Err e = detail::JsonFromBson(it, v)) return Fail(detail::FieldError(key, e));
    out[std::move(key)] = std::move(v);
  }
  // bson_iter_next returns false both at the end and on damaged data. The error offset tells them
  // apart, so a truncated document isn't passed off as a shorter record.
  if (it.err_off) return Fail(Err::New("corrupt BSON document"));
  return json::Marshal(Canonical(out));
}

Result<BsonDoc> metadataToBsonM(std::string_view metadata) {
  auto v = ParseText(metadata);
  if (!v) return Fail(v.error());
  // None differs from empty: "null" gives a BsonDoc without a document, so callers must test it
  // before using get(), while "{}" gives an empty document.
  if (v->is_null()) return BsonDoc();
  if (!v->is_object()) return Fail(Errorf("metadata must be a JSON object, got %s", v->type_name()));
  BsonDoc doc = NewBsonDoc();
  if (!AppendMembers(doc.get(), *v, AppendValue)) return Fail(NotBuilt("metadata"));
  return doc;
}

Result<std::string> metadataText(const bson_t& fileRecord) {
  bson_iter_t it;
  // This mirrors metadataToBsonM: a file stored without metadata reads back as the "null" it was
  // given.
  if (!bson_iter_init_find(&it, &fileRecord, "metadata")) return std::string("null");
  json::Value v;
  if (Err e = detail::JsonFromBson(it, v)) return Fail(detail::FieldError("metadata", e));
  return json::Marshal(Canonical(v));
}

std::string BsonText(const bson_t& doc) {
  size_t n = 0;
  char* text = bson_as_relaxed_extended_json(&doc, &n);
  if (!text) return "<corrupt BSON document>";
  std::string out(text, n);
  // The text belongs to libbson's allocator, so it is copied first and released with bson_free.
  bson_free(text);
  return out;
}

}  // namespace zerra::docdb
