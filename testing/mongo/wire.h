// Message framing of the wire protocol: the legacy query and reply messages
// (used by drivers for their first handshake) and OP_MSG with its body and
// document sequences.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "testing/mongo/bson_util.h"

namespace zerra::testing::mongo {

enum OpCode : int32_t { kOpReply = 1, kOpQuery = 2004, kOpCompressed = 2012, kOpMsg = 2013 };

inline constexpr int32_t kMaxMessageSize = 48000000;
// Before a connection has authenticated (when a user is configured) only the
// handshake and the login are spoken: small messages.
inline constexpr int32_t kMaxUnauthenticatedMessageSize = 8 * 1024;

using Deadline = std::chrono::steady_clock::time_point;

struct ReadLimits {
  size_t max_size = kMaxMessageSize;
  std::optional<Deadline> idle_deadline;          // by when the message must begin; none: no limit
  std::chrono::milliseconds message_time{10000};  // for the rest once it has begun
};

struct Message {
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t opcode = 0;
  std::string body;  // what follows the 16-byte header
};

// Reads one whole message; false at the end of the stream, on a bad or too large
// frame, and when a limit's time has passed.
bool ReadMessage(int fd, Message* m, const ReadLimits& limits = {});
bool WriteAll(int fd, const std::string& bytes);

struct Request {
  Doc cmd;                    // the command, with document sequences merged in as arrays
  std::string db;             // from $db, or from the legacy namespace
  bool more_to_come = false;  // the client wants no reply
};

std::expected<Request, CmdError> ParseOpMsg(const Message& m);
std::expected<Request, CmdError> ParseOpQuery(const Message& m);

std::string OpMsgReply(int32_t request_id, int32_t response_to, const Doc& body);
std::string OpReply(int32_t request_id, int32_t response_to, const Doc& body);

}  // namespace zerra::testing::mongo
