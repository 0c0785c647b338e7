/*
 * Collects header and trailer values under one mutex, hands out a copy of both, and merges two
 * such sets key by key. Values are only ever appended, so a key set again keeps its earlier values
 * in front.
 */
#include "controller/api/restful/gateway/metadata_stream.h"

namespace zerra::gateway {
namespace {

MD Join(const MD& first, const MD& second) {
  MD out = first;
  for (const auto& [key, values] : second) {
    auto& to = out[key];
    to.insert(to.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace

void MetadataStream::SetHeader(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  md_.header[std::move(key)].push_back(std::move(value));
}

void MetadataStream::SetTrailer(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  md_.trailer[std::move(key)].push_back(std::move(value));
}

ServerMetadata MetadataStream::Snapshot() const {
  // The copy is made under the lock, so it holds no half-added value and later additions do not
  // change it.
  std::lock_guard lock(mu_);
  return md_;
}

ServerMetadata JoinMetadata(const ServerMetadata& first, const ServerMetadata& second) {
  return {Join(first.header, second.header), Join(first.trailer, second.trailer)};
}

}  // namespace zerra::gateway
