// The JSON of a management message in REST answers: JSON field names, compact,
// every field written (zero scalars, [] and {}, an absent message as null),
// members in declaration order, enum values as numbers (unknown ones too),
// 64-bit integers as strings, bytes as standard Base64, map keys sorted, and
// <, > and & in texts escaped as everywhere in the system's JSON.
#pragma once

#include <string>

#include "base/err.h"

namespace google::protobuf {
class Message;
}

namespace zerra::gateway {

// Appends the JSON of `message` to `out`. Fails only for a well-known type
// that protobuf's own printer cannot write; `out` then holds a partial text.
Err AppendMessageJSON(std::string& out, const google::protobuf::Message& message);

}  // namespace zerra::gateway
