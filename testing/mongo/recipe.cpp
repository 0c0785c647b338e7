#include "testing/mongo/recipe.h"

#include "testing/mongo/server.h"

#include <sys/stat.h>
#include <fstream>

namespace zerra::testing {

std::string MongoStandinProgram() {
  return ZERRA_MONGO_STANDIN_PROGRAM;
}

std::string MongoStandinUri(const ServerProcess& p, const MongoStandinProcessOptions& opts) {
  return MongoUri(p.address(), opts.user, opts.password);
}

ServerSpec MongoStandinSpec(MongoStandinProcessOptions opts) {
  ServerSpec s;
  s.name = "mongo-standin";
  s.program = MongoStandinProgram();
  // The callbacks capture opts by value, since they outlive this call's parameter. The file name
  // here must match the one that args passes as --password-file.
  s.prepare = [opts](const ServerEnv& e) {
    if (opts.user.empty()) return;
    std::string path = e.dir + "/password";
    std::ofstream(path) << opts.password << "\n";
    chmod(path.c_str(), 0600);
  };
  s.args = [opts](const ServerEnv& e) {
    std::vector<std::string> a = {"--port", std::to_string(e.port), "--bind", e.host};
    if (!opts.user.empty()) {
      a.insert(a.end(), {"--user", opts.user, "--password-file", e.dir + "/password"});
    }
    if (opts.keep_data) a.insert(a.end(), {"--data", e.dir + "/mongo.data"});
    return a;
  };
  // A legacy handshake answered with a reply message (opcode 1) means it serves.
  s.ready = [](const ServerEnv& e) {
    static const char hello[] =
        "\x3a\x00\x00\x00"
        "\x01\x00\x00\x00"
        "\x00\x00\x00\x00"
        "\xd4\x07\x00\x00"  // header, OP_QUERY
        "\x00\x00\x00\x00"
        "admin.$cmd\x00"
        "\x00\x00\x00\x00"
        "\xff\xff\xff\xff"
        "\x13\x00\x00\x00"
        "\x10isMaster\x00"
        "\x01\x00\x00\x00"
        "\x00";
    // The message contains NUL bytes, so its length has to be given explicitly; the minus 1 drops
    // the terminator that the compiler adds to the literal.
    return TcpProbe(e.host, e.port, std::string(hello, sizeof hello - 1), "maxWireVersion");
  };
  return s;
}

}  // namespace zerra::testing
