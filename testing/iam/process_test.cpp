// The stand-in as a program: port 0 with a port file, the sample seed, its
// refusal of remote addresses, its own word on what it is, no secret in its
// output, and no process left.
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "testing/fixture/tempdir.h"
#include "testing/iam/recipe.h"
#include "testing/iam/test_util.h"

// POSIX leaves it to the program to declare this variable; posix_spawn below gets it so that the
// child inherits the test's environment.
extern char** environ;

namespace zerra::testing::iam_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Asks a running server for its services and returns the names in the order of the reply. A failed
// call is reported here and gives an empty list, so the caller's comparison fails as well.
std::vector<std::string> ServiceNames(const std::string& address) {
  auto stub = ::iam::Iam::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // Without a deadline, a server that accepts the connection but never answers would hang the
  // test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::iam::Services services;
  grpc::Status s = stub->ServiceList(&context, ::iam::Empty(), &services);
  EXPECT_TRUE(s.ok()) << s.error_message();
  std::vector<std::string> names;
  for (const auto& svc : services.services()) names.push_back(svc.service_name());
  return names;
}

// Signal 0 delivers nothing and only tests whether the pid exists. ESRCH is required because kill
// also fails with EPERM for a process that does exist. A child that has ended but was not waited
// for still exists in this sense, so reap it first.
bool Gone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// Spawns the program by hand, without the fixture, so that the raw pipe, the port file and the
// exit status can be checked directly.
TEST(Program, ServesTheSampleSeedOnAFreePort) {
  TempDir dir;
  std::string port_file = dir.File("port");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child needs only the write end; the read end stays with the test alone.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> argv = {IamStandinProgram(),    "--listen",    "127.0.0.1:0", "--seed",
                                   IamStandinSampleSeed(), "--port-file", port_file};
  std::vector<char*> args;
  // The pointers lead into the strings of argv, so argv must not change or go away before
  // posix_spawn has returned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go: while it is open, the read loop below would
  // never see end of file if the child died before printing a line.
  close(fds[1]);

  // The first line, once it serves: "LISTENING <port>".
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // Must stop the test here, since std::stoi throws on text without a number. The prefix has 10
  // characters, so "LISTENING 40123" leaves "40123" for substr(10).
  ASSERT_THAT(line, HasSubstr("LISTENING "));
  int port = std::stoi(line.substr(10));
  EXPECT_GT(port, 0);
  auto written = ReadFile(port_file);
  // Read with no waiting, so the program has to finish the port file before it prints its line.
  EXPECT_EQ(written, std::to_string(port) + "\n");
  EXPECT_EQ(ServiceNames("127.0.0.1:" + std::to_string(port)), (std::vector<std::string>{"zerra", "echo"}));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Reaps the child; until then its pid would linger and Gone would be false.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by a signal, so the program has to catch SIGTERM and
  // leave with 0 by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Gone(pid));
}

TEST(Program, RefusesRemoteAddressesAndSaysWhatItIs) {
  ProgramRun remote = RunProgram({IamStandinProgram(), "--listen", "0.0.0.0:0"});
  EXPECT_NE(remote.exit_code, 0);
  EXPECT_THAT(remote.output, HasSubstr("--allow-remote"));
  // The refusal has to come before the program starts to serve.
  EXPECT_THAT(remote.output, Not(HasSubstr("LISTENING")));

  ProgramRun help = RunProgram({IamStandinProgram(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.output, HasSubstr("stand-in for the IAM server, for development and tests only"));
  EXPECT_THAT(help.output, HasSubstr("Real deployments use a real IAM server"));

  TempDir dir;
  // The key is misspelt on purpose: it must be refused by name, not skipped as if the seed had no
  // services.
  ProgramRun bad_seed = RunProgram(
      {IamStandinProgram(), "--listen", "127.0.0.1:0", "--seed", dir.Write("seed.yaml", "servces: []\n")});
  EXPECT_NE(bad_seed.exit_code, 0);
  EXPECT_THAT(bad_seed.output, HasSubstr("unknown key servces"));
}

TEST(Program, RunsUnderTheServerFixture) {
  auto iam = StartServer(IamStandinSpec({.seed_file = IamStandinSampleSeed()}));
  ASSERT_TRUE(iam) << iam.error().Message();
  EXPECT_EQ(ServiceNames((*iam)->address()), (std::vector<std::string>{"zerra", "echo"}));
  pid_t pid = (*iam)->pid();
  (*iam)->Stop();
  // Holds only if Stop has also waited for the child.
  EXPECT_TRUE(Gone(pid));
  EXPECT_THAT((*iam)->Output(), HasSubstr("LISTENING " + std::to_string((*iam)->port())));
}

TEST(Program, KeepsPasswordsAndCodesOutOfItsOutput) {
  const std::string kPassword = "Seeded-Pa55word-7d1f";
  TempDir dir;
  std::string seed = dir.Write(
      "seed.yaml", "services:\n  - name: zerra\naccounts:\n  - username: alice\n    password: " + kPassword +
                       "\n    email: alice@example.org\n"
                       "    phone: {country_code: \"86\", number: \"13800000000\"}\n"
                       "    services: [zerra]\n");
  auto iam = StartServer(IamStandinSpec({.seed_file = seed}));
  ASSERT_TRUE(iam) << iam.error().Message();
  auto stub = ::iam::Iam::NewStub(grpc::CreateChannel((*iam)->address(), grpc::InsecureChannelCredentials()));
  // A ClientContext serves one call and can't be copied or moved, so each call gets a new one on
  // the heap; the temporary lives until the blocking call has returned.
  auto context = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return c;
  };

  // A code by e-mail, a password reset with a code by SMS, and a wrong old password.
  ::iam::Account::EmailValidate email;
  email.set_service_name("zerra");
  email.set_email("alice@example.org");
  email.set_send_when_exist_only(true);
  ::iam::Code code;
  ASSERT_TRUE(stub->AccountEmailCodeSend(context().get(), email, &code).ok());
  ::iam::Account::PasswordFlowInit init;
  init.set_service_name("zerra");
  init.set_username("alice");
  ::iam::Account::PasswordFlowInitResult flow;
  ASSERT_TRUE(stub->AccountPasswordFlowInit(context().get(), init, &flow).ok());
  ::iam::Account::PasswordFlowSendCode send;
  send.set_service_name("zerra");
  send.set_flow_token(flow.flow_token());
  send.set_method(::iam::Account::PVM_SMS);
  ::iam::Account::PasswordFlowSendCodeResult sent;
  ASSERT_TRUE(stub->AccountPasswordFlowSendCode(context().get(), send, &sent).ok());
  ::iam::Account::PasswordFlowVerify verify;
  verify.set_service_name("zerra");
  verify.set_flow_token(flow.flow_token());
  // The wrong password contains the right one, so the search for kPassword below also catches a
  // log of the rejected attempt.
  verify.set_old_password(kPassword + "x");
  ::iam::Account::PasswordFlowState state;
  EXPECT_FALSE(stub->AccountPasswordFlowVerify(context().get(), verify, &state).ok());

  (*iam)->Stop();
  std::string output = (*iam)->Output();
  // Proves that output was captured; the negative checks after it would pass on an empty string.
  EXPECT_THAT(output, HasSubstr("LISTENING "));
  EXPECT_THAT(output, Not(HasSubstr(kPassword)));
  EXPECT_THAT(output, Not(HasSubstr(flow.flow_token())));
  // Looks for a run of exactly six digits. A port has at most five and the seeded phone number
  // eleven, so neither matches.
  EXPECT_THAT(output, Not(ContainsRegex("(^|[^0-9])[0-9]{6}([^0-9]|$)")));  // whichever codes were sent
}

}  // namespace
}  // namespace zerra::testing::iam_test
