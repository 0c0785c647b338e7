/*
 * Checks zone loading, refusal of damaged files, and the offsets and periods that lookups return,
 * from files and from bare rule texts. Files come from the shared fixture directory or from a
 * temporary one that a test fills itself. The zone directory is one setting for the whole process,
 * so a test that changes it restores it through a small guard object. Errors are compared by their
 * full message, which tells apart the stages that can refuse a name or a file.
 */
#include "modules/tbrc/zoneinfo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "modules/tbrc/zone_fixture.h"
#include "testing/fixture/tempdir.h"

namespace zerra::tbrc {
namespace {

using testing::LocalType;
using testing::TestZoneDir;
using testing::ZoneFileBytes;

// The parse result is used unchecked, so the text must be valid.
int64_t At(std::string_view rfc3339) {
  return Time::Parse(rfc3339)->Unix();
}

TEST(Zones, NamesLoadFromTheZoneDirectoryOnly) {
  TestZoneDir();
  EXPECT_EQ(ZoneDir(), TestZoneDir());
  struct Case {
    std::string_view name;
    std::string_view error;  // empty: loads
  };
  // The message shows which stage refused: a name that breaks the rules for names is quoted, while
  // a well-formed one that leads to no regular file is not.
  const Case cases[] = {
      {"", ""},
      {"UTC", ""},
      {"Europe/Berlin", ""},
      {"Nowhere/City", "unknown time zone Nowhere/City"},
      {"Europe", "unknown time zone Europe"},  // a directory
      {"../tbrc-zones/Europe/Berlin", R"(unknown time zone "../tbrc-zones/Europe/Berlin")"},
      {"/etc/localtime", R"(unknown time zone "/etc/localtime")"},
      {"Europe//Berlin", R"(unknown time zone "Europe//Berlin")"},
      {"Europe/./Berlin", R"(unknown time zone "Europe/./Berlin")"},
      {"Europe/Berlin/", R"(unknown time zone "Europe/Berlin/")"},
      {"Europe/Berlin\n", R"(unknown time zone "Europe/Berlin\n")"},
      {"Europe/Ber lin", R"(unknown time zone "Europe/Ber lin")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loc = Location::Load(c.name);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, which is when there is an error
      // to read.
      EXPECT_TRUE(loc.has_value()) << loc.error().Message();
    } else {
      ASSERT_FALSE(loc.has_value());
      EXPECT_EQ(loc.error().Message(), c.error);
    }
  }
  EXPECT_EQ(Location::Load("Europe/Berlin")->Name(), "Europe/Berlin");
  EXPECT_TRUE(*Location::Load("Europe/Berlin") == *Location::Load("Europe/Berlin"));
  EXPECT_FALSE(*Location::Load("Europe/Berlin") == *Location::Load("Fixed/Plus2"));
  EXPECT_TRUE(*Location::Load("UTC") == Location::UTC());
}

// Zones are loaded once per process; threads that ask at once share the first copy.
TEST(Zones, ConcurrentLoadsShareOneZone) {
  // The cache is keyed by directory as well as name, so a new directory makes the threads meet
  // zones that are not loaded yet.
  zerra::testing::TempDir dir("tbrc-shared-zones");
  for (int i = 0; i < 4; ++i)
    dir.Write("Z/" + std::to_string(i), ZoneFileBytes({}, {}, {{3600 * i, false}}, ""));
  SetZoneDir(dir.path());
  // TestZoneDir() selects its directory on the first call alone, so the guard has to set it again.
  // Declared after `dir`, it runs before `dir` is destroyed.
  struct Restore {
    ~Restore() { SetZoneDir(TestZoneDir()); }
  } restore;
  std::vector<std::vector<Location>> got(8);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, and `got` keeps its size meanwhile, so the references stay
  // valid and no lock is needed.
  for (auto& mine : got)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 4; ++i) mine.push_back(Location::Load("Z/" + std::to_string(i)).value());
    });
  for (auto& t : threads) t.join();
  for (const auto& mine : got)
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(mine[i] == got[0][i]);
      // Four different offsets show that no name was given another's zone: Z/2 must give 7200.
      EXPECT_EQ(mine[i].OffsetAt(0), 3600 * i);
    }
}

TEST(Zones, MalformedFilesAreRefused) {
  const std::string good = ZoneFileBytes({At("2024-03-10T07:00:00Z")}, {1}, {{-18000, false}, {-14400, true}},
                                         "EST5EDT,M3.2.0,M11.1.0");
  // Overwrites bytes in place and keeps the length, so the offsets below stay right for each
  // damaged copy.
  auto with = [&](size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Offsets into `good`: the second header starts after the first block (44 + 4 + 1 + 12 + 4 bytes).
  const size_t second = 44 + 4 + 1 + 2 * 6 + 4;
  // The second header is at 65 and its block at 109. In that block the 8-byte time comes first,
  // then the type index at +8 and the first type's offset at +9.
  const size_t block2 = second + 44;
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view why;
  };
  // Most damage is done to the second header and block, as the first block is skipped unread.
  // Within a header the flag count is at +20, the change count at +32 and the type count at +36. A
  // count of 65536 changes would need 589824 bytes. The footer is 24 bytes long, so cutting 24
  // removes it, 23 leaves its first newline and 1 takes its last. Strings that begin with NUL
  // bytes are given a length, without which they would be empty.
  const Case cases[] = {
      {"empty", "", "truncated"},
      {"magic", with(0, "TZiX"), "not a zone file"},
      {"version", with(4, "1"), "unknown version"},
      {"header", good.substr(0, 40), "truncated"},
      {"no-types", with(second + 36, std::string("\0\0\0\0", 4)), "inconsistent counts"},
      {"flags", with(second + 20, std::string("\0\0\0\7", 4)), "inconsistent counts"},
      {"too-many-changes", with(second + 32, std::string("\0\1\0\0", 4)), "truncated"},
      {"huge-counts", with(second + 32, "\xff\xff\xff\xff"), "truncated"},
      {"type-index", with(block2 + 8, "\x05"), "type index out of range"},
      {"offset", with(block2 + 9, "\x7f\0\0\0"), "bad local time type"},
      {"no-footer", good.substr(0, good.size() - 24), "missing footer"},
      {"open-footer", good.substr(0, good.size() - 1), "unterminated footer"},
      {"bad-rule", good.substr(0, good.size() - 23) + "EST5EDT,M3.2.0\n", "bad rule in footer"},
      {"cut-block", good.substr(0, block2 + 4), "truncated"},
  };
  zerra::testing::TempDir dir("tbrc-bad-zones");
  SetZoneDir(dir.path());
  // A destructor, because a failed ASSERT returns from the test early.
  struct Restore {
    ~Restore() { SetZoneDir(TestZoneDir()); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("Bad/" + c.name, c.bytes);
    auto loc = Location::Load("Bad/" + c.name);
    ASSERT_FALSE(loc.has_value());
    EXPECT_EQ(loc.error().Message(),
              "time zone Bad/" + c.name + ": malformed zone file (" + std::string(c.why) + ")");
  }
  // The undamaged bytes must load, which shows that the refusals above come from the damage and
  // not from the base file.
  dir.Write("Good", good);
  EXPECT_TRUE(Location::Load("Good").has_value());
  // Only the size is wrong here: the parser ignores whatever follows the footer's closing newline.
  dir.Write("Big", good + std::string(kMaxZoneFileBytes, '\n'));
  auto big = Location::Load("Big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "time zone Big: zone file too large");
}

TEST(Zones, OffsetsAndPeriods) {
  struct Case {
    std::string_view zone, at;
    int offset;
    std::string_view start, end;  // empty: open
  };
  // The December row for New York joins both sources: its start is the last listed change, and its
  // end, the second Sunday of March at 02:00 -05:00, comes from the rule. Berlin's last row ends
  // in the following year, so the rule must look past the year of the instant.
  const Case cases[] = {
      // Before the first listed change: the first type.
      {"America/New_York", "2020-07-01T12:00:00Z", -18000, "", "2023-11-05T06:00:00Z"},
      {"America/New_York", "2024-07-01T12:00:00Z", -14400, "2024-03-10T07:00:00Z", "2024-11-03T06:00:00Z"},
      // From the last listed change the footer rule takes over.
      {"America/New_York", "2024-12-01T12:00:00Z", -18000, "2024-11-03T06:00:00Z", "2025-03-09T07:00:00Z"},
      {"Europe/Berlin", "2024-07-01T12:00:00Z", 7200, "2024-03-31T01:00:00Z", "2024-10-27T01:00:00Z"},
      {"Europe/Berlin", "2024-12-31T23:59:59Z", 3600, "2024-10-27T01:00:00Z", "2025-03-30T01:00:00Z"},
      {"Asia/Shanghai", "2024-07-01T12:00:00Z", 28800, "", ""},
      {"Fixed/Plus2", "2024-07-01T12:00:00Z", 7200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::string(c.at));
    // Qualified because plain Zone is the struct from zoneinfo.h here.
    const Location::Period p = testing::Zone(c.zone).Lookup(At(c.at));
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.start, c.start.empty() ? std::numeric_limits<int64_t>::min() : At(c.start));
    EXPECT_EQ(p.end, c.end.empty() ? std::numeric_limits<int64_t>::max() : At(c.end));
  }
}

TEST(Zones, FooterRules) {
  struct Case {
    std::string_view rule, at;
    int offset;
    std::string_view start, end;
  };
  // M3.4.4/26 is 26 hours into Thursday 28 March, so 02:00 on the 29th, which at +02:00 is
  // midnight UTC. M3.5.0/-1 is 23:00 on the eve of Sunday 31 March, which at -02:00 is 01:00 UTC
  // on the 31st.
  const Case cases[] = {
      // Southern hemisphere: daylight saving spans the turn of the year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2024-01-15T00:00:00Z", 39600, "2023-09-30T16:00:00Z",
       "2024-04-06T16:00:00Z"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2024-07-15T00:00:00Z", 36000, "2024-04-06T16:00:00Z",
       "2024-10-05T16:00:00Z"},
      // Changes with negative and past-midnight clock times, and explicit offsets.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2024-07-01T00:00:00Z", -3600, "2024-03-31T01:00:00Z",
       "2024-10-27T01:00:00Z"},
      {"IST-2IDT,M3.4.4/26,M10.5.0", "2024-07-01T00:00:00Z", 10800, "2024-03-29T00:00:00Z",
       "2024-10-26T23:00:00Z"},
      // Julian days: J60 is 1 March even in a leap year; a zero-based 59 is 29 February.
      {"AAA3BBB,J60/0,J300/0", "2024-06-01T00:00:00Z", -7200, "2024-03-01T03:00:00Z", "2024-10-27T02:00:00Z"},
      {"AAA3BBB,59/0,J300/0", "2024-06-01T00:00:00Z", -7200, "2024-02-29T03:00:00Z", "2024-10-27T02:00:00Z"},
      {"<+0545>-5:45", "2024-06-01T00:00:00Z", 20700, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto rule = ParseZoneRule(c.rule);
    ASSERT_TRUE(rule.has_value());
    const Location::Period p = rule->Lookup(At(c.at));
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.start, c.start.empty() ? std::numeric_limits<int64_t>::min() : At(c.start));
    EXPECT_EQ(p.end, c.end.empty() ? std::numeric_limits<int64_t>::max() : At(c.end));
  }
  // Each text breaks the format in one place: a two-letter name, a missing offset or change day, a
  // number just out of range such as week 6, weekday 7 or hour 168, an unclosed "<", or something
  // left over at the end.
  for (std::string_view bad :
       {"", "CE-1", "CET", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.1.0,M10.5.0",
        "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J300",
        "CET-1CEST,M3.5.0,M10.5.0/168", "CET-25", "<+03-3", "<+3>-3", "CET-1 ", "CET-1CEST,M3.5.0,M10.5.0,",
        "CET-1:60"}) {
    EXPECT_FALSE(ParseZoneRule(bad).has_value()) << bad;
  }
  // The extremes of the count do not overflow.
  auto rule = ParseZoneRule("CET-1CEST,M3.5.0,M10.5.0/3");
  // At the top the latest computed change is an autumn one, back to standard time; at the bottom t
  // lies before the earliest, a spring one, so standard time holds there as well.
  EXPECT_EQ(rule->Lookup(std::numeric_limits<int64_t>::max()).offset, 3600);
  EXPECT_EQ(rule->Lookup(std::numeric_limits<int64_t>::min()).offset, 3600);
}

}  // namespace
}  // namespace zerra::tbrc
