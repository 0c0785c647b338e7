// zerractl run as a program against the scripted management server: the static
// binary, info, the auth commands with MFA, the refresh of an expired token, the
// deadline of a command and the save of a named endpoint.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/version.h"
#include "common/machine_id.h"
#include "internal/cli/zerractl/program_fixture.h"
#include "testing/fixture/log_env.h"

namespace zerra::zerractl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// The flow token differs from the f2 of MfaVerify, which lets the tests see whether a request
// carries the token of the latest answer.
constexpr char kVerifyRequired[] = R"({"state":"FLOW_STATE_VERIFY_REQUIRED","flow_token":"f1"})";
constexpr char kAuthenticated[] =
    R"({"state":"FLOW_STATE_AUTHENTICATED","token_set":{"access_token":"A1","refresh_token":"R1"}})";
constexpr char kUser[] = R"({"username":"admin"})";

// The argument is pasted in as raw JSON, so it must be a complete array; "[]" stands for an
// account that is offered no method.
std::string MfaVerify(const std::string& methods) {
  return R"({"state":"FLOW_STATE_MFA_VERIFY","flow_token":"f2","available_mfa_methods":)" + methods + "}";
}

TEST_F(Zerractl, IsStaticAndListsEveryOperation) {
#if !defined(__SANITIZE_ADDRESS__)
  // An AddressSanitizer build skips this check, as that sanitizer does not work in a fully static
  // program. Both output streams of ldd are captured, so the message is found on either.
  FILE* p = popen(("ldd " + std::string(ZERRACTL) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  EXPECT_THAT(out, HasSubstr("not a dynamic executable"));
#endif
  auto r = Run({"rpc", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line is expected per operation, so this number has to change whenever an operation is
  // added or removed.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 114);
}

TEST_F(Zerractl, InfoNeedsNoLoginAndPrintsTwoBlankJSON) {
  constexpr char kInfo[] =
      R"({"zerrac_version":"v26.10.5","service_versions":{"fw":"v1"},"port":52766,"port_pending":1})";
  // The second round names the same server by host name in mixed case, which must reach it just as
  // the plain address does.
  for (const std::string& endpoint : {E(), "LocalHost:" + std::to_string(server.port())}) {
    server.Script("GetInfo", MgmtAnswer::ReplyJSON(kInfo));
    auto r = Run({"--endpoint", endpoint, "info"});
    EXPECT_EQ(r.status, 0) << endpoint << ": " << r.err;
    EXPECT_EQ(r.out,
              "{\n"
              "  \"zerrac_version\": \"v26.10.5\",\n"
              "  \"service_versions\": {\n"
              "    \"fw\": \"v1\"\n"
              "  },\n"
              "  \"port\": 52766,\n"
              "  \"port_pending\": 1\n"
              "}\n");
  }
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The calls must go out with no authorization entry at all; an empty one would fail here.
  for (const auto& c : calls) EXPECT_EQ(c.metadata.count("authorization"), 0u);
}

TEST_F(Zerractl, WhoamiWithoutLoginSendsNothingAndLogsTheError) {
  auto r = Run({"auth", "whoami"});
  ExpectFailure(r, "not logged in for " + E() + "; run zerractl auth login");
  // Stricter than ExpectFailure, which would accept other text ahead of the error line.
  EXPECT_EQ(r.err, "error: not logged in for " + E() + "; run zerractl auth login\n");
  EXPECT_TRUE(server.Calls().empty());
  // The name of the log file is not assumed: all files of the folder are joined, and the single
  // newline counted below then proves that the error was logged once in total.
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(logs.path()))
    log += zerra::testing::ReadFile(f.path().string());
  EXPECT_THAT(log, StartsWith("[ERROR]"));
  EXPECT_THAT(log, HasSubstr("not logged in for " + E()));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(Zerractl, LoginReadsThePasswordFromTheTerminalWithoutEcho) {
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  auto o = Options({"auth", "login", "-u", "admin"});
  o.input = Program::Input::kTerminal;
  Program p(ZERRACTL, std::move(o));
  // Typing has to wait until the program has switched echo off. Text typed earlier would be echoed
  // by the terminal and would then show up in r.terminal.
  ASSERT_TRUE(p.AwaitEcho(false));
  ASSERT_TRUE(p.Type("s3cret\n"));
  auto r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline after the prompt comes from the program, since the user's Enter is not echoed.
  EXPECT_EQ(r.err, "Password: \n");
  EXPECT_EQ(r.out, "Logged in to " + E() + "\n");
  EXPECT_THAT(r.terminal, Not(HasSubstr("s3cret")));

  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Request(calls[1])["password"], "s3cret");
  // The verify step has to hand back the flow token that the init answer gave.
  EXPECT_EQ(Request(calls[1])["flow_token"], "f1");
  EXPECT_EQ(Tokens()[E()], (Json{{"access_token", "A1"}, {"refresh_token", "R1"}}));
  struct stat st {};
  ASSERT_EQ(::stat(TokenFile().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the tokens may be read and
  // written by their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Zerractl, LoginFromAPipeFailsWithTheReadersError) {
  auto o = Options({"auth", "login", "-u", "admin"});
  o.input = Program::Input::kPipe;
  Program p(ZERRACTL, std::move(o));
  p.CloseInput();
  auto r = p.Wait();
  // This is the system's text for ENOTTY, which a terminal request on a pipe gives. The prompt is
  // already printed by then, so the error is the second line of the output.
  ExpectFailure(r, "Inappropriate ioctl for device");
  EXPECT_THAT(r.err, StartsWith("Password: \n"));
  // The password is asked for before the first call, so a failed read leaves the server untouched.
  EXPECT_TRUE(server.Calls().empty());
}

TEST_F(Zerractl, LoginSendsTheDeviceRecord) {
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  auto r = Login({});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json init = Request(server.Calls().at(0));
  EXPECT_EQ(init["method"], "CREDENTIAL_METHOD_USERNAME_PASSWORD");
  EXPECT_EQ(init["username"], "admin");
  const Json& d = init["device_info"];
  // The zeroed buffer and the length reduced by one keep the name terminated even if gethostname
  // cuts it at 255 characters.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(d["name"], host[0] ? std::string(host) : "zerractl");
  EXPECT_EQ(d["model"], std::string(BuildArch));
  // Protobuf's JSON form leaves out an empty string by default, and operator[] on a const object
  // needs the key to exist. value() covers a machine without an id.
  EXPECT_EQ(d.value("serial_number", ""), common::GetMachineID().value_or(""));
  EXPECT_EQ(d["version"], std::string(ProgramVersion));
  EXPECT_EQ(d["category"], "7");  // 64-bit integers travel as JSON strings
  EXPECT_EQ(d["type"], "4");
  EXPECT_EQ(d["os"], "linux");
}

TEST_F(Zerractl, MfaCodeIsAskedForOnTheOutputAndSentTrimmed) {
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script(
      "AuthFlowVerify",
      MgmtAnswer::ReplyJSON(MfaVerify(R"([{"method":"MFA_METHOD_EMAIL","masked_target":"a***@x"}])")));
  server.Script("AuthFlowGetChallenge", MgmtAnswer::ReplyJSON("{}"));
  server.Script("AuthFlowMfaVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  // Blanks, the tab and the newline around the code must be gone from the request: only 123456 is
  // sent.
  auto r = Login({}, "  123456 \t\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The prompt ends without a newline and piped input is not echoed, so the success message
  // continues on the same line.
  EXPECT_EQ(r.out, "A verification code was sent to a***@x. Enter the code: Logged in to " + E() + "\n");
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Whole objects are compared, so an additional field in the request would fail too. Both MFA
  // requests carry f2, the token of the verify answer, and no longer f1.
  EXPECT_EQ(Request(calls[2]), (Json{{"flow_token", "f2"}, {"mfa_method", "MFA_METHOD_EMAIL"}}));
  EXPECT_EQ(Request(calls[3]), (Json{{"flow_token", "f2"}, {"code", "123456"}}));
}

// Without a method flag, TOTP is taken even though email is offered first. The flag's value is
// trimmed and matched in any letter case, so "SMS " selects MFA_METHOD_SMS. An unknown name and a
// known one that is not offered get different errors, and an offer of only the unspecified method
// counts as no offer.
TEST_F(Zerractl, MfaMethodIsChosenFromTheFlagOrTheOffer) {
  struct Case {
    std::string methods;  // offered
    std::vector<std::string> flags;
    std::string chosen;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {R"([{"method":"MFA_METHOD_EMAIL"},{"method":"MFA_METHOD_TOTP"}])",
       {"--mfa-code", "1"},
       "MFA_METHOD_TOTP",
       ""},
      {R"([{"method":"MFA_METHOD_SMS"}])", {"--mfa-method", "SMS ", "--mfa-code", "1"}, "MFA_METHOD_SMS", ""},
      {R"([{"method":"MFA_METHOD_SMS"}])", {"--mfa-method", "foo"}, "", R"(invalid MFA method "foo")"},
      {R"([{"method":"MFA_METHOD_EMAIL"}])",
       {"--mfa-method", "sms"},
       "",
       R"(MFA method "sms" is not enabled for this account)"},
      {R"([{"method":"MFA_METHOD_UNSPECIFIED"}])", {}, "", "no MFA method available for this account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.methods + " " + ::testing::PrintToString(c.flags));
    // A new server for each case keeps answers that a refused login left unused from reaching the
    // next case. The configuration is rewritten to name it.
    MgmtServer srv;
    home.Write("zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
    srv.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
    srv.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(MfaVerify(c.methods)));
    srv.Script("AuthFlowGetChallenge", MgmtAnswer::ReplyJSON("{}"));
    srv.Script("AuthFlowMfaVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
    auto r = Login(c.flags);
    const auto calls = srv.Calls();
    if (c.chosen.empty()) {
      ExpectFailure(r, c.error);
      // Only init and verify were called: the method is settled before a challenge is requested,
      // although answers for the later steps are scripted.
      EXPECT_EQ(calls.size(), 2u);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // With the code given as a flag, the output must hold the success line alone.
    EXPECT_EQ(r.out, "Logged in to " + srv.target() + "\n") << "no prompt";
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(Request(calls[2])["mfa_method"], c.chosen);
    EXPECT_EQ(Request(calls[3])["code"], "1");
  }
}

TEST_F(Zerractl, LoginFailures) {
  const std::string email = MfaVerify(R"([{"method":"MFA_METHOD_EMAIL"}])");
  struct Case {
    // The length of this list is also the expected number of calls. With three answers and an
    // empty line typed, the run makes three calls and fails before the fourth.
    std::vector<std::string> answers;  // init, verify, challenge, mfa verify; as far as given
    std::string stdin_text;
    std::string error;
    // The default command line for the cases. The last case replaces it with a blank user name,
    // which is refused before any call is made.
    std::vector<std::string> args{"auth", "login", "-u", "admin", "--password", "pw"};
  } cases[] = {
      {{R"({"state":"FLOW_STATE_AUTHENTICATED","flow_token":"f1"})"},
       "",
       "unexpected login flow state: FLOW_STATE_AUTHENTICATED"},
      {{kVerifyRequired, R"({"state":"FLOW_STATE_MFA_SETUP"})"},
       "",
       "this account must set up MFA before it can log in; complete MFA setup from the web console first"},
      {{kVerifyRequired, R"({"state":"FLOW_STATE_AUTHENTICATED"})"},
       "",
       "login succeeded but no token was returned"},
      {{kVerifyRequired, R"({"state":"FLOW_STATE_CHALLENGE_REQUIRED"})"},
       "",
       "unexpected login state: FLOW_STATE_CHALLENGE_REQUIRED"},
      {{kVerifyRequired, email, "{}", MfaVerify("[]")},
       "1\n",
       "mfa verification did not complete login (state FLOW_STATE_MFA_VERIFY)"},
      {{kVerifyRequired, email, "{}"}, "\n", "no MFA code provided"},
      {{}, "", "--username is required", {"auth", "login", "-u", " ", "--password", "pw"}},
  };
  const char* ops[] = {"AuthFlowInit", "AuthFlowVerify", "AuthFlowGetChallenge", "AuthFlowMfaVerify"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    MgmtServer srv;
    home.Write("zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
    // Answers and operations are paired by position, so a case can leave out steps only at the
    // end.
    for (size_t i = 0; i < c.answers.size(); i++) srv.Script(ops[i], MgmtAnswer::ReplyJSON(c.answers[i]));
    auto r = Run(c.args, c.stdin_text);
    ExpectFailure(r, c.error);
    EXPECT_EQ(srv.Calls().size(), c.answers.size());
    // No case completes a login, so the file must stay absent through the whole loop, although the
    // folder is shared by the cases.
    EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  }
}

// The wait for a typed code does not count against the timeout.
TEST_F(Zerractl, TypedMfaCodeGetsAFreshDeadline) {
  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(MfaVerify(R"([{"method":"MFA_METHOD_TOTP"}])")));
  server.Script("AuthFlowGetChallenge", MgmtAnswer::ReplyJSON("{}"));
  server.Script("AuthFlowMfaVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  // The one-second timeout is shorter than the two-second pause below, so a single deadline
  // counted from the start would have run out before the code is sent.
  auto o = Options({"--timeout", "1s", "auth", "login", "-u", "admin", "--password", "pw"});
  o.input = Program::Input::kPipe;
  Program p(ZERRACTL, std::move(o));
  // Waits up to 5 seconds (500 times 10 ms) for the third call, the challenge. The pause must
  // start only after it, or it would not fall into the wait for the code.
  for (int i = 0; i < 500 && server.Calls().size() < 3; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.Calls().size(), 3u);
  std::this_thread::sleep_for(2s);  // the user reading the code
  ASSERT_TRUE(p.Type("654321\n"));
  p.CloseInput();
  auto r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Enter your MFA code: Logged in to " + E() + "\n");
}

TEST_F(Zerractl, ExpiredTokenIsRefreshedOnceAndOnlyTheRefusedCallRepeated) {
  CacheTokens(E(), "A0", "R0");
  // The two answers for this operation are meant to be used in the order given: the first call is
  // refused, the repeated one succeeds.
  server.Script("AuthGetCurrentUser", MgmtAnswer::Error("shared.auth.access_token_expired", {}, "old"));
  server.Script("AuthGetCurrentUser", MgmtAnswer::ReplyJSON(kUser));
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A1","refresh_token":"R1"})"));
  auto r = Run({"auth", "whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"username\": \"admin\"\n}\n");
  const auto calls = server.Calls();
  ASSERT_EQ(Operations(),
            (std::vector<std::string>{"AuthGetCurrentUser", "AuthRefreshToken", "AuthGetCurrentUser"}));
  EXPECT_THAT(Authorization(calls[0]), ElementsAre("A0"));
  // The refresh sends the old pair in the request body and, as the next check shows, no
  // authorization entry, so the expired token is not used as a credential for the call.
  EXPECT_EQ(Request(calls[1]), (Json{{"access_token", "A0"}, {"refresh_token", "R0"}}));
  EXPECT_THAT(Authorization(calls[1]), ElementsAre());
  // The repeated call has to carry the new token; sending A0 again would only be refused again.
  EXPECT_THAT(Authorization(calls[2]), ElementsAre("A1"));
  // Both tokens are replaced in the store, so the next run starts with the new pair.
  EXPECT_EQ(Tokens()[E()], (Json{{"access_token", "A1"}, {"refresh_token", "R1"}}));
}

// An expired token leads to one refresh and one repeat; a second refusal is reported as it is,
// without another refresh. A refused token with no refresh token cached, a missing MFA step and
// any other refusal end after the first call. The first two of these put advice on logging in
// ahead of the call's own error.
TEST_F(Zerractl, RefusalsAfterOrWithoutARefresh) {
  struct Case {
    std::string name;
    std::string refresh;  // cached refresh token
    std::vector<MgmtAnswer> answers;
    std::string prefix;  // of the error text, before the call's own error
    std::string reason;  // of the printed record
    std::vector<std::string> ops;
  } cases[] = {
      {"retry refused again",
       "R0",
       {MgmtAnswer::Error("shared.auth.access_token_expired", {}, "first"),
        MgmtAnswer::Error("shared.auth.access_token_invalid", {}, "second")},
       "",
       "second",
       {"AuthGetCurrentUser", "AuthRefreshToken", "AuthGetCurrentUser"}},
      {"no refresh token",
       "",
       {MgmtAnswer::Error("shared.auth.access_token_invalid", {}, "first")},
       "session expired; run `zerractl auth login`: ",
       "first",
       {"AuthGetCurrentUser"}},
      {"mfa needed",
       "R0",
       {MgmtAnswer::Error("shared.auth.mfa.needed", {}, "first")},
       "session requires MFA verification; run `zerractl auth login` to complete MFA: ",
       "first",
       {"AuthGetCurrentUser"}},
      {"other record",
       "R0",
       {MgmtAnswer::Error("shared.auth.permission_denied", {}, "first")},
       "",
       "first",
       {"AuthGetCurrentUser"}},
  };
  // Not const, because the answers are moved out of the case into the server's script.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MgmtServer srv;
    home.Write("zerra.conf", "api:\n  grpc_m: " + srv.target() + "\n");
    // The store gains an entry for each case's server, so this also relies on the program looking
    // tokens up by endpoint.
    CacheTokens(srv.target(), "A0", c.refresh);
    for (auto& a : c.answers) srv.Script("AuthGetCurrentUser", std::move(a));
    // The refresh answer is scripted in every case, so a missing AuthRefreshToken in the list of
    // calls is the program's choice and not the script's.
    srv.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A1","refresh_token":"R1"})"));
    auto r = Run({"auth", "whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("error: " + c.prefix + "rpc error: code = Unknown desc = {"));
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    // The first newline is also the last character, so the error and its printed record must stay
    // on one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    std::vector<std::string> ops;
    for (const auto& call : srv.Calls()) ops.push_back(call.operation);
    EXPECT_EQ(ops, c.ops);
  }
}

TEST_F(Zerractl, RefreshCommand) {
  CacheTokens(E(), "A0", "R0");
  server.Script("AuthRefreshToken", MgmtAnswer::ReplyJSON(R"({"access_token":"A1","refresh_token":"R1"})"));
  auto r = Run({"auth", "refresh"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Refreshed token for " + E() + "\n");
  EXPECT_EQ(Tokens()[E()], (Json{{"access_token", "A1"}, {"refresh_token", "R1"}}));

  // Replaces the entry with one that has an access token but no refresh token, which is not enough
  // for a refresh.
  CacheTokens(E(), "A1", "");
  r = Run({"auth", "refresh"});
  ExpectFailure(r, "no refreshable token cached for " + E());
  // Still the one call of the first run: the second run failed without contacting the server.
  EXPECT_EQ(server.Calls().size(), 1u);
}

TEST_F(Zerractl, LogoutAlwaysClearsTheEntry) {
  CacheTokens(E(), "A0", "R0");
  // A second endpoint's entry shows that logout removes only the entry of the endpoint it talks
  // to.
  CacheTokens("other:1", "B", "S");
  server.Script("AuthLogout", MgmtAnswer::ReplyJSON("{}"));
  auto r = Run({"auth", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out of " + E() + "\n");
  ASSERT_EQ(Operations(), std::vector<std::string>{"AuthLogout"});
  EXPECT_THAT(Authorization(server.Calls()[0]), ElementsAre("A0"));
  EXPECT_FALSE(Tokens().contains(E()));
  EXPECT_TRUE(Tokens().contains("other:1"));

  // The controller unreachable: the entry still goes.
  CacheTokens(E(), "A0", "R0");
  // From here on no call can succeed, yet both remaining logouts must report success and leave the
  // store without the entry.
  server.Stop();
  r = Run({"auth", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out of " + E() + "\n");
  EXPECT_FALSE(Tokens().contains(E()));

  // Nothing cached: the file is written all the same.
  std::filesystem::remove(TokenFile());
  r = Run({"auth", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out of " + E() + "\n");
  EXPECT_EQ(zerra::testing::ReadFile(TokenFile()), "{}\n");
}

// A timeout of zero or less does not mean an endless or an already expired wait: the call gets the
// 30-second deadline instead.
TEST_F(Zerractl, TimeoutIsOneDeadlineWithThirtySecondsForNoneOrNegative) {
  struct Case {
    std::string flag;
    std::chrono::seconds expected;
  } cases[] = {{"0", 30s}, {"-5s", 30s}, {"2s", 2s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    server.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
    const auto before = std::chrono::system_clock::now();
    // The value is joined to the flag with an equals sign so that -5s cannot be taken for a flag
    // of its own.
    auto r = Run({"--timeout=" + c.flag, "info"});
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 0) << r.err;
    // The server sees an absolute time that was fixed at some moment between before and after. For
    // 2s it must therefore lie from before + 1s to after + 3s, which leaves one second of
    // tolerance at each end.
    const auto deadline = server.Calls().back().deadline;
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + c.expected - 1s);
    EXPECT_LE(*deadline, after + c.expected + 1s);
  }
}

TEST_F(Zerractl, NamedEndpointIsSavedAfterASuccess) {
  // The form without a host is used to show that the normalised address is saved and not the typed
  // text: the file below must hold the full target.
  const std::string short_form = ":" + std::to_string(server.port());
  server.Script("GetInfo", MgmtAnswer::Error("shared.system.internal", {}, "down"));
  auto r = Run({"--endpoint", short_form, "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(EndpointFile())) << "nothing saved after a failure";

  server.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
  r = Run({"--endpoint", short_form, "info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zerra::testing::ReadFile(EndpointFile()), E() + "\n");

  // A save that cannot be made warns; the action has happened.
  home.Write("plain", "x");
  server.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
  // The variable is pointed below "plain", which is a regular file. No folder can be made there,
  // so the save fails for any user, root included.
  auto o = Options({"--endpoint", short_form, "info"});
  for (auto& [name, value] : o.env)
    if (name == "ZERRACTL_ENDPOINT_FILE") value = home.File("plain/zerractl.endpoint");
  r = zerra::testing::RunProgram(ZERRACTL, std::move(o));
  // The failed save must not change the exit status, since the call itself succeeded.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_THAT(r.err, StartsWith("warning: endpoint not saved: "));
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(Zerractl, SavedEndpointIsUsedExceptForLogin) {
  MgmtServer saved;
  ASSERT_TRUE(saved.ok());
  home.Write("run/zerractl.endpoint", saved.target() + "\n");
  // Without a cached access token the saved endpoint would be passed over and the run would go to
  // the configured server.
  CacheTokens(saved.target(), "A0", "R0");
  saved.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
  auto r = Run({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(saved.Calls().size(), 1u);

  server.Script("AuthFlowInit", MgmtAnswer::ReplyJSON(kVerifyRequired));
  server.Script("AuthFlowVerify", MgmtAnswer::ReplyJSON(kAuthenticated));
  r = Login({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to " + E() + "\n");
  // The count has not moved since the info run, so login went past the saved endpoint although a
  // token is cached for it, and both of its calls reached the configured server.
  EXPECT_EQ(saved.Calls().size(), 1u);
  EXPECT_EQ(server.Calls().size(), 2u);
}

}  // namespace
}  // namespace zerra::zerractl
