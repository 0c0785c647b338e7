#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "modules/config/config.h"
#include "modules/config/test_records.h"
#include "testing/fixture/tempdir.h"

namespace zerra::config {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testrec::Conf;

// Without operator== every reload would count as a change: watching needs it.
struct NoEquality {
  int A = 0;
  static const Fields<NoEquality>& ConfigFields() {
    static const Fields<NoEquality> f{{"a", &NoEquality::A}};
    return f;
  }
};
template <class L>
concept CanWatch = requires(L& loader) {
  loader.WatchConfig();
};
static_assert(CanWatch<Loader<Conf>>);
static_assert(!CanWatch<Loader<NoEquality>>);

// Counts callbacks and remembers the last event.
struct Calls {
  std::mutex mu;
  int n = 0;
  ChangeEvent last;
  void operator()(const ChangeEvent& ev) {
    std::lock_guard g(mu);
    ++n;
    last = ev;
  }
  int count() {
    std::lock_guard g(mu);
    return n;
  }
};

// Replaces a file the way careful writers do (write beside it, rename over it), so
// a reload never sees it half written.
void Replace(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string tmp = dir.Write(name + ".new", content);
  std::filesystem::rename(tmp, dir.File(name));
}

// Waits (in real time, bounded) until `done` holds; whenever a debounce timer is
// pending beside the link poll, moves the fake clock past it.
bool DriveUntil(FakeClock& clock, const std::function<bool()>& done, Duration step = 100ms) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (clock.Waiters() >= 2) clock.Advance(step);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class WatchTest : public ::testing::Test {
 protected:
  void Start(const std::string& content) {
    file_ = dir_.Write("zerra.conf", content);
    auto l = Init<Conf>("zerra.conf", FileTypeYAML, {dir_.path()}, clock_);
    ASSERT_TRUE(l) << l.error().Message();
    loader_ = std::move(*l);
    loader_->OnConfigChange([this](const ChangeEvent& ev) { calls_(ev); });
    ASSERT_FALSE(loader_->WatchConfig());
    clock_.BlockUntilWaiters(1);  // the link poll is in place
  }

  TempDir dir_;
  std::string file_;
  FakeClock clock_;
  Calls calls_;
  std::unique_ptr<Loader<Conf>> loader_;
};

TEST_F(WatchTest, WritesWithinTheDebounceGiveOneReload) {
  Start("mode: a\n");
  Replace(dir_, "zerra.conf", "mode: b\n");
  clock_.BlockUntilWaiters(2);  // the debounce timer runs
  clock_.Advance(50ms);
  Replace(dir_, "zerra.conf", "mode: c\n");
  ASSERT_TRUE(DriveUntil(
      clock_, [&] { return calls_.count() > 0; }, 50ms));
  EXPECT_EQ(loader_->Get().Mode, "c");
  // Whatever was still pending reloads an equal record: nobody is called again.
  clock_.Advance(1s);
  EXPECT_EQ(calls_.count(), 1);
  EXPECT_EQ(calls_.last.Name, file_);
  EXPECT_EQ(calls_.last.Op, OpWrite);
  EXPECT_EQ(calls_.last.RenamedFrom, "");
}

TEST_F(WatchTest, ReloadOfAnEqualRecordCallsNobody) {
  Start("mode: a\n");
  Replace(dir_, "zerra.conf", "# only a comment\nmode: a\n");
  clock_.BlockUntilWaiters(2);
  clock_.Advance(100ms);
  // A later real change is the first and only call: the equal reload before it made none.
  Replace(dir_, "zerra.conf", "mode: b\n");
  ASSERT_TRUE(DriveUntil(clock_, [&] { return calls_.count() > 0; }));
  EXPECT_EQ(calls_.count(), 1);
  EXPECT_EQ(loader_->Get().Mode, "b");
}

TEST_F(WatchTest, DeletingTheFileEndsTheWatch) {
  Start("mode: a\n");
  std::filesystem::remove(file_);
  ASSERT_TRUE(DriveUntil(clock_, [&] { return !loader_->Watching(); }));
  dir_.Write("zerra.conf", "mode: b\n");
  clock_.Advance(1s);
  EXPECT_EQ(loader_->Get().Mode, "a");
  EXPECT_EQ(calls_.count(), 0);
}

TEST_F(WatchTest, RepointedLinkReloadsWithinSixHundredMilliseconds) {
  // zerra.conf -> data/current/zerra.conf, and data/current -> v1 is re-pointed to
  // v2: nothing changes in the watched directory itself.
  dir_.Write("data/v1/zerra.conf", "mode: one\n");
  dir_.Write("data/v2/zerra.conf", "mode: two\n");
  std::filesystem::create_directory(dir_.File("etc"));
  std::filesystem::create_directory_symlink("v1", dir_.File("data/current"));
  std::filesystem::create_symlink(dir_.File("data/current/zerra.conf"), dir_.File("etc/zerra.conf"));
  auto l = Init<Conf>("zerra.conf", FileTypeYAML, {dir_.File("etc")}, clock_);
  ASSERT_TRUE(l);
  loader_ = std::move(*l);
  loader_->OnConfigChange([this](const ChangeEvent& ev) { calls_(ev); });
  ASSERT_FALSE(loader_->WatchConfig());
  clock_.BlockUntilWaiters(1);

  std::filesystem::create_directory_symlink("v2", dir_.File("data/next"));
  std::filesystem::rename(dir_.File("data/next"), dir_.File("data/current"));
  clock_.Advance(500ms);        // the link poll sees the new target
  clock_.BlockUntilWaiters(2);  // and starts the debounce
  clock_.Advance(100ms);
  ASSERT_TRUE(DriveUntil(
      clock_, [&] { return calls_.count() > 0; }, 0ms));
  EXPECT_EQ(loader_->Get().Mode, "two");
  EXPECT_EQ(calls_.last.Name, dir_.File("etc/zerra.conf"));
}

TEST(WatchRealClockTest, ReloadsAfterAWrite) {
  TempDir dir;
  dir.Write("zerra.conf", "mode: a\n");
  auto l = Init<Conf>("zerra.conf", FileTypeYAML, {dir.path()});
  ASSERT_TRUE(l);
  Calls calls;
  (*l)->OnConfigChange([&](const ChangeEvent& ev) { calls(ev); });
  ASSERT_FALSE((*l)->WatchConfig());
  dir.Write("zerra.conf", "mode: b\n");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (calls.count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.count(), 1);
  EXPECT_EQ((*l)->Get().Mode, "b");
}

}  // namespace
}  // namespace zerra::config
