// Group and access-rule records of the IAM client.
#pragma once

#include <string>

namespace zerra::iamdriver::structs {

// The directory (LDAP) view of a group.
struct GroupLDAPInfo {};

// One access rule. Scope and Operation are ";"-separated lists to the controller.
struct Access {
  std::string AccessName;
  std::string Scope;
  std::string Operation;
};

}  // namespace zerra::iamdriver::structs
