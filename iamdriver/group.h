// Conversions between the group messages of the IAM protocol and the driver's
// records. Every record made here is new and shares nothing with the message.
#pragma once

#include <vector>

#include "iamdriver/structs/group.h"
#include "proto/iam.pb.h"

namespace zerra::iamdriver {

structs::Group protoGroupToGroup(const ::iam::Group& group);
// Element by element, order kept.
std::vector<structs::Group> protoGroupsToGroups(const ::iam::Groups& groups);

// The request side of a group's LDAP information.
void ldapInfoToProto(const structs::GroupLDAPInfo& info, ::iam::Group::LdapInfo* out);

}  // namespace zerra::iamdriver
