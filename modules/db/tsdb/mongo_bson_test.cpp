// What the "mongodb" time-series backend sends, as canonical extended JSON.
#include "modules/db/tsdb/mongo_bson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerra::tsdb::mongots {
namespace {

using ::testing::HasSubstr;

// With kMeta, tags nest under "metadata"; kNoMeta sends the same calls down the path where a
// collection has nowhere to put tags.
const Fields kMeta{.time = "t", .meta = "metadata"};
const Fields kNoMeta{.time = "t", .meta = ""};

// Canonical mode keeps number types apart: an int64 3 prints as $numberLong and an int32 3 as
// $numberInt, so a value written with the wrong width fails the comparison. The text belongs to
// libbson and must go back through bson_free.
std::string Canonical(const BsonDoc& doc) {
  char* text = bson_as_canonical_extended_json(doc.get(), nullptr);
  std::string out = text;
  bson_free(text);
  return out;
}

// The JSON text with blanks as libbson writes them: `{ "a" : 1 }`.
std::string J(const std::string& json) {
  // A length of -1 makes libbson take strlen, which works because std::string data ends in NUL.
  // Expected texts pass through the same printer as actual ones, so blanks do not matter but
  // member order and number types do.
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error);
  EXPECT_NE(b, nullptr) << error.message << ": " << json;
  // EXPECT_NE records the failure without leaving the function, so this return keeps a null
  // document away from Canonical.
  if (!b) return "";
  return Canonical(BsonDoc(b));
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and an unexpected
// error shows its message in the test output.
template <class T>
std::string TextOf(const Result<T>& r) {
  return r ? Canonical(*r) : "error: " + r.error().Message();
}

TEST(MongoTSBson, CreationOptions) {
  // "90m" is 90 * 60 = 5400 seconds, expected as a 64-bit number.
  MongoTSOptions o{.TimeField = "t", .MetaField = "metadata", .Granularity = "seconds", .Expired = "90m"};
  EXPECT_EQ(TextOf(CreateOptions(o)),
            J(R"({"timeseries": {"timeField": "t", "metaField": "metadata", "granularity": "seconds"},
                  "expireAfterSeconds": {"$numberLong": "5400"}})"));
  // Unset options must leave no member behind, not even an empty one.
  EXPECT_EQ(TextOf(CreateOptions({.TimeField = "t"})), J(R"({"timeseries": {"timeField": "t"}})"));
  EXPECT_EQ(TextOf(CreateOptions({.TimeField = "t", .Expired = "2w"})),
            "error: not support unit in time, choose[s, m, h, d] for your time");
  EXPECT_EQ(TextOf(CreateOptions({})), "error: in mongodb ts, timeField is mandatory");
}

TEST(MongoTSBson, IndexKeysGoUnderTheMetaField) {
  EXPECT_EQ(TextOf(IndexesCommand("m", {"host;port"}, "metadata")),
            J(R"({"createIndexes": "m", "indexes": [{"key": {"metadata.host": {"$numberInt": "1"},
                  "metadata.port": {"$numberInt": "1"}}, "name": "metadata.host_1_metadata.port_1"}]})"));
  // Without a meta field the keys get no prefix, and two texts become two indexes in a single
  // command.
  EXPECT_EQ(TextOf(IndexesCommand("m", {"a", "b;c"}, "")),
            J(R"({"createIndexes": "m", "indexes": [{"key": {"a": {"$numberInt": "1"}}, "name": "a_1"},
                  {"key": {"b": {"$numberInt": "1"}, "c": {"$numberInt": "1"}}, "name": "b_1_c_1"}]})"));
  // An empty list gives an empty document, which is no command at all; whoever calls
  // IndexesCommand has to check before sending it.
  EXPECT_EQ(TextOf(IndexesCommand("m", {}, "metadata")), "{ }");
}

TEST(MongoTSBson, APointIsTimeThenMetaThenFields) {
  Point pt;
  // The 999'999 nanoseconds past 500 ms are cut, not rounded: 1710486420 s becomes 1710486420500,
  // never ...501.
  pt.Timestamp = zerra::Time::FromUnix(1710486420, 500'999'999);
  pt.Tags = {{"host", "h1"}};
  // The expected text has these fields by name (n, ok, s, usage), not in the order given here, and
  // the plain int 3 is stored as int64.
  pt.Fields = {{"usage", 0.5}, {"n", 3}, {"ok", true}, {"s", "x"}};
  EXPECT_EQ(TextOf(PointDocument(pt, kMeta, {})),
            J(R"({"t": {"$date": {"$numberLong": "1710486420500"}}, "metadata": {"host": "h1"},
                  "n": {"$numberLong": "3"}, "ok": true, "s": "x", "usage": {"$numberDouble": "0.5"}})"));

  // A field named like the time or meta field takes that place.
  Point named;
  named.Timestamp = pt.Timestamp;
  named.Fields = {{"a", 1}, {"metadata", "m"}, {"t", "text"}};
  EXPECT_EQ(TextOf(PointDocument(named, kMeta, {})),
            J(R"({"t": "text", "metadata": "m", "a": {"$numberLong": "1"}})"));

  // No time: the clock's now, written back into the point; no tags: an empty meta document.
  Point bare;
  bare.Fields = {{"v", 1}};
  const zerra::Time now = zerra::Time::FromUnix(1710486420, 123'456'789);
  EXPECT_EQ(
      TextOf(PointDocument(bare, kMeta, now)),
      J(R"({"t": {"$date": {"$numberLong": "1710486420123"}}, "metadata": {}, "v": {"$numberLong": "1"}})"));
  // The point went in by const reference, yet its Timestamp now holds the full nanosecond `now`,
  // while the document got only the milliseconds.
  EXPECT_EQ(bare.Timestamp, now);

  // Tags without a meta field are an error; they are not dropped silently.
  EXPECT_EQ(TextOf(PointDocument(pt, kNoMeta, {})),
            "error: without specified metaField name, can not insert data with tags");
}

TEST(MongoTSBson, KeysThatCannotAddressATagAreRefused) {
  // The explicit length 3 keeps the NUL inside the text; the bare literal would end after "a" and
  // be a valid key.
  for (const std::string& bad : std::vector<std::string>{"a.b", "$x", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    Point pt;
    pt.Tags = {{bad, "v"}};
    EXPECT_FALSE(PointDocument(pt, kMeta, {}));
    Query q = NewQuery();
    // AddTag itself accepts the name, so the refusal tested next comes from Filter.
    ASSERT_FALSE(q.AddTag(bad, "v"));
    EXPECT_FALSE(Filter(q, kMeta));
  }
  Query q = NewQuery();
  q.field = "$x";
  EXPECT_THAT(TextOf(FindOptions(q, kMeta)), HasSubstr("must not start with"));
}

TEST(MongoTSBson, FindOptions) {
  struct Case {
    std::string name;
    std::string field;
    bool desc;
    uint64_t limit;
    int page;
    std::string want;
  };
  // Page -1 means no paging, and pages count from 0, so page 2 of 10 skips 20. The two error cases
  // pick products that wrap in 64 bits: 2^63 * 2 wraps to 0 and 6148914691236517206 * 3 wraps to
  // 2, so a check made after multiplying would let both through as small offsets.
  const std::vector<Case> cases = {
      {"nothing", "", false, 0, -1, R"({"projection": {"_id": {"$numberInt": "0"}}})"},
      {"page 2 of 10", "", false, 10, 2,
       R"({"projection": {"_id": {"$numberInt": "0"}}, "skip": {"$numberLong": "20"}, "limit": {"$numberLong": "10"}})"},
      {"the largest offset", "", false, INT64_MAX, 1,
       R"({"projection": {"_id": {"$numberInt": "0"}}, "skip": {"$numberLong": "9223372036854775807"}, "limit": {"$numberLong": "9223372036854775807"}})"},
      {"an offset past it", "", false, uint64_t{1} << 63, 2,
       "error: page 2 of 9223372036854775808 points starts beyond the largest offset the server takes"},
      {"a wrapping product", "", false, UINT64_MAX / 3 + 1, 3,
       "error: page 3 of 6148914691236517206 points starts beyond the largest offset the server takes"},
      {"limit only", "", false, 5, -1,
       R"({"projection": {"_id": {"$numberInt": "0"}}, "limit": {"$numberLong": "5"}})"},
      {"desc and a field", "usage", true, 0, -1,
       R"({"projection": {"usage": {"$numberInt": "1"}, "metadata": {"$numberInt": "1"}, "t": {"$numberInt": "1"},
           "_id": {"$numberInt": "0"}}, "sort": {"t": {"$numberInt": "-1"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q = NewQuery();
    q.field = c.field;
    q.desc = c.desc;
    q.limit = c.limit;
    q.page = c.page;
    // Errors are compared word for word; everything else goes through J to get libbson's spacing.
    EXPECT_EQ(TextOf(FindOptions(q, kMeta)), c.want.starts_with("error: ") ? c.want : J(c.want));
  }
  Query q = NewQuery();
  q.field = "usage";
  EXPECT_EQ(
      TextOf(FindOptions(q, kNoMeta)),
      J(R"({"projection": {"usage": {"$numberInt": "1"}, "t": {"$numberInt": "1"}, "_id": {"$numberInt": "0"}}})"));
  // Page 0 is a real page, unlike -1, and so needs a limit.
  q.page = 0;
  EXPECT_EQ(TextOf(FindOptions(q, kMeta)),
            "error: do not specify how many data points will show in one page");
}

TEST(MongoTSBson, FilterOfTagsAndTime) {
  Query q = NewQuery();
  ASSERT_FALSE(q.AddTag("host", json::Value::array({"a", "b"})));
  ASSERT_FALSE(q.AddTag("dc", "x"));
  ASSERT_FALSE(q.AddTag("none", json::Value::array()));
  // Setting "dc" again replaces its value but keeps its first place in the filter, before "none".
  // The empty array stays as an empty $in, which matches no document, instead of dropping the
  // condition.
  ASSERT_FALSE(q.AddTag("dc", "y"));
  EXPECT_EQ(TextOf(Filter(q, kMeta)),
            J(R"({"metadata.host": {"$in": ["a", "b"]}, "metadata.dc": "y", "metadata.none": {"$in": []}})"));

  Query t = NewQuery();
  // Both bounds are inclusive: 1.5 s becomes $gte 1500 and 2 s becomes $lte 2000.
  t.SetStart(zerra::Time::FromUnix(1, 500'000'000));
  t.SetStop(zerra::Time::FromUnix(2));
  EXPECT_EQ(
      TextOf(Filter(t, kMeta)),
      J(R"({"t": {"$gte": {"$date": {"$numberLong": "1500"}}, "$lte": {"$date": {"$numberLong": "2000"}}}})"));
  t.ResetStart();
  EXPECT_EQ(TextOf(Filter(t, kMeta)), J(R"({"t": {"$lte": {"$date": {"$numberLong": "2000"}}}})"));
  // A step is refused instead of ignored, even though the rest of the query is valid.
  ASSERT_FALSE(t.SetStep("1m"));
  EXPECT_EQ(TextOf(Filter(t, kMeta)), "error: mongo ts do not support set step option in query");
  // No conditions give an empty filter, which matches every document.
  EXPECT_EQ(TextOf(Filter(NewQuery(), kMeta)), "{ }");
}

TEST(MongoTSBson, CollModAndSeriesKeys) {
  EXPECT_EQ(TextOf(CollModCommand("m", 3600)),
            J(R"({"collMod": "m", "expireAfterSeconds": {"$numberLong": "3600"}})"));
  EXPECT_EQ(TextOf(CollModCommand("m", std::nullopt)), J(R"({"collMod": "m", "expireAfterSeconds": "off"})"));
  EXPECT_EQ(SeriesKey({}), "{}");
  // Keys are sorted whatever order they are given in, so equal tag sets always share one key.
  EXPECT_EQ(SeriesKey({{"z", "<&>"}, {"a", "1"}}), R"({"a":"1","z":"\u003c\u0026\u003e"})");
}

TEST(MongoTSBson, ReadingRefusesDocumentsThisBackendDoesNotWrite) {
  auto read = [](const std::string& json) {
    bson_error_t error;
    BsonDoc doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error));
    auto p = ReadDocument(*doc.get(), kMeta);
    return p ? std::string("ok") : p.error().Message();
  };
  // The good case comes first; each later text breaks one rule: the time must be a date, the meta
  // field a document, and each tag in it a text. The error has to name the field concerned.
  EXPECT_EQ(read(R"({"t": {"$date": "2024-03-15T07:07:00Z"}, "metadata": {"h": "x"}, "v": 1})"), "ok");
  EXPECT_THAT(read(R"({"t": "yesterday"})"), HasSubstr("\"t\""));
  EXPECT_THAT(read(R"({"metadata": "x"})"), HasSubstr("\"metadata\""));
  EXPECT_THAT(read(R"({"metadata": {"h": 1}})"), HasSubstr("\"metadata\""));
}

}  // namespace
}  // namespace zerra::tsdb::mongots
