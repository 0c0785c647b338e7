/*
 * Checks that C++ records survive encoding to JSON text and to BSON bytes and back, and that bad
 * input is refused, often with an exact message. The sample structs list their members through
 * DocFields, giving one name for JSON and another for BSON; Sample() fills them with awkward
 * values that several tests encode, decode and compare with operator==. Other tests decode
 * handwritten JSON or documents built with libbson, so the decoder is also checked apart from the
 * encoder. Depth and integer limits are tested on text, and depth again on values built in memory.
 */
#include "modules/db/docdb/record.h"

#include <gtest/gtest.h>

namespace zerra::docdb {
namespace {

enum class State : int { kOff = 1, kOn = 2 };

struct Inner {
  double Lat = 0;
  std::vector<std::string> Tags;
  // The pointer argument only selects the overload by type. The tuple's order is the member order
  // expected in the JSON output.
  friend constexpr auto DocFields(const Inner*) {
    return std::tuple{Field("Lat", "lat", &Inner::Lat), Field("Tags", "tags", &Inner::Tags)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string ID;
  int64_t Big = 0;
  int Small = 0;
  bool Managed = false;
  // Enums travel as their underlying integer, so kOn is written as 2.
  State St = State::kOff;
  Time When;
  std::optional<Inner> Loc;
  std::map<std::string, Inner> ByName;
  nlohmann::json Extra;
  friend constexpr auto DocFields(const Outer*) {
    return std::tuple{Field("ID", "id", &Outer::ID),          Field("Big", "big", &Outer::Big),
                      Field("Small", "small", &Outer::Small), Field("Managed", "managed", &Outer::Managed),
                      Field("St", "st", &Outer::St),          Field("When", "when", &Outer::When),
                      Field("Loc", "loc", &Outer::Loc),       Field("ByName", "byname", &Outer::ByName),
                      Field("Extra", "extra", &Outer::Extra)};
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

// Collections exist only for these; anything else does not compile.
static_assert(Storable<Outer> && Storable<MapRecord>);
static_assert(!Storable<std::string> && !Storable<int> && !Storable<std::map<std::string, std::string>>);

Outer Sample() {
  Outer o;
  o.ID = "n<1>\n";
  // This is 2^53 + 1: a codec that passed through double would return 9007199254740992 and fail
  // the comparison.
  o.Big = 9007199254740993;  // not exact as a double
  o.Small = -7;
  o.Managed = true;
  o.St = State::kOn;
  // The last argument is in nanoseconds, here exactly 5 ms. BSON dates hold whole milliseconds, so
  // a finer value would not survive the raw round trip.
  o.When = Time::Date(2024, 2, 29, 12, 30, 1, 5000000);
  o.Loc = Inner{2.0, {"a", "b"}};
  o.ByName = {{"z", Inner{1.5, {}}}, {"a", Inner{}}};
  o.Extra = nlohmann::json::parse(R"({"k":[1,2.5,"x",null,{"q":true}]})");
  return o;
}

TEST(RecordCodec, JsonKeepsFieldOrderAndWritesIntegralNumbersAsIntegers) {
  auto text = EncodeJson(Sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"ID":"n\u003c1\u003e\n","Big":9007199254740993,"Small":-7,"Managed":true,"St":2,)"
                   R"("When":"2024-02-29T12:30:01.005Z","Loc":{"Lat":2,"Tags":["a","b"]},)"
                   R"("ByName":{"a":{"Lat":0,"Tags":[]},"z":{"Lat":1.5,"Tags":[]}},)"
                   R"("Extra":{"k":[1,2.5,"x",null,{"q":true}]}})");
  auto back = DecodeJson<Outer>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, Sample());
}

TEST(RecordCodec, RawRoundTripsAndIgnoresUnknownKeys) {
  auto bytes = EncodeRaw(Sample());
  ASSERT_TRUE(bytes);
  bson_t doc;
  // bson_init_static does not copy, so bytes must outlive every use of doc, including the
  // bson_concat below.
  ASSERT_TRUE(bson_init_static(&doc, reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &doc, "when"));
  EXPECT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, &doc, "small"));
  EXPECT_TRUE(BSON_ITER_HOLDS_INT32(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, &doc, "big"));
  EXPECT_TRUE(BSON_ITER_HOLDS_INT64(&it));

  // A stored document carries the server's identifier in front.
  bson_t withId = BSON_INITIALIZER;
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // No DocFields entry is called "_id", so decoding must step over it and still fill the fields
  // that follow.
  BSON_APPEND_OID(&withId, "_id", &oid);
  bson_concat(&withId, &doc);
  // The view points into withId's buffer, so decoding has to finish before bson_destroy releases
  // it.
  auto back =
      DecodeRaw<Outer>(std::string_view(reinterpret_cast<const char*>(bson_get_data(&withId)), withId.len));
  bson_destroy(&withId);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, Sample());

  Outer empty;
  auto none = DecodeRaw<Outer>(EncodeRaw(empty).value());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Loc) << "an absent optional is stored as null";
  EXPECT_TRUE(none->When.IsZero());
}

TEST(RecordCodec, MapRecordsSortKeysAndKeepValues) {
  MapRecord m{{"b", 2.0}, {"a", nlohmann::json::parse(R"({"y":1,"x":[0.5]})")}, {"c", nullptr}};
  EXPECT_EQ(EncodeJson(m).value(), R"({"a":{"x":[0.5],"y":1},"b":2,"c":null})");
  // 18446744073709551615 is 2^64 - 1, which fits only an unsigned 64-bit integer; -3 beside it
  // needs a signed one.
  auto back = DecodeJson<MapRecord>(R"({"z":"s","n":-3,"big":18446744073709551615})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("z"), "s");
  EXPECT_EQ(back->at("big").get<uint64_t>(), 18446744073709551615u);
  auto raw = DecodeRaw<MapRecord>(EncodeRaw(m).value());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->at("a"), m.at("a"));
  EXPECT_EQ(raw->at("c"), nullptr);
}

TEST(RecordCodec, DecodingFillsKnownFieldsAndRefusesWrongKinds) {
  // Unknown keys are skipped, and a null leaves a plain field at its default, so Small stays 0.
  auto partial = DecodeJson<Outer>(R"({"ID":"x","Unknown":1,"Loc":null,"Small":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->ID, "x");
  EXPECT_EQ(partial->Small, 0);

  // An empty want means only that decoding must fail, with the message left unchecked. Each
  // nesting level adds its own prefix, as in "field Loc: field Tags:"; 4294967296 is 2^32, too
  // large for a 32-bit int.
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"ID":1})", "field ID: cannot decode JSON number into string"},
      {R"({"Small":1.5})", "field Small: cannot decode number 1.5 into an integer"},
      {R"({"Small":4294967296})", "field Small: number 4294967296 out of range"},
      {R"({"Loc":{"Tags":"a"}})", "field Loc: field Tags: cannot decode JSON string into array"},
      {R"({"When":"yesterday"})", ""},
      {R"([1])", "cannot decode JSON array into object"},
      {R"({"ID":)", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeJson<Outer>(c.text);
    ASSERT_FALSE(got) << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Three bytes cannot be a BSON document, whose length prefix and terminator alone take five.
  EXPECT_FALSE(DecodeRaw<Outer>("abc"));
}

TEST(RecordCodec, TimesWrittenAsTextOrExtendedJsonAndNumbersOutOfRange) {
  const Time want = Time::Date(2024, 2, 29, 12, 30, 1, 5000000);
  // All four spellings name the same instant: 13:30 at +01:00 is 12:30 UTC, and 1709209801005
  // counts milliseconds since the Unix epoch.
  for (const char* when :
       {R"("2024-02-29T13:30:01.005+01:00")", R"({"$date":1709209801005})",
        R"({"$date":"2024-02-29T12:30:01.005Z"})", R"({"$date":{"$numberLong":"1709209801005"}})"}) {
    auto got = DecodeJson<Outer>(std::string(R"({"When":)") + when + "}");
    ASSERT_TRUE(got) << when << ": " << got.error().Message();
    EXPECT_EQ(got->When, want) << when;
  }
  EXPECT_FALSE(DecodeJson<Outer>(R"({"When":{"$date":true}})"));

  // Turns extended JSON into BSON bytes, which lets a test choose a stored type the encoder would
  // not pick for that field. The bytes are copied out before the document is destroyed. The
  // argument must be valid JSON, since libbson returns null when parsing fails.
  auto raw = [](const char* json) {
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
    std::string bytes(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_destroy(doc);
    return bytes;
  };
  auto text_time = DecodeRaw<Outer>(raw(R"({"when": "2024-02-29T12:30:01.005Z"})"));
  ASSERT_TRUE(text_time) << text_time.error().Message();
  EXPECT_EQ(text_time->When, want);

  // A number that does not fit the field is refused, not cut down.
  auto too_big = DecodeRaw<Outer>(raw(R"({"small": {"$numberLong": "4294967297"}})"));
  // 4294967297 is 2^32 + 1; cutting it to 32 bits would quietly give 1. The error uses the BSON
  // name "small", where the JSON tests see "Small".
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "field small: number 4294967297 out of range");
  // The stored type may differ as long as the value fits: a double with no fraction fills an int,
  // and a 64-bit 2 fills the enum.
  auto whole = DecodeRaw<Outer>(raw(R"({"small": 3.0, "st": {"$numberLong": "2"}})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Small, 3);
  EXPECT_EQ(whole->St, State::kOn);
}

// Texts handed to the store: nesting and integers are bounded before the parser or any
// encoder sees them.
TEST(RecordCodec, TextsAreBoundedBeforeTheyAreParsed) {
  // For example, nested(2) gives "[[1]]", so the argument equals the nesting depth.
  auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  // Depth 100 passes and 101 fails. Brackets and digits inside a string do not count, and the
  // escaped quote does not end it. Numbers with a fraction or exponent escape the integer limit,
  // however long their whole part; a long integer is cut to 40 digits in the message.
  struct Case {
    std::string text, err;
  } cases[] = {
      {nested(100), ""},
      {nested(101), "JSON text nested deeper than 100 levels"},
      {std::string(50000, '[') + std::string(50000, ']'), "JSON text nested deeper than 100 levels"},
      {R"({"s":"[[[[ 99999999999999999999 \" {{{"})", ""},
      {"[18446744073709551615, -9223372036854775808, 1e300, 1.5, 123456789012345678901234.5]", ""},
      {"[18446744073709551616]", "integer 18446744073709551616 is outside the 64-bit range"},
      {"[-9223372036854775809]", "integer -9223372036854775809 is outside the 64-bit range"},
      {"[" + std::string(60, '9') + "]",
       "integer " + std::string(40, '9') + "... is outside the 64-bit range"},
  };
  for (const Case& c : cases) {
    auto got = ParseText(c.text);
    EXPECT_EQ(got ? "" : got.error().Message(), c.err) << c.text.substr(0, 80);
  }
  // A record that would lose digits as a double is refused, not stored rounded.
  EXPECT_EQ(DecodeJson<MapRecord>(R"({"n":98765432109876543210})").error().Message(),
            "integer 98765432109876543210 is outside the 64-bit range");
  // The limit also holds for text decoded into a typed record, and the message then carries no
  // field prefix.
  EXPECT_EQ(DecodeJson<Outer>("{\"Extra\":" + nested(20000) + "}").error().Message(),
            "JSON text nested deeper than 100 levels");

  // Values built in memory are checked before they are encoded.
  nlohmann::json deep = 1;
  for (int i = 0; i < 50000; ++i) {  // moved, never copied: a copy would recurse as deep
    // Each pass wraps the value in one more array: 1, [1], [[1]] and so on.
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  MapRecord record;
  record.emplace("deep", std::move(deep));
  // Both encoders must return an error here; walking 50000 levels by recursion could exhaust the
  // stack.
  EXPECT_EQ(EncodeJson(record).error().Message(), "field deep: value nested deeper than 100 levels");
  EXPECT_EQ(EncodeRaw(record).error().Message(), "field deep: value nested deeper than 100 levels");
}

TEST(RecordCodec, MemberNamesOfOperatorsAreFoundAtAnyDepth) {
  // An empty want means the names are accepted; otherwise the message must contain it. The "$each"
  // case sits inside two arrays, so the check has to descend through array elements as well as
  // objects. A NUL matters because BSON keys are NUL-terminated.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tags":["a"]})", ""},
      {R"({"tags":{"$ne":"keep"}})", "$ne"},
      {R"({"a":[{"b":[{"$each":1}]}]})", "$each"},
      {R"({"a\u0000":1})", "NUL"},
  };
  for (const auto& [text, want] : cases) {
    Err err = CheckMemberNames("array update", ParseText(text).value());
    if (want.empty())
      EXPECT_FALSE(err) << text;
    else
      EXPECT_NE(err.Message().find(want), std::string::npos) << text << ": " << err.Message();
  }
}

// Documents written by other programs: values the store never writes come back as extended JSON.
TEST(RecordCodec, ForeignBsonValuesReadAsExtendedJson) {
  bson_t doc = BSON_INITIALIZER;
  // These three bytes are "AQID" in base64, the text expected below.
  const uint8_t bytes[] = {1, 2, 3};
  bson_append_binary(&doc, "bin", -1, BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.25", &dec);
  bson_append_decimal128(&doc, "dec", -1, &dec);
  // The arguments are seconds, then increment, which come back as "t" and "i".
  bson_append_timestamp(&doc, "ts", -1, 1700000000, 7);
  bson_append_int32(&doc, "n", -1, 5);
  auto got = DecodeRaw<MapRecord>(std::string(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len));
  bson_destroy(&doc);
  ASSERT_TRUE(got) << got.error().Message();
  // nlohmann::json sorts object keys, so "n" precedes "ts" although it was appended after it.
  EXPECT_EQ(nlohmann::json(*got).dump(),
            R"({"bin":{"$binary":{"base64":"AQID","subType":"00"}},"dec":{"$numberDecimal":"1.25"},)"
            R"("n":5,"ts":{"$timestamp":{"i":7,"t":1700000000}}})");
}

TEST(RecordCodec, ViewEncodesOnDemand) {
  Outer o = Sample();
  // Both encodings taken through the view must match those of the free functions for the same
  // record.
  RecordView v(o);
  EXPECT_EQ(v.Json().value(), EncodeJson(o).value());
  EXPECT_EQ(v.Raw().value(), EncodeRaw(o).value());
}

}  // namespace
}  // namespace zerra::docdb
