// The network handlers over the scripted core, for what the real core cannot
// show: the arguments handed on and answers the core gives only in a race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error_handler.h"
#include "controller/api/grpc/management.h"
#include "modules/errors/errors.h"
#include "testing/fixture/fake_backend.h"
#include "testing/fixture/log_env.h"

namespace zerra::grpcapi {
namespace {

using ::testing::ElementsAre;
using zerra::testing::FakeBackend;
using zerra::testing::FakeCallContext;

// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Calls the handlers directly, with no transport between. The backend is an admin caller's and
// permits each operation, so a test scripts just the core call it is about.
class NetworkOnFake : public ::testing::Test {
 protected:
  void SetUp() override {
    structs::User admin;
    admin.ID = uuid::New();
    admin.Username = "admin";
    backend_->SetCaller(admin);
    backend_->SetAdmin(true);
    backend_->onCanUserOperateItem = [](auto&&...) { return Err(); };
  }

  // Declared before srv_, which is built from it. The test keeps its own pointer to script answers
  // and read the recorded calls.
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  managementServer srv_{backend_};
  FakeCallContext ctx_{{{"authorization", "token-1"}}};
};

TEST_F(NetworkOnFake, ChangesHandOnTheLockAndTheLocationsPresence) {
  backend_->onCreateNetwork = [](auto&&...) -> Result<std::shared_ptr<const structs::Network>> {
    return std::make_shared<const structs::Network>();
  };
  // Optional, to tell a location that was not handed on from one that was handed on empty.
  std::optional<structs::Location> passed;
  backend_->onUpdateNetwork = [&](auto&&, auto&&, auto&&, auto&&, const std::optional<structs::Location>& l) {
    passed = l;
    return Err();
  };
  pb::Network::Create create;
  create.set_parent_network_id("p");
  create.set_name("n");
  create.add_network_tiers("t1");
  create.add_network_tiers("t2");
  ASSERT_TRUE(srv_.CreateNetwork(ctx_, create));
  // The same request again, now with the location present, so the two recorded calls may differ in
  // "unlocated" and "located" alone.
  create.mutable_location();  // present, every value empty
  ASSERT_TRUE(srv_.CreateNetwork(ctx_, create));
  pb::Network::Update update;
  update.set_network_id("n1");
  update.set_name("m");
  update.mutable_location()->set_address("here");
  ASSERT_TRUE(srv_.UpdateNetwork(ctx_, update));
  // One value set makes the whole location present, with the coordinates filled in as zeros.
  EXPECT_EQ(passed, (structs::Location{.Address = "here", .Coordinates = structs::Coordinates{}}));

  std::vector<std::string> changes;
  for (const auto& call : backend_->Calls())
    if (call.find("Network ") != std::string::npos) changes.push_back(call);
  EXPECT_THAT(changes, ElementsAre("CreateNetwork n p t1,t2 unlocated lock",
                                   "CreateNetwork n p t1,t2 located lock", "UpdateNetwork n1 m  located"));
}

// The view is read in two steps; a root deleted between them is left out.
TEST_F(NetworkOnFake, TopoKeepsTheViewsOrderAndSkipsAVanishedRoot) {
  backend_->onGetNetworkTopo = [](const structs::User&) {
    // The order b, a is neither sorted nor the order in which the networks are added below, so it
    // can only come from tops. "gone" has no entry in the map.
    server::NetworkTopo topo{.tops = {"b", "gone", "a"}};
    for (const char* id : {"a", "b"}) {
      auto n = std::make_shared<structs::Network>();
      n->ID = id;
      topo.networks[id] = n;
    }
    return topo;
  };
  auto lists = srv_.GetNetworkTopo(ctx_, pb::Empty());
  ASSERT_TRUE(lists) << lists.error().Message();
  // Two, not three: the missing root leaves no empty entry behind.
  ASSERT_EQ(lists->networks_size(), 2);
  EXPECT_EQ(lists->networks(0).network_id(), "b");
  EXPECT_EQ(lists->networks(1).network_id(), "a");
}

TEST_F(NetworkOnFake, AnEmptyFileReachesTheImportAndItsAnswerPassesUnchanged) {
  // An error the backend alone produces, so finding it in the reply shows that the handler passed
  // it through.
  const Err refused =
      common::NewError("shared.request.param_invalid", errors::WithReason("topology is empty"));
  backend_->onLoadTopoNetworks = [&](const structs::Topo& topo) {
    EXPECT_EQ(topo, structs::Topo{});
    return refused;
  };
  // No bytes, a YAML null and a lone comment: three texts without content that must all decode to
  // an empty topology.
  for (const char* raw : {"", "~\n", "# only a comment\n"}) {
    pb::NetworkTopo req;
    req.set_raw_data(raw);
    auto done = srv_.ImportTopoFromFile(ctx_, req);
    ASSERT_FALSE(done) << raw;
    EXPECT_EQ(done.error().As<errors::Error>(), refused.As<errors::Error>()) << raw;
  }
  // The import is the last recorded call, so the refusal came from the core and not from the
  // decoding.
  EXPECT_EQ(backend_->Calls().back(), "LoadTopoNetworks 0");
}

}  // namespace
}  // namespace zerra::grpcapi
