/*
 * Pins the results of the three path helpers, mostly at the edges: the root, leading dots, empty
 * parts and paths without a slash.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace zerra {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./config/zerra.conf", "config/zerra.conf"},
      {"/ui//x/./", "/ui/x"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"../../a/b/..", "../../a"},
      {"a/../..", ".."},
      {"///", "/"},
      {"abc/", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinAndDir) {
  EXPECT_EQ(JoinPath({"./config", "zerra.conf"}), "config/zerra.conf");
  // The first part's own final slash and the joining one collapse, and the empty part adds
  // nothing.
  EXPECT_EQ(JoinPath({"/etc/zerra/", "", "x.conf"}), "/etc/zerra/x.conf");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirPath("/etc/zerra/x.conf"), "/etc/zerra");
  EXPECT_EQ(DirPath("/x"), "/");
  EXPECT_EQ(DirPath("x"), ".");
}

}  // namespace
}  // namespace zerra
