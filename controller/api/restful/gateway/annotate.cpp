/*
 * Builds what a REST call carries into its operation from the request's headers: a timeout and a
 * list of metadata pairs. annotateContext drives the rest: it reads the timeout first, then the
 * credentials, then the remaining headers, and adds the pairs of metadataAnnotator last. The first
 * value that cannot be decoded ends the work with an InvalidArgument error, and no partial
 * annotation is returned. The functions share no mutable state.
 */
#include "controller/api/restful/gateway/annotate.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <limits>

#include "base/printf.h"
#include "base/text.h"
#include "common/grpc_error.h"

namespace zerra::gateway {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenHeader = "X-Auth-Token";

Err InvalidArgument(std::string message) {
  return common::StatusErr(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

// Case decides the unit: 'M' is a minute and 'm' a millisecond, while 's' is unknown.
std::optional<Duration> TimeoutUnit(char unit) {
  switch (unit) {
    case 'H':
      return 1h;
    case 'M':
      return 1min;
    case 'S':
      return 1s;
    case 'm':
      return 1ms;
    case 'u':
      return 1us;
    case 'n':
      return 1ns;
  }
  return std::nullopt;
}

// The 6-bit value of a base64 character, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Err IllegalAt(size_t at) {
  return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(at));
}

}  // namespace

std::optional<Duration> timeoutDecode(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const auto unit = TimeoutUnit(text.back());
  if (!unit) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t per = unit->count();
  int64_t n = 0;
  bool beyond = false;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the clock's range it stays there; the digits are still checked.
    if (beyond || n > (kMax - (c - '0')) / 10) {
      beyond = true;
      continue;
    }
    n = n * 10 + (c - '0');
  }
  // The product is checked by division before it is formed: for "99999999H" the limit is 2562047
  // hours, so the result is the maximum.
  if (beyond || n > kMax / per) return Duration::max();
  return Duration(n * per);
}

Result<std::string> decodeBinHeader(std::string_view value) {
  // A length that is a multiple of four is read as padded, any other as unpadded.
  size_t data = value.size();
  // At most two "=" come off the end, so "a===" keeps one, which the loop refuses at byte 1.
  if (value.size() % 4 == 0) {
    while (data > 0 && value.size() - data < 2 && value[data - 1] == '=') data--;
  } else if (value.size() % 4 == 1) {
    // One character left over holds six bits, too few for a byte.
    return Fail(IllegalAt(value.size() - 1));
  }
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < data; i++) {
    const int v = Sextet(value[i]);
    if (v < 0) return Fail(IllegalAt(i));
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    // A byte leaves as soon as eight bits are held; "aGk" yields "h" and "i" and ends with two
    // spare bits, which are dropped unchecked.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Result<Annotation> annotateContext(const Request& req, std::string_view fullMethod,
                                   std::string_view pattern) {
  // fullMethod is copied, but pattern stays a view, so its text must outlive the annotation.
  Annotation a{std::string(fullMethod), pattern, std::nullopt, {}};
  if (auto tm = req.Header("Grpc-Timeout"); tm && !tm->empty()) {
    auto timeout = timeoutDecode(*tm);
    if (!timeout) return Fail(InvalidArgument("invalid grpc-timeout: " + std::string(*tm)));
    // A zero timeout means no deadline, not one that has already passed.
    if (*timeout != Duration::zero()) a.timeout = *timeout;
  }

  Metadata& md = a.metadata;
  // Names form the outer loop, so token values come first even when the request sends
  // "Authorization" earlier.
  for (std::string_view header : {kTokenHeader, std::string_view("Authorization")})
    for (const auto& [name, value] : req.headers)
      if (EqualFold(name, header)) md.emplace_back("authorization", value);
  for (const auto& [name, value] : req.headers) {
    // These values are already in under "authorization". "Authorization" itself is not skipped, so
    // the matcher decides whether it is passed on a second time.
    if (EqualFold(name, kTokenHeader)) continue;
    auto key = incomingHeaderMatcher(name);
    if (!key) continue;
    // The suffix is tested on the matcher's key, while the error below names the header as the
    // request sent it.
    if (!key->ends_with("-bin")) {
      md.emplace_back(std::move(*key), value);
      continue;
    }
    auto decoded = decodeBinHeader(value);
    if (!decoded)
      return Fail(InvalidArgument(
          Sprintf("invalid binary header %s: %s", CanonicalHeaderKey(name), decoded.error().Message())));
    md.emplace_back(std::move(*key), std::move(*decoded));
  }
  for (auto& pair : metadataAnnotator(req)) md.push_back(std::move(pair));
  return a;
}

}  // namespace zerra::gateway
