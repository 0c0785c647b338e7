/*
 * Compares formatter output and the caller helpers with exact strings. Most tests are tables of
 * input and wanted result, and a failing row is identified by its message or signature. Times are
 * fixed values with their own offset, so results do not depend on the machine's zone. Source
 * positions are taken at run time, so the wanted line numbers follow when code moves.
 */
#include "modules/log/format.h"

#include <gtest/gtest.h>

namespace zerra::log {
namespace {

// A local time at +01:00.
const Time kAt = Time::Date(2023, 3, 1, 8, 15, 30, 0, 3600);
// `kAt` as RFC 3339: the hour is local, and the offset of 3600 seconds prints as +01:00.
const std::string kStamp = "2023-03-01T08:15:30+01:00";

TEST(TextFormatter, LinesByteForByte) {
  const auto here = std::source_location::current();
  // GoogleTest puts the body of a `TEST` into a member function named `TestBody`, hence the
  // function name.
  const std::string caller = "modules/log/format_test.cpp:" + std::to_string(here.line()) + " TestBody";
  struct Case {
    std::string prefix;
    TextFormat format;
    Level level;
    std::string message;
    bool with_caller;
    Time at;
    std::string want;
  };
  // The braces of the format are colours, no timestamp, layout: `{false, true, ""}` drops the
  // time. The trace row uses 07:15:30 UTC, the same instant as `kAt`, and must end in "Z". The row
  // with "a\nb\n\n" loses just one newline, so the other still stands before the final space.
  const Case cases[] = {
      {"", {}, logLevelInfo, "abc", false, kAt, "[INFO ][" + kStamp + "]: abc \n"},
      {"", {}, logLevelWarning, "disk low", false, kAt, "[WARN ][" + kStamp + "]: disk low \n"},
      {"ZERRALogger", {}, logLevelError, "boom", false, kAt, "[ZERRALogger][ERROR][" + kStamp + "]: boom \n"},
      {"", {false, true, ""}, logLevelDebug, "quiet", false, kAt, "[DEBUG]: quiet \n"},
      {"",
       {},
       logLevelTrace,
       "t",
       false,
       Time::Date(2023, 3, 1, 7, 15, 30),
       "[TRACE][2023-03-01T07:15:30Z]: t \n"},
      {"", {}, logLevelInfo, "x", true, kAt, "[INFO ][" + kStamp + "]: x (Caller:" + caller + ")\n"},
      {"p", {false, true, ""}, logLevelFatal, "x", true, kAt, "[p][FATAL]: x (Caller:" + caller + ")\n"},
      // One trailing newline goes; the rest of the message stays as it is.
      {"", {false, true, ""}, logLevelInfo, "abc\n", false, kAt, "[INFO ]: abc \n"},
      {"", {false, true, ""}, logLevelInfo, "a\nb\n\n", false, kAt, "[INFO ]: a\nb\n \n"},
      // Colour escapes around the padded level text.
      {"",
       {true, false, ""},
       logLevelWarning,
       "careful",
       false,
       kAt,
       "[\x1b[33mWARN \x1b[0m][" + kStamp + "]: careful \n"},
      {"ZERRALogger",
       {true, false, ""},
       logLevelInfo,
       "hi",
       false,
       kAt,
       "[ZERRALogger][\x1b[36mINFO \x1b[0m][" + kStamp + "]: hi \n"},
      {"", {true, true, ""}, logLevelPanic, "p", false, kAt, "[\x1b[31mPANIC\x1b[0m]: p \n"},
      {"", {true, true, ""}, logLevelDebug, "d", false, kAt, "[\x1b[37mDEBUG\x1b[0m]: d \n"},
      {"",
       {false, false, "%Y/%m/%d %H:%M:%S %z"},
       logLevelInfo,
       "x",
       false,
       kAt,
       "[INFO ][2023/03/01 08:15:30 +0100]: x \n"},
  };
  for (const auto& c : cases) {
    // The name "rlog" appears in no wanted line.
    ZERRATextFormatter f(c.prefix, "rlog", c.format);
    // The entry only refers to the message and to `here`; both outlive the call.
    Entry e{c.level, c.at, c.message, c.with_caller ? &here : nullptr};
    EXPECT_EQ(f.Format(e), c.want) << c.message;
  }
}

TEST(JSONFormatter, SortedIndentedEscaped) {
  const auto here = std::source_location::current();
  ZERRAJSONFormatter full("ZERRALogger", "elog", {});
  Entry e{logLevelWarning, kAt, "a<b>&c \"q\"\n", &here};
  EXPECT_EQ(full.Format(e),
            "{\n"
            "  \"file\": \"modules/log/format_test.cpp:" +
                std::to_string(here.line()) +
                "\",\n"
                "  \"func\": \"TestBody\",\n"
                "  \"level\": \"warning\",\n"
                "  \"msg\": \"a\\u003cb\\u003e\\u0026c \\\"q\\\"\\n\",\n"
                "  \"prefix\": \"ZERRALogger\",\n"
                "  \"time\": \"" +
                kStamp +
                "\"\n"
                "}\n");

  // With no prefix, caller or time, `level` becomes the first member, which checks that no comma
  // comes before it.
  ZERRAJSONFormatter bare("", "alog", {true, ""});
  Entry plain{logLevelInfo, kAt, "two\nlines", nullptr};
  EXPECT_EQ(bare.Format(plain), "{\n  \"level\": \"info\",\n  \"msg\": \"two\\nlines\"\n}\n");
}

TEST(Caller, FunctionNameFromSignature) {
  struct Case {
    std::string_view signature, want;
  };
  // The rows cover a constructor without a return type, a "[with ...]" suffix, a lambda inside a
  // template function, nested parentheses in a parameter list, spaces within template brackets,
  // and `operator()`, whose own parentheses must not pass for the parameters.
  const Case cases[] = {
      {"int main()", "main"},
      {"ns::{anonymous}::K::K()", "K"},
      {"void zerra::server::ZERRAServer::Start(int) const", "Start"},
      {"void ns::K::M(T) const [with T = int]", "M"},
      {"ns::{anonymous}::K::M<int>(int) const::<lambda()>", "M"},
      {"std::pair<int, int> ns::f(int (*)(int))", "f"},
      {"std::vector<std::basic_string<char> > ns::List<T>::All() [with T = int]", "All"},
      {"bool ns::K::operator()(int)", "operator()"},
      {"virtual void Suite_Case_Test::TestBody()", "TestBody"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallerFunction(c.signature), c.want) << c.signature;
}

TEST(Caller, FileIsLastThreeParts) {
  std::source_location here = std::source_location::current();
  // The wanted path has exactly three parts, so a longer build path is cut down to it and a
  // relative one stays whole.
  EXPECT_EQ(CallerFile(here), "modules/log/format_test.cpp:" + std::to_string(here.line()));
}

}  // namespace
}  // namespace zerra::log
