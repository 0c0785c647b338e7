/*
 * Checks generated identifiers, the accepted and refused text forms, the binary form and the list
 * conversions. Parsing is judged by writing the value back as text, so each accepted spelling has
 * to come out as the one canonical string. Refused input is also checked for its side effect: the
 * object must still hold its earlier value.
 */
#include "modules/uuid/uuid.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace zerra::uuid {
namespace {

constexpr std::string_view kCanon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UUID, NewIsRandomVersion4) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    std::string s = New().MarshalText();
    ASSERT_EQ(s.size(), 36u);
    // Character 14 is the high digit of byte 6. Character 19 is that of byte 8, whose top two bits
    // are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
  }
}

TEST(UUID, TextForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The texts with a misplaced dash or a bad digit keep an accepted length, so they get past the
  // length switch and reach the parser behind it. A lone opening brace makes 37 characters and
  // fails on length.
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8]", true},  // enclosing characters are not examined
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},   // 35 characters
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},  // "-" one place late
      {"6ba7b810-9dad-11d1-80b400-c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},  // not a digit
      {"6ba7b810-9dad-11d1-80b4-00c04fd430+8", false},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},
      {"urn:uuid-6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b8109dad11d180b400c04fd430cz", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A random starting value shows whether a refused text wrote to the object; a zero value could
    // hide a reset.
    UUID id = New();
    UUID before = id;
    Err err = id.UnmarshalText(c.text);
    if (c.ok) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(id.MarshalText(), kCanon) << c.text;
    } else {
      EXPECT_TRUE(err) << c.text;
      EXPECT_EQ(id, before) << "changed by a refused text: " << c.text;
    }
  }
}

TEST(UUID, Binary) {
  UUID id = New();
  auto bytes = id.MarshalBinary();
  UUID back;
  ASSERT_FALSE(back.UnmarshalBinary(std::span<const uint8_t>(bytes)));
  EXPECT_EQ(back, id);

  uint8_t short_[15] = {};
  Err err = back.UnmarshalBinary(std::span<const uint8_t>(short_));
  EXPECT_EQ(err.Message(), "invalid UUID (got 15 bytes)");
  EXPECT_EQ(back, id);
  // Characters count as raw bytes here, not as hexadecimal digits: sixteen and the X make 17.
  EXPECT_EQ(back.UnmarshalBinary(std::string_view("0123456789abcdefX")).Message(),
            "invalid UUID (got 17 bytes)");
}

TEST(UUID, Lists) {
  const std::vector<std::string> good = {std::string(kCanon), "00000000-0000-0000-0000-000000000001"};
  auto ids = StringsToUUIDs(good);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ToStrings(*ids), good);
  EXPECT_EQ(ToString((*ids)[0]), kCanon);

  const std::vector<std::string> bad = {std::string(kCanon), "nope"};
  EXPECT_FALSE(StringsToUUIDs(bad));

  auto none = StringsToUUIDs(std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zerra::uuid
