// Response metadata of a REST call: what code running under the call sets as
// gRPC header and trailer metadata, and what the forwarder turns into response
// headers.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zerra::gateway {

// Key to values, each key's values in the order they were set.
using MD = std::map<std::string, std::vector<std::string>>;

struct ServerMetadata {
  MD header;
  MD trailer;

  friend bool operator==(const ServerMetadata&, const ServerMetadata&) = default;
};

// The per-call collector of the header and trailer metadata that code under
// the call sets; any thread may add to it.
class MetadataStream {
 public:
  void SetHeader(std::string key, std::string value);
  void SetTrailer(std::string key, std::string value);
  ServerMetadata Snapshot() const;

 private:
  mutable std::mutex mu_;
  ServerMetadata md_;
};

// Per key the values of `first`, then those of `second`; header with header,
// trailer with trailer.
ServerMetadata JoinMetadata(const ServerMetadata& first, const ServerMetadata& second);

}  // namespace zerra::gateway
