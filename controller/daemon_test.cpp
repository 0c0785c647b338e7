// zerrac as a process: started through the server fixture in a state folder made
// by the development run's own step (scripts/dev-state.sh) on free ports, with the
// MongoDB and IAM stand-ins in the test process and a datagram socket of the test
// as the service manager.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/oserror.h"
#include "base/printf.h"
#include "base/version.h"
#include "controller/proto/management/client.h"
#include "controller/server/peer_cert.h"
#include "controller/structs/collections.h"
#include "modules/db/docdb/collection.h"
#include "testing/fixture/server.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/testcerts.h"
#include "testing/iam/server.h"
#include "testing/mongo/server.h"
#include "testing/node/node.h"
#include "testing/node/timer.h"

namespace zerra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace pb = ::zerra_management;
using testing::ReadFile;

// Compared as whole datagrams, so the line breaks and the order of the fields within a message are
// part of what is checked.
constexpr const char* kStarting = "STATUS=Starting ZERRA Controller...\n";
constexpr const char* kReady = "READY=1\nSTATUS=ZERRA Controller ready\n";
constexpr const char* kStopping = "STOPPING=1\nSTATUS=Shutting down...\n";

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  // The address is zeroed and at most size minus one bytes are copied, so the path stays
  // null-terminated. Failures are recorded with EXPECT because the ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
    // The 100 ms receive timeout lets Collect look at its deadline again when nothing arrives.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // Every datagram that arrives within `wait`, in order.
  std::vector<std::string> Collect(std::chrono::milliseconds wait) {
    // Returns what has been gathered since the last Clear, not just this call's datagrams, so
    // tests can compare the whole sequence so far. The last recv can overrun the deadline by up to
    // 100 ms.
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // One recv takes one datagram, so messages are not merged. A timeout gives -1 and is simply
      // tried again until the deadline.
      if (n > 0) got_.emplace_back(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Waits (up to 60 s) until `text` has arrived.
  bool Await(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      for (const auto& g : got_)
        if (g == text) return true;
      Collect(100ms);
    }
    return false;
  }
  // Forgets what arrived so far (and whatever is still queued).
  void Clear() {
    Collect(std::chrono::milliseconds(0));
    got_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

// Changes the first match only. A missing `from` fails the test here instead of letting zerrac
// start on a configuration that was not adapted; the assertion returns from this helper, not from
// its caller.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Lines of `text` that hold `part`, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& parts) {
  // Returns the matching parts, not the lines themselves, so a result can be compared directly
  // with the expected parts. With parts {"a", "b"}, the text "1 b\n2 a\n3 b\n" gives {"b", "a",
  // "b"}: order and repeats both show.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line break; `start` then moves past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    for (const auto& p : parts)
      if (line.find(p) != std::string::npos) out.push_back(p);
    start = end + 1;
  }
  return out;
}

struct RunOptions {
  bool notify = true;
  std::string extraConf;                                   // appended to zerra.conf
  std::vector<std::pair<std::string, std::string>> files;  // written into the state folder
  std::vector<std::string> plugins;                        // services loaded from copies of probe.so
  std::function<void(const std::string& state)> tweak;     // last step before the start
  int fileLimit = 0;                                       // zerrac's open-file limit; 0 = ours
  int fileSizeBlocks = 0;  // zerrac's soft file-size limit in 512-byte blocks; 0 = ours
};

class DaemonTest : public ::testing::Test {
 protected:
  // Makes the state folder, starts the stand-ins on its secrets and certificates and
  // then zerrac in it; the process runs on when this returns.
  void Launch(RunOptions options = {}) {
    // The work is split in two: the spec is filled in here, while the `prepare` callback does what
    // needs the state folder and the management port, which are known only once the fixture passes
    // its environment in.
    testing::ServerSpec spec;
    spec.name = "zerrac";
    spec.program = ZERRAC;
    if (options.fileLimit > 0 || options.fileSizeBlocks > 0) {
      // Both limits: zerrac raises its soft open-file limit to the hard one.
      std::string limits;
      // Plain `ulimit -n` sets the soft and the hard limit together. The file-size limit uses -S,
      // so the hard limit stays as it was and a test can raise the soft one again while zerrac
      // runs.
      if (options.fileLimit > 0) limits += Sprintf("ulimit -n %d && ", options.fileLimit);
      if (options.fileSizeBlocks > 0) limits += Sprintf("ulimit -S -f %d && ", options.fileSizeBlocks);
      spec.program = "/bin/sh";
      spec.args = [limits](const testing::ServerEnv&) {
        // The argument after the script becomes $0, here the path of zerrac. `exec` replaces the
        // shell, so the process id, the signals and the exit status are zerrac's own. A file limit
        // of 200 gives `ulimit -n 200 && exec "$0"`.
        return std::vector<std::string>{"-c", limits + "exec \"$0\"", ZERRAC};
      };
    }
    spec.env = {"ZERRA_LOG_DIR=" + tmp_.File("logs"), "ZERRA_PLUGIN_DIR=" + tmp_.File("plugins")};
    // Without the option the variable is also removed from the test's own environment, so a value
    // the test itself was started with is not there to be inherited.
    if (options.notify)
      spec.env.push_back("NOTIFY_SOCKET=" + notify_.path());
    else
      ::unsetenv("NOTIFY_SOCKET");
    // `options` is captured by value. The assertions inside return from the callback only, not
    // from Launch.
    spec.prepare = [this, options](const testing::ServerEnv& env) {
      state_ = env.dir;
      grpcM_ = env.port;
      const std::string cmd =
          Sprintf("GRPC_C_PORT=%d GRPC_M_PORT=%d RESTFUL_PORT=%d MONGO_PORT=1 IAM_PORT=1 %s %s >/dev/null",
                  grpcC_, grpcM_, restful_, DEV_STATE_SCRIPT, state_);
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      StartStandins();
      // The stand-ins took free ports of their own: the configuration follows them.
      std::string conf = ReadFile(state_ + "/config/zerra.conf");
      // The closing quote here and the line break in the next pattern make the match end right
      // after the 1, so a longer port number that begins with 1 is not hit.
      Replace(conf, "url: \"127.0.0.1:1\"", Sprintf("url: \"127.0.0.1:%d\"", mongo_->port()));
      Replace(conf, "  port: 1\n", Sprintf("  port: %d\n", iam_->port()));
      // The extra text goes at the end of the file, which lets a test add top-level entries such
      // as a `service:` list.
      std::ofstream(state_ + "/config/zerra.conf", std::ios::trunc) << conf << options.extraConf;
      for (const auto& [name, content] : options.files) std::ofstream(state_ + "/" + name) << content;
      // A test may launch several times in the same temporary folder. The old copies have to go,
      // because copy_file reports an error when its target exists.
      std::filesystem::remove_all(tmp_.File("plugins"));
      std::filesystem::create_directories(tmp_.File("plugins"));
      for (const auto& name : options.plugins)
        std::filesystem::copy_file(PROBE_PLUGIN, tmp_.File("plugins/" + name + ".so"));
      if (options.tweak) options.tweak(state_);
    };
    spec.ready = [](const testing::ServerEnv&) { return true; };  // the test awaits what it needs
    spec.env.push_back("ZERRA_WEB_ROOT=" + tmp_.File("www"));
    auto proc = testing::StartServer(spec);
    ASSERT_TRUE(proc) << proc.error().Message();
    proc_ = std::move(*proc);
  }

  void StartStandins() {
    if (!mongo_) {
      mongo_ = std::make_unique<testing::MongoStandin>(testing::MongoStandinOptions{
          .user = "zerra", .password = ReadFile(state_ + "/secrets/mongo-password")});
      ASSERT_FALSE(mongo_->Start());
    }
    if (!iam_) {
      testing::iam_standin::Seed seed;
      seed.services = {{"zerra", false, {}}};
      iam_ = std::make_unique<testing::IamStandin>(
          testing::IamStandinOptions{.tls_cert_file = state_ + "/cert/iam-server.pem",
                                     .tls_key_file = state_ + "/cert/iam-server.key",
                                     .client_ca_file = state_ + "/cert/dev-ca.crt",
                                     .seed = seed});
      iam_->SetPasswordIterations(1000);
      // The hook runs before the port opens, so scripted answers are in place for zerrac's very
      // first call.
      if (beforeIamStart_) beforeIamStart_(*iam_);
      auto port = iam_->Start();
      ASSERT_TRUE(port) << port.error().Message();
    }
  }

  // Ends this run: the process, the stand-ins and the logs go, fresh ports are taken.
  void NextRun() {
    // The process goes first, so it does not see its servers vanish while running. `tmp_` stays,
    // and with it the files a test wrote there, which is why tests with several runs give each its
    // own record file. The next Launch sets `grpcM_` and `state_` anew.
    proc_.reset();
    iam_.reset();
    mongo_.reset();
    std::filesystem::remove_all(tmp_.File("logs"));
    notify_.Clear();
    grpcC_ = testing::FreePort(), restful_ = testing::FreePort();
  }

  std::string LogFile(const std::string& name) const {
    return tmp_.File("logs/controller/zerra_" + name + ".log");
  }
  std::string RuntimeLog() const { return ReadFile(LogFile("runtime")); }
  // Waits (up to 60 s) until the runtime log holds `text`.
  bool AwaitLog(const std::string& text, const std::string& log = "runtime") const {
    // Searches the whole file in each round, 600 times 100 ms apart. Text that is already there
    // matches at once, so waiting twice for the same text in one run does not wait for a second
    // occurrence.
    for (int i = 0; i < 600; ++i) {
      if (ReadFile(LogFile(log)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // GET over `http`, retried (up to 60 s) until the REST listener takes the connection:
  // its task binds after the manager's "starting to listen" line.
  // How long a REST answer may take: under the race checker on a loaded machine the
  // daemon answers many times slower than the client's default of 5 s allows for.
  static constexpr std::chrono::seconds kRestAnswer{30};
  httplib::Result RestGet(httplib::Client& http, const std::string& path) const {
    for (int i = 0; i < 600; ++i) {
      // Only a failed connection is tried again. An HTTP error status or a read timeout is
      // returned at once, so a listener that is up but answers wrongly is not hidden by the
      // retries.
      if (auto res = http.Get(path); res || res.error() != httplib::Error::Connection) return res;
      std::this_thread::sleep_for(100ms);
    }
    return http.Get(path);
  }
  // The result is optional: an empty one is unequal to any status, so `EXPECT_EQ(Exit(), 0)` fails
  // on it too.
  std::optional<int> Exit() { return proc_->WaitExit(60s); }
  // Tolerates a missing process, since failure messages call this even when the launch did not get
  // that far.
  std::string Output() const { return proc_ ? proc_->Output() : ""; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcM_), grpc::InsecureChannelCredentials());
  }
  // GetInfo over gRPC, waiting (up to 60 s) for the server to answer.
  grpc::Status GetInfo(pb::ControllerInfo& info) const {
    auto channel = Channel();
    grpc::ClientContext ctx;
    // Makes the call wait while the port still refuses connections instead of failing at once as
    // unavailable. The deadline bounds that wait.
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return management::CallOperation(*channel, "/zerra_management.Management/GetInfo", ctx, pb::Empty(),
                                     &info);
  }

  testing::TempDir tmp_{"zerra-daemon"};
  NotifySocket notify_{tmp_.File("notify")};
  int grpcC_ = testing::FreePort(), restful_ = testing::FreePort();
  // Chosen by the server fixture and stored by the prepare step, so it is 0 until the first
  // Launch. The other two ports are picked by the test itself.
  int grpcM_ = 0;
  std::string state_;
  std::function<void(testing::IamStandin&)> beforeIamStart_;
  std::unique_ptr<testing::MongoStandin> mongo_;
  std::unique_ptr<testing::IamStandin> iam_;
  std::unique_ptr<testing::ServerProcess> proc_;  // stopped before the stand-ins go
};

// Both signals must lead to the same orderly end with status 0, and the log must name the one that
// came. The third row shows that the daemon runs just as well without a notification socket.
TEST_F(DaemonTest, StopsOnASignalWithItsReportsAndLogs) {
  struct Row {
    int sig;
    bool notify;
    const char* name;
  };
  for (const Row& r : {Row{SIGTERM, true, "terminated"}, Row{SIGINT, true, "interrupt"},
                       Row{SIGTERM, false, "terminated"}}) {
    SCOPED_TRACE(r.name + std::string(r.notify ? " with" : " without") + " a notification socket");
    Launch({.notify = r.notify});
    // The two servers start on tasks of their own: the lines below need both.
    ASSERT_TRUE(AwaitLog("manager gRPC server starting to listen on")) << Output();
    ASSERT_TRUE(AwaitLog("controller gRPC server starting to listen on")) << Output();
    pb::ControllerInfo info;
    // A successful call proves that the daemon is serving before the signal is sent, so this is
    // not a stop during start-up.
    ASSERT_TRUE(GetInfo(info).ok()) << Output();
    ASSERT_TRUE(proc_->Signal(r.sig));
    EXPECT_EQ(Exit(), 0) << Output();

    if (r.notify) {
      EXPECT_THAT(notify_.Collect(200ms), ElementsAre(kStarting, kReady, kStopping));
    } else {
      // The socket is still bound in this row, so a message sent to it anyway would be seen.
      EXPECT_THAT(notify_.Collect(200ms), ::testing::IsEmpty());
    }
    const std::string grpcM = Sprintf("127.0.0.1:%d", grpcM_);
    const std::string rlog = RuntimeLog();
    // The two server tasks, and the HTTP task the management one starts, write
    // their lines side by side; each task's own lines come in order.
    const std::string grpcC = Sprintf("127.0.0.1:%d", grpcC_);
    const std::string welcome =
        "Welcome to ZERRA Controller, read the full log at: " + tmp_.File("logs/controller");
    const std::string received = Sprintf("Received signal %s, cleaning up and exiting...", r.name);
    // Each inner list holds the lines of one task in their fixed order. The lists are checked
    // separately because lines of different tasks may interleave. The REST line is paired with the
    // management transport line, since that task starts the HTTP one.
    const std::vector<std::vector<std::string>> tasks = {
        {"grpc_c transport on " + grpcC +
             ": max_recv=1024MB max_send=1024MB window=4MB conn_window=16MB keepalive_time=5s min_time=1s",
         "controller gRPC server starting to listen on " + grpcC},
        {"grpc_m transport on " + grpcM +
             ": max_recv=1024MB max_send=1024MB window=4MB conn_window=16MB keepalive_time=1m0s min_time=1s",
         "manager gRPC server starting to listen on " + grpcM},
        {"grpc_m transport on " + grpcM,
         "manager RESTFul server starting to listen on 127.0.0.1:" + std::to_string(restful_)},
    };
    for (const auto& lines : tasks) {
      std::vector<std::string> parts = {welcome};
      parts.insert(parts.end(), lines.begin(), lines.end());
      parts.push_back(received);
      // LinesWith reports matches in file order, so equality means that each part occurs exactly
      // once and in this sequence, between the welcome line and the signal line.
      EXPECT_THAT(LinesWith(rlog, parts), ::testing::ContainerEq(parts));
    }
    for (const char* log : {"api", "runtime", "entity", "perf"})
      EXPECT_TRUE(std::filesystem::exists(LogFile(log))) << log;

    NextRun();
  }
}

TEST_F(DaemonTest, AnswersManagementCallsOverGrpcAndRest) {
  Launch();
  pb::ControllerInfo info;
  ASSERT_TRUE(GetInfo(info).ok()) << Output();
  // The port reported is the node-facing one, although the call itself went to the management
  // port.
  EXPECT_EQ(info.port(), static_cast<uint32_t>(grpcC_));
  // Polled, not read once: the client may have its answer before the line is in the file.
  EXPECT_TRUE(AwaitLog("[managerGrpc] /zerra_management.Management/GetInfo -> OK (", "api"));

  auto channel = Channel();
  // No credentials are attached to this context, and the expected refusal is a status UNKNOWN
  // whose message carries a JSON error with a `shared.auth.` code.
  grpc::ClientContext ctx;
  pb::Empty empty;
  pb::UpdatePortReq req;
  req.set_port(40000);
  auto status =
      management::CallOperation(*channel, "/zerra_management.Management/UpdatePort", ctx, req, &empty);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(status.error_message(), HasSubstr(R"("code":"shared.auth.)"));
  ASSERT_TRUE(AwaitLog("[managerGrpc] /zerra_management.Management/UpdatePort -> Unknown (", "api"));
  const std::string alog = ReadFile(LogFile("api"));
  const size_t at = alog.find("UpdatePort -> Unknown (");
  // Cuts out the whole line around the match. With line breaks at 40 and 95 it starts at 41 and
  // has 95 - 40 - 1 = 54 characters. On the first line rfind gives npos, which wraps to 0 when 1
  // is added, so the arithmetic still holds.
  const std::string line =
      alog.substr(alog.rfind('\n', at) + 1, alog.find('\n', at) - alog.rfind('\n', at) - 1);
  EXPECT_THAT(line, HasSubstr("[ERROR]"));
  EXPECT_THAT(line, HasSubstr(R"("code":"shared.auth.)"));

  // Remembers how long the log was, so that only lines added by the REST request are examined
  // below.
  const std::string before = ReadFile(LogFile("api"));
  httplib::Client http("127.0.0.1", restful_);
  http.set_read_timeout(kRestAnswer);
  auto res = RestGet(http, "/api/v1/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(Sprintf(R"({"errCode":"","resp":{"zerracVersion":")")));
  EXPECT_THAT(res->body, HasSubstr(Sprintf(R"("port":%d,"portPending":0}})", grpcC_)));
  ASSERT_TRUE(AwaitLog("[restful] GET /api/v1/info -> 200 (", "api"));
  const std::string added = ReadFile(LogFile("api")).substr(before.size());
  // One REST request must leave exactly one REST line and no gRPC line, so it is not logged as a
  // management call as well.
  EXPECT_THAT(LinesWith(added, {"[restful]", "managerGrpc"}), ElementsAre("[restful]"));

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Exit(), 0);
}

// Failures before the daemon has its configuration and logs are told apart from later ones by
// status 2 instead of 1. The reason goes to the process output, and the service manager hears
// nothing.
TEST_F(DaemonTest, SetupFailuresEndWithStatusTwoAndNoReport) {
  struct Row {
    const char* name;
    RunOptions options;
    const char* stderrText;
  };
  // The second row puts a plain file where the log folder belongs, so the folder cannot be
  // created. NextRun removes it together with the rest of `logs`.
  const std::vector<Row> rows = {
      {"configuration", {.extraConf = "mode: staging\n"}, "cannot load the configuration: "},
      {"log folder",
       {.tweak =
            [this](const std::string&) {
              std::filesystem::create_directories(tmp_.File("logs"));
              std::ofstream(tmp_.File("logs/controller")) << "a file\n";
            }},
       "cannot set up the logs: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Launch(r.options);
    EXPECT_EQ(Exit(), 2);
    EXPECT_THAT(Output(), HasSubstr(r.stderrText));
    EXPECT_THAT(notify_.Collect(200ms), ::testing::IsEmpty());
    NextRun();
  }
}

TEST_F(DaemonTest, UnreachableIamServerFailsTheStart) {
  Launch({.tweak = [this](const std::string&) { iam_->Stop(); }});
  EXPECT_EQ(Exit(), 1) << Output();
  EXPECT_THAT(RuntimeLog(), HasSubstr("Failed to start ZERRA Server, err = "));
  // The start was announced, but neither readiness nor an orderly stop follows.
  EXPECT_THAT(notify_.Collect(200ms), ElementsAre(kStarting));
}

// Holds a TCP port on 127.0.0.1 for the test.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Neither SO_REUSEADDR nor SO_REUSEPORT is set. Linux needs them on both sockets to share an
    // address, so zerrac's bind fails whatever it sets on its side.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~HeldPort() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// Service entries of the probe plug-in and their own configuration files.
RunOptions WithProbes(std::vector<std::pair<std::string, std::string>> probes, const std::string& record) {
  // One name ties three things together: the service entry, the copied plug-in and its settings
  // file. {"alpha", "web=empty"} gives the entry `- name: alpha`, the copy `alpha.so`, and
  // `config/alpha.conf` with name=alpha, the record path and web=empty.
  RunOptions o;
  o.extraConf = "service:\n";
  for (const auto& [name, settings] : probes) {
    o.extraConf += Sprintf("  - name: %s\n", name);
    o.plugins.push_back(name);
    o.files.emplace_back("config/" + name + ".conf",
                         Sprintf("name=%s\nrecord=%s\n%s\n", name, record, settings));
  }
  return o;
}

// A gRPC port that cannot be bound ends the daemon with status 1, but through the ordinary
// shutdown, so the plug-in still gets its Stop and Finish.
TEST_F(DaemonTest, ServerTaskFailureShutsDownWithStatusOne) {
  struct Row {
    const char* name;
    bool nodeFacing;
    const char* line;
  };
  for (const Row& r :
       {Row{"node-facing port in use", true, "Failed to start ZERRA controller grpc server, err = "},
        Row{"management port in use", false, "Failed to start ZERRA manager grpc server, err = "}}) {
    SCOPED_TRACE(r.name);
    // Separate files per row, because the temporary folder outlives NextRun and the record is
    // compared as a whole.
    const std::string record = tmp_.File(std::string("calls-") + (r.nodeFacing ? "c" : "m"));
    RunOptions options = WithProbes({{"alpha", "web=empty"}}, record);
    std::unique_ptr<HeldPort> held;
    options.tweak = [&](const std::string&) {
      // The port is taken only now because `grpcM_` is not known before the prepare step. `held`
      // lives outside the callback, so the port stays taken while zerrac tries to bind it.
      held = std::make_unique<HeldPort>(r.nodeFacing ? grpcC_ : grpcM_);
    };
    Launch(options);
    EXPECT_EQ(Exit(), 1) << Output();
    const std::string rlog = RuntimeLog();
    EXPECT_THAT(rlog, HasSubstr(r.line));
    EXPECT_THAT(rlog, HasSubstr("already in use"));
    // The test sends no signal here; the failing server task leads to the same log line as a real
    // SIGTERM.
    EXPECT_THAT(rlog, HasSubstr("Received signal terminated, cleaning up and exiting..."));
    // Readiness is still reported, since the servers bind on tasks of their own and the failure
    // comes to light separately.
    EXPECT_THAT(notify_.Collect(200ms), ElementsAre(kStarting, kReady, kStopping));
    EXPECT_EQ(ReadFile(record), "Start\nStop\nFinish\n");
    held.reset();
    NextRun();
  }
}

// Unlike the two gRPC ports, a REST port in use is logged and the daemon carries on, still ending
// with status 0 when told to.
TEST_F(DaemonTest, RestPortInUseLeavesGrpcServing) {
  std::unique_ptr<HeldPort> held;
  Launch({.tweak = [&](const std::string&) { held = std::make_unique<HeldPort>(restful_); }});
  ASSERT_TRUE(AwaitLog(Sprintf("manager RESTFul server on 127.0.0.1:%d stopped: ", restful_))) << Output();
  pb::ControllerInfo info;
  EXPECT_TRUE(GetInfo(info).ok());
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Exit(), 0);
}

TEST_F(DaemonTest, PluginWebInterfacesAreMountedSkippedOrFatal) {
  const std::string record = tmp_.File("calls");
  // Two probes in one daemon: the one with a web interface is mounted, the one without is passed
  // over, and neither stops the start.
  Launch(WithProbes({{"webok", "web=echo"}, {"webempty", "web=empty"}}, record));
  ASSERT_TRUE(AwaitLog("manager gRPC server starting to listen on")) << Output();
  httplib::Client http("127.0.0.1", restful_);
  http.set_read_timeout(kRestAnswer);
  auto ok = RestGet(http, "/service/webok/page");
  ASSERT_TRUE(ok);
  // The plug-in sees /page, so the mount prefix /service/webok is taken off before the request
  // reaches it.
  EXPECT_EQ(ok->body, "webok GET /page");
  // A plain Get is enough because the request before it has shown that the listener is up.
  auto skipped = http.Get("/service/webempty/page");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, 404);
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Exit(), 0);
  NextRun();

  // A web interface that reports an error is fatal, in contrast to an empty one. A record file of
  // its own keeps the earlier run's calls out of the comparison below.
  Launch(WithProbes({{"webfail", "web=fail"}}, tmp_.File("calls-fail")));
  EXPECT_EQ(Exit(), 1) << Output();
  EXPECT_THAT(
      RuntimeLog(),
      HasSubstr("Failed to start ZERRA manager grpc server, err = probe webfail: web interface broken"));
  EXPECT_EQ(ReadFile(tmp_.File("calls-fail")), "Start\nStop\nFinish\n");
}

TEST_F(DaemonTest, PluginPointsLandAsMinuteFilesInTheStateFolder) {
  const std::string record = tmp_.File("calls");
  RunOptions options;
  options.plugins = {"meter"};
  options.files = {{"config/meter.conf", Sprintf("name=meter\nrecord=%s\npoint=load\n", record)}};
  // The service entry is added in the tweak instead of extraConf because the database path lies
  // inside the state folder, whose name is known only then.
  options.tweak = [](const std::string& state) {
    // The development run's time-series folder, as the plug-in's own database.
    std::ofstream(state + "/config/zerra.conf", std::ios::app)
        << Sprintf("service:\n  - name: meter\n    db:\n      ts:\n        provider: tsfiledb\n"
                   "        url: \"%s/tsdb\"\n        dbname: meter\n",
                   state);
  };
  Launch(options);
  // The record is the signal that the point was written: its "Point" line is awaited before the
  // folder is searched.
  for (int i = 0; i < 600 && ReadFile(record).find("Point") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ReadFile(record), "Start\nPoint\n") << Output();

  std::vector<std::string> minuteFiles;
  // Three groups of four digits, such as 1234_5678_9012.db; files with other names are ignored by
  // the search.
  const std::regex minuteName(R"(\d{4}_\d{4}_\d{4}\.db)");
  for (const auto& e : std::filesystem::recursive_directory_iterator(state_ + "/tsdb"))
    if (e.is_regular_file() && std::regex_match(e.path().filename().string(), minuteName))
      minuteFiles.push_back(e.path().string());
  ASSERT_EQ(minuteFiles.size(), 1u);
  EXPECT_THAT(minuteFiles[0], HasSubstr("/tsdb/meter/load/"));
  const std::string line = ReadFile(minuteFiles[0]);
  // regex_match must cover the whole file, so a second line or a missing final line break would
  // fail.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"Timestamp":[0-9]+,"Value":1\}\n)"))) << line;

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Exit(), 0);
}

// A signal during start-up must not be lost and must not cut the start short: zerrac finishes
// starting, reports ready and then stops at once with status 0.
TEST_F(DaemonTest, SignalDuringStartUpStopsRightAfterReadiness) {
  beforeIamStart_ = [](testing::IamStandin& iam) {
    iam.SetScript(testing::IamStandin::Call::ServiceList, testing::IamStandin::Hold());
  };
  Launch();
  ASSERT_TRUE(iam_->WaitForCalls(testing::IamStandin::Call::ServiceList, 1, 60s)) << Output();
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  // While the call is held the signal changes nothing: no stopping message arrives within 300 ms.
  EXPECT_THAT(notify_.Collect(300ms), ElementsAre(kStarting));
  iam_->Release(testing::IamStandin::Call::ServiceList);
  EXPECT_EQ(Exit(), 0) << Output();
  // Collect returns the earlier datagram as well, so this is the full sequence of the run.
  EXPECT_THAT(notify_.Collect(200ms), ElementsAre(kStarting, kReady, kStopping));
}

TEST_F(DaemonTest, SecondSignalDoesNotCutAPluginStopShort) {
  const std::string record = tmp_.File("calls"), gate = tmp_.File("gate");
  // The probe is told to wait in its stop for the gate file; the `.waiting` file next to it shows
  // that it has got there.
  Launch(WithProbes({{"slow", "stop_gate=" + gate}}, record));
  ASSERT_TRUE(AwaitLog("manager gRPC server starting to listen on")) << Output();
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  for (int i = 0; i < 600 && !std::filesystem::exists(gate + ".waiting"); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(gate + ".waiting"));
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  // Time for the second signal to take effect if it were going to. The gate is still closed, so an
  // early exit would leave the record without its full sequence.
  std::this_thread::sleep_for(300ms);
  std::ofstream(gate) << "open\n";
  EXPECT_EQ(Exit(), 0) << Output();
  EXPECT_EQ(ReadFile(record), "Start\nStop\nFinish\n");
}

// Nodes of a node CA of the test's own, enrolled in the store before zerrac starts.
class TestNodes {
 public:
  struct Cert {
    std::string id, cert, key;
  };

  explicit TestNodes(std::vector<std::string> ids) {
    namespace tc = testing::testcerts;
    for (const auto& id : ids) {
      // Each node gets a key and a client certificate of its own, signed by the test's CA.
      // `caKey_` and `ca_` have default initialisers, so they are ready before this body runs.
      const tc::Key key = tc::NewKey("EC");
      certs_.push_back(
          {id, tc::CertPEM(tc::Issue(key, id, caKey_, ca_, tc::ForClient())), tc::KeyPKCS8PEM(key)});
    }
  }

  // The node CA and the nodes' records, written into the state folder and the store.
  void Enrol(const std::string& state, int mongoPort) const {
    namespace tc = testing::testcerts;
    // Replaces the node CA that the development script made. Certificate and key must be replaced
    // together, and before zerrac starts, so this belongs in a tweak.
    std::ofstream(state + "/cert/node.crt", std::ios::trunc) << tc::CertPEM(ca_);
    std::ofstream(state + "/cert/node-ca.key", std::ios::trunc) << tc::KeyPKCS8PEM(caKey_);
    std::vector<structs::Node> nodes;
    for (const auto& c : certs_) {
      structs::Node n;
      n.ID = c.id;
      // A short readable name from the start of the id: "1b4e28ba-2fa1-..." becomes node-1b4e28ba.
      n.Name = "node-" + c.id.substr(0, 8);
      n.Type = "server";
      // Obtained with the controller's own function, so the stored serial has the same text form
      // as the one that function gives for a connecting peer.
      n.CurrentCertSerial = server::GetClientSerialNumber(server::CallPeer{"ssl", c.cert, ""}).value();
      n.CertNotAfter = Clock::Real().Now().Add(std::chrono::hours(24));
      nodes.push_back(std::move(n));
    }
    docdb::DBConf db{.DBType = "mongodb",
                     .DBName = "zerra",
                     .Url = Sprintf("127.0.0.1:%d", mongoPort),
                     .Username = "zerra",
                     .Password = ReadFile(state + "/secrets/mongo-password")};
    ASSERT_FALSE(docdb::InitFromDBConf(db));
    auto handle = docdb::InitDatabase(db.DBName, false);
    ASSERT_TRUE(handle) << handle.error().Message();
    constexpr std::string_view name = structs::CollName<structs::Node>();
    const docdb::CollOptions collOptions = structs::GetDocDBCollOptions(name);
    auto coll = docdb::FindOrCreateCollection<structs::Node>(*handle, name, &collOptions);
    ASSERT_TRUE(coll) << coll.error().Message();
    ASSERT_FALSE((*coll)->AddRecords(nodes));
  }

  // A stand-in agent of node `i`, not yet connected.
  std::unique_ptr<testing::node::Node> Agent(size_t i, const std::string& state, int grpcC,
                                             testing::node::Timer& timer) const {
    const Cert& c = certs_.at(i);
    testing::node::NodeOptions o;
    o.id = c.id;
    o.target = Sprintf("127.0.0.1:%d", grpcC);
    // Two CAs are in play: the agent checks zerrac against the development CA, while its own
    // certificate comes from the test's node CA. The name checked is localhost, although the
    // connection goes to 127.0.0.1.
    o.tls = {.server_ca_pem = ReadFile(state + "/cert/dev-ca.crt"),
             .server_name = "localhost",
             .cert_pem = c.cert,
             .key_pem = c.key};
    o.registration.set_version(std::string(ProgramVersion));
    o.registration.set_node_name(c.id);
    // Only the address of the timer is passed on, so the caller's timer must outlive the agent;
    // the tests declare it first.
    o.timer = &timer;
    return std::make_unique<testing::node::Node>(std::move(o));
  }
  size_t size() const { return certs_.size(); }

 private:
  // Must stay above `ca_`, which is signed with this key while the members are initialised in
  // order.
  const testing::testcerts::Key caKey_ = testing::testcerts::NewKey("EC");
  const testing::testcerts::Cert ca_ = testing::testcerts::SelfSigned(caKey_, "test node CA");
  std::vector<Cert> certs_;
};

// Registered node streams, a kept-alive REST connection and an open management
// channel: the process still ends right after the plug-ins' stop.
TEST_F(DaemonTest, EndsAfterFinishWithOpenConnections) {
  const TestNodes nodes({"1b4e28ba-2fa1-4d22-883f-0016d3cca427", "6fa459ea-ee8a-4ca4-894e-db77e160355e"});
  RunOptions options;
  options.tweak = [&](const std::string& state) { nodes.Enrol(state, mongo_->port()); };
  Launch(options);
  pb::ControllerInfo info;
  ASSERT_TRUE(GetInfo(info).ok()) << Output();
  // The node-facing server starts on a task of its own: a node that comes first is refused.
  ASSERT_TRUE(AwaitLog("controller gRPC server starting to listen on")) << Output();

  testing::node::Timer timer;
  std::vector<std::unique_ptr<testing::node::Node>> agents;
  for (size_t i = 0; i < nodes.size(); ++i) {
    agents.push_back(nodes.Agent(i, state_, grpcC_, timer));
    agents.back()->Connect();
  }
  // A CHECK command reaches an agent over its stream, so this shows the node is connected and
  // being served before the signal goes out.
  for (auto& agent : agents) ASSERT_TRUE(agent->WaitForCommand("CHECK", 1, 60s)) << Output();

  httplib::Client http("127.0.0.1", restful_);
  http.set_read_timeout(kRestAnswer);
  // Keeps the TCP connection open after the answer, so that it is still there when the daemon has
  // to end.
  http.set_keep_alive(true);
  ASSERT_TRUE(RestGet(http, "/api/v1/info"));
  auto channel = Channel();
  // A gRPC channel connects lazily; waiting makes sure it really is open before the signal.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));

  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Exit(), 0) << Output();
  EXPECT_THAT(RuntimeLog(), HasSubstr("Received signal terminated, cleaning up and exiting..."));
}

// Unauthenticated clients hold more connections than zerrac may open files, on
// one listener at a time, while one more connection reaches each gRPC port. Once
// they are gone every listener serves again: management calls over gRPC and REST,
// and a node's registration with its CHECKs.
TEST_F(DaemonTest, ConnectionFloodsUnderALowFileLimitLeaveEveryListenerServing) {
  constexpr int kFileLimit = 200;
  // More connections than the daemon may have open files, 300 against 200, so the flood cannot be
  // taken in full.
  constexpr int kFlood = 300;
  const TestNodes nodes({"1b4e28ba-2fa1-4d22-883f-0016d3cca427"});
  for (const char* target : {"restful", "grpc_c", "grpc_m"}) {
    SCOPED_TRACE(std::string("flood on ") + target);
    RunOptions options;
    options.fileLimit = kFileLimit;
    options.tweak = [&](const std::string& state) { nodes.Enrol(state, mongo_->port()); };
    Launch(options);
    pb::ControllerInfo info;
    ASSERT_TRUE(GetInfo(info).ok()) << Output();
    ASSERT_TRUE(AwaitLog(Sprintf("descriptor budget: open-file limit %d = ", kFileLimit))) << Output();
    ASSERT_TRUE(AwaitLog("controller gRPC server starting to listen on")) << Output();
    httplib::Client http("127.0.0.1", restful_);
    http.set_read_timeout(kRestAnswer);
    // Shows that the REST listener is up before the flood; otherwise the connections might meet a
    // port that is not bound yet.
    ASSERT_TRUE(RestGet(http, "/api/v1/info"));

    const std::string name = target;
    const int port = name == "restful" ? restful_ : name == "grpc_c" ? grpcC_ : grpcM_;
    std::vector<int> held;
    // Connects that fail are not kept, so `held` may end up with fewer than 300 descriptors.
    for (int i = 0; i < kFlood; ++i)
      if (int fd = testing::ConnectTcp("127.0.0.1", port, 1000); fd >= 0) held.push_back(fd);
    std::this_thread::sleep_for(1s);  // the flooded listener takes what it can
    // The extra connections go to both gRPC ports even when one of them is the flooded one, so the
    // listeners beside it also have to cope with the shortage.
    for (int p : {grpcC_, grpcM_})
      if (int fd = testing::ConnectTcp("127.0.0.1", p, 1000); fd >= 0) held.push_back(fd);
    std::this_thread::sleep_for(10s);
    // From here on the shortage is over, and the checks below ask for recovery without a restart.
    for (int fd : held) ::close(fd);

    ASSERT_TRUE(GetInfo(info).ok()) << Output();
    testing::node::Timer timer;
    auto agent = nodes.Agent(0, state_, grpcC_, timer);
    agent->Connect();
    // Two CHECKs, not one: the stream has to keep working after the registration.
    EXPECT_TRUE(agent->WaitForCommand("CHECK", 2, 60s)) << Output();
    auto res = RestGet(http, "/api/v1/info");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // What the controller's own log says about it.
    if (name != "restful") {
      EXPECT_TRUE(AwaitLog(Sprintf("%s on 127.0.0.1:%d refused ", name, port))) << RuntimeLog();
    }
    // Whether accept itself runs out of descriptors depends on timing, so these lines are required
    // only when the output shows that it did.
    if (Output().find("Failed accept4") != std::string::npos) {
      EXPECT_THAT(RuntimeLog(), HasSubstr("listener on 127.0.0.1:"));
      EXPECT_THAT(RuntimeLog(), HasSubstr(" stopped accepting: failed accept: Too many open files"));
      EXPECT_THAT(RuntimeLog(), HasSubstr("rebuilt: it accepts connections again"));
    }
    // Ends the agent's connection before the signal, and before the timer it points to goes out of
    // scope.
    agent.reset();
    ASSERT_TRUE(proc_->Signal(SIGTERM));
    EXPECT_EQ(Exit(), 0) << Output();
    NextRun();
  }
}

// A full disk as a file-size limit: the call log reaches the limit, its lines are
// lost while it holds (no signal ends the daemon), calls are still answered, and
// lines come again once the limit is lifted.
TEST_F(DaemonTest, AFileSizeLimitFailsWritesWithoutEndingTheDaemon) {
  constexpr int kBlocks = 64;  // 32 KiB
  RunOptions options;
  options.fileSizeBlocks = kBlocks;
  // The call log starts a few lines short of the limit.
  options.tweak = [&](const std::string&) {
    std::filesystem::create_directories(tmp_.File("logs/controller"));
    // 64 blocks of 512 bytes are 32768. The filler is 32168 characters and a line break, which
    // leaves 599 bytes below the limit.
    std::ofstream(LogFile("api")) << std::string(kBlocks * 512 - 600, '#') << "\n";
  };
  Launch(options);
  pb::ControllerInfo info;
  // The logged text of a GetInfo call has at least 58 characters, so 20 calls need more than 1160
  // bytes and are sure to pass the 599 that are left.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(GetInfo(info).ok()) << i << "\n" << Output();
  // By default, writing beyond the limit raises SIGXFSZ, which would end the process.
  EXPECT_TRUE(proc_->running());
  const std::string full = ReadFile(LogFile("api"));
  EXPECT_LE(full.size(), static_cast<size_t>(kBlocks * 512));

  rlimit limit{};
  // With no new value prlimit only reads. The process id is zerrac's because the shell that set
  // the limit was replaced by exec.
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_FSIZE, nullptr, &limit), 0) << ErrnoText(errno);
  // Raising the soft limit up to the hard one needs no privileges, and the hard one was left alone
  // at launch.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << ErrnoText(errno);
  bool grew = false;
  for (int i = 0; i < 600 && !grew; ++i) {
    // Each round makes another call because the log grows only when there is something to log;
    // waiting alone would not show that writing works again.
    ASSERT_TRUE(GetInfo(info).ok()) << Output();
    grew = ReadFile(LogFile("api")).size() > full.size();
    if (!grew) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(grew);
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(Exit(), 0) << Output();
}

}  // namespace
}  // namespace zerra
