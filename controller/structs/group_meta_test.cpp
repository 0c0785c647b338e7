/*
 * Covers the group metadata in both directions: accepted spellings and defaults, refused texts,
 * and a round trip through writer and parser.
 */
#include <string>

#include <gtest/gtest.h>

#include "controller/structs/user.h"

namespace zerra::structs {
namespace {

TEST(GroupMeta, ParsesKeysInAnyLetterCase) {
  // Each case compares the whole record, so fields absent from the text are checked for their
  // defaults too.
  struct Case {
    std::string text;
    GroupMeta want;
  } cases[] = {
      {R"({"type": 2})", {UserGroupTypeNetwork, ""}},
      {R"({"TYPE": 1, "remark": "admins of dns"})", {UserGroupTypeService, "admins of dns"}},
      {R"({"Type": 2, "Remark": "r", "Color": "blue"})", {UserGroupTypeNetwork, "r"}},
      {R"({"Type": 2.0, "Remark": null})", {UserGroupTypeNetwork, ""}},
      {R"({})", {UserGroupTypeUnknown, ""}},
  };
  for (const auto& c : cases) {
    auto meta = ParseUserGroupMeta(c.text);
    ASSERT_TRUE(meta.has_value()) << c.text << ": " << meta.error().Message();
    EXPECT_EQ(*meta, c.want) << c.text;
  }
}

TEST(GroupMeta, RefusesWhatIsNotAnObjectOfThatShape) {
  // The last two are objects, refused for their Type: a quoted number and a number with a
  // fraction.
  for (std::string text : {"", "not json", "[1]", "2", R"({"type": "2"})", R"({"type": 1.5})"})
    EXPECT_FALSE(ParseUserGroupMeta(text).has_value()) << text;
}

TEST(GroupMeta, MarshalsTheRecordAndReadsBack) {
  GroupMeta meta{UserGroupTypeService, "dns <admins> & co"};
  auto text = MarshalUserGroupMeta(meta);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"Type":1,"Remark":"dns \u003cadmins\u003e \u0026 co"})");
  auto back = ParseUserGroupMeta(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, meta);
}

}  // namespace
}  // namespace zerra::structs
