// The failCommand fail point driven through libmongoc: each mode, the chosen
// error code, and only the named commands.
#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {
namespace {

using ::testing::HasSubstr;

// Seeds collection c with one document, which the later finds count on to tell a working read from
// a failed one.
class FailPoint : public MongoTest {
 protected:
  void SetUp() override {
    MongoTest::SetUp();
    Insert("c", {R"({"a": 1})"});
  }
  // Both arguments are pasted in as raw JSON, so a string mode has to bring its own quotes:
  // R"("off")" gives {"configureFailPoint": "failCommand", "mode": "off"}. An empty data leaves
  // the field out altogether. The result is the error text, empty when the command was accepted.
  std::string Configure(const std::string& mode, const std::string& data = "") {
    std::string cmd = R"({"configureFailPoint": "failCommand", "mode": )" + mode;
    if (!data.empty()) cmd += R"(, "data": )" + data;
    return Command("admin", cmd + "}");
  }
  // The codes of `n` inserts in a row (0: accepted).
  std::vector<uint32_t> Inserts(int n) {
    std::vector<uint32_t> codes;
    for (int i = 0; i < n; ++i) {
      uint32_t code = 0;
      std::string err = Command("test", R"({"insert": "c", "documents": [{"b": 1}]})", nullptr, &code);
      // The error text decides, so an accepted insert is recorded as 0 whatever the call left in
      // code.
      codes.push_back(err.empty() ? 0 : code);
    }
    return codes;
  }
};

TEST_F(FailPoint, ModesFailTheNamedCommandsWithTheirCode) {
  const std::string data = R"({"failCommands": ["insert", "update"], "errorCode": 11600})";
  struct Case {
    std::string mode;
    std::vector<uint32_t> codes;
  };
  // Four inserts are enough to see both sides of a count of 2: {times: 2} fails the first two and
  // lets the rest through, {skip: 2} does the reverse.
  const std::vector<Case> cases = {
      {R"({"times": 2})", {11600, 11600, 0, 0}},
      {R"({"skip": 2})", {0, 0, 11600, 11600}},
      {R"("alwaysOn")", {11600, 11600, 11600, 11600}},
      {R"({"times": 0})", {0, 0, 0, 0}},
  };
  // The fail point is not switched off between rounds, so the cases also check that a new setting
  // fully replaces the old one. The last one, {times: 0}, has to silence the alwaysOn before it.
  for (const Case& c : cases) {
    ASSERT_EQ(Configure(c.mode, data), "") << c.mode;
    EXPECT_EQ(Inserts(4), c.codes) << c.mode;
    // Commands the fail point does not name go through, and do not count.
    EXPECT_EQ(Command("test", R"({"find": "c", "filter": {}})"), "") << c.mode;
  }
  ASSERT_EQ(Configure(R"("off")"), "");
  EXPECT_EQ(Inserts(2), (std::vector<uint32_t>{0, 0}));
}

TEST_F(FailPoint, TheFailureReachesTheDriverAsACommandError) {
  ASSERT_EQ(Configure(R"({"times": 1})", R"({"failCommands": ["find"], "errorCode": 91})"), "");
  uint32_t code = 0;
  EXPECT_THAT(Command("test", R"({"find": "c", "filter": {}})", nullptr, &code), HasSubstr("failCommand"));
  EXPECT_EQ(code, 91u);
  // The one allowed failure was used up above, so this find goes through and sees the seeded
  // document.
  EXPECT_EQ(Find("c", "{}").size(), 1u);
}

// Each request is wrong in one respect, and the matched text shows which check refused it. Those
// that name a command name find, so a refused setting that was stored anyway could make the
// closing find fail.
TEST_F(FailPoint, BadConfigurationsAreRefused) {
  uint32_t code = 0;
  EXPECT_THAT(Command("test", R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                                  "data": {"failCommands": ["find"], "errorCode": 2}})",
                      nullptr, &code),
              HasSubstr("admin database"));
  EXPECT_THAT(Configure(R"("sometimes")", R"({"failCommands": ["find"], "errorCode": 2})"),
              HasSubstr("unknown fail point mode"));
  EXPECT_THAT(Configure(R"({"times": -1})", R"({"failCommands": ["find"], "errorCode": 2})"),
              HasSubstr("non-negative"));
  EXPECT_THAT(Configure(R"("alwaysOn")", R"({"failCommands": ["find"]})"), HasSubstr("errorCode"));
  EXPECT_THAT(Configure(R"("alwaysOn")", R"({"errorCode": 2})"), HasSubstr("failCommands"));
  EXPECT_THAT(Command("admin", R"({"configureFailPoint": "other", "mode": "off"})"),
              HasSubstr("unknown fail point"));
  EXPECT_EQ(Find("c", "{}").size(), 1u);  // nothing refused took effect
}

}  // namespace
}  // namespace zerra::testing::mongo_test
