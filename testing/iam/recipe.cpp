#include "testing/iam/recipe.h"

#include <unistd.h>

namespace zerra::testing {

std::string IamStandinProgram() {
  return ZERRA_IAM_STANDIN_PROGRAM;
}

std::string IamStandinSampleSeed() {
  return ZERRA_IAM_STANDIN_SAMPLE_SEED;
}

ServerSpec IamStandinSpec(IamStandinProcessOptions opts) {
  ServerSpec s;
  s.name = "iam-standin";
  s.program = IamStandinProgram();
  // The port file appears once the program serves; a stale one must not count.
  s.prepare = [](const ServerEnv& e) { unlink((e.dir + "/port").c_str()); };
  // The options are captured by copy because the lambda outlives this function's parameter.
  s.args = [opts](const ServerEnv& e) {
    std::vector<std::string> a = {"--listen", e.host + ":" + std::to_string(e.port), "--port-file",
                                  e.dir + "/port"};
    if (!opts.seed_file.empty()) a.insert(a.end(), {"--seed", opts.seed_file});
    // The certificate path alone decides whether both TLS flags are passed.
    if (!opts.tls_cert_file.empty())
      a.insert(a.end(), {"--tls-cert", opts.tls_cert_file, "--tls-key", opts.tls_key_file});
    if (!opts.client_ca_file.empty()) a.insert(a.end(), {"--client-ca", opts.client_ca_file});
    return a;
  };
  s.ready = [](const ServerEnv& e) { return access((e.dir + "/port").c_str(), F_OK) == 0; };
  return s;
}

}  // namespace zerra::testing
