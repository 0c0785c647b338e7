// Update operators, replacements, multi and upsert through the driver.
#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

class Updates : public MongoTest {
 protected:
  // Applies `update` to `doc` (as its only document) and returns the result without _id,
  // or "error <code>: <message>".
  std::string Apply(const std::string& doc, const std::string& update) {
    auto c = Coll("u");
    Bson all("{}");
    bson_error_t err;
    mongoc_collection_delete_many(c.get(), all.get(), nullptr, nullptr, &err);
    Insert("u", {doc});
    Bson u(update);
    bson_iter_t it;
    // The driver has separate calls for replacements and operator updates and checks the keys
    // itself, so the first key picks the call. An empty update counts as an operator update here.
    bool replacement = bson_iter_init(&it, u.get()) && bson_iter_next(&it) && bson_iter_key(&it)[0] != '$';
    bool done = replacement
                    ? mongoc_collection_replace_one(c.get(), all.get(), u.get(), nullptr, nullptr, &err)
                    : mongoc_collection_update_one(c.get(), all.get(), u.get(), nullptr, nullptr, &err);
    // The code goes in front so that a case can check it together with the start of the message,
    // as in "error 14: Cannot apply".
    if (!done) return "error " + std::to_string(err.code) + ": " + err.message;
    auto found = Find("u", "{}", R"({"projection": {"_id": 0}})");
    // A wrong number of documents comes back as text too, so it shows up as a mismatch in the
    // comparison instead of a bad index.
    return found.size() == 1 ? found[0] : "found " + std::to_string(found.size());
  }
};

// Each case is a document, an update and the expected text. Results are compared exactly, field
// order included. Relaxed JSON prints int32 and int64 alike, so the 2147483648 case proves the
// value but not its type.
TEST_F(Updates, Operators) {
  struct Case {
    const char* doc;
    const char* update;
    const char* want;
  } cases[] = {
      {R"({"a": 1})", R"({"$set": {"b": 2}})", R"({ "a" : 1, "b" : 2 })"},
      {R"({"a": 1})", R"({"$set": {"x.y": 3}})", R"({ "a" : 1, "x" : { "y" : 3 } })"},
      {R"({"arr": [1, 2]})", R"({"$set": {"arr.1": 5, "arr.3": 7}})", R"({ "arr" : [ 1, 5, null, 7 ] })"},
      {R"({"a": 1, "b": 2})", R"({"$unset": {"a": ""}})", R"({ "b" : 2 })"},
      {R"({"a": {"b": 1, "c": 2}})", R"({"$unset": {"a.b": "", "zz": ""}})", R"({ "a" : { "c" : 2 } })"},
      {R"({"n": 1})", R"({"$inc": {"n": 2}})", R"({ "n" : 3 })"},
      {R"({"n": 1})", R"({"$inc": {"n": 1.5}})", R"({ "n" : 2.5 })"},
      {R"({"n": 2147483647})", R"({"$inc": {"n": 1}})", R"({ "n" : 2147483648 })"},
      {"{}", R"({"$inc": {"n": -5}})", R"({ "n" : -5 })"},
      {R"({"t": ["a"]})", R"({"$push": {"t": "b"}})", R"({ "t" : [ "a", "b" ] })"},
      {"{}", R"({"$push": {"t": "b"}})", R"({ "t" : [ "b" ] })"},
      {R"({"t": ["a"]})", R"({"$push": {"t": {"$each": ["a", "b"]}}})", R"({ "t" : [ "a", "a", "b" ] })"},
      {R"({"t": ["a"]})", R"({"$addToSet": {"t": {"$each": ["a", "b", "b"]}}})", R"({ "t" : [ "a", "b" ] })"},
      {R"({"t": [1]})", R"({"$addToSet": {"t": 1.0}})", R"({ "t" : [ 1 ] })"},
      {R"({"t": ["a", "b", "a"]})", R"({"$pull": {"t": "a"}})", R"({ "t" : [ "b" ] })"},
      {R"({"n": [1, 5, 10]})", R"({"$pull": {"n": {"$gte": 5}}})", R"({ "n" : [ 1 ] })"},
      {R"({"t": ["a", "b", "c"]})", R"({"$pull": {"t": {"$in": ["a", "c"]}}})", R"({ "t" : [ "b" ] })"},
      {R"({"d": [{"k": 1, "v": 1}, {"k": 2}]})", R"({"$pull": {"d": {"k": 1}}})",
       R"({ "d" : [ { "k" : 2 } ] })"},
      {R"({"a": 1, "b": 2})", R"({"c": 3})", R"({ "c" : 3 })"},
      {R"({"a": 5})", R"({"$min": {"a": 3}, "$max": {"b": 1}})", R"({ "a" : 3, "b" : 1 })"},
      {R"({"a": 1})", R"({"$rename": {"a": "b"}})", R"({ "b" : 1 })"},
      {R"({"a": 1})", R"({"$setOnInsert": {"b": 1}})", R"({ "a" : 1 })"},
      // errors
      {R"({"s": "x"})", R"({"$inc": {"s": 1}})",
       "error 14: Cannot apply $inc to a value of non-numeric type"},
      {R"({"s": "x"})", R"({"$push": {"s": 1}})", "error 2: "},
      {R"({"a": 1})", R"({"$bogus": {"a": 1}})", "error 9: Unknown modifier: $bogus"},
      {R"({"a": 1})", R"({"$set": {"a": 1}, "$inc": {"a.b": 1}})", "error 40: Updating the path"},
      {R"({"a": 1})", R"({"$set": {"a.b": 1}})", "error 28: Cannot create field 'b'"},
      {R"({"a": 1})", R"({"$set": {"_id": 9}})", "error 66: "},
      {R"({"a": 1})", R"({"$pull": {"a": 1}})", "error 2: Cannot apply $pull to a non-array value"},
  };
  for (const auto& c : cases) {
    std::string got = Apply(c.doc, c.update);
    // Error texts are matched as a part only, because the full message also quotes values and the
    // document's generated _id.
    if (std::string(c.want).starts_with("error"))
      EXPECT_THAT(got, HasSubstr(c.want)) << c.doc << " " << c.update;
    else
      EXPECT_EQ(got, c.want) << c.doc << " " << c.update;
  }
}

// Paths and indexes that would build documents beyond what the server holds are refused
// before anything is built, and the server goes on.
TEST_F(Updates, OversizedPathsAndPaddingAreRefused) {
  // Joins the given number of parts with dots: path(3) is p.p.p.
  auto path = [](int parts) {
    std::string p = "p";
    for (int i = 1; i < parts; ++i) p += ".p";
    return p;
  };
  // 100 parts are the most accepted and 101 the first refused, so these two pin the limit from
  // both sides.
  const std::string ok100 = R"({"$set": {")" + path(100) + R"(": 1}})";
  const std::string long101 = R"({"$set": {")" + path(101) + R"(": 1}})";
  const std::string huge = R"({"$set": {")" + path(100000) + R"(": 1}})";
  // The long path is the rename target here, a value and not a key, which has its own length
  // check.
  const std::string rename = R"({"$rename": {"a": ")" + path(1000) + R"("}})";
  // Only the start of the nested result is compared; it shows that the path was built as documents
  // and that the old field survived.
  EXPECT_THAT(Apply(R"({"a": 1})", ok100), HasSubstr(R"({ "a" : 1, "p" : { "p" : )"));
  EXPECT_THAT(Apply(R"({"a": 1})", long101), HasSubstr("error 15: The update path"));
  EXPECT_THAT(Apply(R"({"a": 1})", huge), HasSubstr("error 15: "));
  EXPECT_THAT(Apply(R"({"a": 1})", rename), HasSubstr("error 15: "));
  EXPECT_THAT(Apply(R"({"arr": [1]})", R"({"$set": {"arr.20000000": 1}})"),
              HasSubstr("error 2: can't backfill array to larger than 1500000 elements"));
  // Padding within the limit still works: index 2 on [1] fills index 1 with null.
  EXPECT_EQ(Apply(R"({"arr": [1]})", R"({"$set": {"arr.2": 1}})"), R"({ "arr" : [ 1, null, 1 ] })");

  // An upsert builds its document from the query and the update alike.
  auto c = Coll("u");
  bson_error_t err;
  Bson all("{}"), deep(huge), upsert(R"({"upsert": true})");
  // The long update path fails with the same code when upsert is set.
  EXPECT_FALSE(mongoc_collection_update_one(c.get(), all.get(), deep.get(), upsert.get(), nullptr, &err));
  EXPECT_EQ(err.code, 15u) << err.message;
  // Here the long path is in the query. The outcome of this call is left open; what matters is
  // that the next update still gets an answer.
  Bson query(R"({")" + path(100000) + R"(": 1})"), set(R"({"$set": {"v": 1}})");
  (void)mongoc_collection_update_one(c.get(), query.get(), set.get(), upsert.get(), nullptr, &err);
  EXPECT_EQ(Apply(R"({"a": 1})", R"({"$set": {"b": 2}})"), R"({ "a" : 1, "b" : 2 })") << "still serving";
}

// The steps build on each other in collection m: v goes from 0 to 1 in both documents with k 1,
// stays there on the repeat, then one of them goes to 2. Reordering them would change the counts.
TEST_F(Updates, MultiUpsertAndCounts) {
  Insert("m", {R"({"k": 1, "v": 0})", R"({"k": 1, "v": 0})", R"({"k": 2, "v": 0})"});
  auto c = Coll("m");
  bson_t reply;
  bson_error_t err;
  auto run = [&](bool many, const std::string& q, const std::string& u, const std::string& opts = "{}") {
    Bson qb(q), ub(u), ob(opts);
    bool ok = many ? mongoc_collection_update_many(c.get(), qb.get(), ub.get(), ob.get(), &reply, &err)
                   : mongoc_collection_update_one(c.get(), qb.get(), ub.get(), ob.get(), &reply, &err);
    // The text is taken before the reply is destroyed. The driver sets up the reply on failure
    // too, so it has to be destroyed after each call, whatever the result.
    std::string out = ok ? Relaxed(&reply) : std::string("error: ") + err.message;
    bson_destroy(&reply);
    return out;
  };
  EXPECT_THAT(run(true, R"({"k": 1})", R"({"$set": {"v": 1}})"),
              HasSubstr(R"("modifiedCount" : 2, "matchedCount" : 2)"));
  // Nothing changes the second time: matched but not modified.
  EXPECT_THAT(run(true, R"({"k": 1})", R"({"$set": {"v": 1}})"),
              HasSubstr(R"("modifiedCount" : 0, "matchedCount" : 2)"));
  // Both documents with k 1 match the filter, but a single update stops at the first.
  EXPECT_THAT(run(false, R"({"k": 1})", R"({"$inc": {"v": 1}})"),
              HasSubstr(R"("modifiedCount" : 1, "matchedCount" : 1)"));
  // Without upsert, a filter that matches nothing is a success with a count of 0, not an error.
  EXPECT_THAT(run(false, R"({"k": 9})", R"({"$set": {"v": 1}})"), HasSubstr(R"("matchedCount" : 0)"));

  // The query mixes a plain value, an $eq and a $gt. Only the first two fix a value, so the new
  // document gets k and tag but no n.
  std::string up = run(false, R"({"k": 3, "tag": {"$eq": "t"}, "n": {"$gt": 1}})",
                       R"({"$set": {"v": 5}, "$setOnInsert": {"new": true}})", R"({"upsert": true})");
  EXPECT_THAT(up, HasSubstr(R"("upsertedCount" : 1, "upsertedId" : { "$oid" : )"));
  // The seeded fields come first, in query order. "new" stands before "v", although $set is
  // written first, because modifiers run in the order of their paths.
  EXPECT_EQ(Find("m", R"({"k": 3})", R"({"projection": {"_id": 0}})"),
            Strings{R"({ "k" : 3, "tag" : "t", "new" : true, "v" : 5 })"});
  // A replacement upsert keeps the _id of the query.
  Bson q(R"({"_id": "r1"})"), repl(R"({"x": 1})"), upsert(R"({"upsert": true})");
  ASSERT_TRUE(mongoc_collection_replace_one(c.get(), q.get(), repl.get(), upsert.get(), nullptr, &err))
      << err.message;
  // The _id is a string and not an ObjectId, so Find leaves it in the text.
  EXPECT_EQ(Find("m", R"({"_id": "r1"})"), Strings{R"({ "_id" : "r1", "x" : 1 })"});

  // Statement errors come back per statement; an unordered batch goes on.
  std::string reply_text;
  // The command as a whole succeeds, hence the empty error text; the failures are listed in the
  // reply.
  ASSERT_EQ(Command("test", R"({"update": "m", "ordered": false, "updates": [
                                {"q": {"k": 2}, "u": {"$inc": {"v": "x"}}},
                                {"q": {"k": 2}, "u": {"$set": {"v": 7}}},
                                {"q": {}, "u": {"a": 1}, "multi": true}]})",
                    &reply_text),
            "");
  // Only the second statement counts: it sets v from 0 to 7, giving n 1 and nModified 1. The first
  // fails on its non-numeric $inc argument with code 14.
  EXPECT_THAT(reply_text,
              HasSubstr(R"("n" : 1, "nModified" : 1, "writeErrors" : [ { "index" : 0, "code" : 14)"));
  // Index 2 shows that the batch went on after the failure at index 0. A replacement names one
  // whole document, so it is refused together with multi.
  EXPECT_THAT(reply_text,
              HasSubstr(R"({ "index" : 2, "code" : 9, "errmsg" : "multi update is not supported)"));
}

// The calls share two documents, so each depends on the ones before. _id 2 goes from v 3 to 13,
// _id 1 from 5 to 6, a document with q 7 is inserted, and _id 1 is removed at the end.
TEST_F(Updates, FindAndModify) {
  Insert("f", {R"({"_id": 1, "q": 1, "v": 5})", R"({"_id": 2, "q": 1, "v": 3})"});
  auto c = Coll("f");
  auto run = [&](const std::string& query, const std::string& update, bool remove, bool upsert,
                 bool want_new) {
    mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
    Bson sort(R"({"v": 1})"), u(update);
    mongoc_find_and_modify_opts_set_sort(opts, sort.get());
    // Combining the flags gives an int, which C++ does not turn back into the enum by itself,
    // hence the cast below.
    int flags = (remove ? MONGOC_FIND_AND_MODIFY_REMOVE : 0) | (upsert ? MONGOC_FIND_AND_MODIFY_UPSERT : 0) |
                (want_new ? MONGOC_FIND_AND_MODIFY_RETURN_NEW : 0);
    mongoc_find_and_modify_opts_set_flags(opts, static_cast<mongoc_find_and_modify_flags_t>(flags));
    // A removal takes no update, so the "{}" passed by that call is parsed but never sent.
    if (!remove) mongoc_find_and_modify_opts_set_update(opts, u.get());
    Bson q(query);
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_collection_find_and_modify_with_opts(c.get(), q.get(), opts, &reply, &err);
    std::string out = ok ? Relaxed(&reply) : std::string("error: ") + err.message;
    bson_destroy(&reply);
    // The options are freed only after the call has used them; the result text is already a
    // separate string.
    mongoc_find_and_modify_opts_destroy(opts);
    return out;
  };
  // The first by the sort (v: 3) changes; the old document comes back unless the new is asked for.
  EXPECT_THAT(
      run(R"({"q": 1})", R"({"$inc": {"v": 10}})", false, false, false),
      HasSubstr(R"("lastErrorObject" : { "n" : 1, "updatedExisting" : true }, "value" : { "_id" : 2, )"
                R"("q" : 1, "v" : 3 })"));
  // With _id 2 now at 13, the sort picks _id 1 at 5. Asking for the new document shows v as 6.
  EXPECT_THAT(run(R"({"q": 1})", R"({"$inc": {"v": 1}})", false, false, true),
              HasSubstr(R"("value" : { "_id" : 1, "q" : 1, "v" : 6 })"));
  // The query has no _id, so the inserted document gets an ObjectId, which is reported under
  // upserted.
  EXPECT_THAT(run(R"({"q": 7})", R"({"$set": {"v": 1}})", false, true, true),
              HasSubstr(R"("upserted" : { "$oid" : )"));
  // No match and no upsert is still a success: n is 0 and the value is null.
  EXPECT_THAT(run(R"({"q": 9})", R"({"$set": {"v": 1}})", false, false, true),
              HasSubstr(R"("lastErrorObject" : { "n" : 0, "updatedExisting" : false }, "value" : null)"));
  // A removal gives back the document as it was, here with the 6 from the earlier step.
  EXPECT_THAT(run(R"({"_id": 1})", "{}", true, false, false),
              HasSubstr(R"("value" : { "_id" : 1, "q" : 1, "v" : 6 })"));
  // Shows the stored state and not just the replies: _id 1 is gone, _id 2 holds 13, and the upsert
  // left q 7 with v 1.
  EXPECT_EQ(Find("f", R"({"q": {"$in": [1, 7]}})", R"({"projection": {"_id": 0}})"),
            (Strings{R"({ "q" : 1, "v" : 13 })", R"({ "q" : 7, "v" : 1 })"}));
  // There is no list of statements here, so a bad operator fails the whole command and arrives
  // through err.
  EXPECT_THAT(run(R"({"q": 1})", R"({"$bad": {"v": 1}})", false, false, false),
              HasSubstr("Unknown modifier"));
}

}  // namespace
}  // namespace zerra::testing::mongo_test
