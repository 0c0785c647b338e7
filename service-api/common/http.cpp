/*
 * Finds and replaces headers by name in any letter case, over a list that keeps its order and may
 * hold one name several times.
 */
#include "service-api/common/http.h"

#include <algorithm>

#include "base/text.h"

namespace zerra::commonapi {

std::string HttpRequest::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (EqualFold(k, name)) return v;
  return "";
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(Headers, [&](const Header& h) { return EqualFold(h.first, name); });
  Headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace zerra::commonapi
