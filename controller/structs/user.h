// What identity and access build from the IAM server's accounts and groups, and the
// metadata the controller writes into the IAM groups it makes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "modules/uuid/uuid.h"

namespace zerra::structs {

inline constexpr int UserGroupTypeUnknown = 0;  // also a group whose metadata cannot be read
inline constexpr int UserGroupTypeService = 1;  // "<service>-admin": administrators of a service
inline constexpr int UserGroupTypeNetwork = 2;  // grants rights on networks

// Kept in a group's metadata as the JSON object {"Remark": ..., "Type": ...}.
struct GroupMeta {
  int Type = UserGroupTypeUnknown;
  std::string Remark{};
  friend bool operator==(const GroupMeta&, const GroupMeta&) = default;
};

// Keys are matched in any letter case and unknown keys are ignored; an empty or
// malformed text is the decoder's error.
Result<GroupMeta> ParseUserGroupMeta(std::string_view meta);
Result<std::string> MarshalUserGroupMeta(const GroupMeta& meta);

// One access rule of a group as the controller reads it.
struct Access {
  std::string Service{};                  // service-administrator groups: the rule's scope
  std::vector<std::string> Networks{};    // other groups: the scope split at ";"
  std::vector<std::string> Operations{};  // the rule's operations split at ";"
  friend bool operator==(const Access&, const Access&) = default;
};

struct Phone {
  std::string CountryCode{};
  std::string Number{};
  friend bool operator==(const Phone&, const Phone&) = default;
};

struct WeChat {
  bool Bound = false;
  std::string Nickname{};
  std::string ImgURL{};
  friend bool operator==(const WeChat&, const WeChat&) = default;
};

struct Apple {
  bool Bound = false;
  std::string Email{};
  bool EmailVerified = false;
  bool PrivateEmail = false;
  friend bool operator==(const Apple&, const Apple&) = default;
};

struct Google {
  bool Bound = false;
  std::string Email{};
  bool EmailVerified = false;
  std::string Nickname{};
  std::string ImgURL{};
  friend bool operator==(const Google&, const Google&) = default;
};

struct Passkey {
  std::string ID{};
  std::string DeviceID{};
  std::string CredentialID{};
  friend bool operator==(const Passkey&, const Passkey&) = default;
};

struct User {
  uuid::UUID ID{};
  std::string Username{};
  std::string Password{};  // never filled by the controller
  std::string Email{};
  structs::Phone Phone;
  bool HasPassword = false;
  bool Totp = false;
  std::optional<structs::WeChat> WeChat{};
  std::optional<structs::Apple> Apple{};
  std::optional<structs::Google> Google{};
  std::vector<Passkey> Passkeys{};
  bool MfaEnabled = false;
  int64_t CreatedAt = 0;  // seconds since 1970
  int64_t UpdatedAt = 0;
  std::map<int, std::vector<std::string>> Groups{};  // group type -> names of the user's groups
  std::vector<Access> Accesses{};
  friend bool operator==(const User&, const User&) = default;
};

struct UserGroup {
  std::string Name{};
  std::string ServiceName{};
  std::optional<GroupMeta> Meta{};
  std::vector<uuid::UUID> Users{};
  std::vector<Access> Accesses{};
  friend bool operator==(const UserGroup&, const UserGroup&) = default;
};

}  // namespace zerra::structs
