// Lexical path helpers: no file system access, symbolic links are not followed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zerra {

// The shortest equivalent path: repeated "/" become one, "." parts go, a part
// followed by ".." goes with it, ".." at the root goes, a final "/" goes.
// "" gives ".", "/ui//x/./" gives "/ui/x", "./config/zerra.conf" gives "config/zerra.conf".
std::string CleanPath(std::string_view path);

// The non-empty parts joined by "/" and cleaned; "" when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Everything before the last "/" (cleaned), "." when there is none.
std::string DirPath(std::string_view path);

}  // namespace zerra
