// The TOML reader and writer, header-only toml++ compiled in this one unit.
#include <toml++/toml.h>

#include <sstream>

#include "base/printf.h"
#include "modules/config/formats.h"

namespace zerra::config::detail {
namespace {

template <class T>
std::string Text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Value FromToml(const toml::node& n) {
  if (auto t = n.as_table()) {
    Map m;
    for (const auto& [k, x] : *t) m.emplace(std::string(k.str()), FromToml(x));
    return Value(std::move(m));
  }
  if (auto a = n.as_array()) {
    List l;
    for (const auto& x : *a) l.push_back(FromToml(x));
    return Value(std::move(l));
  }
  if (auto s = n.as_string()) return Value(s->get());
  if (auto i = n.as_integer()) return Value(i->get());
  if (auto f = n.as_floating_point()) return Value(f->get());
  if (auto b = n.as_boolean()) return Value(b->get());
  // Dates and times are kept in their TOML text form.
  if (auto d = n.as_date()) return Value(Text(d->get()));
  if (auto t = n.as_time()) return Value(Text(t->get()));
  if (auto dt = n.as_date_time()) return Value(Text(dt->get()));
  return Value();
}

Err NullError(const std::string& key) {
  return Errorf("toml: cannot write a null value (at %q)", key);
}

Err ToTomlArray(const List& l, toml::array& out, const std::string& key);

Err ToTomlTable(const Map& m, toml::table& out, const std::string& prefix) {
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    switch (v.kind()) {
      case Value::Kind::kNull:
        return NullError(key);
      case Value::Kind::kBool:
        out.insert_or_assign(k, v.AsBool());
        break;
      case Value::Kind::kInt:
        out.insert_or_assign(k, v.AsInt());
        break;
      case Value::Kind::kFloat:
        out.insert_or_assign(k, v.AsFloat());
        break;
      case Value::Kind::kText:
        out.insert_or_assign(k, v.AsText());
        break;
      case Value::Kind::kList: {
        toml::array a;
        if (auto e = ToTomlArray(v.AsList(), a, key)) return e;
        out.insert_or_assign(k, std::move(a));
        break;
      }
      case Value::Kind::kMap: {
        toml::table t;
        if (auto e = ToTomlTable(v.AsMap(), t, key)) return e;
        out.insert_or_assign(k, std::move(t));
        break;
      }
    }
  }
  return Err();
}

Err ToTomlArray(const List& l, toml::array& out, const std::string& key) {
  for (size_t i = 0; i < l.size(); ++i) {
    const Value& v = l[i];
    std::string elem = Sprintf("%s[%d]", key, i);
    switch (v.kind()) {
      case Value::Kind::kNull:
        return NullError(elem);
      case Value::Kind::kBool:
        out.push_back(v.AsBool());
        break;
      case Value::Kind::kInt:
        out.push_back(v.AsInt());
        break;
      case Value::Kind::kFloat:
        out.push_back(v.AsFloat());
        break;
      case Value::Kind::kText:
        out.push_back(v.AsText());
        break;
      case Value::Kind::kList: {
        toml::array a;
        if (auto e = ToTomlArray(v.AsList(), a, elem)) return e;
        out.push_back(std::move(a));
        break;
      }
      case Value::Kind::kMap: {
        toml::table t;
        if (auto e = ToTomlTable(v.AsMap(), t, elem)) return e;
        out.push_back(std::move(t));
        break;
      }
    }
  }
  return Err();
}

}  // namespace

Result<Map> UnmarshalTOML(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    Value v = FromToml(t);
    return std::move(v.AsMap());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Fail(Err::New(Sprintf("toml: line %d, column %d: %s", at.line, at.column, e.description())));
  } catch (const std::exception& e) {
    return Fail(Err::New(Sprintf("toml: %s", e.what())));
  }
}

Result<std::string> MarshalTOML(const Map& raw) {
  try {
    toml::table t;
    if (auto e = ToTomlTable(raw, t, "")) return Fail(e);
    std::string out = Text(t);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
  } catch (const std::exception& e) {
    return Fail(Err::New(Sprintf("toml: %s", e.what())));
  }
}

}  // namespace zerra::config::detail
