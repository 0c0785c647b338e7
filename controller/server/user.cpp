// Rights: a user's groups and the rights their rules give, the administrator test,
// and the checks of an item against the network tree. The item checks read the
// published records of the maps and take no lock: a record held during a walk
// stays valid, and the depth bound ends every walk, a parent cycle included.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error_handler.h"
#include "common/item_types.h"
#include "controller/server/server.h"

namespace zerra::server {

namespace {

constexpr char kZerra[] = "zerra";

using NetworkPtr = std::shared_ptr<const structs::Network>;
using NetworkSet = std::unordered_set<std::string_view>;

// The networks the user's rights permit for the operations; none when a "zerra"
// right serves one of them (everything is permitted).
std::optional<NetworkSet> permittedNetworks(const structs::User& user,
                                            const std::vector<std::string>& operations) {
  const std::unordered_set<std::string_view> requested(operations.begin(), operations.end());
  NetworkSet permitted;
  for (const structs::Access& access : user.Accesses) {
    for (const std::string& op : access.Operations) {
      if (!requested.contains(op)) continue;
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

}  // namespace

std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t semi = list.find(';');
    out.push_back(list.substr(0, semi));
    if (semi == std::string_view::npos) return out;
    list.remove_prefix(semi + 1);
  }
}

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

Result<UserGroupsAndAccesses> ZERRAServer::getGroupsAndAccessesUnderUser(const std::string& service,
                                                                         const uuid::UUID& accountID,
                                                                         bool needAccess) {
  if (!IamServer)
    return Fail(common::NewError("shared.system.internal", errors::WithReason("no IAM client")));
  auto groups = IamServer->AccountGroupList(service, uuid::ToString(accountID));
  if (!groups) return Fail(common::FromError(groups.error()));
  UserGroupsAndAccesses out;
  for (const iamdriver::structs::Group& group : *groups) {
    auto meta = structs::ParseUserGroupMeta(group.Metadata);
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
    if (examined >= depth || network->ParentID.empty()) return false;
    network = getNetworkByID(network->ParentID);
  }
  return false;
}

Err ZERRAServer::CanUserOperateItem(const structs::User& user, int itemType, const std::string& itemID,
                                    const std::vector<std::string>& operations) const {
  const auto permitted = permittedNetworks(user, operations);
  if (!permitted) return {};

  std::vector<NetworkPtr> toCheck;
  auto addNetwork = [&](const std::string& id) {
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
    auto [it, first] = keyIndex.try_emplace(std::move(key), keys.size());
    if (first) keys.push_back({record ? std::move(record) : getNetworkByID(it->first), {}});
    keys[it->second].items.push_back(&id);
  }

  std::vector<std::string> out;
  for (const KeyNetwork& k : keys) {
    if (!k.network || !networkPermitted(k.network, *permitted)) continue;
    for (const std::string* id : k.items) out.push_back(*id);
  }
  return out;
}

}  // namespace zerra::server
