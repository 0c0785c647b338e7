// The group and membership calls: each fills its request, makes the one call and
// converts the reply.
#include "iamdriver/group.h"

#include "iamdriver/account.h"
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

namespace {

using Stub = ::iam::Iam::Stub;
using G = ::iam::Group;

structs::GroupLDAPInfo ldapInfoFromProto(const G::LdapInfo& in) {
  structs::GroupLDAPInfo out{.PosixGroupEnabled = in.posix_group_enabled(),
                             .ID = in.id(),
                             .SambaGroupEnabled = in.samba_sam_enabled(),
                             .SambaSID = in.samba_sid(),
                             .SambaGroupType = in.samba_group_type()};
  // A protobuf map cannot hold a repeated field as its value, so each name maps to a small message
  // that wraps the list. The strings are copied into a new vector in their wire order. Map keys
  // are unique, so emplace meets no duplicate.
  for (const auto& [name, values] : in.others())
    out.Others.emplace(name, std::vector<std::string>(values.values().begin(), values.values().end()));
  return out;
}

// The request of the calls that need nothing but a group's name: GroupDelete, GroupExists,
// GroupGet and GroupMemberList.
G::Name nameRequest(const std::string& serviceName, const std::string& groupName) {
  G::Name req;
  req.set_service_name(serviceName);
  req.set_group_name(groupName);
  return req;
}

// Shared by joining and leaving, which differ only in the stub method. The IDs go out in the
// caller's order, repeats included, and an empty list makes a request without IDs.
G::NameAndAccounts membersRequest(const std::string& serviceName, const std::string& groupName,
                                  const std::vector<std::string>& accountIDs) {
  G::NameAndAccounts req;
  req.set_service_name(serviceName);
  req.set_group_name(groupName);
  req.mutable_ids()->Add(accountIDs.begin(), accountIDs.end());
  return req;
}

}  // namespace

// ---- conversions ----

void ldapInfoToProto(const structs::GroupLDAPInfo& in, G::LdapInfo* out) {
  out->set_posix_group_enabled(in.PosixGroupEnabled);
  out->set_id(in.ID);
  out->set_samba_sam_enabled(in.SambaGroupEnabled);
  out->set_samba_sid(in.SambaSID);
  out->set_samba_group_type(in.SambaGroupType);
  // `out` should hold no others yet: Add appends, so values already stored under a name would stay
  // in front of the new ones. The callers here pass the info of a fresh request.
  auto& others = *out->mutable_others();
  // Indexing creates the entry even when `values` is empty, so a name without values still reaches
  // the wire.
  for (const auto& [name, values] : in.Others)
    others[name].mutable_values()->Add(values.begin(), values.end());
}

structs::Group protoGroupToGroup(const G& in) {
  structs::Group out{.TimeInfo = {.CreatedAt = timeFromUnixSeconds(in.created_at()),
                                  .UpdatedAt = timeFromUnixSeconds(in.updated_at())},
                     .GroupName = in.group_name(),
                     .ServiceName = in.service_name(),
                     .GroupMembers = in.group_members(),
                     .Metadata = in.metadata()};
  // Presence is kept apart from content: a group without the message leaves LDAPInfo unset, while
  // a message full of default values gives a record of defaults.
  if (in.has_ldap_info()) out.LDAPInfo = ldapInfoFromProto(in.ldap_info());
  return out;
}

std::vector<structs::Group> protoGroupsToGroups(const ::iam::Groups& in) {
  std::vector<structs::Group> out;
  out.reserve(in.groups_size());
  for (const auto& g : in.groups()) out.push_back(protoGroupToGroup(g));
  return out;
}

// ---- calls ----

Result<std::string> Instance::GroupCreate(const std::string& serviceName, const std::string& groupName,
                                          const std::string& prefix, const std::string& suffix,
                                          const std::string& metadata,
                                          const structs::GroupLDAPInfo* ldapInfo) {
  G::Create req;
  req.set_service_name(serviceName);
  req.set_group_name(groupName);
  req.set_metadata(metadata);
  // mutable_ldap_info marks the field as present, even if each value in it is a default. It is
  // therefore called only for a non-null pointer, and null sends a request without the field.
  if (ldapInfo) ldapInfoToProto(*ldapInfo, req.mutable_ldap_info());
  req.set_prefix(prefix);
  req.set_suffix(suffix);
  auto reply = invoke(&Stub::GroupCreate, req);
  if (!reply) return Fail(reply.error());
  // Returns the name from the reply, which can differ from `groupName`: with prefix "p-" and
  // suffix "-s", a request for "x" may come back as "p-x-s". Later calls must use the returned
  // name. The string is moved because the reply ends here.
  return std::move(*reply->mutable_group_name());
}

Err Instance::GroupDelete(const std::string& serviceName, const std::string& groupName) {
  return outcome(invoke(&Stub::GroupDelete, nameRequest(serviceName, groupName)));
}

// Two answers in one: the Result tells whether the call worked, the bool inside whether the group
// exists. Test the Result first, since a bare truth test on it does not say that the group exists.
Result<bool> Instance::GroupExists(const std::string& serviceName, const std::string& groupName) {
  auto reply = invoke(&Stub::GroupExists, nameRequest(serviceName, groupName));
  if (!reply) return Fail(reply.error());
  return reply->exist();
}

Err Instance::GroupRename(const std::string& serviceName, const std::string& oldName,
                          const std::string& newName) {
  G::Rename req;
  req.set_service_name(serviceName);
  req.set_old_group_name(oldName);
  req.set_new_group_name(newName);
  return outcome(invoke(&Stub::GroupRename, req));
}

Err Instance::GroupLDAPInfoUpdate(const std::string& serviceName, const std::string& groupName,
                                  const structs::GroupLDAPInfo* ldapInfo) {
  G::LdapUpdate req;
  req.set_service_name(serviceName);
  req.set_group_name(groupName);
  // With null the request carries the two names and no LDAP field, which the server can tell from
  // a record of defaults.
  if (ldapInfo) ldapInfoToProto(*ldapInfo, req.mutable_ldap_info());
  return outcome(invoke(&Stub::GroupLdapInfoUpdate, req));
}

Err Instance::GroupMetadataUpdate(const std::string& serviceName, const std::string& groupName,
                                  const std::string& metadata) {
  G::GroupMetadata req;
  req.set_service_name(serviceName);
  req.set_group_name(groupName);
  req.set_metadata(metadata);
  return outcome(invoke(&Stub::GroupMetadataUpdate, req));
}

Result<structs::Group> Instance::GroupGet(const std::string& serviceName, const std::string& groupName) {
  auto reply = invoke(&Stub::GroupGet, nameRequest(serviceName, groupName));
  // The error is passed on before the reply is read, since a failed Result holds no message to
  // convert.
  if (!reply) return Fail(reply.error());
  return protoGroupToGroup(*reply);
}

Result<std::vector<structs::Group>> Instance::GroupList(const std::string& serviceName) {
  ::iam::Service req;
  req.set_service_name(serviceName);
  auto reply = invoke(&Stub::GroupList, req);
  if (!reply) return Fail(reply.error());
  return protoGroupsToGroups(*reply);
}

Result<std::vector<structs::Account>> Instance::GroupMemberList(const std::string& serviceName,
                                                                const std::string& groupName) {
  auto reply = invoke(&Stub::GroupMemberList, nameRequest(serviceName, groupName));
  if (!reply) return Fail(reply.error());
  return protoAccountsToAccounts(*reply);
}

Err Instance::AccountJoinGroup(const std::string& serviceName, const std::string& groupName,
                               const std::vector<std::string>& accountIDs) {
  return outcome(invoke(&Stub::AccountJoinGroup, membersRequest(serviceName, groupName, accountIDs)));
}

Err Instance::AccountLeaveGroup(const std::string& serviceName, const std::string& groupName,
                                const std::vector<std::string>& accountIDs) {
  return outcome(invoke(&Stub::AccountLeaveGroup, membersRequest(serviceName, groupName, accountIDs)));
}

Result<std::vector<structs::Group>> Instance::AccountGroupList(const std::string& serviceName,
                                                               const std::string& accountID) {
  G::ListGroup req;
  req.set_service_name(serviceName);
  // This request type calls the account's field plain `id`, unlike the device requests, which use
  // `account_id`.
  req.set_id(accountID);
  auto reply = invoke(&Stub::AccountGroupList, req);
  if (!reply) return Fail(reply.error());
  return protoGroupsToGroups(*reply);
}

}  // namespace zerra::iamdriver
