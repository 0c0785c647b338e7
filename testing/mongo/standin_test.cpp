#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {
namespace {

class Standin : public MongoTest {};

TEST_F(Standin, Ping) {
  EXPECT_EQ(Command("admin", R"({"ping": 1})"), "");
  Insert("c", {R"({"a": 1})"});
  EXPECT_EQ(Find("c", "{}"), std::vector<std::string>{R"({ "a" : 1 })"});
}

}  // namespace
}  // namespace zerra::testing::mongo_test
