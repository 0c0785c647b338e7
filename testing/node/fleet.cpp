/*
 * Reads node identities from a bundle file and runs one Node for each, all sharing one timer and
 * one set of counters. ReadBundle decodes the entries, the Fleet constructor turns them into
 * nodes, and Start connects them at once or through timed callbacks. Those callbacks share the
 * gate with the fleet: Disconnect changes its start number and the destructor closes it, which
 * makes queued connects do nothing. Bounce leaves the gate alone, as it only touches the nodes it
 * picked.
 */
#include "testing/node/fleet.h"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "base/file.h"
#include "base/text.h"

namespace zerra::testing::node {
namespace {

constexpr size_t kMaxBundleLine = 1 << 20;

// The results are views into `line`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave `start` at the end of the line, which must not count as a field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  // Four characters for every started group of 3 bytes: 4 bytes give 8. EVP_EncodeBlock also
  // writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  // Base64 has at most two padding characters, so "====" fails here.
  if (pad > 2) return false;
  // Checked by hand because EVP_DecodeBlock tolerates blanks at the ends of its input.
  for (char c : in.substr(0, in.size() - pad))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  // Room for the padding too: "bm9kZQ==" has 8 characters and decodes to 6 bytes, of which the
  // last 2 are cut, leaving "node".
  out.assign(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

std::string BundleLine(const BundleEntry& e) {
  // Base64 contains no blanks or line ends, so a PEM of many lines fits on one, and Fields can
  // split the three parts again.
  return Base64Encode(e.id) + " " + Base64Encode(e.cert_pem) + " " + Base64Encode(e.key_pem);
}

// Stops at the first bad line and returns no partial list. The line number in an error counts
// comments and blank lines as well.
Result<std::vector<BundleEntry>> ReadBundle(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(Err::New(fmt::format("cannot read the bundle {}", path)));
  std::vector<BundleEntry> out;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    auto where = [&] { return fmt::format("bundle {} line {}", path, number); };
    if (line.size() > kMaxBundleLine)
      return std::unexpected(
          Err::New(where() + ": longer than " + std::to_string(kMaxBundleLine) + " bytes"));
    std::string_view text = TrimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    auto fields = Fields(text);
    if (fields.size() != 3)
      return std::unexpected(Err::New(where() +
                                      ": want three base64 fields (node id, certificate PEM, key PEM), got " +
                                      std::to_string(fields.size())));
    BundleEntry e;
    if (!Base64Decode(fields[0], e.id) || !Base64Decode(fields[1], e.cert_pem) ||
        !Base64Decode(fields[2], e.key_pem))
      return std::unexpected(Err::New(where() + ": a field is not valid base64"));
    if (e.id.empty()) return std::unexpected(Err::New(where() + ": empty node id"));
    out.push_back(std::move(e));
  }
  // getline ends the loop both at the end of the file and on a read error; only bad() tells them
  // apart.
  if (in.bad()) return std::unexpected(Err::New(fmt::format("cannot read the bundle {}", path)));
  return out;
}

uint64_t RaiseOpenFileLimit(uint64_t wanted, std::string& warning) {
  const uint64_t limit = zerra::RaiseOpenFileLimit();
  // `warning` is written only in this case, so the caller should pass it in empty. A limit of 0
  // gives no warning.
  if (limit != 0 && limit != RLIM_INFINITY && limit < wanted)
    warning = fmt::format(
        "the open-file limit is {} but {} are wanted (one connection per node); "
        "raise the hard limit (ulimit -Hn) to run this many nodes",
        limit, wanted);
  return limit;
}

Fleet::Fleet(FleetOptions options, std::vector<BundleEntry> nodes, Timer& timer)
    : opts_(std::move(options)), timer_(timer) {
  nodes_.reserve(nodes.size());
  for (auto& e : nodes) {
    // The id is copied, not moved, because it may be needed below as the node name.
    NodeOptions o{.id = e.id,
                  .target = opts_.target,
                  .tls = {.server_ca_pem = opts_.server_ca_pem,
                          .server_name = opts_.server_name,
                          .cert_pem = std::move(e.cert_pem),
                          .key_pem = std::move(e.key_pem)},
                  .registration = opts_.registration,
                  .replies = opts_.replies,
                  .record = opts_.record,
                  .clock = &timer.clock(),
                  .timer = &timer,
                  .counters = &counters_,
                  .retry = opts_.retry,
                  .reconnect = opts_.reconnect};
    if (o.registration.node_name().empty()) o.registration.set_node_name(e.id);
    nodes_.push_back(std::make_unique<Node>(std::move(o)));
  }
}

Fleet::~Fleet() {
  {
    // A queued callback holds this lock while it connects. Once the gate is closed here, none of
    // them can touch its raw node pointer again, and the nodes can be destroyed.
    std::lock_guard lk(gate_->mu);
    gate_->open = false;
  }
  nodes_.clear();  // before the counters their callbacks update
}

void Fleet::Start() {
  if (opts_.connect_rate <= 0) {
    for (auto& n : nodes_) n->Connect();
    return;
  }
  auto gap = std::chrono::duration<double>(1.0 / opts_.connect_rate);
  uint64_t start = 0;
  {
    std::lock_guard lk(gate_->mu);
    start = gate_->start;
  }
  // Node i connects i / connect_rate seconds after the start: at rate 2, after 0, 0.5 and 1 s.
  // Even the first goes through the timer.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // A start still queued when the fleet goes, or after a Disconnect, finds the gate closed.
    timer_.After(std::chrono::duration_cast<Duration>(gap * double(i)),
                 [gate = gate_, node = nodes_[i].get(), start] {
                   std::lock_guard lk(gate->mu);
                   if (gate->open && gate->start == start) node->Connect();
                 });
  }
}

bool Fleet::Disconnect(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lk(gate_->mu);
    // Must come before the nodes are disconnected, or a queued start could reopen a stream that
    // was just closed.
    ++gate_->start;
  }
  for (auto& n : nodes_) n->Disconnect();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // All nodes were told to close first, so their streams end side by side and one deadline serves
  // them all. Once it has passed, the remaining nodes are still asked, with a wait of 0.
  for (auto& n : nodes_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!n->WaitIdle(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

bool Fleet::Reconnect(std::chrono::milliseconds timeout) {
  // On a timeout nothing is started again, and the nodes stay disconnected.
  if (!Disconnect(timeout)) return false;
  Start();
  return true;
}

bool Fleet::Bounce(size_t count, std::chrono::milliseconds timeout) {
  std::vector<Node*> picked;
  for (auto& n : nodes_) picked.push_back(n.get());
  std::shuffle(picked.begin(), picked.end(), rng_);
  // A `count` above the fleet's size means every node.
  picked.resize(std::min(count, picked.size()));
  for (Node* n : picked) n->Disconnect();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = true;
  for (Node* n : picked) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // WaitIdle stands first so that it runs for each picked node even after one has failed. All of
    // them connect again whatever the result.
    ended = n->WaitIdle(std::max(left, std::chrono::milliseconds(0))) && ended;
  }
  for (Node* n : picked) n->Connect();
  return ended;
}

void Fleet::Pause() {
  for (auto& n : nodes_) n->Pause();
}

void Fleet::Resume() {
  for (auto& n : nodes_) n->Resume();
}

bool Fleet::WaitSettled(std::chrono::milliseconds timeout, std::stop_token stop) {
  // An empty fleet is settled at once, as 0 >= 0.
  return counters_.WaitUntil([&] { return counters_.settled.load() >= nodes_.size(); }, timeout, stop);
}

}  // namespace zerra::testing::node
