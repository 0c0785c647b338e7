// The MongoDB backend's translation of query, update and record texts, without
// a server. Input parts: the text, then the page, count and sorting of a find.
// A filter holds no "$" name but the operators the translation itself writes,
// and an update names only its own operator with plain field names below it.
#include <bson/bson.h>

#include <set>

#include "fuzz/target.h"
#include "modules/db/docdb/mongo_query.h"

namespace {

bool Operator(std::string_view key) {
  return !key.empty() && key.front() == '$';
}

// Every "$" name in the document, at any depth, is one of `allowed`.
bool OnlyOperators(const bson_t* doc, const std::set<std::string_view>& allowed, int depth = 0) {
  bson_iter_t it;
  if (depth > 200 || !bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (Operator(key) && !allowed.contains(key)) return false;
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      uint32_t len = 0;
      const uint8_t* bytes = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_document(&it, &len, &bytes);
      } else {
        bson_iter_array(&it, &len, &bytes);
      }
      bson_t child;
      if (!bson_init_static(&child, bytes, len) || !OnlyOperators(&child, allowed, depth + 1)) return false;
    }
  }
  return true;
}

// {verb: {field: ...}} with no field name that is an operator.
bool PlainUpdate(const bson_t* doc, std::string_view verb) {
  bson_iter_t it, fields;
  if (!bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it)) != verb || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
    if (!bson_iter_recurse(&it, &fields)) return false;
    while (bson_iter_next(&fields)) {
      if (Operator(bson_iter_key(&fields))) return false;
    }
  }
  return true;
}

}  // namespace

ZERRA_FUZZ_TARGET(mongo_query) {
  using namespace zerra::docdb;
  auto parts = zerra::fuzz::Split(data, 4);
  const std::string_view text = parts[0];
  if (auto f = queryJsonToMongoBson(text); f && *f)
    ZERRA_FUZZ_CHECK(OnlyOperators(f->get(), {"$and", "$in"}));
  if (auto f = queryJsonToMongoBsonWithRegex(text); f && *f)
    ZERRA_FUZZ_CHECK(OnlyOperators(f->get(), {"$and", "$or", "$regex", "$options"}));
  if (auto u = setUpdate(text); u && *u) ZERRA_FUZZ_CHECK(PlainUpdate(u->get(), "$set"));
  for (auto [op, verb] :
       {std::pair{ArrayOp::kAddToSet, "$addToSet"}, {ArrayOp::kPush, "$push"}, {ArrayOp::kPull, "$pull"}}) {
    if (auto u = arrayUpdate(text, op); u && *u) ZERRA_FUZZ_CHECK(PlainUpdate(u->get(), verb));
  }
  if (auto doc = jsonRecordToBson(text); doc && *doc) {
    auto back = bsonToJsonRecord(*doc->get());
    ZERRA_FUZZ_CHECK(back.has_value());
  }
  (void)metadataToBsonM(text);
  if (parts.size() == 4) {
    FieldFilter filter{{std::string(parts[3]), true}};
    (void)buildFindOptions(std::atoll(std::string(parts[1]).c_str()),
                           std::atoll(std::string(parts[2]).c_str()), parts[3], filter);
  }
}
