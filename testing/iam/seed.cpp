/*
 * Turns YAML text into a Seed of services and accounts, giving up at the first mistake. ParseSeed
 * loads the text under size limits, then ParseList walks each of the two top-level lists and hands
 * its items to ParseService or ParseAccount. Those check the keys first and then read the fields
 * through Get and GetList. Mistakes travel back as returned errors, and YAML exceptions that the
 * helpers let through are caught in ParseSeed.
 */
#include "testing/iam/seed.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/yaml.h"

namespace zerra::testing::iam_standin {
namespace {

constexpr size_t kMaxEntries = 10000;

Err At(const YAML::Node& node, const std::string& what) {
  return Err::New("seed line " + std::to_string(node.Mark().line + 1) + ": " + what);
}

// A key that is not a plain text makes the conversion throw, which ParseSeed turns into an error.
Err CheckKeys(const YAML::Node& map, const std::set<std::string>& known) {
  if (!map.IsMap()) return At(map, "expected a mapping");
  for (const auto& kv : map) {
    auto key = kv.first.as<std::string>();
    if (!known.contains(key)) return At(kv.first, "unknown key " + key);
  }
  return {};
}

// An absent key leaves out as it was, so the caller's default stands. A key written with no value
// is null rather than scalar and is refused.
template <class T>
Err Get(const YAML::Node& map, const char* key, T& out) {
  YAML::Node v = map[key];
  if (!v) return {};
  if (!v.IsScalar()) return At(v, std::string(key) + " must be a single value");
  try {
    out = v.as<T>();
  } catch (const YAML::Exception&) {
    return At(v, std::string("bad value for ") + key);
  }
  return {};
}

// Items are appended as they are read, so an error can leave out half filled; both callers drop it
// then.
Err GetList(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  YAML::Node v = map[key];
  if (!v) return {};
  if (!v.IsSequence() || v.size() > kMaxEntries) return At(v, std::string(key) + " must be a list");
  for (const auto& item : v) {
    if (!item.IsScalar()) return At(item, std::string(key) + " holds texts");
    out.push_back(item.as<std::string>());
  }
  return {};
}

// Takes the short or the full enum name in any case: email_code becomes EMAIL_CODE and is tried
// first as CREDENTIAL_METHOD_EMAIL_CODE, then as it stands.
Result<::iam::Authentication::CredentialMethod> Method(const YAML::Node& node, std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  ::iam::Authentication::CredentialMethod m{};
  if (::iam::Authentication::CredentialMethod_Parse("CREDENTIAL_METHOD_" + name, &m) ||
      ::iam::Authentication::CredentialMethod_Parse(name, &m)) {
    return m;
  }
  return Fail(At(node, "unknown login method " + name));
}

Result<ServiceSeed> ParseService(const YAML::Node& n) {
  if (Err e = CheckKeys(n, {"name", "force_mfa", "login_methods"})) return Fail(e);
  ServiceSeed s;
  std::vector<std::string> methods;
  if (Err e = Get(n, "name", s.name)) return Fail(e);
  if (Err e = Get(n, "force_mfa", s.force_mfa)) return Fail(e);
  if (Err e = GetList(n, "login_methods", methods)) return Fail(e);
  if (s.name.empty()) return Fail(At(n, "a service needs a name"));
  for (const auto& m : methods) {
    auto method = Method(n, m);
    if (!method) return Fail(method.error());
    s.login_methods.push_back(*method);
  }
  return s;
}

Result<AccountSeed> ParseAccount(const YAML::Node& n) {
  if (Err e = CheckKeys(
          n, {"username", "password", "email", "phone", "totp_secret", "mfa_enabled", "services", "type"})) {
    return Fail(e);
  }
  AccountSeed a;
  std::string type = "normal";
  // The braced list runs all the reads, left to right, before the loop looks at the first result.
  // With several mistakes, the earliest in this order is reported.
  for (Err e : {Get(n, "username", a.username), Get(n, "password", a.password), Get(n, "email", a.email),
                Get(n, "totp_secret", a.totp_secret), Get(n, "mfa_enabled", a.mfa_enabled),
                GetList(n, "services", a.services), Get(n, "type", type)}) {
    if (e) return Fail(e);
  }
  if (a.username.empty()) return Fail(At(n, "an account needs a username"));
  // The type is read as text, so an unquoted 1 matches "1". Without the key it stays "normal".
  if (type == "normal" || type == "0") {
    a.account_type = 0;
  } else if (type == "maintainer" || type == "1") {
    a.account_type = 1;
  } else {
    return Fail(At(n["type"], "type is normal or maintainer"));
  }
  if (YAML::Node phone = n["phone"]) {
    if (Err e = CheckKeys(phone, {"country_code", "number"})) return Fail(e);
    if (Err e = Get(phone, "country_code", a.phone_country_code)) return Fail(e);
    if (Err e = Get(phone, "number", a.phone_number)) return Fail(e);
  }
  return a;
}

template <class T, class F>
Err ParseList(const YAML::Node& root, const char* key, std::vector<T>& out, F parse) {
  YAML::Node list = root[key];
  // A list key with nothing after it counts as an empty list.
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence()) return At(list, std::string(key) + " must be a list");
  if (list.size() > kMaxEntries) return At(list, std::string("too many ") + key);
  for (const auto& item : list) {
    auto parsed = parse(item);
    if (!parsed) return parsed.error();
    out.push_back(std::move(*parsed));
  }
  return {};
}

}  // namespace

Result<Seed> ParseSeed(std::string_view yaml_text) {
  // The limit of 4 << 20 is 4194304 bytes.
  auto root = yaml::Load(yaml_text, {.max_bytes = 4 << 20, .max_depth = 100, .max_nodes = 1'000'000});
  if (!root) return Fail(Err::Wrap("seed", root.error()));
  Seed seed;
  if (root->IsNull()) return seed;
  try {
    if (Err e = CheckKeys(*root, {"services", "accounts"})) return Fail(e);
    if (Err e = ParseList(*root, "services", seed.services, ParseService)) return Fail(e);
    if (Err e = ParseList(*root, "accounts", seed.accounts, ParseAccount)) return Fail(e);
  } catch (const YAML::Exception& e) {
    return Fail(Err::New(std::string("seed: ") + e.what()));
  }
  return seed;
}

}  // namespace zerra::testing::iam_standin
