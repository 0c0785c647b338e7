// zerracli's commands as a user runs them (CliFixture), with the answers of a run
// given along with it. Requests are compared as JSON, output byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "controller/cli/cmd/cli_fixture.h"
#include "testing/fixture/log_env.h"

namespace zerra::cli::testing {

using zerra::testing::MgmtAnswer;
using zerra::testing::MgmtCall;
using zerra::testing::MgmtServer;
using zerra::testing::Program;

inline json::Value JSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// CliFixture with the answers of a run given along with it, the run's calls kept
// in `sent`, and requests compared as JSON.
class CommandHarness : public cmd::CliFixture {
 protected:
  // One run of zerracli with `args`; `answers` are queued first, by operation.
  Program::Result Run(std::vector<std::string> args,
                      std::vector<std::pair<std::string, MgmtAnswer>> answers = {}) {
    for (auto& [op, answer] : answers) ScriptAfterStartUp(op, std::move(answer));
    auto r = CliFixture::Run(std::move(args));
    sent = Calls();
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

  // The i-th request of the last run after start-up, as JSON (null when absent).
  json::Value Request(size_t i = 0) const {
    if (i >= sent.size()) return json::Value();
    auto v = json::Parse(sent[i].request_json);
    return v ? *v : json::Value();
  }

  std::vector<MgmtCall> sent;
};

}  // namespace zerra::cli::testing
