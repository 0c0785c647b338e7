// The programs of one end-to-end run, each a separate process from the build tree:
// the MongoDB and IAM stand-ins, optionally influxd and redis-server, zerrac in a
// state folder made by scripts/dev-state.sh on free ports, and one node stand-in
// per enrolled node. The test reaches them only through zerractl, zerracli
// (child processes) and HTTP.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/err.h"
#include "testing/fixture/program.h"
#include "testing/fixture/sandbox.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"

namespace zerra::e2e {

using Json = nlohmann::json;
using testing::Program;

// Codes of one TOTP secret, each 30-second step used once: the IAM server refuses
// a code it accepted before. The steps around the current one are accepted too, so
// the clock is awaited only when they are spent.
class TotpCodes {
 public:
  void SetSecret(const std::string& base32);
  std::string Next();

 private:
  std::string key_;
  std::set<int64_t> spent_;
};

// One node stand-in program with the credentials its bootstrap script wrote.
class NodeAgent {
 public:
  NodeAgent(std::string name, std::unique_ptr<testing::ScriptSandbox> box);
  const std::string& name() const { return name_; }
  testing::ScriptSandbox& box() { return *box_; }
  // Starts the program with the certificate, key, CA and controller address the script wrote.
  Err Start(const std::string& program);
  // A command on its standard input ("reconnect", "disconnect").
  bool Send(const std::string& command);
  // The counters of a fresh "stats" line.
  Result<std::map<std::string, uint64_t>> Stats();
  // Polls "stats" until `done` holds or `limit` passes; the last counters.
  std::map<std::string, uint64_t> AwaitStats(
      const std::function<bool(std::map<std::string, uint64_t>&)>& done, std::chrono::milliseconds limit);
  std::string Output() const;
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  std::string name_;
  std::unique_ptr<testing::ScriptSandbox> box_;
  std::unique_ptr<Program> proc_;
  size_t stats_ = 0;
};

// The processes and folders of a run, to check that none outlives it.
struct Footprint {
  std::vector<pid_t> pids;
  std::vector<std::string> dirs;
};

struct WorldOptions {
  bool debian = false;  // time series on influxd, redis-server for the plug-ins
  // The state folder as scripts/run.sh makes it (the echo plug-in, its IAM seed and
  // administrator name), only on free ports; otherwise the day's own additions.
  bool as_run_sh = false;
  std::string extra_conf;  // appended to zerra.conf
};

class World {
 public:
  explicit World(WorldOptions options);
  ~World();

  // The state folder, the stand-ins and zerrac; zerrac answers when this returns.
  Err Start();
  // kill -9 of zerrac, and a start on the same state folder and ports.
  void KillZerrac();
  Err RestartZerrac();

  int grpcC() const { return grpcC_; }
  int grpcM() const { return grpcM_; }
  int restful() const { return restful_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(grpcM_); }
  const std::string& state() const { return state_; }
  const std::string& home() const { return home_; }
  // The saved-endpoint file of zerractl, in the test's folder.
  std::string EndpointFile() const { return root_.File("run/zerractl.endpoint"); }
  // A path below the test's folder.
  std::string File(const std::string& name) const { return root_.File(name); }
  std::string AdminPassword() const;
  // A 0600 file below the test's folder.
  std::string SecretFile(const std::string& name, const std::string& content) const;

  // zerractl and zerracli as the user runs them.
  Program::Options Ctl(std::vector<std::string> args, Program::Input input = Program::Input::kText) const;
  Program::Options Cli(std::vector<std::string> args, Program::Input input = Program::Input::kText) const;
  Program::Result RunCtl(std::vector<std::string> args) const;
  Program::Result RunCli(std::vector<std::string> args) const;

  // REST: the parsed answer of a call under /api/v1 with the access token, if any.
  httplib::Client Http() const;
  Result<Json> Rest(const std::string& method, const std::string& path, const Json& body,
                    const std::string& token) const;

  // A node whose bootstrap script runs in a fresh sandbox, then its stand-in.
  Result<NodeAgent*> Enroll(const std::string& name, const std::string& script);
  NodeAgent* Node(const std::string& name);

  // The last lines of every program's output and of zerrac's runtime log.
  std::string Diagnostics() const;
  std::string RuntimeLog() const;
  // The folder of zerrac's and its plug-ins' log files.
  std::string ControllerLogs() const { return logs_ + "/controller"; }
  Footprint Traces() const;
  // influxd's HTTP address, in the run on Debian's servers.
  std::string InfluxAddress() const { return influx_ ? influx_->address() : ""; }

 private:
  Err PrepareState();
  Err StartZerrac();
  testing::ServerSpec ZerracSpec() const;

  WorldOptions options_;
  testing::TempDir root_{"zerra-e2e"};
  std::string state_, home_, logs_, plugins_;
  int grpcC_ = 0, grpcM_ = 0, restful_ = 0;
  std::unique_ptr<testing::ServerProcess> mongo_, iam_, influx_, redis_, zerrac_;
  std::vector<std::unique_ptr<NodeAgent>> nodes_;
};

// The "key: value" lines of a command's output.
std::map<std::string, std::string> Fields(const std::string& text);
// Lines of `text`, without their ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace zerra::e2e
