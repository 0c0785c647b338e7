// The operating system's error texts, written one way everywhere.
#pragma once

#include <string>
#include <string_view>

namespace zerra {

// The text of errno value `err`, e.g. "No such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <text of err>", e.g. "open /etc/zerra.conf: No such file or directory".
std::string OsErrorText(std::string_view op, std::string_view path, int err);

}  // namespace zerra
