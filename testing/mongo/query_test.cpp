// Filters, regular expressions, sort, skip, limit and projection through the driver.
#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Each filter is paired with the _ids it must find, joined by commas in stored order. The table
// runs once without secondary indexes and once with them, so a new row is checked against both
// ways of finding documents.
struct OperatorCase {
  const char* filter;
  const char* ids;
} kOperatorCases[] = {
    {"{}", "1,2,3,4,5"},
    {R"({"a": 1})", "1,5"},    // array elements match too
    {R"({"a": 1.0})", "1,5"},  // numbers compare by value across types
    {R"({"a": 3})", "3"},
    {R"({"a": {"$gt": 2}})", "2,3,5"},             // only numbers: "3" of #4 is not compared
    {R"({"a": {"$gte": 2.5, "$lt": 3}})", "2,5"},  // each bound by some element of [1, 10]
    {R"({"a": {"$lte": 1}})", "1,5"},
    {R"({"a": {"$eq": 2.5}})", "2"},
    {R"({"a": {"$ne": 1}})", "2,3,4"},
    {R"({"a": {"$in": [2.5, 3]}})", "2,3"},
    {R"({"a": {"$nin": [1, 2.5]}})", "3,4"},
    {R"({"a": {"$exists": false}})", "4"},
    {R"({"a": null})", "4"},
    {R"({"b": null})", "3,5"},
    {R"({"n.c": 5})", "1,3"},  // dotted path into an array
    {R"({"arr.k": 2})", "1"},  // path through an array of documents
    {R"({"arr.v": "p"})", "1,2"},
    {R"({"arr.1.v": "q"})", "1"},
    {R"({"arr": {"$elemMatch": {"k": {"$gte": 2}, "v": "p"}}})", "2"},
    {R"({"n.c": {"$elemMatch": {"$gt": 6}}})", "3"},
    {R"({"tags": {"$size": 0}})", "3"},
    {R"({"tags": {"$size": 2}})", "1"},
    {R"({"tags": "red"})", "1"},
    {R"({"tags": ["green"]})", "2"},  // the whole array
    {R"({"$or": [{"a": 2.5}, {"tags": "red"}]})", "1,2"},
    {R"({"$and": [{"a": {"$gte": 1}}, {"a": {"$lt": 2}}]})", "1,5"},
    {R"({"$nor": [{"a": 1}, {"b": "x"}]})", "2,3,4"},
    {R"({"a": {"$not": {"$gt": 2}}})", "1,4"},
    {R"({"b": {"$type": "string"}})", "1,2,4"},
    {R"({"tags": {"$all": ["red", "blue"]}})", "1"},
    {R"({"_id": {"$gt": {"$minKey": 1}}, "b": {"$gt": "a"}})", "1,4"},  // text by bytes: "Xy" < "a"
};

// Five documents whose field "a" is in turn an int, a double, a long, missing and an array, and
// whose "b" is text, null or missing. The expected _ids throughout these tests depend on exactly
// this data.
class Query : public MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    Insert(
        "q",
        {
            R"({"_id": 1, "a": 1, "b": "x", "tags": ["red", "blue"], "n": {"c": 5},
                        "arr": [{"k": 1, "v": "p"}, {"k": 2, "v": "q"}]})",
            R"({"_id": 2, "a": 2.5, "b": "Xy", "tags": ["green"], "n": {"c": 7}, "arr": [{"k": 3, "v": "p"}]})",
            R"({"_id": 3, "a": {"$numberLong": "3"}, "b": null, "tags": [], "n": {"c": [5, 9]}})",
            R"({"_id": 4, "b": "line1\nline2", "s": "3"})",
            R"({"_id": 5, "a": [1, 10]})",
        });
  }
  // The _ids a filter finds, in natural order ("error: ..." when refused).
  std::string Ids(const std::string& filter) {
    std::string out;
    for (const auto& d : Find("q", filter, R"({"projection": {"_id": 1}})")) {
      if (!out.empty()) out += ",";
      // The text { "_id" : 1 } has 13 characters, 10 before the id and 2 after it, so the slice is
      // one character long and gives "1". An error entry is kept whole so that tests can match its
      // message.
      out += d.starts_with("error") ? d : d.substr(10, d.size() - 12);
    }
    return out;
  }
};

TEST_F(Query, Operators) {
  for (const auto& c : kOperatorCases) EXPECT_EQ(Ids(c.filter), c.ids) << c.filter;
}

// A filter that pins an indexed field reads the index instead of every document: the same
// documents, in the same order, as without the indexes.
TEST_F(Query, IndexedFieldsFindTheSame) {
  // The indexes cover a plain field, arrays, a dotted path and a pair of fields. Document 5 has an
  // array in "a", so an index lookup for 1 must find it through its element, as the scan does.
  ASSERT_EQ(Command("test", R"({"createIndexes": "q", "indexes": [{"key": {"a": 1}, "name": "a_1"},
      {"key": {"b": 1}, "name": "b_1"}, {"key": {"tags": 1}, "name": "tags_1"},
      {"key": {"n.c": 1}, "name": "n.c_1"}, {"key": {"a": 1, "b": 1}, "name": "a_1_b_1"}]})"),
            "");
  for (const auto& c : kOperatorCases) EXPECT_EQ(Ids(c.filter), c.ids) << c.filter;
  // Here "a" alone would match 1 and 5, and "b" leaves only 1.
  EXPECT_EQ(Ids(R"({"a": 1, "b": "x"})"), "1");
  // The two conditions each match a document, "blue" in 1 and 10 in 5, but none meets both, so
  // candidates from one index must still be checked against the whole filter.
  EXPECT_EQ(Ids(R"({"tags": "blue", "a": 10})"), "");
  EXPECT_EQ(Ids(R"({"b": {"$eq": "Xy"}})"), "2");
  std::string reply;
  ASSERT_EQ(Command("test", R"({"count": "q", "query": {"a": 1}})", &reply), "");
  EXPECT_THAT(reply, HasSubstr(R"("n" : 2)"));
  // A single update takes the first match in stored order.
  ASSERT_EQ(Command("test", R"({"update": "q", "updates": [{"q": {"a": 1}, "u": {"$set": {"hit": 1}}}]})"),
            "");
  // Documents 1 and 5 both match a: 1, and without "multi" only the first of them is changed.
  EXPECT_EQ(Ids(R"({"hit": 1})"), "1");
}

// A refused filter reaches Ids as an "error" entry, so the message can be matched directly.
TEST_F(Query, RefusedFilters) {
  for (const char* filter : {R"({"$and": []})", R"({"$or": []})", R"({"$nor": []})"})
    EXPECT_THAT(Ids(filter), HasSubstr("$and/$or/$nor must be a nonempty array")) << filter;
  EXPECT_THAT(Ids(R"({"a": {"$foo": 1}})"), HasSubstr("unknown operator: $foo"));
  EXPECT_THAT(Ids(R"({"$where": "1"})"), HasSubstr("unknown top level operator"));
  EXPECT_THAT(Ids(R"({"a": {"$in": 1}})"), HasSubstr("$in needs an array"));
  uint32_t code;
  // The reply is not needed, so null is passed for it and only the error code is read.
  Command("test", R"({"find": "q", "filter": {"$or": []}})", nullptr, &code);
  EXPECT_EQ(code, 2u);  // BadValue
}

// The rows come in pairs where one option changes the outcome: "m" lets ^ match after the newline
// in document 4, "s" lets the dot match that newline, and "x" drops the blanks and the comment,
// leaving line1. The $not row also finds 3 and 5, where "b" is null or missing and no text can
// match.
TEST_F(Query, RegexOptions) {
  struct Case {
    const char* filter;
    const char* ids;
  } cases[] = {
      {R"({"b": {"$regex": "^x"}})", "1"},
      {R"({"b": {"$regex": "^x", "$options": "i"}})", "1,2"},
      {R"({"b": {"$regex": "^line2"}})", ""},
      {R"({"b": {"$regex": "^line2", "$options": "m"}})", "4"},
      {R"({"b": {"$regex": "line1.line2"}})", ""},
      {R"({"b": {"$regex": "line1.line2", "$options": "s"}})", "4"},
      {R"({"b": {"$regex": "l i n e 1  # a comment", "$options": "x"}})", "4"},
      {R"({"b": {"$regularExpression": {"pattern": "Y$", "options": "i"}}})", "2"},
      {R"({"b": {"$in": [{"$regularExpression": {"pattern": "^X", "options": ""}}, "x"]}})", "1,2"},
      {R"({"b": {"$not": {"$regularExpression": {"pattern": "x", "options": "i"}}}})", "3,4,5"},
      {R"({"tags": {"$regex": "^gr"}})", "2"},  // array elements
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.filter), c.ids) << c.filter;
  EXPECT_THAT(Ids(R"({"b": {"$regex": "("}})"), HasSubstr("Regular expression is invalid"));

  // The operator form with text values (JSON would turn these into a regular expression value).
  auto ids = [&](bson_t* filter) {
    // Takes over the filter and destroys it, so callers can pass a fresh BCON_NEW. The _ids are
    // joined without commas, and one character is read for each, which works because they all have
    // a single digit.
    auto c = Coll("q");
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.get(), filter, nullptr, nullptr);
    const bson_t* doc;
    std::string out;
    while (mongoc_cursor_next(cur, &doc)) out += Relaxed(doc).substr(10, 1);
    bson_error_t err;
    // The cursor stops in the same way at the end and on a failure, so the error is asked for
    // after the loop and replaces the result.
    if (mongoc_cursor_error(cur, &err)) out = err.message;
    mongoc_cursor_destroy(cur);
    bson_destroy(filter);
    return out;
  };
  EXPECT_EQ(ids(BCON_NEW("b", "{", "$regex", BCON_UTF8("^X"), "$options", BCON_UTF8("i"), "}")), "12");
  // $options comes before $regex here, so the two must be paired whatever their order. The pattern
  // spans the line break in "line1\nline2", where "s" lets the dot match the newline.
  EXPECT_EQ(ids(BCON_NEW("b", "{", "$options", BCON_UTF8("s"), "$regex", BCON_UTF8("1.l"), "}")), "4");
  EXPECT_THAT(ids(BCON_NEW("b", "{", "$regex", BCON_UTF8("a"), "$options", BCON_UTF8("q"), "}")),
              HasSubstr("invalid flag in regex options: q"));
  EXPECT_THAT(ids(BCON_NEW("b", "{", "$options", BCON_UTF8("i"), "}")), HasSubstr("$options needs a $regex"));
}

TEST_F(Query, SortSkipLimitAndProjection) {
  Insert("p", {R"({"_id": 1, "name": "ann", "age": 30, "addr": {"city": "Oslo", "zip": "1"}})",
               R"({"_id": 2, "name": "bob", "age": 25, "addr": {"city": "Rome", "zip": "2"}})",
               R"({"_id": 3, "name": "cid", "age": 30, "addr": {"city": "Bonn", "zip": "3"}})",
               R"({"_id": 4, "name": "dan", "age": 41})"});
  // Dan is 41 and comes first, ann and cid tie at 30 and are ordered by name, and bob at 25 is
  // last.
  EXPECT_EQ(Find("p", "{}", R"({"sort": {"age": -1, "name": 1}, "projection": {"name": 1, "_id": 0}})"),
            (Strings{R"({ "name" : "dan" })", R"({ "name" : "ann" })", R"({ "name" : "cid" })",
                     R"({ "name" : "bob" })"}));
  // Skip applies after the sort: ann is passed over and the limit takes the next two, bob and cid.
  EXPECT_EQ(Find("p", "{}", R"({"sort": {"name": 1}, "skip": 1, "limit": 2, "projection": {"name": 1}})"),
            (Strings{R"({ "_id" : 2, "name" : "bob" })", R"({ "_id" : 3, "name" : "cid" })"}));
  // An inclusion keeps _id unless it is turned off, and a dotted path keeps the enclosing document
  // with just the named field.
  EXPECT_EQ(Find("p", R"({"_id": 1})", R"({"projection": {"addr.city": 1}})"),
            Strings{R"({ "_id" : 1, "addr" : { "city" : "Oslo" } })"});
  EXPECT_EQ(Find("p", R"({"_id": 1})", R"({"projection": {"addr.zip": 0, "age": 0, "_id": 0}})"),
            Strings{R"({ "name" : "ann", "addr" : { "city" : "Oslo" } })"});
  // Inclusion and exclusion cannot be mixed, apart from _id, which the first query of this test
  // excludes beside an included name.
  EXPECT_THAT(Find("p", "{}", R"({"projection": {"name": 1, "age": 0}})"),
              ::testing::ElementsAre(HasSubstr("Cannot do exclusion on field age in inclusion projection")));
  EXPECT_THAT(Find("p", "{}", R"({"sort": {"age": 2}})"),
              ::testing::ElementsAre(HasSubstr("$sort key ordering")));
  // A negative limit asks for that many documents in a single batch, so -2 still returns two.
  EXPECT_EQ(Find("p", "{}", R"({"sort": {"_id": -1}, "limit": -2, "projection": {"_id": 1}})"),
            (Strings{R"({ "_id" : 4 })", R"({ "_id" : 3 })"}));
}

// Inserts one value of each type in shuffled order, so the sorted _ids spell out how the types
// rank.
TEST_F(Query, SortFollowsTheTypeOrder) {
  Insert("t", {R"({"_id": 1, "v": "b"})", R"({"_id": 2, "v": 2})", R"({"_id": 3, "v": null})",
               R"({"_id": 4, "v": 1.5})", R"({"_id": 5, "v": {"x": 1}})", R"({"_id": 6, "v": true})",
               R"({"_id": 7})", R"({"_id": 8, "v": {"$date": "2026-01-01T00:00:00Z"}})",
               R"({"_id": 9, "v": [3, 0.5]})", R"({"_id": 10, "v": {"$oid": "000000000000000000000001"}})"});
  std::string order;
  // The second sort key settles ties: null in 3 and the missing field in 7 compare equal, so _id
  // puts 3 first. The slice also handles _id 10, whose text is one character longer.
  for (const auto& d : Find("t", "{}", R"({"sort": {"v": 1, "_id": 1}, "projection": {"_id": 1}})"))
    order += d.substr(10, d.size() - 12) + " ";
  // null and missing, numbers (an array by its smallest element), text, object, ObjectId, bool, date
  EXPECT_EQ(order, "3 7 9 4 2 1 5 10 6 8 ");
}

}  // namespace
}  // namespace zerra::testing::mongo_test
