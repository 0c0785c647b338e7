/*
 * Converts between configuration text and raw maps in the format the caller names, and does the
 * file access around it. Reading takes the first readable candidate and parses it at once; saving
 * encodes first and writes afterwards, so an encoding error never reaches the file. The functions
 * keep no state and take no locks, which leaves guarding a shared map to the caller.
 */
#include "modules/config/config.h"

#include "base/file.h"
#include "modules/config/formats.h"

namespace zerra::config {

const Err ErrConfigFileNameEmpty = Err::New("config file name is empty");
const Err ErrConfigFilePathEmpty = Err::New("config file path is empty");
const Err ErrConfigFileTypeNotSupported = Err::New("config file type not supported");
const Err ErrConfigFileNotFound = Err::New("config file not found");
const Err ErrConfigFileFormatInvalid = Err::New("config file format invalid");
const Err ErrConfigMaxDepthExceeded = Err::New("config max depth exceeded");

std::string_view String(FileType t) {
  switch (t) {
    case FileTypeYAML:
      return "yaml";
    case FileTypeJSON:
      return "json";
    case FileTypeTOML:
      return "toml";
  }
  return "";
}

namespace detail {

Result<Map> Unmarshal(std::string_view text, FileType type) {
  Result<Map> m;
  switch (type) {
    case FileTypeYAML:
      m = UnmarshalYAML(text);
      break;
    case FileTypeJSON:
      m = UnmarshalJSON(text);
      break;
    case FileTypeTOML:
      m = UnmarshalTOML(text);
      break;
    // FileType has a fixed underlying type, so a cast such as static_cast<FileType>(3) is a legal
    // value and ends here.
    default:
      return Fail(ErrConfigFileTypeNotSupported);
  }
  // Both errors are wrapped: callers can match the sentinel and still read the parser's own
  // message.
  if (!m) return Fail(Errorf("%w: %w", ErrConfigFileFormatInvalid, m.error()));
  return m;
}

Result<std::string> Marshal(const Map& raw, FileType type) {
  Result<std::string> out;
  switch (type) {
    case FileTypeYAML:
      out = MarshalYAML(raw);
      break;
    case FileTypeJSON:
      out = MarshalJSON(raw);
      break;
    case FileTypeTOML:
      out = MarshalTOML(raw);
      break;
    default:
      return Fail(ErrConfigFileTypeNotSupported);
  }
  if (!out) return Fail(Errorf("failed to marshal config: %w", out.error()));
  return out;
}

Result<RawFile> ReadConfigFile(const std::string& name, FileType type,
                               const std::vector<std::string>& paths) {
  if (name.empty()) return Fail(ErrConfigFileNameEmpty);
  if (paths.empty()) return Fail(ErrConfigFilePathEmpty);
  for (size_t i = 0; i < paths.size(); ++i) {
    // Any failure (missing, unreadable, a directory) passes on to the next directory.
    auto text = ReadFile(JoinPath({paths[i], name}));
    if (!text) continue;
    auto raw = Unmarshal(*text, type);
    // A file that was read but does not parse ends the search, so a broken first copy is reported
    // and not hidden by a later one.
    if (!raw) return Fail(raw.error());
    return RawFile{std::move(*raw), static_cast<int>(i)};
  }
  return Fail(ErrConfigFileNotFound);
}

Err WriteConfigFile(const std::string& path, std::string_view bytes) {
  if (auto e = WriteFileAtomic(path, bytes, 0600))
    return Errorf("failed to write config file to %s: %w", path, e);
  return Err();
}

// For "api.grpc_c" the loop steps into the map under "api" and leaves "grpc_c" as the key to
// store. Below a newly made map everything is new too, so the "not a map" error can only come
// before the first change and leaves `raw` as it was.
Err SetDeepValue(Map& raw, std::string_view key, Value value) {
  Map* m = &raw;
  for (;;) {
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) break;
    std::string part(key.substr(0, dot));
    key.remove_prefix(dot + 1);
    auto it = m->find(part);
    if (it == m->end()) it = m->emplace(part, Map{}).first;
    // A key written with nothing after it ("api:") reads as null: as good as missing.
    if (it->second.IsNull()) it->second = Map{};
    if (!it->second.IsMap()) return Errorf("cannot traverse key '%s': value is not a map", part);
    m = &it->second.AsMap();
  }
  // Replaces whatever the last part held, even a whole section.
  m->insert_or_assign(std::string(key), std::move(value));
  return Err();
}

}  // namespace detail
}  // namespace zerra::config
