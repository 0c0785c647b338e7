// The readers of the annotation: "Grpc-Timeout" values, "-Bin" header values,
// canonical header names, and the join of server metadata.
#include "controller/api/restful/gateway/annotate.h"

#include <gtest/gtest.h>

#include "controller/api/restful/gateway/metadata_stream.h"

namespace zerra::gateway {
namespace {

using namespace std::chrono_literals;

// A wanted nullopt means the text is refused. "0S" is still a value here; turning zero into no
// timeout is left to annotateContext.
TEST(TimeoutDecode, DigitsAndOneUnit) {
  // 9223372036854775807n is the largest count that fits and equals the maximum without being held
  // there; one more nanosecond is held. The last row has its bad letter after the overflow, so it
  // fails only if digits are still checked past that point.
  const std::vector<std::pair<std::string, std::optional<Duration>>> cases = {
      {"2S", 2s},
      {"1m", 1ms},
      {"3M", 3min},
      {"5H", 5h},
      {"7u", 7us},
      {"9n", 9ns},
      {"0S", 0s},
      {"0010S", 10s},
      // Beyond the clock's range: held at the longest duration.
      {"99999999H", Duration::max()},
      {"9223372036854775807n", Duration::max()},
      {"9223372036854775808n", Duration::max()},
      {"99999999999999999999999999S", Duration::max()},
      // Refused.
      {"", std::nullopt},
      {"S", std::nullopt},
      {"2", std::nullopt},
      {"2x", std::nullopt},
      {"2s", std::nullopt},
      {"-1S", std::nullopt},
      {"+1S", std::nullopt},
      {" 2S", std::nullopt},
      {"1.5S", std::nullopt},
      {"2SS", std::nullopt},
      {"99999999999999999999x9S", std::nullopt},
  };
  // The quotes make an empty text or a leading space visible in a failure.
  for (const auto& [text, want] : cases) EXPECT_EQ(timeoutDecode(text), want) << '"' << text << '"';
}

TEST(DecodeBinHeader, StandardAlphabetPaddedOrNot) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"aGk", "hi"},
           {"aGk=", "hi"},
           {"aA", "h"},
           {"aA==", "h"},
           {"aGVsbG8", "hello"},
           {"aGVsbG8=", "hello"},
           {"+/8", std::string("\xfb\xff")},
           {"", ""},
       }) {
    auto got = decodeBinHeader(text);
    // ASSERT stops here on a failure, so the dereference below needs a value to be present.
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
  // The number is the zero-based position of the byte blamed. Lengths of 5 and 1 are refused
  // before any character is read, and blame the last byte.
  for (const auto& [text, at] : std::vector<std::pair<std::string, int>>{
           {"!!", 0},
           {"aGk-", 3},   // the URL alphabet
           {"aG=k", 2},   // padding inside
           {"aGk==", 4},  // a lone character in the last group
           {"a", 0},
           {"a===", 1},
       }) {
    auto got = decodeBinHeader(text);
    ASSERT_FALSE(got) << text;
    // The full text is compared because annotateContext puts it into the error it returns.
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(at)) << text;
  }
}

TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  EXPECT_EQ(CanonicalHeaderKey("grpc-metadata-trace-bin"), "Grpc-Metadata-Trace-Bin");
  EXPECT_EQ(CanonicalHeaderKey("X-AUTH-TOKEN"), "X-Auth-Token");
  // The space is no header name character, so even the first letter stays small.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(JoinMetadata, FirstValuesThenSecondPerKey) {
  const ServerMetadata decoder{{{"k", {"a"}}}, {{"t", {"1"}}}};
  MetadataStream stream;
  stream.SetHeader("k", "b");
  stream.SetHeader("j", "c");
  stream.SetTrailer("t", "2");
  // Argument order sets value order: "k" is on both sides and gives "a" before "b", while "j"
  // comes from the stream alone.
  const ServerMetadata joined = JoinMetadata(decoder, stream.Snapshot());
  EXPECT_EQ(joined.header, (MD{{"j", {"c"}}, {"k", {"a", "b"}}}));
  EXPECT_EQ(joined.trailer, (MD{{"t", {"1", "2"}}}));
  EXPECT_EQ(JoinMetadata({}, {}), ServerMetadata{});
}

}  // namespace
}  // namespace zerra::gateway
