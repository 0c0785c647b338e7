// The login pieces that need no server: the device record.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/version.h"
#include "common/machine_id.h"
#include "internal/cli/zerractl/zerractl.h"

namespace zerra::zerractl {
namespace {

// The cases expect language 2 for a LANG that begins with zh in either letter case, and 1 for the
// rest, an unset variable included.
TEST(CliDeviceInfo, DescribesThisMachineInTheUsersLanguage) {
  struct Case {
    const char* lang;  // nullptr: unset
    int64_t language;
  } cases[] = {{"zh_CN.UTF-8", 2}, {"ZH_tw", 2}, {"C", 1}, {"en_US.UTF-8", 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(unset)");
    if (c.lang)
      setenv("LANG", c.lang, 1);
    else
      unsetenv("LANG");
    // LANG has to be set before this call. The empty host name makes the record fall back to the
    // name zerractl, while host-1 below is kept as given.
    const pb::Device_Info info = cliDeviceInfo("");
    EXPECT_EQ(info.language(), c.language);
    EXPECT_EQ(info.name(), "zerractl");
    EXPECT_EQ(info.model(), std::string(BuildArch));
    // A machine without an id is expected to give an empty serial number, not a failure.
    EXPECT_EQ(info.serial_number(), common::GetMachineID().value_or(""));
    EXPECT_EQ(info.version(), std::string(ProgramVersion));
    EXPECT_EQ(info.category(), 7);
    EXPECT_EQ(info.type(), 4);
    EXPECT_EQ(info.os(), "linux");
    EXPECT_EQ(info.id(), "");
  }
  EXPECT_EQ(cliDeviceInfo("host-1").name(), "host-1");
#if defined(__x86_64__)
  // The literal pins the spelling of the architecture, which the comparison with BuildArch would
  // miss if both sides changed together.
  EXPECT_EQ(cliDeviceInfo("h").model(), "amd64");
#endif
}

}  // namespace
}  // namespace zerra::zerractl
