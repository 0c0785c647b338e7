/*
 * Tests the time type mostly through its text forms, which show instant and offset together.
 * Tables cover writing, reading back and refusing; the rest covers equality across offsets,
 * arithmetic and the int64 limits. Equality looks at the instant alone, so offsets get a check of
 * their own. Nothing here asks for the host's local zone, so the expected texts hold on machines
 * set to different zones.
 */
#include "base/timeval.h"

#include <gtest/gtest.h>

namespace zerra {
namespace {

TEST(Time, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto back = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());
  // Zero means year 1, not the Unix epoch, whose sec_ is 62135596800.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
}

TEST(Time, FormatTable) {
  struct Case {
    Time t;
    const char* rfc, *nano;
  } cases[] = {
      {Time::Date(2026, 12, 17, 1, 2, 3), "2026-12-17T01:02:03Z", "2026-12-17T01:02:03Z"},
      {Time::Date(2026, 12, 17, 1, 2, 3, 500000000), "2026-12-17T01:02:03Z", "2026-12-17T01:02:03.5Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 123456789), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.123456789Z"},
      {Time::Date(2026, 1, 1, 10, 0, 0, 0, 3600), "2026-01-01T10:00:00+01:00", "2026-01-01T10:00:00+01:00"},
      {Time::Date(2026, 1, 1, 10, 0, 0, 0, -(5 * 3600 + 30 * 60)), "2026-01-01T10:00:00-05:30",
       "2026-01-01T10:00:00-05:30"},
      {Time::FromUnix(-1, 999000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339(), c.rfc);
    EXPECT_EQ(c.t.RFC3339Nano(), c.nano);
    // The nano form is the one parsed, since the other drops the fraction and with it part of the
    // instant.
    auto back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(back->Offset(), c.t.Offset());
  }
}

TEST(Time, OffsetsNameTheSameInstant) {
  auto a = Time::ParseRFC3339("2026-01-01T10:00:00+01:00");
  auto b = Time::ParseRFC3339("2026-01-01T09:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->UTC().RFC3339(), "2026-01-01T09:00:00Z");
}

TEST(Time, ParseRefuses) {
  // Among the rules broken: 2026 has no 29 February, hour 24 is out of range, a point needs a
  // digit after it and an offset needs its colon. The text without a zone has 19 characters, one
  // below the minimum.
  for (const char* s :
       {"", "2026-01-01", "2026-01-01T10:00:00", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T10:00:00.Z", "2026-01-01T10:00:00.1234567890xZ",
        "2026-01-01T10:00:00+0100", " 2026-01-01T10:00:00Z", "2026-01-01T10:00:00Zjunk"}) {
    EXPECT_FALSE(Time::ParseRFC3339(s)) << s;
  }
}

TEST(Time, ParseCutsFractionsToNanoseconds) {
  // Rounding would fail here: the second row would carry to 10:00:01. In the third, the 1 is the
  // tenth digit and is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-01T10:00:00.1234567890Z", "2026-01-01T10:00:00.123456789Z"},
      {"2026-01-01T10:00:00.9999999999999999999999+01:00", "2026-01-01T10:00:00.999999999+01:00"},
      {"1969-12-31T23:59:59.0000000001Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& [in, want] : cases) {
    auto t = Time::ParseRFC3339(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(t->RFC3339Nano(), want);
  }
}

TEST(Time, Arithmetic) {
  Time t = Time::Date(2026, 1, 1);
  Time u = t.Add(std::chrono::milliseconds(-1500));
  EXPECT_EQ(u.RFC3339Nano(), "2025-12-31T23:59:58.5Z");
  // The seconds differ by 2 and the nanoseconds by -500000000, so Sub has to add a negative part.
  EXPECT_EQ(t.Sub(u), std::chrono::milliseconds(1500));
  EXPECT_TRUE(u.Before(t));
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);
}

// Spans and instants that do not fit in int64 nanoseconds are held at the limits.
TEST(Time, ZeroTimeArithmeticSaturates) {
  using std::chrono::nanoseconds;
  const Time zero;
  // About 2000 years after the zero time, while int64 nanoseconds reach about 292.
  const Time now = Time::Date(2026, 12, 17, 5, 33, 24);
  struct Case {
    const char* what;
    nanoseconds got, want;
  };
  const Case cases[] = {
      {"now since zero", now.Sub(zero), nanoseconds::max()},
      {"zero since now", zero.Sub(now), nanoseconds::min()},
      {"zero since zero", zero.Sub(zero), nanoseconds(0)},
      {"just in range", Time::FromUnixNano(INT64_MAX).Sub(Time::FromUnix(0)), nanoseconds(INT64_MAX)},
      {"zero in Unix nanoseconds", nanoseconds(zero.UnixNano()), nanoseconds::min()},
      {"zero as a system time", zero.ToSystem().time_since_epoch(), nanoseconds::min()},
      {"year 9999 in Unix nanoseconds", nanoseconds(Time::Date(9999, 1, 1).UnixNano()), nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // In milliseconds the zero time fits in int64, so this value is exact.
  EXPECT_EQ(zero.UnixMilli(), -62135596800000);
}

}  // namespace
}  // namespace zerra
