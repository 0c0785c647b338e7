// Lines per second of one log: text and JSON lines, with and without rotation by
// size, against a line that its threshold drops (the cost of a disabled level).
#include <benchmark/benchmark.h>

#include "modules/log/log.h"
#include "testing/fixture/tempdir.h"

namespace {
using namespace zerra;

// Writes info lines (or debug lines, which the info threshold drops) to one runtime log.
void LogLines(benchmark::State& state, const std::string& format, int64_t rotate_at, bool dropped = false) {
  testing::TempDir dir("zerra-log-bench");
  log::LoggerConfig c;
  c.LoggerName = "bench";
  c.Rconf.LogFile = dir.File("r.log");
  c.Rconf.FileLogFormat = format;
  c.Rconf.StdLogLevel = "panic";
  c.MaxLogFileSize = rotate_at;
  c.MaxRotateFileNum = rotate_at ? 2 : 0;
  if (Err e = log::Init(c)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  auto lg = *log::GetLogger(c.LoggerName);
  log::ZERRALogger& r = lg->R();
  int64_t i = 0;
  for (auto _ : state) {
    if (dropped) {
      r.Debugf("node %s joined network %s (%d links)", "node-17", "net-3", ++i);
    } else {
      r.Infof("node %s joined network %s (%d links)", "node-17", "net-3", ++i);
    }
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(dropped ? "dropped below the threshold"
                         : format + (rotate_at ? ", rotating every 1 MiB" : ", no rotation"));
  lg->Finish();
}

void BM_TextLine(benchmark::State& s) {
  LogLines(s, "standard", 0);
}
void BM_JSONLine(benchmark::State& s) {
  LogLines(s, "json", 0);
}
void BM_TextLineRotating(benchmark::State& s) {
  LogLines(s, "standard", 1 << 20);
}
void BM_JSONLineRotating(benchmark::State& s) {
  LogLines(s, "json", 1 << 20);
}
void BM_DroppedLine(benchmark::State& s) {
  LogLines(s, "standard", 0, true);
}

BENCHMARK(BM_TextLine);
BENCHMARK(BM_JSONLine);
BENCHMARK(BM_TextLineRotating);
BENCHMARK(BM_JSONLineRotating);
BENCHMARK(BM_DroppedLine);

}  // namespace

int main(int argc, char** argv) {
  // Built-in log files of the bench process stay out of /var/log.
  static zerra::testing::TempDir builtin("zerra-log-bench");
  setenv("ZERRA_LOG_DIR", builtin.path().c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
