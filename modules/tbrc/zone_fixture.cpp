/*
 * Builds small TZif files in memory, writes them to a temporary directory and makes that the
 * process's zone directory. Zone() goes through TestZoneDir() first, so the files exist before the
 * load. The directory is set on the first call alone; a test that calls SetZoneDir() itself has to
 * put it back.
 */
#include "modules/tbrc/zone_fixture.h"

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"

namespace zerra::tbrc::testing {
namespace {

// Writes the highest byte first: 3600 in four bytes is 00 00 0e 10.
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

void Block(std::string& out, char version, int ts, const std::vector<int64_t>& when,
           const std::vector<uint8_t>& type_of, const std::vector<LocalType>& types) {
  out += "TZif";
  out += version;
  out += std::string(15, '\0');
  // The three zero counts are the flags and leap seconds, so the block ends with the name, "ZZZ"
  // and its NUL.
  for (uint64_t count :
       {uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{when.size()}, uint64_t{types.size()}, uint64_t{4}})
    Put(out, count, 4);
  // With ts 4 just the low 32 bits are written.
  for (int64_t w : when) Put(out, static_cast<uint64_t>(w), ts);
  for (uint8_t t : type_of) out += static_cast<char>(t);
  for (const LocalType& t : types) {
    Put(out, static_cast<uint32_t>(t.offset), 4);
    out += static_cast<char>(t.dst);
    out += '\0';  // every type shares the one name below
  }
  out += std::string("ZZZ\0", 4);
}

int64_t At(int y, int m, int d, int h) {
  return zerra::Time::Date(y, m, d, h).Unix();
}

}  // namespace

std::string ZoneFileBytes(const std::vector<int64_t>& when, const std::vector<uint8_t>& type_of,
                          const std::vector<LocalType>& types, std::string_view footer) {
  std::string out;
  Block(out, '2', 4, when, type_of, types);
  Block(out, '2', 8, when, type_of, types);
  out += '\n';
  out += footer;
  out += '\n';
  return out;
}

const std::string& TestZoneDir() {
  // Removed when the test program ends.
  static zerra::testing::TempDir dir("tbrc-zones");
  static const bool filled = [] {
    dir.Write("Europe/Berlin", ZoneFileBytes({}, {}, {{3600, false}}, "CET-1CEST,M3.5.0,M10.5.0/3"));
    dir.Write("Europe/London", ZoneFileBytes({}, {}, {{0, false}}, "GMT0BST,M3.5.0/1,M10.5.0"));
    // Type 0 applies before the first change and again after the first and third; type 1 applies
    // from March 2024.
    dir.Write("America/New_York",
              ZoneFileBytes({At(2023, 11, 5, 6), At(2024, 3, 10, 7), At(2024, 11, 3, 6)}, {0, 1, 0},
                            {{-18000, false}, {-14400, true}}, "EST5EDT,M3.2.0,M11.1.0"));
    dir.Write("Asia/Shanghai", ZoneFileBytes({}, {}, {{28800, false}}, "CST-8"));
    dir.Write("Fixed/Plus2", ZoneFileBytes({}, {}, {{7200, false}}, ""));
    SetZoneDir(dir.path());
    return true;
  }();
  (void)filled;
  return dir.path();
}

Location Zone(std::string_view name) {
  TestZoneDir();
  auto loc = Location::Load(name);
  // Reports the failure and falls back to UTC, so the calling test runs on.
  EXPECT_TRUE(loc.has_value()) << (loc ? "" : loc.error().Message());
  return loc.value_or(Location::UTC());
}

}  // namespace zerra::tbrc::testing
