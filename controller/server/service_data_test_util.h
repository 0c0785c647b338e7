// A running controller core with loaded services "metrics" and "flows2", both
// configured with the database name metrics (documents in the file store under a
// temporary root, time series on the recording backend), and "bare", loaded without
// database settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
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

  template <class T>
  static Err ErrOf(const Result<T>& r) {
    return r ? Err{} : r.error();
  }

  // 16 openings of one name at once: exactly one succeeds, the others find it open.
  static void ExpectOneOfConcurrentOpenings(const std::function<Err()>& open) {
    constexpr int kThreads = 16;
    std::atomic<int> opened{0}, exists{0}, other{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
          Err e = open();
          if (!e)
            ++opened;
          else if (errors::CodeOf(e) == "shared.resource.already_exists")
            ++exists;
          else
            ++other;
        });
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(exists, kThreads - 1);
    EXPECT_EQ(other, 0);
  }

  // An unknown service, and a loaded one without settings of the store ("doc" or "ts").
  void ExpectOpeningRefusals(const std::function<Err(const std::string& service)>& open,
                             const std::string& kind) {
    ExpectError(open("ghost"), "shared.service.not_found", {{"service", "ghost"}}, "");
    ExpectError(open("bare"), "shared.resource.not_found", {{"service", "bare"}},
                kind + " db config not found for service");
  }

  testing::TempDir docRoot{"zerra-svc-doc"};
  testing::TempDir tsRoot{"zerra-svc-ts"};
  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
};

}  // namespace zerra::server
