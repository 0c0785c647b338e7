/*
 * Runs GetMachineID against files in a temporary directory to pin down the order of the sources
 * and how each is normalised, then once against the real host. Each table row creates only the
 * files it names, so a missing file stands for an unreadable source.
 */
#include "common/machine_id.h"

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"

namespace zerra::common {
namespace {

TEST(GetMachineID, TakesTheFirstSourceThatHasOne) {
  struct Case {
    const char* name;
    const char* dmi;  // nullptr: the file does not exist
    const char* machine_id;
    const char* boot_id;
    std::string want;  // "" : an error is expected
    std::string want_err;
  };
  // Rows with a later source present also prove precedence. "0123" trims to 4 characters, not 32,
  // so the boot identifier wins; "----" passes as readable but is empty once its dashes are
  // erased.
  const Case cases[] = {
      {"dmi first line, lower-cased", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8\nignored\n",
       "0123456789abcdef0123456789abcdef\n", "b1f3-aa\n", "6ba7b8109dad11d180b400c04fd430c8", ""},
      {"machine-id when dmi is unreadable", nullptr, "0123456789abcdef0123456789abcdef\n", "b1f3-aa\n",
       "0123456789abcdef0123456789abcdef", ""},
      {"machine-id when dmi is empty", "\n", "0123456789abcdef0123456789abcdef\n", nullptr,
       "0123456789abcdef0123456789abcdef", ""},
      {"boot id when machine-id is not 32 characters", nullptr, "0123\n",
       "4A1F0C5E-2B7D-4E39-9C61-0D8E5F7A3B21\n", "4a1f0c5e2b7d4e399c610d8e5f7a3b21", ""},
      {"boot id when machine-id is missing", nullptr, nullptr, "abc-def\n", "abcdef", ""},
      {"empty boot id", nullptr, nullptr, "\n", "", "machine id is empty"},
      {"only dashes", nullptr, nullptr, "----\n", "", "machine id is empty"},
      {"nothing readable", nullptr, nullptr, nullptr, "", "boot_id"},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps files of the previous row from answering for a missing
    // source.
    testing::TempDir dir;
    MachineIDSources src{dir.File("product_uuid"), dir.File("machine-id"), dir.File("boot_id")};
    if (c.dmi) dir.Write("product_uuid", c.dmi);
    if (c.machine_id) dir.Write("machine-id", c.machine_id);
    if (c.boot_id) dir.Write("boot_id", c.boot_id);
    auto id = GetMachineID(src);
    if (c.want_err.empty()) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
      EXPECT_EQ(*id, c.want) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      // A substring is enough: with nothing readable the message holds the path, which ends in
      // "boot_id".
      EXPECT_NE(id.error().Message().find(c.want_err), std::string::npos)
          << c.name << ": " << id.error().Message();
    }
  }
}

// The value differs by machine, so only its form is checked.
TEST(GetMachineID, ThisHost) {
  auto id = GetMachineID();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(id->find('-'), std::string::npos);
}

}  // namespace
}  // namespace zerra::common
