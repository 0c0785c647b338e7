// What the benchmarks that drive the node stand-in program share: the program as a
// child process with a pipe to its commands and one from its lines, this
// process's CPU time, and the runtime logs at info level as a daemon runs them.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/log/log.h"
#include "testing/fixture/tempdir.h"

namespace zerra::bench {

class StandinChild {
 public:
  // Runs `program` on the bundle; `extra` goes after the fixed arguments. A `nice`
  // above 0 runs it at a lower CPU priority, so that on a machine shared with the
  // process under test the load it generates does not take that process's CPU.
  StandinChild(const std::string& program, const std::string& target, const std::string& caFile,
               const std::string& bundleFile, const std::vector<std::string>& extra = {}, int nice = 0) {
    std::vector<std::string> args = {program,        "--target",   target,     "--server-ca",
                                     caFile,         "--server-name", "zerrac", "--bundle",
                                     bundleFile};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    commands_ = fdopen(in[1], "w");
    lines_ = fdopen(out[0], "r");
  }
  ~StandinChild() {
    Say("quit");
    fclose(commands_);
    for (std::string l; Line(l);) {
    }
    fclose(lines_);
    waitpid(pid_, nullptr, 0);
  }
  StandinChild(const StandinChild&) = delete;
  StandinChild& operator=(const StandinChild&) = delete;

  pid_t pid() const { return pid_; }
  void Say(const std::string& command) {
    std::fprintf(commands_, "%s\n", command.c_str());
    std::fflush(commands_);
  }
  bool Line(std::string& line) {
    char buf[65536];
    if (!std::fgets(buf, sizeof buf, lines_)) return false;
    line = buf;
    while (!line.empty() && line.back() != '\n' && std::fgets(buf, sizeof buf, lines_)) line += buf;
    return true;
  }
  // The next line starting with `prefix`.
  std::string Await(const std::string& prefix) {
    for (std::string l; Line(l);)
      if (l.rfind(prefix, 0) == 0) return l;
    throw std::runtime_error("the stand-in ended before '" + prefix + "'");
  }
  // The counter `name` of a "stats" line.
  uint64_t Stat(const std::string& name) {
    Say("stats");
    const std::string line = Await("stats ");
    const size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
  }

 private:
  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* lines_ = nullptr;
};

// User plus system CPU seconds of this process.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The four logs at info level in `dir`, as a daemon runs: trace lines would be
// counted as the work measured.
inline void QuietLogs(const testing::TempDir& dir) {
  log::LoggerConfig c;
  c.Rconf = {dir.File("rlog.log"), "info", "panic", false, "standard", "", true, "", false};
  c.Aconf = {dir.File("alog.log"), "info", false, "standard", "", true, "", false};
  c.Pconf = {dir.File("plog.log"), "info", false, "standard", true, ""};
  c.Econf = {dir.File("elog.log"), "info", false, true, ""};
  if (Err e = log::Init(c)) throw std::runtime_error(e.Message());
}

}  // namespace zerra::bench
