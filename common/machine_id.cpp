/*
 * Tries the host's identifier files in turn and reduces the first usable one to text without
 * dashes. A source that is unreadable or has unusable content just hands over to the next.
 */
#include "common/machine_id.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/oserror.h"
#include "base/printf.h"
#include "base/text.h"

namespace zerra::common {
namespace {

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is no error: inserting it sets failbit on ss, not on in, and yields "".
  if (in.bad()) return Fail(Errorf("read %s: %s", path, ErrnoText(errno)));
  return ss.str();
}

std::string FirstLine(std::string_view s) {
  return std::string(TrimSpace(s.substr(0, s.find('\n'))));
}

}  // namespace

Result<std::string> GetMachineID(const MachineIDSources& src) {
  std::string id;
  if (auto dmi = ReadText(src.product_uuid); dmi && !FirstLine(*dmi).empty()) {
    id = ToLower(FirstLine(*dmi));
  } else if (auto mid = ReadText(src.machine_id); mid && TrimSpace(*mid).size() == 32) {
    id = std::string(TrimSpace(*mid));
  } else {
    auto boot = ReadText(src.boot_id);
    // Only the last source reports its read error; earlier ones are dropped.
    if (!boot) return Fail(boot.error());
    id = ToLower(TrimSpace(*boot));
  }
  std::erase(id, '-');
  if (id.empty()) return Fail(Err::New("machine id is empty"));
  return id;
}

}  // namespace zerra::common
