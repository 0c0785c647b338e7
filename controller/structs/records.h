// The controller's inventory records as they are kept in memory and stored: one
// document per record, every field under its name in lower case ("rootid",
// "topoinfo", "nodepair"), nested records alike. Records carry no behaviour beyond
// validation; the server fills, changes and stores them under its named locks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/err.h"
#include "base/memo.h"
#include "base/timeval.h"
#include "modules/db/docdb/record.h"
#include "service-api/common/types.h"
#include "service-api/common/version.h"

// Stored keys of the version a node reports for a service: "major", "minor", and
// "build" with "number" and "suffix".
namespace zerra::commonapi {
// The pointer is never read; its type alone picks the overload. The function stands in the
// namespace of Build so that argument-dependent lookup finds it from docdb code.
constexpr auto DocFields(const Build*) {
  return std::tuple{docdb::Field("number", &Build::Number), docdb::Field("suffix", &Build::Suffix)};
}
// Version and Build are declared in another header, so their lists are free functions here, where
// the records below define theirs as friends inside the type.
constexpr auto DocFields(const Version*) {
  return std::tuple{docdb::Field("major", &Version::Major), docdb::Field("minor", &Version::Minor),
                    docdb::Field("build", &Version::Build)};
}
}  // namespace zerra::commonapi

// Fixed-size lists (a link's two ends) are stored as arrays of that length.
namespace zerra::docdb {
// Both readers fill a local list and move it to out only at the end, so a failed read leaves out
// as it was. A list shorter than N is accepted and the remaining entries keep their defaults; a
// longer one is an error. With N = 2, one stored entry gives that entry and a default one.
template <class T, size_t N>
struct FieldCodec<std::array<T, N>> {
  static void ToJson(const std::array<T, N>& v, OrderedJson& out) {
    // Set to an array first, so that the result is a list whatever out held before; each element
    // is then written in place into the slot that emplace_back returns.
    out = OrderedJson::array();
    for (const auto& e : v) FieldCodec<T>::ToJson(e, out.emplace_back());
  }
  static Err FromJson(const nlohmann::json& in, std::array<T, N>& out) {
    if (!in.is_array()) return detail::KindError("array", in);
    // Checked before the loop, because i indexes list, which has only N places. Three entries for
    // N = 2 give "3 entries where 2 fit".
    if (in.size() > N) return TooMany(in.size());
    std::array<T, N> list{};
    for (size_t i = 0; i < in.size(); ++i)
      if (!in[i].is_null())
        if (Err e = FieldCodec<T>::FromJson(in[i], list[i])) return e;
    out = std::move(list);
    return {};
  }
  // The element codec's own AppendBson is passed along to write each entry, so nested records and
  // plain values take the same path.
  static bool AppendBson(bson_t* doc, std::string_view key, const std::array<T, N>& v) {
    return detail::AppendArray(doc, key, v, FieldCodec<T>::AppendBson);
  }
  static Err FromBson(const bson_iter_t& it, std::array<T, N>& out) {
    bson_iter_t child;
    // The type test has to come first: bson_iter_recurse also enters an embedded document, which
    // would then be read as if it were a list.
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child)) return detail::KindError("array", it);
    std::array<T, N> list{};
    size_t n = 0;
    while (bson_iter_next(&child)) {
      // A BSON array is walked without knowing its length, so the error names the first entry too
      // many and not the total: five entries for N = 2 report 3, where the JSON reader would
      // report 5.
      if (n == N) return TooMany(n + 1);
      if (!BSON_ITER_HOLDS_NULL(&child))
        if (Err e = FieldCodec<T>::FromBson(child, list[n])) return e;
      // Null entries are counted as well, so positions hold: a null followed by x puts x at index
      // 1 and leaves index 0 at its default.
      ++n;
    }
    out = std::move(list);
    return {};
  }
  static Err TooMany(size_t n) {
    return Err::New(std::to_string(n) + " entries where " + std::to_string(N) + " fit");
  }
};
}  // namespace zerra::docdb

namespace zerra::structs {

using commonapi::EnrollmentState;
using commonapi::NetIfType;
using commonapi::NodeState;
using commonapi::NodeType;
using commonapi::ServiceState;

// A default value is latitude 0, longitude 0, which is itself a valid position. Whether
// coordinates are given at all is told by the optional in Location, not by the numbers.
struct Coordinates {
  double Latitude = 0;   // degrees, -90 to 90
  double Longitude = 0;  // degrees, -180 to 180
  double Altitude = 0;   // not checked

  // "latitude %f, invalid" or "longitude %f invalid"; the bounds are valid.
  Err Valid() const;
  // Compares the doubles exactly, without tolerance; a NaN in any of them makes the value unequal
  // even to itself.
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
  // Defined as a friend inside the type, so it is found only by argument-dependent lookup with a
  // Coordinates pointer. The list is written by hand: a member added above is not stored until it
  // has an entry here, and renaming a key leaves existing documents with the value under the old
  // one. The same holds for the DocFields of the other records.
  friend constexpr auto DocFields(const Coordinates*) {
    return std::tuple{docdb::Field("latitude", &Coordinates::Latitude),
                      docdb::Field("longitude", &Coordinates::Longitude),
                      docdb::Field("altitude", &Coordinates::Altitude)};
  }
};

struct Location {
  std::string Description{};
  std::string Tier{};  // one of LocationTiers, or empty
  std::string Address{};
  // The type is written structs::Coordinates because the member takes the same name and hides it
  // inside this struct. Other members named like their type are declared the same way.
  std::optional<structs::Coordinates> Coordinates{};

  // The tier must not be coarser than the enclosing one (`parent_tier`, may be empty).
  Err Valid(std::string_view parent_tier) const;
  // No address, and no coordinates or both latitude and longitude 0.
  bool Empty() const;
  friend bool operator==(const Location&, const Location&) = default;
  friend constexpr auto DocFields(const Location*) {
    return std::tuple{docdb::Field("description", &Location::Description),
                      docdb::Field("tier", &Location::Tier), docdb::Field("address", &Location::Address),
                      docdb::Field("coordinates", &Location::Coordinates)};
  }
};

struct Interface {
  std::string Ip{};
  std::vector<NetIfType> Tags{};

  // Every tag a known role, none twice.
  bool Valid() const;
  // Tags are compared in order, so the same roles listed in another order make two interfaces
  // unequal.
  friend bool operator==(const Interface&, const Interface&) = default;
  friend constexpr auto DocFields(const Interface*) {
    return std::tuple{docdb::Field("ip", &Interface::Ip), docdb::Field("tags", &Interface::Tags)};
  }
};

// Plain texts without a check of their own; Info holds this as an optional, so a node without the
// data differs from one with three empty texts.
struct Ipmi {
  std::string Ip{};
  std::string Username{};
  std::string Key{};
  friend bool operator==(const Ipmi&, const Ipmi&) = default;
  friend constexpr auto DocFields(const Ipmi*) {
    return std::tuple{docdb::Field("ip", &Ipmi::Ip), docdb::Field("username", &Ipmi::Username),
                      docdb::Field("key", &Ipmi::Key)};
  }
};

struct Management {
  std::string Hostname{};
  std::string Ip{};
  friend bool operator==(const Management&, const Management&) = default;
  friend constexpr auto DocFields(const Management*) {
    return std::tuple{docdb::Field("hostname", &Management::Hostname), docdb::Field("ip", &Management::Ip)};
  }
};

// The keys below are the stored ones; the topology file calls the serial number "sn", as set in
// fields.h.
struct DeviceInfo {
  std::string SerialNumber{};
  std::string Vendor{};
  std::string Model{};
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
  friend constexpr auto DocFields(const DeviceInfo*) {
    return std::tuple{docdb::Field("serialnumber", &DeviceInfo::SerialNumber),
                      docdb::Field("vendor", &DeviceInfo::Vendor), docdb::Field("model", &DeviceInfo::Model)};
  }
};

// A 0 here can be a reported value or one never set. Only the absence of the whole record, through
// the optional in Info, says that nothing is known.
struct DeviceParam {
  int64_t CpuCore = 0;
  int64_t Memory = 0;
  int64_t Disk = 0;
  friend bool operator==(const DeviceParam&, const DeviceParam&) = default;
  friend constexpr auto DocFields(const DeviceParam*) {
    return std::tuple{docdb::Field("cpucore", &DeviceParam::CpuCore),
                      docdb::Field("memory", &DeviceParam::Memory), docdb::Field("disk", &DeviceParam::Disk)};
  }
};

// Interfaces and hardware details of a node.
struct Info {
  // Interface has no name field, so the map key is the only place where the name is kept. The map
  // is ordered by that key, which gives the same order each time it is walked.
  std::map<std::string, Interface> Interfaces{};
  // Absent and present but empty are different values here, and the comparison below treats them
  // as unequal.
  std::optional<structs::Ipmi> Ipmi{};
  std::optional<structs::Management> Management{};
  std::optional<structs::DeviceInfo> DeviceInfo{};
  std::optional<structs::DeviceParam> DeviceParam{};
  friend bool operator==(const Info&, const Info&) = default;
  friend constexpr auto DocFields(const Info*) {
    return std::tuple{docdb::Field("interfaces", &Info::Interfaces), docdb::Field("ipmi", &Info::Ipmi),
                      docdb::Field("management", &Info::Management),
                      docdb::Field("deviceinfo", &Info::DeviceInfo),
                      docdb::Field("deviceparam", &Info::DeviceParam)};
  }
};

// Live state of a node's agent.
struct ServiceNode {
  // A fresh record counts as unregistered. Node holds ServiceNode as an optional, so code that
  // asks for the state has to deal with a missing record as well as with this default.
  NodeState State = commonapi::NodeStateUnregistered;
  std::string Message{};
  Time LastBeat{};
  Time RegisteredAt{};
  // The same type as Node's TopoInfo but a separate value; nothing in these types keeps the two
  // equal.
  std::optional<Info> RegisterInfo{};
  friend bool operator==(const ServiceNode&, const ServiceNode&) = default;
  friend constexpr auto DocFields(const ServiceNode*) {
    return std::tuple{docdb::Field("state", &ServiceNode::State),
                      docdb::Field("message", &ServiceNode::Message),
                      docdb::Field("lastbeat", &ServiceNode::LastBeat),
                      docdb::Field("registeredat", &ServiceNode::RegisteredAt),
                      docdb::Field("registerinfo", &ServiceNode::RegisterInfo)};
  }
};

// Used by both NodeService and NodeGroup, in vectors that keep their order. Nothing in the type
// stops two entries from having the same ID.
struct ConfigOp {
  std::string ID{};
  std::string ConfigParam{};
  friend bool operator==(const ConfigOp&, const ConfigOp&) = default;
  friend constexpr auto DocFields(const ConfigOp*) {
    return std::tuple{docdb::Field("id", &ConfigOp::ID), docdb::Field("configparam", &ConfigOp::ConfigParam)};
  }
};

// One service placed on a node.
struct NodeService {
  commonapi::Version Version{};
  // A service counts as unavailable until a state is set.
  ServiceState State = commonapi::ServiceStateUnavailable;
  std::string Message{};
  Time LastUpdate{};
  // Kept as text and compared as text, so a change in spacing or comments alone makes two services
  // unequal even when the YAML means the same.
  std::string Config{};  // YAML text
  std::string Meta{};
  std::vector<ConfigOp> ConfigOps{};
  friend bool operator==(const NodeService&, const NodeService&) = default;
  friend constexpr auto DocFields(const NodeService*) {
    return std::tuple{docdb::Field("version", &NodeService::Version),
                      docdb::Field("state", &NodeService::State),
                      docdb::Field("message", &NodeService::Message),
                      docdb::Field("lastupdate", &NodeService::LastUpdate),
                      docdb::Field("config", &NodeService::Config),
                      docdb::Field("meta", &NodeService::Meta),
                      docdb::Field("configops", &NodeService::ConfigOps)};
  }
};

struct EnrollmentToken {
  std::string TokenID{};
  // SHA-256 yields 32 bytes, so the text has 64 digits. The record has no field for the token text
  // itself, so a presented token has to be hashed before it can be matched.
  std::string SecretHash{};  // hexadecimal SHA-256 of the token text
  Time ExpiresAt{};
  std::string Label{};
  Time CreatedAt{};
  friend bool operator==(const EnrollmentToken&, const EnrollmentToken&) = default;
  friend constexpr auto DocFields(const EnrollmentToken*) {
    return std::tuple{docdb::Field("tokenid", &EnrollmentToken::TokenID),
                      docdb::Field("secrethash", &EnrollmentToken::SecretHash),
                      docdb::Field("expiresat", &EnrollmentToken::ExpiresAt),
                      docdb::Field("label", &EnrollmentToken::Label),
                      docdb::Field("createdat", &EnrollmentToken::CreatedAt)};
  }
};

// The tree is recorded from both sides, by ParentID in the child and by SubNetworks in the parent.
// Nothing in the type keeps the two in step, so code that moves or removes a network has to update
// both records.
struct Network {
  // Covered by a unique index that is not sparse, so two stored networks with an empty ID would
  // collide.
  std::string ID{};
  // Enforced in the store by the unique index "rootid;name". Two trees may each have a network
  // "lab", but one tree may not have two. RootID must be set before storing, or records of
  // different trees share the empty root and can clash. Nodes have their own collection, so this
  // index does not stop a node and a network from sharing a name.
  std::string Name{};  // unique within the root tree
  std::string Description{};
  std::vector<std::string> Tiers{};  // each one of the root's NetworkTiers
  std::string ParentID{};            // empty for a root
  std::string RootID{};              // a root's own ID
  std::optional<structs::Location> Location{};
  std::vector<std::string> SubNetworks{};
  std::vector<std::string> SubNodes{};
  std::vector<std::string> NetworkTiers{};  // roots only
  friend bool operator==(const Network&, const Network&) = default;
  friend constexpr auto DocFields(const Network*) {
    return std::tuple{docdb::Field("id", &Network::ID),
                      docdb::Field("name", &Network::Name),
                      docdb::Field("description", &Network::Description),
                      docdb::Field("tiers", &Network::Tiers),
                      docdb::Field("parentid", &Network::ParentID),
                      docdb::Field("rootid", &Network::RootID),
                      docdb::Field("location", &Network::Location),
                      docdb::Field("subnetworks", &Network::SubNetworks),
                      docdb::Field("subnodes", &Network::SubNodes),
                      docdb::Field("networktiers", &Network::NetworkTiers)};
  }
};

// Holds in one document what the topology says of a node, its enrolment and certificate data, the
// state of its agent and its services. The parts that may be missing are optionals and have to be
// tested before use.
struct Node {
  std::string ID{};
  std::string Name{};  // unique within the root tree
  NodeType Type{};
  std::string Description{};
  std::string NetworkID{};
  std::string RootID{};
  bool Managed = false;
  std::optional<structs::Location> Location{};
  // EnrollmentState is spelled with structs:: because the member hides the type; a new node starts
  // out unbound.
  structs::EnrollmentState EnrollmentState = commonapi::EnrollmentStateUnbound;
  // Kept as text because an X.509 serial number can be up to 20 bytes long, more than a 64-bit
  // integer holds.
  std::string CurrentCertSerial{};  // decimal text
  Time CertNotAfter{};
  std::optional<structs::EnrollmentToken> EnrollmentToken{};
  std::optional<Info> TopoInfo{};
  std::optional<structs::ServiceNode> ServiceNode{};
  // NodeService carries no name, so the key alone identifies the service, and a node has at most
  // one entry per key.
  std::map<std::string, NodeService> Services{};
  // The management API's JSON of this record's node information, printed by its
  // first reader; not stored, empty in every copy.
  Memo<std::string> PrintedInfo{};
  // The defaulted comparison takes in every member, PrintedInfo too, so Memo's own operator== has
  // a say in whether two nodes are equal.
  friend bool operator==(const Node&, const Node&) = default;
  // PrintedInfo is left out on purpose of storage: it is derived from the rest and has no key.
  friend constexpr auto DocFields(const Node*) {
    return std::tuple{docdb::Field("id", &Node::ID),
                      docdb::Field("name", &Node::Name),
                      docdb::Field("type", &Node::Type),
                      docdb::Field("description", &Node::Description),
                      docdb::Field("networkid", &Node::NetworkID),
                      docdb::Field("rootid", &Node::RootID),
                      docdb::Field("managed", &Node::Managed),
                      docdb::Field("location", &Node::Location),
                      docdb::Field("enrollmentstate", &Node::EnrollmentState),
                      docdb::Field("currentcertserial", &Node::CurrentCertSerial),
                      docdb::Field("certnotafter", &Node::CertNotAfter),
                      docdb::Field("enrollmenttoken", &Node::EnrollmentToken),
                      docdb::Field("topoinfo", &Node::TopoInfo),
                      docdb::Field("servicenode", &Node::ServiceNode),
                      docdb::Field("services", &Node::Services)};
  }
};

// In the store only the ID is unique; no index stops two groups from having the same name.
struct NodeGroup {
  std::string ID{};
  std::string NetworkID{};
  std::string Service{};
  std::string Name{};
  std::string Remark{};
  // The index on this list is not unique, so one node may belong to several groups.
  std::vector<std::string> Nodes{};
  std::string Config{};  // YAML text
  std::string Meta{};
  std::vector<ConfigOp> ConfigOps{};
  friend bool operator==(const NodeGroup&, const NodeGroup&) = default;
  friend constexpr auto DocFields(const NodeGroup*) {
    return std::tuple{docdb::Field("id", &NodeGroup::ID),
                      docdb::Field("networkid", &NodeGroup::NetworkID),
                      docdb::Field("service", &NodeGroup::Service),
                      docdb::Field("name", &NodeGroup::Name),
                      docdb::Field("remark", &NodeGroup::Remark),
                      docdb::Field("nodes", &NodeGroup::Nodes),
                      docdb::Field("config", &NodeGroup::Config),
                      docdb::Field("meta", &NodeGroup::Meta),
                      docdb::Field("configops", &NodeGroup::ConfigOps)};
  }
};

// One end of a link. It refers to the node by ID, so renaming the node leaves the link intact; the
// interface is referred to by name, so renaming that does not.
struct LinkNode {
  std::string NodeID{};
  std::string Interface{};  // an interface name of the node, or empty
  friend bool operator==(const LinkNode&, const LinkNode&) = default;
  friend constexpr auto DocFields(const LinkNode*) {
    return std::tuple{docdb::Field("nodeid", &LinkNode::NodeID),
                      docdb::Field("interface", &LinkNode::Interface)};
  }
};

struct Link {
  std::string ID{};
  std::string Description{};
  int64_t Bandwidth = 0;
  // Exactly two ends, compared by position: a link from a to b is not equal to one from b to a. A
  // stored list with a single entry is read without error and leaves the second end with an empty
  // NodeID, so readers cannot take both ends as filled.
  std::array<LinkNode, 2> NodePair{};
  friend bool operator==(const Link&, const Link&) = default;
  friend constexpr auto DocFields(const Link*) {
    return std::tuple{docdb::Field("id", &Link::ID), docdb::Field("description", &Link::Description),
                      docdb::Field("bandwidth", &Link::Bandwidth), docdb::Field("nodepair", &Link::NodePair)};
  }
};

// A link as a topology view shows it; an end is a node or a network.
struct LinkDisplay {
  // Has no DocFields and no collection name, so it is a value for showing and not a stored record.
  // The two ends are spelled out as From and To fields, and FromNode and ToNode tell whether the
  // ID and name beside them belong to a node or, when false, to a network.
  std::string ID{};
  std::string FromID{};
  std::string FromName{};
  bool FromNode = false;
  std::string FromInterface{};
  std::string ToID{};
  std::string ToName{};
  bool ToNode = false;
  std::string ToInterface{};
  std::string Description{};
  int64_t Bandwidth = 0;
  friend bool operator==(const LinkDisplay&, const LinkDisplay&) = default;
};

// The answer for one service when a node registers.
struct RegistrationResponse {
  // Like LinkDisplay it has no stored form.
  std::string ServiceName{};
  // Starts as false, so an answer that nobody filled in reads as a failure and not as a success.
  bool Success = false;
  bool AutoStart = false;
  bool AutoStop = false;
  int64_t Timeout = 0;  // seconds
  std::string Config{};
  friend bool operator==(const RegistrationResponse&, const RegistrationResponse&) = default;
};

}  // namespace zerra::structs
