/*
 * Pins down how an endpoint is normalised, where its files are looked for, how it is saved, and
 * how a value is picked out of YAML settings. Tests that touch variables or files run on the
 * CliEnvTest fixture, which supplies Set, Unset and the dir_ they write into. YAML is tested at
 * two levels: single texts go through ParseTree and lookupNode by way of the Lookup helper, and
 * lists of paths go through LookupYAMLString.
 */
#include "internal/cli/endpoint/endpoint.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli_env_test.h"

namespace zerra::endpoint {
namespace {

using ::testing::HasSubstr;
using EndpointTest = zerra::testing::CliEnvTest;

// Surrounding blanks go, and a missing host or a lower-case "localhost" before a port becomes
// 127.0.0.1. The match is case-sensitive and needs the port, so "LOCALHOST:12766" and a bare
// "localhost" come back unchanged.
TEST(NormalizeLocal, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {":52766", "127.0.0.1:52766"},
      {"  :52766\t", "127.0.0.1:52766"},
      {"localhost:12766", "127.0.0.1:12766"},
      {"LOCALHOST:12766", "LOCALHOST:12766"},
      {"localhost", "localhost"},
      {" [::1]:52766 ", "[::1]:52766"},
      {"ctl.example:52766", "ctl.example:52766"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeLocal(c.in), c.want) << "input " << c.in;
}

// A variable holding just blanks counts as unset. Any other value is used with its blanks intact,
// and for ConfigPaths it replaces the whole default list by one path.
TEST_F(EndpointTest, PathsFromVariables) {
  Set("ZERRACTL_X", " /a b ");
  EXPECT_EQ(RuntimePath("ZERRACTL_X", "/def"), " /a b ");
  EXPECT_EQ(ConfigPaths("ZERRACTL_X", {"/d1", "/d2"}), std::vector<std::string>{" /a b "});
  Set("ZERRACTL_X", " \t");
  EXPECT_EQ(RuntimePath("ZERRACTL_X", "/def"), "/def");
  EXPECT_EQ(ConfigPaths("ZERRACTL_X", {"/d1", "/d2"}), (std::vector<std::string>{"/d1", "/d2"}));
  Unset("ZERRACTL_X");
  EXPECT_EQ(RuntimePath("ZERRACTL_X", "/def"), "/def");
}

TEST_F(EndpointTest, SavedEndpointRoundTrip) {
  const std::string path = dir_.File("new/run/zerractl.endpoint");
  // A file that does not exist is a success with an empty value, which keeps "nothing saved yet"
  // apart from a failed read.
  auto missing = LoadSaved(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");

  // With the mask cleared, the modes checked below are the ones Save itself asks for. The old mask
  // is put back before the first ASSERT, which would leave the function early.
  const mode_t old_mask = ::umask(0);
  Err e = Save(path, "  10.0.0.5:52766 \n");
  ::umask(old_mask);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(zerra::testing::ReadFile(path), "10.0.0.5:52766\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.File("new/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(*LoadSaved(path), "10.0.0.5:52766");

  // A blank value leaves the file alone.
  EXPECT_FALSE(Save(path, " "));
  EXPECT_EQ(zerra::testing::ReadFile(path), "10.0.0.5:52766\n");

  auto dir = LoadSaved(dir_.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_THAT(dir.error().Message(), HasSubstr("Is a directory"));
}

// A text that fails to parse is recorded as a test failure and yields an empty Found, so the table
// loop carries on. The streamed tree.error() is evaluated only when the expectation fails.
Found Lookup(const std::string& yaml, const std::vector<std::string>& keys) {
  auto tree = ParseTree(yaml);
  EXPECT_TRUE(tree.has_value()) << tree.error().Message();
  return tree ? lookupNode(*tree, keys) : Found{};
}

TEST(LookupNode, WalksTheFirstDocumentsTree) {
  const std::vector<std::string> keys{"api", "grpc_m"};
  // A key with an empty value is found, unlike a key that is absent. With duplicate keys the first
  // one settles the result: the first "api" lacks grpc_m, so the second is not consulted.
  const struct {
    const char* name;
    const char* yaml;
    bool found;
    const char* value;
  } cases[] = {
      {"nested", "api:\n  grpc_m: ' :52766 '\n", true, ":52766"},
      {"flow", "{api: {grpc_m: x}}", true, "x"},
      {"empty value", "api:\n  grpc_m:\n", true, ""},
      {"empty text", "", false, ""},
      {"top level a sequence", "- api:\n    grpc_m: x\n", false, ""},
      {"api a scalar", "api: x\n", false, ""},
      {"value a mapping", "api:\n  grpc_m: {a: b}\n", false, ""},
      {"first api decides", "api: {other: 1}\napi: {grpc_m: x}\n", false, ""},
      {"first grpc_m decides", "api: {grpc_m: x, grpc_m: y}\n", true, "x"},
      {"alias not followed", "base: &b {grpc_m: x}\napi: *b\n", false, ""},
      {"alias value", "v: &v x\napi: {grpc_m: *v}\n", false, ""},
      {"case-sensitive", "API: {grpc_m: x}\n", false, ""},
      {"second document ignored", "mode: pro\n---\napi: {grpc_m: x}\n", false, ""},
      {"quoted key", "\"api\": {'grpc_m': x}\n", true, "x"},
  };
  for (const auto& c : cases) {
    Found f = Lookup(c.yaml, keys);
    EXPECT_EQ(f.found, c.found) << c.name;
    EXPECT_EQ(f.value, c.value) << c.name;
  }
}

TEST_F(EndpointTest, LookupOverFiles) {
  const std::string missing = dir_.File("missing.yaml");
  const std::string a = dir_.Write("a.yaml", "mode: dev\n");
  const std::string b = dir_.Write("b.yaml", "mode: pro\napi: {grpc_m: ':1'}\n");
  const std::string bad = dir_.Write("bad.yaml", "a: [1, 2\n");

  // The missing file is skipped and a.yaml lacks the key, so the search moves on to b.yaml and
  // returns ":1".
  auto r = LookupYAMLString({missing, a, b}, {"api", "grpc_m"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->value, ":1");

  r = LookupYAMLString({missing}, {"mode"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->found);

  // A parse error stops the lookup; later paths are not tried.
  r = LookupYAMLString({bad, b}, {"mode"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("yaml: line "));

  // So does a read error other than a missing file.
  r = LookupYAMLString({dir_.path(), b}, {"mode"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("Is a directory"));
}

TEST(ParseTree, RefusesNestingBeyondTheLimit) {
  std::string block;
  // Key i is indented by 2*i blanks, which puts it inside key i-1 and makes 120 nested block
  // mappings.
  for (int i = 0; i < 120; i++) block += std::string(2 * i, ' ') + "k:\n";
  std::string flow = std::string(150, '[') + std::string(150, ']');
  for (const std::string& text : {block, flow}) {
    auto tree = ParseTree(text);
    ASSERT_FALSE(tree.has_value());
    EXPECT_THAT(tree.error().Message(), HasSubstr("nested deeper than 100 levels"));
  }
  std::string ok;
  // 99 nested keys stay within the limit of 100.
  for (int i = 0; i < 99; i++) ok += std::string(2 * i, ' ') + "k:\n";
  EXPECT_TRUE(ParseTree(ok).has_value());
}

}  // namespace
}  // namespace zerra::endpoint
