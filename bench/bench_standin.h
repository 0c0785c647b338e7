// The mongo stand-in that a benchmark program shares between its benchmarks, with
// authentication as deployments have it, and the settings of a database on it.
#pragma once

#include <stdexcept>
#include <string>

#include "modules/db/dbconfig/dbconfig.h"
#include "testing/mongo/server.h"

namespace zerra::bench {

inline testing::MongoStandin& BenchStandin() {
  static testing::MongoStandin* server = [] {
    testing::MongoStandinOptions opts;
    opts.user = "bench";
    opts.password = "bench-password";
    auto* s = new testing::MongoStandin(opts);
    if (Err e = s->Start()) throw std::runtime_error(e.Message());
    return s;
  }();
  return *server;
}

inline dbconfig::DBConf BenchMongoConf(std::string dbName) {
  return {.DBType = "mongodb",
          .DBName = std::move(dbName),
          .Url = "127.0.0.1:" + std::to_string(BenchStandin().port()),
          .Username = "bench",
          .Password = "bench-password"};
}

}  // namespace zerra::bench
