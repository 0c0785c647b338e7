/*
 * Tests the choice of endpoint directly, with the configuration, saved endpoint and token store as
 * real files in a temporary folder that environment variables lead to. Results and errors are
 * folded into one string, so a case compares plain text. The port tells the sources apart: 12766
 * comes from the dev mode and 52766 from the default, while saved endpoints have addresses of
 * their own. Files and variables stay in place within a test, so later steps depend on earlier
 * ones and their order matters.
 */
#include "internal/cli/zerractl/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli_env_test.h"
#include "internal/cli/zerractl/token_store.h"
#include "modules/cmdline/command.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::zerractl {
namespace {

using ::testing::HasSubstr;

class ResolveTest : public zerra::testing::CliEnvTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the overriding SetUp, so without this line the base fixture's
    // preparation would be left out.
    CliEnvTest::SetUp();
    token_file_ = dir_.File("tokens.json");
  }
  // The resolved endpoint, or "error: <text>".
  std::string Resolve(std::string endpoint, bool redo = false) {
    // The parameter is a copy that resolveEndpoint overwrites. An Err that tests true is a
    // failure.
    if (Err e = resolveEndpoint(endpoint, token_file_, redo)) return "error: " + e.Message();
    return endpoint;
  }
  void Config(const std::string& yaml) { Set("ZERRACTL_CONFIG_FILE", dir_.Write("etc/zerra.conf", yaml)); }
  std::string Local() {
    auto r = localControllerEndpoint();
    return r ? *r : "error: " + r.error().Message();
  }

  std::string token_file_;
};

// A blank grpc_m falls through to the mode. A list at the top or an api that is no map counts as
// not found. Of two api keys the first decides, so the second one's ":1" is not seen and dev gives
// 12766. An alias is not followed, which leaves the default.
TEST_F(ResolveTest, LocalControllerEndpoint) {
  const struct {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"api: {grpc_m: \":52766\"}\n", "127.0.0.1:52766"},
      {"api: {grpc_m: ' localhost:9 '}\n", "127.0.0.1:9"},
      {"api: {grpc_m: \" \"}\nmode: dev\n", "127.0.0.1:12766"},
      {"mode: \" dev \"\n", "127.0.0.1:12766"},
      {"mode: Dev\n", "127.0.0.1:52766"},
      {"- mode: dev\n", "127.0.0.1:52766"},
      {"api: x\n", "127.0.0.1:52766"},
      {"api: {other: 1}\napi: {grpc_m: \":1\"}\nmode: dev\n", "127.0.0.1:12766"},
      {"base: &b {grpc_m: \":1\"}\napi: *b\n", "127.0.0.1:52766"},
  };
  for (const auto& c : cases) {
    Config(c.yaml);
    EXPECT_EQ(Local(), c.want) << c.yaml;
  }

  // A missing file is no error; the default address applies.
  Set("ZERRACTL_CONFIG_FILE", dir_.File("none.conf"));
  EXPECT_EQ(Local(), "127.0.0.1:52766");

  Config("api: [1, \n");
  EXPECT_THAT(Local(), HasSubstr("error: yaml: line "));
  // Builds 120 nested maps, each indented two blanks further, to go beyond the depth the reader
  // accepts. This must come back as an error, like the broken list above.
  std::string deep;
  for (int i = 0; i < 120; i++) deep += std::string(2 * i, ' ') + "api:\n";
  Config(deep);
  EXPECT_THAT(Local(), HasSubstr("error: yaml: line "));
}

TEST_F(ResolveTest, Resolution) {
  // Named endpoints win and are normalised.
  EXPECT_EQ(Resolve(":52766"), "127.0.0.1:52766");
  // Asking for a new login makes no difference to a named endpoint; only the blanks are trimmed.
  EXPECT_EQ(Resolve(" ctl.example:1 ", true), "ctl.example:1");
  // Nothing saved, no configuration.
  EXPECT_EQ(Resolve(" "), "127.0.0.1:52766");

  Config("mode: dev\n");
  dir_.Write("run/zerractl.endpoint", " 10.0.0.5:52766\n");
  TokenStore store{token_file_};

  // Saved, but no access token cached for it.
  ASSERT_FALSE(store.Save("10.0.0.5:52766", "", "R"));
  // A refresh token alone is not enough for the saved endpoint to be used.
  EXPECT_EQ(Resolve(""), "127.0.0.1:12766");

  // Save returns an Err, so false means that the entry was written.
  ASSERT_FALSE(store.Save("10.0.0.5:52766", "A", "R"));
  EXPECT_EQ(Resolve(""), "10.0.0.5:52766");
  EXPECT_EQ(Resolve("", true), "127.0.0.1:12766");

  // A token file that does not parse only means the saved endpoint is not used.
  dir_.Write("tokens.json", "{");
  EXPECT_EQ(Resolve(""), "127.0.0.1:12766");

  // A saved endpoint is normalised before its token entry is looked up.
  dir_.Write("run/zerractl.endpoint", "localhost:7\n");
  // The entry is stored under the normalised address, while the file says localhost. Its refresh
  // token is empty, which shows that the access token alone decides.
  ASSERT_FALSE(store.writeAll({{"127.0.0.1:7", {"A", ""}}}));
  EXPECT_EQ(Resolve(""), "127.0.0.1:7");

}

TEST_F(ResolveTest, UnreadableSavedEndpointCountsAsAbsent) {
  Config("mode: dev\n");
  ASSERT_FALSE(TokenStore{token_file_}.Save("10.0.0.5:52766", "A", "R"));
  const std::string saved = dir_.Write("run/zerractl.endpoint", "10.0.0.5:52766\n");
  // Each call has its own stream and overwrites warned, so an empty string proves that this very
  // call gave no warning.
  auto resolve = [&](std::string named, bool redo, std::string& warned) {
    std::ostringstream warn;
    Err e = resolveEndpoint(named, token_file_, redo, &warn);
    warned = warn.str();
    return e ? "error: " + e.Message() : named;
  };
  std::string warned;
  // A folder in the file's place: the local controller, one warning naming the path.
  Set("ZERRACTL_ENDPOINT_FILE", dir_.File("run"));
  // Reading a folder as a file fails for root as well, so this part does not depend on who runs
  // the test.
  EXPECT_EQ(resolve("", false, warned), "127.0.0.1:12766");
  EXPECT_THAT(warned, ::testing::StartsWith("warning: saved endpoint ignored: "));
  EXPECT_THAT(warned, HasSubstr(dir_.File("run")));
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1);
  // A named endpoint or a new login never reads the file.
  EXPECT_EQ(resolve("10.1.1.1:1", false, warned), "10.1.1.1:1");
  EXPECT_EQ(warned, "");
  EXPECT_EQ(resolve("", true, warned), "127.0.0.1:12766");
  EXPECT_EQ(warned, "");

  // Root's file (0600 in a 0700 folder) read by another user, who can read the configuration.
  Set("ZERRACTL_ENDPOINT_FILE", saved);
  // The other user must be able to pass these folders and read the configuration. Otherwise the
  // run could not reach 12766, and the denial would not come from the saved file alone.
  for (const std::string& d : {dir_.path(), dir_.File("etc")}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.File("etc/zerra.conf").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.File("run").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(saved.c_str(), 0600), 0);
  // Without root the test's user owns the file and could still read it at 0600, so its own read
  // permission is taken away too.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(saved.c_str(), 0), 0);
  }
  std::string got;
  // The verdict is the return code: 0 only if the local controller was chosen and the warning
  // names the denied access.
  int rc = testing::RunUnprivileged([&] {
    got = resolve("", false, warned);
    return got == "127.0.0.1:12766" && warned.find("Permission denied") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(ResolveTest, EndpointWasSpecified) {
  bool seen = false, specified = false;
  // The hook runs inside the leaf command, while the flag belongs to the root, so the check has to
  // find it from below.
  const cmdline::Hook run = [&](cmdline::Command& c, const std::vector<std::string>&) {
    seen = true;
    specified = endpointWasSpecified(c, "ZERRACTL_ENDPOINT");
    return Err();
  };
  // An empty --endpoint= counts as named because the flag was given, but an empty variable does
  // not. A variable holding one blank does count.
  const struct {
    std::vector<std::string> words;
    const char* var;  // nullptr: unset
    bool want;
  } cases[] = {
      {{"leaf"}, nullptr, false}, {{"leaf", "--endpoint="}, nullptr, true},
      {{"leaf"}, "", false},      {{"leaf"}, " ", true},
      {{"leaf"}, "h:1", true},
  };
  for (const auto& c : cases) {
    if (c.var)
      Set("ZERRACTL_ENDPOINT", c.var);
    else
      Unset("ZERRACTL_ENDPOINT");
    // A new command tree for each case, so that a flag marked as given in one case is not still
    // marked in the next.
    cmdline::Command root("zerractl");
    std::string endpoint;
    root.PersistentFlags().Text(&endpoint, "endpoint", "controller endpoint");
    root.AddCommand(std::make_unique<cmdline::Command>("leaf")).run = run;
    seen = false;
    ASSERT_FALSE(root.Execute(c.words).err);
    // Proves that the hook ran in this round; otherwise specified could still hold the previous
    // case's answer.
    ASSERT_TRUE(seen);
    EXPECT_EQ(specified, c.want) << (c.words.size() > 1 ? c.words[1] : "")
                                 << " var=" << (c.var ? c.var : "unset");
  }
}

}  // namespace
}  // namespace zerra::zerractl
