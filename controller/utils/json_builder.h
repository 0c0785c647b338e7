// Builds the JSON texts of the queries and updates the server hands to the document
// store: one object, keys written in sorted order.
//
//   auto q = utils::JBuilder();
//   q.Set("id", ids);                 // {"id":["a","b"]}
//   store.FindRecords(q.Build(), ...);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/timeval.h"
#include "controller/structs/codec_json.h"

namespace zerra::utils {

class JsonBuilder {
 public:
  // Records are written in their stored form; a later Set of the same key replaces it.
  template <class T>
  void Set(const std::string& key, const T& value) {
    doc_[key] = ValueOf(value);
  }

  // The JSON object text; empty when it cannot be encoded.
  std::string Build() const;

 private:
  template <class T>
  static json::Value ValueOf(const T& v) {
    namespace codec = structs::codec;
    if constexpr (std::is_same_v<T, json::Value>) {
      return v;
    } else if constexpr (codec::Described<T> || std::is_same_v<T, Time>) {
      return codec::EncodeJson(v);
    } else if constexpr (codec::IsOptional<T>::value) {
      return v ? ValueOf(*v) : json::Value(nullptr);
    } else if constexpr (codec::IsVector<T>::value) {
      auto out = json::Value::array();
      for (const auto& e : v) out.push_back(ValueOf(e));
      return out;
    } else if constexpr (codec::IsTextMap<T>::value) {
      auto out = json::Value::object();
      for (const auto& [k, e] : v) out[k] = ValueOf(e);
      return out;
    } else {
      return json::Value(v);
    }
  }

  json::Value doc_ = json::Value::object();
};

inline JsonBuilder JBuilder() {
  return JsonBuilder{};
}

}  // namespace zerra::utils
