/*
 * Table tests for the text helpers, with the expected texts written by hand. Durations and quoted
 * strings are also read back and must give the starting value, so writer and reader are held to
 * the same form. Short runs of malformed input then check that the readers refuse it. The escaping
 * and case helpers are checked one way only.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace zerra {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {800ns, "800ns"},
      {1500ns, "1.5µs"},
      {1000ns, "1µs"},
      {1503us, "1.503ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3723s + 5ms, "1h2m3.005s"},
      {-1500ms, "-1.5s"},
      {-800ns, "-800ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // INT64_MIN is only formatted, not read back: its magnitude is one more than a positive int64
    // count can hold.
    if (c.d != nanoseconds(INT64_MIN)) {
      nanoseconds back;
      ASSERT_TRUE(ParseDuration(FormatDuration(c.d), back)) << c.want;
      EXPECT_EQ(back, c.d) << c.want;
    }
  }
  nanoseconds d;
  // Refused in turn: an empty text, a number without a unit and an unknown unit.
  EXPECT_FALSE(ParseDuration("", d));
  EXPECT_FALSE(ParseDuration("5", d));
  EXPECT_FALSE(ParseDuration("1x", d));
  EXPECT_TRUE(ParseDuration("1h30m", d));
  EXPECT_EQ(d, 90min);
}

TEST(Quote, Table) {
  struct Case {
    // A std::string can carry the NUL byte of the row built with length 5; a const char* would end
    // there.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},              // invalid UTF-8
      {"caf\xc3\xa9 µ", "\"caf\xc3\xa9 µ\""},  // printable UTF-8 kept
      {"\xc2\x85", R"("\u0085")"},        // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Space separators other than U+0020 and unassigned code points are escaped.
      {"\xe1\x9a\x80", R"("\u1680")"},
      {"\xe2\x80\x80|\xe2\x80\x8a", R"("\u2000|\u200a")"},
      {"\xe2\x81\x9f", R"("\u205f")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf0\xb0\x80\x80", "\"\xf0\xb0\x80\x80\""},  // U+30000, assigned: kept
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},            // private use
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    std::string back;
    // Reads the expected text, not Quote's output, so Unquote is checked on its own.
    ASSERT_TRUE(Unquote(c.want, back)) << c.want;
    EXPECT_EQ(back, c.in) << c.want;
  }
  std::string out;
  EXPECT_FALSE(Unquote("\"unterminated", out));
  EXPECT_FALSE(Unquote("\"bad \\q\"", out));
  // The last quote is escaped, so nothing closes the string.
  EXPECT_FALSE(Unquote("\"ends in \\\"", out));
}

TEST(EscapeControl, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node-1 \"x\" \\ ü", "node-1 \"x\" \\ ü"},  // ordinary text as it is
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x00\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControl(in), want) << in;
}

TEST(EscapeControlCapped, KeepsWholeCharactersAndTellsTheSize) {
  // The cap counts bytes of the input, not of the output: in the third row 2 bytes are kept and
  // come out as three characters. The fourth row would be cut inside a two-byte character, so only
  // 1 byte stays.
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc...(4 bytes)"},
      {"a\n\n", 2, "a\\n...(3 bytes)"},
      {"a\xc3\xbcz", 2, "a...(4 bytes)"},  // never half of a character
      {"ab\n", 3, "ab\\n"},
  };
  for (const auto& [in, most, want] : cases) EXPECT_EQ(EscapeControlCapped(in, most), want) << in;
}

TEST(Text, CaseHelpers) {
  EXPECT_EQ(ToLower("AbC-1"), "abc-1");
  EXPECT_EQ(ToUpper("AbC-1"), "ABC-1");
  EXPECT_TRUE(EqualFold("Dev", "dEV"));
  EXPECT_FALSE(EqualFold("dev", "devs"));
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
}

}  // namespace
}  // namespace zerra
