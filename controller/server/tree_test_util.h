// A started controller core with helpers that build a network tree and its nodes
// through the server's own operations.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "controller/server/server.h"
#include "testing/fixture/core.h"

namespace zerra::server::test {

// Starts a controller core before each test and lets the test build networks and nodes through
// CreateNetwork and CreateNode. SetUp stores the running server in srv_, which both helpers
// dereference, so a derived fixture that overrides SetUp must call this one before using them.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before Start, so the server comes up with these settings.
    core_.conf.Network.MaxTreeDepth = 100;
    core_.conf.Network.DefaultRootNetwork = "";
    auto srv = core_.Start();
    // A failed assertion returns from SetUp here and leaves srv_ null.
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
  }

  std::string Net(const std::string& name, const std::string& parent,
                  std::optional<structs::Location> loc = std::nullopt) {
    auto n = srv_->CreateNetwork(name, "", {}, parent, loc, true);
    // EXPECT records the failure without stopping the test, so the caller goes on with an empty
    // ID.
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }
  std::string MakeNode(const std::string& name, const std::string& network,
                       std::optional<structs::Location> loc = std::nullopt,
                       const std::map<std::string, structs::Interface>& interfaces = {}) {
    auto n = srv_->CreateNode(name, "server", "", network, false, loc, std::nullopt, std::nullopt,
                              std::nullopt, interfaces, {}, true);
    EXPECT_TRUE(n) << name << ": " << n.error().Message();
    return n ? (*n)->ID : "";
  }

  zerra::testing::CoreFixture core_;
  std::shared_ptr<ZERRAServer> srv_;
};

}  // namespace zerra::server::test
