// The parameters of the "LOAD" command that places a service on a node.
#pragma once

#include <cstdint>
#include <string>

namespace zerra::commonapi {

struct LoadServiceInfo {
  bool AutoStart = false;
  bool AutoStop = false;
  int64_t Timeout = 0;  // seconds
  std::string Config{};

  // The compact JSON object of the four fields in this order under their own names:
  // {"AutoStart":false,"AutoStop":true,"Timeout":10,"Config":""}.
  std::string Marshal() const;
  friend bool operator==(const LoadServiceInfo&, const LoadServiceInfo&) = default;
};

}  // namespace zerra::commonapi
