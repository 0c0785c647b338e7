// Reading and writing the topology file through the records' field tables.
#include <cmath>

#include "common/printf.h"
#include "controller/structs/codec_common.h"
#include "controller/structs/topo.h"

namespace zerra::structs {
namespace codec {
namespace {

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

class YamlReader {
 public:
  template <class T>
  Err Read(const YAML::Node& n, T& out) {
    if (!n.IsDefined() || n.IsNull()) {
      out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!n.IsScalar()) return Mismatch<T>(n);
      out = n.Scalar();
    } else if constexpr (std::is_same_v<T, bool> || Integer<T> || std::is_floating_point_v<T>) {
      if (!n.IsScalar()) return Mismatch<T>(n);
      T v{};
      if (!YAML::convert<T>::decode(n, v))
        return path_.Failed(Sprintf("%q is not %s", n.Scalar(), Want<T>()));
      out = v;
    } else if constexpr (IsOptional<T>::value) {
      return Read(n, out.emplace());
    } else if constexpr (IsVector<T>::value) {
      if (!n.IsSequence()) return Mismatch<T>(n);
      out.clear();
      out.resize(n.size());
      for (size_t i = 0; i < n.size(); ++i)
        if (Err err = ReadAt(i, n[i], out[i])) return err;
    } else if constexpr (IsTextMap<T>::value) {
      if (!n.IsMap()) return Mismatch<T>(n);
      out.clear();
      for (const auto& item : n) {
        if (!item.first.IsScalar()) return path_.Failed("mapping keys must be texts");
        const std::string& key = item.first.Scalar();
        if (Err err = ReadAt(key, item.second, out[key])) return err;
      }
    } else {
      static_assert(Described<T>, "no YAML form for this type");
      if (!n.IsMap()) return Mismatch<T>(n);
      out = T{};
      for (const auto& item : n) {
        if (!item.first.IsScalar()) continue;
        const std::string& key = item.first.Scalar();
        Err err;
        ForEachField<T>([&](const auto& f) {
          if (!err && !f.yaml.empty() && f.yaml == key) err = ReadAt(f.yaml, item.second, out.*f.member);
        });
        if (err) return err;
      }
    }
    return {};
  }

 private:
  template <class T>
  Err Mismatch(const YAML::Node& n) const {
    return path_.Mismatch(Want<T>(), YamlKind(n));
  }

  template <class K, class T>
  Err ReadAt(const K& key, const YAML::Node& n, T& out) {
    path_.Push(key);
    Err err = Read(n, out);
    path_.Pop();
    return err;
  }

  Path path_;
};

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
  YAML::Node plain(s);
  bool b;
  double d;
  return YAML::convert<bool>::decode(plain, b) || YAML::convert<double>::decode(plain, d);
}

class YamlWriter {
 public:
  explicit YamlWriter(YAML::Emitter& out) : out_(out) {}

  template <class T>
  void Write(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      Text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ << (v ? "true" : "false");
    } else if constexpr (Integer<T>) {
      out_ << std::to_string(static_cast<IntOf<T>>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      out_ << YamlFloat(v);
    } else if constexpr (IsOptional<T>::value) {
      if (v)
        Write(*v);
      else
        out_ << YAML::Null;
    } else if constexpr (IsVector<T>::value) {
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
        if (f.yaml.empty() || (f.omit_empty && IsEmpty(v.*f.member))) return;
        out_ << YAML::Key << std::string(f.yaml) << YAML::Value;
        Write(v.*f.member);
      });
      out_ << YAML::EndMap;
    }
  }

 private:
  void Text(const std::string& s) {
    if (LooksTyped(s)) out_ << YAML::DoubleQuoted;
    out_ << s;
  }

  YAML::Emitter& out_;
};

}  // namespace
}  // namespace codec

Result<std::optional<Topo>> ParseTopo(std::string_view yaml_text, const yaml::Limits& limits) {
  auto doc = yaml::Load(yaml_text, limits);
  if (!doc) return Fail(Errorf("topology file: %w", doc.error()));
  if (doc->IsNull()) return std::optional<Topo>();
  std::optional<Topo> topo;
  codec::YamlReader reader;
  try {
    if (Err err = reader.Read(*doc, topo)) return Fail(Errorf("topology file: %w", err));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("topology file: %s", e.what()));
  }
  return topo;
}

std::string MarshalTopo(const Topo& topo) {
  YAML::Emitter out;
  codec::YamlWriter(out).Write(topo);
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace zerra::structs
