/*
 * Checks formatting from the public templates down, comparing whole output strings. It covers the
 * verbs and flags, the marks left by wrong argument counts, the cap on widths, the spacing rule of
 * Sprint and which errors stay reachable through Errorf.
 */
#include "base/printf.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zerra {
namespace {

// Has nothing but a String() member, so it can be formatted only through that branch of MakeArg.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  // 0.125 is exact in binary, so "%.2f" meets a true tie and rounds to the even digit, 0.12. The
  // "%c" case shows that a verb outside the supported set is reported with its value.
  const Case cases[] = {
      {Sprintf("node %s not found", "n1"), "node n1 not found"},
      {Sprintf("invalid UUID (got %d bytes)", 15), "invalid UUID (got 15 bytes)"},
      {Sprintf("%v|%v|%v|%v", 1, -2, true, "x"), "1|-2|true|x"},
      {Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Sprintf("%f", 1.5), "1.500000"},
      {Sprintf("latitude %f, invalid", 91.0), "latitude 91.000000, invalid"},
      {Sprintf("%.2f", 0.125), "0.12"},
      {Sprintf("%x %X %x", 255, 255, "hi"), "ff FF 6869"},
      {Sprintf("%08x", 0xbeef), "0000beef"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("[%-5s]", "WARN"), "[WARN ]"},
      {Sprintf("[%5s]", "ab"), "[   ab]"},
      {Sprintf("[%5d][%-5d][%05d]", 42, 42, -42), "[   42][42   ][-0042]"},
      {Sprintf("%+d %+d", 3, -3), "+3 -3"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%v", Named{}), "named"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v %v", Err::New("boom"), Err()), "boom <nil>"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%v %v %v", 2.0, 0.1, 1e21), "2 0.1 1e+21"},
      {Sprintf("%v %v %v", 123456.0, 1234567.0, 0.00001), "123456 1.234567e+06 1e-05"},
      {Sprintf("%v", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%c", 1), "%!c(1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Widths past a million, written or from an argument, once overflowed an int.
TEST(Sprintf, HugeWidthsAreHeldToAMillion) {
  // INT64_MIN has no positive counterpart and UINT64_MAX does not fit a signed width, so both go
  // through the capping of starred widths.
  for (const std::string& text : {Sprintf("%2222222222222d", 7), Sprintf("%*d", INT64_MIN, 7),
                                  Sprintf("%*d", UINT64_MAX, 7), Sprintf("%.99999999999s", "ab")}) {
    EXPECT_LE(text.size(), 1'000'000u);
    // The value must still be there among the padding.
    EXPECT_NE(text.find_first_not_of(' '), std::string::npos);
  }
  EXPECT_EQ(Sprintf("%*d|", -3, 7), "7  |");
}

TEST(Sprint, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("id", 7, 8, "x", true), "id7 8xtrue");
  // Errors count as values, so a space parts the two, but none goes before the text "c".
  EXPECT_EQ(Sprint(Err::New("a"), Err::New("b"), "c"), "a bc");
  EXPECT_EQ(Sprint(), "");
  // Values with a text form are values, not texts: they keep their spaces.
  struct Version {
    std::string String() const { return "v1.2.3"; }
  };
  EXPECT_EQ(Sprint(Version{}, 5), "v1.2.3 5");
  EXPECT_EQ(Sprint(std::chrono::seconds(2), 5, Version{}, Version{}), "2s 5 v1.2.3 v1.2.3");
  EXPECT_EQ(Sprint("took ", std::chrono::seconds(2), "."), "took 2s.");
}

TEST(Errorf, WrapsEveryPercentW) {
  static const Err kA = Err::New("a failed");
  static const Err kB = Err::New("b failed");
  Err both = Errorf("read: %w; write: %w", kA, kB);
  EXPECT_EQ(both.Message(), "read: a failed; write: b failed");
  EXPECT_TRUE(both.Is(kA));
  EXPECT_TRUE(both.Is(kB));
  // "%v" copies only the text of the error, so the identity of kA is lost.
  Err plain = Errorf("read: %v", kA);
  EXPECT_FALSE(plain.Is(kA));
  // Is has to follow two levels of wrapping here to find kA.
  EXPECT_TRUE(Errorf("outer: %w", Errorf("mid: %w", kA)).Is(kA));
}

}  // namespace
}  // namespace zerra
