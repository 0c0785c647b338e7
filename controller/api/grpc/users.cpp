// User and user-group handlers for administrators. The accounts and groups live
// on the IAM server; the core's operations make the IAM calls and guard the
// administrators' group, so a handler only checks its caller and its request.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/api/grpc/management.h"
#include "modules/errors/errors.h"

namespace zerra::grpcapi {
namespace {

using Texts = google::protobuf::RepeatedPtrField<std::string>;

// The account IDs of a request; the first text that is no UUID fails them all.
Result<std::vector<uuid::UUID>> AccountIDs(const Texts& texts, std::string field) {
  // One bad text drops the whole list: two good IDs followed by "x" give no IDs, and the answer
  // names the request field, not the text at fault. An empty list is no error and goes on to the
  // operation as an empty vector.
  auto ids = uuid::StringsToUUIDs(std::vector<std::string>(texts.begin(), texts.end()));
  if (!ids) return Fail(ParamInvalid(std::move(field)));
  return ids;
}

// The error names the field "id" whatever the request calls it, so this fits requests whose field
// has that name. An empty text is refused like any other text that is no UUID.
Result<uuid::UUID> AccountID(const std::string& text) {
  auto id = uuid::StringToUUID(text);
  if (!id) return Fail(ParamInvalid("id"));
  return id;
}

// A phone's country code as the IAM server takes it: without one leading "+".
std::string CountryCode(const pb::User::Phone& phone) {
  // The view points into the message, and the copy on return frees the result from it. A request
  // without a phone reads as the empty default message and gives "". One sign goes, no more: "+86"
  // gives "86", "++86" gives "+86".
  std::string_view code = phone.country_code();
  if (code.starts_with('+')) code.remove_prefix(1);
  return std::string(code);
}

// A network-access group's rule: the first access element's networks, and its
// operations once each in first-met order.
struct GroupRule {
  // Kept as the request has them: an empty list or an unknown network passes here and is refused
  // by the core's operation.
  std::vector<std::string> networks;
  std::vector<std::string> operations;
};

// Elements after the first are neither read nor checked, so a bad operation in the second one does
// not fail the request.
Result<GroupRule> RuleOf(const google::protobuf::RepeatedPtrField<pb::UserGroup::Access>& accesses) {
  // Must come before the access to element 0, which an empty list does not have.
  if (accesses.empty()) return Fail(RequiredFieldMissing("access"));
  const pb::UserGroup::Access& first = accesses[0];
  GroupRule rule{.networks = {first.networks().begin(), first.networks().end()}, .operations = {}};
  for (const std::string& op : first.operations()) {
    // The match is exact, so "View" is refused. One bad operation fails the rule even after good
    // ones.
    if (op != "view" && op != "manage") return Fail(ParamInvalid("operation"));
    // A linear search is enough, as the check above lets at most two different values in:
    // "manage", "view", "manage" becomes "manage", "view".
    if (std::find(rule.operations.begin(), rule.operations.end(), op) == rule.operations.end())
      rule.operations.push_back(op);
  }
  return rule;
}

}  // namespace

Result<pb::User::List> managementServer::GetUsersByIDs(CallContext& ctx, const pb::User::GetReq& req) {
  // The caller is checked before the request is looked at, so someone without the right gets the
  // same refusal for a good and a bad request.
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  auto ids = AccountIDs(req.ids(), "ids");
  if (!ids) return Fail(ids.error());
  auto users = server().GetUsersByIDs(req.service(), *ids);
  if (!users) return Fail(users.error());
  return usersToProtoUserList(*users);
}

Result<pb::User::ServiceUsers> managementServer::ListUsers(CallContext& ctx,
                                                           const pb::Node::Service::Names& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  auto lists = server().ListUsers({req.service_names().begin(), req.service_names().end()});
  if (!lists) return Fail(lists.error());
  pb::User::ServiceUsers out;
  // A service without accounts gets no entry.
  for (const auto& [service, ids] : lists->IDs) {
    // The two maps run in parallel: the name at index i belongs to the ID at index i. A service
    // missing from the names, or a shorter list there, leaves the username unset instead of
    // reading past the end.
    const auto names = lists->Names.find(service);
    for (size_t i = 0; i < ids.size(); i++) {
      // Indexing the map creates the entry, so this must stay inside the inner loop; moved out, a
      // service with no accounts would get an empty entry.
      auto* user = (*out.mutable_users())[service].add_users();
      user->set_id(ids[i]);
      if (names != lists->Names.end() && i < names->second.size()) user->set_username(names->second[i]);
    }
  }
  return out;
}

Result<pb::Empty> managementServer::CreateUser(CallContext& ctx, const pb::User::Create& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  if (Err e = server().CreateUser(req.username(), req.password(), req.email(), CountryCode(req.phone()),
                                  req.phone().number()))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::UpdateUser(CallContext& ctx, const pb::User::Update& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  auto id = AccountID(req.id());
  if (!id) return Fail(id.error());
  // A left-out email or phone arrives here as empty strings, so the operation cannot tell it from
  // one sent empty.
  if (Err e = server().UpdateUser(*id, req.email(), CountryCode(req.phone()), req.phone().number()))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::DeleteUser(CallContext& ctx, const pb::User::ID& req) {
  // Kept beyond the check, unlike in most handlers here, because the caller's own ID is needed
  // below.
  auto caller = AdminCaller(ctx);
  if (!caller) return Fail(caller.error());
  auto id = AccountID(req.id());
  if (!id) return Fail(id.error());
  // Compared as values, so no letter case or spelling of one's own ID gets through.
  if (*id == caller->User.ID) return Fail(PermissionDenied("cannot delete yourself"));
  if (Err e = server().DeleteUser(*id)) return Fail(e);
  return pb::Empty();
}

Result<pb::UserGroup::List> managementServer::GetUserGroups(CallContext& ctx,
                                                            const pb::UserGroup::GetReq& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  // Each name is a call to the IAM server.
  const size_t most = server().MaxUserGroupNamesPerCall();
  // Checked before the loop, so a request over the bound asks for no group at all. The cast is
  // there because protobuf counts in int.
  if (static_cast<size_t>(req.user_group_names_size()) > most)
    return Fail(common::NewError("shared.request.param_invalid", errors::WithMeta("field", "user_group_names"),
                                 errors::WithReason(Sprintf("more than %d names in one call", most))));
  pb::UserGroup::List out;
  for (const std::string& name : req.user_group_names()) {
    // Groups come back in request order. The first name that fails ends the call, and the groups
    // read before it are dropped.
    auto group = server().GetUserGroupByName(name, true);
    if (!group) return Fail(group.error());
    *out.add_groups() = groupToProtoUserGroup(*group);
  }
  return out;
}

Result<pb::UserGroup::Names> managementServer::ListUserGroups(CallContext& ctx, const pb::Empty&) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  auto groups = server().ListUserGroups();
  if (!groups) return Fail(groups.error());
  pb::UserGroup::Names out;
  for (const auto& [type, names] : *groups) {
    // The key is the type's number as text, such as "1". Unlike in ListUsers, the entry is created
    // before its names are added, so a type with an empty list would still be answered.
    auto& entry = (*out.mutable_groups())[std::to_string(type)];
    for (const std::string& name : names) entry.add_names(name);
  }
  return out;
}

Result<pb::Empty> managementServer::CreateUserGroup(CallContext& ctx, const pb::UserGroup::Create& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  auto rule = RuleOf(req.accesses());
  if (!rule) return Fail(rule.error());
  if (Err e = server().CreateUserGroup(req.name(), req.remark(), rule->networks, rule->operations))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::UpdateUserGroup(CallContext& ctx, const pb::UserGroup::Update& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  // The rule is required here as on creation: a request that changes just the remark must still
  // carry an access element.
  auto rule = RuleOf(req.accesses());
  if (!rule) return Fail(rule.error());
  if (Err e = server().UpdateUserGroup(req.name(), req.remark(), rule->networks, rule->operations))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::DeleteUserGroup(CallContext& ctx, const pb::UserGroup::Name& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  if (Err e = server().DeleteUserGroup(req.user_group_name())) return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::AddUsersToGroup(CallContext& ctx, const pb::UserGroup::UserReq& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  // Every ID must parse before the operation starts, so a bad text cannot leave some of the
  // accounts added.
  auto ids = AccountIDs(req.account_ids(), "account_ids");
  if (!ids) return Fail(ids.error());
  if (Err e = server().AddUsersToUserGroup(req.user_group_name(), *ids)) return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::RemoveUsersFromGroup(CallContext& ctx,
                                                         const pb::UserGroup::UserReq& req) {
  auto caller = AdminCaller(ctx);
  if (!caller) return Fail(caller.error());
  auto ids = AccountIDs(req.account_ids(), "account_ids");
  if (!ids) return Fail(ids.error());
  // The operation keeps the caller, and some member, in the administrators' group.
  if (Err e = server().RemoveUsersFromUserGroup(caller->User.ID, req.user_group_name(), *ids)) return Fail(e);
  return pb::Empty();
}

}  // namespace zerra::grpcapi
