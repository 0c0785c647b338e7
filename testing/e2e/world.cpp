#include "testing/e2e/world.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/printf.h"
#include "base/text.h"
#include "testing/iam/recipe.h"
#include "testing/iam/totp.h"
#include "testing/mongo/recipe.h"

namespace zerra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seconds in one TOTP step: a step's number is the Unix time divided by this, so time 95 falls in
// step 3, which covers 90 to 119.
constexpr int64_t kTotpStep = 30;
// Bounds the programs that should finish by themselves: the state script and the runs built by Ctl
// and Cli.
constexpr auto kProgramLimit = std::chrono::minutes(2);
// A node stand-in runs for the whole scenario; the destructor ends it.
constexpr auto kAgentLimit = std::chrono::minutes(30);
constexpr size_t kTailLines = 25;
// The agents run the controller's own release: an older one is refused.
constexpr const char* kAgentVersion = "v26.10.5";

// Changes only the first match and fails when there is none, so a changed configuration template
// stops the set-up at once and does not leave zerrac with a wrong port or provider.
Err Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return Errorf("the configuration holds no %q", from);
  text.replace(at, from.size(), to);
  return Err();
}

// Walks back over line ends, one more than the lines wanted, because the first one found normally
// closes the last line. With "a\nb\nc\n" and lines = 1 it passes the newline at 5, stops at the
// one at 3 and returns "c\n". A text with fewer line ends comes back whole.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    const size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at + 1);
}

// The value of a "key: value" line of a YAML file the bootstrap script wrote.
std::string YamlValue(const std::string& text, const std::string& key) {
  for (const std::string& line : Lines(text)) {
    std::string_view l = TrimSpace(line);
    // Nesting is ignored: the line is trimmed first, so the first line with this key wins at
    // whatever depth it stands. A missing key and an empty value both give "".
    if (!l.starts_with(key + ":")) continue;
    std::string v(TrimSpace(l.substr(key.size() + 1)));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// The bootstrap settings: where nodes reach the controller, and the packages they install.
const char* const kRepo =
    "apt_repo:\n%s  uri: https://apt.zerra.invalid/debian\n%s  gpg_key_url: "
    "https://apt.zerra.invalid/key.gpg\n";

// YAML depends on these indents: with four spaces, install stands at column 4, apt_repo and
// package at 6, uri and gpg_key_url at 8. The caller must pass the indent of the service entry's
// own keys.
std::string InstallEntry(const std::string& indent, const std::string& package) {
  return indent + "install:\n" + indent + "  " + Sprintf(kRepo, indent + "  ", indent + "  ") + indent +
         "  package: " + package + "\n";
}

}  // namespace

// --- TotpCodes ---

void TotpCodes::SetSecret(const std::string& base32) {
  // The spent steps belong to the old secret; kept, they would hold back codes of the new one that
  // were never used.
  key_ = testing::iam_standin::totp::DecodeBase32(base32).value_or("");
  spent_.clear();
}

// Gives each step's code at most once per secret, oldest usable step first, and blocks when none
// is left. At time 95 the choices are steps 2, 3 and 4; at 110, past the middle of step 3, only 3
// and 4. With those two spent it sleeps until just after 120, where step 5 becomes available. A
// caller may therefore wait up to most of a step.
std::string TotpCodes::Next() {
  for (;;) {
    const int64_t now = std::time(nullptr), step = now / kTotpStep;
    // The step before is accepted only while the current one lasts: it is taken
    // only early in the step, so the code cannot age out before it arrives.
    std::vector<int64_t> steps = {step, step + 1};
    if (now % kTotpStep < kTotpStep / 2) steps.insert(steps.begin(), step - 1);
    for (int64_t s : steps) {
      // insert reports true only for a step not yet in the set, so this one call both tests the
      // step and marks it spent.
      if (spent_.insert(s).second) return testing::iam_standin::totp::Code(key_, s * kTotpStep);
    }
    // Both spent: the next step starts a new pair.
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t((step + 1) * kTotpStep) + 100ms);
  }
}

// --- NodeAgent ---

NodeAgent::NodeAgent(std::string name, std::unique_ptr<testing::ScriptSandbox> box)
    : name_(std::move(name)), box_(std::move(box)) {}

// The sandbox must already hold what the bootstrap script wrote: the controller address comes from
// its configuration, and the certificate and key paths point into it. Returns only once the agent
// has printed its ready line, so commands can follow straight away.
Err NodeAgent::Start(const std::string& program) {
  const std::string conf = box_->Read("zerra/servicenode/config/zerra.conf");
  const std::string address = YamlValue(conf, "address");
  if (address.empty()) return Errorf("node %s: no controller address in its configuration:\n%s", name_, conf);
  proc_ = std::make_unique<Program>(
      program, Program::Options{.args = {"--target", address, "--server-ca",
                                         box_->ZerraFile("servicenode/cert/controller-ca.crt"), "--cert",
                                         box_->ZerraFile("servicenode/cert/node.pem"), "--key",
                                         box_->ZerraFile("servicenode/cert/node.key"), "--version",
                                         kAgentVersion, "--service", "echo=v1.4.2-7", "--reply", "ok",
                                         // The day reopens streams itself, at the steps that count them.
                                         "--reconnect", "0"},
                                .input = Program::Input::kPipe,
                                .limit = kAgentLimit});
  if (!proc_->started()) return Errorf("node %s: cannot start %s", name_, program);
  if (!proc_->AwaitOut("ready ")) return Errorf("node %s: no ready line:\n%s", name_, Output());
  return Err();
}

// False when Start has not created the process yet, which lets Stats fail cleanly in that case.
bool NodeAgent::Send(const std::string& command) {
  return proc_ && proc_->Type(command + "\n");
}

Result<std::map<std::string, uint64_t>> NodeAgent::Stats() {
  // The awaited number of stats lines grows by one with each request sent, so the second request
  // waits for a second line and is not satisfied by the first answer. If Send fails, the count
  // stays as it was.
  if (!Send("stats") || !proc_->AwaitOut("\nstats ", ++stats_))
    return Fail(Errorf("node %s: no stats line", name_));
  const std::string& out = proc_->SoFar().out;
  // The last match is the newest answer; 7 is the length of "\nstats ", so at points to the first
  // counter.
  const size_t at = out.rfind("\nstats ") + 7;
  std::map<std::string, uint64_t> counters;
  std::istringstream line(out.substr(at, out.find('\n', at) - at));
  for (std::string word; line >> word;) {
    const size_t eq = word.find('=');
    // A line such as "open=2 sent=5" becomes two entries; words without an equals sign are
    // skipped. stoull throws on a value that does not start with a number.
    if (eq != std::string::npos) counters[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
  }
  return counters;
}

// Polls until done accepts the counters or the limit passes. Both cases return the last counters
// read, so the caller must check them itself to tell success from a timeout. A failed Stats is
// retried, and the map is empty if none ever succeeded. The limit is looked at only between polls,
// so a slow answer can stretch the wait.
std::map<std::string, uint64_t> NodeAgent::AwaitStats(
    const std::function<bool(std::map<std::string, uint64_t>&)>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::map<std::string, uint64_t> last;
  for (;;) {
    auto s = Stats();
    if (s) last = *s;
    if ((s && done(last)) || std::chrono::steady_clock::now() >= until) return last;
    std::this_thread::sleep_for(100ms);
  }
}

std::string NodeAgent::Output() const {
  if (!proc_) return "";
  return proc_->SoFar().out + proc_->SoFar().err;
}

// --- World ---

World::World(WorldOptions options) : options_(options) {
  state_ = root_.File("state");
  home_ = root_.File("home");
  logs_ = root_.File("logs");
  plugins_ = root_.File("plugins");
}

World::~World() {
  nodes_.clear();  // the agents first, then zerrac, then its servers
  zerrac_.reset();
  iam_.reset();
  mongo_.reset();
  influx_.reset();
  redis_.reset();
}

std::string World::AdminPassword() const {
  return testing::ReadFile(state_ + "/secrets/admin-password");
}

// Writing the same name again replaces the content. The inner block closes the stream first, so
// the text is on file before the path is handed out; the mode then leaves access to the owner
// alone.
std::string World::SecretFile(const std::string& name, const std::string& content) const {
  const std::string path = root_.File("secrets/" + name);
  fs::create_directories(root_.File("secrets"));
  {
    std::ofstream f(path, std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), 0600);
  return path;
}

Err World::PrepareState() {
  for (const std::string& d : {home_, logs_, plugins_, root_.File("tmp"), root_.File("run")})
    fs::create_directories(d);
  ::chmod(home_.c_str(), 0700);
  // Here the plugin folder moves into the state folder, and the script is told of the echo plugin
  // through ECHO_PLUGIN instead. This has to happen before ZerracSpec or Cli passes plugins_ on.
  if (options_.as_run_sh)
    plugins_ = state_ + "/plugins";
  else
    fs::copy_file(ECHO_PLUGIN, plugins_ + "/echo.so");
  grpcC_ = testing::FreePort();
  // A free port may be offered twice as long as nobody listens on it, so each draw is repeated
  // until it differs from the earlier ones.
  do grpcM_ = testing::FreePort();
  while (grpcM_ == grpcC_);
  do restful_ = testing::FreePort();
  while (restful_ == grpcC_ || restful_ == grpcM_);

  // The stand-ins take their own free ports; the configuration follows them below.
  auto made = testing::RunProgram("/bin/bash", {.args = {DEV_STATE_SCRIPT, state_},
                                                .env = {{"GRPC_C_PORT", std::to_string(grpcC_)},
                                                        {"GRPC_M_PORT", std::to_string(grpcM_)},
                                                        {"RESTFUL_PORT", std::to_string(restful_)},
                                                        {"MONGO_PORT", "1"},
                                                        {"IAM_PORT", "1"},
                                                        {"ECHO_PLUGIN", options_.as_run_sh ? ECHO_PLUGIN : ""}},
                                                .limit = kProgramLimit});
  if (made.status != 0) return Errorf("dev-state.sh ended with %d:\n%s%s", made.status, made.out, made.err);

  auto mongo = testing::StartServer(
      testing::MongoStandinSpec({.user = "zerra",
                                 .password = testing::ReadFile(state_ + "/secrets/mongo-password"),
                                 .keep_data = true}));
  if (!mongo) return mongo.error();
  mongo_ = std::move(*mongo);
  const std::string seed = options_.as_run_sh ? state_ + "/iam-seed.yaml" : testing::IamStandinSampleSeed();
  auto iam = testing::StartServer(testing::IamStandinSpec({.seed_file = seed,
                                                           .tls_cert_file = state_ + "/cert/iam-server.pem",
                                                           .tls_key_file = state_ + "/cert/iam-server.key",
                                                           .client_ca_file = state_ + "/cert/dev-ca.crt"}));
  if (!iam) return iam.error();
  iam_ = std::move(*iam);

  const std::string confPath = state_ + "/config/zerra.conf";
  std::string conf = testing::ReadFile(confPath);
  // Port 1, handed to the script above, serves as the marker to search for. The closing quote here
  // and the line end in the next pattern keep a longer number that begins with 1 from matching.
  if (Err e = Replace(conf, "url: \"127.0.0.1:1\"", Sprintf("url: \"127.0.0.1:%d\"", mongo_->port())))
    return e;
  if (Err e = Replace(conf, "  port: 1\n", Sprintf("  port: %d\n", iam_->port()))) return e;
  conf += options_.extra_conf;
  // The state folder is then used as the script made it, apart from the two ports and extra_conf;
  // the administrator name and service entry below are not applied.
  if (options_.as_run_sh) {
    std::ofstream(confPath, std::ios::trunc) << conf;
    return Err();
  }
  // The day's own: its administrator name and the echo service with a package source
  // of its own. Enrolment runs on the node-facing address the state folder has.
  if (Err e = Replace(conf, "  name: zerra-supervisor\n", "  name: admin\n")) return e;
  conf += "service:\n  - name: echo\n" + InstallEntry("    ", "zerra-echo");
  if (options_.debian) {
    auto influx = testing::StartServer(testing::InfluxdSpec());
    if (!influx) return influx.error();
    influx_ = std::move(*influx);
    auto redis = testing::StartServer(testing::RedisSpec());
    if (!redis) return redis.error();
    redis_ = std::move(*redis);
    // The pattern includes the state folder's path, so it matches only the time series entry
    // written for this very folder.
    if (Err e = Replace(conf, "    provider: tsfiledb\n    url: \"" + state_ + "/tsdb\"\n",
                        Sprintf("    provider: influxdbv1\n    url: \"127.0.0.1:%d\"\n", influx_->port())))
      return e;
    conf += Sprintf("redis:\n  url: \"127.0.0.1:%d\"\n", redis_->port());
  }
  // The temporary stream closes at the end of the statement, so the file is complete before Start
  // launches zerrac.
  std::ofstream(confPath, std::ios::trunc) << conf;
  return Err();
}

// The ready check captures this and reads the port members, so the World must stay in place for as
// long as the server process may call it. prepare copies the state path instead.
testing::ServerSpec World::ZerracSpec() const {
  testing::ServerSpec spec;
  spec.name = "zerrac";
  spec.program = ZERRAC;
  // zerrac reads ./config/zerra.conf: its folder links to the state folder's.
  spec.prepare = [state = state_](const testing::ServerEnv& env) {
    std::error_code ec;
    // An existing link is kept, so the step can run again in the same folder. The error code
    // overload keeps a failed link from throwing here.
    if (!fs::exists(env.dir + "/config"))
      fs::create_directory_symlink(state + "/config", env.dir + "/config", ec);
  };
  spec.args = [](const testing::ServerEnv&) { return std::vector<std::string>{}; };
  spec.ready = [this](const testing::ServerEnv&) {
    // All three ports must accept a connection, so a scenario does not begin while one of the
    // interfaces is still closed.
    return testing::CanConnect("127.0.0.1", grpcM_) && testing::CanConnect("127.0.0.1", restful_) &&
           testing::CanConnect("127.0.0.1", grpcC_);
  };
  spec.env = {"ZERRA_LOG_DIR=" + logs_, "ZERRA_PLUGIN_DIR=" + plugins_, "ZERRA_WEB_ROOT=" + state_ + "/www"};
  spec.start_timeout = std::chrono::seconds(60);
  return spec;
}

Err World::Start() {
  if (Err e = PrepareState()) return e;
  auto zerrac = testing::StartServer(ZerracSpec());
  if (!zerrac) return zerrac.error();
  zerrac_ = std::move(*zerrac);
  return Err();
}

void World::KillZerrac() {
  zerrac_->Kill();
}

Err World::RestartZerrac() {
  return zerrac_->Restart();
}

// Only builds the options, so a test can also start the program itself and type to it; RunCtl is
// the variant that waits for the end. The unset variables would otherwise let the caller's own
// environment choose another endpoint or token file.
Program::Options World::Ctl(std::vector<std::string> args, Program::Input input) const {
  return {.args = std::move(args),
          .env = {{"HOME", home_},
                  {"TMPDIR", root_.File("tmp")},
                  {"ZERRACTL_CONFIG_FILE", state_ + "/config/zerra.conf"},
                  {"ZERRA_LOG_DIR", logs_ + "/zerractl"},
                  // The saved endpoint in the test's folder, never the machine's; the
                  // tokens at their default path below HOME.
                  {"ZERRACTL_ENDPOINT_FILE", EndpointFile()},
                  {"LANG", "C"}},
          .unset = {"ZERRACTL_ENDPOINT", "ZERRACTL_TOKEN_FILE", "XDG_CONFIG_HOME"},
          .dir = home_,
          .input = input,
          .limit = kProgramLimit};
}

Program::Options World::Cli(std::vector<std::string> args, Program::Input input) const {
  // zerracli reads the controller's own configuration from ./config.
  return {.args = std::move(args),
          .env = {{"HOME", home_},
                  {"TMPDIR", root_.File("tmp")},
                  {"ZERRACLI_TOKEN_FILE", home_ + "/zerracli.token"},
                  {"ZERRA_PLUGIN_DIR", plugins_},
                  {"ZERRA_LOG_DIR", logs_ + "/zerracli"},
                  {"LANG", "C"}},
          .dir = state_,
          .input = input,
          .limit = kProgramLimit};
}

Program::Result World::RunCtl(std::vector<std::string> args) const {
  return testing::RunProgram(ZERRACTL, Ctl(std::move(args)));
}

Program::Result World::RunCli(std::vector<std::string> args) const {
  return testing::RunProgram(ZERRACLI, Cli(std::move(args)));
}

httplib::Client World::Http() const {
  httplib::Client c("127.0.0.1", restful_);
  c.set_read_timeout(60, 0);
  c.set_connection_timeout(10, 0);
  return c;
}

// Only "GET" is special: another method name is sent as a POST, and a GET drops the body. The path
// needs its leading slash, since "/nodes" becomes "/api/v1/nodes". Transport errors, a status
// other than 200 and a body that is not JSON all come back as errors naming the request.
Result<Json> World::Rest(const std::string& method, const std::string& path, const Json& body,
                         const std::string& token) const {
  httplib::Client c = Http();
  httplib::Headers headers;
  // An empty token means no header at all, for calls made without a login.
  if (!token.empty()) headers.emplace("X-Auth-Token", token);
  const std::string full = "/api/v1" + path;
  httplib::Result res = method == "GET" ? c.Get(full.c_str(), headers)
                                        : c.Post(full.c_str(), headers, body.dump(), "application/json");
  if (!res) return Fail(Errorf("%s %s: %s", method, full, httplib::to_string(res.error())));
  if (res->status != 200) return Fail(Errorf("%s %s: status %d: %s", method, full, res->status, res->body));
  try {
    return Json::parse(res->body);
  } catch (const std::exception& e) {
    return Fail(Errorf("%s %s: %s: %s", method, full, e.what(), res->body));
  }
}

// The node is stored before it starts, so one that fails to start still shows its output in
// Diagnostics. The returned pointer is owned by World; it stays valid while further nodes are
// added, because the vector holds pointers and not the agents themselves.
Result<NodeAgent*> World::Enroll(const std::string& name, const std::string& script) {
  auto box = std::make_unique<testing::ScriptSandbox>();
  auto [rc, out] = box->Run(script);
  if (rc != 0) return Fail(Errorf("node %s: the bootstrap script ended with %d:\n%s", name, rc, out));
  nodes_.push_back(std::make_unique<NodeAgent>(name, std::move(box)));
  if (Err e = nodes_.back()->Start(NODE_STANDIN)) return Fail(e);
  return nodes_.back().get();
}

// Names are not checked for duplicates: the node enrolled first is returned, and null when there
// is none.
NodeAgent* World::Node(const std::string& name) {
  for (auto& n : nodes_)
    if (n->name() == name) return n.get();
  return nullptr;
}

std::string World::RuntimeLog() const {
  return testing::ReadFile(logs_ + "/controller/zerra_runtime.log");
}

std::string World::Diagnostics() const {
  std::string out;
  auto section = [&](const std::string& name, const std::string& text) {
    out += "----- " + name + " (last lines) -----\n" + Tail(text, kTailLines) + "\n";
  };
  // Pointers to the owners, since a unique_ptr cannot be copied into the table. Servers that were
  // not started are null and skipped, as influxd and redis are without the debian option.
  const std::pair<const char*, const std::unique_ptr<testing::ServerProcess>*> servers[] = {
      {"zerra-mongo-standin", &mongo_},
      {"zerra-iam-standin", &iam_},
      {"influxd", &influx_},
      {"redis-server", &redis_},
      {"zerrac", &zerrac_}};
  for (const auto& [name, p] : servers)
    if (*p) section(name, (*p)->Output());
  for (const auto& n : nodes_) section("node " + n->name(), n->Output());
  section("zerrac runtime log", RuntimeLog());
  return out;
}

// Must be taken while the World is alive, as the process numbers and folders are read from the
// objects it owns.
Footprint World::Traces() const {
  Footprint f;
  f.dirs.push_back(root_.path());
  for (const auto* p : {&mongo_, &iam_, &influx_, &redis_, &zerrac_}) {
    if (!*p) continue;
    f.pids.push_back((*p)->pid());
    f.dirs.push_back((*p)->dir());
  }
  for (const auto& n : nodes_) {
    f.pids.push_back(n->pid());
    f.dirs.push_back(n->box().Root());
  }
  return f;
}

// Splits at the first ": " only, so "url: a: b" gives the value "a: b". Lines without it are
// skipped, indentation stays part of the key, and emplace keeps the first value of a repeated key.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : Lines(text)) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) out.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return out;
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's end; start then moves past the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace zerra::e2e
