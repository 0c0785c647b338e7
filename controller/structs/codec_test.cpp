/*
 * Checks the stored forms of the records through the docdb encode and decode functions. Filled and
 * empty records are sent through BSON and JSON and compared with the original, and exact output is
 * pinned for a few small records. A document with older number and time forms must decode to a
 * record built by hand, and unreadable values must give errors that name their field. The Full...
 * builders supply the filled records, and ExpectRoundTrips does the comparing.
 */
#include <bson/bson.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "controller/structs/records.h"
#include "modules/db/docdb/record.h"

namespace zerra::structs {
namespace {

using ::testing::HasSubstr;

// Times with whole milliseconds: BSON keeps no finer precision.
Time At(int sec, int ms, int offset = 0) {
  // The last part of the time is in nanoseconds, so 123 ms is passed as 123000000.
  return Time::Date(2024, 5, 1, 10, 0, sec, ms * 1'000'000, offset);
}

// The values reach past the easy cases: "lo" is a map entry with nothing set, Memory is
// 1099511627776 and so needs more than 32 bits, and Disk is negative.
Info FullInfo() {
  return Info{
      .Interfaces = {{"eth0", Interface{.Ip = "10.0.0.1", .Tags = {"data", "control"}}}, {"lo", Interface{}}},
      .Ipmi = Ipmi{.Ip = "10.9.9.9", .Username = "root", .Key = "k"},
      .Management = Management{.Hostname = "n1", .Ip = "10.8.8.8"},
      .DeviceInfo = DeviceInfo{.SerialNumber = "SN", .Vendor = "V", .Model = "M"},
      .DeviceParam = DeviceParam{.CpuCore = 64, .Memory = int64_t{1} << 40, .Disk = -1},
  };
}

// Fills nested records, maps and lists several levels deep. The description holds characters that
// JSON output may escape, the 30-digit serial fits no integer type and must stay a text, and
// CertNotAfter carries a two-hour offset. BSON stores only the instant, so that time can compare
// equal after decoding only if equality ignores the offset. The "empty" service checks that an
// entry without content is kept.
Node FullNode() {
  return Node{
      .ID = "4f6c1a9e-0c1d-4c0e-9a51-3b8f0f2d7e11",
      .Name = "edge-1",
      .Type = "router",
      .Description = "<b>&</b>",
      .NetworkID = "net",
      .RootID = "root",
      .Managed = true,
      .Location =
          Location{.Description = "d",
                   .Tier = "rack",
                   .Address = "a",
                   .Coordinates = Coordinates{.Latitude = 45.123456789, .Longitude = -0.5, .Altitude = 1e-7}},
      .EnrollmentState = commonapi::EnrollmentStateBound,
      .CurrentCertSerial = "123456789012345678901234567890",
      .CertNotAfter = At(5, 123, 7200),
      .EnrollmentToken = EnrollmentToken{.TokenID = "t",
                                         .SecretHash = "ab",
                                         .ExpiresAt = At(6, 0),
                                         .Label = "l",
                                         .CreatedAt = At(7, 999)},
      .TopoInfo = FullInfo(),
      .ServiceNode = ServiceNode{.State = commonapi::NodeStateOnline,
                                 .Message = "ok",
                                 .LastBeat = At(8, 1),
                                 .RegisteredAt = Time{},
                                 .RegisterInfo = Info{}},
      .Services = {{"dns", NodeService{.Version = commonapi::Version{.Major = 1,
                                                                     .Minor = 2,
                                                                     .Build = commonapi::Build{.Number = 3,
                                                                                               .Suffix = 4}},
                                       .State = commonapi::ServiceStateMalfunctioning,
                                       .Message = "m",
                                       .LastUpdate = At(9, 10),
                                       .Config = "a: 1\n",
                                       .Meta = "{}",
                                       .ConfigOps = {ConfigOp{.ID = "op1", .ConfigParam = "p"}}}},
                   {"empty", NodeService{}}},
  };
}

// The lists differ in length and content, so two fields swapped by a codec would show up in the
// comparison.
Network FullNetwork() {
  return Network{.ID = "n",
                 .Name = "east",
                 .Description = "d",
                 .Tiers = {"core"},
                 .ParentID = "p",
                 .RootID = "r",
                 .Location = Location{.Tier = "city"},
                 .SubNetworks = {"a", "b"},
                 .SubNodes = {"x"},
                 .NetworkTiers = {"core", "edge"}};
}

// The second ConfigOp leaves ConfigParam unset, so the list mixes a full and a partial entry.
NodeGroup FullGroup() {
  return NodeGroup{.ID = "g",
                   .NetworkID = "n",
                   .Service = "dns",
                   .Name = "resolvers",
                   .Remark = "r",
                   .Nodes = {"x", "y"},
                   .Config = "c",
                   .Meta = "m",
                   .ConfigOps = {ConfigOp{.ID = "1", .ConfigParam = "a"}, ConfigOp{.ID = "2"}}};
}

// Bandwidth is 1125899906842624, far beyond int32. The second end of the pair has no interface,
// which must come back as an empty text and not as a copy of the first.
Link FullLink() {
  return Link{.ID = "l",
              .Description = "uplink",
              .Bandwidth = int64_t{1} << 50,
              .NodePair = {LinkNode{.NodeID = "a", .Interface = "eth0"}, LinkNode{.NodeID = "b"}}};
}

// A failed ASSERT leaves only this helper, so the caller goes on with its next record. The asserts
// are needed before each dereference, since a failed result holds no value. A BSON failure there
// also skips the JSON half for that record.
template <class T>
void ExpectRoundTrips(const T& record, const char* name) {
  auto raw = docdb::EncodeRaw(record);
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  auto from_bson = docdb::DecodeRaw<T>(*raw);
  ASSERT_TRUE(from_bson.has_value()) << from_bson.error().Message();
  EXPECT_EQ(*from_bson, record) << name << " through BSON";

  auto text = docdb::EncodeJson(record);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  auto from_json = docdb::DecodeJson<T>(*text);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().Message();
  EXPECT_EQ(*from_json, record) << name << " through JSON";
}

// The empty records matter as much as the full ones: nulls, empty lists and zero times must decode
// to the same defaults they were written from.
TEST(RecordCodecs, RoundTripUnchanged) {
  ExpectRoundTrips(FullNode(), "full Node");
  ExpectRoundTrips(FullNetwork(), "full Network");
  ExpectRoundTrips(FullGroup(), "full NodeGroup");
  ExpectRoundTrips(FullLink(), "full Link");
  ExpectRoundTrips(Node{}, "empty Node");
  ExpectRoundTrips(Network{}, "empty Network");
  ExpectRoundTrips(NodeGroup{}, "empty NodeGroup");
  ExpectRoundTrips(Link{}, "empty Link");
}

// The canonical extended JSON of a record's BSON document, to see its stored form.
std::string StoredForm(const std::string& raw) {
  // The document only borrows the bytes of raw, so raw has to outlive it, and doc needs no destroy
  // call.
  bson_t doc;
  EXPECT_TRUE(bson_init_static(&doc, reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  // libbson allocates this text; it is copied into a string and then released with bson_free, not
  // with delete or free.
  char* text = bson_as_canonical_extended_json(&doc, nullptr);
  std::string out = text;
  bson_free(text);
  return out;
}

TEST(RecordCodecs, StoredFormUsesLowerCaseKeysAndEmptyCollections) {
  // Even a small value such as 7 is stored as a 64-bit number because the field's type decides,
  // not the value. The pair has a fixed size, so two default entries are written although none was
  // set.
  auto link = docdb::EncodeRaw(Link{.Bandwidth = 7});
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(StoredForm(*link),
            R"({ "id" : "", "description" : "", "bandwidth" : { "$numberLong" : "7" }, )"
            R"("nodepair" : [ { "nodeid" : "", "interface" : "" }, { "nodeid" : "", "interface" : "" } ] })");

  // Only the state is set, so the other checks on this node show how untouched fields are stored.
  auto node = docdb::EncodeRaw(Node{.EnrollmentState = commonapi::EnrollmentStateCertIssued});
  ASSERT_TRUE(node.has_value());
  const std::string stored = StoredForm(*node);
  EXPECT_THAT(stored, HasSubstr(R"("enrollmentstate" : { "$numberInt" : "2" })"));
  // This is the zero Time: -62135596800000 milliseconds from 1970 is the start of year 1 in UTC.
  // An unset time is therefore stored as a date and not as null.
  EXPECT_THAT(stored, HasSubstr(R"("certnotafter" : { "$date" : { "$numberLong" : "-62135596800000" } })"));
  EXPECT_THAT(stored, HasSubstr(R"("location" : null)"));
  // The two spaces between the braces are how libbson prints an empty document.
  EXPECT_THAT(stored, HasSubstr(R"("services" : {  })"));

  EXPECT_EQ(
      docdb::EncodeJson(Network{.Name = "a<b"}).value(),
      R"({"id":"","name":"a\u003cb","description":"","tiers":[],"parentid":"","rootid":"","location":null,)"
      R"("subnetworks":[],"subnodes":[],"networktiers":[]})");
}

// One document in the forms older writers used: numbers as doubles or int32, times as
// RFC 3339 texts, nulls for lists and maps, keys this version does not know.
constexpr const char* kLenientNode = R"({
  "_id": {"$oid": "65f1c0ffee0000000000beef"},
  "id": "n1", "type": "switch", "managed": null, "tiers-of-old": [1, 2],
  "enrollmentstate": {"$numberDouble": "3.0"},
  "certnotafter": "2024-05-01T12:00:05.123+02:00",
  "location": {"coordinates": {"latitude": {"$numberInt": "45"}, "longitude": {"$numberLong": "-7"}}},
  "topoinfo": {"interfaces": null, "deviceparam": {"cpucore": {"$numberDouble": "8.0"}, "memory": {"$numberInt": "16"}}},
  "servicenode": {"state": {"$numberDouble": "2"}, "lastbeat": {"$date": "2024-05-01T10:00:08.001Z"}},
  "services": {"dns": {"version": {"major": {"$numberDouble": "1"}, "minor": {"$numberInt": "2"},
                                   "build": {"number": {"$numberLong": "3"}, "suffix": null}},
                       "state": {"$numberInt": "4"}, "configops": null}}
})";

// The expected result for both the BSON and the JSON input. Fields that are null or missing there,
// such as managed and configops, are left at their defaults here, and the unknown keys leave no
// trace.
Node LenientNodeWant() {
  Node want;
  want.ID = "n1";
  want.Type = "switch";
  want.EnrollmentState = commonapi::EnrollmentStateBound;
  // 12:00:05.123 at +02:00 is 10:00:05.123 in UTC, the time At builds with its default offset.
  want.CertNotAfter = At(5, 123);
  want.Location = Location{.Coordinates = Coordinates{.Latitude = 45, .Longitude = -7}};
  want.TopoInfo = Info{.DeviceParam = DeviceParam{.CpuCore = 8, .Memory = 16}};
  want.ServiceNode = ServiceNode{.State = commonapi::NodeStateOnline, .LastBeat = At(8, 1)};
  // The enum values are the numbers of the input by name: state 4 is ServiceStateRunning, as 3.0
  // is EnrollmentStateBound and 2 is NodeStateOnline above.
  want.Services["dns"] = NodeService{
      .Version = commonapi::Version{.Major = 1, .Minor = 2, .Build = commonapi::Build{.Number = 3}},
      .State = commonapi::ServiceStateRunning};
  return want;
}

TEST(RecordCodecs, OlderNumberAndTimeFormsDecodeIntoTheSameRecord) {
  bson_error_t error;
  // The $number wrappers fix the BSON type of each value, so 3.0 really arrives as a double and 45
  // as an int32. The length -1 tells libbson to measure the text up to its zero byte.
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(kLenientNode), -1, &error);
  ASSERT_NE(doc, nullptr) << error.message;
  // The bytes belong to doc and must be copied before it is destroyed on the next line.
  std::string raw(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  auto from_bson = docdb::DecodeRaw<Node>(raw);
  ASSERT_TRUE(from_bson.has_value()) << from_bson.error().Message();
  EXPECT_EQ(*from_bson, LenientNodeWant());

  // The same in plain JSON: doubles for integers, RFC 3339 texts and {"$date": ms} for times.
  auto from_json = docdb::DecodeJson<Node>(R"({
    "id": "n1", "type": "switch", "enrollmentstate": 3.0, "certnotafter": "2024-05-01T12:00:05.123+02:00",
    "location": {"coordinates": {"latitude": 45, "longitude": -7.0}},
    "topoinfo": {"interfaces": null, "deviceparam": {"cpucore": 8.0, "memory": 16}},
    "servicenode": {"state": 2.0, "lastbeat": {"$date": 1714557608001}},
    "services": {"dns": {"version": {"major": 1.0, "minor": 2, "build": {"number": 3}}, "state": 4}}})");
  ASSERT_TRUE(from_json.has_value()) << from_json.error().Message();
  // The $date of 1714557608001 milliseconds is 10:00:08.001 UTC on 1 May 2024, matching At(8, 1).
  EXPECT_EQ(*from_json, LenientNodeWant());
}

TEST(RecordCodecs, ValuesThatCannotBeReadNameTheirField) {
  // Each case pairs an input with a part of the error it must cause. The nested ones check that
  // the outer keys are named too, down to the failing field. For "yesterday" only the field prefix
  // is compared, which leaves the wording of the time parser open.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"services": {"dns": {"state": 2.5}}})",
       "field services: field dns: field state: cannot decode number 2.5 into an integer"},
      {R"({"enrollmentstate": "bound"})", "field enrollmentstate: cannot decode JSON string into integer"},
      {R"({"services": {"dns": {"version": {"major": -1}}}})",
       "field services: field dns: field version: field major: number -1 out of range"},
      {R"({"topoinfo": {"interfaces": {"eth0": {"tags": "data"}}}})",
       "field topoinfo: field interfaces: field eth0: field tags: cannot decode JSON string into array"},
      {R"({"certnotafter": "yesterday"})", "field certnotafter: "},
      {R"({"location": []})", "field location: cannot decode JSON array into object"},
      {R"({"nodepair": [{}, {}, {}]})", "field nodepair: 3 entries where 2 fit"},
  };
  for (const auto& c : cases) {
    // Both decoders run on each input, but only one result is looked at: the Link for the nodepair
    // case, the Node for the others. An unexpected success is turned into an empty Err, so error()
    // isn't read from a result that holds a value, and the text check then fails.
    auto node = docdb::DecodeJson<Node>(c.json);
    auto link = docdb::DecodeJson<Link>(c.json);
    const Err& err = c.json.find("nodepair") == std::string::npos ? (node ? Err{} : node.error())
                                                                  : (link ? Err{} : link.error());
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.json;
  }
  // The declared length of 5 matches the size, but a BSON document must end in a zero byte and
  // this one ends in 1. The explicit 5 is needed because the string would otherwise stop at its
  // first zero byte.
  EXPECT_FALSE(docdb::DecodeRaw<Node>(std::string("\x05\0\0\0\x01", 5)).has_value());
}

}  // namespace
}  // namespace zerra::structs
