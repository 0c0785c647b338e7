// Account records of the IAM client.
#pragma once

#include <string>

#include "service-api/iam/records.h"

namespace zerra::iamdriver::structs {

using Phone = iam::Phone;

// The directory (LDAP) view of an account.
struct AccountLDAPInfo {};

struct Account {
  std::string ID;
};

}  // namespace zerra::iamdriver::structs
