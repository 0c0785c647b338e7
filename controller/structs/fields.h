// The field tables of the records: for each field its stored key (also its JSON
// key), and where the record appears in the topology file its YAML key and whether
// the writer leaves it out when empty. The JSON, BSON and YAML codecs walk these
// tables, so a record's keys are written down once.
#pragma once

#include <string_view>
#include <tuple>

#include "controller/structs/records.h"
#include "controller/structs/topo.h"
#include "service-api/common/version.h"

namespace zerra::structs::codec {

// One row of a table: it ties a record member to its keys through a pointer to member, so a codec
// reaches the value as record.*member and learns its type from M. It is an aggregate filled by
// position in the helpers below, so the order of its fields matters. The keys are views and must
// refer to text that outlives the table, as the string literals here do.
template <class R, class M>
struct Field {
  std::string_view key;  // stored and JSON key
  M R::*member;
  std::string_view yaml;    // topology-file key; empty: not in the file
  bool omit_empty = false;  // topology file: left out when empty, false or absent
};

// Passed as the last argument of SY and Y; without it omit_empty stays false.
inline constexpr bool kOmitEmpty = true;

// A field that is stored and has no place in the topology file.
template <class R, class M>
constexpr Field<R, M> S(std::string_view key, M R::*member) {
  // The empty view in the yaml slot is what marks a field as having no topology-file key.
  return {key, member, {}, false};
}
// A field that is stored and written to the topology file under `yaml`.
template <class R, class M>
constexpr Field<R, M> SY(std::string_view key, M R::*member, std::string_view yaml, bool omit = false) {
  // The two keys can differ: Location's Description is stored as "description" and goes to the
  // file as "desc".
  return {key, member, yaml, omit};
}
// A field of a topology-file record: one key everywhere.
template <class R, class M>
constexpr Field<R, M> Y(std::string_view key, M R::*member, bool omit = false) {
  // The one key fills both slots: for TopoNode's Description, key and yaml are both "desc".
  return {key, member, key, omit};
}

// Describe<T>::name and Describe<T>::fields() for every record with a table.
template <class T>
struct Describe;

// Holds only for a type with a Describe specialisation, since the primary template is declared but
// not defined. A record's table must come before the first use of Described on it, because a
// compiler may remember the first answer.
template <class T>
concept Described = requires {
  Describe<T>::fields();
  Describe<T>::name;
};

// Each use defines one specialisation and needs its own closing semicolon. The rows go into a
// tuple, not an array, because Field<R, M> is a different type for each member type. #Type keeps
// the argument as spelled, so name is "Node" for Node but "commonapi::Version" for the version.
#define ZERRA_DESCRIBE(Type, ...)                                      \
  template <>                                                          \
  struct Describe<Type> {                                              \
    static constexpr std::string_view name = #Type;                    \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

ZERRA_DESCRIBE(commonapi::Build, S("number", &commonapi::Build::Number),
               S("suffix", &commonapi::Build::Suffix));
ZERRA_DESCRIBE(commonapi::Version, S("major", &commonapi::Version::Major),
               S("minor", &commonapi::Version::Minor), S("build", &commonapi::Version::Build));

// No kOmitEmpty here: a latitude of 0 is a real value and is not marked to be left out.
ZERRA_DESCRIBE(Coordinates, SY("latitude", &Coordinates::Latitude, "latitude"),
               SY("longitude", &Coordinates::Longitude, "longitude"),
               SY("altitude", &Coordinates::Altitude, "altitude"));
ZERRA_DESCRIBE(Location, SY("description", &Location::Description, "desc", kOmitEmpty),
               SY("tier", &Location::Tier, "tier", kOmitEmpty),
               SY("address", &Location::Address, "address", kOmitEmpty),
               SY("coordinates", &Location::Coordinates, "coordinates", kOmitEmpty));
ZERRA_DESCRIBE(Interface, SY("ip", &Interface::Ip, "ip"), SY("tags", &Interface::Tags, "tags"));
ZERRA_DESCRIBE(Ipmi, SY("ip", &Ipmi::Ip, "ip"), SY("username", &Ipmi::Username, "username"),
               SY("key", &Ipmi::Key, "key"));
ZERRA_DESCRIBE(Management, SY("hostname", &Management::Hostname, "hostname"),
               SY("ip", &Management::Ip, "ip"));
// The serial number is "serialnumber" in JSON and BSON but "sn" in the topology file, so a change
// to one key does not carry over to the other.
ZERRA_DESCRIBE(DeviceInfo, SY("serialnumber", &DeviceInfo::SerialNumber, "sn"),
               SY("vendor", &DeviceInfo::Vendor, "vendor"), SY("model", &DeviceInfo::Model, "model"));
ZERRA_DESCRIBE(DeviceParam, S("cpucore", &DeviceParam::CpuCore), S("memory", &DeviceParam::Memory),
               S("disk", &DeviceParam::Disk));
// These rows have no file key, although Interface, Ipmi and Management have them in their own
// tables: in the topology file TopoNode carries its own interfaces, ipmi and management keys.
ZERRA_DESCRIBE(Info, S("interfaces", &Info::Interfaces), S("ipmi", &Info::Ipmi),
               S("management", &Info::Management), S("deviceinfo", &Info::DeviceInfo),
               S("deviceparam", &Info::DeviceParam));
ZERRA_DESCRIBE(ServiceNode, S("state", &ServiceNode::State), S("message", &ServiceNode::Message),
               S("lastbeat", &ServiceNode::LastBeat), S("registeredat", &ServiceNode::RegisteredAt),
               S("registerinfo", &ServiceNode::RegisterInfo));
ZERRA_DESCRIBE(ConfigOp, S("id", &ConfigOp::ID), S("configparam", &ConfigOp::ConfigParam));
ZERRA_DESCRIBE(NodeService, S("version", &NodeService::Version), S("state", &NodeService::State),
               S("message", &NodeService::Message), S("lastupdate", &NodeService::LastUpdate),
               S("config", &NodeService::Config), S("meta", &NodeService::Meta),
               S("configops", &NodeService::ConfigOps));
ZERRA_DESCRIBE(EnrollmentToken, S("tokenid", &EnrollmentToken::TokenID),
               S("secrethash", &EnrollmentToken::SecretHash), S("expiresat", &EnrollmentToken::ExpiresAt),
               S("label", &EnrollmentToken::Label), S("createdat", &EnrollmentToken::CreatedAt));

ZERRA_DESCRIBE(Network, S("id", &Network::ID), S("name", &Network::Name),
               S("description", &Network::Description), S("tiers", &Network::Tiers),
               S("parentid", &Network::ParentID), S("rootid", &Network::RootID),
               S("location", &Network::Location), S("subnetworks", &Network::SubNetworks),
               S("subnodes", &Network::SubNodes), S("networktiers", &Network::NetworkTiers));
// PrintedInfo has no row, so nothing that walks this table reads or writes it. The other members
// are listed both here and in Node's DocFields in records.h, under the same keys; a new stored
// member needs a row in each list to be seen by the users of both.
ZERRA_DESCRIBE(Node, S("id", &Node::ID), S("name", &Node::Name), S("type", &Node::Type),
               S("description", &Node::Description), S("networkid", &Node::NetworkID),
               S("rootid", &Node::RootID), S("managed", &Node::Managed), S("location", &Node::Location),
               S("enrollmentstate", &Node::EnrollmentState), S("currentcertserial", &Node::CurrentCertSerial),
               S("certnotafter", &Node::CertNotAfter), S("enrollmenttoken", &Node::EnrollmentToken),
               S("topoinfo", &Node::TopoInfo), S("servicenode", &Node::ServiceNode),
               S("services", &Node::Services));
ZERRA_DESCRIBE(NodeGroup, S("id", &NodeGroup::ID), S("networkid", &NodeGroup::NetworkID),
               S("service", &NodeGroup::Service), S("name", &NodeGroup::Name),
               S("remark", &NodeGroup::Remark), S("nodes", &NodeGroup::Nodes),
               S("config", &NodeGroup::Config), S("meta", &NodeGroup::Meta),
               S("configops", &NodeGroup::ConfigOps));
ZERRA_DESCRIBE(LinkNode, S("nodeid", &LinkNode::NodeID), S("interface", &LinkNode::Interface));
// NodePair is a std::array of two LinkNode records, so a codec walking this table has to handle a
// fixed-size list as well as vectors and maps.
ZERRA_DESCRIBE(Link, S("id", &Link::ID), S("description", &Link::Description),
               S("bandwidth", &Link::Bandwidth), S("nodepair", &Link::NodePair));

// Type is the one field not marked for omission. An unmanaged node therefore has no managed key in
// the file, rather than one that says false.
ZERRA_DESCRIBE(TopoNode, Y("type", &TopoNode::Type), Y("desc", &TopoNode::Description, kOmitEmpty),
               Y("location", &TopoNode::Location, kOmitEmpty), Y("managed", &TopoNode::Managed, kOmitEmpty),
               Y("services", &TopoNode::Services, kOmitEmpty),
               Y("interfaces", &TopoNode::Interfaces, kOmitEmpty), Y("ipmi", &TopoNode::Ipmi, kOmitEmpty),
               Y("management", &TopoNode::Management, kOmitEmpty), Y("info", &TopoNode::Info, kOmitEmpty));
// Only the name is kept unconditionally, so a network with nothing else set comes down to its
// name.
ZERRA_DESCRIBE(TopoNetwork, Y("name", &TopoNetwork::Name), Y("desc", &TopoNetwork::Description, kOmitEmpty),
               Y("tiers", &TopoNetwork::Tiers, kOmitEmpty), Y("location", &TopoNetwork::Location, kOmitEmpty),
               Y("nodes", &TopoNetwork::Nodes, kOmitEmpty),
               Y("networks", &TopoNetwork::Networks, kOmitEmpty));
ZERRA_DESCRIBE(TopoLinkNode, Y("node", &TopoLinkNode::Node), Y("interface", &TopoLinkNode::Interface));
// A bandwidth of 0 is still written; only the description may be left out.
ZERRA_DESCRIBE(TopoLink, Y("from", &TopoLink::From), Y("to", &TopoLink::To),
               Y("bandwidth", &TopoLink::Bandwidth), Y("desc", &TopoLink::Description, kOmitEmpty));
// None of the four sections is marked for omission, so an empty list of links keeps its key.
ZERRA_DESCRIBE(Topo, Y("networks", &Topo::Networks), Y("nodes", &Topo::Nodes), Y("links", &Topo::Links),
               Y("network-tiers", &Topo::NetworkTiers));

#undef ZERRA_DESCRIBE

// Calls fn(field) for every field of T, in order.
template <Described T, class F>
constexpr void ForEachField(F&& fn) {
  // The comma fold runs the calls from left to right, which is what keeps table order. Each f has
  // its own type, so fn must be generic. The tuple is a temporary that dies when apply returns: fn
  // may copy a field's key or member pointer but must not keep a reference to the field.
  std::apply([&](const auto&... f) { (fn(f), ...); }, Describe<T>::fields());
}

}  // namespace zerra::structs::codec
