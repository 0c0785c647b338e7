/*
 * Compares whole output texts, so key order, escaping and the form of each value are checked
 * together. Object keys and map entries come out sorted, while list elements keep the order given.
 */
#include "controller/utils/json_builder.h"

#include "controller/structs/records.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zerra::utils {
namespace {

TEST(JsonBuilder, WritesOneObjectWithSortedKeys) {
  auto b = JBuilder();
  EXPECT_EQ(b.Build(), "{}");
  b.Set("rootid", "r1");
  b.Set("name", "edge <1> & co");
  b.Set("id", std::vector<std::string>{"b", "a"});
  b.Set("count", 3);
  b.Set("managed", true);
  b.Set("meta", std::map<std::string, int>{{"z", 1}, {"y", 2}});
  EXPECT_EQ(
      b.Build(),
      R"({"count":3,"id":["b","a"],"managed":true,"meta":{"y":2,"z":1},"name":"edge \u003c1\u003e \u0026 co",)"
      R"("rootid":"r1"})");

  // The literal converts to a string view and so skips the field codec that the vector before it
  // went through. On the next line, a null value keeps its key.
  b.Set("id", "only-one");
  b.Set("count", nullptr);
  EXPECT_EQ(
      b.Build(),
      R"({"count":null,"id":"only-one","managed":true,"meta":{"y":2,"z":1},"name":"edge \u003c1\u003e \u0026 co",)"
      R"("rootid":"r1"})");
}

TEST(JsonBuilder, RecordsInTheirStoredForm) {
  auto b = JBuilder();
  b.Set("location", structs::Location{.Tier = "city"});
  b.Set("configops", std::vector<structs::ConfigOp>{{.ID = "1", .ConfigParam = "p"}});
  // An optional without a value is written as null instead of being left out.
  b.Set("token", std::optional<structs::EnrollmentToken>());
  b.Set("at", Time::FromUnix(0));
  EXPECT_EQ(b.Build(),
            R"({"at":"1970-01-01T00:00:00Z","configops":[{"configparam":"p","id":"1"}],)"
            R"("location":{"address":"","coordinates":null,"description":"","tier":"city"},"token":null})");
}

}  // namespace
}  // namespace zerra::utils
