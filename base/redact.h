// Addresses fit for error texts and logs.
#pragma once

#include <string>
#include <string_view>

namespace zerra {

// The address with its user information ("user:password@") removed and the values of
// password-, token-, secret- and key-like query options replaced by "xxxxx"; the scheme,
// hosts, path and every other option are kept. Works on "scheme://..." URLs and on bare
// "host:port" forms alike.
//
//   RedactAddress("redis://:pw@cache:6379/0?token=t&timeout=5")
//     == "redis://cache:6379/0?token=xxxxx&timeout=5"
std::string RedactAddress(std::string_view address);

// Whether an address option of this name holds a secret (its value is what RedactAddress
// hides): "password", "token", "secret", "key" and the like anywhere in the name, any case.
bool SecretOption(std::string_view name);

}  // namespace zerra
