/*
 * Checks time arithmetic and zone placement by parsing RFC 3339 text, changing zone or date, and
 * comparing the printed result, which shows the offset as well as the instant. Zones come from
 * Zone(), which fills a fixture directory and selects it on first use, so expected offsets rest on
 * the rules written there and not on the machine. Equality between times ignores the zone, so
 * where the offset matters a test also compares the text or Loc().
 */
#include "modules/tbrc/time.h"

#include <gtest/gtest.h>

#include "modules/tbrc/zone_fixture.h"

namespace zerra::tbrc {
namespace {

using testing::Zone;

// An EXPECT does not stop the test, so a literal that fails to parse is reported and the test goes
// on with the zero time.
Time T(std::string_view rfc3339) {
  auto t = Time::Parse(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

TEST(Time, ZeroMeansUnsetAndIsTheEarliest) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero.Before(T("0001-01-01T00:00:00.000000001Z")));
  // Unset is a matter of the instant, whatever the zone shows.
  EXPECT_TRUE(T("0001-01-01T02:00:00+02:00").IsZero());
  EXPECT_TRUE(zero.In(Zone("Europe/Berlin")).IsZero());
  EXPECT_FALSE(T("2024-01-01T00:00:00Z").IsZero());
}

TEST(Time, RFC3339RoundTripKeepsTheOffset) {
  // The texts cover a fraction without trailing zeros, a single nanosecond, a negative offset and
  // both ends of the four-digit years; Z and a numeric offset must each come back as written.
  for (std::string_view text :
       {"2024-07-01T09:00:00+02:00", "2024-07-01T09:00:00.5-04:00", "2024-07-01T09:00:00.000000001Z",
        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_EQ(T(text).String(), text);
  }
  const Time t = T("2024-07-01T09:00:00+02:00");
  // A parsed offset becomes a fixed location of that many seconds, 2 * 3600 here, and not a named
  // zone.
  EXPECT_TRUE(t.Loc() == Location::Fixed(7200));
  EXPECT_EQ(t.Hour(), 9);
  EXPECT_TRUE(T("2024-07-01T09:00:00Z").Loc() == Location::UTC());
  EXPECT_EQ(T("2024-07-01T09:00:00Z").Loc().Name(), "UTC");
  // Refused for the space in place of T and for the absent seconds and offset.
  EXPECT_FALSE(Time::Parse("2024-07-01 09:00").has_value());
}

TEST(Time, EqualityAndOrderIgnoreTheZone) {
  const Time utc = T("2024-07-01T07:00:00Z");
  const Time berlin = utc.In(Zone("Europe/Berlin"));
  EXPECT_EQ(utc, berlin);
  EXPECT_EQ(berlin.String(), "2024-07-01T09:00:00+02:00");
  // 08:59 at +02:00 is 06:59 UTC, one minute before utc, though its clock reads later.
  EXPECT_TRUE(T("2024-07-01T08:59:00+02:00").Before(utc));
}

// Calendar fields and offsets read in the time's own zone, around the changes,
// from the listed changes and from the footer rule alike.
TEST(Time, FieldsAreReadInTheOwnZone) {
  // Weekdays count from Sunday as 0, so Monday 2024-07-01 is 1. Several rows come in pairs one
  // second apart that straddle a change: 00:59:59Z still shows 01:59:59+01:00 in Berlin, and the
  // next second shows 03:00:00+02:00.
  struct Case {
    std::string_view utc, zone, local;
    int weekday;
  };
  const Case cases[] = {
      {"2024-07-01T07:00:00Z", "Europe/Berlin", "2024-07-01T09:00:00+02:00", 1},
      {"2024-01-01T08:00:00Z", "Europe/Berlin", "2024-01-01T09:00:00+01:00", 1},
      {"2024-03-31T00:59:59Z", "Europe/Berlin", "2024-03-31T01:59:59+01:00", 0},
      {"2024-03-31T01:00:00Z", "Europe/Berlin", "2024-03-31T03:00:00+02:00", 0},
      {"2024-10-27T00:59:59Z", "Europe/Berlin", "2024-10-27T02:59:59+02:00", 0},
      {"2024-10-27T01:00:00Z", "Europe/Berlin", "2024-10-27T02:00:00+01:00", 0},
      {"2100-03-28T01:00:00Z", "Europe/Berlin", "2100-03-28T03:00:00+02:00", 0},
      {"2024-03-10T06:59:59Z", "America/New_York", "2024-03-10T01:59:59-05:00", 0},
      {"2024-03-10T07:00:00Z", "America/New_York", "2024-03-10T03:00:00-04:00", 0},
      {"2024-11-03T05:59:59Z", "America/New_York", "2024-11-03T01:59:59-04:00", 0},
      {"2024-11-03T06:00:00Z", "America/New_York", "2024-11-03T01:00:00-05:00", 0},
      {"2025-03-09T07:00:00Z", "America/New_York", "2025-03-09T03:00:00-04:00", 0},  // footer from here on
      {"2030-11-03T06:00:00Z", "America/New_York", "2030-11-03T01:00:00-05:00", 0},
      {"2024-07-01T01:00:00Z", "Asia/Shanghai", "2024-07-01T09:00:00+08:00", 1},
      {"2024-06-30T22:30:00Z", "Fixed/Plus2", "2024-07-01T00:30:00+02:00", 1},
      {"2024-06-30T22:30:00Z", "UTC", "2024-06-30T22:30:00Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.utc) + " in " + std::string(c.zone));
    const Time t = T(c.utc).In(Zone(c.zone));
    EXPECT_EQ(t.String(), c.local);
    EXPECT_EQ(t.Weekday(), c.weekday);
    const Civil f = t.Fields();
    // Parsing the expected text gives a time with a fixed offset, so its hour, day and offset are
    // an independent check on those found through the zone.
    const Time local = T(c.local);
    EXPECT_EQ(f.hour, local.Hour());
    EXPECT_EQ(f.day, local.Day());
    EXPECT_EQ(t.Offset(), local.Offset());
  }
}

// The Part's placement of readings that a zone skips or passes twice.
TEST(Time, ChangeLocation) {
  // Just the clock reading is carried over and the offset of `reading` is dropped: 09:00+02:00
  // moved to UTC becomes 09:00Z, a different instant.
  struct Case {
    std::string_view reading, zone, want;
  };
  const Case cases[] = {
      {"2024-07-01T09:00:00Z", "Europe/Berlin", "2024-07-01T09:00:00+02:00"},     // 07:00 UTC
      {"2024-03-31T02:30:00Z", "Europe/Berlin", "2024-03-31T03:30:00+02:00"},     // skipped: 01:30 UTC
      {"2024-03-10T02:30:00Z", "America/New_York", "2024-03-10T01:30:00-05:00"},  // skipped: 06:30 UTC
      {"2024-10-27T02:30:00Z", "Europe/Berlin", "2024-10-27T02:30:00+01:00"},  // twice: the later, 01:30 UTC
      {"2024-11-03T01:30:00Z", "America/New_York",
       "2024-11-03T01:30:00-04:00"},  // twice: the earlier, 05:30 UTC
      {"2024-07-01T09:00:00+02:00", "UTC", "2024-07-01T09:00:00Z"},
      {"2024-07-01T09:00:00-04:00", "Asia/Shanghai", "2024-07-01T09:00:00+08:00"},
      {"2024-01-31T23:59:59.25+08:00", "America/New_York", "2024-01-31T23:59:59.25-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reading) + " to " + std::string(c.zone));
    const Location loc = Zone(c.zone);
    const Time got = ChangeLocation(T(c.reading), loc);
    EXPECT_EQ(got.String(), c.want);
    // The text and the instant would both match for a time with a fixed +02:00, so the location is
    // compared as well.
    EXPECT_EQ(got, T(c.want));
    EXPECT_TRUE(got.Loc() == loc);
  }
  // A skipped reading has no instant of its own, so one side's offset is used. Berlin's 02:30
  // taken at +01:00 is 01:30Z, which shows as 03:30+02:00; New York's 02:30 taken at -04:00 is
  // 06:30Z, which shows as 01:30-05:00.
  EXPECT_EQ(ChangeLocation(T("2024-03-31T02:30:00Z"), Zone("Europe/Berlin")).UTC().String(),
            "2024-03-31T01:30:00Z");
  EXPECT_EQ(ChangeLocation(T("2024-03-10T02:30:00Z"), Zone("America/New_York")).UTC().String(),
            "2024-03-10T06:30:00Z");

  // Unset stays unset; a time already in the zone comes back as it is.
  EXPECT_TRUE(ChangeLocation(Time(), Zone("Europe/Berlin")).IsZero());
  const Time berlin = T("2024-03-31T01:30:00Z").In(Zone("Europe/Berlin"));
  const Time same = ChangeLocation(berlin, Zone("Europe/Berlin"));
  EXPECT_EQ(same, berlin);
  EXPECT_EQ(same.String(), berlin.String());
}

TEST(Time, AddDateNormalisesInTheOwnZone) {
  // One month after 31 January is 31 February, whose excess days run on into March: three in 2023,
  // giving 3 March, but two in the leap year 2024, giving 2 March.
  EXPECT_EQ(T("2023-01-31T10:00:00Z").AddDate(0, 1, 0).String(), "2023-03-03T10:00:00Z");
  EXPECT_EQ(T("2024-01-31T10:00:00Z").AddDate(0, 1, 0).String(), "2024-03-02T10:00:00Z");
  EXPECT_EQ(T("2024-12-31T10:00:00Z").AddDate(0, 2, 0).String(), "2025-03-03T10:00:00Z");
  EXPECT_EQ(T("2024-03-31T10:00:00Z").AddDate(0, -1, 0).String(), "2024-03-02T10:00:00Z");
  // The clock reading is kept across a daylight-saving change, unlike 24 hours.
  const Time eve = T("2024-03-30T09:00:00+01:00").In(Zone("Europe/Berlin"));
  EXPECT_EQ(eve.AddDate(0, 0, 1).String(), "2024-03-31T09:00:00+02:00");
  // The night is an hour short. From 08:00Z a full 24 hours leads to 08:00Z, which reads 10:00 at
  // +02:00, while the calendar day above is 23 hours long and ends at 07:00Z.
  EXPECT_EQ(eve.Add(kDay).String(), "2024-03-31T10:00:00+02:00");
}

TEST(Time, SpansAndTimesSaturate) {
  const Time first = T("0001-01-01T00:00:00Z"), last = T("9999-12-31T23:59:59Z");
  // Nearly ten thousand years do not fit in a Span, so the difference stops at the bound that has
  // the sign of the true result.
  EXPECT_EQ(last.Sub(first), Span::Max());
  EXPECT_EQ(first.Sub(last), Span::Min());
  EXPECT_EQ(kDay * (int64_t{1} << 62), Span::Max());
  EXPECT_EQ(kDay * -(int64_t{1} << 62), Span::Min());
  EXPECT_EQ(Span::Min() * -1, Span::Max());
  EXPECT_EQ(Span::Max() + kDay, Span::Max());
  EXPECT_EQ(Span::Min() - kDay, Span::Min());
  EXPECT_EQ(Span::Max() - Span::Min(), Span::Max());
  EXPECT_EQ(Span::Min() - Span::Max(), Span::Min());

  // Far beyond the last representable year a time stops instead of wrapping round.
  Time t = last;
  // Repeated so that steps are also taken from a time that is already at the limit, where a wrap
  // would bring it back before `last`.
  for (int i = 0; i < 1000; ++i) t = t.AddDate(0, std::numeric_limits<int64_t>::max(), 0);
  EXPECT_TRUE(t.After(last));
  EXPECT_EQ(t.Add(Span::Max()), t);
  EXPECT_EQ(t.Add(Span::Max(), std::numeric_limits<int64_t>::max()), t);
  const Time early = first.AddDate(std::numeric_limits<int64_t>::min(), 0, 0);
  EXPECT_TRUE(early.Before(first));
  EXPECT_EQ(early.Add(Span::Min()), early);
  // New York's clock is behind UTC, so the same reading there is a later instant; at the upper
  // limit that shift must not wrap round either.
  EXPECT_TRUE(ChangeLocation(t, Zone("America/New_York")).After(last));
  // A step of n spans is exact beyond a span's bounds.
  EXPECT_EQ(first.Add(kDay * 7, 521722).String(), "9999-12-27T00:00:00Z");
}

}  // namespace
}  // namespace zerra::tbrc
