// The MongoDB server a backend test program talks to: the stand-in, started once
// with a user whose name and password hold characters that mean something in a
// connection string, or the real server that ZERRA_TEST_MONGO_URI names
// ("mongodb://user:password@host:port/").
//
//   using Target = testing::MongoTarget;
//   const auto* const kStop = ::testing::AddGlobalTestEnvironment(new testing::StopMongoTarget);
//   Target::Get().url;   // host:port, no credentials
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/mongo/server.h"

namespace zerra::testing {

struct MongoTarget {
  std::string url;  // host:port and options, no credentials
  std::string user, password;
  std::string uri;  // for the tests' own driver client
  std::unique_ptr<MongoStandin> standin;

  static MongoTarget& Get() {
    static MongoTarget* t = made = Make();
    return *t;
  }
  static inline MongoTarget* made = nullptr;

 private:
  static MongoTarget* Make();
};

// Stops the stand-in's threads before main returns and statics (the real clock among them) go away.
class StopMongoTarget : public ::testing::Environment {
 public:
  void TearDown() override {
    if (MongoTarget::made) MongoTarget::made->standin.reset();
  }
};

}  // namespace zerra::testing
