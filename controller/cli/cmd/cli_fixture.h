// Runs zerracli as a program against the scripted management server, with its
// configuration, token file, plug-in folder and logs in temporary folders. Each
// Run scripts start-up's GetInfo with `info`; Calls gives the calls the last run
// made after it.
//
//   class MyTest : public zerra::cli::cmd::CliFixture {};
//   server.Script("GetAllServices", MgmtAnswer::ReplyJSON("{}"));
//   auto r = Run({"service", "show", "all"});   // r.out, r.err, r.status
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/cli/cmd/test_jwt.h"
#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/program.h"
#include "testing/fixture/tempdir.h"

namespace zerra::cli::cmd {

class CliFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    home.Write("config/zerra.conf", "api:\n  grpc_m: " + server.target() + "\n");
    std::filesystem::create_directories(home.File("plugins"));
    CacheUsableToken();
  }

  // The answer of start-up's GetInfo, in the JSON mapping.
  std::string info = R"({"zerrac_version":"v26.10.5"})";

  zerra::testing::Program::Options Options(std::vector<std::string> args) {
    return {.args = std::move(args),
            .env = {{"ZERRACLI_TOKEN_FILE", tokens.File("token")},
                    {"ZERRA_PLUGIN_DIR", home.File("plugins")},
                    {"ZERRA_LOG_DIR", logs.path()},
                    // The document-store client's shared-memory counters warn on a busy machine.
                    {"MONGOC_DISABLE_SHM", "1"}},
            .dir = home.path()};
  }
  zerra::testing::Program::Result Run(std::vector<std::string> args) { return Run(Options(std::move(args))); }
  zerra::testing::Program::Result Run(zerra::testing::Program::Options options) {
    server.Script("GetInfo", zerra::testing::MgmtAnswer::ReplyJSON(info));
    for (auto& [op, answer] : after_start_up_) server.Script(op, std::move(answer));
    after_start_up_.clear();
    seen_ = server.Calls().size() + 1;
    return zerra::testing::RunProgram(ZERRACLI_PROBE, std::move(options));
  }
  // Scripts `answer` for the next Run after start-up's GetInfo (for a command's own GetInfo).
  void ScriptAfterStartUp(std::string op, zerra::testing::MgmtAnswer answer) {
    after_start_up_.emplace_back(std::move(op), std::move(answer));
  }
  // Copies the plug-in `source` into the plug-in folder as `service`.so.
  void Plant(const std::string& source, const std::string& service) {
    std::filesystem::copy_file(source, home.File("plugins/" + service + ".so"));
  }
  void CacheUsableToken() {
    tokens.Write("token",
                 R"({"AccessToken":")" + TestJwt(std::chrono::hours(1)) + R"(","RefreshToken":"R0"})");
  }
  // The calls of the last run after its start-up's GetInfo.
  std::vector<zerra::testing::MgmtCall> Calls() const {
    auto calls = server.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, calls.size())));
    return calls;
  }
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const auto& c : Calls()) ops.push_back(c.operation);
    return ops;
  }

  zerra::testing::MgmtServer server;
  zerra::testing::TempDir home{"zerracli-home"};
  zerra::testing::TempDir tokens{"zerracli-tokens"};
  zerra::testing::TempDir logs{"zerracli-logs"};

 private:
  size_t seen_ = 0;
  std::vector<std::pair<std::string, zerra::testing::MgmtAnswer>> after_start_up_;
};

}  // namespace zerra::cli::cmd
