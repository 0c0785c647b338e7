// The group, access-rule and device conversions, rule times both ways.
#include "iamdriver/access.h"

#include <gmock/gmock.h>

#include "iamdriver/device.h"
#include "iamdriver/group.h"
#include "modules/tbrc/zone_fixture.h"

namespace zerra::iamdriver {
namespace {

using tbrc::Location;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using Wire = ::iam::Access;

// Shortens the tables below. The arguments run from year to nanosecond, and an empty Location,
// written {}, gives UTC.
tbrc::Time At(int y, int mo, int d, int h, int mi, int s, int64_t ns, Location loc) {
  return tbrc::Time::Date(y, mo, d, h, mi, s, ns, loc);
}

// Checks the text written for rule times: the offset in force on that date, whole seconds, and one
// fixed text for the zero time. A second part checks the remaining fields of a rule.
TEST(RuleTimes, ToTheWire) {
  const Location plus8 = Location::Fixed(8 * 3600);
  // A zone with summer time, so the same 09:00 must print as Z in January and as +01:00 in July. A
  // fixed offset could not show that the offset is looked up per date.
  const Location london = tbrc::testing::Zone("Europe/London");
  // One row fills both ends of a range, so it tests two times. In the fraction row, .5 and
  // .999999999 both print as :00, which shows that seconds are cut and not rounded.
  struct Case {
    std::string name;
    tbrc::TimeRange range;
    std::string start, end;
  } cases[] = {
      {"+08:00",
       {At(2024, 5, 6, 9, 0, 0, 0, plus8), At(2024, 5, 6, 17, 0, 0, 0, plus8)},
       "2024-05-06T09:00:00+08:00",
       "2024-05-06T17:00:00+08:00"},
      {"UTC",
       {At(2024, 5, 6, 9, 0, 0, 0, {}), At(2024, 5, 6, 17, 0, 0, 0, Location::Fixed(0))},
       "2024-05-06T09:00:00Z",
       "2024-05-06T17:00:00Z"},
      {"London, winter and summer",
       {At(2024, 1, 15, 9, 0, 0, 0, london), At(2024, 7, 15, 9, 0, 0, 0, london)},
       "2024-01-15T09:00:00Z",
       "2024-07-15T09:00:00+01:00"},
      {"a fraction of a second",
       {At(2024, 5, 6, 9, 0, 0, 500'000'000, plus8), At(2024, 5, 6, 9, 0, 0, 999'999'999, {})},
       "2024-05-06T09:00:00+08:00",
       "2024-05-06T09:00:00Z"},
      {"the zero time, in any zone",
       {tbrc::Time(), tbrc::Time().In(plus8)},
       "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, since the expectations below are the same lines for
    // all rows.
    SCOPED_TRACE(c.name);
    tbrc::TimeControl tc{.TimeRanges = {c.range}};
    auto wire = timeControlToProtoAccessTime(&tc);
    // ASSERT leaves the test here if there is no value, as the lines below dereference wire and
    // read its first range.
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->time_ranges_size(), 1);
    EXPECT_EQ(wire->time_ranges(0).start(), c.start);
    EXPECT_EQ(wire->time_ranges(0).end(), c.end);
  }

  // The second range has an empty End and RepeatEndTime is left unset, to cover both ways a zero
  // time reaches the wire. The indexes 40 and 1 are out of numeric order, so sorting them would
  // fail the test.
  tbrc::TimeControl weekly{
      .TimeRanges = {{At(2024, 5, 6, 9, 0, 0, 0, plus8), At(2024, 5, 6, 17, 0, 0, 0, plus8)},
                     {At(2024, 5, 7, 9, 0, 0, 0, plus8), {}}},
      .RepeatFrequency = static_cast<tbrc::RepeatFrequency>(9),
      .RepeatInterval = 2,
      .RepeatIndexes = {40, 1},
      .IgnoreLoc = true};
  auto wire = timeControlToProtoAccessTime(&weekly);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->frequency(), 9);
  EXPECT_EQ(wire->end_time(), "0001-01-01T00:00:00Z");  // sent even when unset
  EXPECT_EQ(wire->interval(), 2);
  EXPECT_THAT(wire->indexes(), ElementsAre(40, 1));
  EXPECT_TRUE(wire->ignore_loc());
  ASSERT_EQ(wire->time_ranges_size(), 2);
  // An open end is sent as the year 1 text and not left as an empty string.
  EXPECT_EQ(wire->time_ranges(1).end(), "0001-01-01T00:00:00Z");

  // London is at UTC in December, so the end prints with Z although its zone is a named one.
  weekly.RepeatEndTime = At(2024, 12, 31, 23, 59, 59, 0, london);
  EXPECT_EQ(timeControlToProtoAccessTime(&weekly)->end_time(), "2024-12-31T23:59:59Z");
  EXPECT_FALSE(timeControlToProtoAccessTime(nullptr));
}

// Reads one text in three places of a rule, and checks that a text that does not parse spoils just
// its own place.
TEST(RuleTimes, FromTheWire) {
  // unix is the instant after the offset is applied. For 09:00 at -02:30 that is 11:30 UTC, 37800
  // seconds after the 01:00 UTC of the first row, and the offset is -(2 * 3600 + 30 * 60) = -9000.
  struct Case {
    std::string text;
    bool zero;
    int64_t unix = 0;
    int nanos = 0;
    int offset = 0;
  } cases[] = {
      {"2024-05-06T09:00:00+08:00", false, 1714957200, 0, 8 * 3600},
      {"2024-05-06T09:00:00.5+08:00", false, 1714957200, 500'000'000, 8 * 3600},
      {"2024-05-06T01:00:00Z", false, 1714957200, 0, 0},
      {"2024-05-06T09:00:00-02:30", false, 1714995000, 0, -9000},
      {"0001-01-01T00:00:00Z", true},
      {"", true},
      {"yesterday", true},
      {"2024-05-06 09:00", true},
      {"2024-05-06T09:00+08:00", true},  // seconds are required
      {"2024-05-06T09:00:00", true},     // so is the offset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Wire::Time wire;
    // The text under test goes into the start of the first range, the end of the second and the
    // repetition's end. The other two range ends hold fixed valid times, so damage to a neighbour
    // would show.
    auto* bad = wire.add_time_ranges();
    bad->set_start(c.text);
    bad->set_end("2024-05-06T17:00:00+08:00");
    auto* good = wire.add_time_ranges();
    good->set_start("2024-05-07T09:00:00Z");
    good->set_end(c.text);
    wire.set_frequency(9);
    wire.add_indexes(40);
    wire.set_end_time(c.text);
    wire.set_interval(3);
    wire.set_ignore_loc(true);

    auto tc = protoAccessTimeToTimeControl(&wire);
    ASSERT_TRUE(tc);
    ASSERT_THAT(tc->TimeRanges, SizeIs(2));
    // These are the three places that were filled from c.text.
    for (const tbrc::Time& t : {tc->TimeRanges[0].Start, tc->TimeRanges[1].End, tc->RepeatEndTime}) {
      EXPECT_EQ(t.IsZero(), c.zero);
      // The zero rows give no unix, nanos or offset, so their table defaults must not be compared.
      if (c.zero) continue;
      EXPECT_EQ(t.Unix(), c.unix);
      EXPECT_EQ(t.Nanosecond(), c.nanos);
      EXPECT_EQ(t.Offset(), c.offset);
      // The location must be a plain fixed offset, as the wire text carries an offset and no zone
      // name.
      EXPECT_EQ(t.Loc(), Location::Fixed(c.offset));
    }
    // The rule's other ranges and fields are untouched by a text that does not read.
    EXPECT_EQ(tc->TimeRanges[0].End.RFC3339(), "2024-05-06T17:00:00+08:00");
    EXPECT_EQ(tc->TimeRanges[1].Start.RFC3339(), "2024-05-07T09:00:00Z");
    EXPECT_EQ(tc->RepeatFrequency, 9);
    EXPECT_THAT(tc->RepeatIndexes, ElementsAre(40));
    EXPECT_EQ(tc->RepeatInterval, 3);
    EXPECT_TRUE(tc->IgnoreLoc);
  }
  EXPECT_FALSE(protoAccessTimeToTimeControl(nullptr));

  // A whole-second rule goes out and comes back as it was, zone offsets included.
  tbrc::TimeControl tc{.TimeRanges = {{At(2024, 5, 6, 9, 0, 0, 0, Location::Fixed(8 * 3600)),
                                       At(2024, 5, 6, 17, 0, 0, 0, Location::Fixed(8 * 3600))}},
                       .RepeatFrequency = tbrc::RepeatFrequencyWeekly,
                       .RepeatInterval = 1,
                       .RepeatIndexes = {1, 3}};
  // This rule has whole seconds and fixed offsets because the wire keeps neither fractions nor
  // zone names; a finer time would not come back equal.
  auto sent = timeControlToProtoAccessTime(&tc);
  ASSERT_TRUE(sent);
  auto back = protoAccessTimeToTimeControl(&*sent);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TimeRanges, tc.TimeRanges);
  EXPECT_EQ(back->TimeRanges[0].Start.Offset(), 8 * 3600);
  // The unset end travels as the year 1 text and must read back as the zero time, not as some real
  // date.
  EXPECT_TRUE(back->RepeatEndTime.IsZero());
  EXPECT_EQ(back->RepeatIndexes, tc.RepeatIndexes);
}

// Covers single rules, lists and the map by service, with attention to what is absent, empty or
// out of sorted order.
TEST(AccessConversion, RulesListsAndAccountMaps) {
  Wire rule;
  rule.set_created_at(1500);
  rule.set_updated_at(1600);
  rule.set_access_name("r");
  rule.set_scope("a;b");
  rule.set_operation("view;manage");
  auto a = protoAccessToAccess(rule);
  // The wire holds seconds since 1970, so 1500 is 00:25:00 UTC on 1 January 1970.
  EXPECT_EQ(a.TimeInfo.CreatedAt, Time::FromUnix(1500));
  EXPECT_EQ(a.TimeInfo.UpdatedAt, Time::FromUnix(1600));
  EXPECT_EQ(a.AccessName, "r");
  EXPECT_EQ(a.Scope, "a;b");
  EXPECT_EQ(a.Operation, "view;manage");
  EXPECT_FALSE(a.Time);  // no time on the wire
  // Calling mutable_time() for its side effect is enough to make the field present. An empty time
  // message must then give a TimeControl, unlike the absent one above.
  rule.mutable_time();
  EXPECT_TRUE(protoAccessToAccess(rule).Time);

  ::iam::Accesses list;
  // The names are added against their alphabetical order, so a conversion that sorted them would
  // fail.
  list.add_accesses()->set_access_name("second");
  list.add_accesses()->set_access_name("first");
  auto all = protoAccessesToAccesses(list);
  ASSERT_THAT(all, SizeIs(2));
  EXPECT_EQ(all[0].AccessName, "second");
  EXPECT_EQ(all[1].AccessName, "first");

  ::iam::AccountAccesses accounts;
  EXPECT_THAT(protoAccessesToAccountAccesses(accounts), IsEmpty());
  (*accounts.mutable_accesses())["zerra"] = list;
  (*accounts.mutable_accesses())["echo"];
  // Indexing "echo" above created an entry with no rules. It must stay in the result with an empty
  // list and not be dropped.
  auto byService = protoAccessesToAccountAccesses(accounts);
  ASSERT_THAT(byService, SizeIs(2));
  EXPECT_THAT(byService.at("zerra"), SizeIs(2));
  EXPECT_THAT(byService.at("echo"), IsEmpty());
}

// Converts the same group first without and then with LDAP details, to show that the optional part
// follows the presence of the message.
TEST(GroupConversion, GroupsWithAndWithoutLdap) {
  ::iam::Group wire;
  wire.set_created_at(1500);
  wire.set_group_name("g");
  wire.set_service_name("zerra");
  wire.set_group_members(3);
  wire.set_metadata(R"({"Type":2,"Remark":""})");
  auto bare = protoGroupToGroup(wire);
  EXPECT_EQ(bare.TimeInfo.CreatedAt, Time::FromUnix(1500));
  // updated_at was never set and reads as 0, which becomes the start of 1970 and not the zero time
  // of year 1.
  EXPECT_EQ(bare.TimeInfo.UpdatedAt, Time::FromUnix(0));
  EXPECT_EQ(bare.GroupName, "g");
  EXPECT_EQ(bare.ServiceName, "zerra");
  EXPECT_EQ(bare.GroupMembers, 3);
  EXPECT_EQ(bare.Metadata, R"({"Type":2,"Remark":""})");
  EXPECT_FALSE(bare.LDAPInfo);

  // The values aim at what is easily lost: a negative group type, a name with two values, and the
  // name "none" with no values at all.
  const structs::GroupLDAPInfo ldap{.PosixGroupEnabled = true,
                                    .ID = 4001,
                                    .SambaGroupEnabled = true,
                                    .SambaSID = "S-1-5-21",
                                    .SambaGroupType = -2,
                                    .Others = {{"cn", {"a", "b"}}, {"none", {}}}};
  // Fills the message used above, so the only difference between bare and full is the LDAP part.
  ldapInfoToProto(ldap, wire.mutable_ldap_info());
  EXPECT_TRUE(wire.ldap_info().samba_sam_enabled());
  EXPECT_EQ(wire.ldap_info().samba_group_type(), -2);
  auto full = protoGroupToGroup(wire);
  ASSERT_TRUE(full.LDAPInfo);
  EXPECT_TRUE(full.LDAPInfo->PosixGroupEnabled && full.LDAPInfo->SambaGroupEnabled);
  EXPECT_EQ(full.LDAPInfo->ID, 4001u);
  EXPECT_EQ(full.LDAPInfo->SambaSID, "S-1-5-21");
  EXPECT_EQ(full.LDAPInfo->SambaGroupType, -2);
  // Comparing the whole map also proves that "none" came back with its empty list.
  EXPECT_EQ(full.LDAPInfo->Others, ldap.Others);

  ::iam::Group::LdapInfo none;
  ldapInfoToProto(structs::GroupLDAPInfo{}, &none);
  EXPECT_EQ(none.others_size(), 0);

  ::iam::Groups groups;
  groups.add_groups()->set_group_name("b");
  groups.add_groups()->set_group_name("a");
  auto list = protoGroupsToGroups(groups);
  ASSERT_THAT(list, SizeIs(2));
  EXPECT_EQ(list[0].GroupName, "b");
  EXPECT_EQ(list[1].GroupName, "a");
}

// Gives each field its own value, so that two fields swapped in the conversion cannot pass. The
// numbers cast to enum types show that they are carried over unchanged.
TEST(DeviceConversion, EveryFieldByName) {
  structs::Device device;
  device.ID = "dev-1";
  device.Category = static_cast<structs::DeviceCategory>(11);
  device.Type = static_cast<structs::DeviceType>(12);
  device.OS = "os";
  device.Language = static_cast<structs::DeviceLanguage>(14);
  device.Name = "name";
  device.Model = "model";
  device.SerialNumber = "serial";
  device.Version = "version";
  device.PushToken = "push";
  device.Metadata = "meta";
  auto wire = deviceToProtoDevice(device);
  EXPECT_EQ(wire.id(), "dev-1");
  const auto& info = wire.info();
  EXPECT_EQ(info.category(), 11);
  EXPECT_EQ(info.type(), 12);
  EXPECT_EQ(info.os(), "os");
  EXPECT_EQ(info.language(), 14);
  EXPECT_EQ(info.name(), "name");
  EXPECT_EQ(info.model(), "model");
  EXPECT_EQ(info.serial_number(), "serial");
  EXPECT_EQ(info.version(), "version");
  EXPECT_EQ(info.push_token(), "push");
  EXPECT_EQ(info.metadata(), "meta");
  // Serialised bytes are compared, so the direct conversion of the info must agree with the one
  // nested in the device, in all fields at once.
  EXPECT_EQ(deviceInfoToProtoDeviceInfo(device).SerializeAsString(), info.SerializeAsString());
}

}  // namespace
}  // namespace zerra::iamdriver
