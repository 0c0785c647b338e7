// A two-level concurrent map (outer key -> inner key -> value), as the links' node
// pair index uses it: node id -> peer node id -> link id. An inner map, once made,
// stays under its outer key even when it becomes empty.
#pragma once

#include <memory>
#include <string>

#include "base/cmap.h"

namespace zerra::utils {

// Inner maps hold the few peers of one node: fewer shards than the outer level.
template <class V>
using InnerCMap = ConcurrentMap<std::string, V, std::hash<std::string>, 8>;

template <class V>
using NestedCMap = ConcurrentMap<std::string, std::shared_ptr<InnerCMap<V>>>;

// The inner map under `outer`, made when there is none; concurrent first calls for
// one key end up with the same inner map.
template <class V>
std::shared_ptr<InnerCMap<V>> InnerOf(NestedCMap<V>& m, const std::string& outer) {
  if (auto inner = m.Get(outer)) return *inner;
  return m.Upsert(outer, [](bool exists, const std::shared_ptr<InnerCMap<V>>* current) {
    return exists ? *current : std::make_shared<InnerCMap<V>>();
  });
}

template <class V>
void SetNestedCMap(NestedCMap<V>& m, const std::string& outer, const std::string& inner, V value) {
  InnerOf(m, outer)->Set(inner, std::move(value));
}

template <class V>
void RemoveNestedCMap(NestedCMap<V>& m, const std::string& outer, const std::string& inner) {
  if (auto in = m.Get(outer)) (*in)->Remove(inner);
}

}  // namespace zerra::utils
