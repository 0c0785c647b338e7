/*
 * Runs the rpc commands end to end against an in-process management server and checks the printed
 * text, the errors and what the server received. Most tests go through Exec, which builds the
 * command tree, runs it and returns the error together with the output. Server replies are
 * scripted per operation before a run, and server_.Calls() shows afterwards which calls arrived,
 * with their metadata, body and deadline. The last tests call the resolver and the JSON printer
 * directly.
 */
#include "internal/cli/grpccall/grpccall.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "common/grpc_error.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/tempdir.h"

namespace zerra::grpccall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zerra::testing::MgmtAnswer;

constexpr const char* kService = "zerra_management.Management";

// Tests steer a run by changing endpoint_, timeout_ or token_ beforehand: the configuration
// callbacks read these members when the command runs, not when the fixture is built.
class RpcCommandTest : public ::testing::Test {
 protected:
  struct Run {
    Err err;
    std::string out;
  };

  // Each run gets a new command tree, so flags set in one run cannot carry over to the next.
  // Callers leave out the group name, which is put in front here.
  Run Exec(std::vector<std::string> words) {
    cmdline::Command root("zerractl");
    root.silence_errors = true;
    CommandConfig cfg;
    cfg.Use = "rpc";
    cfg.Short = "Call any gRPC operation of the controller";
    cfg.ServiceName = kService;
    cfg.Endpoint = [this] { return endpoint_; };
    cfg.Timeout = [this] { return timeout_; };
    cfg.Token = [this] { return token_(); };
    cfg.AuthByDefault = true;
    cfg.DefaultJSON = "{}";
    root.AddCommand(NewCommand(std::move(cfg)));
    // Error output is captured to keep it off the test log; the tests look at the returned Err
    // instead.
    std::ostringstream out, err;
    root.SetOut(out);
    root.SetErr(err);
    words.insert(words.begin(), "rpc");
    cmdline::Outcome o = root.Execute(words);
    return {o.err, out.str()};
  }

  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The server must stay declared before endpoint_, whose initialiser asks it for its address.
  zerra::testing::MgmtServer server_;
  std::string endpoint_ = server_.target();
  // Zero selects the command's default timeout.
  std::chrono::nanoseconds timeout_{};
  TokenFunc token_ = [] { return Result<std::string>("t"); };
};

TEST_F(RpcCommandTest, ListsEveryMethodInServiceOrder) {
  Run r = Exec({"list"});
  ASSERT_FALSE(r.err) << r.err.Message();
  auto lines = Lines(r.out);
  // The count and the first and last lines tie the listing to the service definition, so adding a
  // method means updating them.
  ASSERT_EQ(lines.size(), 114u);
  EXPECT_EQ(lines.front(), "GetInfo\tunary\tzerra_management.Empty -> zerra_management.ControllerInfo");
  EXPECT_EQ(lines.back(),
            "GetMetricsOfService\tunary\tzerra_management.Node.Service.Metrics.GetReq -> "
            "zerra_management.Node.Service.Metrics");
  // Holds while the service has no streaming methods; the first one added would fail here.
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("\tunary\t"));
}

TEST_F(RpcCommandTest, Describe) {
  Run r = Exec({"describe", "GetInfo"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // Compared in full because this fixes the layout, including the "{}" printed for a message
  // without fields.
  EXPECT_EQ(r.out,
            "method: /zerra_management.Management/GetInfo\n"
            "input:  zerra_management.Empty\n"
            "output: zerra_management.ControllerInfo\n"
            "stream: unary\n"
            "json_template:\n"
            "{}\n");

  // Message fields show as null, the enum as the name of its zero value and strings as "".
  r = Exec({"describe", "AuthFlowInit"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("json_template:\n"
                               "{\n"
                               "  \"device_info\": null,\n"
                               "  \"method\": \"CREDENTIAL_METHOD_UNSPECIFIED\",\n"
                               "  \"username\": \"\",\n"
                               "  \"phone\": null,\n"
                               "  \"email\": \"\"\n"
                               "}\n"));

  // The JSON mapping writes 64-bit integers as strings, hence the quoted zero.
  r = Exec({"describe", "MintEnrollmentToken"});
  EXPECT_THAT(r.out, HasSubstr("\"ttl_seconds\": \"0\""));
  r = Exec({"describe", "CreateNode"});
  for (const char* member : {"\"type\": \"TYPE_UNKNOWN\"", "\"managed\": false", "\"location\": null",
                             "\"info\": null", "\"service_names\": []"})
    EXPECT_THAT(r.out, HasSubstr(member));

  // Called directly, the template has no final line feed; Describe adds it. The map shows as {}
  // and the ports as unquoted zeros.
  auto info = JSONTemplate(
      *pb::DescriptorPool::generated_pool()->FindMessageTypeByName("zerra_management.ControllerInfo"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info,
            "{\n"
            "  \"zerrac_version\": \"\",\n"
            "  \"service_versions\": {},\n"
            "  \"port\": 0,\n"
            "  \"port_pending\": 0\n"
            "}");

  // A wrong argument count is refused before the callback runs, so args[0] is not read from an
  // empty list.
  EXPECT_EQ(Exec({"describe"}).err.Message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(Exec({"describe", "a", "b"}).err.Message(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(Exec({"call"}).err.Message(), "accepts 1 arg(s), received 0");
}

TEST_F(RpcCommandTest, CallWithoutTokenPrintsTheReplyAsIndentedJSON) {
  // The reply lists port ahead of service_versions and key "b" ahead of "a". The expected text has
  // the fields in declaration order and the map keys sorted, and leaves out the unset
  // port_pending.
  server_.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"v1","port":52766,
      "service_versions":{"b":"2","a":"1"}})"));
  // A token function that fails shows that --no-auth skips it: had it been asked, the run would
  // have returned "no token".
  token_ = [] { return Result<std::string>(std::unexpected(Err::New("no token"))); };
  Run r = Exec({"call", "getinfo", "--no-auth"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "{\n"
            "  \"zerrac_version\": \"v1\",\n"
            "  \"service_versions\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"port\": 52766\n"
            "}\n");
  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "GetInfo");
  EXPECT_EQ(calls[0].metadata.count("authorization"), 0u);
  // With no body flag given, the configured DefaultJSON is what arrives.
  EXPECT_EQ(calls[0].request_json, "{}");
}

TEST_F(RpcCommandTest, TokenAndErrors) {
  server_.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
  ASSERT_FALSE(Exec({"call", "GetInfo"}).err);
  ASSERT_EQ(server_.Calls().size(), 1u);
  EXPECT_THAT(server_.Calls()[0].metadata["authorization"], ElementsAre("t"));

  // The typed client over a dialled connection: the token joins what the call carries.
  auto conn = Dial(server_.target(), "t2");
  ASSERT_TRUE(conn.has_value());
  management::CallOptions options;
  options.metadata.emplace_back("x-trace", "1");
  server_.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
  ASSERT_TRUE(NewManagementClient(*conn).GetInfo(options, {}).has_value());
  ASSERT_EQ(server_.Calls().size(), 2u);
  EXPECT_THAT(server_.Calls()[1].metadata["authorization"], ElementsAre("t2"));
  EXPECT_THAT(server_.Calls()[1].metadata["x-trace"], ElementsAre("1"));
  // Dialling contacts nothing.
  EXPECT_TRUE(Dial("127.0.0.1:1", "").has_value());

  // The token error is passed on word for word, so its advice on logging in reaches the user.
  token_ = [] {
    return Result<std::string>(
        std::unexpected(Err::New("not logged in for 127.0.0.1:1; run zerractl auth login")));
  };
  EXPECT_EQ(Exec({"call", "GetInfo"}).err.Message(),
            "not logged in for 127.0.0.1:1; run zerractl auth login");
  token_ = [] { return Result<std::string>("t"); };

  // The unknown field "zz" makes the parser fail. The length check makes sure that the parser's
  // own reason follows the prefix.
  Run r = Exec({"call", "UpdatePort", "--json", R"({"zz":1})"});
  EXPECT_THAT(r.err.Message(), StartsWith("invalid request json: "));
  EXPECT_GT(r.err.Message().size(), std::string("invalid request json: ").size());
  // The file "missing" does not exist, yet the conflict is what gets reported, because both flags
  // are compared before any file is opened.
  EXPECT_EQ(Exec({"call", "GetInfo", "--json", "{}", "--json-file", "missing"}).err.Message(),
            "use either --json or --json-file, not both");
  // A single blank is not empty as a string, so this covers the trimming in Dial's check.
  endpoint_ = " ";
  EXPECT_EQ(Exec({"call", "GetInfo"}).err.Message(), "endpoint cannot be empty");
  // The two calls are the successful ones above: the first command and the typed client.
  EXPECT_EQ(server_.Calls().size(), 2u) << "none of the failures reached the server";
  endpoint_ = server_.target();

  // The controller's error comes back as the client's call error, unchanged.
  server_.Script("GetInfo", MgmtAnswer::Error("shared.auth.access_token_expired", {}, "expired"));
  r = Exec({"call", "GetInfo"});
  // As finds the typed error inside the generic Err, so callers can still get at the gRPC status.
  auto call_error = r.err.As<common::CallError>();
  ASSERT_TRUE(call_error) << r.err.Message();
  EXPECT_EQ(call_error->status().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(call_error->status().error_message(), HasSubstr("shared.auth.access_token_expired"));
  EXPECT_EQ(r.out, "");
}

// "-" is an ordinary file name for --json-file. The test puts such a file in the working directory
// and different text on standard input, then checks which of the two was used.
TEST_F(RpcCommandTest, BodyFromAFileNamedDashAndNotFromStandardInput) {
  zerra::testing::TempDir dir;
  dir.Write("-", R"({"port": 7})");
  const auto cwd = std::filesystem::current_path();
  // The name "-" is relative, so the process has to be in the directory that holds the file. The
  // old directory is restored before the result is asserted.
  std::filesystem::current_path(dir.path());
  // Standard input holds text that must still be there afterwards.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard input so that it can be put back once the pipe has served.
  const int saved_stdin = ::dup(0);
  // Nine bytes fit in the pipe's buffer, so the write does not wait for a reader. Closing the
  // write end afterwards means that the read below would see end of file, and not hang, if the
  // command had consumed the text.
  ASSERT_EQ(::write(fds[1], "untouched", 9), 9);
  ::close(fds[1]);
  ::dup2(fds[0], 0);
  ::close(fds[0]);

  server_.Script("UpdatePort", MgmtAnswer::ReplyJSON("{}"));
  Run r = Exec({"call", "UpdatePort", "--json-file", "-"});

  char buf[16] = {};
  const ssize_t n = ::read(0, buf, sizeof buf);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(r.err) << r.err.Message();
  // A failed read returns -1, which must not be used as a length; it counts as no text.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "untouched");
  ASSERT_EQ(server_.Calls().size(), 1u);
  EXPECT_EQ(server_.Calls()[0].request_json, R"({"port":7})");
}

TEST_F(RpcCommandTest, OneDeadlineFromTheTimeout) {
  const struct {
    std::chrono::nanoseconds timeout;
    std::chrono::seconds want;
  } cases[] = {{std::chrono::seconds(0), std::chrono::seconds(30)},
               {std::chrono::seconds(-1), std::chrono::seconds(30)},
               {std::chrono::seconds(5), std::chrono::seconds(5)}};
  // Taking the start before the run puts the deadline about c.want after it. The margins allow for
  // slow runs and rounding: for 5 s it must lie more than 2 s and at most 6 s after the start.
  for (const auto& c : cases) {
    timeout_ = c.timeout;
    server_.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
    const auto start = std::chrono::system_clock::now();
    ASSERT_FALSE(Exec({"call", "GetInfo"}).err);
    const auto deadline = server_.Calls().back().deadline;
    ASSERT_TRUE(deadline.has_value());
    const auto left = *deadline - start;
    EXPECT_GT(left, c.want - std::chrono::seconds(3)) << c.want.count();
    EXPECT_LE(left, c.want + std::chrono::seconds(1)) << c.want.count();
  }
}

TEST_F(RpcCommandTest, MethodNames) {
  // Only the part after the last slash counts, or after the last dot if there is no slash, so the
  // service in "other.Service/GetInfo" is not compared. "GetInfo/" leaves an empty name and fails,
  // quoting the text as typed. The long s in the ListUsers case folds to s. Its literal is split
  // because the "e" after \xBF would otherwise be read as another hex digit.
  const struct {
    const char* text;
    const char* want;  // the operation called, or the error
  } cases[] = {
      {"GetInfo", "GetInfo"},
      {"getinfo", "GetInfo"},
      {"GETINFO", "GetInfo"},
      {"  GetInfo\t", "GetInfo"},
      {"/zerra_management.Management/GetInfo", "GetInfo"},
      {"zerra_management.Management/GetInfo", "GetInfo"},
      {"zerra_management.Management.GetInfo", "GetInfo"},
      {"other.Service/GetInfo", "GetInfo"},
      {"li\xC5\xBFtu\xC5\xBF"
       "er\xC5\xBF",
       "ListUsers"},
      {"Get_Info", "method \"Get_Info\" not found on zerra_management.Management"},
      {"GetInfo/", "method \"GetInfo/\" not found on zerra_management.Management"},
      {"GetInf\xC3\xB6", "method \"GetInf\xC3\xB6\" not found on zerra_management.Management"},
  };
  for (const auto& c : cases) {
    // Both operations are scripted in every round, so a name resolved to the wrong one still gets
    // a reply and shows up in the operation check.
    server_.Script("GetInfo", MgmtAnswer::ReplyJSON("{}"));
    server_.Script("ListUsers", MgmtAnswer::ReplyJSON("{}"));
    const size_t before = server_.Calls().size();
    Run r = Exec({"call", c.text, "--no-auth"});
    // A name that should have worked but failed is caught here too, because its error text cannot
    // equal the operation name in c.want.
    if (r.err) {
      EXPECT_EQ(r.err.Message(), c.want) << c.text;
      EXPECT_EQ(server_.Calls().size(), before) << c.text;
      continue;
    }
    ASSERT_EQ(server_.Calls().size(), before + 1) << c.text;
    EXPECT_EQ(server_.Calls().back().operation, c.want) << c.text;
  }
  // The Kelvin sign folds to k.
  auto m = resolveMethod(kService,
                         "MintEnrollmentto\xE2\x84\xAA"
                         "en");
  // resolveMethod is used directly, as the folding can be checked without a call.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->second->name(), "MintEnrollmentToken");
}

TEST(ResolveService, Errors) {
  auto nope = resolveService("zerra_management.Nope");
  ASSERT_FALSE(nope.has_value());
  EXPECT_THAT(nope.error().Message(),
              StartsWith("service zerra_management.Nope not found in generated descriptors: "));
  // The lookup failure wraps a cause, which callers can inspect apart from the message text.
  EXPECT_EQ(nope.error().Wrapped().size(), 1u);
  // This name exists but belongs to a message, which gives a different error from a name that is
  // unknown.
  auto empty = resolveService("zerra_management.Empty");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "zerra_management.Empty is not a service descriptor");
}

TEST(MarshalJSON, KeepsThePrintersOrderAndStrings) {
  const pb::Descriptor* node =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName("zerra_management.Node");
  ASSERT_NE(node, nullptr);
  // The factory is declared before the message so that it is destroyed after it; the message
  // relies on the factory's prototype.
  pb::DynamicMessageFactory factory;
  std::unique_ptr<pb::Message> msg(factory.GetPrototype(node)->New());
  // The input names service_node before enrollment_state, the reverse of the expected output, and
  // gives the enum as a number, which the mapping accepts.
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"service_node": {}, "enrollment_state": 1, "name": "a\n  b"})", msg.get())
                  .ok());
  auto text = marshalJSON(*msg);
  ASSERT_TRUE(text.has_value());
  // The line feed and two blanks inside the string look like indentation; they must come out as an
  // escaped \n with both blanks kept.
  EXPECT_THAT(*text, HasSubstr("  \"name\": \"a\\n  b\""));
  EXPECT_LT(text->find("enrollment_state"), text->find("service_node"));
  // Exactly one line feed ends the text.
  EXPECT_TRUE(text->ends_with("}\n") && !text->ends_with("\n\n"));
}

}  // namespace
}  // namespace zerra::grpccall
