// One user's day with the real programs: zerrac on the development defaults (and
// again with influxd and redis-server), driven only through zerractl, zerracli
// and REST, with node stand-ins enrolled by their bootstrap scripts and a kill -9
// of zerrac in the middle. Each step checks standard output, standard error and
// the exit status; a failed step prints the programs' last lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/printf.h"
#include "base/text.h"
#include "testing/e2e/world.h"

namespace zerra::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = 60s;  // the longest wait for a state the system reaches by itself
// KillDuringCreates makes nodes b00 to b29 and kills zerrac at a third of the way, 30 / 3 = 10, so
// b10 is in flight. At least 29 of the 30 commands must then succeed.
constexpr int kLoopNodes = 30;

std::string Show(const Program::Result& r) {
  return Sprintf("status %d%s\n--- stdout:\n%s\n--- stderr:\n%s", r.status, r.timed_out ? " (timed out)" : "",
                 r.out, r.err);
}

// Macros rather than functions, so that a failure is reported at the caller's line.
#define EXPECT_RAN(r) EXPECT_EQ((r).status, 0) << Show(r)
// Returns from the calling function on failure, so it fits only functions that return void.
// Helpers with a result use EXPECT_RAN and leave it to Step to stop the day.
#define ASSERT_RAN(r) ASSERT_EQ((r).status, 0) << Show(r)

// Names and IDs of the networks that `zerracli network available` lists.
std::map<std::string, std::string> NetworkIDs(const std::string& text) {
  // The name is the run of characters before the bracketed ID that holds neither a space nor a
  // tree-drawing character: "│   └── A1 (<36-character ID>)" yields "A1". Of a name with a space
  // only the last word would be kept, so the networks here have names without one.
  static const std::regex line(R"(([^ ─│├└]+) \(([0-9a-f-]{36})\)$)");
  std::map<std::string, std::string> out;
  for (const std::string& l : Lines(text)) {
    // When two listed networks share a name the later ID wins, so the test networks need distinct
    // names.
    std::smatch m;
    if (std::regex_search(l, m, line)) out[m[1]] = m[2];
  }
  return out;
}

// The lines of a root network's tree as `network available` prints it, without the IDs.
std::vector<std::string> Tree(const std::string& text, const std::string& root) {
  // Returns an empty list when the root is not found, which then fails the comparison with the
  // expected tree.
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : Lines(text)) {
    const std::string bare = std::regex_replace(l, std::regex(R"( \([0-9a-f-]{36}\)$)"), "");
    // Collecting starts at the line that is exactly the root's name; child lines cannot match it,
    // as they begin with branches. It ends at an empty line or at one without a branch, which is
    // the next root or other text.
    if (bare == root)
      in = true;
    else if (in && (bare.empty() || (bare.find("── ") == std::string::npos && bare.find("│") != 0)))
      break;
    if (in) out.push_back(bare);
  }
  return out;
}

// A YAML document as JSON, for comparing data rather than text.
Json YamlToJson(const YAML::Node& n) {
  if (n.IsMap()) {
    Json j = Json::object();
    for (const auto& kv : n) j[kv.first.as<std::string>()] = YamlToJson(kv.second);
    return j;
  }
  if (n.IsSequence()) {
    Json j = Json::array();
    for (const auto& v : n) j.push_back(YamlToJson(v));
    return j;
  }
  // Scalars stay text, so the bandwidth 1000 becomes "1000" on both sides of a comparison, whether
  // or not an export puts quotes around it.
  if (n.IsScalar()) return n.as<std::string>();
  return nullptr;
}

Json ParseYaml(const std::string& text) {
  try {
    return YamlToJson(YAML::Load(text));
  } catch (const std::exception& e) {
    // Records the failure and goes on with null, since a function that returns a value cannot use
    // ASSERT. Comparing two nulls afterwards may succeed, but the step has failed already.
    ADD_FAILURE() << e.what() << "\n" << text;
    return nullptr;
  }
}

Json ParseJson(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    // The null returned here makes a later value() call on it throw; Step catches that and the day
    // stops with both messages.
    ADD_FAILURE() << e.what() << "\n" << text;
    return nullptr;
  }
}

// Every key of `want` holds the same data in `got` (which may hold more).
bool Within(const Json& want, const Json& got) {
  if (want.is_object()) {
    if (!got.is_object()) return false;
    for (const auto& [k, v] : want.items())
      if (!got.contains(k) || !Within(v, got[k])) return false;
    return true;
  }
  if (want.is_array()) {
    // Lists must agree in length and order, unlike objects: [s1] is not within [s1, s2], while an
    // extra key in a node's map is accepted.
    if (!got.is_array() || got.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (!Within(want[i], got[i])) return false;
    return true;
  }
  return want == got;
}

// Imported through REST and then compared with the export by Within, so the order of its lists
// counts and keys that the export adds do not. Its one link lies under S, and so stays out of the
// statistics taken for network A.
const char* const kTopology = R"(networks:
  - name: S
    networks:
      - name: S-East
        nodes: [s1]
      - name: S-West
        nodes: [s2]
nodes:
  s1:
    type: router
    interfaces: {eth0: {ip: 10.1.0.1}}
  s2:
    type: server
    interfaces: {eth0: {ip: 10.1.0.2}}
links:
  - from: {node: s1, interface: eth0}
    to: {node: s2, interface: eth0}
    bandwidth: 1000
    desc: uplink
)";

// Owns the running programs and the knowledge that steps hand on: a step stores IDs, tokens and
// outputs in the members, and later steps look them up by name. The steps therefore depend on
// their order and cannot run alone.
class UserDay {
 public:
  UserDay(::testing::Test& test, WorldOptions options) : test_(test), w_(options) {}

  // The day; what ran, to check that nothing of it is left once the day is over.
  Footprint Run();

 private:
  // Runs one step unless an earlier one failed; false once the day cannot go on.
  bool Step(const std::string& name, const std::function<void()>& body);

  // Steps.
  void ControllerInfo();
  void FirstLogin();
  void BindTotpAndEnableMfa();
  void MfaLogin();
  void FirstZerracliCommand();
  void RestLogin();
  void NetworkTree();
  void TopologyImport();
  void TopologyExport();
  void ZerracliInventory();
  void SavedEndpoint();
  void CreateNodes();
  void MintAndFetchScripts();
  void EnrollNodes();
  void SpentTokenRefused();
  void ServiceOnNodes();
  void GroupAndConfigOps();
  void Statistics();
  void KillDuringCreates();
  void AfterRestart();
  void Unbind();
  void TokenAdministration();
  void RefusedRevoke();
  void Logout();

  // Helpers.
  Program::Result Login(bool mfa);
  std::string Available();
  Json Envelope(const std::string& method, const std::string& path, const Json& body);
  Json RpcCall(const std::string& method, const Json& body);
  Program::Result FetchScript(const std::string& token);
  std::map<std::string, std::string> Status(const std::string& node);
  bool AwaitStatus(const std::string& node, const std::string& enrollment, const std::string& state);
  std::vector<Json> Responses(const Program::Result& r);
  std::string GroupID();

  ::testing::Test& test_;
  World w_;
  // Gets its secret in BindTotpAndEnableMfa and then serves the logins of zerractl, zerracli and
  // REST, so the binding has to come before them.
  TotpCodes totp_;
  // Set by RestLogin and sent by Envelope. It is used again after the kill, which also shows that
  // the restarted controller still accepts it.
  std::string restToken_;
  // Filled by Available and not pruned: after T is renamed, its ID is still found under "T".
  // Looking up an unknown name inserts an empty ID, hence the checks for empty before an ID is
  // used.
  std::map<std::string, std::string> net_;                             // network name -> ID
  std::map<std::string, std::string> node_;                            // node name -> ID
  // The tokens stay here after use: that of n1 is tried again once spent, and that of n4 is kept
  // unspent until after the restart.
  std::map<std::string, std::pair<std::string, std::string>> tokens_;  // node name -> (token, token ID)
  std::vector<std::pair<std::string, Clock::duration>> times_;
  std::string importedExport_;
  Json statsBefore_;
};

bool UserDay::Step(const std::string& name, const std::function<void()>& body) {
  // HasFailure counts EXPECT failures too, so a step runs to its end after one, but the next step
  // does not start.
  if (test_.HasFailure()) return false;
  const auto start = Clock::now();
  {
    // The trace lives in this inner block, so it labels the failures of the step's body and not
    // those reported below.
    SCOPED_TRACE("step: " + name);
    // Without the catch, an exception would leave Run and skip the time report and the traces that
    // the check for leftovers needs.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
  }
  times_.emplace_back(name, Clock::now() - start);
  if (test_.HasFailure()) {
    // The programs' last lines are fetched here because the World still exists; it goes away with
    // the UserDay.
    ADD_FAILURE() << "the day stops at step \"" << name << "\"\n" << w_.Diagnostics();
    return false;
  }
  return true;
}

Footprint UserDay::Run() {
  const auto start = Clock::now();
  // A set Err means failure. The traces are returned even then, so that what a partial start left
  // behind is still checked.
  if (Err started = w_.Start()) {
    ADD_FAILURE() << started.Message() << "\n" << w_.Diagnostics();
    return w_.Traces();
  }
  times_.emplace_back("start", Clock::now() - start);
  // The order is part of the test. The MFA logins need the bound secret, the nodes need network A,
  // the statistics count what the steps before them made, AfterRestart compares with values saved
  // before the kill, and Unbind comes after the reconnects that need n2 bound.
  const std::vector<std::pair<const char*, void (UserDay::*)()>> steps = {
      {"zerractl info", &UserDay::ControllerInfo},
      {"zerractl auth login", &UserDay::FirstLogin},
      {"bind TOTP, enable MFA, log out", &UserDay::BindTotpAndEnableMfa},
      {"zerractl auth login with MFA", &UserDay::MfaLogin},
      {"first zerracli command", &UserDay::FirstZerracliCommand},
      {"REST login", &UserDay::RestLogin},
      {"network tree", &UserDay::NetworkTree},
      {"topology import", &UserDay::TopologyImport},
      {"topology export", &UserDay::TopologyExport},
      {"zerracli networks, nodes and links", &UserDay::ZerracliInventory},
      {"zerractl --endpoint and the saved endpoint", &UserDay::SavedEndpoint},
      {"create nodes", &UserDay::CreateNodes},
      {"mint tokens, fetch scripts", &UserDay::MintAndFetchScripts},
      {"enroll nodes", &UserDay::EnrollNodes},
      {"spent token refused", &UserDay::SpentTokenRefused},
      {"service on nodes", &UserDay::ServiceOnNodes},
      {"node group and configuration operations", &UserDay::GroupAndConfigOps},
      {"statistics", &UserDay::Statistics},
      {"kill -9 during node creation", &UserDay::KillDuringCreates},
      {"after the restart", &UserDay::AfterRestart},
      {"unbind", &UserDay::Unbind},
      {"token administration", &UserDay::TokenAdministration},
      {"refused revoke", &UserDay::RefusedRevoke},
      {"logout", &UserDay::Logout},
  };
  // The init-capture gives the lambda its own copy of the member pointer, as not all compilers let
  // a lambda capture a structured binding directly. The first failed step ends the loop, and the
  // time report below is still printed.
  for (const auto& [name, step] : steps)
    if (!Step(name, [&, step = step] { (this->*step)(); })) break;

  std::string report = "step times:\n";
  for (const auto& [name, d] : times_)
    report += Sprintf("  %-42s %6.1fs\n", name, std::chrono::duration<double>(d).count());
  report += Sprintf("  %-42s %6.1fs\n", "total", std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("%s", report.c_str());
  return w_.Traces();
}

// --- helpers ---

std::map<std::string, uint64_t> Counters(NodeAgent& agent) {
  // On an error the map is empty, and a counter looked up in it with [] reads 0; the failure
  // recorded here keeps that from passing unnoticed.
  auto s = agent.Stats();
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return {};
  }
  return *s;
}

Program::Result UserDay::Login(bool mfa) {
  Program p(ZERRACTL, w_.Ctl({"auth", "login", "-u", "admin"}, Program::Input::kTerminal));
  EXPECT_TRUE(p.AwaitErr("Password: ")) << p.SoFar().err;
  // Typing waits for the echo to be off as well as for the prompt. A password typed between the
  // two could appear on the terminal and fail the check in FirstLogin.
  EXPECT_TRUE(p.AwaitEcho(false));
  p.Type(w_.AdminPassword() + "\n");
  if (mfa) {
    // This prompt comes on standard output, while the password prompt comes on standard error.
    EXPECT_TRUE(p.AwaitOut("Enter your MFA code: ")) << p.SoFar().out << p.SoFar().err;
    p.Type(totp_.Next() + "\n");
  }
  return p.Wait();
}

std::string UserDay::Available() {
  auto r = w_.RunCli({"network", "available"});
  EXPECT_RAN(r);
  EXPECT_EQ(r.err, "");
  // A side effect that callers rely on: new networks get their IDs into net_ here, so this runs
  // after a create and before the ID is needed as a parent.
  for (const auto& [name, id] : NetworkIDs(r.out)) net_[name] = id;
  return r.out;
}

Json UserDay::Envelope(const std::string& method, const std::string& path, const Json& body) {
  auto got = w_.Rest(method, path, body, restToken_);
  if (!got) {
    ADD_FAILURE() << got.error().Message();
    return Json::object();
  }
  // The default "?" makes a reply without errCode fail too; just an errCode that is present and
  // empty counts as success. The payload lies under "resp", which callers check themselves.
  EXPECT_EQ(got->value("errCode", "?"), "") << got->dump();
  return *got;
}

Json UserDay::RpcCall(const std::string& method, const Json& body) {
  // The request goes through a file named after the method, since the command reads its JSON from
  // there.
  const std::string file = w_.SecretFile(method + ".json", body.dump());
  auto r = w_.RunCtl({"rpc", "call", method, "--json-file", file});
  EXPECT_RAN(r);
  EXPECT_EQ(r.err, "");
  return ParseJson(r.out);
}

Program::Result UserDay::FetchScript(const std::string& token) {
  // Checks nothing, because callers use it both for tokens that must work and for spent ones that
  // must be refused.
  return w_.RunCtl({"enroll", "fetch-script", "--token", token});
}

std::map<std::string, std::string> UserDay::Status(const std::string& node) {
  auto r = w_.RunCtl({"enroll", "status", "--node-id", node_[node]});
  EXPECT_RAN(r);
  EXPECT_EQ(r.err, "");
  return Fields(r.out);
}

bool UserDay::AwaitStatus(const std::string& node, const std::string& enrollment, const std::string& state) {
  // Polls by running zerractl about every 200 ms for up to kSettle. Both states have to match in
  // the same answer, and the last answer seen goes into the failure message.
  const auto until = Clock::now() + kSettle;
  std::map<std::string, std::string> f;
  while (Clock::now() < until) {
    f = Status(node);
    if (f["enrollment_state"] == enrollment && f["node_state"] == state) return true;
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << node << ": enrollment_state " << f["enrollment_state"] << ", node_state "
                << f["node_state"] << "; want " << enrollment << ", " << state;
  return false;
}

std::vector<Json> UserDay::Responses(const Program::Result& r) {
  EXPECT_RAN(r);
  EXPECT_EQ(r.err, "");
  Json j = ParseJson(r.out);
  std::vector<Json> out;
  // Without "responses" the list is empty, so callers compare its size or its node IDs before they
  // trust it.
  if (j.is_object() && j.contains("responses"))
    for (const auto& x : j["responses"]) out.push_back(x);
  return out;
}

std::string UserDay::GroupID() {
  Json ids = RpcCall("ListNodeGroups", {{"network_id", net_["R"]}, {"service", "echo"}});
  // R must have exactly one group for echo, the one that GroupAndConfigOps makes. AfterRestart
  // calls this again to find the same group in the restarted controller.
  if (!ids.is_object() || !ids.contains("node_group_ids") || ids["node_group_ids"].size() != 1) {
    ADD_FAILURE() << "node groups: " << ids.dump();
    return "";
  }
  return ids["node_group_ids"][0];
}

// --- steps ---

void UserDay::ControllerInfo() {
  // Runs before any login, so it also shows that info needs no token.
  auto r = w_.RunCtl({"info"});
  ASSERT_RAN(r);
  EXPECT_EQ(r.err, "");
  Json info = ParseJson(r.out);
  // The version is written out here, so a release that changes it has to change this line too.
  EXPECT_EQ(info.value("zerrac_version", ""), "v26.10.5") << r.out;
  EXPECT_EQ(info.value("port", 0), w_.grpcC()) << r.out;
}

void UserDay::FirstLogin() {
  auto r = Login(false);
  EXPECT_RAN(r);
  EXPECT_EQ(r.out, Sprintf("Logged in to %s\n", w_.Endpoint()));
  // The prompt is expected on standard error, which keeps standard output free for the result. The
  // newline after it stands for the one the user typed unseen.
  EXPECT_EQ(r.err, "Password: \n");
  EXPECT_THAT(r.terminal, Not(HasSubstr(w_.AdminPassword()))) << "the password was echoed";
  const std::string file = w_.home() + "/.config/zerra/zerractl/tokens.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  // The mask leaves just the permission bits. The token file must be readable and writable by its
  // owner alone, so 0644 would fail, and its folder must be 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

void UserDay::BindTotpAndEnableMfa() {
  auto qr = w_.RunCtl({"rpc", "call", "AuthGenerateTotpQrCode"});
  ASSERT_RAN(qr);
  Json j = ParseJson(qr.out);
  ASSERT_TRUE(j.is_object() && j.contains("secret")) << qr.out;
  // The order matters: the secret must be set before the first code can be made, and the code
  // proves the binding before MFA is switched on.
  totp_.SetSecret(j["secret"]);
  EXPECT_EQ(RpcCall("AuthBindTotp", {{"code", totp_.Next()}}), Json::object());
  auto enable = w_.RunCtl({"rpc", "call", "AuthEnableUserMfa"});
  EXPECT_RAN(enable);
  EXPECT_EQ(ParseJson(enable.out), Json::object());
  // Ends the session that was opened without a second factor, so that MfaLogin starts from a real
  // login prompt.
  auto out = w_.RunCtl({"auth", "logout"});
  EXPECT_RAN(out);
  EXPECT_EQ(out.out, Sprintf("Logged out of %s\n", w_.Endpoint()));
}

void UserDay::MfaLogin() {
  auto r = Login(true);
  EXPECT_RAN(r);
  // The prompt ends without a newline and the code is not echoed to this stream, so the success
  // line follows on the same line.
  EXPECT_EQ(r.out, Sprintf("Enter your MFA code: Logged in to %s\n", w_.Endpoint()));
  auto who = w_.RunCtl({"auth", "whoami"});
  EXPECT_RAN(who);
  EXPECT_THAT(who.out, HasSubstr("admin"));
}

void UserDay::FirstZerracliCommand() {
  // Runs an ordinary command without logging in first: zerracli has to ask for the credentials
  // itself and then carry on with the command. Later RunCli calls pass no credentials and rest on
  // this login.
  Program p(ZERRACLI, w_.Cli({"network", "available"}, Program::Input::kTerminal));
  ASSERT_TRUE(p.AwaitOut("Please Enter Your username: ")) << p.SoFar().out << p.SoFar().err;
  p.Type("admin\n");
  ASSERT_TRUE(p.AwaitOut("Please Enter Your password: ")) << p.SoFar().out << p.SoFar().err;
  EXPECT_TRUE(p.AwaitEcho(false));
  p.Type(w_.AdminPassword() + "\n");
  // Each answer is typed after its own prompt has appeared, so a changed or missing prompt fails
  // here and not as a wrong password.
  ASSERT_TRUE(p.AwaitOut("This account requires MFA, please enter the code: "))
      << p.SoFar().out << p.SoFar().err;
  p.Type(totp_.Next() + "\n");
  auto r = p.Wait();
  EXPECT_RAN(r);
  EXPECT_THAT(r.out, HasSubstr("Root Networks Found:"));
  EXPECT_THAT(r.terminal, Not(HasSubstr(w_.AdminPassword())));
}

void UserDay::RestLogin() {
  const Json device = {{"name", "e2e-browser"},   {"category", 7},   {"type", 4},
                       {"os", "linux"},           {"language", 1},   {"model", "x86_64"},
                       {"serialNumber", "e2e-1"}, {"version", "1.0"}};
  // The flow goes init, verify, challenge, mfa/verify, with a flow token linking the calls.
  Json init = Envelope(
      "POST", "/auth/flow/init",
      {{"method", "CREDENTIAL_METHOD_USERNAME_PASSWORD"}, {"username", "admin"}, {"deviceInfo", device}});
  ASSERT_TRUE(init["resp"].is_object()) << init.dump();
  const std::string flow = init["resp"].value("flowToken", "");
  ASSERT_FALSE(flow.empty()) << init.dump();
  Json verify =
      Envelope("POST", "/auth/flow/verify", {{"flowToken", flow}, {"password", w_.AdminPassword()}});
  ASSERT_TRUE(verify["resp"].is_object()) << verify.dump();
  // Enums travel as numbers: 2 is FLOW_STATE_MFA_VERIFY.
  ASSERT_EQ(verify["resp"]["state"], 2) << verify.dump();
  // Verify may hand out a new flow token, and the rest must use that one; the token from init
  // serves when none is returned.
  const std::string mfaFlow = verify["resp"].value("flowToken", flow);
  Envelope("POST", "/auth/flow/challenge", {{"flowToken", mfaFlow}, {"mfaMethod", "MFA_METHOD_TOTP"}});
  Json done = Envelope("POST", "/auth/flow/mfa/verify", {{"flowToken", mfaFlow}, {"code", totp_.Next()}});
  ASSERT_TRUE(done["resp"].is_object() && done["resp"]["tokenSet"].is_object()) << done.dump();
  restToken_ = done["resp"]["tokenSet"].value("accessToken", "");
  ASSERT_FALSE(restToken_.empty()) << done.dump();
}

void UserDay::NetworkTree() {
  ASSERT_RAN(w_.RunCli({"network", "create", "--parentID", "", "--name", "R"}));
  Available();
  // An empty parent ID asks for a root. Without this check a lost ID would make A a second root,
  // and the tree comparison would fail far from the cause.
  ASSERT_FALSE(net_["R"].empty());
  ASSERT_RAN(w_.RunCli({"network", "create", "--parentID", net_["R"], "--name", "A"}));
  Available();
  ASSERT_RAN(w_.RunCli({"network", "create", "--parentID", net_["A"], "--name", "A1"}));
  ASSERT_RAN(w_.RunCli({"network", "create", "--parentID", net_["R"], "--name", "B"}));
  // A1 is made before B and still prints inside A's branch, so this checks the structure and not
  // the order of creation.
  EXPECT_THAT(Tree(Available(), "R"), ElementsAre("R", "├── A", "│   └── A1", "└── B"));
}

void UserDay::TopologyImport() {
  Envelope("POST", "/network/topo/file", {{"networkTopo", kTopology}});
  // Imported through REST and read back through zerracli, so both must work on the same data.
  EXPECT_THAT(Tree(Available(), "S"), ElementsAre("S", "├── S-East", "└── S-West"));
}

void UserDay::TopologyExport() {
  ASSERT_FALSE(net_["S"].empty());
  auto res = w_.Http().Get(("/api/v1/network/topo/file?networkId=" + net_["S"]).c_str(),
                           {{"X-Auth-Token", restToken_}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto cli = w_.RunCli({"network", "export", "--id", net_["S"]});
  ASSERT_RAN(cli);
  // The command must print the REST body byte for byte and add one newline.
  EXPECT_EQ(cli.out, res->body + "\n");
  const Json exported = ParseYaml(res->body);
  EXPECT_TRUE(Within(ParseYaml(kTopology), exported)) << res->body;
  // Kept as text for AfterRestart, which compares the export exactly and not just by its data.
  importedExport_ = res->body;
}

// A root network for zerracli's own import, export and inventory commands.
const char* const kCliTopology = R"(networks:
  - name: U
    networks:
      - name: U-A
        nodes: [u1, u2]
nodes:
  u1:
    type: server
    interfaces: {eth0: {ip: 10.2.0.1}}
  u2:
    type: server
    interfaces: {eth0: {ip: 10.2.0.2}}
)";

// The "- ID: X" line before the "Name: <name>" line of a listing.
std::string IdOfNamed(const std::string& text, const std::string& name) {
  std::string id;
  for (const std::string& l : Lines(text)) {
    const std::string_view t = TrimSpace(l);
    // The ID is cut off after the 6 characters of "- ID: " and held until a Name line matches;
    // each new ID line replaces it, so the result belongs to the nearest ID above the name.
    if (t.starts_with("- ID: ")) id = std::string(t.substr(6));
    if (t == "Name: " + name) return id;
  }
  // An empty result is also used as proof: after node delete, u3 must no longer be found.
  return "";
}

void UserDay::ZerracliInventory() {
  // A root made with a tier is renamed: the update sends its stored tiers back.
  ASSERT_RAN(w_.RunCli({"network", "create", "--parentID", "", "--name", "T", "--tier", "core"}));
  Available();
  ASSERT_FALSE(net_["T"].empty());
  EXPECT_RAN(w_.RunCli({"network", "update", "--id", net_["T"], "--name", "T2"}));
  auto got = w_.RunCli({"network", "get"});
  EXPECT_RAN(got);
  // The ID and the name stand on neighbouring lines, so this shows that the rename kept the ID.
  // net_ still has it under the old name T.
  EXPECT_THAT(got.out, HasSubstr("- ID: " + net_["T"] + "\n  Name: T2\n"));
  EXPECT_THAT(got.out, HasSubstr("  Network Tiers: [core]\n"));

  // Import from a file, then the tree, the topology view and the export.
  ASSERT_RAN(w_.RunCli({"network", "import", "--file", w_.SecretFile("u.yaml", kCliTopology)}));
  EXPECT_THAT(Tree(Available(), "U"), ElementsAre("U", "└── U-A"));
  ASSERT_FALSE(net_["U-A"].empty());
  auto topo = w_.RunCli({"network", "topo", "--id", net_["U"]});
  EXPECT_RAN(topo);
  EXPECT_THAT(topo.out, HasSubstr("Name: U-A")) << topo.out;
  auto exported = w_.RunCli({"network", "export", "--id", net_["U"]});
  EXPECT_RAN(exported);
  EXPECT_TRUE(Within(ParseYaml(kCliTopology), ParseYaml(exported.out))) << exported.out;

  // Nodes: listed, created, changed (what is not given stays), deleted.
  auto listed = w_.RunCli({"network", "node", "--id", net_["U-A"]});
  EXPECT_RAN(listed);
  const std::string u1 = IdOfNamed(listed.out, "u1"), u2 = IdOfNamed(listed.out, "u2");
  // The nodes came with the import, so their IDs have to be read from a listing; the updates and
  // links below would be meaningless with an empty one.
  ASSERT_FALSE(u1.empty() || u2.empty()) << listed.out;
  ASSERT_RAN(w_.RunCli({"node", "create", "--parentID", net_["U-A"], "--type", "server", "--name", "u3"}));
  const std::string u3 = IdOfNamed(w_.RunCli({"network", "node", "--id", net_["U-A"]}).out, "u3");
  ASSERT_FALSE(u3.empty());
  EXPECT_RAN(w_.RunCli({"node", "update", "--id", u1, "--type", "server", "--name", "u1b"}));
  auto node = w_.RunCli({"node", "get", "--id", u1});
  EXPECT_RAN(node);
  EXPECT_THAT(node.out, HasSubstr("u1b"));
  EXPECT_THAT(node.out, HasSubstr("10.2.0.1")) << "the interface was lost by the update";
  EXPECT_RAN(w_.RunCli({"node", "delete", "--id", u3}));
  EXPECT_EQ(IdOfNamed(w_.RunCli({"network", "node", "--id", net_["U-A"]}).out, "u3"), "");

  // Links: created, changed (the bandwidth stays), deleted.
  ASSERT_RAN(w_.RunCli({"link", "create", "--fromNode", u1, "--fromInterface", "eth0", "--toNode", u2,
                        "--toInterface", "eth0", "--bandwidth", "100", "--description", "d1"}));
  auto links = w_.RunCli({"link", "show", "--id", u1});
  EXPECT_RAN(links);
  EXPECT_THAT(links.out, HasSubstr("Description: d1"));
  // The loop keeps the last ID it meets, which is enough because u1 has just the one link made
  // above.
  std::string link;
  for (const std::string& l : Lines(links.out))
    if (TrimSpace(l).starts_with("- ID: ")) link = std::string(TrimSpace(l).substr(6));
  ASSERT_FALSE(link.empty()) << links.out;
  // No bandwidth is given, and the listing after it must still say 100.
  EXPECT_RAN(w_.RunCli({"link", "update", "--id", link, "--fromNode", u1, "--toNode", u2, "--description", "d2"}));
  links = w_.RunCli({"link", "show", "--id", u1});
  EXPECT_THAT(links.out, HasSubstr("Description: d2"));
  EXPECT_THAT(links.out, HasSubstr("Bandwidth: 100"));
  EXPECT_RAN(w_.RunCli({"link", "delete", "--id", link}));
  EXPECT_THAT(w_.RunCli({"link", "show", "--id", u1}).out, StartsWith("[0] Links Found:"));
}

void UserDay::SavedEndpoint() {
  // A named endpoint is remembered in the test's own saved-endpoint file.
  auto named = w_.RunCtl({"--endpoint", "localhost:" + std::to_string(w_.grpcM()), "auth", "whoami"});
  EXPECT_RAN(named);
  // The file holds just the endpoint and a newline.
  EXPECT_EQ(testing::ReadFile(w_.EndpointFile()), w_.Endpoint() + "\n");
  // Later commands that name none use it while a login is cached for it, whatever
  // the local configuration says.
  Program::Options elsewhere = w_.Ctl({"auth", "whoami"});
  // Points the local configuration at an address where no controller of this test listens, so
  // whoami can succeed only through the saved endpoint.
  for (auto& [k, v] : elsewhere.env)
    if (k == "ZERRACTL_CONFIG_FILE") v = w_.SecretFile("elsewhere.conf", "api:\n  grpc_m: \"127.0.0.1:1\"\n");
  auto saved = testing::RunProgram(ZERRACTL, elsewhere);
  EXPECT_RAN(saved);
  EXPECT_EQ(saved.err, "");
  // One that cannot be read counts as absent, with one warning: the local controller answers.
  std::filesystem::remove(w_.EndpointFile());
  // A directory in the file's place makes reading fail for root as well, whom permission bits
  // would not stop.
  std::filesystem::create_directory(w_.EndpointFile());
  auto unreadable = w_.RunCtl({"info"});
  EXPECT_RAN(unreadable);
  // Exactly one line: the warning must not repeat, and nothing else may be mixed in with it.
  EXPECT_EQ(Lines(unreadable.err).size(), 1u) << unreadable.err;
  EXPECT_THAT(unreadable.err, StartsWith("warning: saved endpoint ignored: ")) << unreadable.err;
  std::filesystem::remove(w_.EndpointFile());
}

void UserDay::CreateNodes() {
  ASSERT_FALSE(net_["A"].empty());
  // Three nodes are made with zerractl and n4 with zerracli, whose output must carry the same
  // fields. n4 is not enrolled at all, so it supplies the unregistered node in the statistics.
  for (const char* n : {"n1", "n2", "n3"}) {
    auto r =
        w_.RunCtl({"enroll", "create-node", "--name", n, "--parent-network", net_["A"], "--service", "echo"});
    ASSERT_RAN(r);
    EXPECT_EQ(r.err, "");
    auto f = Fields(r.out);
    EXPECT_EQ(f["enrollment_state"], "ENROLLMENT_UNBOUND");
    EXPECT_EQ(f["service_names"], "[echo]");
    node_[n] = f["node_id"];
  }
  auto r = w_.RunCli(
      {"enroll", "create-node", "--name", "n4", "--parent-network", net_["A"], "--service", "echo"});
  ASSERT_RAN(r);
  auto f = Fields(r.out);
  EXPECT_EQ(f["enrollment_state"], "ENROLLMENT_UNBOUND") << r.out;
  node_["n4"] = f["node_id"];
  // An ID is a UUID in text form: 32 hex digits and 4 dashes make 36 characters.
  for (const char* n : {"n1", "n2", "n3", "n4"}) EXPECT_EQ(node_[n].size(), 36u) << n;
}

void UserDay::MintAndFetchScripts() {
  for (const char* n : {"n1", "n2", "n3", "n4"}) {
    auto r = w_.RunCtl({"enroll", "mint-token", "--node-id", node_[n]});
    ASSERT_RAN(r);
    EXPECT_EQ(r.err, "");
    auto f = Fields(r.out);
    EXPECT_EQ(f["node_id"], node_[n]);
    ASSERT_FALSE(f["token"].empty()) << r.out;
    tokens_[n] = {f["token"], f["token_id"]};
  }
}

void UserDay::EnrollNodes() {
  // The same kind of script is fetched in three ways, by zerractl, plain HTTP and zerracli, one
  // for each node.
  auto one = FetchScript(tokens_["n1"].first);
  ASSERT_RAN(one);
  EXPECT_THAT(one.out, StartsWith("#!"));
  // The details go to standard error, so that standard output is the script alone and can be run
  // as it is.
  EXPECT_THAT(one.err, StartsWith("# node_id: " + node_["n1"] + "  cert_not_after: "));
  // No X-Auth-Token is added here, unlike in TopologyExport: the enrollment token in the query is
  // what admits the request.
  auto two = w_.Http().Get(("/api/v1/enrollment/script?token=" + tokens_["n2"].first).c_str());
  ASSERT_TRUE(two);
  ASSERT_EQ(two->status, 200) << two->body;
  EXPECT_THAT(two->body, StartsWith("#!"));
  auto three = w_.RunCli({"enroll", "fetch-script", "--token", tokens_["n3"].first});
  ASSERT_RAN(three);
  EXPECT_THAT(three.out, StartsWith("#!"));
  EXPECT_THAT(three.err, HasSubstr("# node_id: " + node_["n3"]));

  const std::pair<const char*, std::string> scripts[] = {
      {"n1", one.out}, {"n2", two->body}, {"n3", three.out}};
  for (const auto& [n, script] : scripts) {
    auto agent = w_.Enroll(n, script);
    ASSERT_TRUE(agent) << agent.error().Message();
  }
  // Waits after all three agents are started, so that they can come online side by side.
  for (const char* n : {"n1", "n2", "n3"}) EXPECT_TRUE(AwaitStatus(n, "ENROLLMENT_BOUND", "STATE_ONLINE"));
}

void UserDay::SpentTokenRefused() {
  // EnrollNodes has used this token, and a token is good for one fetch. The refusal must leave
  // standard output empty, so that a shell fed from it gets nothing to run.
  auto r = FetchScript(tokens_["n1"].first);
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_THAT(r.err, StartsWith("error: "));
  EXPECT_EQ(r.out, "");
  auto res = w_.Http().Get(("/api/v1/enrollment/script?token=" + tokens_["n1"].first).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, StartsWith("enrollment script unavailable: "));
}

void UserDay::ServiceOnNodes() {
  auto start =
      w_.RunCtl({"service", "start", "nodes", "echo", "--node-id", node_["n1"], "--node-id", node_["n2"]});
  EXPECT_RAN(start);
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err, "");
  const uint64_t before = Counters(*w_.Node("n1"))["replies"];
  auto op = w_.RunCtl({"service", "op", "nodes", "echo", "--node-id", node_["n1"], "--command", "ping"});
  auto responses = Responses(op);
  // Has to be an ASSERT, since the lines below read the first element.
  ASSERT_EQ(responses.size(), 1u) << op.out;
  EXPECT_EQ(responses[0].value("node_id", ""), node_["n1"]) << op.out;
  EXPECT_EQ(responses[0].value("framework_err", ""), "") << op.out;
  // The stand-in answers without a text and without a service error.
  EXPECT_EQ(responses[0].value("service_err", ""), "") << op.out;
  auto stats = Counters(*w_.Node("n1"));
  EXPECT_EQ(stats["replies"], before + 1);
}

void UserDay::GroupAndConfigOps() {
  auto made = w_.RunCli({"node", "group", "create", "--root", net_["R"], "--name", "G", "--node", node_["n1"],
                         "--node", node_["n2"], "--service", "echo"});
  ASSERT_RAN(made);
  const std::string group = GroupID();
  ASSERT_FALSE(group.empty());

  // Checks that exactly the given nodes answered, without a framework error. Both lists are sorted
  // because the order of the answers is not part of the check; a node that answered twice would
  // make the lists differ.
  auto expectAnswered = [&](const Program::Result& r, std::vector<std::string> nodes) {
    std::vector<std::string> got;
    for (const Json& x : Responses(r)) {
      got.push_back(x.value("node_id", ""));
      EXPECT_EQ(x.value("framework_err", ""), "") << r.out;
    }
    std::sort(got.begin(), got.end());
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(got, nodes) << r.out;
  };
  expectAnswered(
      w_.RunCtl({"configop", "add", "--node-id", node_["n1"], "--service", "echo", "--param", "p1"}),
      {node_["n1"]});
  // The ID that update and delete need is looked up in the stored node, which also shows that the
  // added operation was recorded there.
  Json nodes = RpcCall("GetNodesByIds", {{"node_ids", {node_["n1"]}}});
  std::string opID;
  for (const auto& s : nodes["nodes"][0]["service_node"]["services"])
    if (s.value("name", "") == "echo" && s.contains("config_ops") && !s["config_ops"].empty())
      opID = s["config_ops"][0].value("id", "");
  ASSERT_FALSE(opID.empty()) << nodes.dump();
  expectAnswered(w_.RunCtl({"configop", "update", "--node-id", node_["n1"], "--service", "echo", "--op-id",
                            opID, "--param", "p2"}),
                 {node_["n1"]});
  expectAnswered(
      w_.RunCtl({"configop", "delete", "--node-id", node_["n1"], "--service", "echo", "--op-id", opID}),
      {node_["n1"]});
  // n2 belongs to the group, so the operation on the group must reach it as well: its reply
  // counter has to rise by one. The parameter g1 stays in the group, and AfterRestart looks for
  // it.
  const uint64_t n2Replies = Counters(*w_.Node("n2"))["replies"];
  expectAnswered(w_.RunCtl({"configop", "add-group", "--group-id", group, "--param", "g1"}),
                 {node_["n1"], node_["n2"]});
  EXPECT_EQ(Counters(*w_.Node("n2"))["replies"], n2Replies + 1) << "n2's stand-in did not answer";
}

void UserDay::Statistics() {
  auto network = w_.RunCli({"stats", "network", "--id", net_["A"]});
  EXPECT_RAN(network);
  // Superset matching lets the output have further lines. The four nodes are n1 to n4, and the
  // group is the one made in the step before.
  EXPECT_THAT(Lines(network.out), ::testing::IsSupersetOf({"Number of Nodes: 4", "Number of Node Groups: 1"}))
      << network.out;
  auto nodes = w_.RunCli({"stats", "nodes", "--id", net_["A"]});
  EXPECT_RAN(nodes);
  // Three nodes were enrolled and are online; n4 has a token that nobody has used, so it still
  // counts as unregistered.
  EXPECT_THAT(Lines(nodes.out),
              ::testing::IsSupersetOf({"\t- server: 4", "\t- STATE_ONLINE: 3", "\t- STATE_UNREGISTERED: 1"}))
      << nodes.out;
  auto services = w_.RunCli({"stats", "services", "--id", net_["A"], "--services", "echo"});
  EXPECT_RAN(services);
  EXPECT_THAT(services.out, StartsWith("Service: echo\n")) << services.out;
  // Saved whole for the comparison after the restart. It covers network A, while the nodes made
  // during the kill go to B, so the counts must not move.
  statsBefore_ = Envelope("GET", "/network/stats?networkId=" + net_["A"], nullptr);
  // The address is empty when the controller runs without influxd, and then there is no database
  // to look for.
  if (!w_.InfluxAddress().empty()) {
    // The controller made its time-series database on influxd.
    httplib::Client influx("http://" + w_.InfluxAddress());
    auto dbs = influx.Get("/query?q=SHOW%20DATABASES");
    ASSERT_TRUE(dbs);
    EXPECT_THAT(dbs->body, HasSubstr("[\"zerra\"]")) << dbs->body;
  }
  // The counts arrive as strings, so a comparison with the number 4 would fail.
  EXPECT_EQ(statsBefore_["resp"],
            Json({{"numberOfLinks", "0"}, {"numberOfNodeGroups", "1"}, {"numberOfNodes", "4"}}));
}

// The nodes of a network, by name, from the management API.
std::map<std::string, Json> NodesOf(const Json& list) {
  std::map<std::string, Json> out;
  // A reply without nodes gives an empty map, so the callers' checks for a name fail with that
  // name in the message.
  if (list.is_object() && list.contains("nodes"))
    for (const auto& n : list["nodes"]) out[n.value("name", "")] = n;
  return out;
}

void UserDay::KillDuringCreates() {
  ASSERT_FALSE(net_["B"].empty());
  constexpr int kKillAt = kLoopNodes / 3;
  std::map<std::string, std::string> created;  // name -> ID, of the commands that exited 0
  std::string inFlight;
  for (int i = 0; i < kLoopNodes; ++i) {
    const std::string name = Sprintf("b%02d", i);
    // Starts the command without waiting for it, so that for b10 the kill comes while it runs. It
    // may have been answered by then or not, and both outcomes are accepted.
    Program p(ZERRACTL, w_.Ctl({"enroll", "create-node", "--name", name, "--parent-network", net_["B"]}));
    if (i == kKillAt) {
      w_.KillZerrac();
      inFlight = name;
    }
    auto r = p.Wait();
    // Exit status 0 is the promise under test: a node acknowledged this way must survive the kill.
    // The IDs are kept to compare with what the restarted controller holds.
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
      created[name] = Fields(r.out)["node_id"];
    } else {
      EXPECT_EQ(i, kKillAt) << "only the command in flight may fail\n" << Show(r);
      EXPECT_THAT(r.err, StartsWith("error: ")) << Show(r);
    }
    if (i == kKillAt) {
      // Restarts only after the command has ended, so the command in flight meets the dying
      // controller and not the new one.
      Err e = w_.RestartZerrac();
      ASSERT_FALSE(e) << e.Message();
    }
  }
  EXPECT_GE(created.size(), static_cast<size_t>(kLoopNodes - 1));
  std::printf("kill -9 with %s in flight: its command %s\n", inFlight.c_str(),
              created.contains(inFlight) ? "exited 0" : "failed");

  std::vector<std::string> ids;
  for (const auto& [name, id] : created) ids.push_back(id);
  // First direction: what was acknowledged must exist, with the same ID and in network B.
  auto byId = NodesOf(RpcCall("GetNodesByIds", {{"node_ids", ids}}));
  for (const auto& [name, id] : created) {
    ASSERT_TRUE(byId.contains(name)) << name << " was acknowledged and is gone";
    EXPECT_EQ(byId[name].value("node_id", ""), id);
    EXPECT_EQ(byId[name].value("network_id", ""), net_["B"]) << byId[name].dump();
  }
  // B lists exactly the nodes that exist: the acknowledged ones, and the one in
  // flight only when it was stored whole.
  auto inB = NodesOf(RpcCall("GetNodesOfNetwork", {{"network_id", net_["B"]}}));
  for (const auto& [name, n] : inB) {
    // The command may have failed after its node was stored. That is allowed if the node is
    // complete, that is, found by its ID too and belonging to B, and not merely listed there.
    if (name == inFlight && !created.contains(name)) {
      auto whole = NodesOf(RpcCall("GetNodesByIds", {{"node_ids", {n.value("node_id", "")}}}));
      ASSERT_TRUE(whole.contains(name)) << n.dump();
      EXPECT_EQ(whole[name].value("network_id", ""), net_["B"]) << whole[name].dump();
      continue;
    }
    EXPECT_TRUE(created.contains(name)) << name << " is listed in B but was never created";
  }
  // Found by ID is not enough: the list of B must hold the acknowledged nodes as well.
  for (const auto& [name, id] : created) EXPECT_TRUE(inB.contains(name)) << name << " is missing from B";
}

void UserDay::AfterRestart() {
  EXPECT_THAT(Tree(Available(), "R"), ElementsAre("R", "├── A", "│   └── A1", "└── B"));
  auto exported = w_.RunCli({"network", "export", "--id", net_["S"]});
  EXPECT_RAN(exported);
  // Compares the bytes saved in TopologyExport, so a lost node, link or attribute shows up, and so
  // does a changed order.
  EXPECT_EQ(exported.out, importedExport_ + "\n") << "the tree of S or its link changed";

  const std::string group = GroupID();
  Json groups = RpcCall("GetNodeGroupsByIds", {{"node_group_ids", {group}}});
  ASSERT_EQ(groups["groups"].size(), 1u) << groups.dump();
  EXPECT_THAT(groups["groups"][0].dump(), HasSubstr("g1")) << "the group's configuration operation is gone";

  // Tokens keep their state across the restart: the unspent one of n4 still works, and that of n1
  // is still refused. The script for n4 is not run, so n4 stays unregistered.
  auto four = FetchScript(tokens_["n4"].first);
  EXPECT_RAN(four);
  EXPECT_THAT(four.out, StartsWith("#!"));
  auto one = FetchScript(tokens_["n1"].first);
  EXPECT_EQ(one.status, 1) << Show(one);

  // Each stand-in registers on a new stream; the controller sees the node again.
  for (const char* n : {"n1", "n2", "n3"}) {
    NodeAgent& agent = *w_.Node(n);
    const uint64_t registered = Counters(agent)["registered"];
    EXPECT_TRUE(agent.Send("reconnect"));
    auto s = agent.AwaitStats([&](auto& c) { return c["registered"] > registered; }, kSettle);
    EXPECT_EQ(s["registered"], registered + 1) << n;
  }
  for (const char* n : {"n1", "n2", "n3"}) EXPECT_TRUE(AwaitStatus(n, "ENROLLMENT_BOUND", "STATE_ONLINE"));
  EXPECT_RAN(w_.RunCtl({"auth", "whoami"})) << "the cached token no longer works";

  Json stats = Envelope("GET", "/network/stats?networkId=" + net_["A"], nullptr);
  // The whole envelope must be equal, not just the counts.
  EXPECT_EQ(stats, statsBefore_);
}

void UserDay::Unbind() {
  NodeAgent& agent = *w_.Node("n2");
  const uint64_t ended = Counters(agent)["ended"];
  auto r = w_.RunCtl({"enroll", "unbind", "--node-id", node_["n2"], "--reason", "swap"});
  ASSERT_RAN(r);
  EXPECT_EQ(Fields(r.out)["enrollment_state"], "ENROLLMENT_UNBOUND") << r.out;
  // The first end of the stream comes from the unbind itself; the wait is needed because the agent
  // notices it on its own time.
  auto s = agent.AwaitStats([&](auto& c) { return c["ended"] >= ended + 1; }, kSettle);
  EXPECT_EQ(s["ended"], ended + 1);
  // Taken after the stream has ended, so that it is the baseline for the reconnect.
  const uint64_t registered = s["registered"];
  ASSERT_TRUE(agent.Send("reconnect"));
  s = agent.AwaitStats([&](auto& c) { return c["ended"] >= ended + 2; }, kSettle);
  // The reconnect must be turned away: the stream ends a second time while the count of
  // registrations stays where it was.
  EXPECT_EQ(s["ended"], ended + 2);
  EXPECT_EQ(s["registered"], registered) << "the unbound node registered again";
}

void UserDay::TokenAdministration() {
  auto minted = w_.RunCtl({"enroll", "mint-token", "--node-id", node_["n3"]});
  ASSERT_RAN(minted);
  // A missing field makes at() throw, which Step reports as a failure of this step.
  const auto t = Fields(minted.out);
  auto list = w_.RunCtl({"enroll", "list-tokens", "--node-id", node_["n3"]});
  EXPECT_RAN(list);
  // Exactly one line: the token that enrolled n3 is spent and must no longer be listed beside the
  // new one.
  EXPECT_THAT(Lines(list.out),
              ElementsAre(StartsWith("token_id: " + t.at("token_id") + "  node_id: " + node_["n3"])));
  // The listing may show the token's ID but not the token itself.
  EXPECT_THAT(list.out, Not(HasSubstr(t.at("token"))));
  auto revoked = w_.RunCtl({"enroll", "revoke-token", "--token-id", t.at("token_id")});
  EXPECT_RAN(revoked);
  EXPECT_EQ(revoked.out, "revoked\n");
  EXPECT_EQ(revoked.err, "");
  // A revoked token is turned away with the same status and text as a spent one.
  auto res = w_.Http().Get(("/api/v1/enrollment/script?token=" + t.at("token")).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, StartsWith("enrollment script unavailable: "));
}

void UserDay::RefusedRevoke() {
  auto r = w_.RunCli({"enroll", "revoke-token", "--token-id", "no-such-token"});
  EXPECT_EQ(r.status, 1) << Show(r);
  // zerracli reports this failure on standard output, whereas zerractl writes its "error: " lines
  // to standard error.
  EXPECT_THAT(r.out, StartsWith("fail to revoke token: rpc error: ")) << Show(r);
  EXPECT_THAT(r.out, HasSubstr("zerra.node.not_found"));
}

void UserDay::Logout() {
  auto out = w_.RunCtl({"auth", "logout"});
  EXPECT_RAN(out);
  EXPECT_EQ(out.out, Sprintf("Logged out of %s\n", w_.Endpoint()));
  EXPECT_EQ(out.err, "");
  auto who = w_.RunCtl({"auth", "whoami"});
  // The logout must have dropped the cached login, so the command fails with advice on how to log
  // in and prints nothing on standard output.
  EXPECT_EQ(who.status, 1) << Show(who);
  EXPECT_EQ(who.err, Sprintf("error: not logged in for %s; run zerractl auth login\n", w_.Endpoint()));
  EXPECT_EQ(who.out, "");
}

// The shell block under the README's "First steps", as written.
std::string FirstStepsBlock() {
  const std::string readme = testing::ReadFile(README_FILE);
  const size_t section = readme.find("\n## First steps\n");
  if (section == std::string::npos) return "";
  // Starting one past the section's own newline keeps the search from finding the same heading
  // again.
  const size_t next = readme.find("\n## ", section + 1);
  size_t open = readme.find("\n```sh\n", section);
  // A block that begins after the next heading belongs to another section and counts as missing.
  // The test turns the empty result into a failure.
  if (open == std::string::npos || (next != std::string::npos && open > next)) return "";
  // Skips the 7 characters of the opening fence with both its newlines.
  open += 7;
  const size_t close = readme.find("\n```\n", open);
  if (close == std::string::npos) return "";
  // The + 1 keeps the newline that begins the closing fence, so the script ends with a full line:
  // for open 107 and close 150 it returns 44 characters.
  return readme.substr(open, close - open + 1);
}

class EndToEnd : public ::testing::Test {
 protected:
  void Day(WorldOptions options) {
    Footprint traces;
    {
      // The inner block ends the UserDay, and with it the World, before ExpectGone looks; just the
      // copied Footprint outlives it.
      UserDay day(*this, options);
      traces = day.Run();
    }
    ExpectGone(traces);
  }
  void ExpectGone(const Footprint& traces) {
    for (pid_t pid : traces.pids) {
      // kill treats 0 and negative values as process groups, so those must not reach it.
      if (pid > 0) {
        // Signal 0 sends nothing and just asks whether the process exists, so a result of 0 means
        // that it is still there.
        EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " outlived the run";
      }
    }
    for (const std::string& dir : traces.dirs)
      EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " outlived the run";
  }
};

// An access token that expired is exchanged for a new pair by zerractl, which then
// repeats the refused call; zerracli, which reads the expiry itself, asks for a new
// login instead of sending a token it knows is spent.
TEST_F(EndToEnd, ExpiredAccessTokens) {
  Footprint traces;
  {
    World w({.extra_conf = "login:\n  Expiration:\n    access: 1\n"});
    Err started = w.Start();
    ASSERT_FALSE(started) << started.Message() << "\n" << w.Diagnostics();
    auto login = w.RunCtl({"auth", "login", "-u", "admin", "-p", w.AdminPassword()});
    ASSERT_RAN(login);
    ASSERT_RAN(w.RunCli({"--loginU", "admin", "--loginP", w.AdminPassword(), "info", "get"}));
    const std::string tokens = w.home() + "/.config/zerra/zerractl/tokens.json";
    // Read before the wait, as zerractl replaces the content of this file when it renews the
    // tokens.
    const Json before = ParseJson(testing::ReadFile(tokens));
    // The access tokens live one minute.
    std::this_thread::sleep_for(61s);

    auto who = w.RunCtl({"auth", "whoami"});
    EXPECT_RAN(who);
    EXPECT_THAT(who.out, HasSubstr("admin"));
    const Json after = ParseJson(testing::ReadFile(tokens));
    // The file holds its logins by endpoint, so the entry is looked up under the address that the
    // login used.
    const std::string key = w.Endpoint();
    ASSERT_TRUE(before.contains(key) && after.contains(key)) << before.dump() << after.dump();
    EXPECT_NE(after[key].value("access_token", ""), before[key].value("access_token", ""));
    // The refresh token changes along with the access token, so a client that kept the old one
    // would hold a pair that no longer belongs together.
    EXPECT_NE(after[key].value("refresh_token", ""), before[key].value("refresh_token", ""));
    EXPECT_RAN(w.RunCtl({"auth", "whoami"})) << "the new pair works";

    auto cli = w.RunCli({"info", "get"});
    // No credentials are given and there is nobody to answer, so the prompt is printed and the
    // command ends with 1. The same command with credentials then succeeds.
    EXPECT_EQ(cli.status, 1) << Show(cli);
    EXPECT_THAT(cli.out, HasSubstr("Please Enter Your username: "));
    EXPECT_RAN(w.RunCli({"--loginU", "admin", "--loginP", w.AdminPassword(), "info", "get"}));
    traces = w.Traces();
  }
  ExpectGone(traces);
}

// The README's first steps, run as written by bash in a checkout whose build/ is this
// build and whose .run/ is a state folder made as scripts/run.sh makes it (on free
// ports). HOME, the saved endpoint and every token file are the test's own.
TEST_F(EndToEnd, ReadmeFirstSteps) {
  const std::string steps = FirstStepsBlock();
  ASSERT_FALSE(steps.empty()) << "README.md has no sh block under \"## First steps\"";
  Footprint traces;
  {
    World w({.as_run_sh = true});
    Err started = w.Start();
    ASSERT_FALSE(started) << started.Message() << "\n" << w.Diagnostics();
    const std::string checkout = w.File("checkout");
    std::filesystem::create_directories(checkout);
    // The README's commands use paths relative to the checkout, so build and .run have to appear
    // under these names in the folder where bash starts.
    std::filesystem::create_directory_symlink(BUILD_DIR, checkout + "/build");
    std::filesystem::create_directory_symlink(w.state(), checkout + "/.run");
    // Ctl supplies the environment; its arguments go to bash here and not to zerractl. With -e and
    // pipefail the script stops at the first failing command, so status 0 vouches for the steps
    // before the last one as well.
    Program::Options o = w.Ctl({"-euo", "pipefail", w.SecretFile("first-steps.sh", steps)});
    o.dir = checkout;
    o.env.emplace_back("ZERRA_PLUGIN_DIR", w.File("no-plugins"));
    // Removed from the environment, so that the token file lands where the README's own commands
    // put it, which is checked below.
    o.unset.push_back("ZERRACLI_TOKEN_FILE");
    o.limit = std::chrono::minutes(4);
    auto r = testing::RunProgram("/bin/bash", o);
    EXPECT_RAN(r) << w.Diagnostics();
    EXPECT_THAT(r.out, HasSubstr("node_state: STATE_ONLINE"));
    EXPECT_THAT(r.out, HasSubstr("\"responses\""));
    EXPECT_THAT(r.out, Not(HasSubstr("framework_err")));
    EXPECT_THAT(r.out, HasSubstr(Sprintf("Logged out of 127.0.0.1:%d\n", w.grpcM())));
    // The stand-in answered the operation and quit when told.
    const std::string node = testing::ReadFile(w.state() + "/node1.log");
    const size_t exit = node.find("\nexit ");
    // Must stop here when the line is missing, because substr would throw on npos.
    ASSERT_NE(exit, std::string::npos) << node;
    // Searching from the exit line on makes sure that this is the final count: one operation,
    // answered once.
    EXPECT_THAT(node.substr(exit), HasSubstr(" replies=1 ")) << node;
    // zerracli kept its tokens where the README said, zerractl below HOME; the
    // machine's token files and saved endpoint were never needed.
    EXPECT_TRUE(std::filesystem::exists(w.state() + "/zerracli.token"));
    EXPECT_TRUE(std::filesystem::exists(w.home() + "/.config/zerra/zerractl/tokens.json"));
    // The echo plug-in logged beside zerrac, below ZERRA_LOG_DIR.
    EXPECT_TRUE(std::filesystem::exists(w.ControllerLogs() + "/echo_runtime.log"));
    traces = w.Traces();
  }
  ExpectGone(traces);
}

TEST_F(EndToEnd, DevelopmentDefaults) {
  // Skipped and not failed, since the lack of private mount namespaces is a property of the
  // machine and not of the programs.
  if (!testing::ScriptSandbox::Possible())
    GTEST_SKIP() << "this machine forbids private mount namespaces to unprivileged users";
  Day({.debian = false});
}

TEST_F(EndToEnd, DebianServers) {
  if (!testing::ScriptSandbox::Possible())
    GTEST_SKIP() << "this machine forbids private mount namespaces to unprivileged users";
  // Looks for both servers before anything is started; with one missing this variant cannot run,
  // and DevelopmentDefaults still covers the same steps.
  if (testing::FindProgram("influxd").empty() || testing::FindProgram("redis-server").empty())
    GTEST_SKIP() << "influxd or redis-server is not installed";
  Day({.debian = true});
}

}  // namespace
}  // namespace zerra::e2e
