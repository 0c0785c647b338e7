/*
 * Checks loggers by writing through them and comparing the bytes that reach the files or the
 * console, or the thresholds left behind. The LogTest fixture supplies MakeLogger, which goes
 * through Init and GetLogger, and a fake clock that stands still until a test advances it. Levels
 * are restored on another thread, so the timed tests move the clock and then call WaitTimedChanges
 * before they look. Registered loggers outlast a test, so each test finishes the ones it has set
 * up.
 */
#include "modules/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/log/logger.h"
#include "modules/log/structured.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::log {
namespace {
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zerra::testing::ReadFile;
using zerra::testing::TempDir;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(&clock_); }
  // The clock is shared by the whole process, so it is set back before clock_ goes away with the
  // fixture.
  void TearDown() override { SetClock(nullptr); }

  // A named logger whose four logs write into the test's folder, without times.
  std::shared_ptr<Logger> MakeLogger(const std::string& name, LoggerConfig c = {}) {
    c.LoggerName = name;
    c.Rconf.LogFile = dir_.File(name + "/r.log");
    c.Aconf.LogFile = dir_.File(name + "/a.log");
    c.Pconf.LogFile = dir_.File(name + "/p.log");
    c.Econf.LogFile = dir_.File(name + "/e.log");
    c.Rconf.DisableTimestamp = c.Aconf.DisableTimestamp = c.Pconf.DisableTimestamp = true;
    // Time settings take effect when a formatter is built, so a format is filled in to make Init
    // build one. The entity log is left out and keeps its time.
    if (c.Rconf.FileLogFormat.empty()) c.Rconf.FileLogFormat = "standard";
    if (c.Aconf.LogFormat.empty()) c.Aconf.LogFormat = "standard";
    if (c.Pconf.LogFormat.empty()) c.Pconf.LogFormat = "standard";
    if (c.Rconf.StdLogLevel.empty()) c.Rconf.StdLogLevel = "panic";  // a quiet console
    if (Err e = Init(c)) ADD_FAILURE() << e.Message();
    auto lg = GetLogger(name);
    EXPECT_TRUE(lg);
    return *lg;
  }
  std::string Read(const std::string& name, const std::string& log) {
    return ReadFile(dir_.File(name + "/" + log + ".log"));
  }

  FakeClock clock_{Time::Date(2023, 3, 1, 7, 15, 30)};
  TempDir dir_;
};

TEST_F(LogTest, InitAppliesFormatsPrefixAndCaller) {
  LoggerConfig c;
  c.LogPrefix = "ctl";
  c.Aconf.LogFormat = "json";
  c.Pconf.ReportCaller = true;
  c.Pconf.LogLevel = "info";
  c.Rconf.FileLogLevel = "debug";
  c.Rconf.StdLogLevel = "panic";
  auto lg = MakeLogger("formats", c);
  // A space separates two operands when neither is a string: 7 and 8 are parted, id and x touch
  // their neighbours, giving id7 8x.
  lg->R().Debug("id", 7, 8, "x");
  lg->R().Infof("node %s has %d links\n", "n1", 3);
  lg->A().Info("call <ok>");
  // Must stay directly above the Info call, whose own line number appears in the output.
  const int line = __LINE__ + 1;
  lg->P().Info("slow");
  lg->E().Info("entity");
  lg->E().Debug("dropped");

  EXPECT_EQ(Read("formats", "r"), "[ctl][DEBUG]: id7 8x \n[ctl][INFO ]: node n1 has 3 links \n");
  EXPECT_EQ(Read("formats", "a"),
            "{\n  \"level\": \"info\",\n  \"msg\": \"call \\u003cok\\u003e\",\n"
            "  \"prefix\": \"ctl\"\n}\n");
  EXPECT_EQ(Read("formats", "p"),
            "[ctl][INFO ]: slow (Caller:modules/log/log_test.cpp:" + std::to_string(line) + " TestBody)\n");
  EXPECT_EQ(Read("formats", "e"),
            "{\n  \"level\": \"info\",\n  \"msg\": \"entity\",\n  \"prefix\": \"ctl\",\n"
            "  \"time\": \"2023-03-01T07:15:30Z\"\n}\n");
  lg->Finish();
}

// A Logger built directly has not been through Init, so this shows the constructor's set-up: no
// console, and a performance log at warning with caller and time.
TEST_F(LogTest, BuiltInSettingsBeforeInit) {
  Logger lg("builtin", std::make_shared<std::atomic<bool>>(false));
  std::string file = BuiltinDir() + "/ZERRALogger_plog.log";
  // The built-in file may already hold lines of other loggers, which would spoil the exact
  // comparison.
  std::filesystem::remove(file);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  lg.R().Error("not on the console");
  lg.P().Info("below warning");
  const int line = __LINE__ + 1;
  lg.P().Warn("slow");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadFile(file), "[WARN ][2023-03-01T07:15:30Z]: slow (Caller:modules/log/log_test.cpp:" +
                                std::to_string(line) + " TestBody)\n");
  EXPECT_EQ(lg.SetLogLevel("rlog", "info", "standard", 0s).Message(),
            "no valid std logger, please enable multi output first ");
}

TEST_F(LogTest, BuiltInFileThisProcessCannotWriteIsNoOutputAndNoComplaint) {
  // Another user's log folder, as /var/log/zerra is for a command line run without root.
  TempDir top;
  const std::string folder = top.File("zerra");
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  // Permission bits do not hold back root, so as root the mode bars users other than the owner;
  // otherwise this user owns the folder and has to give up its own write permission.
  ASSERT_EQ(::chmod(folder.c_str(), ::geteuid() == 0 ? 0755 : 0555), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int rc = zerra::testing::RunUnprivileged([&] {
    ::setenv("ZERRA_LOG_DIR", folder.c_str(), 1);
    if (::dup2(pipeFds[1], STDERR_FILENO) < 0) return 3;
    Logger lg("elsewhere", std::make_shared<std::atomic<bool>>(false));
    lg.R().Error("nowhere to go");
    lg.P().Warn("nowhere either");
    return 0;
  });
  ::close(pipeFds[1]);
  std::string err;
  char buf[512];
  // read returns 0 once no write end is open, so this process closed its own copy first; otherwise
  // the loop would wait forever.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(LogTest, ConsoleSplitsByLevel) {
  LoggerConfig c;
  c.Rconf.StdLogLevel = "trace";
  c.Rconf.FileLogLevel = "trace";
  c.Rconf.DisableTimestamp = true;  // console keeps its built-in format: prefix, colours, time
  auto lg = MakeLogger("console", c);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  lg->R().Trace("t");
  lg->R().Debug("d");
  lg->R().Info("i");
  lg->R().Warn("w");
  lg->R().Error("e");
  // Panic writes its line before it throws, so the console and the file both have it.
  EXPECT_THROW(lg->R().Panic("p"), LogPanic);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string t = "[2023-03-01T07:15:30Z]";
  EXPECT_EQ(out, "[ZERRALogger][\x1b[37mTRACE\x1b[0m]" + t + ": t \n[ZERRALogger][\x1b[37mDEBUG\x1b[0m]" + t +
                     ": d \n[ZERRALogger][\x1b[36mINFO \x1b[0m]" + t + ": i \n");
  EXPECT_EQ(err, "[ZERRALogger][\x1b[33mWARN \x1b[0m]" + t + ": w \n[ZERRALogger][\x1b[31mERROR\x1b[0m]" + t +
                     ": e \n[ZERRALogger][\x1b[31mPANIC\x1b[0m]" + t + ": p \n");
  EXPECT_EQ(Read("console", "r"),
            "[TRACE]: t \n[DEBUG]: d \n[INFO ]: i \n[WARN ]: w \n[ERROR]: e \n[PANIC]: p \n");
  lg->Finish();
}

TEST_F(LogTest, FatalWritesThenExitsWithOne) {
  auto lg = MakeLogger("fatal");
  // The statement runs in a child process, so this one survives to read the line the child left in
  // the file. The empty pattern accepts whatever standard error holds.
  EXPECT_EXIT(lg->R().Fatalf("cannot start: %s", "no config"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Read("fatal", "r"), "[FATAL]: cannot start: no config \n");
  lg->Finish();
}

TEST_F(LogTest, RotatesThroughInit) {
  LoggerConfig c;
  c.MaxLogFileSize = 30;
  c.MaxRotateFileNum = 2;
  auto lg = MakeLogger("rotate", c);
  for (int i = 0; i < 4; ++i) lg->R().Infof("line %d", i);  // 18 bytes each
  EXPECT_EQ(Read("rotate", "r"), "[INFO ]: line 3 \n");
  EXPECT_EQ(ReadFile(dir_.File("rotate/r.log.rotated-0")), "[INFO ]: line 2 \n");
  EXPECT_EQ(ReadFile(dir_.File("rotate/r.log.rotated-1")), "[INFO ]: line 1 \n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("rotate/r.log.rotated-2")));
  lg->Finish();
}

TEST_F(LogTest, TimedChangeDropsAnnouncementAndRestores) {
  auto lg = MakeLogger("timed");
  // The threshold goes from info to error before the announcement is logged at info, so the
  // announcement is dropped as well.
  ASSERT_FALSE(lg->SetLogLevel("rlog", "error", "file", 1min));
  lg->R().Info("hidden");
  lg->R().Error("shown");
  clock_.BlockUntilWaiters(1);
  clock_.Advance(1min);
  // Returns once the restorer has stored the old level and written its line; without this wait the
  // next Info could still meet the error threshold.
  lg->Log("rlog")->WaitTimedChanges(0);
  lg->R().Info("after");
  EXPECT_EQ(Read("timed", "r"),
            "[ERROR]: shown \n[INFO ]: file log level changed back to [info] after duration [1m0s] \n"
            "[INFO ]: after \n");

  // Lowering the threshold shows the announcement, with the level as the caller wrote it.
  ASSERT_FALSE(lg->SetLogLevel("alog", "WARN", "", 90s));
  clock_.BlockUntilWaiters(1);
  clock_.Advance(90s);
  lg->Log("alog")->WaitTimedChanges(0);
  // The announcement is at info and the threshold already at WARN, so just the restore line is in
  // the file. It names the level that came back, debug.
  EXPECT_EQ(Read("timed", "a"), "[INFO ]: file log level changed back to [debug] after duration [1m30s] \n");
  lg->Finish();
}

TEST_F(LogTest, OverlappingTimedChangesLaterEndingDecides) {
  auto lg = MakeLogger("overlap");
  logger* alog = lg->Log("alog");
  ASSERT_EQ(alog->FileThreshold(), logLevelDebug);
  // Two changes from debug; each restores the level it replaced when it ends.
  struct Case {
    const char* first;
    Duration first_span;
    const char* second;
    Duration second_span;
    Level after_one_minute;
    Level after_two_minutes;
  };
  // In the first row warn replaces debug for two minutes, then trace replaces warn for one: after
  // a minute warn returns, after two debug does. In the second row the error span ends first and
  // restores debug; the info span ends later and restores error, the level it had replaced.
  const Case cases[] = {
      // The later change ends first, while the restorer waits for the earlier one.
      {"warn", 2min, "trace", 1min, logLevelWarning, logLevelDebug},
      {"error", 1min, "info", 2min, logLevelDebug, logLevelError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    // A span of 0 starts no restore, so each case begins at debug whatever the one before left.
    ASSERT_FALSE(lg->SetLogLevel("alog", "debug", "", 0s));
    ASSERT_FALSE(lg->SetLogLevel("alog", c.first, "", c.first_span));
    // The restorer now waits for the first deadline, so the second change has to interrupt that
    // wait.
    clock_.BlockUntilWaiters(1);
    ASSERT_FALSE(lg->SetLogLevel("alog", c.second, "", c.second_span));
    clock_.Advance(1min);
    alog->WaitTimedChanges(1);
    EXPECT_EQ(alog->FileThreshold(), c.after_one_minute);
    clock_.Advance(1min);
    alog->WaitTimedChanges(0);
    EXPECT_EQ(alog->FileThreshold(), c.after_two_minutes);
  }

  // A negative span restores at once.
  ASSERT_FALSE(lg->SetLogLevel("alog", "trace", "", -1s));
  // The deadline is already past, so the clock need not move. The level that returns is error,
  // left by the last case.
  alog->WaitTimedChanges(0);
  EXPECT_EQ(alog->FileThreshold(), logLevelError);
  lg->Finish();
}

size_t ThreadCount() {
  using std::filesystem::directory_iterator;
  return static_cast<size_t>(std::distance(directory_iterator("/proc/self/task"), directory_iterator()));
}

TEST_F(LogTest, TimedChangesShareOneRestorerThread) {
  auto lg = MakeLogger("restorer");
  logger* alog = lg->Log("alog");
  // A first thread start may bring up helper threads of the runtime (a sanitizer's,
  // say): let that happen before counting.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  // Even rounds set info and odd ones error, and with the clock standing still all 500 deadlines
  // are equal.
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(lg->SetLogLevel("alog", i % 2 ? "error" : "info", "", 1h));
  EXPECT_EQ(ThreadCount(), before + 1);
  // Equal ends restore in the order the changes were made: the last one saw "info".
  clock_.Advance(1h);
  alog->WaitTimedChanges(0);
  // Round 499 replaced the info of round 498, and its restore runs last.
  EXPECT_EQ(alog->FileThreshold(), logLevelInfo);

  // Finishing the logger stops and joins the restorer, pending changes or not.
  ASSERT_FALSE(lg->SetLogLevel("alog", "error", "", 1h));
  clock_.BlockUntilWaiters(1);
  lg->Finish();
  // A waiter left here would mean a restorer still using a clock that ends with the test.
  EXPECT_EQ(clock_.Waiters(), 0u);
  // A joined thread leaves the task list a moment after join returns.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() != before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(LogTest, StdAndAllLevels) {
  auto lg = MakeLogger("all");
  logger* rlog = lg->Log("rlog");
  ASSERT_FALSE(lg->SetLogLevel("rlog", "Trace", "all", 0s));
  EXPECT_EQ(rlog->StdThreshold(), logLevelTrace);
  EXPECT_EQ(rlog->FileThreshold(), logLevelTrace);
  ASSERT_FALSE(lg->SetLogLevel("rlog", "warning", "standard", 0s));
  EXPECT_EQ(rlog->StdThreshold(), logLevelWarning);
  EXPECT_EQ(rlog->FileThreshold(), logLevelTrace);
  lg->Finish();
}

TEST_F(LogTest, ErrorMessages) {
  auto lg = MakeLogger("errors");
  struct Case {
    Err got;
    std::string want;
  };
  LoggerConfig bad_format;
  bad_format.LoggerName = "bad-format";
  bad_format.Rconf.LogFile = dir_.File("bad/r.log");
  bad_format.Rconf.FileLogFormat = "xml";
  LoggerConfig bad_level;
  bad_level.LoggerName = "bad-level";
  bad_level.Aconf.LogFile = dir_.File("bad/a.log");
  bad_level.Aconf.LogLevel = "loud";
  // The calls run while the array is built, before the loop compares anything. Messages are
  // matched letter for letter, so rewording one means changing it here too.
  const Case cases[] = {
      {GetLogger("x").error(), "logger x not exist"},
      {lg->SetLogLevel("xlog", "info", "", 0s), "unkonw logger name xlog"},
      {lg->SetLogLevel("rlog", "info", "both", 0s),
       "unknown logger type: both, rlog support for file and standard"},
      {lg->SetLogLevel("plog", "verbose", "", 0s), "not a valid log level: \"verbose\""},
      {Init(bad_format), "unknown formatter type, supported < standard | json >"},
      {Init(bad_level), "not a valid log level: \"loud\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Message(), c.want);
  // A failed Init registers nothing; a finished logger is gone.
  EXPECT_FALSE(GetLogger("bad-format"));
  lg->Finish();
  EXPECT_EQ(GetLogger("errors").error().Message(), "logger errors not exist");
}

TEST_F(LogTest, DefaultLoggerShortcutsAndFinish) {
  LoggerConfig c;
  c.StructuredEnable = true;
  c.Rconf.LogFile = dir_.File("default/r.log");
  c.Rconf.StdLogLevel = "panic";
  ASSERT_FALSE(Init(c));
  EXPECT_EQ(&(*GetLogger(""))->R(), &R());
  EXPECT_TRUE(Write().enabled());
  EXPECT_EQ(Find().name(), "logFinder");
  R().Info("through the shortcut");
  EXPECT_THAT(ReadFile(dir_.File("default/r.log")), HasSubstr("through the shortcut"));

  // This reference is used again after Finish, so the finished log has to stay alive, just without
  // outputs.
  ZERRALogger& old_r = R();
  Default().Finish();
  EXPECT_NE(&old_r, &R());
  EXPECT_FALSE(Write().enabled());
  old_r.Info("after finish");  // dropped, not a crash
  EXPECT_THAT(ReadFile(dir_.File("default/r.log")), ::testing::Not(HasSubstr("after finish")));
}

TEST_F(LogTest, LinesOfOneLogNeverInterleave) {
  SetClock(nullptr);
  auto lg = MakeLogger("threads");
  constexpr int kThreads = 8, kLines = 300;
  {
    // The threads are joined at the end of this scope, so the file is complete before it is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) lg->R().Infof("thread %d line %d %s", t, i, std::string(200, 'x'));
      });
  }
  std::istringstream in(Read("threads", "r"));
  // Matches a whole line up to the space before the newline, so a line broken into by another
  // thread fails.
  const std::regex shape(R"(\[INFO \]: thread (\d) line (\d+) x{200} )");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // in order per thread
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  lg->Finish();
}

TEST_F(LogTest, DifferentLogsWriteInParallel) {
  auto lg = MakeLogger("parallel");
  // A FIFO without a reader holds the API log's write (inside its lock) until read.
  std::string fifo = dir_.File("parallel/blocked.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LoggerConfig c;
  c.LoggerName = "parallel";
  // Just the API log gets a new file; its format without times stays, because empty settings
  // change nothing.
  c.Aconf.LogFile = fifo;
  ASSERT_FALSE(Init(c));
  std::jthread blocked([&] { lg->A().Info("held"); });
  lg->R().Info("not held");
  EXPECT_EQ(Read("parallel", "r"), "[INFO ]: not held \n");
  // Opening the read end lets the writer go on. The line fits into the pipe's buffer, so the
  // thread can be joined before the read.
  int fd = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  blocked.join();
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "[INFO ]: held \n");
  lg->Finish();
}

}  // namespace
}  // namespace zerra::log
