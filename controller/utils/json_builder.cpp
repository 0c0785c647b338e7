/*
 * Encodes the collected object, turning a JSON exception into an empty text.
 */
#include "controller/utils/json_builder.h"

namespace zerra::utils {

std::string JsonBuilder::Build() const {
  try {
    return json::Marshal(doc_);
  } catch (const json::Value::exception&) {
    return "";
  }
}

}  // namespace zerra::utils
