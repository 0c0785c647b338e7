// The stand-in as a separate program under the server fixture, for tests that
// need a process they can stop and restart.
//
//   auto mongo = zerra::testing::StartServer(zerra::testing::MongoStandinSpec());
//   "mongodb://127.0.0.1:" + std::to_string((*mongo)->port())
#pragma once

#include <string>

#include "testing/fixture/server.h"

namespace zerra::testing {

struct MongoStandinProcessOptions {
  std::string user;        // empty: no authentication
  std::string password;    // handed over in a file in the server's folder, not on the command line
  bool keep_data = false;  // --data <server dir>/mongo.data, kept across Restart()
};

ServerSpec MongoStandinSpec(MongoStandinProcessOptions opts = {});
// The connection string of a stand-in started with MongoStandinSpec(opts).
std::string MongoStandinUri(const ServerProcess& p, const MongoStandinProcessOptions& opts = {});
// The path of the built zerra-mongo-standin program.
std::string MongoStandinProgram();

}  // namespace zerra::testing
