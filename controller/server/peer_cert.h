// The client certificate of a call: the peer as the gRPC authentication context
// shows it, and the serial number and common name that node authentication and
// caller resolution read from it.
//
//   auto serial = server::GetClientSerialNumber(server::PeerOf(ctx));
//   if (!serial) return serial.error();   // "shared.auth.unauthenticated"
#pragma once

#include <optional>
#include <string>

#include "base/err.h"

namespace grpc {
class AuthContext;
}

namespace zerra::server {

// What a call's authentication context holds; none when the call has no context.
struct CallPeer {
  std::string TransportType;  // "ssl" for TLS
  std::string LeafPEM;        // the presented leaf certificate, "" when none
  std::string ChainPEM;       // the presented chain; may or may not repeat the leaf
};

std::optional<CallPeer> PeerOf(const grpc::AuthContext* ctx);

// "shared.auth.unauthenticated" with the reason, and the node id as meta "node_id" when given.
Err Unauthenticated(std::string reason, const std::string& nodeID = {});

// The serial of the single client certificate as signed decimal text, no leading zeros.
Result<std::string> GetClientSerialNumber(const std::optional<CallPeer>& peer);
// The subject common name of the leaf; "" when it has none.
Result<std::string> GetClientCertSubjectCN(const std::optional<CallPeer>& peer);

}  // namespace zerra::server
