// Small zone files for tests, so that no test reads the system's zone directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/tbrc/time.h"

namespace zerra::tbrc::testing {

struct LocalType {
  int32_t offset;  // seconds east of UTC
  bool dst;
};

// The bytes of a version 2 zone file: changes at `when` (Unix seconds) to
// types[type_of[i]], types[0] before the first, and the footer rule text after the last.
std::string ZoneFileBytes(const std::vector<int64_t>& when, const std::vector<uint8_t>& type_of,
                          const std::vector<LocalType>& types, std::string_view footer);

// A zone directory, made once per process and set as the one zones load from, with
//   Europe/Berlin     CET/CEST by its footer rule alone;
//   Europe/London     GMT/BST by its footer rule alone;
//   America/New_York  the changes of 2023-11 to 2024-11 listed, its footer rule after;
//   Asia/Shanghai     +08:00 all year, by its footer rule;
//   Fixed/Plus2       +02:00, one type and no footer.
const std::string& TestZoneDir();

// A zone of TestZoneDir(); fails the test when it cannot be loaded.
Location Zone(std::string_view name);

}  // namespace zerra::tbrc::testing
