/*
 * Pins the validation results of locations, coordinates and interfaces with tables of inputs and
 * expected answers. Error texts are compared whole, so a change of wording fails here as well. The
 * tier cases rely on the order of the shared tier list, in which city comes before campus and
 * campus before floor.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/structs/records.h"

namespace zerra::structs {
namespace {

// An empty tier passes even under an unknown parent. An unknown parent is never met in the list,
// so a known tier fails as not valid, while an unknown tier is reported as not found.
TEST(LocationValid, TiersAndTheirOrder) {
  struct Case {
    std::string tier, parent, want;  // want: "" = valid
  } cases[] = {
      {"", "", ""},
      {"", "rack", ""},
      {"", "no-such-tier", ""},
      {"world", "", ""},
      {"unit", "", ""},
      {"campus", "campus", ""},
      {"floor", "campus", ""},
      {"city", "campus", "location tier not valid"},
      {"world", "unit", "location tier not valid"},
      {"floor", "no-such-tier", "location tier not valid"},
      {"no-such-tier", "", "location tier not found"},
      {"no-such-tier", "city", "location tier not found"},
      {"Campus", "", "location tier not found"},
  };
  for (const auto& c : cases) {
    Location loc{.Tier = c.tier};
    EXPECT_EQ(loc.Valid(c.parent).Message(), c.want) << "tier " << c.tier << " under " << c.parent;
  }
}

// Both limits belong to the range. With 91 and 500 both values are out, and only the latitude is
// reported because it is checked first.
TEST(LocationValid, CoordinatesOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double lat, lon;
    std::string want;
  } cases[] = {
      {90, -180, ""},
      {-90, 180, ""},
      {0, 0, ""},
      {nan, nan, ""},
      {90.5, 0, "latitude 90.500000, invalid"},
      {-91, 0, "latitude -91.000000, invalid"},
      {91, 500, "latitude 91.000000, invalid"},
      {0, 180.25, "longitude 180.250000 invalid"},
      {0, -180.000001, "longitude -180.000001 invalid"},
  };
  for (const auto& c : cases) {
    // The extreme altitude shows that no range applies to it.
    Coordinates coords{.Latitude = c.lat, .Longitude = c.lon, .Altitude = -1e9};
    EXPECT_EQ(coords.Valid().Message(), c.want) << c.lat << "," << c.lon;
    // A location with those coordinates answers the same once its tier passes.
    Location loc{.Tier = "rack", .Coordinates = coords};
    EXPECT_EQ(loc.Valid("room").Message(), c.want);
  }
  // The tier is checked before the coordinates.
  Location both{.Tier = "world", .Coordinates = Coordinates{.Latitude = 100}};
  EXPECT_EQ(both.Valid("city").Message(), "location tier not valid");
}

TEST(LocationEmpty, LooksAtAddressAndPositionOnly) {
  EXPECT_TRUE(Location{}.Empty());
  // The second pair of parentheses keeps the commas inside the braces from splitting the macro's
  // argument.
  EXPECT_TRUE((Location{.Description = "d", .Tier = "city"}.Empty()));
  // Coordinates at 0, 0 count as no position, whatever the altitude.
  EXPECT_TRUE((Location{.Coordinates = Coordinates{.Altitude = 5}}.Empty()));
  EXPECT_FALSE((Location{.Address = "Main St 1"}.Empty()));
  EXPECT_FALSE((Location{.Coordinates = Coordinates{.Latitude = 1}}.Empty()));
  EXPECT_FALSE((Location{.Coordinates = Coordinates{.Longitude = -1}}.Empty()));
}

// Tags match by exact, case-sensitive name, and a repeat fails even when another tag stands
// between.
TEST(InterfaceValid, Tags) {
  struct Case {
    std::vector<std::string> tags;
    bool valid;
  } cases[] = {
      {{}, true},
      {{"data", "control", "inbound", "outbound", "management"}, true},
      {{"data", "data"}, false},
      {{"control", "data", "control"}, false},
      {{"Data"}, false},
      {{"data", "mgmt"}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    Interface itf{.Ip = "10.0.0.1", .Tags = c.tags};
    EXPECT_EQ(itf.Valid(), c.valid) << ::testing::PrintToString(c.tags);
  }
}

}  // namespace
}  // namespace zerra::structs
