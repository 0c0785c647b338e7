// Builds the JSON texts of the queries and updates the server hands to the document
// store: one object, keys written in sorted order.
//
//   auto q = utils::JBuilder();
//   q.Set("id", ids);                 // {"id":["a","b"]}
//   store.FindRecords(q.Build(), ...);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "modules/db/docdb/record.h"

namespace zerra::utils {

class JsonBuilder {
 public:
  // Texts, numbers, lists, maps, times and records (in their stored form); a later Set
  // of the same key replaces it.
  template <class T>
  void Set(const std::string& key, const T& value) {
    doc_[key] = ValueOf(value);
  }

  // The JSON object text; empty when it cannot be encoded.
  std::string Build() const;

 private:
  template <class T>
  static json::Value ValueOf(const T& v) {
    if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, std::nullptr_t> ||
                  (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::string>)) {
      return json::Value(v);
    } else {
      docdb::OrderedJson out;
      docdb::FieldCodec<T>::ToJson(v, out);
      return json::Value(out);
    }
  }

  json::Value doc_ = json::Value::object();
};

inline JsonBuilder JBuilder() {
  return JsonBuilder{};
}

}  // namespace zerra::utils
