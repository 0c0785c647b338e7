#include "modules/db/docdb/mongo_query.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "modules/db/docdb/sorting.h"

namespace zerra::docdb {
namespace {

// A document as compact JSON in its own member order; 64-bit integers print as
// integers, doubles with a fraction or ".0", so the number types show.
nlohmann::ordered_json Value(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const bool array = BSON_ITER_HOLDS_ARRAY(&it);
      nlohmann::ordered_json out = array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
      bson_iter_t child;
      bson_iter_recurse(&it, &child);
      while (bson_iter_next(&child)) {
        if (array) {
          out.push_back(Value(child));
        } else {
          out[bson_iter_key(&child)] = Value(child);
        }
      }
      return out;
    }
    case BSON_TYPE_UTF8:
      return bson_iter_utf8(&it, nullptr);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it);
    case BSON_TYPE_INT32:
      return "int32:" + std::to_string(bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it);
    default:
      return "other";
  }
}

std::string Text(const bson_t* doc) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) out[bson_iter_key(&it)] = Value(it);
  return out.dump();
}

// Either the document's text or the error's.
std::string Outcome(const Result<BsonDoc>& got) {
  if (!got) return "error: " + got.error().Message();
  return *got ? Text(got->get()) : "none";
}

struct Case {
  std::string in, want;
};

TEST(MongoQuery, EqualityFilters) {
  const Case cases[] = {
      {"", "{}"},
      {"{}", "{}"},
      {R"({"a":true})", R"({"a":true})"},
      {R"({"a":2})", R"({"a":2})"},
      {R"({"a":2.0})", R"({"a":2})"},
      {R"({"a":-3e2})", R"({"a":-300})"},
      {R"({"a":2.5})", R"({"a":2.5})"},
      {R"({"a":0.1234567})", R"({"a":0.123457})"},
      {R"({"a":1152921504606846977})", R"({"a":1152921504606846977})"},
      {R"({"a":18446744073709551615})", R"({"a":1.8446744073709552e+19})"},
      {R"({"a":"x"})", R"({"a":"x"})"},
      {R"({"a.b":"x"})", R"({"a.b":"x"})"},
      {R"({"a":[1,"x",true,2.5]})", R"({"a":{"$in":[1,"x",true,2.5]}})"},
      {R"({"a":[]})", R"({"a":{"$in":[]}})"},
      {R"({"b":1,"a":"x","c":false})", R"({"$and":[{"b":1},{"a":"x"},{"c":false}]})"},
      {"{ }", R"({"$and":[]})"},
      {R"({"a":null})", "error: field a is nil"},
      {R"({"a":{"b":1}})", "error: type object not supported"},
      {R"({"a":[1,{"b":1}]})", "error: type object not supported"},
      {R"({"a":[[1]]})", "error: type array not supported"},
      {R"({"a":[null]})", "error: type null not supported"},
      {R"({"b":1,"a":null})", "error: field a is nil"},
      {"[1]", "error: query must be a JSON object, got array"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(queryJsonToMongoBson(c.in)), c.want) << c.in;
  EXPECT_FALSE(queryJsonToMongoBson(R"({"a":)")) << "broken JSON";
}

TEST(MongoQuery, RegexFilters) {
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"name":"ab"})", R"({"name":{"$regex":"ab","$options":"i"}})"},
      {R"({"name":["^a",3,true]})",
       R"({"$or":[{"name":{"$regex":"^a","$options":"i"}},{"name":3},{"name":true}]})"},
      {R"({"name":[]})", R"({"$or":[]})"},
      {R"({"n":2.0,"name":"x"})", R"({"$and":[{"n":2},{"name":{"$regex":"x","$options":"i"}}]})"},
      {R"({"n":0.1234567})", R"({"n":0.123457})"},
      {R"({"a":null})", "error: field a is nil"},
      {R"({"a":{}})", "error: type object not supported"},
      {R"({"a":["x",[1]]})", "error: type array not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(queryJsonToMongoBsonWithRegex(c.in)), c.want) << c.in;
}

// Plug-ins hand these texts over: operators must not come in as member names.
TEST(MongoQuery, OperatorNamesAndNulBytesAreRefused) {
  using Build = Result<BsonDoc> (*)(std::string_view);
  const std::pair<std::string, Build> texts[] = {
      {R"j({"$where":"sleep(100)"})j", queryJsonToMongoBson},
      {R"({"a":1,"$expr":{"$eq":[1,1]}})", queryJsonToMongoBson},
      {R"({"$function":"x"})", queryJsonToMongoBsonWithRegex},
      {R"({"a\u0000b":1})", queryJsonToMongoBson},
      {R"({"$inc":{"a":1}})", setUpdate},
      {R"({"ok":1,"$unset":"a"})", setUpdate},
      {R"({"$where":"x"})", [](std::string_view t) { return arrayUpdate(t, ArrayOp::kPush); }},
      {R"({"a\u0000":[1]})", [](std::string_view t) { return arrayUpdate(t, ArrayOp::kPull); }},
      // One level down and deeper: an operator of $pull, $push or $set would take effect.
      {R"({"tags":{"$ne":"keep"}})", [](std::string_view t) { return arrayUpdate(t, ArrayOp::kPull); }},
      {R"({"tags":{"$regex":"."}})", [](std::string_view t) { return arrayUpdate(t, ArrayOp::kPull); }},
      {R"({"tags":{"$each":["x","y"]}})", [](std::string_view t) { return arrayUpdate(t, ArrayOp::kPush); }},
      {R"({"tags":[{"k":{"$gt":1}}]})", [](std::string_view t) { return arrayUpdate(t, ArrayOp::kPull); }},
      {R"({"a":{"b":{"$b":1}}})", setUpdate},
  };
  for (const auto& [text, build] : texts) {
    auto got = build(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Message().find("refused") != std::string::npos) << got.error().Message();
  }
  EXPECT_EQ(queryJsonToMongoBson(R"({"$where":"1"})").error().Message(),
            R"(query member "$where" refused: names starting with "$" are reserved for operators)");
  EXPECT_EQ(arrayUpdate(R"({"tags":{"$ne":"keep"}})", ArrayOp::kPull).error().Message(),
            R"(array update member "$ne" refused: names starting with "$" are reserved for operators)");
  EXPECT_EQ(Outcome(setUpdate(R"({"a":{"b$":[{"c":"$d"}]}})")), R"({"$set":{"a":{"b$":[{"c":"$d"}]}}})")
      << "only names that start with \"$\"";
}

// Texts nested deeper than 100 levels are refused before anything recurses over them.
TEST(MongoQuery, DeepTextsAreRefused) {
  auto nested = [](int depth, const std::string& leaf) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    return text + leaf + std::string(depth, '}');
  };
  const std::string deep = nested(50000, "1");  // 250 KB
  EXPECT_EQ(setUpdate(deep).error().Message(), "JSON text nested deeper than 100 levels");
  EXPECT_FALSE(arrayUpdate(R"({"t":)" + nested(49999, "[1]") + "}", ArrayOp::kPush));
  EXPECT_FALSE(queryJsonToMongoBson(deep));
  EXPECT_FALSE(jsonRecordToBson(deep));
  EXPECT_FALSE(metadataToBsonM(deep));
  EXPECT_TRUE(setUpdate(nested(100, "1"))) << "100 levels are fine";
  EXPECT_FALSE(setUpdate(nested(101, "1")));
}

TEST(MongoQuery, FindOptions) {
  struct Opts {
    int64_t page, num;
    std::string sorting;
    FieldFilter filter;
    std::string want;
  };
  const std::string fresh = Sorting().Build().value();
  const std::string cleared = [] {
    Sorting s;
    s.Clear();
    return s.Build().value();
  }();
  const Opts cases[] = {
      {-1, 0, "", {}, "{}"},
      {-1, 3, "", {}, R"({"limit":3})"},
      {0, 10, "", {}, R"({"limit":10})"},
      {2, 10, "", {}, R"({"skip":20,"limit":10})"},
      {std::numeric_limits<int64_t>::max(), 2, "", {}, R"({"skip":9223372036854775807,"limit":2})"},
      {0, 0, "", {}, "error: do not specify how many records will show in one page"},
      {3, -1, "", {}, "error: do not specify how many records will show in one page"},
      {-1, 0, R"({"fields":["b","a"],"asc":[true,false]})", {}, R"({"sort":{"b":"int32:1","a":"int32:-1"}})"},
      {-1,
       0,
       R"({"fields":["a","b"],"asc":[true]})",
       {},
       "error: in sortOption, fields and asc length are not equal"},
      {-1, 0, fresh, {}, "{}"},
      {-1, 0, cleared, {}, "{}"},
      {-1, 0, "", {{"name", true}, {"_id", false}}, R"({"projection":{"_id":"int32:0","name":"int32:1"}})"},
      {1,
       5,
       Sorting().Descending("n").Build().value(),
       {{"n", true}},
       R"({"sort":{"n":"int32:-1"},"skip":5,"limit":5,"projection":{"n":"int32:1"}})"},
  };
  for (const Opts& c : cases)
    EXPECT_EQ(Outcome(buildFindOptions(c.page, c.num, c.sorting, c.filter)), c.want)
        << c.page << " " << c.num << " " << c.sorting;
  EXPECT_FALSE(buildFindOptions(-1, 0, "{", {})) << "broken sorting JSON";
  // The sorting is read before the paging is checked.
  EXPECT_EQ(Outcome(buildFindOptions(0, 0, R"({"fields":["a"],"asc":[]})", {})),
            "error: in sortOption, fields and asc length are not equal");
}

TEST(MongoQuery, Updates) {
  const Case sets[] = {
      {R"({"n":1152921504606846976,"f":2.5,"s":"x","l":[1,2]})",
       R"({"$set":{"f":2.5,"l":[1,2],"n":1152921504606846976,"s":"x"}})"},
      {"{}", R"({"$set":{}})"},
      {"[1]", "error: update must be a JSON object, got array"},
  };
  for (const Case& c : sets) EXPECT_EQ(Outcome(setUpdate(c.in)), c.want) << c.in;
  EXPECT_FALSE(setUpdate("{"));

  const std::string text = R"({"tags":["a","b"],"n":1})";
  EXPECT_EQ(Outcome(arrayUpdate(text, ArrayOp::kAddToSet)),
            R"({"$addToSet":{"n":1,"tags":{"$each":["a","b"]}}})");
  EXPECT_EQ(Outcome(arrayUpdate(text, ArrayOp::kPush)), R"({"$push":{"n":1,"tags":{"$each":["a","b"]}}})");
  EXPECT_EQ(Outcome(arrayUpdate(text, ArrayOp::kPull)), R"({"$pull":{"n":1,"tags":{"$in":["a","b"]}}})");
  EXPECT_FALSE(arrayUpdate("1", ArrayOp::kPull));
}

TEST(MongoQuery, JsonRecordsAndMetadata) {
  auto doc = jsonRecordToBson(R"({"n":1152921504606846976,"f":2.5,"d":2.0,"o":{"k":[1,"x",null]}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(Text(doc->get()), R"({"d":2.0,"f":2.5,"n":1152921504606846976,"o":{"k":[1,"x","other"]}})");

  // Read back without the server's "_id"; integral doubles come out as integers.
  bson_t stored = BSON_INITIALIZER;
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(&stored, "_id", &oid);
  bson_concat(&stored, doc->get());
  BSON_APPEND_DATE_TIME(&stored, "t", 1700000000123);
  EXPECT_EQ(
      bsonToJsonRecord(stored).value(),
      R"({"d":2,"f":2.5,"n":1152921504606846976,"o":{"k":[1,"x",null]},"t":"2023-11-14T22:13:20.123Z"})");
  bson_destroy(&stored);
  EXPECT_FALSE(jsonRecordToBson("[]"));

  EXPECT_EQ(Outcome(metadataToBsonM("null")), "none");
  EXPECT_EQ(Outcome(metadataToBsonM(R"({"kind":"cfg","v":3})")), R"({"kind":"cfg","v":3})");
  EXPECT_FALSE(metadataToBsonM("x"));
  EXPECT_FALSE(metadataToBsonM("[1]"));

  bson_t file = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&file, "filename", "a");
  EXPECT_EQ(metadataText(file).value(), "null");
  bson_t meta;
  BSON_APPEND_DOCUMENT_BEGIN(&file, "metadata", &meta);
  BSON_APPEND_DOUBLE(&meta, "v", 3.0);
  bson_append_document_end(&file, &meta);
  EXPECT_EQ(metadataText(file).value(), R"({"v":3})");
  bson_destroy(&file);
}

}  // namespace
}  // namespace zerra::docdb
