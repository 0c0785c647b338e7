// Files of the web root as HTTP answers: content types by extension, the answer
// for one file, and the checks that keep a request path inside its folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "controller/api/restful/router.h"

namespace zerra::restful {

// The extension of the path's last segment, from its last "." on, lower-cased;
// empty when that segment has no ".".
std::string extensionOf(std::string_view path);

// The content type of a file by its extension; "application/octet-stream" for
// one we do not know.
std::string_view contentTypeOf(std::string_view path);

// True when a decoded request path could leave the folder it is resolved in:
// a ".." segment or a NUL (and, with `backslash`, a "\").
bool hasPathTrick(std::string_view path, bool backslash = false);

// The path of `rel` below `root` with every symbolic link resolved, when it
// exists and stays inside the resolved `root`; nothing otherwise.
std::optional<std::string> resolveInside(const std::string& root, std::string_view rel);

// Reads a regular file whole. Fails with the errno of the failing call (EISDIR
// for anything but a regular file).
int readRegularFile(const std::string& path, std::string& content);

// An ordinary file answer: the file with its content type, or 404 "404 page not
// found" when it does not exist (or is no regular file), 403 or 500 otherwise.
void fileAnswer(const std::string& path, ResponseWriter& w);

}  // namespace zerra::restful
