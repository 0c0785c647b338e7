#include "base/redact.h"

#include <array>

#include "base/text.h"

namespace zerra {

// Option names holding a secret, matched case-insensitively anywhere in the name
// ("password", "tlsCertificateKeyFilePassword", "apiKey", "access_token").
// authMechanismProperties can carry a session token.
bool SecretOption(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kParts = {
      "password", "passwd", "pwd", "token", "secret", "key", "credential", "authmechanismproperties"};
  const std::string lower = ToLower(name);
  for (std::string_view part : kParts)
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

namespace {

// "a=1&password=x;b=2" with secret values replaced; both '&' and ';' separate options.
std::string RedactQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    const size_t end = query.find_first_of("&;");
    const std::string_view option = query.substr(0, end);
    const size_t eq = option.find('=');
    if (eq != std::string_view::npos && SecretOption(option.substr(0, eq))) {
      out.append(option.substr(0, eq + 1));
      out.append("xxxxx");
    } else {
      out.append(option);
    }
    if (end == std::string_view::npos) break;
    out.push_back(query[end]);
    query.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string RedactAddress(std::string_view address) {
  const size_t scheme = address.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t query = address.find('?', start);
  // The last '@' before the query ends the user information, so a password holding a raw
  // '@' or '/' goes with it (better to hide a path than to show a password).
  const std::string_view before_query = address.substr(0, query);
  const size_t at = before_query.rfind('@');
  std::string out(address.substr(0, start));
  out.append(at == std::string_view::npos || at < start ? before_query.substr(start)
                                                        : before_query.substr(at + 1));
  if (query != std::string_view::npos) {
    out.push_back('?');
    out.append(RedactQuery(address.substr(query + 1)));
  }
  return out;
}

}  // namespace zerra
