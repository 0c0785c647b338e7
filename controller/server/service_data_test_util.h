// A running controller core with loaded services "metrics" and "flows2", both
// configured with the database name metrics (documents in the file store under a
// temporary root, time series on the recording backend), and "bare", loaded without
// database settings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/server/server.h"
#include "controller/server/service_data.h"
#include "modules/errors/errors.h"
#include "testing/fixture/core.h"
#include "testing/fixture/tempdir.h"

namespace zerra::server {

class ServiceDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"metrics", "flows2", "bare"}) core.AddService(name, nullptr);
    auto started = core.Start();
    ASSERT_TRUE(started) << started.error().Message();
    srv = *started;
    for (const char* name : {"metrics", "flows2"}) {
      srv->docdbConfigsForServices[name] = {.DBType = "filedb", .DBName = "metrics", .Url = docRoot.path()};
      srv->tsdbConfigsForServices[name] = {.DBType = "tsfiledb", .DBName = "metrics", .Url = tsRoot.path()};
    }
  }

  void TearDown() override {
    core.Stop();
    srv.reset();
    // The stores' registries are process-wide: the next test must not find these open.
    for (const char* name : {"metrics", "metrics_flows", "metrics_other"}) {
      if (auto db = docdb::InitDatabase(name, false)) db->Destroy(false);
      if (auto db = tsdb::InitDatabase(name, false)) db->Destroy(false);
    }
  }

  const ServiceDatabases& dbsOf(const std::string& service) const {
    return *(*srv->ServiceMap.Get(service))->DBs;
  }

  static void ExpectError(const Err& err, const std::string& code,
                          const std::map<std::string, std::string>& meta, const std::string& reason) {
    ASSERT_TRUE(err);
    auto record = err.As<errors::Error>();
    ASSERT_TRUE(record) << err.Message();
    EXPECT_EQ(record->Code, code);
    EXPECT_EQ(record->Meta, meta);
    EXPECT_EQ(record->Reason, reason);
  }

  // A store failure reaches the plug-in as the store made it: same text, no code.
  static void ExpectStoreError(const Err& got, const Err& store) {
    ASSERT_TRUE(store) << "the store call did not fail";
    ASSERT_TRUE(got) << "the adapter did not fail";
    EXPECT_EQ(got.Message(), store.Message());
    EXPECT_EQ(errors::CodeOf(got), "");
  }

  testing::TempDir docRoot{"zerra-svc-doc"};
  testing::TempDir tsRoot{"zerra-svc-ts"};
  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
};

}  // namespace zerra::server
