// zerracli's commands as a user runs them: the program against the scripted
// management server, with a usable access token cached and the start-up GetInfo
// answered on every run. Requests are compared as JSON, output byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/program.h"
#include "testing/fixture/tempdir.h"

namespace zerra::cli::testing {

using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtCall;
using zerra::testing::MgmtServer;
using zerra::testing::Program;
using zerra::testing::TempDir;

// Signed by nobody, expiring in 2100: usable for the login gate.
inline constexpr char kUsableToken[] =
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1IiwiZXhwIjo0MTAyNDQ0ODAwfQ.Zm9yZWlnbg";

inline json::Value JSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class CommandHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + server.target() + "\n");
    tokens.Write("token", std::string(R"({"AccessToken":")") + kUsableToken + R"(","RefreshToken":"R"})");
  }

  // One run of zerracli with `args`; `answers` are queued first, by operation.
  Program::Result Run(std::vector<std::string> args,
                      std::vector<std::pair<std::string, MgmtAnswer>> answers = {}) {
    server.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"v26.10.5"})"));
    for (auto& [op, answer] : answers) server.Script(op, std::move(answer));
    const size_t before = server.Calls().size();
    auto r =
        zerra::testing::RunProgram(ZERRACLI_PROBE, {.args = std::move(args),
                                                    .env = {{"ZERRACLI_TOKEN_FILE", tokens.File("token")},
                                                            {"ZERRA_PLUGIN_DIR", home.File("plugins")},
                                                            {"ZERRA_LOG_DIR", logs.path()},
                                                            {"MONGOC_DISABLE_SHM", "1"}},
                                                    .dir = home.path()});
    auto calls = server.Calls();
    sent.assign(calls.begin() + static_cast<std::ptrdiff_t>(std::min(before + 1, calls.size())), calls.end());
    return r;
  }

  // Runs without a cached token and with nothing on standard input.
  Program::Result RunLoggedOut(std::vector<std::string> args) {
    tokens.Write("token", "");
    return Run(std::move(args));
  }

  // Runs `args` followed by `flags` and expects success without output, the
  // operations `ops`, and their last request equal to the JSON `request`.
  void ExpectSent(std::vector<std::string> args, const std::vector<std::string>& flags,
                  std::vector<std::pair<std::string, MgmtAnswer>> answers,
                  const std::vector<std::string>& ops, std::string_view request) {
    args.insert(args.end(), flags.begin(), flags.end());
    std::string line;
    for (const std::string& a : args) line += " " + a;
    SCOPED_TRACE(line);
    auto r = Run(std::move(args), std::move(answers));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(Operations(), ops);
    EXPECT_EQ(Request(ops.size() - 1), JSON(request));
  }

  // The operations the last run called after start-up.
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const MgmtCall& c : sent) ops.push_back(c.operation);
    return ops;
  }
  // The i-th request of the last run after start-up, as JSON (null when absent).
  json::Value Request(size_t i = 0) const {
    if (i >= sent.size()) return json::Value();
    auto v = json::Parse(sent[i].request_json);
    return v ? *v : json::Value();
  }

  MgmtServer server;
  TempDir home{"zerracli-home"};
  TempDir tokens{"zerracli-tokens"};
  TempDir logs{"zerracli-logs"};
  std::vector<MgmtCall> sent;
};

}  // namespace zerra::cli::testing
