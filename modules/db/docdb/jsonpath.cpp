/*
 * Reads and edits single values inside a JSON text without building a tree of it. Get and Set walk
 * a Path one name at a time: Find scans one container with the Skip helpers, which return nullptr
 * on broken input, and hands back pointers into the text. Get returns a view of the value found,
 * which lives only as long as the caller's text, while Set splices a new text together and leaves
 * all other bytes as they were. KindOf, TextOf, ValueOf and Equal then interpret such a view,
 * treating a missing value as null.
 */
#include "modules/db/docdb/jsonpath.h"

#include <charconv>

#include "base/json.h"
#include "base/text.h"

namespace zerra::docdb::jsonpath {
namespace {

// May return end, so callers compare with end before they read.
const char* SkipWs(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// p at the opening quote; the position after the closing one, or nullptr.
const char* SkipString(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    // Steps over the character behind a backslash, so the quote in "a\"b" does not end the string.
    if (*p == '\\') {
      ++p;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

// The characters that end a number or a bare word such as true.
bool IsDelimiter(char c) {
  switch (c) {
    case ',':
    case '}':
    case ']':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return true;
    default:
      return false;
  }
}

// p at the first character of a value; the position after it, or nullptr.
const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return nullptr;
  if (*p == '"') return SkipString(p, end);
  if (*p == '{' || *p == '[') {
    // One counter serves both kinds of bracket: for {"a":[1]} it goes 1, 2, 1, 0. Strings are
    // skipped whole, so brackets inside them do not count. A loop instead of recursion means deep
    // nesting uses no stack.
    int depth = 0;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        p = SkipString(p, end);
        if (!p) return nullptr;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return p + 1;
      ++p;
    }
    return nullptr;
  }
  const char* start = p;
  while (p < end && !IsDelimiter(*p)) ++p;
  // Nothing before the delimiter means that the value is missing, as in [1,,2].
  return p == start ? nullptr : p;
}

bool KeyEquals(std::string_view quoted, std::string_view name) {
  std::string_view raw = quoted.substr(1, quoted.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  try {
    return nlohmann::json::parse(quoted).get_ref<const std::string&>() == name;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::optional<size_t> Index(std::string_view part) {
  // Digits only, so signs and empty names are no index. A number too large for size_t is none
  // either.
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  size_t n = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// Where a member or element is inside a container; when it is missing, where the container closes.
struct Slot {
  const char* value = nullptr;  // start of the found value
  const char* valueEnd = nullptr;
  const char* close = nullptr;  // the closing bracket
  size_t count = 0;             // members or elements seen
  bool bad = false;             // not JSON
};

// p at '{' or '['. Finds the member named `part`, or the element at that index.
Slot Find(const char* p, const char* end, std::string_view part) {
  Slot s;
  const bool object = *p == '{';
  const char close = object ? '}' : ']';
  // In an array, a name that is no index matches nothing, but the walk still runs to the end to
  // find the count and the closing bracket that Set needs.
  std::optional<size_t> index = object ? std::nullopt : Index(part);
  p = SkipWs(p + 1, end);
  if (p < end && *p == close) {
    s.close = p;
    return s;
  }
  while (p < end) {
    bool match;
    if (object) {
      if (*p != '"') break;
      const char* keyEnd = SkipString(p, end);
      if (!keyEnd) break;
      match = KeyEquals(std::string_view(p, keyEnd - p), part);
      p = SkipWs(keyEnd, end);
      if (p >= end || *p != ':') break;
      p = SkipWs(p + 1, end);
    } else {
      match = index && *index == s.count;
    }
    const char* valueEnd = SkipValue(p, end);
    if (!valueEnd) break;
    if (match) {  // the first of duplicate names wins
      s.value = p;
      s.valueEnd = valueEnd;
      return s;
    }
    ++s.count;
    p = SkipWs(valueEnd, end);
    if (p < end && *p == ',') {
      // After a comma another entry must follow. The closing bracket in [1,] is no value, so the
      // container counts as broken.
      p = SkipWs(p + 1, end);
      continue;
    }
    if (p < end && *p == close) {
      s.close = p;
      return s;
    }
    break;
  }
  // Every break above ends here. A match returns earlier, so the text behind it is not examined.
  s.bad = true;
  return s;
}

bool IsContainer(const char* p, const char* end) {
  return p < end && (*p == '{' || *p == '[');
}

std::string QuoteKey(std::string_view name) {
  std::string out;
  json::AppendString(out, name);
  return out;
}

// {"a":{"b":value}} for the remaining names a, b.
std::string Nest(const std::vector<std::string>& parts, size_t from, std::string_view value) {
  std::string out;
  // With no names left the loop does nothing and the value comes back bare, which Set relies on
  // when the last name is the missing one.
  for (size_t i = from; i < parts.size(); ++i) out += "{" + QuoteKey(parts[i]) + ":";
  out += value;
  out.append(parts.size() - from, '}');
  return out;
}

std::string Splice(std::string_view text, const char* from, const char* to, std::string_view with) {
  // Both pointers must point into text. When they are equal nothing is cut out and the new part is
  // inserted there.
  const size_t a = from - text.data(), b = to - text.data();
  std::string out;
  out.reserve(text.size() - (b - a) + with.size());
  out.append(text.substr(0, a)).append(with).append(text.substr(b));
  return out;
}

}  // namespace

Path::Path(std::string_view text) {
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash escapes only a dot or another backslash: a\.b is the single name a.b, while in
    // a\n both characters stay.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '.' || text[i + 1] == '\\')) {
      cur += text[++i];
    } else if (c == '.') {
      parts_.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next name.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Adds the last name even when it is empty, so "" gives one empty name, which Get and Set
  // refuse.
  parts_.push_back(std::move(cur));
}

// Takes the name whole, without splitting at dots or reading escapes.
Path Path::Literal(std::string_view name) {
  Path p;
  p.parts_.emplace_back(name);
  return p;
}

std::optional<std::string_view> Get(std::string_view json, const Path& path) {
  const char* end = json.data() + json.size();
  const char* p = SkipWs(json.data(), end);
  for (const std::string& part : path.parts()) {
    if (part.empty() || !IsContainer(p, end)) return std::nullopt;
    Slot s = Find(p, end, part);
    // A missing value gives nullopt, whereas a stored null gives the view "null".
    if (!s.value) return std::nullopt;
    p = s.value;
  }
  const char* valueEnd = SkipValue(p, end);
  if (!valueEnd) return std::nullopt;
  return std::string_view(p, valueEnd - p);
}

Kind KindOf(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return Kind::kNull;
  // The first character alone decides, so the view must start right at the value, without white
  // space.
  switch (raw->front()) {
    case '"':
      return Kind::kString;
    case '{':
    case '[':
      return Kind::kJson;
    case 't':
      return Kind::kTrue;
    case 'f':
      return Kind::kFalse;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

std::string TextOf(std::optional<std::string_view> raw) {
  switch (KindOf(raw)) {
    case Kind::kNull:
      return "";
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kJson:
      return std::string(*raw);
    case Kind::kString: {
      std::string_view inner = raw->substr(1, raw->size() - 2);
      if (inner.find('\\') == std::string_view::npos) return std::string(inner);
      auto v = ValueOf(raw);
      return v.is_string() ? v.get<std::string>() : "";
    }
    case Kind::kNumber:
      break;
  }
  std::string_view digits = raw->front() == '-' ? raw->substr(1) : *raw;
  // Integers are returned as written, since a detour over double would change long ones.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
    return std::string(*raw);
  double d = 0;
  // Other numbers get the shortest plain notation of their double: 1.0 gives "1" and 1e3 gives
  // "1000". One outside the range of double stays as written.
  auto [ptr, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), d);
  if (ec != std::errc()) return std::string(*raw);
  // Plain notation is long at the extremes: the largest double has 309 digits.
  char buf[400];
  auto [out, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec2 == std::errc() ? std::string(buf, out) : std::string(*raw);
}

nlohmann::json ValueOf(std::optional<std::string_view> raw) {
  if (!raw) return nullptr;
  // Parses without exceptions; broken text gives null, just like a missing value.
  auto v = nlohmann::json::parse(*raw, nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v;
}

// Numbers by value: integers exactly, anything else as doubles.
static bool NumberEquals(const nlohmann::json& v, std::string_view raw) {
  int64_t i = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
  // The whole text must be used up: "1.0" stops at the point and goes on to the comparison as
  // double.
  if (ec == std::errc() && end == raw.data() + raw.size()) {
    // Tested before the general integer case, which is also true for unsigned values. The sign
    // check keeps -1 from turning into a huge unsigned number in the cast.
    if (v.is_number_unsigned()) return i >= 0 && v.get<uint64_t>() == static_cast<uint64_t>(i);
    if (v.is_number_integer()) return v.get<int64_t>() == i;
    return v.get<double>() == static_cast<double>(i);
  }
  double d = 0;
  auto [dend, dec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (dec == std::errc() && dend == raw.data() + raw.size() && v.is_number_float())
    return v.get<double>() == d;
  return ValueOf(raw) == v;  // integers beyond 64 bits and mixed forms
}

bool Equal(const nlohmann::json& v, std::optional<std::string_view> raw) {
  switch (KindOf(raw)) {
    case Kind::kNull:
      return v.is_null();
    case Kind::kTrue:
      return v.is_boolean() && v.get<bool>();
    case Kind::kFalse:
      return v.is_boolean() && !v.get<bool>();
    case Kind::kString: {
      if (!v.is_string()) return false;
      std::string_view inner = raw->substr(1, raw->size() - 2);
      if (inner.find('\\') == std::string_view::npos) return inner == v.get_ref<const std::string&>();
      return ValueOf(raw) == v;
    }
    case Kind::kNumber:
      return v.is_number() && NumberEquals(v, *raw);
    case Kind::kJson:
      // Compares parsed values, so white space and member order make no difference, but the order
      // of array elements does.
      return (v.is_object() || v.is_array()) && ValueOf(raw) == v;
  }
  return false;
}

// The value must already be JSON text, as it is inserted unchanged. Nullopt means that the path
// cannot be set.
std::optional<std::string> Set(std::string_view json, const Path& path, std::string_view value) {
  const auto& parts = path.parts();
  // A name that is not UTF-8 would be written as another name (its bad bytes replaced).
  for (const auto& part : parts)
    if (part.empty() || !ValidUTF8(part)) return std::nullopt;
  const char* end = json.data() + json.size();
  const char* p = SkipWs(json.data(), end);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!IsContainer(p, end)) return std::nullopt;
    const bool object = *p == '{';
    Slot s = Find(p, end, parts[i]);
    if (s.bad) return std::nullopt;
    const bool last = i + 1 == parts.size();
    if (s.value) {
      if (last) return Splice(json, s.value, s.valueEnd, value);
      if (IsContainer(s.value, end)) {
        p = s.value;
        continue;
      }
      // A null on the way gives place to new objects: setting a.b to 1 in {"a":null} gives
      // {"a":{"b":1}}. Other plain values are not overwritten.
      if (KindOf(std::string_view(s.value, s.valueEnd - s.value)) != Kind::kNull) return std::nullopt;
      return Splice(json, s.value, s.valueEnd, Nest(parts, i + 1, value));
    }
    // The new entry goes right before the closing bracket: o.y set to 5 in {"o":{"z":1}} gives
    // {"o":{"z":1,"y":5}}. The comma is needed only when there are entries before it.
    const std::string sep = s.count > 0 ? "," : "";
    if (object)
      return Splice(json, s.close, s.close, sep + QuoteKey(parts[i]) + ":" + Nest(parts, i + 1, value));
    // In [1,2] only index 2 can be added. A name that is no index has no value here and differs
    // from every count, so it is refused too.
    if (Index(parts[i]) != s.count) return std::nullopt;  // arrays grow only at their end
    return Splice(json, s.close, s.close, sep + Nest(parts, i + 1, value));
  }
  // Reached only by a path without names, since each round returns or moves on to a further name.
  return std::nullopt;
}

}  // namespace zerra::docdb::jsonpath
