/*
 * Runs InitVersion, ToString and Compare over tables of texts. Accepted texts must parse to the
 * listed fields and print as listed, refused ones must give the one fixed message, and pairs must
 * compare as listed. The program's own version must parse too.
 */
#include "service-api/common/version.h"

#include <gtest/gtest.h>

#include "base/version.h"

namespace zerra::commonapi {
namespace {

// For a text that must be valid; a bad one records a failure and yields v0.0, so the remaining
// cases still run.
Version V(std::string_view text) {
  auto v = InitVersion(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Version{});
}

TEST(Version, AcceptedTexts) {
  struct Case {
    std::string_view text;
    Version want;
    std::string_view printed;
  };
  // The printed text has its own column because it can differ from the input: "v1.0.1-0" loses its
  // zero suffix.
  const Case cases[] = {
      {"v1.0", {1, 0, std::nullopt}, "v1.0"},
      {"v1.0.1", {1, 0, Build{1, 0}}, "v1.0.1"},
      {"v1.0.1-196912", {1, 0, Build{1, 196912}}, "v1.0.1-196912"},
      {"v1.0.1-0", {1, 0, Build{1, 0}}, "v1.0.1"},
      {"v26.10.5", {26, 10, Build{5, 0}}, "v26.10.5"},
      {"v18446744073709551615.0", {UINT64_MAX, 0, std::nullopt}, "v18446744073709551615.0"},
  };
  for (const auto& c : cases) {
    auto v = InitVersion(c.text);
    // Ends the test on failure, since the next lines read the value.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(v->ToString(), c.printed);
  }
  EXPECT_TRUE(InitVersion(zerra::ProgramVersion));
}

// Blanks, signs and a capital V are refused, as are a suffix behind only two numbers and a fourth
// number.
TEST(Version, RefusedTexts) {
  // The last one does not fit in 64 bits.
  const std::string_view cases[] = {"1.0",   "v1",    "v1.0.1.2", "v1.0-5", "v1.0.1-",
                                    " v1.0", "v1.0 ", "v1.0.",    "V1.0",   "v1.0.1-2-3",
                                    "v-1.0", "v1.+2", "v1.0.x",   "",       "v18446744073709551616.0"};
  for (auto text : cases) {
    auto v = InitVersion(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message(),
              "invalid version format, must be 'v.MAJOR.MINOR' or 'v.MAJOR.MINOR.BUILD', for example: v1.0, "
              "v1.0.1 or v1.0.1-196912");
  }
}

TEST(Version, Compare) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // "v1.2" against "v1.10" shows that parts compare as numbers: 2 is below 10, though as text it
  // would sort after.
  const Case cases[] = {
      {"v1.0.0", "v1.0", VersionCompareGreater},     {"v1.0", "v1.0.0", VersionCompareLess},
      {"v1.0.1-2", "v1.0.1", VersionCompareGreater}, {"v1.0.1", "v1.0.1-2", VersionCompareLess},
      {"v2.0", "v1.99.99", VersionCompareGreater},   {"v1.99.99", "v2.0", VersionCompareLess},
      {"v1.2", "v1.10", VersionCompareLess},         {"v1.0.2", "v1.0.10-5", VersionCompareLess},
      {"v1.0", "v1.0", VersionCompareEqual},         {"v1.0.1-7", "v1.0.1-7", VersionCompareEqual},
      {"v1.0.1-0", "v1.0.1", VersionCompareEqual},
  };
  for (const auto& c : cases) EXPECT_EQ(V(c.a).Compare(V(c.b)), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace zerra::commonapi
