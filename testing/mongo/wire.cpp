/*
 * Turns the bytes of a socket into checked command requests and builds the reply bytes to send
 * back. ReadMessage splits off one frame, whose body then goes to ParseOpMsg or ParseOpQuery;
 * neither looks at the opcode, so the caller has to pick by it. Both pass embedded documents
 * through TakeDoc before looking inside them, and give a Request or a CmdError. OpMsgReply and
 * OpReply lay out a payload, Frame puts the header before it, and WriteAll sends the result. No
 * state is kept between calls.
 */
#include "testing/mongo/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace zerra::testing::mongo {
namespace {

// Copies instead of casting the pointer, because `p` may be unaligned inside a message. The caller
// must have checked that 4 bytes are there.
int32_t ReadI32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(BSON_UINT32_FROM_LE(v));
}

void PutI32(std::string* out, int32_t v) {
  uint32_t le = BSON_UINT32_TO_LE(static_cast<uint32_t>(v));
  out->append(reinterpret_cast<const char*>(&le), 4);
}

void PutI64(std::string* out, int64_t v) {
  uint64_t le = BSON_UINT64_TO_LE(static_cast<uint64_t>(v));
  out->append(reinterpret_cast<const char*>(&le), 8);
}

// Waits until `fd` has bytes (or its end) to read; false once the deadline has passed.
bool WaitReadable(int fd, std::optional<Deadline> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up: with 0.3 ms left, truncation would give 0 and report the deadline as passed
      // too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The cap keeps the value within poll's int. A longer wait takes several rounds: with 90 s
      // left, poll runs for 60 s, returns 0, and the loop computes the remaining 30 s.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // A hangup or socket error also counts as readable; the recv that follows reports it.
    if (r > 0) return true;
  }
}

bool ReadFull(int fd, char* buf, size_t n, std::optional<Deadline> deadline) {
  while (n > 0) {
    if (!WaitReadable(fd, deadline)) return false;
    ssize_t r = recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero is the peer's end of stream, a failure here even when part of the `n` bytes has already
    // arrived.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

CmdError Malformed(std::string what) {
  return {kFailedToParse, "malformed message: " + what};
}

// Documents nest at most this deep, as on the server; the recursive code behind stays bounded.
constexpr int kMaxDepth = 200;

// True says nothing about validity: bson_iter_next also returns false at a corrupt element, which
// just ends the loop. TakeDoc leaves that to bson_validate. The top level counts as depth 1, so
// recursion stops at 201.
bool DepthWithin(bson_iter_t* it, int depth) {
  if (depth > kMaxDepth) return false;
  while (bson_iter_next(it)) {
    bson_iter_t child;
    if ((BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) && bson_iter_recurse(it, &child) &&
        !DepthWithin(&child, depth + 1))
      return false;
  }
  return true;
}

// A BSON document at `p` (of at most `avail` bytes), checked before use.
std::expected<Doc, CmdError> TakeDoc(const char* p, size_t avail) {
  // The smallest BSON document is 5 bytes: the 4-byte length and the closing zero.
  if (avail < 5) return std::unexpected(Malformed("short document"));
  int32_t len = ReadI32(p);
  // The test against 5 comes first, so a negative length never reaches the cast, where it would
  // become a huge size.
  if (len < 5 || static_cast<size_t>(len) > avail) return std::unexpected(Malformed("bad document length"));
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(len)))
    return std::unexpected(Malformed("bad document"));
  // libbson's validation recurses without bound: the (bounded) depth check goes first.
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return std::unexpected(Malformed("invalid BSON"));
  if (!DepthWithin(&it, 1))
    return std::unexpected(
        CmdError{kOverflow, "BSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels"});
  size_t offset;
  if (!bson_validate(&b, BSON_VALIDATE_NONE, &offset)) return std::unexpected(Malformed("invalid BSON"));
  return Doc(&b);
}

std::string DbOf(const Doc& cmd) {
  bson_value_t v;
  return FindField(cmd, "$db", &v) ? StringOr(&v, "") : "";
}

// The length field counts the header too: a 10-byte payload is framed as 26. ReadMessage takes the
// same 16 off again.
std::string Frame(int32_t request_id, int32_t response_to, int32_t opcode, const std::string& payload) {
  std::string out;
  out.reserve(16 + payload.size());
  PutI32(&out, static_cast<int32_t>(16 + payload.size()));
  PutI32(&out, request_id);
  PutI32(&out, response_to);
  PutI32(&out, opcode);
  out += payload;
  return out;
}

}  // namespace

bool ReadMessage(int fd, Message* m, const ReadLimits& limits) {
  char head[16];
  if (!WaitReadable(fd, limits.idle_deadline)) return false;
  // The clock starts only after the first bytes are there, so idle time costs the message nothing.
  // One deadline covers header and body, and a sender cannot extend it by trickling bytes.
  const Deadline whole = std::chrono::steady_clock::now() + limits.message_time;
  if (!ReadFull(fd, head, sizeof head, whole)) return false;
  int32_t len = ReadI32(head);
  // A length below 16 would make `want` wrap around. Exactly 16 is accepted and gives an empty
  // body.
  if (len < 16 || static_cast<size_t>(len) > limits.max_size) return false;
  m->request_id = ReadI32(head + 4);
  m->response_to = ReadI32(head + 8);
  m->opcode = ReadI32(head + 12);
  // The buffer grows with the bytes that arrive, not with what the header claims.
  constexpr size_t kChunk = 64 * 1024;
  const size_t want = static_cast<size_t>(len) - 16;
  m->body.clear();
  while (m->body.size() < want) {
    const size_t have = m->body.size();
    // For example, 100000 wanted bytes are read as 65536 and then 34464. When a read fails, `m` is
    // left partly filled and must not be used.
    const size_t n = std::min(kChunk, want - have);
    m->body.resize(have + n);
    if (!ReadFull(fd, m->body.data() + have, n, whole)) return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error return; otherwise SIGPIPE would by
    // default end the process.
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Works in two passes, since the body section may come after the document sequences: first all
// sections are collected and checked, then the sequences are merged into the body.
std::expected<Request, CmdError> ParseOpMsg(const Message& m) {
  const std::string& b = m.body;
  if (b.size() < 5) return std::unexpected(Malformed("short OP_MSG"));
  uint32_t flags = static_cast<uint32_t>(ReadI32(b.data()));
  // Bits 0-15 must be understood: checksumPresent (0) and moreToCome (1) are.
  if (flags & 0xFFFCu) return std::unexpected(Malformed("unknown required flag bits"));
  // A checksum takes the last 4 bytes, which are not part of any section. With 5 bytes and bit 0
  // set, `end` is 1, the loop does not run, and the message is refused for its missing body.
  size_t end = b.size() - ((flags & 1u) ? 4 : 0);
  size_t pos = 4;
  std::optional<Doc> body;
  std::vector<std::pair<std::string, std::vector<Doc>>> seqs;
  while (pos < end) {
    char kind = b[pos++];
    if (kind == 0) {
      auto d = TakeDoc(b.data() + pos, end - pos);
      if (!d) return std::unexpected(d.error());
      if (body) return std::unexpected(Malformed("two body sections"));
      pos += d->size();
      body = *d;
    } else if (kind == 1) {
      if (end - pos < 4) return std::unexpected(Malformed("short section"));
      int32_t size = ReadI32(b.data() + pos);
      // The section size counts its own 4 bytes, and the identifier needs at least its closing
      // zero, hence the minimum of 5.
      if (size < 5 || static_cast<size_t>(size) > end - pos)
        return std::unexpected(Malformed("bad section size"));
      size_t sec_end = pos + static_cast<size_t>(size);
      size_t p = pos + 4;
      size_t nul = b.find('\0', p);
      // The search runs over the whole message, so a zero found beyond this section must be
      // refused as well.
      if (nul == std::string::npos || nul >= sec_end)
        return std::unexpected(Malformed("bad section identifier"));
      std::string id = b.substr(p, nul - p);
      p = nul + 1;
      std::vector<Doc> docs;
      while (p < sec_end) {
        // Limited to the rest of the section, so a document cannot reach into the next one.
        auto d = TakeDoc(b.data() + p, sec_end - p);
        if (!d) return std::unexpected(d.error());
        p += d->size();
        docs.push_back(*d);
      }
      seqs.emplace_back(std::move(id), std::move(docs));
      pos = sec_end;
    } else {
      return std::unexpected(Malformed("unknown section kind"));
    }
  }
  if (!body) return std::unexpected(Malformed("no body section"));
  Request req;
  req.more_to_come = (flags & 2u) != 0;
  for (size_t i = 0; i < seqs.size(); ++i) {
    bson_value_t unused;
    // A sequence becomes a field of the command, so its name must be new both to the body and to
    // the sequences before it.
    bool twice = FindField(*body, seqs[i].first, &unused);
    for (size_t j = 0; j < i && !twice; ++j) twice = seqs[j].first == seqs[i].first;
    if (twice)
      return std::unexpected(CmdError{kFailedToParse, "Duplicate field name in OP_MSG: '" + seqs[i].first +
                                                          "' is both in the body and a document sequence"});
  }
  if (seqs.empty()) {
    req.cmd = *body;
  } else {
    bson_t out;
    bson_t in;
    body->View(&in);
    bson_init(&out);
    bson_concat(&out, &in);
    for (const auto& [id, docs] : seqs) {
      bson_t arr;
      bson_append_array_begin(&out, id.c_str(), static_cast<int>(id.size()), &arr);
      for (size_t i = 0; i < docs.size(); ++i) {
        bson_t d;
        docs[i].View(&d);
        char buf[16];
        const char* key;
        // Array elements are keyed "0", "1" and so on. Use `key`, not `buf`: libbson may point it
        // at a constant string and leave the buffer alone.
        size_t klen = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
        bson_append_document(&arr, key, static_cast<int>(klen), &d);
      }
      // `arr` is built inside `out`, which takes no other append until the array is closed.
      bson_append_array_end(&out, &arr);
    }
    req.cmd = Doc::Take(&out);
  }
  req.db = DbOf(req.cmd);
  if (req.db.empty()) return std::unexpected(CmdError{40571, "OP_MSG requests require a $db argument"});
  return req;
}

std::expected<Request, CmdError> ParseOpQuery(const Message& m) {
  const std::string& b = m.body;
  if (b.size() < 4) return std::unexpected(Malformed("short OP_QUERY"));
  size_t nul = b.find('\0', 4);
  if (nul == std::string::npos) return std::unexpected(Malformed("bad namespace"));
  std::string ns = b.substr(4, nul - 4);
  // `pos` may now lie past the end, so it is checked before the subtraction below could wrap. For
  // 4 flag bytes and "a.$cmd" with its zero, 11 bytes in all, it is 19 and the message is refused.
  size_t pos = nul + 1 + 8;  // numberToSkip, numberToReturn
  if (pos > b.size()) return std::unexpected(Malformed("short OP_QUERY"));
  auto q = TakeDoc(b.data() + pos, b.size() - pos);
  if (!q) return std::unexpected(q.error());
  if (!ns.ends_with(".$cmd"))
    return std::unexpected(CmdError{5739101, "OP_QUERY is no longer supported except for commands"});
  Request req;
  // Cuts the 5 characters of ".$cmd": "admin.$cmd" gives "admin".
  req.db = ns.substr(0, ns.size() - 5);
  bson_value_t inner;
  // The command may be wrapped in `$query`; if that field is missing or not a document, the whole
  // query document is the command.
  if (FindField(*q, "$query", &inner) && inner.value_type == BSON_TYPE_DOCUMENT) {
    bson_t ib;
    bson_init_static(&ib, inner.value.v_doc.data, inner.value.v_doc.data_len);
    req.cmd = Doc(&ib);
  } else {
    req.cmd = *q;
  }
  return req;
}

std::string OpMsgReply(int32_t request_id, int32_t response_to, const Doc& body) {
  std::string payload;
  PutI32(&payload, 0);
  // Section kind 0, the single body document, as ParseOpMsg reads it.
  payload += '\0';
  payload.append(reinterpret_cast<const char*>(body.data()), body.size());
  return Frame(request_id, response_to, kOpMsg, payload);
}

std::string OpReply(int32_t request_id, int32_t response_to, const Doc& body) {
  std::string payload;
  PutI32(&payload, 8);  // AwaitCapable
  PutI64(&payload, 0);  // cursor id
  PutI32(&payload, 0);  // starting from
  PutI32(&payload, 1);  // number returned
  payload.append(reinterpret_cast<const char*>(body.data()), body.size());
  return Frame(request_id, response_to, kOpReply, payload);
}

}  // namespace zerra::testing::mongo
