// Loads a configuration in a statically linked program, as zerractl does: proves
// the loader and its parsers link without shared libraries.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "modules/config/config.h"

namespace {

struct Endpoint {
  std::string Mode;
  std::string GrpcManagerUrl;
  static const zerra::config::Fields<Endpoint>& ConfigFields() {
    static const zerra::config::Fields<Endpoint> f{
        {"mode", &Endpoint::Mode, "pro"},
        {"grpc_m", &Endpoint::GrpcManagerUrl, "localhost:52766"},
    };
    return f;
  }
};

}  // namespace

int main() {
  char dir[] = "/tmp/zerra-static-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  std::ofstream(std::string(dir) + "/zerra.conf") << "mode: dev\n";
  auto l = zerra::config::Init<Endpoint>("zerra.conf", zerra::config::FileTypeYAML, {dir});
  std::filesystem::remove_all(dir);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  Endpoint e = (*l)->Get();
  std::printf("%s %s\n", e.Mode.c_str(), e.GrpcManagerUrl.c_str());
  return e.Mode == "dev" && e.GrpcManagerUrl == "localhost:52766" ? 0 : 1;
}
