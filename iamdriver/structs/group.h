// Group and access-rule records of the IAM client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "iamdriver/structs/account.h"
#include "modules/tbrc/control.h"

namespace zerra::iamdriver::structs {

// The directory (LDAP) view of a group, passed through unchanged.
struct GroupLDAPInfo {
  bool PosixGroupEnabled = false;
  uint32_t ID = 0;
  bool SambaGroupEnabled = false;
  std::string SambaSID{};
  int64_t SambaGroupType = 0;
  std::map<std::string, std::vector<std::string>> Others{};  // attribute -> values
};

struct Group {
  structs::TimeInfo TimeInfo{};
  std::string GroupName{};
  std::string ServiceName{};
  int64_t GroupMembers = 0;
  std::string Metadata{};                   // the controller keeps a JSON record here
  std::optional<GroupLDAPInfo> LDAPInfo{};  // absent when the server sends none
};

// One access rule. Scope and Operation are ";"-separated lists to the controller.
struct Access {
  structs::TimeInfo TimeInfo{};
  std::string AccessName{};
  std::string Scope{};
  std::string Operation{};
  std::optional<tbrc::TimeControl> Time{};  // absent: the rule has no time control
};

}  // namespace zerra::iamdriver::structs
