/*
 * Decides whether a configuration text is acceptable YAML and turns a refusal into a request
 * error; a parse that fails by result or by exception counts as a refusal alike.
 */
#include "controller/server/service_config.h"

#include <exception>

#include "base/yaml.h"
#include "common/error_handler.h"
#include "modules/errors/errors.h"

namespace zerra::server {

bool isServiceConfig(std::string_view text) {
  try {
    auto doc = yaml::Load(text);
    if (!doc) return false;
    if (!doc->IsDefined() || doc->IsNull()) return true;
    if (!doc->IsMap()) return false;
    // A null key, as in "~: 1", passes too; a sequence or mapping as key refuses the whole text.
    for (const auto& entry : *doc)
      if (!entry.first.IsScalar() && !entry.first.IsNull()) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Err checkServiceConfig(std::string_view text) {
  if (isServiceConfig(text)) return {};
  return common::NewError("shared.request.param_invalid", errors::WithMeta("field", "config"),
                          errors::WithReason("config is not valid yaml"));
}

}  // namespace zerra::server
