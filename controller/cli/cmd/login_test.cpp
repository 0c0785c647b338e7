// The login gate's pieces that need no controller: the MFA method choice, the
// device record and the local check of the cached access token.
#include "controller/cli/cmd/login.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "controller/cli/cmd/root.h"
#include "testing/fixture/tempdir.h"
#include "testing/iam/keys.h"

namespace zerra::cli::cmd {
namespace {

using zerra::testing::iam_standin::Base64URL;

// Listing order has no influence on the three preferred methods: 3 before 2 gives 2, and 0 before
// 3 gives 3. A lone 99 comes back unchanged, while an empty list and a lone 0 both give 0, which
// mfaLogin treats as no method.
TEST(PickMfaMethod, PrefersTotpThenEmailThenSms) {
  struct Case {
    std::vector<int> offered;
    int want;
  } cases[] = {
      {{1}, 1}, {{3, 2}, 2}, {{3}, 3}, {{3, 1}, 1}, {{}, 0}, {{0}, 0}, {{99}, 99}, {{0, 3}, 3},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<pb::Auth_MfaMethodInfo> methods;
    // The cast lets the table hold numbers the enum has no name for, as a newer controller might
    // send.
    for (int m : c.offered) methods.Add()->set_method(static_cast<pb::Auth_MfaMethod>(m));
    EXPECT_EQ(pickMfaMethod(methods), c.want) << ::testing::PrintToString(c.offered);
  }
}

// These tests change LANG for the whole process and replace the login sources, so the fixture puts
// both back for the tests that follow.
class DeviceInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer from getenv. No value means
    // LANG was unset, which TearDown restores differently from an empty one.
    if (const char* l = std::getenv("LANG")) saved_ = l;
  }
  void TearDown() override {
    if (saved_) {
      setenv("LANG", saved_->c_str(), 1);
    } else {
      unsetenv("LANG");
    }
    SetLoginSources({});
  }
  std::optional<std::string> saved_;
};

// Only the leading "zh" counts, in either case, so "zh_CN.UTF-8" and "ZH" give 2. A lone "z", an
// empty value and an unset variable all fall back to 1.
TEST_F(DeviceInfo, LanguageFollowsLang) {
  struct Case {
    const char* lang;  // null: unset
    int want;
  } cases[] = {{"zh_CN.UTF-8", 2}, {"ZH", 2}, {"z", 1}, {"", 1}, {nullptr, 1}, {"en_US", 1}};
  for (const auto& c : cases) {
    if (c.lang) {
      setenv("LANG", c.lang, 1);
    } else {
      unsetenv("LANG");
    }
    EXPECT_EQ(cliDeviceInfo().language(), c.want) << (c.lang ? c.lang : "(unset)");
  }
}

TEST_F(DeviceInfo, FixedFieldsAndFallbacks) {
  zerra::testing::TempDir dir("device-info");
  dir.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
  // The name "none" stands for a file that is not written, so the machine-id file is the only
  // source that can supply the serial number. Its trailing newline must not show up in the result.
  SetLoginSources({.hostname = [] { return std::string("box"); },
                   .machine_id = {.product_uuid = dir.File("none"),
                                  .machine_id = dir.File("machine-id"),
                                  .boot_id = dir.File("none")}});
  pb::Device_Info info = cliDeviceInfo();
  EXPECT_EQ(info.name(), "box");
#if defined(__x86_64__)
  EXPECT_EQ(info.model(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.model(), "arm64");
#endif
  EXPECT_EQ(info.serial_number(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(info.category(), 7);
  EXPECT_EQ(info.type(), 4);
  EXPECT_EQ(info.os(), "linux");
  EXPECT_FALSE(info.version().empty());
  EXPECT_TRUE(info.id().empty());

  // Now every source comes up empty, which exercises both fallbacks of cliDeviceInfo.
  SetLoginSources(
      {.hostname = [] { return std::string(); },
       .machine_id = {
           .product_uuid = dir.File("none"), .machine_id = dir.File("none"), .boot_id = dir.File("none")}});
  info = cliDeviceInfo();
  EXPECT_EQ(info.name(), "zerrac-cli");
  EXPECT_EQ(info.serial_number(), "");
}

// Builds a token with the given claims and a fixed third part, which is enough because the
// signature is not checked. With padded set, the payload is filled up to a multiple of four: the
// 29 bytes of the padded case encode to 39 characters and get one "=".
std::string Token(const std::string& claims, bool padded = false) {
  std::string payload = Base64URL(claims);
  if (padded)
    while (payload.size() % 4) payload += '=';
  return Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + payload + ".c2ln";
}

// The clock stands still at 1800000000, so the boundary is exact: an exp equal to it is already
// too late, while half a second more is still usable, which shows that fractions are not cut off.
TEST(CurrentTokenClaims, UsableOnlyStrictlyBeforeExp) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  SetLoginSources({.clock = &clock});
  struct Case {
    std::string name, token;
    bool claims, usable;
  } cases[] = {
      {"an hour ahead", Token(R"({"exp":1800003600,"sub":"u"})"), true, true},
      {"padded", Token(R"({"exp":1800003600,"sub":"u1"})", true), true, true},
      {"fractional exp", Token(R"({"exp":1800000000.5})"), true, true},
      {"equal to now", Token(R"({"exp":1800000000})"), true, false},
      {"a second ago", Token(R"({"exp":1799999999})"), true, false},
      {"without exp", Token(R"({"sub":"u"})"), true, false},
      {"exp as text", Token(R"({"exp":"1800003600"})"), false, false},
      {"payload not JSON", Base64URL("{}") + "." + Base64URL("nope") + ".c2ln", false, false},
      {"two parts", Base64URL("{}") + "." + Base64URL(R"({"exp":1800003600})"), false, false},
      {"not a token", "opaque", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    // The token is set directly in the shared conf, where currentTokenClaims reads it, so no token
    // file is needed.
    conf.SetToken(c.token, "r");
    auto [claims, usable] = currentTokenClaims();
    EXPECT_EQ(claims.has_value(), c.claims) << c.name;
    EXPECT_EQ(usable, c.usable) << c.name;
  }
  conf.SetToken(Token(R"({"exp":1800003600,"sub":"u"})"), "");
  EXPECT_EQ(currentTokenClaims().first->Subject, "u");
  // The sources point at the local clock, so they must be reset before it goes out of scope. The
  // shared conf is cleared as well, so that later tests start without a token.
  SetLoginSources({});
  conf.SetToken("", "");
}

}  // namespace
}  // namespace zerra::cli::cmd
