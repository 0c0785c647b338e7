// The stand-in's seed: the services and accounts it starts with, as YAML.
//
//   services:
//     - name: zerra
//       force_mfa: false
//       login_methods: [username_password, email_code]
//   accounts:
//     - username: alice
//       password: ...            # the follow-ups honour password, e-mail, phone and TOTP
//       email: alice@example.org
//       phone: {country_code: "86", number: "13800000000"}
//       totp_secret: ...
//       mfa_enabled: false
//       services: [zerra]
//       type: normal             # or maintainer (0 or 1)
#pragma once

#include <string_view>

#include "base/err.h"
#include "testing/iam/realm.h"

namespace zerra::testing::iam_standin {

// Unknown keys and wrong types are refused with the line they are on.
Result<Seed> ParseSeed(std::string_view yaml_text);

}  // namespace zerra::testing::iam_standin
