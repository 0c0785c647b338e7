// The IAM stand-in as a separate program under the server fixture, for tests
// that need a process (its output, its exit, a restart).
//
//   auto iam = zerra::testing::StartServer(zerra::testing::IamStandinSpec({.seed_file =
//   IamStandinSampleSeed()})); ASSERT_TRUE(iam) << iam.error().Message();
//   grpc::CreateChannel((*iam)->address(), grpc::InsecureChannelCredentials());
#pragma once

#include <string>

#include "testing/fixture/server.h"

namespace zerra::testing {

struct IamStandinProcessOptions {
  std::string seed_file{};  // --seed; empty: none
  std::string tls_cert_file{};
  std::string tls_key_file{};
  std::string client_ca_file{};
};

ServerSpec IamStandinSpec(IamStandinProcessOptions opts = {});
// The path of the built zerra-iam-standin program.
std::string IamStandinProgram();
// The sample seed of the source tree (services zerra and echo, no accounts).
std::string IamStandinSampleSeed();

}  // namespace zerra::testing
