// Test fixture of the minute-file backend: the host zone is ABC (UTC+2), a fake
// clock stands at 09:07:10 local on 15 March 2024, and "db" is connected below a
// fresh root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/timeval.h"
#include "modules/db/tsdb/tsfile.h"
#include "testing/fixture/tempdir.h"

namespace zerra::tsdb {

inline constexpr int kABC = 7200;  // TZ=ABC-2

// A local time of 15 March 2024 in the zone ABC.
inline zerra::Time At(int hour, int min, int sec, int nsec = 0) {
  return zerra::Time::Date(2024, 3, 15, hour, min, sec, nsec, kABC);
}

// The names in a directory (none when it cannot be read).
inline std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

inline Point Make(std::map<std::string, std::string> tags, std::map<std::string, json::Value> fields,
                  zerra::Time t = {}) {
  Point p;
  p.Tags = std::move(tags);
  p.Fields = std::move(fields);
  p.Timestamp = t;
  return p;
}

class TsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "ABC-2", 1);
    tzset();
    provider_ = NewProvider();
    db_ = Connect(*provider_, "db");
  }
  void TearDown() override {
    (void)provider_->DisConnectDB(false);
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  std::shared_ptr<dbProviderHandle> NewProvider() {
    auto p = initTsFileDB(DBConf{.DBType = "tsfiledb", .DBName = "t", .Url = root_.path()}, clock_);
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(nullptr);
  }
  static std::shared_ptr<dbHandle> Connect(dbProviderHandle& provider, const std::string& name) {
    auto db = provider.ConnectDB(name, false);
    EXPECT_TRUE(db) << db.error().Message();
    return db.value_or(nullptr);
  }
  std::shared_ptr<TsFileDBCollectionHandle> Open(dbHandle& db, const std::string& name,
                                                 int64_t retention = 0) {
    CollOptions opts;
    opts.TsFileDBOpts.Retention = retention;
    auto c = db.createCollection(name, &opts, false);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::dynamic_pointer_cast<TsFileDBCollectionHandle>(*c) : nullptr;
  }
  // "db" through a provider of its own, as a child process opens it.
  std::shared_ptr<dbHandle> ConnectAnew() {
    auto p = initTsFileDB(DBConf{.DBType = "tsfiledb", .Url = root_.path()}, clock_);
    if (!p) return nullptr;
    auto db = (*p)->ConnectDB("db", false);
    return db.value_or(nullptr);
  }
  std::string Coll(const std::string& rel = "") const { return root_.path() + "/db/c" + rel; }
  void SetClock(zerra::Time t) { clock_.Advance(std::chrono::nanoseconds(t.Sub(clock_.Now()))); }

  testing::TempDir root_;
  FakeClock clock_{At(9, 7, 10)};
  std::shared_ptr<dbProviderHandle> provider_;
  std::shared_ptr<dbHandle> db_;

 private:
  std::optional<std::string> savedTz_;
};

}  // namespace zerra::tsdb
