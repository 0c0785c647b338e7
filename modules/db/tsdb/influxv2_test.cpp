// The "influxdbv2" backend: its Flux texts, and its requests against the HTTP
// fake of testing/influx2.
#include "modules/db/tsdb/influxv2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "base/clock.h"
#include "modules/db/tsdb/flux_csv.h"
#include "testing/fixture/server.h"
#include "testing/influx2/fake.h"

namespace zerra::tsdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zerra::testing::Influx2Fake;
using zerra::testing::Influx2Request;
using zerra::testing::Influx2Script;

// The hour used by the range tests, in UTC because no offset is passed. The write tests depend on
// the value of kS as well: it is 1710493200 seconds after the epoch, the timestamp expected in the
// line protocol of DatabaseLevelCallsWorkBeforeAnyCollection.
const zerra::Time kS = zerra::Time::Date(2024, 3, 15, 9, 0, 0);
const zerra::Time kE = zerra::Time::Date(2024, 3, 15, 10, 0, 0);

// Starts from NewQuery, so what the arguments leave out keeps its default. The expected texts
// depend on those defaults: no start or stop, no limit and a negative page, which together produce
// no limit step.
Query Q(std::string field = "", std::vector<std::pair<std::string, json::Value>> tags = {}) {
  Query q = NewQuery();
  q.field = std::move(field);
  // AddTag returns an Err that is true on failure, so a tag it refuses fails the calling test here
  // instead of silently dropping a filter.
  for (auto& [k, v] : tags) EXPECT_FALSE(q.AddTag(k, v));
  return q;
}

// Folds text and failure into one string, so that a case can compare either with a single
// EXPECT_EQ. A Flux text here starts with "from(", so it cannot be mistaken for one starting with
// "error: ".
std::string Find(const Query& q, bool regexp, bool pivot) {
  auto t = flux::generateFluxForFind(q, "b", "cpu", regexp, pivot);
  return t ? *t : "error: " + t.error().Message();
}

// Pins the three texts character by character. Step order carries meaning: the sort precedes the
// limit so that the limit keeps the newest points, and the pivot comes after it.
TEST(FluxText, WorkedExamples) {
  Query q = Q("usage", {{"host", "a"}});
  q.SetStart(kS);
  q.SetStop(kE);
  q.desc = true;
  q.limit = 10;
  // Pages count from zero, so page 2 with a limit of 10 skips 2 * 10 = 20 points. In the pivoted
  // text the limit appears twice: Flux applies it per table, so after group() has merged the
  // tables the second one caps the whole answer at 10.
  q.page = 2;
  EXPECT_EQ(Find(q, false, true),
            R"(from(bucket:"b") |> range(start: 2024-03-15T09:00:00Z, stop: 2024-03-15T10:00:00Z) |> )"
            R"(filter(fn: (r) => r._measurement == "cpu") |> filter(fn: (r) => r["host"] == "a" and )"
            R"(r["_field"] == "usage") |> drop(columns: ["_start", "_stop", "_measurement"]) |> )"
            R"(sort(columns: ["_time"], desc: true) |> limit(n:10, offset:20) |> pivot(rowKey:["_time"], )"
            R"(columnKey: ["_field"], valueColumn: "_value") |> group() |> limit(n:10))");

  // Without a start the range begins at the epoch, since Flux's range() requires one. The count
  // has no sort, limit or pivot step.
  EXPECT_EQ(
      *flux::CountText(Q("usage"), "b", "cpu"),
      R"(from(bucket:"b") |> range(start: 1970-01-01T00:00:00Z) |> filter(fn: (r) => r._measurement == )"
      R"("cpu") |> filter(fn: (r) => r["_field"] == "usage") |> drop(columns: ["_start", "_stop", )"
      R"("_measurement"]) |> count())");

  // Tags and field play no part in this text; it depends on the bucket, the measurement and the
  // range. Here the measurement filter is spelled r["_measurement"], while the find and count
  // texts write r._measurement. Both mean the same in Flux, but the comparison is by character.
  EXPECT_EQ(*flux::FieldNamesText(Q(), "b", "cpu"),
            R"(from(bucket:"b") |> range(start: 1970-01-01T00:00:00Z) |> filter(fn: (r) => )"
            R"(r["_measurement"] == "cpu") |> keys() |> keep(columns: ["_field"]) |> distinct())");
}

// Walks through the 16 combinations of the low four type bits. Bit 1 switches the start on, bit 2
// the stop, and bit 4 a step, which is refused; bit 8 leaves the range unchanged. So 11 = 8 + 2 +
// 1 gives 11 % 8 = 3, start and stop, while 12 % 8 = 4 is a failure.
TEST(FluxText, RangeBits) {
  const std::string head = R"(from(bucket:"b") |> )";
  const std::string tail = R"( |> filter(fn: (r) => r._measurement == "cpu"))";
  const char* s = "2024-03-15T09:00:00Z";
  const char* e = "2024-03-15T10:00:00Z";
  const std::string cases[] = {
      "range(start: 1970-01-01T00:00:00Z)",
      std::string("range(start: ") + s + ")",
      std::string("range(start: 1970-01-01T00:00:00Z, stop: ") + e + ")",
      std::string("range(start: ") + s + ", stop: " + e + ")",
  };
  for (QueryType bits = 0; bits < 16; ++bits) {
    Query q = Q();
    // Start, stop and step are filled in whatever the bits say. This shows that the bits decide
    // what reaches the text, not whether a time happens to be set.
    q.timeRange = {kS, kE, std::chrono::hours(1), bits};
    auto find = flux::generateFluxForFind(q, "b", "cpu", false, false);
    auto fields = flux::FieldNamesText(Q(), "b", "cpu");
    fields = flux::FieldNamesText(q, "b", "cpu");
    // Set only now because CountText refuses a query without a field, while the find text above is
    // meant to have no field filter.
    q.field = "f";
    auto count = flux::CountText(q, "b", "cpu");
    if (bits % 8 >= 4) {
      // The three generators must refuse the step with the same message, so a caller sees no
      // difference between a find, a count and the lookup of field names.
      for (const auto* r : {&find, &fields, &count}) {
        ASSERT_FALSE(*r) << int(bits);
        EXPECT_EQ(r->error().Message(), "influxdbv2 do not support set step option in query");
      }
      continue;
    }
    // Must stop the test on failure, because the lines below dereference the three results.
    ASSERT_TRUE(find && fields && count) << int(bits);
    // Whatever stands before the first filter step is the source and the range, so comparing that
    // whole piece also catches an unwanted extra argument. The index stays within the four cases
    // because values of 4 to 7 have already left through the continue.
    EXPECT_EQ(find->substr(0, find->find(" |> filter")), head + cases[bits % 8]) << int(bits);
    EXPECT_THAT(*fields, HasSubstr(" |> " + cases[bits % 8] + " |> filter"));
    EXPECT_THAT(*count, HasSubstr(cases[bits % 8] + tail));
  }
}

// A negative page means no paging and gives a limit without an offset; page 0 is a real page and
// writes "offset:0". A limit of 0 with no page writes no limit step at all.
TEST(FluxText, Paging) {
  const std::string pivotStep =
      R"( |> pivot(rowKey:["_time"], columnKey: ["_field"], valueColumn: "_value"))";
  const std::string drop = R"(drop(columns: ["_start", "_stop", "_measurement"]))";
  struct Case {
    uint64_t limit;
    int page;
    bool pivot;
    std::string tail;  // after the drop step
  };
  const Case cases[] = {
      {10, -1, true, " |> limit(n:10)" + pivotStep + " |> group() |> limit(n:10)"},
      {0, -1, true, pivotStep},
      {0, -1, false, ""},
      {10, 2, false, " |> limit(n:10, offset:20)"},
      {10, 0, false, " |> limit(n:10, offset:0)"},
      {10, -1, false, " |> limit(n:10)"},
  };
  for (const auto& c : cases) {
    Query q = Q();
    q.limit = c.limit;
    q.page = c.page;
    const std::string text = Find(q, false, c.pivot);
    ASSERT_THAT(text, HasSubstr(drop));
    // Compares everything after the drop step rather than searching for a part, so a limit or
    // group step that should be absent fails the case too.
    EXPECT_EQ(text.substr(text.find(drop) + drop.size()), c.tail) << c.limit << " " << c.page;
  }
  // An offset past the largest signed count is refused, not wrapped.
  const Case overflows[] = {
      {uint64_t{1} << 63, 2, false,
       "error: page 2 of 9223372036854775808 points starts beyond the largest offset the server takes"},
      {UINT64_MAX, 1, true,
       "error: page 1 of 18446744073709551615 points starts beyond the largest offset the server takes"},
      {uint64_t{1} << 62, 2, false,
       "error: page 2 of 4611686018427387904 points starts beyond the largest offset the server takes"},
  };
  // Here tail holds the complete error. The products go wrong in different ways: 2^63 * 2 wraps to
  // 0 in 64 bits, UINT64_MAX * 1 does not wrap but exceeds the signed range, and 2^62 * 2 = 2^63
  // is exactly one past the largest signed value.
  for (const auto& c : overflows) {
    Query q = Q();
    q.limit = c.limit;
    q.page = c.page;
    EXPECT_EQ(Find(q, false, c.pivot), c.tail);
  }
  // The other side of the bound: 1 * INT64_MAX is the largest offset that still fits and is
  // accepted.
  Query edge = Q();
  edge.limit = INT64_MAX;
  edge.page = 1;
  EXPECT_THAT(Find(edge, false, false),
              HasSubstr(" |> limit(n:9223372036854775807, offset:9223372036854775807)"));
  // Only the product of page and limit is bounded. With page 0 the offset is 0, so even a limit of
  // 2^63 passes.
  edge.limit = uint64_t{1} << 63;
  edge.page = 0;
  EXPECT_THAT(Find(edge, false, false), HasSubstr(", offset:0)"));
  // The limit is still 0 here. A page has no size without a limit, so asking for one is an error
  // and is not treated as "everything".
  Query q = Q();
  q.page = 0;
  EXPECT_EQ(Find(q, false, true), "error: do not specify how many data points will show in one page");
}

TEST(FluxText, FiltersAndEscaping) {
  const std::string m = R"(filter(fn: (r) => r._measurement == "cpu") |> )";
  // Cuts out the step between the measurement filter and the drop step, which is where the tag and
  // field filters go.
  auto filterOf = [&](const Query& q, bool regexp) {
    std::string t = Find(q, regexp, false);
    const size_t at = t.find(m);
    // A failed generation contains no measurement filter, so its error text is returned whole and
    // shows up in the comparison.
    if (at == std::string::npos) return t;
    t = t.substr(at + m.size());
    // With no tag or field filter the remainder starts with "drop(" directly, " |> drop" is not
    // found, and substr keeps the entire remainder. That is why the case for an empty query
    // expects the drop step itself.
    return t.substr(0, t.find(" |> drop"));
  };
  EXPECT_EQ(filterOf(Q("", {{"host", "a"}}), false), R"(filter(fn: (r) => r["host"] == "a"))");
  // Several values of one tag become alternatives joined by "or". The parentheses are needed
  // because further conditions are joined with "and", which binds tighter in Flux.
  EXPECT_EQ(filterOf(Q("", {{"host", json::Value({"a", "b"})}}), true),
            R"(filter(fn: (r) => (r["host"] =~ /a/ or r["host"] =~ /b/)))");
  EXPECT_EQ(filterOf(Q("", {{"host", json::Value::array()}}), false), R"(filter(fn: (r) => ()))");
  EXPECT_EQ(filterOf(Q("usage"), false), R"(filter(fn: (r) => r["_field"] == "usage"))");
  EXPECT_EQ(filterOf(Q("us.*"), true), R"(filter(fn: (r) => r["_field"] =~ /us.*/))");
  EXPECT_EQ(filterOf(Q(), false), "drop(columns: [\"_start\", \"_stop\", \"_measurement\"])");

  // A count's filters are never regular expressions.
  EXPECT_THAT(
      *flux::CountText(Q("usage", {{"host", json::Value({"a", "b"})}}), "b", "cpu"),
      HasSubstr(R"(filter(fn: (r) => (r["host"] == "a" or r["host"] == "b") and r["_field"] == "usage"))"));

  // The tag vectors are written directly, past AddTag, so that a value of the wrong type reaches
  // the text generator and its own check is exercised.
  Query bad = Q();
  bad.tagNames = {"host"};
  bad.tagValues = {json::Value(5)};
  EXPECT_EQ(Find(bad, false, false),
            "error: unsupported tag type 'number', tags only support 'string' and '[]string' type");
  // One element that is not a string spoils the whole list, and the message names the type of the
  // list, not of the element.
  bad.tagValues = {json::Value({"a", 1})};
  EXPECT_EQ(Find(bad, false, false),
            "error: unsupported tag type 'array', tags only support 'string' and '[]string' type");

  // An unescaped "${" would start an interpolation inside a Flux string, so the dollar sign gets a
  // backslash just as the quote and the backslash do.
  EXPECT_EQ(flux::Quote(R"(a"b\c${x})"), R"("a\"b\\c\${x}")");
  // Neither dollar sign is directly followed by an opening brace, so nothing is escaped.
  EXPECT_EQ(flux::Quote("$x {$}"), R"("$x {$}")");
  // Tag names go through the same quoting as tag values, since both come from the caller.
  EXPECT_EQ(filterOf(Q("", {{R"(h"st)", R"(a"b\c${x})"}}), false),
            R"(filter(fn: (r) => r["h\"st"] == "a\"b\\c\${x}"))");
  EXPECT_THAT(Find(Q(), false, false), HasSubstr(R"(from(bucket:"b"))"));
  // Bucket and measurement are quoted as well. A "${" at the very end of the name is still
  // escaped, and the trailing backslash is doubled so that it cannot swallow the closing quote.
  EXPECT_THAT(*flux::generateFluxForFind(Q(), R"(b"${)", R"(c\)", false, false),
              HasSubstr(R"(from(bucket:"b\"\${") |> range(start: 1970-01-01T00:00:00Z) |> )"
                        R"(filter(fn: (r) => r._measurement == "c\\"))"));

  // Trailing zeros of the fraction are dropped, so 500000000 ns becomes ".5". The offset is given
  // in seconds: 7200 is written as +02:00, and the clock reading is not converted to UTC.
  EXPECT_EQ(flux::TimeText(zerra::Time::Date(2024, 3, 15, 9, 7, 0, 500000000, 7200)),
            "2024-03-15T09:07:00.5+02:00");
  EXPECT_EQ(flux::TimeText(zerra::Time::Date(2024, 3, 15, 9, 7, 0, 123456789)),
            "2024-03-15T09:07:00.123456789Z");
  // A zero fraction leaves out the dot as well. An offset of -5400 seconds is -01:30, so the sign
  // must apply to hours and minutes together.
  EXPECT_EQ(flux::TimeText(zerra::Time::Date(2024, 3, 15, 7, 37, 0, 0, -5400)), "2024-03-15T07:37:00-01:30");

  // A bare slash would end the regular expression early, so it gets a backslash.
  EXPECT_EQ(*flux::QuoteRegex("a/b"), R"(/a\/b/)");
  // This slash is already escaped. Adding another backslash would turn the pair into an escaped
  // backslash followed by a bare slash, which would end the pattern.
  EXPECT_EQ(*flux::QuoteRegex(R"(a\/b)"), R"(/a\/b/)");
  // A final lone backslash would escape the closing slash, so there is no correct way to quote
  // this pattern and it is refused. The next check shows the failure passing through the find
  // text.
  EXPECT_FALSE(flux::QuoteRegex(R"(a\)"));
  EXPECT_THAT(Find(Q("", {{"host", R"(a\)"}}), true, false), HasSubstr("lone backslash"));
}

// In find texts the field is optional, since an empty one just leaves out the filter; a count
// without it is refused before any text is made.
TEST(FluxText, CountNeedsAField) {
  EXPECT_EQ(flux::CountText(Q(), "b", "cpu").error().Message(), "must specify a field");
}

// The predicate language of the delete endpoint uses a single "=", unlike the "==" of Flux. The
// measurement is quoted like a Flux string, so a quote or a trailing backslash in a name cannot
// end the value early.
TEST(FluxText, DeletePredicate) {
  EXPECT_EQ(flux::DeletePredicate("cpu"), R"(_measurement="cpu")");
  EXPECT_EQ(flux::DeletePredicate(R"(c"x\)"), R"(_measurement="c\"x\\")");
}

// The backend against an in-process fake with organisation "o".
class Influxv2Test : public ::testing::Test {
 protected:
  // Must contain "token-": TheTokenTravelsOnlyInItsHeader searches the recorded requests for that
  // piece, and with a token lacking it the search would find nothing and prove nothing.
  static constexpr const char* kToken = "secret-token-4711";

  // The fake must be listening before Conf() asks for its address. The organisation has to exist
  // because ConnectDB looks it up when it creates a bucket.
  void SetUp() override {
    auto port = fake_.Start();
    ASSERT_TRUE(port) << port.error().Message();
    fake_.AddOrg("o");
  }

  dbconfig::DBConf Conf(std::string org = "o", std::string token = kToken) {
    dbconfig::DBConf conf;
    conf.DBType = "influxdbv2";
    conf.Url = fake_.address();
    conf.Organization = std::move(org);
    conf.Token = std::move(token);
    return conf;
  }

  std::shared_ptr<dbProviderHandle> Provider(dbconfig::DBConf conf, Influxv2Options opts = {}) {
    // Swaps the real clock for the fixed one even when a test passes options of its own, so the
    // stop time of deleteCollection stays predictable.
    if (!opts.clock || opts.clock == &Clock::Real()) opts.clock = &clock_;
    auto p = initInfluxv2(true, conf, std::move(opts));
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value. The nullptr returned below lets the caller stop instead of
    // dereferencing a failed result.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }

  // A database "d" (made in the fake), its requests so far forgotten.
  std::shared_ptr<dbHandle> Db(Influxv2Options opts = {}, bool connectTimeout = true) {
    // The bucket must exist before ConnectDB, which would otherwise create it and go through the
    // organisation lookup too.
    fake_.AddBucket("o", "d");
    provider_ = Provider(Conf(), std::move(opts));
    if (!provider_) return nullptr;
    auto db = provider_->ConnectDB("d", connectTimeout);
    EXPECT_TRUE(db) << db.error().Message();
    fake_.Take();
    return db ? *db : nullptr;
  }

  // "METHOD path" of the requests so far, then forgotten.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : fake_.Take()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Each point carries the tag host=a, which is the "host=a" in the expected line protocol.
  static Point Pt(std::string measurement, std::map<std::string, json::Value> fields, zerra::Time t) {
    Point p;
    p.Measurement = std::move(measurement);
    p.Tags = {{"host", "a"}};
    p.Fields = std::move(fields);
    p.Timestamp = t;
    return p;
  }

  // Declared before provider_, which holds a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the provider. The 600000000 ns show up as ".6" in the delete
  // request.
  FakeClock clock_{zerra::Time::Date(2026, 1, 2, 3, 4, 5, 600000000)};
  Influx2Fake fake_{{.token = kToken}};
  std::shared_ptr<dbProviderHandle> provider_;
};

// Making the provider only pings. An existing bucket then costs one lookup by name; a missing one
// costs three requests: the lookup, the organisation's id, and the creation.
TEST_F(Influxv2Test, ConnectLooksUpTheBucketAndMakesAMissingOne) {
  fake_.AddBucket("o", "there");
  auto p = Provider(Conf());
  ASSERT_TRUE(p);
  EXPECT_THAT(Sent(), ElementsAre("GET /ping"));

  ASSERT_TRUE(p->ConnectDB("there", true));
  auto reqs = fake_.Take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Param("name"), "there");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Token ") + kToken);

  ASSERT_TRUE(p->ConnectDB("new", false));
  reqs = fake_.Take();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path + "?name=" + reqs[0].Param("name"),
            "GET /api/v2/buckets?name=new");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path + "?org=" + reqs[1].Param("org"), "GET /api/v2/orgs?org=o");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "POST /api/v2/buckets");
  auto body = json::Parse(reqs[2].body);
  ASSERT_TRUE(body);
  auto bucket = fake_.Bucket("new");
  ASSERT_TRUE(bucket);
  // The creation request needs the organisation's id, not its name, which is why the lookup of "o"
  // comes in between. The empty rule list leaves the bucket without an expiry.
  EXPECT_EQ(
      *body,
      json::Value({{"orgID", bucket->orgID}, {"name", "new"}, {"retentionRules", json::Value::array()}}));
  EXPECT_THAT(bucket->retentionRules, IsEmpty());
}

// The ping does not involve the organisation, so the provider is made without complaint and the
// wrong name surfaces only when a bucket has to be created. The request list ends at the
// organisation lookup, so no creation was attempted.
TEST_F(Influxv2Test, ConnectWithAMissingOrganisationFails) {
  auto p = Provider(Conf("nope"));
  fake_.Take();
  auto db = p->ConnectDB("d", true);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), R"(organization "nope" not found)");
  EXPECT_THAT(Sent(), ElementsAre("GET /api/v2/buckets", "GET /api/v2/orgs"));
  EXPECT_FALSE(fake_.Bucket("d"));
}

// A bucket holds a single rule here, so a list of none or two is refused. The first two strings of
// a policy are durations and must parse.
TEST_F(Influxv2Test, RetentionRule) {
  auto db = Db();
  auto err = db->addRetentionPolicies({{"30d", "1d", "a", 1, ""}, {"1d", "1h", "b", 1, ""}}, true);
  EXPECT_EQ(err.Message(), "influxv2 only support add one rp on each database, now rp number is 2");
  EXPECT_EQ(db->addRetentionPolicies({}, true).Message(),
            "influxv2 only support add one rp on each database, now rp number is 0");
  EXPECT_TRUE(db->addRetentionPolicies({{"1x", "1d", "a", 1, ""}}, true));
  EXPECT_EQ(db->addRetentionPolicies({{"1x", "1d", "a", 1, ""}}, true).Message(),
            timeStringToSeconds("1x").error().Message());
  EXPECT_TRUE(db->addRetentionPolicies({{"30d", "1y", "a", 1, ""}}, true));
  // The refusals above happen before the bucket is looked up, so bad arguments cost no request.
  EXPECT_THAT(Sent(), IsEmpty());

  // The durations are sent in seconds: 30d is 30 * 86400 = 2592000 and 1d is 86400. The remaining
  // members are ignored. Two requests are needed because the update addresses the bucket by id,
  // which only the lookup by name provides.
  ASSERT_FALSE(db->addRetentionPolicies({{"30d", "1d", "ignored", 3, "ignored"}}, true));
  auto reqs = fake_.Take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/v2/buckets");
  const auto id = fake_.Bucket("d")->id;
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "PATCH /api/v2/buckets/" + id);
  auto body = json::Parse(reqs[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["retentionRules"],
            json::Value::array({{{"everySeconds", 2592000}, {"shardGroupDurationSeconds", 86400}}}));

  auto list = db->getRetentionPolicies("d", true);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  // Read back, the durations are plain seconds without a unit, so "30d" does not return as it was
  // given, and the ignored members come back empty or zero.
  EXPECT_EQ((*list)[0], (RetentionPolicy{"2592000", "86400", "", 0, ""}));

  for (const std::vector<RetentionPolicy>& any :
       {std::vector<RetentionPolicy>{},
        std::vector<RetentionPolicy>{{"1d", "1h", "a", 1, ""}, {"2d", "", "", 0, ""}}}) {
    // Clears what the read above, or the previous round, left in the log, so that the two requests
    // counted are those of the delete.
    fake_.Take();
    ASSERT_FALSE(db->deleteRetentionPolicies(any, true));
    reqs = fake_.Take();
    ASSERT_EQ(reqs.size(), 2u);
    // The given list has no effect: an empty one and one with two policies send the same rule. It
    // sets everySeconds to 0, which means no expiry, and a shard group of 7 * 86400 = 604800
    // seconds.
    EXPECT_EQ(json::Parse(reqs[1].body)->at("retentionRules"),
              json::Value::array({{{"everySeconds", 0}, {"shardGroupDurationSeconds", 604800}}}));
  }
}

// A bucket without rules gives an empty list, not an error and not an entry of zeros. A rule
// lacking its shard-group duration is still listed, with "0" in that place.
TEST_F(Influxv2Test, RetentionRulesAsTheBucketHoldsThem) {
  auto db = Db();
  auto list = db->getRetentionPolicies("d", true);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, IsEmpty());

  // A rule without a shard-group duration, as another tool may leave it.
  fake_.Script(
      "GET", "/api/v2/buckets",
      {.status = 200,
       .body =
           R"({"buckets":[{"id":"1","name":"d","retentionRules":[{"type":"expire","everySeconds":3600}]}]})"});
  list = db->getRetentionPolicies("d", true);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (RetentionPolicy{"3600", "0", "", 0, ""}));
}

TEST_F(Influxv2Test, AGoneBucketFailsTheLookup) {
  auto db = Db();
  fake_.RemoveBucket("d");
  EXPECT_EQ(db->addRetentionPolicies({{"30d", "1d", "", 0, ""}}, true).Message(), R"(bucket "d" not found)");
  EXPECT_EQ(db->deleteRetentionPolicies({}, true).Message(), R"(bucket "d" not found)");
  auto list = db->getRetentionPolicies("d", true);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), R"(bucket "d" not found)");
  // Three calls, three lookups: the add and the delete stop after the failed lookup, and no PATCH
  // follows.
  EXPECT_THAT(Sent(), ElementsAre("GET /api/v2/buckets", "GET /api/v2/buckets", "GET /api/v2/buckets"));
}

TEST_F(Influxv2Test, WritesAreOneRequestPerCall) {
  auto db = Db();
  // Making a collection sends nothing. The log is not cleared between here and the write, yet
  // exactly one request is expected below.
  auto coll = *db->createCollection("cpu", nullptr, true);
  const zerra::Time t = zerra::Time::FromUnix(1710493620, 5);
  // The points name "mem" and "disk", but a write through the collection puts its own name, "cpu",
  // in their place. They are sent in one body, one line per point.
  const Point a = Pt("mem", {{"v", 1.5}}, t),
              b = Pt("disk", {{"n", json::Value(uint64_t{7})}}, t.Add(std::chrono::seconds(1)));
  const Point* both[] = {&a, &b};
  ASSERT_FALSE(coll->addDataPoints(both, true));
  auto reqs = fake_.Take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v2/write");
  EXPECT_EQ(reqs[0].Param("org"), "o");
  EXPECT_EQ(reqs[0].Param("bucket"), "d");
  EXPECT_EQ(reqs[0].Param("precision"), "ns");
  // The suffix carries the type: a double has none and an unsigned integer ends in "u". The
  // timestamp is seconds and nanoseconds joined, so 1710493620 s and 5 ns give
  // 1710493620000000005, in line with the precision "ns" of the request.
  EXPECT_EQ(fake_.Written("o", "d"),
            "cpu,host=a v=1.5 1710493620000000005\n"
            "cpu,host=a n=7u 1710493621000000005\n");

  // An empty list counts as success and sends no request.
  ASSERT_FALSE(coll->addDataPoints({}, true));
  ASSERT_FALSE(db->addDataPoints({}, true));
  EXPECT_THAT(Sent(), IsEmpty());

  ASSERT_FALSE(db->addDataPoint(a, true));
  EXPECT_THAT(Sent(), ElementsAre("POST /api/v2/write"));
  // Written through the database handle, the point keeps its own measurement "mem". The leading
  // line break shows that it was appended to the two earlier lines.
  EXPECT_THAT(fake_.Written("o", "d"), HasSubstr("\nmem,host=a v=1.5 1710493620000000005\n"));
}

TEST_F(Influxv2Test, DatabaseLevelCallsWorkBeforeAnyCollection) {
  auto db = Db();
  // The handle from ConnectDB is used directly, with no createCollection before it. A signed
  // integer gets the suffix "i" in the line protocol.
  ASSERT_FALSE(db->addDataPoint(Pt("mem", {{"v", 1}}, kS), true));
  EXPECT_EQ(fake_.Written("o", "d"), "mem,host=a v=1i 1710493200000000000\n");
  // Nothing is scripted for this text, so the fake's answer holds no records, and that must read
  // as an empty list rather than a failure.
  auto rows = db->findPivotDataPointsWithSyntax(R"(from(bucket:"d") |> range(start: -1h))", true);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_THAT(*rows, IsEmpty());
  auto reqs = fake_.Take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/v2/query");
  EXPECT_EQ(reqs[1].Param("org"), "o");
  auto body = json::Parse(reqs[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["query"], R"(from(bucket:"d") |> range(start: -1h))");
  EXPECT_EQ((*body)["type"], "flux");
  // The server includes these annotation lines only on request, and the CSV reader depends on them
  // for column types, group flags and default values.
  EXPECT_EQ((*body)["dialect"]["annotations"], json::Value({"datatype", "group", "default"}));
  EXPECT_EQ((*body)["dialect"]["header"], true);
}

TEST_F(Influxv2Test, DeleteCollectionRemovesUpToNow) {
  auto db = Db();
  ASSERT_FALSE(db->deleteCollection("cpu", true));
  ASSERT_FALSE(db->deleteCollection(R"(c"x)", true));
  auto reqs = fake_.Take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v2/delete");
  EXPECT_EQ(reqs[0].Param("org"), "o");
  EXPECT_EQ(reqs[0].Param("bucket"), "d");
  // The delete endpoint requires both ends of the range: the start is the epoch and the stop is
  // the injected clock's time, so points stamped later than now are left alone.
  EXPECT_EQ(*json::Parse(reqs[0].body), json::Value({{"start", "1970-01-01T00:00:00Z"},
                                                     {"stop", "2026-01-02T03:04:05.6Z"},
                                                     {"predicate", R"(_measurement="cpu")"}}));
  EXPECT_EQ(json::Parse(reqs[1].body)->at("predicate"), R"(_measurement="c\"x")");
}

TEST_F(Influxv2Test, PingFailures) {
  dbconfig::DBConf conf = Conf();
  const zerra::testing::ClosedPort closed;
  conf.Url = closed.address();
  // Calls initInfluxv2 directly because Provider() treats a failure as a test failure. Only the
  // start of the message is compared, since the rest comes from the connection attempt and depends
  // on the platform.
  auto p = initInfluxv2(false, conf);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), ::testing::StartsWith("ping influx failed: GET /ping: "));

  // Here the server does answer, but with an error status. That gives a fixed message, and the
  // body of the answer does not appear in it.
  fake_.Script("GET", "/ping", {.status = 503, .body = "starting"});
  p = initInfluxv2(false, Conf());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "influxdb server is not running");
}

TEST_F(Influxv2Test, DropAndDisconnect) {
  auto db = Db();
  EXPECT_EQ(provider_->DropDB("d", true).Message(), "unimplemented");
  EXPECT_FALSE(provider_->DisConnectDB(true));
  // Closing the client makes handles already given out fail. The empty request log below shows
  // that the write was stopped before it was sent.
  EXPECT_TRUE(db->addDataPoint(Pt("m", {{"v", 1}}, kS), true));  // the client is closed
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(Influxv2Test, ShortenedDeadlines) {
  // Pinged and connected without the short deadlines: a loaded machine may need longer.
  auto db =
      Db({.shortDeadline = std::chrono::milliseconds(100), .longDeadline = std::chrono::milliseconds(100)},
         false);
  ASSERT_TRUE(db);
  // Both the lookup and the write are delayed, and both deadlines are shortened, so the test holds
  // whichever of the two an operation uses.
  fake_.Script("GET", "/api/v2/buckets", {.delay = std::chrono::seconds(5)});
  fake_.Script("POST", "/api/v2/write", {.delay = std::chrono::seconds(5)});
  const auto start = std::chrono::steady_clock::now();
  auto list = db->getRetentionPolicies("d", true);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("timed out"));
  Err e = db->addDataPoint(Pt("m", {{"v", 1}}, kS), true);
  EXPECT_THAT(e.Message(), HasSubstr("timed out"));
  // Two timeouts of 100 ms take about 0.2 s. The bound of 4 s leaves room for a slow machine yet
  // stays below a single delay of 5 s, so waiting out even one answer fails the check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(Influxv2Test, TheTokenTravelsOnlyInItsHeader) {
  fake_.AddBucket("o", "d");
  // Making the provider succeeds even with a wrong token, because the ping passes without a valid
  // one. The token is first tested by the bucket lookup in ConnectDB.
  auto p = Provider(Conf("o", "wrong-token-0815"));
  auto db = p->ConnectDB("d", true);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "unauthorized: unauthorized access");

  auto good = Db();
  fake_.Script("POST", "/api/v2/write", {.status = 401, .body = R"({"code":"unauthorized","message":"no"})"});
  Err e = good->addDataPoint(Pt("m", {{"v", 1}}, kS), true);
  // An error is built from the "code" and "message" of the server's JSON answer, joined by a
  // colon.
  EXPECT_EQ(e.Message(), "unauthorized: no");
  fake_.ClearScripts();
  EXPECT_THAT(good->getRetentionPolicies("other", true).error().Message(), Not(HasSubstr(kToken)));
  ASSERT_FALSE(good->deleteCollection("cpu", true));

  // The search is for "token-", which both the valid and the wrong token contain. Header names are
  // compared without regard to case, as HTTP defines them, so that only the real Authorization
  // header is exempt.
  for (const auto& r : fake_.Requests()) {
    for (const auto& [k, v] : r.headers) {
      if (strcasecmp(k.c_str(), "Authorization") != 0) {
        EXPECT_THAT(v, Not(HasSubstr("token-"))) << k;
      }
    }
    for (const auto& [k, v] : r.params) EXPECT_THAT(v, Not(HasSubstr("token-"))) << k;
    EXPECT_THAT(r.path + r.body, Not(HasSubstr("token-")));
  }
}

// Annotated-CSV answers read as records.
const char* kTypes =
    "#datatype,string,long,long,unsignedLong,double,string,boolean,dateTime:RFC3339Nano,duration\r\n"
    "#group,false,false,false,false,false,true,false,false,false\r\n"
    "#default,_result,,,,,,,,\r\n"
    ",result,table,l,u,d,s,b,_time,du\r\n"
    ",,0,-5,18446744073709551615,1.5,x,true,2024-03-15T09:07:00.123456789Z,1h\r\n"
    ",,0,0,0,+Inf,y,false,2024-03-15T09:07:00+02:00,\r\n"
    ",,0,0,0,-Inf,,false,,\r\n"
    ",,0,0,0,NaN,,false,,\r\n"
    "\r\n";

// The second table brings its own annotations and columns, so nothing may carry over from the
// first. An empty cell takes the column's default ("dflt") or, without one, becomes null. The
// quoted cell holds doubled quotes, a comma and a line break, so a row cannot be found by
// splitting at line ends.
const char* kTwoTables =
    "#datatype,string,long,string\n"
    "#group,false,false,true\n"
    "#default,_result,,\n"
    ",result,table,host\n"
    ",,0,a\n"
    "\n"
    "#datatype,string,long,double,string,string\n"
    "#group,false,false,false,false,false\n"
    "#default,_result,,,dflt,\n"
    ",result,table,v,withDefault,without\n"
    ",,1,2.5,,\n"
    ",,1,3.5,\"he said \"\"hi\"\", then\nleft\",x\n"
    "\n";

// A query can fail after the server has begun a successful answer; the failure then arrives as a
// table with an "error" column. The reader must turn it into an Err with that text instead of
// delivering it as a record.
const char* kErrorTable =
    "#datatype,string,string\n"
    "#group,true,true\n"
    "#default,,\n"
    ",error,reference\n"
    ",failed to parse query,897\n";

// Converting to the map type that the handles return lets expected rows be written as plain
// initializer lists in any order.
std::map<std::string, json::Value> Row(json::Value v) {
  return v.get<std::map<std::string, json::Value>>();
}

// The network may cut the body anywhere, so the records must not depend on the pieces. Single
// bytes separate each CR from its LF, steps of 7 cut through cells, and the last step is the whole
// body at once.
TEST(FluxCsv, ReadsTypedRecordsInAnyChunking) {
  for (size_t step : {size_t{1}, size_t{7}, std::string_view(kTypes).size()}) {
    std::vector<fluxcsv::Record> got;
    fluxcsv::Reader reader([&](fluxcsv::Record&& r) {
      got.push_back(std::move(r));
      return Err();
    });
    std::string_view body = kTypes;
    // substr clips the last piece at the end of the body, so the step need not divide its length.
    for (size_t i = 0; i < body.size(); i += step) ASSERT_FALSE(reader.Feed(body.substr(i, step)));
    ASSERT_FALSE(reader.Finish());
    ASSERT_EQ(got.size(), 4u) << step;
    const auto& r = got[0];
    // The cell is empty in the row; "_result" is the column's default.
    EXPECT_EQ(*r.Get("result"), "_result");
    EXPECT_EQ(*r.Get("table"), 0);
    EXPECT_EQ(*r.Get("l"), -5);
    // 18446744073709551615 does not fit a signed 64-bit integer, so an unsignedLong must stay
    // unsigned in the JSON value.
    EXPECT_TRUE(r.Get("u")->is_number_unsigned());
    EXPECT_EQ(r.Get("u")->get<uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(*r.Get("d"), 1.5);
    EXPECT_EQ(*r.Get("s"), "x");
    EXPECT_EQ(*r.Get("b"), true);
    // Times stay text as the server sent them, which keeps the nine fraction digits here and the
    // offset of the second row.
    EXPECT_EQ(*r.Get("_time"), "2024-03-15T09:07:00.123456789Z");
    EXPECT_EQ(*r.Get("du"), "1h");
    EXPECT_EQ(r.ColumnOf("s")->group, true);
    EXPECT_EQ(r.ColumnOf("u")->type, "unsignedLong");
    EXPECT_EQ(*got[1].Get("d"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*got[1].Get("_time"), "2024-03-15T09:07:00+02:00");
    EXPECT_TRUE(got[1].Get("du")->is_null());
    EXPECT_EQ(*got[2].Get("d"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(got[2].Get("s")->is_null());
    // NaN is unequal even to itself, so it cannot be checked with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(got[3].Get("d")->get<double>()));
  }
}

TEST(FluxCsv, ReadFailures) {
  // One valid table start with four cells per line, counting the empty one at the front. The cases
  // append rows to it, so ",,0" has 3 cells where the header has 4.
  const std::string head =
      "#datatype,string,long,double\n#group,false,false,false\n#default,_result,,\n"
      ",result,table,v\n";
  struct Case {
    std::string body, err;
  };
  const Case cases[] = {
      {kErrorTable, "failed to parse query"},
      {head + ",,0,1.5\n,,0", "a row of the answer has 3 cells where its header has 4"},
      {head + ",,0,1.5\n,,0,\"2", "the answer ends inside a quoted cell"},
      {"#datatype,string,long,float\n#group,false,false,false\n#default,_result,,\n,result,table,v\n,,0,1\n",
       R"(unknown type "float" of column "v")"},
      {head + ",,0,x\n", R"(cannot read "x" as double in column "v")"},
      {head + ",,zero,1\n", R"(cannot read "zero" as long in column "table")"},
      {"#datatype,string,long,boolean\n#group,false,false,false\n#default,_result,,\n,result,table,v\n,,0,"
       "yes\n",
       R"(cannot read "yes" as boolean in column "v")"},
      {"#datatype,string,long\n#group,false,false\n", "the answer ends before a table's header"},
  };
  for (const auto& c : cases) {
    // The callback accepts each record, so an error can only come from the reader. In the second
    // and third cases one good row comes first, and the cut row after it still fails the whole
    // read.
    Err e = fluxcsv::Read(c.body, [](fluxcsv::Record&&) { return Err(); });
    EXPECT_EQ(e.Message(), c.err) << c.body;
  }
  // A row longer than the limit is refused before it ends.
  fluxcsv::Reader reader([](fluxcsv::Record&&) { return Err(); }, {.maxRow = 64, .maxColumns = 4});
  // The limit applies to one row, not to the answer: the head alone is 89 bytes and passes, since
  // its longest line has 28. The quoted cell is never closed, so the error must come from Feed and
  // not from waiting for the row's end.
  EXPECT_EQ(reader.Feed(head + ",,0,\"" + std::string(100, 'x')).Message(),
            "a row of the answer is longer than 64 bytes");
  fluxcsv::Reader wide([](fluxcsv::Record&&) { return Err(); }, {.maxRow = 64, .maxColumns = 4});
  // A fresh reader, since the one above has already failed. The head's four cells were within the
  // limit of 4; this line goes beyond it.
  EXPECT_EQ(wide.Feed(",a,b,c,d,e\n").Message(), "a row of the answer has more than 4 columns");
}

// Reads through the backend, against answers scripted in the fake.
class Influxv2QueryTest : public Influxv2Test {
 protected:
  void SetUp() override {
    Influxv2Test::SetUp();
    Influxv2Options opts;
    // Records the deadline of each query request in milliseconds: 0 as given for "no deadline", -1
    // when the request has none set at all.
    opts.observer = [this](const http::Request& r) {
      if (r.path != "/api/v2/query") return;
      // Some tests run finds on several threads, so the observer may be called concurrently.
      std::lock_guard lock(mu_);
      timeouts_.push_back(r.timeout.value_or(std::chrono::milliseconds(-1)).count());
    };
    db_ = Db(opts);
    coll_ = *db_->createCollection("cpu", nullptr, true);
    fake_.Take();
  }

  // The query texts the fake received, then forgotten.
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    for (const auto& r : fake_.Take()) {
      if (r.path == "/api/v2/query") out.push_back(json::Parse(r.body)->at("query"));
    }
    return out;
  }

  // The field names the fake answers for the query's range.
  void Fields(const Query& q, std::vector<std::string> names) {
    std::string csv =
        "#datatype,string,long,string\n#group,false,false,false\n#default,_result,,\n"
        ",result,table,_field\n";
    for (const auto& n : names) csv += ",,0," + n + "\n";
    // The answer is tied to the exact text, which contains the range, so q must have the same
    // range as the query under test. The names go into the CSV unquoted and must not contain
    // commas, quotes or line breaks.
    fake_.ScriptQuery(*flux::FieldNamesText(q, "d", "cpu"), csv);
  }

  std::mutex mu_;
  std::vector<int64_t> timeouts_;
  std::shared_ptr<dbHandle> db_;
  std::shared_ptr<collectionHandle> coll_;
};

TEST_F(Influxv2QueryTest, SyntaxQueriesGiveRowsInAnswerOrder) {
  fake_.ScriptNextQuery(kTypes);
  auto rows = db_->findPivotDataPointsWithSyntax("whatever", true);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  // In rows the bookkeeping columns "result" and "table" are left out and "_time" is renamed to
  // "time".
  EXPECT_EQ((*rows)[0], Row({{"l", -5},
                             {"u", uint64_t{18446744073709551615u}},
                             {"d", 1.5},
                             {"s", "x"},
                             {"b", true},
                             {"time", "2024-03-15T09:07:00.123456789Z"},
                             {"du", "1h"}}));

  // Two tables with other columns; defaults, nulls and a quoted cell; no "_time", no "time".
  fake_.ScriptNextQuery(kTwoTables);
  rows = coll_->findPivotDataPointsWithSyntax("whatever", true);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_THAT(
      *rows,
      ElementsAre(Row({{"host", "a"}}), Row({{"v", 2.5}, {"withDefault", "dflt"}, {"without", nullptr}}),
                  Row({{"v", 3.5}, {"withDefault", "he said \"hi\", then\nleft"}, {"without", "x"}})));
  EXPECT_THAT(Queries(), ElementsAre("whatever", "whatever"));
}

TEST_F(Influxv2QueryTest, TablesBySyntaxStayReadable) {
  fake_.ScriptNextQuery(kTwoTables);
  auto tables = coll_->findDataPointsBySyntax("whatever", true);
  ASSERT_TRUE(tables) << tables.error().Message();
  // Drops the collection handle before the tables are read, which shows that they own their data.
  coll_.reset();
  ASSERT_EQ(tables->size(), 2u);
  // Index 2 because "result" and "table" come first. Unlike rows, tables keep these two columns,
  // in the column list as well as in the records. A column without a default shows an empty
  // string.
  EXPECT_EQ((*tables)[0]["columns"][2],
            json::Value({{"name", "host"}, {"type", "string"}, {"group", true}, {"default", ""}}));
  EXPECT_EQ((*tables)[0]["records"],
            json::Value::array({{{"result", "_result"}, {"table", 0}, {"host", "a"}}}));
  EXPECT_EQ((*tables)[1]["records"].size(), 2u);
  EXPECT_EQ((*tables)[1]["records"][0]["v"], 2.5);
  EXPECT_EQ((*tables)[1]["columns"][3]["default"], "dflt");
}

TEST_F(Influxv2QueryTest, FailuresOfRequestsAndOfReading) {
  ::testing::internal::CaptureStdout();
  fake_.ScriptNextQuery(kErrorTable);
  EXPECT_EQ(db_->findPivotDataPointsWithSyntax("x", true).error().Message(), "failed to parse query");
  // This script stays in force until ClearScripts, so it answers both of the next two calls.
  fake_.Script("POST", "/api/v2/query", {.status = 400, .body = R"({"code":"invalid","message":"m"})"});
  EXPECT_EQ(coll_->findPivotDataPointsWithSyntax("x", true).error().Message(), "invalid: m");
  EXPECT_EQ(coll_->findPivotDataPoints(Q(), true).error().Message(), "invalid: m");
  // Only the failure found inside an answer is printed; the two requests refused with status 400
  // return their error without output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Query error: failed to parse query\n");
  fake_.ClearScripts();

  ::testing::internal::CaptureStdout();
  const Query q = Q("usage");
  Fields(q, {"usage"});
  fake_.ScriptQuery(*flux::generateFluxForFind(q, "d", "cpu", false, true), kErrorTable);
  // The field names are read successfully first, and the error table comes from the find itself,
  // so this covers the second of the two queries.
  EXPECT_EQ(coll_->findDataPoints(q, true).error().Message(), "failed to parse query");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Query error: failed to parse query\n");

  // Cut inside the field names or the count: a failure, not fewer names or a smaller sum.
  ::testing::internal::CaptureStdout();
  fake_.ScriptQuery(*flux::FieldNamesText(q, "d", "cpu"),
                    "#datatype,string,long,string\n#group,false,false,false\n#default,_result,,\n"
                    ",result,table,_field\n,,0,usage\n,,0");
  // The name "usage" arrived complete before the cut, but the result must still be the reading
  // error, not a find with the names received so far. This script replaces the one set by Fields
  // for the same text.
  EXPECT_EQ(coll_->findDataPoints(q, true).error().Message(),
            "a row of the answer has 3 cells where its header has 4");
  fake_.ScriptQuery(*flux::CountText(q, "d", "cpu"),
                    "#datatype,string,long,long\n#group,false,false,false\n#default,_result,,\n"
                    ",result,table,_value\n,,0,3\n,,1");
  // The row with 3 was complete, so returning 3 would look like a valid count.
  EXPECT_EQ(coll_->countDataPoints(q, true).error().Message(),
            "a row of the answer has 3 cells where its header has 4");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The result needs an entry for each field name, even one without points, so the names are fetched
// before the points.
TEST_F(Influxv2QueryTest, AFindAsksForTheFieldNamesFirst) {
  Query q = Q("", {{"host", "a"}});
  Fields(q, {"usage"});
  ASSERT_TRUE(coll_->findDataPoints(q, true));
  EXPECT_THAT(Queries(), ElementsAre(*flux::FieldNamesText(q, "d", "cpu"),
                                     *flux::generateFluxForFind(q, "d", "cpu", false, true)));
  std::lock_guard lock(mu_);
  // The find gets 10000 ms, the default short deadline, while the query for the names is sent with
  // 0 although the caller asked for a timeout.
  EXPECT_THAT(timeouts_, ElementsAre(0, 10000));  // the field names without a deadline
}

TEST_F(Influxv2QueryTest, RegexFindReadsUnpivotedRecords) {
  const Query q = Q("", {{"host", "a|b"}});
  Fields(q, {"usage", "idle"});
  const std::string text = *flux::generateFluxForFind(q, "d", "cpu", true, false);
  // Unpivoted, each record carries one value with its field's name in "_field". The record for
  // "other" is dropped because that name is missing from the field names scripted above.
  fake_.ScriptQuery(text,
                    "#datatype,string,long,dateTime:RFC3339,double,string,string\n"
                    "#group,false,false,false,false,true,true\n"
                    "#default,_result,,,,,\n"
                    ",result,table,_time,_value,_field,host\n"
                    ",,0,2024-03-15T09:07:00Z,1.5,usage,a\n"
                    ",,0,2024-03-15T09:08:00Z,9,other,a\n"
                    ",,1,2024-03-15T09:09:00Z,2.5,usage,b\n");
  ::testing::internal::CaptureStdout();
  auto res = coll_->findDataPointsWithRegex(q, true);
  // The regex find prints its query text to standard output before the result is returned.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), text + "\n");
  ASSERT_TRUE(res) << res.error().Message();
  QueryResult want;
  // "idle" has no records but still gets an empty entry. The series of a field are keyed by the
  // JSON text of their tags, and times are milliseconds: 09:07:00 is 1710493620 s, so
  // 1710493620000, and 09:09:00 is 120000 more.
  want.Results["idle"] = {};
  want.Results["usage"][R"({"host":"a"})"] = {{{"host", "a"}}, {{1710493620000, 1.5}}};
  want.Results["usage"][R"({"host":"b"})"] = {{{"host", "b"}}, {{1710493740000, 2.5}}};
  EXPECT_EQ(*res, want);
}

// Pivoted answers have one column per field. The empty "idle" cell of the first row and the extra
// long column "n" are there on purpose: finds and rows treat them differently.
const char* kPivoted =
    "#datatype,string,long,dateTime:RFC3339Nano,string,double,double,long\n"
    "#group,false,false,false,false,false,false,false\n"
    "#default,_result,,,,,,\n"
    ",result,table,_time,host,usage,idle,n\n"
    ",,0,2024-03-15T09:07:00.123456789Z,a<b,1.5,,7\n"
    ",,0,2024-03-15T09:08:00Z,a<b,2.5,0.5,8\n";

TEST_F(Influxv2QueryTest, PivotedFind) {
  // "gone" is a field name without a column and gives an empty entry. "n" is neither a listed
  // field nor a string column, so it shows up neither as a series nor as a tag.
  const Query q = Q();
  Fields(q, {"usage", "idle", "gone"});
  fake_.ScriptQuery(*flux::generateFluxForFind(q, "d", "cpu", false, true), kPivoted);
  auto res = coll_->findDataPoints(q, true);
  ASSERT_TRUE(res) << res.error().Message();
  const std::string key = R"({"host":"a\u003cb"})";
  QueryResult want;
  want.Results["gone"] = {};
  // Times are cut to milliseconds, so .123456789 s becomes 123 and the remaining digits are lost.
  want.Results["usage"][key] = {{{"host", "a<b"}}, {{1710493620123, 1.5}, {1710493680000, 2.5}}};
  want.Results["idle"][key] = {{{"host", "a<b"}}, {{1710493620123, nullptr}, {1710493680000, 0.5}}};
  EXPECT_EQ(*res, want);
}

// Rows keep what the series form loses: the full text of the time, and the column "n", which is
// not checked against any field names.
TEST_F(Influxv2QueryTest, PivotRows) {
  const Query q = Q();
  fake_.ScriptQuery(*flux::generateFluxForFind(q, "d", "cpu", true, true), kPivoted);
  fake_.ScriptQuery(*flux::generateFluxForFind(Q("x"), "d", "cpu", false, true),
                    "#datatype,string,long,double\n#group,false,false,false\n#default,_result,,\n"
                    ",result,table,x\n,,0,1\n");
  auto rows = coll_->findPivotDataPointsWithRegex(q, true);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_THAT(
      *rows,
      ElementsAre(
          Row({{"time", "2024-03-15T09:07:00.123456789Z"},
               {"host", "a<b"},
               {"usage", 1.5},
               {"idle", nullptr},
               {"n", 7}}),
          Row({{"time", "2024-03-15T09:08:00Z"}, {"host", "a<b"}, {"usage", 2.5}, {"idle", 0.5}, {"n", 8}})));
  rows = coll_->findPivotDataPoints(Q("x"), true);
  ASSERT_TRUE(rows) << rows.error().Message();
  // The answer has no "_time" column, yet the row has a "time" of null. The syntax queries differ
  // here and leave the key out.
  EXPECT_THAT(*rows, ElementsAre(Row({{"time", nullptr}, {"x", 1.0}})));
  EXPECT_EQ(Queries().size(), 2u);  // no field names for rows
}

TEST_F(Influxv2QueryTest, Counting) {
  const Query q = Q("usage");
  const std::string text = *flux::CountText(q, "d", "cpu");
  // The server counts per table, one for each host here, and the backend adds them up: 3 + 4 = 7.
  fake_.ScriptNextQuery(
      "#datatype,string,long,string,long\n#group,false,false,true,false\n#default,_result,,,\n"
      ",result,table,host,_value\n,,0,a,3\n\n"
      "#datatype,string,long,string,long\n#group,false,false,true,false\n#default,_result,,,\n"
      ",result,table,host,_value\n,,1,b,4\n");
  auto n = coll_->countDataPoints(q, true);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 7u);
  EXPECT_THAT(Queries(), ElementsAre(text));

  fake_.ScriptNextQuery(
      "#datatype,string,long,double\n#group,false,false,false\n#default,_result,,\n"
      ",result,table,_value\n,,0,3\n");
  // A count must arrive as an integer; a double is refused rather than rounded, even when its
  // value is whole.
  EXPECT_EQ(coll_->countDataPoints(q, true).error().Message(), "val change to int failed, type is(double)");
  // The script above served one query only. This one gets an answer without tables, which counts
  // as 0 and not as a failure.
  n = coll_->countDataPoints(q, true);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
  // Empties the log, so the check below shows that a count without a field fails before anything
  // is sent.
  Queries();
  EXPECT_EQ(coll_->countDataPoints(Q(), true).error().Message(), "must specify a field");
  EXPECT_THAT(Queries(), IsEmpty());
}

TEST_F(Influxv2QueryTest, JsonForms) {
  const Query q = *NewQueryFromJsonBytes(R"({"Field": "usage", "TagNames": ["host"], "TagValues": ["a"]})");
  Fields(q, {"usage"});
  fake_.ScriptQuery(*flux::generateFluxForFind(q, "d", "cpu", false, true), kPivoted);
  auto plain = coll_->findDataPoints(q, true);
  auto fromJson =
      coll_->findDataPointsFromJson(R"({"Field": "usage", "TagNames": ["host"], "TagValues": ["a"]})", true);
  ASSERT_TRUE(plain && fromJson);
  EXPECT_EQ(*plain, *fromJson);
  // Guards the comparison above, which would also hold for two empty results.
  EXPECT_FALSE(plain->Results["usage"].empty());
  const auto queries = Queries();
  ASSERT_EQ(queries.size(), 4u);
  // Each find sends two queries, first the field names and then the points, so the finds
  // themselves are at 1 and 3.
  EXPECT_EQ(queries[1], queries[3]);

  const std::string bad = R"({"Field": )";
  // The expected message is taken from the parser itself, so its wording is not fixed here, only
  // that the five JSON forms pass it on unchanged.
  const std::string want = NewQueryFromJsonBytes(bad).error().Message();
  EXPECT_EQ(coll_->findDataPointsFromJson(bad, true).error().Message(), want);
  EXPECT_EQ(coll_->findDataPointsWithRegexFromJson(bad, true).error().Message(), want);
  EXPECT_EQ(coll_->findPivotDataPointsFromJson(bad, true).error().Message(), want);
  EXPECT_EQ(coll_->findPivotDataPointsWithRegexFromJson(bad, true).error().Message(), want);
  EXPECT_EQ(coll_->countDataPointsFromJson(bad, true).error().Message(), want);
  EXPECT_THAT(Queries(), IsEmpty());
}

// The queryLock covers sending a find up to its answer's headers, not the reading of its body.
TEST_F(Influxv2QueryTest, QueryLockIsReleasedWhenTheHeadersArrive) {
  std::promise<void> arrived;
  // Two queries reach this handler, and a second set_value on a promise would throw, hence the
  // once_flag. It sits behind a shared_ptr because a once_flag cannot be copied, which would make
  // the lambda uncopyable too.
  fake_.OnQuery([&, once = std::make_shared<std::once_flag>()](const Influx2Request&) {
    std::call_once(*once, [&] { arrived.set_value(); });
  });
  auto body = fake_.HoldNextQueryBody();
  fake_.ScriptNextQuery(kPivoted);
  auto first = std::async(std::launch::async, [&] { return coll_->findPivotDataPoints(Q(), true); });
  // Without this wait the second find might be sent first and be the one whose body is held.
  arrived.get_future().wait();
  // The first answer's body is held back; a second find goes out and comes back.
  auto second = std::async(std::launch::async, [&] { return coll_->findPivotDataPoints(Q(), true); });
  // If the lock were kept while the body is read, the second find could not finish until Open
  // below, and the wait would run out.
  const bool answered = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Opened before the outcome is checked. A future from std::async blocks in its destructor until
  // its thread ends, so leaving the test with the body still held would hang it.
  body->Open();
  EXPECT_TRUE(answered);
  auto rows = first.get();
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->size(), 2u);
  ASSERT_TRUE(second.get());
}

TEST_F(Influxv2QueryTest, QueryLockHoldsASecondFindUntilTheHeaders) {
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> arrived;
  fake_.OnQuery([&](const Influx2Request&) {
    std::lock_guard lock(mu);
    order.push_back("query");
    // Signals the first query only; a second set_value would throw.
    if (order.size() == 1) arrived.set_value();
  });
  auto headers = fake_.HoldNextQueryHeaders();
  // The first request is a count and the second a find, so this also shows that the two kinds
  // share one lock.
  auto first = std::async(std::launch::async, [&] { return coll_->countDataPoints(Q("usage"), true); });
  arrived.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return coll_->findPivotDataPoints(Q(), true); });
  // Nothing to await: the second find must not go out while the headers are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu);
    // Recorded before the headers are released, so a query sent because of the release comes after
    // it in the list. Had the second find not waited, the order would be query, query, headers.
    order.push_back("headers");
  }
  headers->Open();
  // Both calls must be complete before the order is compared, otherwise the last "query" might not
  // be recorded yet.
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  std::lock_guard lock(mu);
  EXPECT_THAT(order, ElementsAre("query", "headers", "query"));
}

}  // namespace
}  // namespace zerra::tsdb
