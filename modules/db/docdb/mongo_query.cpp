#include "modules/db/docdb/mongo_query.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/json.h"
#include "common/printf.h"
#include "modules/db/docdb/record.h"
#include "modules/db/docdb/sorting.h"

namespace zerra::docdb {
namespace {

using Ordered = json::OrderedValue;

constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

int Len(std::string_view s) {
  return static_cast<int>(s.size());
}

Err NotBuilt(std::string_view what) {
  return Errorf("%s does not fit into a BSON document", what);
}

// Plug-ins hand these texts over: no operator may come in as a member name.
Err CheckMemberName(std::string_view textKind, std::string_view name) {
  if (name.starts_with('$'))
    return Errorf("%s member %q refused: names starting with \"$\" are reserved for operators", textKind, name);
  if (name.find('\0') != std::string_view::npos)
    return Errorf("%s member %q refused: names must not hold a NUL byte", textKind, name);
  return {};
}

template <class J>
Err CheckMembers(std::string_view textKind, const J& obj) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (Err e = CheckMemberName(textKind, it.key())) return e;
  return {};
}

Result<Ordered> ParseQuery(std::string_view text) {
  auto v = json::ParseOrdered(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Errorf("query must be a JSON object, got %s", v->type_name()));
  if (Err e = CheckMembers("query", *v)) return Fail(e);
  return v;
}

Result<json::Value> ParseObjectText(std::string_view textKind, std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Errorf("%s must be a JSON object, got %s", textKind, v->type_name()));
  return v;
}

// Integral numbers as 64-bit integers (when they fit); others rounded to six decimals.
bool AppendQueryNumber(bson_t* doc, std::string_view key, const Ordered& v) {
  const char* k = key.data();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return bson_append_int64(doc, k, Len(key), static_cast<int64_t>(u));
    return bson_append_double(doc, k, Len(key), static_cast<double>(u));
  }
  if (v.is_number_integer()) return bson_append_int64(doc, k, Len(key), v.get<int64_t>());
  const double d = v.get<double>();
  if (d == std::trunc(d)) {
    if (d > -kInt64Limit && d < kInt64Limit) return bson_append_int64(doc, k, Len(key), static_cast<int64_t>(d));
    return bson_append_double(doc, k, Len(key), d);
  }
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
      bson_t re;
      ok = bson_append_document_begin(doc, key.data(), Len(key), &re);
      ok = ok && bson_append_utf8(&re, "$regex", -1, s.data(), Len(s));
      ok = ok && bson_append_utf8(&re, "$options", -1, "i", 1);
      ok = bson_append_document_end(doc, &re) && ok;
    }
  } else {
    return Errorf("type %s not supported", v.type_name());
  }
  return ok ? Err{} : NotBuilt("query");
}

// One member of a query as its term(s), appended to `doc`.
Err AppendTerm(bson_t* doc, const std::string& name, const Ordered& v, Match match) {
  if (v.is_null()) return Errorf("field %s is nil", name);
  if (v.is_object()) return Errorf("type %s not supported", v.type_name());
  if (!v.is_array()) return AppendScalar(doc, name, v, match);
  Err err;
  if (match == Match::kEqual) {
    bson_t cond;
    bool ok = bson_append_document_begin(doc, name.data(), Len(name), &cond);
    ok = ok && detail::AppendArray(&cond, "$in", v, [&](bson_t* list, std::string_view idx, const Ordered& e) {
      if (!err) err = AppendScalar(list, idx, e, match);
      return true;
    });
    ok = bson_append_document_end(doc, &cond) && ok;
    if (!err && !ok) err = NotBuilt("query");
    return err;
  }
  // Regex mode: one alternative per element, each on the same field.
  bool ok = detail::AppendArray(doc, "$or", v, [&](bson_t* list, std::string_view idx, const Ordered& e) {
    bson_t alt;
    bool in = bson_append_document_begin(list, idx.data(), Len(idx), &alt);
    if (!err) err = AppendScalar(&alt, name, e, match);
    return bson_append_document_end(list, &alt) && in;
  });
  if (!err && !ok) err = NotBuilt("query");
  return err;
}

Result<BsonDoc> BuildFilter(std::string_view queryJson, Match match) {
  BsonDoc filter = NewBsonDoc();
  if (queryJson.empty() || queryJson == "{}") return filter;
  auto query = ParseQuery(queryJson);
  if (!query) return Fail(query.error());
  if (query->size() == 1) {
    auto it = query->begin();
    if (Err e = AppendTerm(filter.get(), it.key(), it.value(), match)) return Fail(e);
    return filter;
  }
  // Several members (or none, written other than "{}"): all must hold.
  Err err;
  bson_t terms;
  bool ok = bson_append_array_begin(filter.get(), "$and", -1, &terms);
  uint32_t i = 0;
  for (auto it = query->begin(); it != query->end() && !err; ++it) {
    char buf[16];
    const char* idx;
    const size_t n = bson_uint32_to_string(i++, &idx, buf, sizeof buf);
    bson_t term;
    ok = ok && bson_append_document_begin(&terms, idx, static_cast<int>(n), &term);
    err = AppendTerm(&term, it.key(), it.value(), match);
    ok = bson_append_document_end(&terms, &term) && ok;
  }
  ok = bson_append_array_end(filter.get(), &terms) && ok;
  if (err) return Fail(err);
  if (!ok) return Fail(NotBuilt("query"));
  return filter;
}

// Members of a JSON object appended to `doc`, each value through `append`.
template <class F>
bool AppendMembers(bson_t* doc, const json::Value& obj, F&& append) {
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

Result<BsonDoc> buildFindOptions(int64_t page, int64_t num, std::string_view sorting,
                                 const FieldFilter& fieldFilter) {
  BsonDoc opts = NewBsonDoc();
  bool ok = true;
  if (!sorting.empty()) {
    auto sort = ParseSorting(sorting);
    if (!sort) return Fail(sort.error());
    if (sort->Fields && !sort->Fields->empty()) {
      bson_t by;
      ok = bson_append_document_begin(opts.get(), "sort", -1, &by);
      for (size_t i = 0; i < sort->Fields->size(); ++i) {
        const std::string& f = (*sort->Fields)[i];
        ok = ok && bson_append_int32(&by, f.data(), Len(f), (*sort->Asc)[i] ? 1 : -1);
      }
      ok = bson_append_document_end(opts.get(), &by) && ok;
    }
  }
  if (page >= 0) {
    if (num <= 0) return Fail(Err::New("do not specify how many records will show in one page"));
    int64_t skip = 0;
    if (__builtin_mul_overflow(page, num, &skip)) skip = std::numeric_limits<int64_t>::max();
    if (skip > 0) ok = ok && bson_append_int64(opts.get(), "skip", -1, skip);
    ok = ok && bson_append_int64(opts.get(), "limit", -1, num);
  } else if (num > 0) {
    ok = ok && bson_append_int64(opts.get(), "limit", -1, num);
  }
  if (!fieldFilter.empty()) {
    bson_t projection;
    ok = ok && bson_append_document_begin(opts.get(), "projection", -1, &projection);
    for (const auto& [field, keep] : fieldFilter)
      ok = ok && bson_append_int32(&projection, field.data(), Len(field), keep ? 1 : 0);
    ok = bson_append_document_end(opts.get(), &projection) && ok;
  }
  if (!ok) return Fail(NotBuilt("find options"));
  return opts;
}

Result<BsonDoc> setUpdate(std::string_view newRecord) {
  auto fields = ParseObjectText("update", newRecord);
  if (!fields) return Fail(fields.error());
  if (Err e = CheckMembers("update", *fields)) return Fail(e);
  BsonDoc update = NewBsonDoc();
  bson_t set;
  bool ok = bson_append_document_begin(update.get(), "$set", -1, &set);
  ok = ok && AppendMembers(&set, *fields, AppendValue);
  ok = bson_append_document_end(update.get(), &set) && ok;
  if (!ok) return Fail(NotBuilt("update"));
  return update;
}

Result<BsonDoc> arrayUpdate(std::string_view newRecord, ArrayOp op) {
  auto fields = ParseObjectText("array update", newRecord);
  if (!fields) return Fail(fields.error());
  if (Err e = CheckMembers("array update", *fields)) return Fail(e);
  const char* verb = op == ArrayOp::kAddToSet ? "$addToSet" : op == ArrayOp::kPush ? "$push" : "$pull";
  const char* many = op == ArrayOp::kPull ? "$in" : "$each";
  BsonDoc update = NewBsonDoc();
  bson_t members;
  bool ok = bson_append_document_begin(update.get(), verb, -1, &members);
  ok = ok && AppendMembers(&members, *fields, [&](bson_t* doc, const std::string& k, const json::Value& v) {
    if (!v.is_array()) return AppendValue(doc, k, v);
    bson_t list;
    bool in = bson_append_document_begin(doc, k.data(), Len(k), &list);
    in = in && AppendValue(&list, many, v);
    return bson_append_document_end(doc, &list) && in;
  });
  ok = bson_append_document_end(update.get(), &members) && ok;
  if (!ok) return Fail(NotBuilt("array update"));
  return update;
}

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
    if (key == "_id") continue;
    json::Value v;
    if (Err e = detail::JsonFromBson(it, v)) return Fail(detail::FieldError(key, e));
    out[std::move(key)] = std::move(v);
  }
  if (it.err_off) return Fail(Err::New("corrupt BSON document"));
  return json::Marshal(Canonical(out));
}

Result<BsonDoc> metadataToBsonM(std::string_view metadata) {
  auto v = json::Parse(metadata);
  if (!v) return Fail(v.error());
  if (v->is_null()) return BsonDoc();
  if (!v->is_object()) return Fail(Errorf("metadata must be a JSON object, got %s", v->type_name()));
  BsonDoc doc = NewBsonDoc();
  if (!AppendMembers(doc.get(), *v, AppendValue)) return Fail(NotBuilt("metadata"));
  return doc;
}

Result<std::string> metadataText(const bson_t& fileRecord) {
  bson_iter_t it;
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
  bson_free(text);
  return out;
}

}  // namespace zerra::docdb
