// The check of a service configuration text, for node groups and for the
// configurations of single nodes alike.
#pragma once

#include <string_view>

#include "base/err.h"

namespace zerra::server {

// Whether the text reads as YAML into a mapping keyed by text: an empty or null
// document passes, as does a mapping whose keys are all scalars. Read with the
// bounds of yaml::Load (size, nesting, aliases; repeated keys refused).
bool isServiceConfig(std::string_view text);

// None for a text isServiceConfig accepts; else "shared.request.param_invalid" with
// meta field "config" and reason "config is not valid yaml".
Err checkServiceConfig(std::string_view text);

}  // namespace zerra::server
