/*
 * Exercises TokenStore against real files in a scratch folder: which path is chosen, the exact
 * JSON written, what malformed content does, file modes, and refusal of an unsuitable temporary
 * folder. The tests steer DefaultTokenPath through environment variables, then go through Save,
 * Load, Clear and loadAll and read the file back from disk. Err converts to true on failure, so
 * ASSERT_FALSE on a Save means that it succeeded.
 */
#include "internal/cli/zerractl/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli_env_test.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::zerractl {
namespace {

using ::testing::HasSubstr;
using zerra::testing::ReadFile;

// Adds file-mode and private-folder helpers to the shared command-line fixture, whose dir_ is the
// scratch folder that the tests write in.
class TokenStoreTest : public zerra::testing::CliEnvTest {
 protected:
  // Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
  // 07777 keeps the set-id and sticky bits too, so a comparison with 0600 also proves those are
  // clear.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The private temporary folder the last rule of DefaultTokenPath names.
  std::string PrivateDir() const { return dir_.File("tmp/zerractl-" + std::to_string(::geteuid())); }
};

TEST_F(TokenStoreTest, DefaultPath) {
  // A single blank counts as non-empty and is used as it stands, without trimming.
  Set("ZERRACTL_TOKEN_FILE", " ");
  EXPECT_EQ(DefaultTokenPath(), " ");
  Unset("ZERRACTL_TOKEN_FILE");

  // The doubled slash and the trailing dot are normalized away before the fixed tail is appended.
  Set("XDG_CONFIG_HOME", "/x//y/.");
  EXPECT_EQ(DefaultTokenPath(), "/x/y/zerra/zerractl/tokens.json");
  Set("HOME", "/h/");
  // A relative XDG_CONFIG_HOME is not used. The path then falls to .zerra under HOME, while an
  // unset variable gives .config/zerra under HOME.
  Set("XDG_CONFIG_HOME", "rel/cfg");
  EXPECT_EQ(DefaultTokenPath(), "/h/.zerra/zerractl/tokens.json");
  Unset("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultTokenPath(), "/h/.config/zerra/zerractl/tokens.json");
  Unset("HOME");
  EXPECT_EQ(DefaultTokenPath(), PrivateDir() + "/tokens.json");
  Unset("TMPDIR");
  EXPECT_EQ(DefaultTokenPath(), "/tmp/zerractl-" + std::to_string(::geteuid()) + "/tokens.json");
}

TEST_F(TokenStoreTest, FileFormatAndEntries) {
  const std::string path = dir_.File("cfg/zerractl/tokens.json");
  TokenStore store{path};
  auto none = store.Load("a:1");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->AccessToken, "");
  EXPECT_EQ(none->RefreshToken, "");

  // Saved as b and then a, yet expected as a and then b: TokenMap is a std::map, so entries come
  // out in key order. The empty refresh token is written as an empty text because the pair as a
  // whole is not empty.
  ASSERT_FALSE(store.Save("b:1", "A2", ""));
  ASSERT_FALSE(store.Save("a:1", "A", "R"));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"a:1\": {\n"
            "    \"access_token\": \"A\",\n"
            "    \"refresh_token\": \"R\"\n"
            "  },\n"
            "  \"b:1\": {\n"
            "    \"access_token\": \"A2\",\n"
            "    \"refresh_token\": \"\"\n"
            "  }\n"
            "}\n");
  auto a = store.Load("a:1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->AccessToken, "A");
  EXPECT_EQ(a->RefreshToken, "R");

  // Two empty tokens remove the entry.
  ASSERT_FALSE(store.Save("b:1", "", ""));
  EXPECT_EQ(store.loadAll()->count("b:1"), 0u);
  ASSERT_FALSE(store.Clear("a:1"));
  // Removing the last entry leaves an empty object in place; the file itself stays.
  EXPECT_EQ(ReadFile(path), "{}\n");

  // Clear without a file creates it.
  const std::string fresh = dir_.File("fresh/tokens.json");
  ASSERT_FALSE(TokenStore{fresh}.Clear("x:1"));
  EXPECT_EQ(ReadFile(fresh), "{}\n");

  // An endpoint text that is not valid UTF-8 is written, not thrown over.
  EXPECT_FALSE(store.Save("bad\xff:1", "A", "R"));
}

TEST_F(TokenStoreTest, Reading) {
  // The entries count is compared only when loading succeeds, so it carries no meaning in the
  // failing rows.
  const struct {
    const char* name;
    const char* content;
    bool ok;
    size_t entries;
  } cases[] = {
      {"empty file", "", true, 0},
      {"null", "null\n", true, 0},
      {"other members ignored", R"({"a:1": {"access_token": "A", "x": 5}})", true, 1},
      {"array", "[]", false, 0},
      {"entry not an object", R"({"a:1": "A"})", false, 0},
      {"number token", R"({"a:1": {"access_token": 5}})", false, 0},
      {"not JSON", "{", false, 0},
  };
  const std::string path = dir_.File("tokens.json");
  for (const auto& c : cases) {
    dir_.Write("tokens.json", c.content);
    auto all = TokenStore{path}.loadAll();
    EXPECT_EQ(all.has_value(), c.ok) << c.name;
    if (all) {
      EXPECT_EQ(all->size(), c.entries) << c.name;
    }
    if (!c.ok) {
      // Every operation that reads the file fails, writes included, and nothing changes.
      EXPECT_TRUE(TokenStore{path}.Save("a:1", "A", "R")) << c.name;
      EXPECT_EQ(ReadFile(path), c.content) << c.name;
    }
  }
}

TEST_F(TokenStoreTest, Modes) {
  // With a zero umask the modes on disk are exactly those the store asked for. A usual umask such
  // as 022 could hide a request that is too wide. It is restored before the first assertion, since
  // a failing ASSERT returns at once and would leave the whole process with umask 0.
  const mode_t old_mask = ::umask(0);
  const std::string path = dir_.File("new/deeper/tokens.json");
  Err e = TokenStore{path}.Save("a:1", "A", "R");
  ::umask(old_mask);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_.File("new")), 0700u);
  EXPECT_EQ(Mode(dir_.File("new/deeper")), 0700u);

  // A readable existing file is tightened.
  const std::string loose = dir_.Write("loose/tokens.json", "{}\n");
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  ASSERT_FALSE(TokenStore{loose}.Save("a:1", "A", "R"));
  EXPECT_EQ(Mode(loose), 0600u);
}

TEST_F(TokenStoreTest, FailedWriteKeepsThePreviousFile) {
  const std::string path = dir_.File("tokens.json");
  TokenStore store{path};
  ASSERT_FALSE(store.Save("a:1", "A", "R"));
  const std::string before = ReadFile(path);
  // The limit leaves room for the old content plus 16 bytes, so a file holding a 4096-byte token
  // cannot fit. The callback returns 0 when Save reports an error, which makes 0 the wanted
  // result.
  const int rc = zerra::testing::RunWithFileSizeLimit(
      before.size() + 16, [&] { return store.Save("b:1", std::string(4096, 'x'), "R") ? 0 : 1; });
  EXPECT_EQ(rc, 0) << "the write should have failed";
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(TokenStoreTest, PrivateTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  // With neither variable set, DefaultTokenPath falls through to the per-user temporary folder,
  // and TokenStore{} with its empty Path uses it.
  Unset("HOME");
  Unset("XDG_CONFIG_HOME");
  const std::string dir = PrivateDir();

  // Made 0700 on first use.
  ASSERT_FALSE(TokenStore{}.Save("a:1", "A", "R"));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/tokens.json"), 0600u);
  std::filesystem::remove_all(dir);

  const std::string refusal = "refusing token folder " + dir + ": not a private folder of this user";
  const std::string elsewhere = dir_.File("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // Each plant step creates the folder's path itself, so nothing may exist there beforehand; the
  // remove_all calls above and at the end of the loop ensure that.
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"owned by another user",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), zerra::testing::UnprivilegedUid(), zerra::testing::UnprivilegedGid()),
                   0);
       }},
      {"open to others",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
       }},
      {"a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    Err save = TokenStore{}.Save("a:1", "A", "R");
    EXPECT_EQ(save.Message(), refusal);
    auto load = TokenStore{}.Load("a:1");
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().Message(), refusal);
    // In the link case this shows that nothing was written through the link into its target.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(std::filesystem::exists(dir + "/tokens.json"));
    // For a link, remove_all deletes the link and not its target, so elsewhere survives.
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace zerra::zerractl
