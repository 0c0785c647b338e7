// The raw (BSON) form of the records, as the controller's own MongoDB collections
// hold them: lower-case keys, times as date-times (millisecond precision), absent
// records as null, empty lists and maps as empty arrays and documents. Reading is
// lenient like the JSON form: whole numbers as int32, int64 or double, times as
// date-times or RFC 3339 texts, null as empty, unknown keys (such as "_id") ignored.
//
//   Result<std::vector<uint8_t>> raw = structs::ToBson(network);
//   Result<structs::Network> back = structs::FromBson<structs::Network>(*raw);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/err.h"
#include "controller/structs/fields.h"

namespace zerra::structs {

template <codec::Described T>
Result<std::vector<uint8_t>> ToBson(const T& record);

template <codec::Described T>
Result<T> FromBson(std::span<const uint8_t> document);

#define ZERRA_BSON_RECORDS(X)                                                                            \
  X(Network)                                                                                             \
  X(Node) X(NodeGroup) X(Link) X(LinkNode) X(Location) X(Coordinates) X(Interface) X(Ipmi) X(Management) \
      X(DeviceInfo) X(DeviceParam) X(Info) X(ServiceNode) X(NodeService) X(ConfigOp) X(EnrollmentToken)  \
          X(commonapi::Version)

#define ZERRA_BSON_EXTERN(T)                                               \
  extern template Result<std::vector<uint8_t>> ToBson<T>(const T& record); \
  extern template Result<T> FromBson<T>(std::span<const uint8_t> document);
ZERRA_BSON_RECORDS(ZERRA_BSON_EXTERN)
#undef ZERRA_BSON_EXTERN

}  // namespace zerra::structs
