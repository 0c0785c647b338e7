// One-time enrollment tokens: minting, matching, revoking, the status and token
// queries, unbinding a node, and the sweep that lowers expired credentials to Unbound.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "common/error_handler.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"
#include "modules/log/log.h"
#include "modules/uuid/uuid.h"

namespace zerra::server {

namespace {

using Digest = std::array<unsigned char, 32>;

// The largest time to live a caller may ask for: 100 years in seconds.
constexpr int64_t kMaxTokenTTLSeconds = 3153600000;

Err internal(std::string reason) {
  return common::NewError("shared.system.internal", errors::WithReason(std::move(reason)));
}

// Puts the id under the metadata key "id". Revoking reports "token_id" and the status query
// reports "node_id" plus "token_id", and the tests compare this metadata exactly.
Err nodeNotFound(const std::string& id) {
  return common::NewError("zerra.node.not_found", errors::WithMeta("id", id));
}

Digest sha256(std::string_view text) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Accepts both letter cases, so a stored hash in upper case still decodes: 'b' and 'B' both give
// 11. Any other character gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stored hash as 32 bytes; none when it is not exactly 64 hex digits.
std::optional<Digest> decodeHash(std::string_view hex) {
  // The length is checked first because the loop below reads up to hex[63].
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    // A -1 has to be caught before the shift, or it would spill into the other half of the byte.
    // For "ba" the halves are 11 and 10, which join to 0xba.
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

// Takes the digest already computed, so a look-up over several nodes hashes the text once. Expiry
// is strict: a token whose ExpiresAt equals now no longer matches.
bool digestMatches(const std::optional<structs::EnrollmentToken>& record, const Digest& offered, Time now) {
  if (!record || !record->ExpiresAt.After(now)) return false;
  auto stored = decodeHash(record->SecretHash);
  // A stored hash that does not decode is a mismatch, not an error. CRYPTO_memcmp takes the same
  // time wherever the bytes differ, so timing tells nothing about how much of the hash was right.
  return stored && CRYPTO_memcmp(stored->data(), offered.data(), offered.size()) == 0;
}

// Base64 in the URL alphabet without padding. For the 32 bytes of a token the buffer is 4 * 11 + 1
// = 45 characters, the last for the NUL that EVP_EncodeBlock writes. It returns 44, and dropping
// one '=' leaves 43.
std::string base64URL(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A node without a ServiceNode part counts as Unregistered, which is distinct from Offline.
commonapi::NodeState nodeStateOf(const structs::Node& node) {
  return node.ServiceNode ? node.ServiceNode->State : commonapi::NodeStateUnregistered;
}

}  // namespace

// The result has 64 lower-case hex digits, for example byte 0xba becomes "ba". The same form is
// stored as SecretHash and used to search the token index, so changing it would orphan the tokens
// already stored.
std::string hashToken(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Digest d = sha256(token);
  std::string out;
  out.reserve(2 * d.size());
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Repeats the expiry check of digestMatches up front, so that a missing or expired record costs no
// hash.
bool tokenMatches(const std::optional<structs::EnrollmentToken>& record, std::string_view token, Time now) {
  if (!record || !record->ExpiresAt.After(now)) return false;
  return digestMatches(record, sha256(token), now);
}

// Returns the clear text and the record apart: the record holds just the hash, so the text cannot
// be recovered from it later. A ttl of zero or less is refused here because the default is filled
// in by MintEnrollmentToken.
Result<NewToken> newEnrollmentToken(Duration ttl, const std::string& label, Time now) {
  if (ttl <= Duration::zero()) return Fail(internal("enrollment token ttl must be resolved before minting"));
  std::array<unsigned char, 32> raw{};
  // RAND_bytes returns 1 on success; with any other result no token is made. The text set in buf
  // is the reason given when OpenSSL has queued no error of its own.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char buf[256] = "random source failed";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
    // The error queue belongs to the thread, so leftovers would show up in a later, unrelated
    // OpenSSL call.
    ERR_clear_error();
    return Fail(internal(buf));
  }
  NewToken t;
  t.Text = base64URL(raw.data(), raw.size());
  // The raw bytes are as secret as the text made from them. OPENSSL_cleanse is used because a
  // plain memset before the end of scope may be optimized away.
  OPENSSL_cleanse(raw.data(), raw.size());
  t.Record = structs::EnrollmentToken{.TokenID = uuid::ToString(uuid::New()),
                                      .SecretHash = hashToken(t.Text),
                                      .ExpiresAt = now.Add(ttl),
                                      .Label = label,
                                      .CreatedAt = now};
  return t;
}

// The upper bound is tested before the conversion, so a value such as INT64_MAX never reaches the
// cast, where it could overflow. 3153600000 passes and 3153600001 is refused.
Result<Duration> TokenTTLFromSeconds(int64_t seconds) {
  if (seconds > kMaxTokenTTLSeconds)
    return Fail(common::NewError("shared.request.param_invalid", errors::WithMeta("field", "ttl_seconds"),
                                 errors::WithReason("ttl_seconds is out of range")));
  // Zero and negative values both become zero, which MintEnrollmentToken reads as a request for
  // the default.
  if (seconds <= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds));
}

// Works under the node's lock in a fixed order: read, copy, persist, publish, announce. An empty
// node id already fails at the lock, before any look-up.
Result<MintedToken> ZERRAServer::MintEnrollmentToken(const std::string& nodeID, Duration ttl,
                                                     const std::string& label) {
  auto guard = ScopedLock(nodeID);
  if (!guard) return Fail(guard.error());
  auto current = nodes.Get(nodeID);
  if (!current) return Fail(nodeNotFound(nodeID));
  if (ttl <= Duration::zero()) ttl = Conf->ServiceNode.Enrollment.DefaultTokenTTL;
  auto token = newEnrollmentToken(ttl, label, clock().Now());
  if (!token) return Fail(token.error());

  // Taken before the change, because the transition is reported by comparing it with the new
  // state. Replacing a live token by another leaves the state alone and sends no event.
  const capi::EnrollmentState old = NodeEnrollmentState(**current);
  // Readers may hold the current record without a lock, so the change goes into a copy.
  auto changed = std::make_shared<structs::Node>(**current);
  // A node has one token slot, so minting again makes the earlier text useless.
  changed->EnrollmentToken = token->Record;
  refreshEnrollmentState(*changed);
  // The store is written before memory. When the write fails the earlier token stays published and
  // keeps working.
  if (Err e = persistEnrollment(*changed)) return Fail(std::move(e));
  nodes.SetIfPresent(nodeID, changed);
  emitEnrollmentTransition(*changed, old);
  return MintedToken{.Token = std::move(token->Text),
                     .TokenID = token->Record.TokenID,
                     .ExpiresAt = token->Record.ExpiresAt};
}

std::shared_ptr<const structs::Node> ZERRAServer::findNodeByEnrollmentToken(const std::string& token) const {
  if (token.empty()) return nullptr;
  const Time now = clock().Now();
  const std::string hash = hashToken(token);
  // hashToken yields 64 hex digits, so this decode succeeds and the dereference below has a value.
  const auto offered = decodeHash(hash);
  // The index finds the node by the hash; the constant-time compare confirms it.
  for (const auto& node : nodes.FindByTokenHash(hash))
    if (digestMatches(node->EnrollmentToken, *offered, now)) return node;
  return nullptr;
}

// Clears the credentials under the node's lock, then ends the stream and marks the node offline
// after releasing it. A failed write returns before the last two steps, so the node stays
// connected with its certificate valid.
Result<std::shared_ptr<const structs::Node>> ZERRAServer::UnbindNode(const std::string& nodeID,
                                                                     const std::string& reason) {
  {
    auto guard = ScopedLock(nodeID);
    if (!guard) return Fail(guard.error());
    auto current = nodes.Get(nodeID);
    if (!current) return Fail(nodeNotFound(nodeID));
    const capi::EnrollmentState old = NodeEnrollmentState(**current);
    auto changed = std::make_shared<structs::Node>(**current);
    // With the serial gone, AuthenticateNodeBySerial refuses the certificate the agent still
    // holds.
    changed->CurrentCertSerial.clear();
    changed->CertNotAfter = Time{};
    changed->EnrollmentToken.reset();
    // Has to follow all three resets, since the state is worked out from these fields.
    refreshEnrollmentState(*changed);
    if (Err e = persistEnrollment(*changed)) return Fail(std::move(e));
    nodes.SetIfPresent(nodeID, changed);
    emitEnrollmentTransition(*changed, old);
  }
  // The stream and the node state take their own locks.
  kickServiceNode(nodeID);
  (void)UpdateHeartbeat(nodeID, Time{}, commonapi::NodeStateOffline);
  log::R().Infof("[UnbindNode] node %s unbound (reason=%q): certificate revoked, token cancelled", nodeID,
                 reason);
  // Read again so that the caller sees the offline state too. The lock is no longer held, so a
  // node deleted meanwhile is reported as not found although it was unbound.
  auto latest = nodes.Get(nodeID);
  if (!latest) return Fail(nodeNotFound(nodeID));
  return *latest;
}

// Walks all nodes and keeps the first match. Expired tokens are found as well, which lets them
// still be revoked and queried.
std::shared_ptr<const structs::Node> ZERRAServer::FindNodeByTokenID(const std::string& tokenID) const {
  if (tokenID.empty()) return nullptr;
  std::shared_ptr<const structs::Node> found;
  nodes.ForEach([&](const std::string&, const std::shared_ptr<const structs::Node>& node) {
    if (!found && node->EnrollmentToken && node->EnrollmentToken->TokenID == tokenID) found = node;
  });
  return found;
}

// Removes the token and leaves the certificate fields alone, so a node bound by a valid
// certificate stays Bound. A failed write returns the error with the token still in place.
Err ZERRAServer::RevokeEnrollmentToken(const std::string& tokenID) {
  auto notFound = [&] {
    return common::NewError("zerra.node.not_found", errors::WithMeta("token_id", tokenID));
  };
  auto holder = FindNodeByTokenID(tokenID);
  if (!holder) return notFound();
  auto guard = ScopedLock(holder->ID);
  if (!guard) return guard.error();
  auto current = nodes.Get(holder->ID);
  if (!current) return notFound();
  const capi::EnrollmentState old = NodeEnrollmentState(**current);
  auto changed = std::make_shared<structs::Node>(**current);
  changed->EnrollmentToken.reset();
  refreshEnrollmentState(*changed);
  if (Err e = persistEnrollment(*changed)) return e;
  nodes.SetIfPresent(holder->ID, changed);
  emitEnrollmentTransition(*changed, old);
  return {};
}

Result<EnrollmentStatus> ZERRAServer::GetEnrollmentStatus(const std::string& nodeID,
                                                          const std::string& tokenID) const {
  std::shared_ptr<const structs::Node> node;
  // A node id takes precedence: the token id is then ignored, and an unknown node does not fall
  // back to it.
  if (!nodeID.empty()) {
    if (auto n = nodes.Get(nodeID)) node = *n;
  } else {
    node = FindNodeByTokenID(tokenID);
  }
  if (!node)
    return Fail(common::NewError("zerra.node.not_found", errors::WithMeta("node_id", nodeID),
                                 errors::WithMeta("token_id", tokenID)));
  EnrollmentStatus st;
  st.NodeID = node->ID;
  if (node->EnrollmentToken) st.TokenID = node->EnrollmentToken->TokenID;
  // Computed for the present moment, so an expired token reads as Unbound even before the sweep
  // has stored that.
  st.EnrollmentState = NodeEnrollmentState(*node);
  st.NodeState = nodeStateOf(*node);
  if (node->ServiceNode && !node->ServiceNode->LastBeat.IsZero())
    st.LastEventAt = node->ServiceNode->LastBeat.Unix();
  return st;
}

std::vector<EnrollmentTokenInfo> ZERRAServer::ListEnrollmentTokens(const std::string& networkID,
                                                                   const std::string& nodeID) const {
  const Time now = clock().Now();
  std::vector<EnrollmentTokenInfo> out;
  nodes.ForEach([&](const std::string&, const std::shared_ptr<const structs::Node>& node) {
    // An empty filter matches everything, and two filters must both hold. Networks are compared by
    // exact id, so nodes of a sub-network are not listed under its parent.
    if (!nodeID.empty() && node->ID != nodeID) return;
    if (!networkID.empty() && node->NetworkID != networkID) return;
    const auto& token = node->EnrollmentToken;
    if (!token || !token->ExpiresAt.After(now)) return;
    out.push_back({.TokenID = token->TokenID, .NodeID = node->ID, .ExpiresAt = token->ExpiresAt.Unix()});
  });
  return out;
}

void ZERRAServer::startEnrollmentExpiryChecker() {
  // A configuration built in code without a period runs no sweep.
  const Duration period = Conf->ServiceNode.Enrollment.SweepInterval;
  if (period <= Duration::zero()) return;
  log::R().Info("Enrollment Expiry Checker Started");
  StartTicker(period, [this] { sweepEnrollmentExpiry(); });
}

// Collects candidates without node locks, then gives each one its own pool task, which locks the
// node and decides again.
void ZERRAServer::sweepEnrollmentExpiry() {
  // Looks for records whose stored state lags behind the computed one, and just for the step to
  // Unbound. A node whose certificate ran out beside a live token computes to TokenIssued and is
  // left alone.
  auto dueForUnbound = [](const structs::Node& node, Time now) {
    return node.EnrollmentState != commonapi::EnrollmentStateUnbound &&
           deriveEnrollmentState(node, now) == commonapi::EnrollmentStateUnbound;
  };
  const Time now = clock().Now();
  std::vector<std::string> candidates;
  nodes.ForEach([&](const std::string& id, const std::shared_ptr<const structs::Node>& node) {
    if (dueForUnbound(*node, now)) candidates.push_back(id);
  });
  for (auto& id : candidates) {
    taskPool().Submit([this, id = std::move(id), dueForUnbound] {
      auto guard = ScopedLock(id);
      if (!guard) return;
      auto current = nodes.Get(id);
      // Between the scan and this task a mint may have renewed the credentials, or the node may be
      // gone, so both the record and the clock are read afresh.
      if (!current || !dueForUnbound(**current, clock().Now())) return;
      // The stored state, unlike in the other methods: the computed one is Unbound by now and
      // would show no transition.
      const capi::EnrollmentState old = (*current)->EnrollmentState;
      auto changed = std::make_shared<structs::Node>(**current);
      refreshEnrollmentState(*changed);
      // A failed write leaves memory as the store has it, so the next pass retries.
      if (Err e = persistEnrollment(*changed)) {
        log::R().Errorf("[sweepEnrollmentExpiry] persist node %s failed: %v", id, e);
        return;
      }
      nodes.SetIfPresent(id, changed);
      emitEnrollmentTransition(*changed, old);
      log::R().Infof("[sweepEnrollmentExpiry] node %s credentials expired: enrollment -> Unbound", id);
    });
  }
}

}  // namespace zerra::server
