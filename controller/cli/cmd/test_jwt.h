// Access tokens for command-line tests: the login gate reads only their expiry.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "testing/iam/keys.h"

namespace zerra::cli::cmd {

// A token with a made-up signature whose "exp" lies `ttl` from now (none when nullopt).
inline std::string TestJwt(std::optional<std::chrono::seconds> ttl) {
  using zerra::testing::iam_standin::Base64URL;
  std::string claims = R"({"sub":"u")";
  if (ttl) {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + *ttl)
                         .count();
    claims += ",\"exp\":" + std::to_string(exp);
  }
  return Base64URL(R"({"alg":"RS256","typ":"JWT","kid":"k"})") + "." + Base64URL(claims + "}") +
         ".Zm9yZWlnbg";
}

}  // namespace zerra::cli::cmd
