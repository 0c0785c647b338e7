// A management call as an operation sees it, apart from its messages: code that
// resolves callers (controller/server) includes this without the generated schema.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/timeval.h"

namespace zerra::management {

// What an operation sees of its call, whichever transport brought it: the gRPC
// server or the REST binding, which calls the implementation in process.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // "/zerra_management.Management/GetInfo".
  virtual std::string_view FullMethod() const = 0;
  // The first value of an incoming metadata key, given in lower case ("authorization").
  virtual std::optional<std::string> Metadata(std::string_view key) const = 0;
  // The caller's address as the transport names it ("ipv4:127.0.0.1:40112").
  virtual std::string Peer() const = 0;
  // True once the caller has gone away or the deadline has passed.
  virtual bool IsCancelled() const = 0;
  // When the caller stops waiting; none for a call without a deadline.
  virtual std::optional<Time> Deadline() const { return std::nullopt; }

  // Whether the call takes its answer already printed in the REST JSON form of the
  // response message (the bytes the REST printer would make of it). An operation
  // that can print its answer more cheaply than it builds the message then hands the
  // text to SetPrintedAnswer and answers an empty message; the gRPC server takes none.
  virtual bool TakesPrintedAnswer() const { return false; }
  virtual void SetPrintedAnswer(std::string /*json*/) {}
};

}  // namespace zerra::management
