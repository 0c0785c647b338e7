// Handlers of links, service lists, network statistics and plug-in metrics.
#include <bit>
#include <cstdint>
#include <set>

#include "common/item_types.h"
#include "controller/api/grpc/management.h"

namespace zerra::grpcapi {
namespace {

// Takes the list by value and moves each string out, so a caller that is done with its vector
// hands it over without copying the text. Order and duplicates pass through unchanged, and an
// empty list gives an empty message.
pb::Node::Service::Names NamesOf(std::vector<std::string> names) {
  pb::Node::Service::Names out;
  for (auto& name : names) out.add_service_names(std::move(name));
  return out;
}

}  // namespace

// The right on the node is checked before the core is asked for its links, so a refused caller
// gets the check's error and nothing of the lookup. The caller itself is dropped after the check,
// because the lookup takes only the node's ID.
Result<pb::Link::List> managementServer::GetLinksOfNode(CallContext& ctx, const pb::Node::Id& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto links = server().GetLinksOfNode(req.node_id());
  if (!links) return Fail(links.error());
  return linksToProtoLinks(*links);
}

Result<pb::Empty> managementServer::CreateLink(CallContext& ctx, const pb::Link::Create& req) {
  // The far end is looked at only once the near one passed.
  auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.from_node_id(), kManage);
  // The caller must outlive this check: the one identified at the near end is the one tested
  // against the far end below, so the token is resolved once.
  if (!caller) return Fail(caller.error());
  // An Err is true when it holds an error, so this branch is the refusal. Both checks have to come
  // before the core's CreateLink, which is given no caller and so cannot judge rights itself.
  if (Err e = server().CanUserOperateItem(*caller, common::ItemTypeNode, req.to_node_id(), kManage))
    return Fail(e);
  // The message carries the record's signed bandwidth as unsigned: the same bits.
  if (Err e =
          server().CreateLink(req.from_node_id(), req.from_interface(), req.to_node_id(), req.to_interface(),
                              req.description(), std::bit_cast<int64_t>(req.bandwidth())))
    return Fail(e);
  return pb::Empty();
}

// Shared gate of UpdateLink and DeleteLink. It first identifies the caller with "manage" on the
// link, then loads the stored link and tests the same caller against both of its ends; the first
// refusal is returned. A caller who manages only one end's network passes the first check and is
// stopped in the loop.
Result<structs::User> managementServer::LinkManager(CallContext& ctx, const std::string& linkID) {
  // A right on a link passes with a right on either end's network; changing one
  // needs "manage" on both ends, as creating it does.
  auto caller = ItemRightCaller(ctx, common::ItemTypeLink, linkID, kManage);
  // The result already has this function's return type, so the error goes back as it is, without
  // Fail.
  if (!caller) return caller;
  if (auto link = server().GetLinkByID(linkID))
    for (const auto& end : link->NodePair)
      if (Err e = server().CanUserOperateItem(*caller, common::ItemTypeNode, end.NodeID, kManage))
        return Fail(e);
  return caller;
}

// The ends whose rights are checked are those of the stored link, not the node IDs in the request.
// The request's IDs go on to the core, which has to refuse an update that names other nodes;
// otherwise a link could be moved to a node the caller has no right on.
Result<pb::Empty> managementServer::UpdateLink(CallContext& ctx, const pb::Link::Update& req) {
  if (auto caller = LinkManager(ctx, req.link_id()); !caller) return Fail(caller.error());
  if (Err e =
          server().UpdateLink(req.link_id(), req.from_node_id(), req.from_interface(), req.to_node_id(),
                              req.to_interface(), req.description(), std::bit_cast<int64_t>(req.bandwidth())))
    return Fail(e);
  return pb::Empty();
}

// The gate runs first because the core's DeleteLink receives only the ID and knows nothing of the
// caller.
Result<pb::Empty> managementServer::DeleteLink(CallContext& ctx, const pb::Link::Id& req) {
  if (auto caller = LinkManager(ctx, req.link_id()); !caller) return Fail(caller.error());
  if (Err e = server().DeleteLink(req.link_id())) return Fail(e);
  return pb::Empty();
}

// Needs a valid token but no right on an item. ListServices returns a plain list and not a Result,
// so the token check is the only way to fail here.
Result<pb::Node::Service::Names> managementServer::GetAllServices(CallContext& ctx,
                                                                  const pb::IncludeZerra& req) {
  if (auto caller = TokenCaller(ctx); !caller) return Fail(caller.error());
  return NamesOf(server().ListServices(req.include_zerra()));
}

Result<pb::Node::Service::Names> managementServer::GetServicesOfNetwork(CallContext& ctx,
                                                                        const pb::Network::Id& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto names = server().GetServicesInNetwork(req.network_id());
  if (!names) return Fail(names.error());
  // The list is moved out of the Result, which is not read again after this line.
  return NamesOf(std::move(*names));
}

Result<pb::Node::Service::Names> managementServer::GetServicesOfNodeGroup(CallContext& ctx,
                                                                          const pb::NodeGroup::Id& req) {
  // The item type must agree with the kind of ID passed next to it, since the check is told by
  // this argument what the ID refers to.
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNodeGroup, req.node_group_id(), kViewOrManage);
      !caller)
    return Fail(caller.error());
  auto names = server().GetServicesInNodeGroup(req.node_group_id());
  if (!names) return Fail(names.error());
  return NamesOf(std::move(*names));
}

// Same steps as for a network or a group, with the right checked on the node itself.
Result<pb::Node::Service::Names> managementServer::GetServicesOfNode(CallContext& ctx,
                                                                     const pb::Node::Id& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNode, req.node_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto names = server().GetServicesInNode(req.node_id());
  if (!names) return Fail(names.error());
  return NamesOf(std::move(*names));
}

Result<pb::Network::Stats> managementServer::GetStatsOfNetwork(CallContext& ctx, const pb::Network::Id& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto stats = server().GetStatsOfNetwork(req.network_id());
  if (!stats) return Fail(stats.error());
  pb::Network::Stats out;
  out.set_number_of_nodes(stats->nodes);
  out.set_number_of_links(stats->links);
  out.set_number_of_node_groups(stats->groups);
  return out;
}

// The request is a network's ID although the answer is about nodes, so the right is checked on the
// network and not node by node.
Result<pb::Node::Stats> managementServer::GetStatsOfNodes(CallContext& ctx, const pb::Network::Id& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto stats = server().GetNodeStatsUnderNetwork(req.network_id());
  if (!stats) return Fail(stats.error());
  pb::Node::Stats out;
  // Zero counts are kept here, so a client can tell a state with no nodes from one that was not
  // reported. GetStatsOfServices drops them instead.
  for (const auto& [state, count] : stats->states) {
    auto* s = out.add_states();
    // The number is carried over as it stands, so the core's state values and the message's enum
    // have to agree.
    s->set_state(static_cast<pb::Node::NodeState>(state));
    s->set_count(count);
  }
  for (const auto& [type, count] : stats->types) {
    auto* t = out.add_types();
    t->set_type(type);
    t->set_count(count);
  }
  return out;
}

Result<pb::Node::Service::Stats> managementServer::GetStatsOfServices(
    CallContext& ctx, const pb::Node::Service::Stats::GetReq& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  // The set removes repeated names: a request for "alpha" twice asks the core about it once. With
  // no names in the request the set is empty.
  const std::set<std::string> names(req.service_names().begin(), req.service_names().end());
  auto stats = server().GetServiceStatsUnderNetwork(req.network_id(), names);
  if (!stats) return Fail(stats.error());
  pb::Node::Service::Stats out;
  for (const auto& [service, states] : *stats) {
    // Indexing the map creates the service's entry before any count is looked at. A service whose
    // counts are all zero thus still appears, with an empty list.
    auto& inner = (*out.mutable_stats())[service];
    for (const auto& [state, count] : states) {
      if (count == 0) continue;
      auto* s = inner.add_stats();
      s->set_state(static_cast<pb::Node::ServiceState>(state));
      s->set_count(count);
    }
  }
  return out;
}

// The right is checked on the network only; the service name is not an item with rights of its own
// and is left to the core, whose error comes back unchanged if it cannot answer.
Result<pb::Node::Service::Metrics> managementServer::GetMetricsOfService(
    CallContext& ctx, const pb::Node::Service::Metrics::GetReq& req) {
  if (auto caller = ItemRightCaller(ctx, common::ItemTypeNetwork, req.network_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto metrics = server().GetServiceMetrics(req.service_name(), req.network_id());
  if (!metrics) return Fail(metrics.error());
  pb::Node::Service::Metrics out;
  // Copies the key and value pairs into the message's map as they are, without interpreting them.
  out.mutable_metrics()->insert(metrics->begin(), metrics->end());
  return out;
}

}  // namespace zerra::grpcapi
