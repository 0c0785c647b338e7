// Reading and writing values at a path inside JSON text without decoding the
// whole text: the file backend's matching, sorting and updates work on stored
// record texts this way, and unchanged members keep their text and their order.
//
// A path is member names separated by "."; a number between dots selects an
// array element; "\." is a dot inside a name ("a\.b" is the member "a.b").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zerra::docdb::jsonpath {

class Path {
 public:
  explicit Path(std::string_view text);
  // One member name read as it is, dots included.
  static Path Literal(std::string_view name);

  const std::vector<std::string>& parts() const { return parts_; }

 private:
  Path() = default;
  std::vector<std::string> parts_;
};

// The text of the value at `path`, or nothing when it is missing (or the text is
// not JSON along the way).
std::optional<std::string_view> Get(std::string_view json, const Path& path);

// The six kinds of a value; a missing value is null.
enum class Kind { kNull, kFalse, kNumber, kString, kTrue, kJson };
Kind KindOf(std::optional<std::string_view> raw);
inline bool IsArray(std::optional<std::string_view> raw) {
  return raw && !raw->empty() && raw->front() == '[';
}

// The text form of a value: a string's content; a number as written when it is an
// integer, else its shortest plain decimal form; "true", "false"; an object or
// array as its JSON text; "" for null or missing.
std::string TextOf(std::optional<std::string_view> raw);

// The decoded value; null when missing or not JSON.
nlohmann::json ValueOf(std::optional<std::string_view> raw);

// Whether the value at `raw` equals `v`: same kind and value, numbers by value,
// objects whatever their member order, arrays in order; missing equals null.
bool Equal(const nlohmann::json& v, std::optional<std::string_view> raw);

// The text with `value` (JSON text) written at `path`: an existing value is
// replaced in place, a missing member is added at the end of its object and
// missing objects on the way are made; an array takes an index up to its length
// (which appends). Nothing when the path cannot be written (an empty name, a
// text or number in the way, a root that is neither object nor array).
std::optional<std::string> Set(std::string_view json, const Path& path, std::string_view value);

}  // namespace zerra::docdb::jsonpath
