// Rights: a user's groups and the rights their rules give, the administrator test,
// and the checks of an item against the network tree. The item checks read the
// published records of the maps and take no lock: a record held during a walk
// stays valid, and the depth bound ends every walk, a parent cycle included.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error_handler.h"
#include "common/item_types.h"
#include "controller/server/server.h"
#include "modules/log/log.h"

namespace zerra::server {

namespace {

// Works out what a user may do from the rules of the user's groups, and passes account and group
// changes on to the IAM client. On the reading side, ruleToAccess splits the semicolon-separated
// rule texts, permittedNetworks reduces the result to a set of network IDs, and the item checks
// climb the tree against that set. On the writing side, groupRuleTexts joins the lists into the
// same text form. A group created here has a companion rule named after it plus "-access", and
// creation, update and deletion must build that name alike.
constexpr char kZerra[] = "zerra";

using NetworkPtr = std::shared_ptr<const structs::Network>;
using NetworkSet = std::unordered_set<std::string_view>;

// The networks the user's rights permit for the operations; none when a "zerra"
// right serves one of them (everything is permitted).
std::optional<NetworkSet> permittedNetworks(const structs::User& user,
                                            const std::vector<std::string>& operations) {
  const std::unordered_set<std::string_view> requested(operations.begin(), operations.end());
  // Holds views into the strings of user.Accesses, so the user must outlive the returned set. An
  // empty set means nothing is permitted, which is the opposite of nullopt.
  NetworkSet permitted;
  for (const structs::Access& access : user.Accesses) {
    for (const std::string& op : access.Operations) {
      if (!requested.contains(op)) continue;
      // Leaves both loops at once, because a single such right makes the networks gathered so far
      // irrelevant. Callers must test for nullopt before they look at the set.
      if (access.Service == kZerra) return std::nullopt;
      permitted.insert(access.Networks.begin(), access.Networks.end());
    }
  }
  return permitted;
}

Err permissionDenied() {
  return common::NewError("shared.auth.permission_denied");
}

Err notFound(const char* code, const std::string& id) {
  return common::NewError(code, errors::WithMeta("id", id));
}

Err noIAMClient() {
  return common::NewError("shared.system.internal", errors::WithReason("no IAM client"));
}

}  // namespace

// Cuts at each semicolon and keeps empty pieces: "a;b" gives "a" and "b", "a;" gives "a" and an
// empty piece, and an empty text gives one empty piece rather than none. The pieces are views, so
// the text behind the list must outlive them.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t semi = list.find(';');
    out.push_back(list.substr(0, semi));
    if (semi == std::string_view::npos) return out;
    list.remove_prefix(semi + 1);
  }
}

// The group type decides how the scope is read. For a service group the whole scope is one service
// name; otherwise it is a list of network IDs, so scope "n1;n2" with operation "read;write" gives
// two networks and two operations. The pieces are copied into strings, so the result does not
// depend on the rule's lifetime.
structs::Access ruleToAccess(int groupType, const iamdriver::structs::Access& rule) {
  structs::Access out;
  if (groupType == structs::UserGroupTypeService) {
    out.Service = rule.Scope;
  } else {
    for (std::string_view piece : splitList(rule.Scope)) out.Networks.emplace_back(piece);
  }
  for (std::string_view piece : splitList(rule.Operation)) out.Operations.emplace_back(piece);
  return out;
}

// Reads the groups for the given service, but their rules under "zerra" whatever that service is.
// A failed group list fails the call, while a failed rule read only clears Complete, so a caller
// that needs the full rights has to look at that flag.
Result<UserGroupsAndAccesses> ZERRAServer::getGroupsAndAccessesUnderUser(const std::string& service,
                                                                         const uuid::UUID& accountID,
                                                                         bool needAccess) {
  if (!IamServer) return Fail(noIAMClient());
  auto groups = IamServer->AccountGroupList(service, uuid::ToString(accountID));
  if (!groups) return Fail(common::FromError(groups.error()));
  UserGroupsAndAccesses out;
  for (const iamdriver::structs::Group& group : *groups) {
    auto meta = structs::ParseUserGroupMeta(group.Metadata);
    // Unreadable metadata makes the group unknown: its name is still listed, but its rules are not
    // read, since without a type ruleToAccess could not tell a service from networks.
    const int type = meta ? meta->Type : structs::UserGroupTypeUnknown;
    out.Groups[type].push_back(group.GroupName);
    if (!needAccess || type == structs::UserGroupTypeUnknown) continue;
    // A group whose rules cannot be read gives no rights (and marks the answer).
    auto rules = IamServer->GroupAccessList(kZerra, group.GroupName);
    if (!rules) {
      out.Complete = false;
      continue;
    }
    for (const iamdriver::structs::Access& rule : *rules) out.Accesses.push_back(ruleToAccess(type, rule));
  }
  return out;
}

// Whether `network` or one of its ancestors is permitted, examining at most
// network.max_tree_depth networks.
bool ZERRAServer::networkPermitted(NetworkPtr network,
                                   const std::unordered_set<std::string_view>& permitted) const {
  const int depth = Conf->Network.MaxTreeDepth;
  for (int examined = 1; network; ++examined) {
    if (permitted.contains(network->ID)) return true;
    // The bound is tested after the current network, so the starting network is examined even with
    // a bound of 0. With a bound of 3 and the chain D, C, B, A upwards, D, C and B are examined
    // and a permission on A alone does not count.
    if (examined >= depth || network->ParentID.empty()) return false;
    network = getNetworkByID(network->ParentID);
  }
  return false;
}

// Finds the networks the item belongs to and succeeds as soon as one of them is permitted. A user
// with a "zerra" right for one of the operations passes before the item is looked up, so success
// does not prove that the item exists.
Err ZERRAServer::CanUserOperateItem(const structs::User& user, int itemType, const std::string& itemID,
                                    const std::vector<std::string>& operations) const {
  const auto permitted = permittedNetworks(user, operations);
  if (!permitted) return {};

  std::vector<NetworkPtr> toCheck;
  auto addNetwork = [&](const std::string& id) {
    // A network that is not found adds nothing. If toCheck stays empty, the loop at the end finds
    // no match and the answer is permission denied.
    if (auto n = getNetworkByID(id)) toCheck.push_back(std::move(n));
  };
  switch (itemType) {
    case common::ItemTypeNetwork: {
      auto n = getNetworkByID(itemID);
      if (!n) return notFound("zerra.network.not_found", itemID);
      toCheck.push_back(std::move(n));
      break;
    }
    case common::ItemTypeNode: {
      auto node = nodes.Get(itemID);
      if (!node) return notFound("zerra.node.not_found", itemID);
      addNetwork((*node)->NetworkID);
      break;
    }
    case common::ItemTypeNodeGroup: {
      auto group = nodeGroups.Get(itemID);
      if (!group) return notFound("shared.group.not_found", itemID);
      addNetwork((*group)->NetworkID);
      break;
    }
    case common::ItemTypeLink: {
      auto link = links.Get(itemID);
      if (!link) return notFound("zerra.link.not_found", itemID);
      // Both ends contribute their network and one permitted end is enough. An end whose node is
      // gone is skipped, so the other end can still give access.
      for (const structs::LinkNode& end : (*link)->NodePair)
        if (auto node = nodes.Get(end.NodeID)) addNetwork((*node)->NetworkID);
      break;
    }
    default:
      return permissionDenied();
  }
  for (const NetworkPtr& network : toCheck)
    if (networkPermitted(network, *permitted)) return {};
  return permissionDenied();
}

// Filters a list with the same rules as CanUserOperateItem, but groups the items by network so
// that each distinct network is walked up the tree once. Unknown items are dropped without an
// error. A user permitted everything gets the input back unchanged, unknown IDs included.
std::vector<std::string> ZERRAServer::GetUserAuthedItems(const structs::User& user, int itemType,
                                                         const std::vector<std::string>& itemIDs,
                                                         const std::vector<std::string>& operations) const {
  const auto permitted = permittedNetworks(user, operations);
  if (!permitted) return itemIDs;
  if (itemType != common::ItemTypeNetwork && itemType != common::ItemTypeNode &&
      itemType != common::ItemTypeNodeGroup)
    return {};

  // Key networks in first-met order, each with its items in input order.
  struct KeyNetwork {
    NetworkPtr network;
    std::vector<const std::string*> items;
  };
  // The result follows this grouping, not the input order: nodes n1, n2, n3 in networks A, B, A
  // come out as n1, n3, n2 when both networks are permitted.
  std::vector<KeyNetwork> keys;
  std::unordered_map<std::string, size_t> keyIndex;
  for (const std::string& id : itemIDs) {
    std::string key;
    NetworkPtr record;  // a network item is its own key record
    if (itemType == common::ItemTypeNetwork) {
      record = getNetworkByID(id);
      if (!record) continue;
      key = id;
    } else if (itemType == common::ItemTypeNode) {
      auto node = nodes.Get(id);
      if (!node) continue;
      key = (*node)->NetworkID;
    } else {
      auto group = nodeGroups.Get(id);
      if (!group) continue;
      key = (*group)->NetworkID;
    }
    // The index given to a new key is the size of keys before the push below, so the map and the
    // vector must grow together. A repeated key keeps its old index, and a repeated item ID is
    // added again.
    auto [it, first] = keyIndex.try_emplace(std::move(key), keys.size());
    // The lookup uses it->first because key has been moved into the map. A network that is not
    // found is stored as null, which keeps the indexes aligned and is skipped in the final loop.
    if (first) keys.push_back({record ? std::move(record) : getNetworkByID(it->first), {}});
    // Stores a pointer into itemIDs, which stays valid because the vector is not changed during
    // the call.
    keys[it->second].items.push_back(&id);
  }

  std::vector<std::string> out;
  for (const KeyNetwork& k : keys) {
    if (!k.network || !networkPermitted(k.network, *permitted)) continue;
    for (const std::string* id : k.items) out.push_back(*id);
  }
  return out;
}

// ---- Users and user groups: the controller's layer over the IAM server's accounts,
// groups and rules. Every change that may alter someone's rights forgets the cached
// callers concerned on every way out once it has written anything.

namespace {

constexpr char kAdminGroup[] = "zerra-admin";

// Several callers wrap the result of their last IAM call directly, so this also receives results
// without an error, and those must come out as success.
Err adopted(const Err& e) {
  return common::FromError(e);
}

// Joins into the form that splitList reads back: "n1" and "n2" become "n1;n2". An item must not
// contain a semicolon itself, or it would be read back as two.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ";") + item;
  return out;
}

std::vector<std::string> idTexts(const std::vector<uuid::UUID>& ids) {
  return uuid::ToStrings(ids);
}

// Runs its action when it goes out of scope, once armed.
class OnExit {
 public:
  // Arming again replaces the earlier action, so at most one action runs per object. The action
  // runs in the destructor, so whatever its lambda captures by reference must outlive the object.
  void Arm(std::function<void()> action) { action_ = std::move(action); }
  ~OnExit() {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

}  // namespace

// "zerra" passes without a lookup in ServiceMap; other names must be present there.
Err ZERRAServer::checkServiceLoaded(const std::string& service) const {
  if (service == kZerra || ServiceMap.Has(service)) return {};
  return common::NewError("shared.service.not_found", errors::WithMeta("service", service));
}

Result<iamdriver::structs::TokenSet> ZERRAServer::TokenRefresh(const std::string& oldAccessToken,
                                                               const std::string& refreshToken) {
  if (!IamServer) return Fail(noIAMClient());
  auto tokens = IamServer->TokenRefresh(
      kZerra, "", iamdriver::structs::TokenSet{.AccessToken = oldAccessToken, .RefreshToken = refreshToken},
      Conf->Login.Expiration.Access);
  if (!tokens) return Fail(adopted(tokens.error()));
  return tokens;
}

Err ZERRAServer::ResetPassword(const uuid::UUID& accountID, const std::string& newPassword) {
  if (!IamServer) return noIAMClient();
  // The return value is computed before locals are destroyed, so Forget runs after the IAM call
  // has finished. Forgetting earlier would let a request in between cache the old state again.
  OnExit forget;
  forget.Arm([&] { Forget(accountID); });
  return adopted(IamServer->AccountPasswordSet(kZerra, uuid::ToString(accountID), newPassword, true));
}

Err ZERRAServer::Logout(const uuid::UUID& accountID, const std::string& deviceID) {
  if (!IamServer) return noIAMClient();
  return adopted(IamServer->Logout(kZerra, uuid::ToString(accountID), deviceID));
}

// Takes the "user" lock like UpdateUser and DeleteUser. Nothing is forgotten here, since the
// account did not exist before.
Err ZERRAServer::CreateUser(const std::string& username, const std::string& password,
                            const std::string& email, const std::string& countryCode,
                            const std::string& number) {
  auto lock = ScopedLock("user");
  if (!lock) return lock.error();
  if (!IamServer) return noIAMClient();
  const iamdriver::structs::Phone phone{.CountryCode = countryCode, .Number = number};
  auto created = IamServer->AccountCreateNormal(kZerra, username, "", nullptr, password, email, "", true,
                                                &phone, "", true);
  return created ? Err() : adopted(created.error());
}

Err ZERRAServer::UpdateUser(const uuid::UUID& accountID, const std::string& email,
                            const std::string& countryCode, const std::string& number) {
  auto lock = ScopedLock("user");
  if (!lock) return lock.error();
  if (!IamServer) return noIAMClient();
  // Declared after the lock, so it is destroyed first and the caller is forgotten while the lock
  // is still held. The other methods that take a lock keep this order too.
  OnExit forget;
  forget.Arm([&] { Forget(accountID); });
  const std::string id = uuid::ToString(accountID);
  // The phone goes first, and a failure here leaves the email untouched. If the email update then
  // fails, the phone has already changed, which is why the action is armed before both calls.
  if (Err e = IamServer->AccountPhoneUpdate(kZerra, id, countryCode, number, "", true)) return adopted(e);
  return adopted(IamServer->AccountEmailUpdate(kZerra, id, email, "", true));
}

Err ZERRAServer::DeleteUser(const uuid::UUID& accountID) {
  auto lock = ScopedLock("user");
  if (!lock) return lock.error();
  if (!IamServer) return noIAMClient();
  OnExit forget;
  forget.Arm([&] { Forget(accountID); });
  return adopted(IamServer->AccountDelete(kZerra, uuid::ToString(accountID)));
}

// Turns IAM accounts into users in the order the client lists them. One account ID that does not
// parse fails the whole call, so callers never get a silently shortened list.
Result<std::vector<structs::User>> ZERRAServer::iamAccountListRaw(const std::string& serviceName,
                                                                  const std::string& username,
                                                                  const std::string& countryCode,
                                                                  const std::string& number,
                                                                  const std::string& email) {
  if (!IamServer) return Fail(noIAMClient());
  auto accounts = IamServer->AccountList(serviceName, username, countryCode, number, email);
  if (!accounts) return Fail(adopted(accounts.error()));
  std::vector<structs::User> users;
  users.reserve(accounts->size());
  for (const iamdriver::structs::Account& account : *accounts) {
    auto id = uuid::StringToUUID(account.ID);
    if (!id)
      return Fail(common::NewError("shared.system.internal", errors::WithReason(id.error().Message())));
    structs::User user{.ID = *id, .Username = account.Username};
    applyAccountProfile(&user, &account);
    users.push_back(std::move(user));
  }
  return users;
}

// Checks each service name before the first query, so an unknown name fails without asking the IAM
// client. With no services given, "zerra" is listed.
Result<UserLists> ZERRAServer::ListUsers(const std::vector<std::string>& services) {
  for (const std::string& service : services)
    if (Err e = checkServiceLoaded(service)) return Fail(e);
  const std::vector<std::string> queried = services.empty() ? std::vector<std::string>{kZerra} : services;
  UserLists out;
  for (const std::string& service : queried) {
    auto users = iamAccountListRaw(service, "", "", "", "");
    if (!users) return Fail(users.error());
    // IDs and names are filled in step, so the same index in both lists means the same user.
    // Indexing the maps here also gives a service without users an entry with empty lists.
    auto& ids = out.IDs[service];
    auto& names = out.Names[service];
    for (const structs::User& user : *users) {
      ids.push_back(uuid::ToString(user.ID));
      names.push_back(user.Username);
    }
  }
  return out;
}

// Lists the service's accounts and filters them here. The result follows the listing order, not
// the order of ids; IDs without an account are left out, and a repeated ID yields no second copy.
Result<std::vector<structs::User>> ZERRAServer::GetUsersByIDs(const std::string& service,
                                                              const std::vector<uuid::UUID>& ids) {
  if (ids.empty()) return std::vector<structs::User>{};
  const std::string listed = service.empty() ? kZerra : service;
  if (Err e = checkServiceLoaded(listed)) return Fail(e);
  auto users = iamAccountListRaw(listed, "", "", "", "");
  if (!users) return Fail(users.error());
  const std::unordered_set<uuid::UUID> wanted(ids.begin(), ids.end());
  std::vector<structs::User> out;
  for (structs::User& user : *users) {
    if (!wanted.contains(user.ID)) continue;
    // A user whose groups cannot be read is kept without them.
    if (auto groups = getGroupsAndAccessesUnderUser(kZerra, user.ID, false))
      user.Groups = std::move(groups->Groups);
    out.push_back(std::move(user));
  }
  return out;
}

// Fails as a whole when one member ID does not parse. RemoveUsersFromUserGroup relies on this when
// it counts who stays.
Result<std::vector<uuid::UUID>> ZERRAServer::accountIDsInGroup(const std::string& groupName) {
  if (!IamServer) return Fail(noIAMClient());
  auto members = IamServer->GroupMemberList(kZerra, groupName);
  if (!members) return Fail(adopted(members.error()));
  std::vector<uuid::UUID> ids;
  ids.reserve(members->size());
  for (const iamdriver::structs::Account& member : *members) {
    auto id = uuid::StringToUUID(member.ID);
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// Unlike ListUserGroups, this fails when the metadata cannot be read. Success therefore means that
// Meta is set and that IamServer was present, and UpdateUserGroup, DeleteUserGroup and
// AddUsersToUserGroup use both without a further test.
Result<structs::UserGroup> ZERRAServer::GetUserGroupByName(const std::string& groupName, bool needAccess) {
  if (!IamServer) return Fail(noIAMClient());
  auto group = IamServer->GroupGet(kZerra, groupName);
  if (!group) return Fail(adopted(group.error()));
  auto meta = structs::ParseUserGroupMeta(group->Metadata);
  if (!meta)
    return Fail(common::NewError("shared.system.internal", errors::WithReason(meta.error().Message())));
  auto members = accountIDsInGroup(groupName);
  if (!members) return Fail(members.error());
  structs::UserGroup out{
      .Name = groupName, .ServiceName = kZerra, .Meta = *meta, .Users = std::move(*members)};
  if (needAccess && meta->Type != structs::UserGroupTypeUnknown) {
    // Rules that cannot be read leave the group without accesses.
    if (auto rules = IamServer->GroupAccessList(kZerra, group->GroupName))
      for (const iamdriver::structs::Access& rule : *rules)
        out.Accesses.push_back(ruleToAccess(meta->Type, rule));
  }
  return out;
}

Result<std::map<int, std::vector<std::string>>> ZERRAServer::ListUserGroups() {
  if (!IamServer) return Fail(noIAMClient());
  auto groups = IamServer->GroupList(kZerra);
  if (!groups) return Fail(adopted(groups.error()));
  std::map<int, std::vector<std::string>> out;
  for (const iamdriver::structs::Group& group : *groups) {
    auto meta = structs::ParseUserGroupMeta(group.Metadata);
    // A group with unreadable metadata is filed under the unknown type, so one bad group does not
    // hide the others.
    out[meta ? meta->Type : structs::UserGroupTypeUnknown].push_back(group.GroupName);
  }
  return out;
}

// The scope and operation texts of a network-access rule, checked in this order.
Result<std::pair<std::string, std::string>> ZERRAServer::groupRuleTexts(
    const std::vector<std::string>& networkIDs, const std::vector<std::string>& operations) const {
  if (networkIDs.empty())
    return Fail(
        common::NewError("shared.request.required_field_missing", errors::WithMeta("field", "networks")));
  for (const std::string& id : networkIDs)
    if (!networks.Has(id))
      return Fail(common::NewError("zerra.network.not_found", errors::WithMeta("id", id)));
  if (operations.empty())
    return Fail(
        common::NewError("shared.request.required_field_missing", errors::WithMeta("field", "operations")));
  // The first text is the scope and the second the operations: networks "n1" and "n2" with
  // operation "read" give "n1;n2" and "read".
  return std::pair{joined(networkIDs), joined(operations)};
}

// Writes in three steps: the rule, the group, then the grant that ties them together. A failing
// step deletes what the earlier steps made and returns its own error; a failed clean-up is only
// logged. The inputs are checked before the first write, so a rejected request leaves nothing
// behind.
Err ZERRAServer::CreateUserGroup(const std::string& groupName, const std::string& remark,
                                 const std::vector<std::string>& networkIDs,
                                 const std::vector<std::string>& operations) {
  auto lock = ScopedLock("group");
  if (!lock) return lock.error();
  if (!IamServer) return noIAMClient();
  iamdriver::Client& iam = *IamServer;
  const std::string access = groupName + "-access";
  auto texts = groupRuleTexts(networkIDs, operations);
  if (!texts) return texts.error();
  auto meta = structs::MarshalUserGroupMeta({.Type = structs::UserGroupTypeNetwork, .Remark = remark});
  if (!meta) return common::NewError("shared.system.internal", errors::WithReason(meta.error().Message()));
  // A failed look-up counts as absent.
  if (auto existing = iam.GroupGet(kZerra, groupName)) {
    return common::NewError("shared.group.name_already_exists", errors::WithMeta("name", groupName),
                            errors::WithReason("group " + groupName + " already exist"));
  }

  OnExit forget;
  // Armed before the first write, so cached callers are also forgotten when a later step fails.
  forget.Arm([this] { ForgetAll(); });
  if (Err e = iam.AccessCreate(kZerra, access, texts->first, texts->second, nullptr)) return adopted(e);
  if (auto created = iam.GroupCreate(kZerra, groupName, "", "", *meta, nullptr); !created) {
    if (iam.AccessDelete(kZerra, access))
      log::R().Errorf("failed to revert deleting access %s when create group fail", access);
    return adopted(created.error());
  }
  // Both deletions are tried even if the first one fails, because the rule and the group exist
  // independently by now.
  if (Err e = iam.AccessGrantToGroup(kZerra, groupName, {access})) {
    if (iam.AccessDelete(kZerra, access))
      log::R().Errorf("failed to revert deleting access %s when associate group fail", access);
    if (iam.GroupDelete(kZerra, groupName))
      log::R().Errorf("failed to revert deleting group %s when associate group fail", groupName);
    return adopted(e);
  }
  return {};
}

Err ZERRAServer::UpdateUserGroup(const std::string& groupName, const std::string& remark,
                                 const std::vector<std::string>& networkIDs,
                                 const std::vector<std::string>& operations) {
  auto lock = ScopedLock("group");
  if (!lock) return lock.error();
  auto group = GetUserGroupByName(groupName, false);
  if (!group) return group.error();
  // Only network groups pass, because the update below writes a list of network IDs as the scope,
  // and ruleToAccess would read that as one service name in a service group.
  if (group->Meta->Type != structs::UserGroupTypeNetwork) {
    return common::NewError("shared.resource.state_invalid", errors::WithMeta("name", groupName),
                            errors::WithReason("group cannot be updated"));
  }
  auto texts = groupRuleTexts(networkIDs, operations);
  if (!texts) return texts.error();
  OnExit forget;
  if (remark != group->Meta->Remark) {
    // Starts from a copy of the stored metadata, so fields other than the remark are written back
    // as they were.
    structs::GroupMeta meta = *group->Meta;
    meta.Remark = remark;
    auto text = structs::MarshalUserGroupMeta(meta);
    if (!text) return common::NewError("shared.system.internal", errors::WithReason(text.error().Message()));
    forget.Arm([this] { ForgetAll(); });
    if (Err e = IamServer->GroupMetadataUpdate(kZerra, groupName, *text)) return adopted(e);
  }
  // Needed when the remark is unchanged and the block above was skipped. Otherwise it replaces the
  // same action, and the caches are still cleared once.
  forget.Arm([this] { ForgetAll(); });
  return adopted(
      IamServer->AccessUpdate(kZerra, groupName + "-access", texts->first, texts->second, nullptr));
}

// Deletes the rule before the group so that a failed attempt can be repeated: while the group
// exists, GetUserGroupByName finds it again. With the group deleted first, a retry would stop at
// that lookup and the rule would remain.
Err ZERRAServer::DeleteUserGroup(const std::string& groupName) {
  auto lock = ScopedLock("group");
  if (!lock) return lock.error();
  auto group = GetUserGroupByName(groupName, false);
  if (!group) return group.error();
  if (group->Meta->Type == structs::UserGroupTypeService) {
    return common::NewError("shared.resource.state_invalid", errors::WithMeta("name", groupName),
                            errors::WithReason("group cannot be deleted"));
  }
  const std::string access = groupName + "-access";
  OnExit forget;
  forget.Arm([this] { ForgetAll(); });
  if (Err e = IamServer->AccessDelete(kZerra, access)) {
    // A rule already gone (an earlier attempt deleted it) lets the group go now.
    auto exists = IamServer->AccessExists(kZerra, access);
    // The deletion error is returned if the rule still exists or if its existence cannot be
    // determined. Only a definite absence lets the group deletion go ahead.
    if (!exists || *exists) return adopted(e);
  }
  return adopted(IamServer->GroupDelete(kZerra, groupName));
}

Err ZERRAServer::AddUsersToUserGroup(const std::string& groupName,
                                     const std::vector<uuid::UUID>& accountIDs) {
  auto group = GetUserGroupByName(groupName, false);
  if (!group) return group.error();
  const std::vector<std::string> ids = idTexts(accountIDs);
  OnExit forget;
  // Armed before the first IAM call because accounts are added to the service one by one. If the
  // second of three fails, the first is already added, and all three are forgotten.
  forget.Arm([&] {
    for (const uuid::UUID& id : accountIDs) Forget(id);
  });
  if (group->Meta->Type == structs::UserGroupTypeService) {
    std::string_view service = groupName;
    // The 6 is the length of "-admin": group "foo-admin" belongs to service "foo". A name without
    // that ending is used whole.
    if (service.ends_with("-admin")) service.remove_suffix(6);
    // Accounts enter the service before they join its group, so a failure here returns with the
    // group's membership unchanged.
    for (const std::string& id : ids)
      if (Err e = IamServer->AccountAddToService(std::string(service), id)) return adopted(e);
  }
  return adopted(IamServer->AccountJoinGroup(kZerra, groupName, ids));
}

Err ZERRAServer::RemoveUsersFromUserGroup(const uuid::UUID& callerID, const std::string& groupName,
                                          const std::vector<uuid::UUID>& accountIDs) {
  // Takes "user" before "group"; code that needs both must keep this order, or two callers could
  // wait for each other. Holding "user" also keeps DeleteUser from removing an account between the
  // member count and the removal.
  auto userLock = ScopedLock("user");
  if (!userLock) return userLock.error();
  auto groupLock = ScopedLock("group");
  if (!groupLock) return groupLock.error();
  if (!IamServer) return noIAMClient();
  if (groupName == kAdminGroup) {
    if (std::find(accountIDs.begin(), accountIDs.end(), callerID) != accountIDs.end()) {
      return common::NewError("shared.auth.permission_denied",
                              errors::WithReason("cannot remove yourself in zerra-admin group"));
    }
    // Counted as accounts: some member must stay (a failed read counts as none).
    auto members = accountIDsInGroup(groupName);
    const std::unordered_set<uuid::UUID> leaving(accountIDs.begin(), accountIDs.end());
    // With members A and B, removing B passes because A stays, while removing both is refused. IDs
    // in the request that are not members do not affect the outcome.
    const bool oneStays = members && std::any_of(members->begin(), members->end(),
                                                 [&](const uuid::UUID& m) { return !leaving.contains(m); });
    if (!oneStays) {
      return common::NewError("shared.auth.permission_denied",
                              errors::WithReason("zerra-admin shall have at least one member"));
    }
  }
  OnExit forget;
  forget.Arm([&] {
    for (const uuid::UUID& id : accountIDs) Forget(id);
  });
  return adopted(IamServer->AccountLeaveGroup(kZerra, groupName, idTexts(accountIDs)));
}

}  // namespace zerra::server
