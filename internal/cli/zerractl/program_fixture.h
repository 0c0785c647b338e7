// The fixture of the tests that run zerractl as a program: a scripted management
// server that the configuration names as the local controller, and the program's
// files and variables in a temporary folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fixture/mgmt_server.h"
#include "testing/fixture/program.h"
#include "testing/fixture/tempdir.h"

namespace zerra::zerractl {

using Json = nlohmann::json;
using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtCall;
using zerra::testing::MgmtServer;
using zerra::testing::Program;
using zerra::testing::TempDir;

// GoogleTest builds a new fixture object for each test, so scripted answers, cached tokens, saved
// endpoints and logs do not carry over from one test to the next. Loops inside one test do share
// them.
class Zerractl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a server that did not start.
    ASSERT_TRUE(server.ok());
    // The local controller of the configuration is the scripted server.
    home.Write("zerra.conf", "api:\n  grpc_m: " + E() + "\n");
  }

  std::string E() const { return server.target(); }
  std::string TokenFile() const { return home.File("tokens.json"); }
  std::string EndpointFile() const { return home.File("run/zerractl.endpoint"); }

  // Points the program's files into the temporary folders and removes ZERRACTL_ENDPOINT, so that a
  // value from the developer's shell cannot replace the configured server. Tests may change the
  // returned options before starting the program, for example to give it a terminal as input.
  Program::Options Options(std::vector<std::string> args) {
    return {.args = std::move(args),
            .env = {{"HOME", home.File("home")},
                    {"XDG_CONFIG_HOME", home.File("xdg")},
                    {"TMPDIR", home.File("tmp")},
                    {"ZERRACTL_TOKEN_FILE", TokenFile()},
                    {"ZERRACTL_ENDPOINT_FILE", EndpointFile()},
                    {"ZERRACTL_CONFIG_FILE", home.File("zerra.conf")},
                    {"ZERRA_LOG_DIR", logs.path()}},
            .unset = {"ZERRACTL_ENDPOINT"}};
  }
  Program::Result Run(std::vector<std::string> args, std::string stdin_text = {}) {
    auto o = Options(std::move(args));
    o.stdin_text = std::move(stdin_text);
    return zerra::testing::RunProgram(ZERRACTL, std::move(o));
  }
  // Gives the user name and password as flags, so standard input is left free for an MFA code. The
  // extra words go after them.
  Program::Result Login(std::vector<std::string> extra, std::string stdin_text = {}) {
    std::vector<std::string> args{"auth", "login", "-u", "admin", "--password", "pw"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args), std::move(stdin_text));
  }

  // Adds to the store or replaces one entry: entries of other endpoints in an existing file are
  // read first and written back.
  void CacheTokens(const std::string& endpoint, const std::string& access, const std::string& refresh) {
    Json j = Json::object();
    if (std::filesystem::exists(TokenFile())) j = Json::parse(zerra::testing::ReadFile(TokenFile()));
    j[endpoint] = {{"access_token", access}, {"refresh_token", refresh}};
    home.Write("tokens.json", j.dump(2) + "\n");
  }
  Json Tokens() const { return Json::parse(zerra::testing::ReadFile(TokenFile())); }

  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const auto& c : server.Calls()) ops.push_back(c.operation);
    return ops;
  }
  static Json Request(const MgmtCall& c) { return Json::parse(c.request_json); }
  // Returns the whole list of values, so a test can tell one authorization entry from a repeated
  // one, and none from an empty one.
  static std::vector<std::string> Authorization(const MgmtCall& c) {
    auto it = c.metadata.find("authorization");
    return it == c.metadata.end() ? std::vector<std::string>{} : it->second;
  }
  // The call's token, or "-" without one.
  static std::string Token(const MgmtCall& c) {
    auto a = Authorization(c);
    return a.empty() ? "-" : a[0];
  }
  // The failure line of a run: one "error: " line and nothing after it.
  static void ExpectFailure(const Program::Result& r, const std::string& text) {
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith("error: " + text + "\n"));
    EXPECT_EQ(r.err.find("error: "), r.err.rfind("error: ")) << r.err;
  }

  MgmtServer server;
  TempDir home{"zerractl-home"};
  // Kept apart from home so that a test can read each file in this folder as a log.
  TempDir logs{"zerractl-logs"};
};

}  // namespace zerra::zerractl
