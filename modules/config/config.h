// The configuration loader: one configuration file, found in an ordered list of
// directories and parsed as YAML, JSON or TOML, becomes one typed record with the
// defaults its field table declares (modules/config/schema.h).
//
//   auto loader = config::Init<Conf>("zerra.conf", config::FileTypeYAML, {"./config", "/etc/zerra"});
//   if (!loader) return loader.error();
//   Conf c = (*loader)->Get();
//   (*loader)->Set("api.grpc_c", ":52763");   // raw data and record
//   (*loader)->Save();                         // rewrites the file from the raw data
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/err.h"
#include "base/path.h"
#include "base/printf.h"
#include "modules/config/schema.h"
#include "modules/config/value.h"

namespace zerra::config {

enum FileType : int {
  FileTypeYAML = 0,
  FileTypeJSON = 1,
  FileTypeTOML = 2,
};

// "yaml", "json", "toml"; "" for any other value.
std::string_view String(FileType t);

extern const Err ErrConfigFileNameEmpty;
extern const Err ErrConfigFilePathEmpty;
extern const Err ErrConfigFileTypeNotSupported;
extern const Err ErrConfigFileNotFound;
extern const Err ErrConfigFileFormatInvalid;
extern const Err ErrConfigMaxDepthExceeded;

// Kinds of file change, as bit flags.
enum Op : uint32_t {
  OpCreate = 1,
  OpWrite = 2,
  OpRemove = 4,
  OpRename = 8,
  OpChmod = 16,
};

// A change of the watched file, as handed to the OnConfigChange callback.
struct ChangeEvent {
  std::string Name;         // the file's absolute path
  uint32_t Op = 0;          // Op flags; the loader reports OpWrite
  std::string RenamedFrom;  // the previous name of a moved file; empty from the loader
};

namespace detail {

struct RawFile {
  Map raw;
  int path_used = -1;
};

// Finds `name` in `paths` (first readable wins) and parses it.
Result<RawFile> ReadConfigFile(const std::string& name, FileType type, const std::vector<std::string>& paths);
// Parses file contents into raw data; the top level must be a map (or empty).
Result<Map> Unmarshal(std::string_view text, FileType type);
// Encodes raw data with sorted keys.
Result<std::string> Marshal(const Map& raw, FileType type);
// Replaces the file's contents without ever leaving it half written.
Err WriteConfigFile(const std::string& path, std::string_view bytes);
// Stores `value` under the dotted `key`, making maps on the way.
Err SetDeepValue(Map& raw, std::string_view key, Value value);

// One running watch of a file; stops and joins its tasks when destroyed.
class Watch {
 public:
  using Reload = std::function<void(const ChangeEvent&)>;
  static Result<std::unique_ptr<Watch>> Start(const std::string& path, Clock& clock, Reload reload);
  ~Watch();
  // Whether the watch has ended (file gone, watcher failed).
  bool Done() const;

  struct State;

 private:
  explicit Watch(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace detail

template <Record T>
class Loader;

// Loads `filename` from the first directory of `paths` that holds a readable copy.
// `clock` drives the watcher's timers.
template <Record T>
Result<std::unique_ptr<Loader<T>>> Init(std::string filename, FileType fileType,
                                        std::vector<std::string> paths, Clock& clock = Clock::Real());

template <Record T>
class Loader {
 public:
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  ~Loader() {
    std::lock_guard g(watch_mu_);
    watches_.clear();
  }

  // A copy of the current record.
  T Get() const {
    std::shared_lock l(mu_);
    return model_;
  }

  // Stores `value` under the dotted `key` of the raw data and rebuilds the record.
  // When the rebuild fails, the raw data and the record stay as they were.
  Err Set(std::string_view key, Value value) {
    std::unique_lock l(mu_);
    Map before = rawMap_;
    if (auto e = detail::SetDeepValue(rawMap_, key, std::move(value))) return e;
    T next{};
    if (auto e = Decode(rawMap_, next)) {
      rawMap_ = std::move(before);
      return Errorf("failed to sync model after set: %w", e);
    }
    model_ = std::move(next);
    return Err();
  }

  // Writes the raw data (what the file held and what Set stored, no defaults) back
  // to the file it was read from.
  Err Save() const {
    std::string path;
    Result<std::string> bytes;
    {
      std::shared_lock l(mu_);
      path = UsedFile();
      bytes = detail::Marshal(rawMap_, configType_);
    }
    if (!bytes) return bytes.error();
    return detail::WriteConfigFile(path, *bytes);
  }

  // Reads the file again; unsaved Set changes are lost. On failure nothing changes.
  Err Update() {
    auto fresh = Load(configName_, configType_, configPath_);
    if (!fresh) return fresh.error();
    std::unique_lock l(mu_);
    rawMap_ = std::move(fresh->raw);
    model_ = std::move(fresh->model);
    configPathUsed_ = fresh->path_used;
    return Err();
  }

  // Watches the file: changes are reloaded after 100 ms of quiet, a changed link
  // target is noticed within 500 ms, and OnConfigChange hears of every reload that
  // changed the record. Watching ends when the file is gone or the watcher fails,
  // or when the loader is destroyed (which must not happen from the callback).
  // The record needs operator== (defaulted will do): without it every reload would
  // count as a change.
  Err WatchConfig() requires std::equality_comparable<T> {
    std::string file;
    {
      std::shared_lock l(mu_);
      file = UsedFile();
    }
    auto w = detail::Watch::Start(file, clock_, [this](const ChangeEvent& ev) { ReloadAndNotify(ev); });
    if (!w) return w.error();
    std::lock_guard g(watch_mu_);
    watches_.push_back(std::move(*w));
    return Err();
  }

  // Whether a watch started by WatchConfig is still running.
  bool Watching() const {
    std::lock_guard g(watch_mu_);
    for (const auto& w : watches_)
      if (!w->Done()) return true;
    return false;
  }

  // Sets the change callback; call it before WatchConfig.
  void OnConfigChange(std::function<void(const ChangeEvent&)> run) { onConfigChange_ = std::move(run); }

  // The directory the file was read from (not the file's path).
  std::string GetConfigPathUsed() const {
    std::shared_lock l(mu_);
    return configPath_[configPathUsed_];
  }

 private:
  friend Result<std::unique_ptr<Loader<T>>> Init<T>(std::string, FileType, std::vector<std::string>, Clock&);

  struct Loaded {
    Map raw;
    T model{};
    int path_used = -1;
  };

  Loader(std::string name, FileType type, std::vector<std::string> paths, Clock& clock)
      : configName_(std::move(name)), configType_(type), configPath_(std::move(paths)), clock_(clock) {}

  static Result<Loaded> Load(const std::string& name, FileType type, const std::vector<std::string>& paths) {
    auto file = detail::ReadConfigFile(name, type, paths);
    if (!file) return Fail(file.error());
    Loaded out{std::move(file->raw), T{}, file->path_used};
    if (auto e = Decode(out.raw, out.model)) return Fail(e);
    return out;
  }

  std::string UsedFile() const { return JoinPath({configPath_[configPathUsed_], configName_}); }

  void ReloadAndNotify(const ChangeEvent& ev) {
    T before = Get();
    if (Update()) return;
    if (Get() == before) return;
    if (onConfigChange_) onConfigChange_(ev);
  }

  const std::string configName_;
  const FileType configType_;
  const std::vector<std::string> configPath_;
  int configPathUsed_ = -1;
  Map rawMap_;
  T model_{};
  std::function<void(const ChangeEvent&)> onConfigChange_;
  mutable std::shared_mutex mu_;  // rawMap_, model_, configPathUsed_
  Clock& clock_;
  mutable std::mutex watch_mu_;
  std::vector<std::unique_ptr<detail::Watch>> watches_;
};

template <Record T>
Result<std::unique_ptr<Loader<T>>> Init(std::string filename, FileType fileType,
                                        std::vector<std::string> paths, Clock& clock) {
  std::unique_ptr<Loader<T>> l(new Loader<T>(std::move(filename), fileType, std::move(paths), clock));
  auto loaded = Loader<T>::Load(l->configName_, l->configType_, l->configPath_);
  if (!loaded) return Fail(loaded.error());
  l->rawMap_ = std::move(loaded->raw);
  l->model_ = std::move(loaded->model);
  l->configPathUsed_ = loaded->path_used;
  return l;
}

}  // namespace zerra::config
