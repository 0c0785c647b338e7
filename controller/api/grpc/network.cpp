// The network tree handlers: topology files in and out, the networks a caller may
// see, one network's displayed subtree, its tiers, and changes of the tree. The
// core takes the "topology" lock for changes; the handlers hold nothing.
#include <exception>

#include "common/error_handler.h"
#include "common/item_types.h"
#include "controller/api/grpc/management.h"
#include "controller/structs/topo.h"
#include "modules/errors/errors.h"

namespace zerra::grpcapi {
namespace {

constexpr int kNetwork = common::ItemTypeNetwork;

// Copies the strings, so the result does not depend on the request's lifetime.
std::vector<std::string> TextsOf(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

template <class Field>
void CopyTexts(const std::vector<std::string>& from, Field* to) {
  // Appends and does not clear, so the target should be a fresh field. Protobuf sizes are int,
  // hence the cast.
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& text : from) to->Add()->assign(text);
}

// The location a create or update request passes: none without the message.
template <class Req>
std::optional<structs::Location> LocationOf(const Req& req) {
  // Protobuf's getter returns a default message when the field is unset, so without this test a
  // missing location would look like one with empty fields.
  if (!req.has_location()) return std::nullopt;
  return managementServer::protoLocationToLocation(req.location());
}

}  // namespace

// Has to stay static and reachable from outside the class: LocationOf, a free function, calls it
// without a server object.
structs::Location managementServer::protoLocationToLocation(const pb::Location& location) {
  return structs::Location{
      .Description = location.description(),
      .Tier = location.location_tier(),
      .Address = location.address(),
      .Coordinates = structs::Coordinates{.Latitude = location.latitude(),
                                          .Longitude = location.longitude(),
                                          .Altitude = location.altitude()},
  };
}

Result<pb::Empty> managementServer::ImportTopoFromFile(CallContext& ctx, const pb::NetworkTopo& req) {
  // The right is checked before the parse, so a refused caller's document is never read.
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  // Read within the depth the configured trees may reach, so an export always imports again.
  auto topo = structs::ParseTopo(req.raw_data(), structs::TopoLimits(conf().Current()->Network.MaxTreeDepth));
  // The result has two layers: an error means the text is malformed, while a success may still
  // hold no topology. The first is reported against raw_data, the second goes on to the import.
  if (!topo)
    return Fail(common::NewError("shared.request.param_invalid", errors::WithMeta("field", "raw_data"),
                                 errors::WithReason("topo files format invalid")));
  // An empty document is an empty topology; the import decides what that means.
  if (Err e = server().LoadTopoNetworks(topo->value_or(structs::Topo{}))) return Fail(e);
  return pb::Empty();
}

Result<pb::NetworkTopo> managementServer::ExportTopoFile(CallContext& ctx, const pb::Network_Id& req) {
  if (auto caller = AdminCaller(ctx); !caller) return Fail(caller.error());
  auto topo = server().ExportTopoNetwork(req.network_id());
  if (!topo) return Fail(topo.error());
  pb::NetworkTopo out;
  // Marshalling can throw, and the failure has to leave as an error result like the others; the
  // exception's own text is not passed to the caller.
  try {
    out.set_raw_data(structs::MarshalTopo(*topo));
  } catch (const std::exception&) {
    return Fail(Internal("marshal error"));
  }
  return out;
}

Result<pb::Network::List> managementServer::ListAvailableNetworks(CallContext& ctx, const pb::Empty&) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  // There is no right check on a single network here. The caller itself goes to the core, which
  // selects what that caller may see.
  const server::AvailableNetworks visible = server().GetAvailableNetwork(*caller);
  return networksToProtoAvailableNetworks(visible.tops, visible.below);
}

Result<pb::Network::Display> managementServer::DisplayNetworks(CallContext& ctx,
                                                               const pb::Network::GetReq& req) {
  // Handlers that read one network accept the view or the manage right, whereas those that change
  // the tree ask for kManage. The check comes first, so the core is not queried for a refused
  // caller.
  if (auto caller = ItemRightCaller(ctx, kNetwork, req.network_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto shown = server().GetNetworkByID(req.network_id(), req.location_tier());
  if (!shown) return Fail(shown.error());
  return networkToDisplayNetwork(shown->networks, shown->nodeLists, shown->nodes, shown->links, shown->tiers);
}

Result<pb::Network::TopoLists> managementServer::GetNetworkTopo(CallContext& ctx, const pb::Empty&) {
  auto caller = ProfileCaller(ctx);
  if (!caller) return Fail(caller.error());
  // The answer carries the root ids together with the networks and nodes they refer to, so the
  // loop below builds each tree from this one result and does not go back to the core.
  const server::NetworkTopo topo = server().GetNetworkTopo(*caller);
  pb::Network::TopoLists out;
  // An upper bound: with three roots of which one has vanished, space for three is reserved and
  // two are added. The order of tops is kept.
  out.mutable_networks()->Reserve(static_cast<int>(topo.tops.size()));
  for (const std::string& id : topo.tops)
    // A root deleted between the two reads of the view is left out.
    if (auto network = generateProtoNetwork(id, topo.networks, topo.nodes))
      *out.add_networks() = std::move(*network);
  return out;
}

Result<pb::Network::Tiers> managementServer::GetNetworkAvailableTiers(CallContext& ctx,
                                                                      const pb::Network_Id& req) {
  if (auto caller = ItemRightCaller(ctx, kNetwork, req.network_id(), kViewOrManage); !caller)
    return Fail(caller.error());
  auto tiers = server().GetNetworkAvailableTiers(req.network_id());
  if (!tiers) return Fail(tiers.error());
  pb::Network::Tiers out;
  // Network tiers and location tiers are separate lists in the reply, each copied in the order the
  // core gives.
  CopyTexts(tiers->networkTiers, out.mutable_network_tiers());
  CopyTexts(tiers->locationTiers, out.mutable_location_tiers());
  return out;
}

Result<pb::Empty> managementServer::CreateNetwork(CallContext& ctx, const pb::Network::Create& req) {
  // The right is checked on the future parent; only the controller-wide access passes for a root.
  if (auto caller = ItemRightCaller(ctx, kNetwork, req.parent_network_id(), kManage); !caller)
    return Fail(caller.error());
  // The value returned on success is not sent back; the client gets an empty reply and has to read
  // the tree again to see the new network.
  auto made = server().CreateNetwork(req.name(), req.description(), TextsOf(req.network_tiers()),
                                     req.parent_network_id(), LocationOf(req), true);
  if (!made) return Fail(made.error());
  return pb::Empty();
}

Result<pb::Empty> managementServer::UpdateNetwork(CallContext& ctx, const pb::Network::Update& req) {
  // Checked on the network itself, unlike creation, which checks the parent.
  if (auto caller = ItemRightCaller(ctx, kNetwork, req.network_id(), kManage); !caller)
    return Fail(caller.error());
  // Name, description and tiers are handed on as they arrive, empty ones included, and are not
  // merged with the present values here. Only the location can be marked as not given.
  if (Err e = server().UpdateNetwork(req.network_id(), req.name(), req.description(),
                                     TextsOf(req.network_tiers()), LocationOf(req)))
    return Fail(e);
  return pb::Empty();
}

Result<pb::Empty> managementServer::DeleteNetwork(CallContext& ctx, const pb::Network_Id& req) {
  if (auto caller = ItemRightCaller(ctx, kNetwork, req.network_id(), kManage); !caller)
    return Fail(caller.error());
  // The right was asked for the named network alone. Whether the deletion is possible is up to the
  // core, and its error reaches the caller unchanged.
  if (Err e = server().DeleteNetwork(req.network_id())) return Fail(e);
  return pb::Empty();
}

}  // namespace zerra::grpcapi
