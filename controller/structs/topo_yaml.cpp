// Reading and writing the topology file. Each record that appears in the file has a
// table of its YAML keys, and whether the writer leaves a field out when empty.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "base/printf.h"
#include "controller/structs/topo.h"

namespace zerra::structs {
namespace codec {
namespace {

// One entry of a record's table. The member pointer lets the same entry serve reading and writing;
// omit_empty matters to the writer alone.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omit_empty = false;
};

// Deduces the record and member types from the pointer, so the tables need not spell them out.
template <class R, class M>
constexpr Field<R, M> Y(std::string_view key, M R::*member, bool omit = false) {
  return {key, member, omit};
}
constexpr bool kOmitEmpty = true;

// Declared without a body, so a type without a table does not satisfy Described and stops at the
// static_assert in the reader or writer.
template <class T>
struct Describe;

// The order of the entries is the order in which the writer puts the keys into the file. The
// reader accepts them in any order.
#define ZERRA_YAML_FIELDS(Type, ...)                                   \
  template <>                                                          \
  struct Describe<Type> {                                              \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

// None of these is omitted when empty, because 0 is a real latitude, longitude or altitude.
ZERRA_YAML_FIELDS(Coordinates, Y("latitude", &Coordinates::Latitude), Y("longitude", &Coordinates::Longitude),
                  Y("altitude", &Coordinates::Altitude));
ZERRA_YAML_FIELDS(Location, Y("desc", &Location::Description, kOmitEmpty),
                  Y("tier", &Location::Tier, kOmitEmpty), Y("address", &Location::Address, kOmitEmpty),
                  Y("coordinates", &Location::Coordinates, kOmitEmpty));
ZERRA_YAML_FIELDS(Interface, Y("ip", &Interface::Ip), Y("tags", &Interface::Tags));
ZERRA_YAML_FIELDS(Ipmi, Y("ip", &Ipmi::Ip), Y("username", &Ipmi::Username), Y("key", &Ipmi::Key));
ZERRA_YAML_FIELDS(Management, Y("hostname", &Management::Hostname), Y("ip", &Management::Ip));
ZERRA_YAML_FIELDS(DeviceInfo, Y("sn", &DeviceInfo::SerialNumber), Y("vendor", &DeviceInfo::Vendor),
                  Y("model", &DeviceInfo::Model));
ZERRA_YAML_FIELDS(TopoNode, Y("type", &TopoNode::Type), Y("desc", &TopoNode::Description, kOmitEmpty),
                  Y("location", &TopoNode::Location, kOmitEmpty),
                  Y("managed", &TopoNode::Managed, kOmitEmpty),
                  Y("services", &TopoNode::Services, kOmitEmpty),
                  Y("interfaces", &TopoNode::Interfaces, kOmitEmpty), Y("ipmi", &TopoNode::Ipmi, kOmitEmpty),
                  Y("management", &TopoNode::Management, kOmitEmpty), Y("info", &TopoNode::Info, kOmitEmpty));
ZERRA_YAML_FIELDS(TopoNetwork, Y("name", &TopoNetwork::Name),
                  Y("desc", &TopoNetwork::Description, kOmitEmpty),
                  Y("tiers", &TopoNetwork::Tiers, kOmitEmpty),
                  Y("location", &TopoNetwork::Location, kOmitEmpty),
                  Y("nodes", &TopoNetwork::Nodes, kOmitEmpty),
                  Y("networks", &TopoNetwork::Networks, kOmitEmpty));
ZERRA_YAML_FIELDS(TopoLinkNode, Y("node", &TopoLinkNode::Node), Y("interface", &TopoLinkNode::Interface));
ZERRA_YAML_FIELDS(TopoLink, Y("from", &TopoLink::From), Y("to", &TopoLink::To),
                  Y("bandwidth", &TopoLink::Bandwidth), Y("desc", &TopoLink::Description, kOmitEmpty));
ZERRA_YAML_FIELDS(Topo, Y("networks", &Topo::Networks), Y("nodes", &Topo::Nodes), Y("links", &Topo::Links),
                  Y("network-tiers", &Topo::NetworkTiers));

#undef ZERRA_YAML_FIELDS

template <class T>
concept Described = requires {
  Describe<T>::fields();
};

// Calls fn for the fields in table order and cannot be stopped early, so a callback that is
// finished has to skip the remaining fields itself.
template <Described T, class F>
void ForEachField(F&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Describe<T>::fields());
}

using docdb::detail::IsOptional;
using docdb::detail::IsTextMap;
using docdb::detail::IsVector;

// Names the expected shape for error texts. The bool test must precede the integer test, since
// bool is an integral type too; an optional is named after the value it holds.
template <class T>
constexpr std::string_view Want() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a text";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_integral_v<T>)
    return "an integer";
  else if constexpr (std::is_floating_point_v<T>)
    return "a number";
  else if constexpr (IsOptional<T>::value)
    return Want<typename T::value_type>();
  else if constexpr (IsVector<T>::value)
    return "a list";
  else
    return "a mapping";
}

// The dotted path of the entry being read, for error texts: "nodes.r1.managed".
class Path {
 public:
  void Push(std::string_view key) { parts_.emplace_back(key); }
  void Push(size_t index) { parts_.push_back(std::to_string(index)); }
  void Pop() { parts_.pop_back(); }
  // Parts nodes, r1 and managed give "nodes.r1.managed: ..."; with no parts the failure is put on
  // "document".
  Err Failed(std::string_view what) const {
    std::string where;
    for (const auto& p : parts_) where += (where.empty() ? "" : ".") + p;
    return Errorf("%s: %s", where.empty() ? "document" : where, what);
  }

 private:
  std::vector<std::string> parts_;
};

std::string_view YamlKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "null";
  }
}

// Fills a value of any supported type from a YAML node, choosing the branch at compile time and
// recursing through ReadAt, which keeps path_ in step with the entry being read. After a failure
// the output may be partly filled, so callers must drop it.
class YamlReader {
 public:
  template <class T>
  Err Read(const YAML::Node& n, T& out) {
    // A null resets the target to its default. For an optional that means absent, which is how
    // validation can later report a null network or node; a plain text or number merely becomes
    // empty or zero.
    if (!n.IsDefined() || n.IsNull()) {
      out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!n.IsScalar()) return Mismatch<T>(n);
      out = n.Scalar();
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (!n.IsScalar()) return Mismatch<T>(n);
      T v{};
      if (!YAML::convert<T>::decode(n, v))
        return path_.Failed(Sprintf("%q is not %s", n.Scalar(), Want<T>()));
      out = v;
    } else if constexpr (IsOptional<T>::value) {
      // From a value: clang cannot tell here that a network, which holds
      // networks, can be made empty.
      return Read(n, out.emplace(typename T::value_type{}));
    } else if constexpr (IsVector<T>::value) {
      if (!n.IsSequence()) return Mismatch<T>(n);
      out.clear();
      for (const YAML::Node& item : n) {
        // Taken before the call, because emplace_back grows the vector and the order in which
        // arguments are evaluated is not fixed.
        const size_t index = out.size();
        if (Err err = ReadAt(index, item, out.emplace_back())) return err;
      }
    } else if constexpr (IsTextMap<T>::value) {
      if (!n.IsMap()) return Mismatch<T>(n);
      out.clear();
      for (const auto& item : n) {
        // Here the keys are data, such as node names, so a key that is not a text is an error. In
        // a record such a key is skipped like any unknown one.
        if (!item.first.IsScalar()) return path_.Failed("mapping keys must be texts");
        const std::string& key = item.first.Scalar();
        if (Err err = ReadAt(key, item.second, out[key])) return err;
      }
    } else {
      static_assert(Described<T>, "no YAML form for this type");
      if (!n.IsMap()) return Mismatch<T>(n);
      // Clears the record first, so that keys missing from the document leave defaults and not
      // older contents.
      out = T{};
      for (const auto& item : n) {
        if (!item.first.IsScalar()) continue;
        const std::string& key = item.first.Scalar();
        Err err;
        // Compares the key with each entry of the table; no match means the key is ignored. The
        // test of err keeps a failure from being overwritten while the remaining fields are
        // visited.
        ForEachField<T>([&](const auto& f) {
          if (!err && f.key == key) err = ReadAt(f.key, item.second, out.*f.member);
        });
        if (err) return err;
      }
    }
    return {};
  }

 private:
  template <class T>
  Err Mismatch(const YAML::Node& n) const {
    return path_.Failed(Sprintf("expected %s, got %s", Want<T>(), YamlKind(n)));
  }

  // The error text is built inside Read while the key is still on the path, so popping it
  // afterwards is harmless on failure too, and the pushes and pops stay balanced.
  template <class K, class T>
  Err ReadAt(const K& key, const YAML::Node& n, T& out) {
    path_.Push(key);
    Err err = Read(n, out);
    path_.Pop();
    return err;
  }

  Path path_;
};

// Decides what omit_empty leaves out. An optional counts as empty only when it is absent: a
// location present with all its fields empty is still written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return v == T{};
}

// Shortest text that reads back as the same number; YAML's forms for the rest.
std::string YamlFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return FormatFloat(d);
}

// Texts that a YAML reader would take for a boolean or a number are quoted, so the
// file means the same to any reader (yaml-cpp already quotes the null forms).
bool LooksTyped(const std::string& s) {
  if (s.empty()) return false;
  // Makes a scalar node straight from the text, without parsing it as YAML.
  YAML::Node plain(s);
  bool b;
  double d;
  // The text "true" decodes as a boolean and "123" as a number; the double test covers integers as
  // well.
  return YAML::convert<bool>::decode(plain, b) || YAML::convert<double>::decode(plain, d);
}

// Mirrors YamlReader branch for branch, so a type added to one needs its form in the other. The
// emitter is a state machine held by reference: it must outlive the writer, and each key has to be
// followed by its value.
class YamlWriter {
 public:
  explicit YamlWriter(YAML::Emitter& out) : out_(out) {}

  template <class T>
  void Write(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      Text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ << (v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
      out_ << std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      out_ << YamlFloat(v);
    } else if constexpr (IsOptional<T>::value) {
      // Reached for null list items and map entries, and for optional fields that are not omitted,
      // such as a link's missing end.
      if (v)
        Write(*v);
      else
        out_ << YAML::Null;
    } else if constexpr (IsVector<T>::value) {
      // Flow style applies to the next collection only and makes an empty one appear as [] or {};
      // the others keep the block form.
      if (v.empty()) out_ << YAML::Flow;
      out_ << YAML::BeginSeq;
      for (const auto& e : v) Write(e);
      out_ << YAML::EndSeq;
    } else if constexpr (IsTextMap<T>::value) {
      if (v.empty()) out_ << YAML::Flow;
      out_ << YAML::BeginMap;
      for (const auto& [k, e] : v) {
        out_ << YAML::Key;
        Text(k);
        out_ << YAML::Value;
        Write(e);
      }
      out_ << YAML::EndMap;
    } else {
      static_assert(Described<T>, "no YAML form for this type");
      out_ << YAML::BeginMap;
      ForEachField<T>([&](const auto& f) {
        // Must come before the key is emitted, or a key without a value would be left in the
        // output.
        if (f.omit_empty && IsEmpty(v.*f.member)) return;
        out_ << YAML::Key << std::string(f.key) << YAML::Value;
        Write(v.*f.member);
      });
      out_ << YAML::EndMap;
    }
  }

 private:
  void Text(const std::string& s) {
    // The quoting applies to the next text only, so the rest of the document keeps the emitter's
    // default style. Map keys pass through here as well, so a node named "123" is quoted too.
    if (LooksTyped(s) || yaml::NeedsDoubleQuotes(s)) out_ << YAML::DoubleQuoted;
    out_ << s;
  }

  YAML::Emitter& out_;
};

}  // namespace
}  // namespace codec

// An empty document is a success holding no topology; ValidTopo is what turns that into an error.
// Failures of loading and of reading both get the "topology file: " prefix.
Result<std::optional<Topo>> ParseTopo(std::string_view yaml_text, const yaml::Limits& limits) {
  auto doc = yaml::Load(yaml_text, limits);
  if (!doc) return Fail(Errorf("topology file: %w", doc.error()));
  if (doc->IsNull()) return std::optional<Topo>();
  std::optional<Topo> topo;
  codec::YamlReader reader;
  // yaml-cpp reports some errors by throwing; they become ordinary failures here, so callers need
  // not catch its exceptions.
  try {
    if (Err err = reader.Read(*doc, topo)) return Fail(Errorf("topology file: %w", err));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("topology file: %s", e.what()));
  }
  return topo;
}

yaml::Limits TopoLimits(int max_tree_depth) {
  yaml::Limits limits;
  // Each network level is a mapping inside a sequence; a network's own fields add a few more.
  const int64_t needed = 2 * int64_t{max_tree_depth} + 8;
  // A depth of 150 gives 308, while 8 gives 24 and is raised to the default. The sum is done in 64
  // bits because doubling a large int would overflow; the clamp then brings it back into the range
  // of int.
  limits.max_depth = static_cast<int>(std::clamp<int64_t>(needed, limits.max_depth, INT32_MAX));
  return limits;
}

std::string MarshalTopo(const Topo& topo) {
  YAML::Emitter out;
  codec::YamlWriter(out).Write(topo);
  std::string text = out.c_str();
  // The emitter does not end the document with a line break, so one is added.
  text += '\n';
  return text;
}

}  // namespace zerra::structs
