#include "testing/iam/test_util.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjose/base64.h>
#include <cjose/util.h>

extern char** environ;

namespace zerra::testing::iam_test {

iam_standin::Seed TestSeed() {
  iam_standin::Seed seed;
  seed.services = {{"zerra", false, {}}, {"echo", false, {}}, {"mfa", true, {}}};
  seed.accounts = {{.username = "alice", .services = {"zerra", "echo"}},
                   {.username = "bob", .services = {"zerra"}}};
  return seed;
}

void StandinTest::SetUp() {
  iam_ = std::make_unique<IamStandin>(IamStandinOptions{.clock = &clock_, .seed = TestSeed()});
  auto port = iam_->Start();
  ASSERT_TRUE(port) << port.error().Message();
  channel_ = grpc::CreateChannel(iam_->address(), grpc::InsecureChannelCredentials());
  stub_ = ::iam::Iam::NewStub(channel_);
  // The seed's ids are new on every start: look them up through the realm.
  for (const auto& a : TestSeed().accounts) {
    auto id = iam_->realm().FindAccountByName(a.username);
    ASSERT_TRUE(id) << a.username;
    ids_[a.username] = *id;
  }
}

void StandinTest::TearDown() {
  stub_.reset();
  channel_.reset();
  iam_.reset();
}

std::unique_ptr<grpc::ClientContext> StandinTest::Context() const {
  auto c = std::make_unique<grpc::ClientContext>();
  // The deadline runs on the system clock, not on clock_, so advancing the fake clock by hours
  // does not time out a call.
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return c;
}

iam_standin::TokenPair StandinTest::Issue(const std::string& service, const std::string& account_id,
                                          const std::string& device, bool mfa_verified) {
  auto pair = iam_->IssueTokens(
      {.service = service, .account_id = account_id, .device_id = device, .mfa_verified = mfa_verified});
  EXPECT_TRUE(pair) << pair.error().Message();
  return pair ? *pair : iam_standin::TokenPair{};
}

errors::Error DecodeError(const grpc::Status& status) {
  errors::Error record;
  Err e = record.UnmarshalJSON(status.error_message());
  EXPECT_FALSE(e) << "not an error record: " << status.error_message();
  return record;
}

::testing::AssertionResult IsStandinError(const grpc::Status& status, const std::string& code,
                                          const std::map<std::string, std::string>& meta) {
  if (status.ok()) return ::testing::AssertionFailure() << "the call passed; expected " << code;
  errors::Error record;
  if (Err e = record.UnmarshalJSON(status.error_message())) {
    return ::testing::AssertionFailure() << "not an error record: " << status.error_message();
  }
  // An empty meta leaves record.Meta unchecked; a non-empty one must match it whole, not as a
  // subset.
  if (record.Code != code || record.Chain != std::vector<std::string>{"iam-standin"} ||
      record.TraceID.empty() || (!meta.empty() && record.Meta != meta)) {
    return ::testing::AssertionFailure() << "expected " << code << ", got " << record.Text();
  }
  return ::testing::AssertionSuccess() << record.Text();
}

std::string Base64URLDecode(std::string_view text) {
  uint8_t* out = nullptr;
  size_t len = 0;
  if (!cjose_base64url_decode(text.data(), text.size(), &out, &len, nullptr)) return {};
  std::string bytes(reinterpret_cast<char*>(out), len);
  cjose_get_dealloc()(out);
  return bytes;
}

namespace {
json::Value Part(const std::string& token, int index) {
  size_t begin = 0;
  // For "h.c.s" and index 1, begin becomes 2 and end 3, which yields "c". With too few dots find
  // returns npos, and npos + 1 wraps to 0, which the check below turns into an empty value.
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  size_t end = token.find('.', begin);
  if (begin == 0 && index > 0) return {};
  auto v = json::Parse(Base64URLDecode(std::string_view(token).substr(begin, end - begin)));
  return v ? *v : json::Value();
}
}  // namespace

json::Value Header(const std::string& token) {
  return Part(token, 0);
}

json::Value Claims(const std::string& token) {
  return Part(token, 1);
}

ProgramRun RunProgram(const std::vector<std::string>& argv) {
  ProgramRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop would never see end of file after the
  // child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  // Output is drained before waitpid, since a child that fills the pipe would block in write while
  // the parent waited for it.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports as in a shell: signal 9 gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace zerra::testing::iam_test
