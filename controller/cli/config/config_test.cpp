// zerracli's configuration record: the management address, the token file's
// reading and writing.
#include "controller/cli/config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/fixture/tempdir.h"

namespace zerra::cli::config {
namespace {

using zerra::testing::TempDir;

// Points ZERRACLI_TOKEN_FILE into a temporary folder, so no test reads or writes the default token
// file.
class CliConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZERRACLI_TOKEN_FILE", dir.File("token").c_str(), 1); }
  void TearDown() override { unsetenv("ZERRACLI_TOKEN_FILE"); }
  Result<File> Load(const std::string& conf) {
    dir.Write("config/zerra.conf", conf);
    // Passes the folder directly, so the ownership checks of SearchPaths play no part here.
    return GetConfig({dir.File("config")});
  }
  TempDir dir{"zerracli-config"};
};

// The last row has mode dev and an address, and the address wins. No token file is written, so
// each load also shows that its absence gives an empty pair.
TEST_F(CliConfigTest, ManagementAddressFollowsModeUnlessGiven) {
  struct Case {
    std::string conf, url;
  } cases[] = {
      {"", "localhost:52766"},
      {"mode: \"\"\n", "localhost:52766"},
      {"mode: pro\n", "localhost:52766"},
      {"mode: dev\n", "localhost:12766"},
      {"mode: dev\napi:\n  grpc_m: 10.0.0.1:9\n", "10.0.0.1:9"},
  };
  for (const auto& c : cases) {
    auto f = Load(c.conf);
    ASSERT_TRUE(f) << c.conf << f.error().Message();
    EXPECT_EQ(f->ManagementUrl, c.url) << c.conf;
    EXPECT_EQ(f->Token, tokenSet{});
    // 1024 << 20 is 1073741824 bytes, the limit when zerra.conf sets none.
    EXPECT_EQ(f->Grpc.MaxRecvMsgSize, 1024 << 20);
    EXPECT_EQ(f->Grpc.RpcTimeout, std::chrono::seconds(30));
  }
}

// Covers what DecodeTokens forgives: letter case, unknown members, null and repeated keys. Wrong
// types, broken JSON and oversized text still fail.
TEST(DecodeTokens, ReadsTheFileLeniently) {
  struct Case {
    std::string text;
    tokenSet want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {R"({"accesstoken":"a","REFRESHTOKEN":"r","x":1})", {"a", "r"}},
      {R"({"AccessToken":null,"RefreshToken":"r"})", {"", "r"}},
      {R"({"AccessToken":"a","accessToken":"b"})", {"b", ""}},
  };
  for (const auto& c : cases) {
    auto t = DecodeTokens(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (std::string bad : {"[]", R"({"AccessToken":1})", "x", R"({"RefreshToken":["r"]})"})
    EXPECT_FALSE(DecodeTokens(bad)) << bad;
  // 2 << 20 bytes is twice the limit.
  EXPECT_FALSE(DecodeTokens(std::string(2 << 20, ' ')));
}

// Starts from an existing 0644 file, so the final 0600 must come from the write and not from the
// old mode or the umask.
TEST_F(CliConfigTest, WritesTheExactPairWithMode0600) {
  File f;
  f.SetToken("A2", "R\"2<");
  const std::string path = dir.File("token");
  dir.Write("token", "old");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // An Err is true when it holds an error, so false means the write succeeded.
  ASSERT_FALSE(f.WriteToConf());
  // The quote and the "<" in the refresh token pin down the escaping of EncodeTokens.
  EXPECT_EQ(zerra::testing::ReadFile(path), R"({"AccessToken":"A2","RefreshToken":"R\"2\u003c"})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // What was written reads back; a missing file reads as no tokens.
  dir.Write("config/zerra.conf", "");
  auto back = GetConfig({dir.File("config")});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Token, f.Token);
  std::remove(path.c_str());
  EXPECT_EQ(GetConfig({dir.File("config")})->Token, tokenSet{});
}

}  // namespace
}  // namespace zerra::cli::config
