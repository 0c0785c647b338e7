// The identifier of the host a program runs on.
#pragma once

#include <string>

#include "base/err.h"

namespace zerra::common {

// Where the identifier is read from, in order of preference. Tests point these at
// files of their own.
struct MachineIDSources {
  std::string product_uuid = "/sys/class/dmi/id/product_uuid";  // first line, lower-cased
  std::string machine_id = "/etc/machine-id";                   // used when it has 32 characters
  std::string boot_id = "/proc/sys/kernel/random/boot_id";      // lower-cased
};

// The host identifier without "-": from the DMI product UUID, else the machine-id,
// else the kernel's boot identifier. Fails with "machine id is empty" when the
// chosen source holds nothing.
Result<std::string> GetMachineID(const MachineIDSources& sources = {});

}  // namespace zerra::common
