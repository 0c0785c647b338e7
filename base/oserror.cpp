#include "base/oserror.h"

#include <cstring>

namespace zerra {

std::string ErrnoText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return out;
}

}  // namespace zerra
