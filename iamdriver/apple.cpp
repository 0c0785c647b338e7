// The Apple sign-in callback. The browser posts Apple's answer here together with
// the sign-in state the client application wrote; the IAM server names where the
// browser goes next.
#include "iamdriver/apple.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

namespace {

using Stub = ::iam::Iam::Stub;
using Platform = ::iam::Authentication::AppleRedirectUrlReq::Platform;

// Returns -1 for a character that is no hex digit, so callers test the sign before they shift the
// value into a byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII letters alone are folded, whatever the locale, so bytes of 0x80 and above compare exactly.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must match first: std::equal is given no end for b and would read past it if b were
  // shorter.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Adds the pairs of "a=1&b=2" to `form`, keeping a name's first value.
bool addQuery(std::string_view text, std::map<std::string, std::string>& form) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2", are skipped instead of adding an empty name.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    // A name without "=" gets an empty value; a second "=" stays in the value, so "a=b=c" gives a
    // the value "b=c".
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A bad escape fails the whole text, but pairs read before it stay in the form, so the caller
    // must drop the form on failure.
    if (!name || !value) return false;
    form.emplace(std::move(*name), std::move(*value));
  }
  return true;
}

bool isFormBody(const commonapi::HttpRequest& r) {
  std::string type = r.HeaderValue("Content-Type");
  // Parameters are cut off before the comparison, so "application/x-www-form-urlencoded;
  // charset=utf-8" still counts as a form.
  type = std::string(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  return equalFold(type, "application/x-www-form-urlencoded");
}

// The "+" and "/" of the standard alphabet give -1, and so does "=", which is how padding in a
// wrong place gets refused.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Padded base64 of the URL-safe alphabet; unpadded text is refused.
std::optional<std::string> decodeBase64URL(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    uint32_t bits = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      // Padding may fill just the last two places of the final group, so "A===" fails at its
      // second character.
      if (c == '=' && last && j >= 2) {
        ++pad;
        continue;
      }
      int v = base64Value(c);
      if (v < 0 || pad > 0) return std::nullopt;  // a letter after padding is no base64
      // Four 6-bit values fill 24 bits from the top, at shifts 18, 12, 6 and 0. For "eyI=" the
      // values 30, 50 and 8 give 0x7B2200; with one pad the first two bytes are written, 0x7B and
      // 0x22, which is the text {" of a JSON object.
      bits |= static_cast<uint32_t>(v) << (18 - 6 * j);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// Reads the state's JSON: the four keys in any letter case, null leaving a field
// empty, other keys ignored, a value of another type a failure.
bool readState(std::string_view text, structs::AppleAuthState& out) {
  // The nesting depth is checked on the raw text, before the parser has to work through it.
  if (!json::WithinDepth(text)) return false;
  auto doc = json::ParseOrdered(text);
  if (!doc || !doc->is_object()) return false;
  for (const auto& [key, value] : doc->items()) {
    // A null is skipped before the type checks, so it neither fails nor clears a value set by an
    // earlier key that differs in letter case.
    if (value.is_null()) continue;
    std::string* field = equalFold(key, "n")   ? &out.Nonce
                         : equalFold(key, "s") ? &out.ServiceName
                         : equalFold(key, "p") ? &out.Platform
                                               : nullptr;
    if (field) {
      if (!value.is_string()) return false;
      *field = value.get<std::string>();
    } else if (equalFold(key, "port")) {
      // Negative numbers, fractions and quoted numbers fail here. The range is tested before the
      // cast, since 65536 would otherwise wrap to port 0.
      if (!value.is_number_unsigned() || value.get<uint64_t>() > 65535) return false;
      out.Port = static_cast<uint16_t>(value.get<uint64_t>());
    }
  }
  return true;
}

bool hasScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

// A target that no URL parser would read is sent as it is.
bool unreadable(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = url[i];
    if (c < 0x20 || c == 0x7f) return true;
    // What follows "#" is left out of the check, so a stray "%" in the fragment does not make the
    // target unreadable.
    if (c == '#') break;
    if (c == '%' && (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0))
      return true;
  }
  // Without a scheme, a colon in the first segment is no path.
  std::string_view first = url.substr(0, url.find_first_of("/?#"));
  // "1a:b/c" is unreadable, as its first segment holds a colon but starts with a digit; "x/1a:b"
  // is fine because the colon comes after a slash.
  return !hasScheme(url) && first.find(':') != std::string_view::npos;
}

// The path with ".", ".." and repeated slashes resolved; rooted paths only.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so the result cannot climb above "/". "/a/b/../c//d"
      // becomes "/a/c/d".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// A target without scheme and host, made absolute against the request's path.
std::string absoluteTarget(std::string_view requestPath, std::string_view target) {
  std::string url;
  if (target.empty() || target[0] != '/') {
    std::string_view dir = requestPath.empty() ? "/" : requestPath;
    // A relative target replaces what follows the last slash of the request path: with
    // "/auth/apple", "done?x=1" becomes "/auth/done?x=1", and an empty target becomes "/auth/".
    url.assign(dir.substr(0, dir.rfind('/') + 1));
  }
  url.append(target);
  std::string query;
  // The query is set aside before cleaning, because dots and double slashes inside it are data and
  // must survive unchanged.
  if (size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  std::string out = url.empty() || url[0] != '/' ? url : cleanPath(url);
  // cleanPath drops a closing slash, so it is put back here, except for the root, which already
  // ends in one.
  if (trailing && out.back() != '/') out.push_back('/');
  return out + query;
}

// Writes bytes of 0x80 and above as %XX, so UTF-8 "é" becomes "%C3%A9". An existing "%" is copied,
// which keeps escapes already in the URL from being escaped twice.
std::string escapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: as a signed char, a byte of 0x80 or more would be negative and pass
  // the ASCII test.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Both digits must lie inside the text, so "%4" at the end is refused. For "%2B", hi is 2
      // and lo is 11, which gives 0x2B, a plus sign.
      int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> parseForm(const commonapi::HttpRequest& r) {
  std::map<std::string, std::string> form;
  // Any other method or content type leaves the body unread, and the form then comes from the
  // query alone.
  if (r.Method == "POST" && isFormBody(r)) {
    if (r.Body.size() > kMaxFormBody) return Fail(Err::New("form body too large"));
    if (!addQuery(r.Body, form)) return Fail(Err::New("malformed form body"));
  }
  // The query is added after the body, and addQuery keeps the first value, so a body field wins
  // over a query field of the same name.
  if (!addQuery(r.RawQuery, form)) return Fail(Err::New("malformed query"));
  return form;
}

Result<structs::AppleAuthState> decodeAppleAuthState(std::string_view formValue) {
  // parseForm has already unescaped the value once; this second pass serves a state that was
  // escaped twice, where "%253D" arrives as "%3D" and becomes "=". A state escaped once passes
  // unchanged, since the URL-safe alphabet and its padding contain neither "%" nor "+".
  auto unescaped = queryUnescape(formValue);
  if (!unescaped) return Fail(Err::New("invalid state query encoding"));
  auto bytes = decodeBase64URL(*unescaped);
  if (!bytes) return Fail(Err::New("invalid state encoding"));
  structs::AppleAuthState state;
  if (!readState(*bytes, state)) return Fail(Err::New("invalid state format"));
  return state;
}

// The match is exact, letter case included. A platform that equals none of the constants becomes
// UNKNOWN instead of an error, and the request still goes to the server.
Platform applePlatformToProto(const structs::AppleRedirectPlatformType& platform) {
  if (platform == structs::AppleRedirectPlatformAndroid)
    return ::iam::Authentication::AppleRedirectUrlReq::ANDROID;
  if (platform == structs::AppleRedirectPlatformWindows)
    return ::iam::Authentication::AppleRedirectUrlReq::WINDOWS;
  if (platform == structs::AppleRedirectPlatformMacDmg)
    return ::iam::Authentication::AppleRedirectUrlReq::MAC_OS_DMG;
  if (platform == structs::AppleRedirectPlatformLinux)
    return ::iam::Authentication::AppleRedirectUrlReq::LINUX;
  return ::iam::Authentication::AppleRedirectUrlReq::UNKNOWN;
}

void writeTextError(commonapi::HttpResponse& w, int status, std::string_view text) {
  w.Status = status;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Some texts carry the request's own error value; with nosniff the browser keeps to text/plain
  // and does not guess at HTML.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Body.assign(text).push_back('\n');
}

void writeRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r, std::string_view target) {
  std::string url(target);
  // "//host/a" names a host and is sent as given. "///a" names none, since a slash stands where
  // the host would start, so it is treated as a path and cleaned to "/a".
  const bool hasHost = url.size() > 2 && url.starts_with("//") && url.find_first_of("/?#", 2) != 2;
  if (!hasScheme(url) && !hasHost && !unreadable(url)) url = absoluteTarget(r.Path, url);
  w.Status = 302;
  w.SetHeader("Location", escapeNonASCII(url));
  w.Body.clear();
}

void Instance::AppleRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r) {
  if (r.Method != "POST") return writeTextError(w, 405, "method not allowed");
  auto form = parseForm(r);
  if (!form) return writeTextError(w, 400, "failed to parse form");
  auto value = [&](const char* name) {
    auto it = form->find(name);
    return it == form->end() ? std::string() : it->second;
  };
  // Apple's error is looked at before the state, so a refused sign-in reports that error even when
  // the state is missing or broken.
  if (std::string error = value("error"); !error.empty())
    return writeTextError(w, 400, "apple authorization failed: " + error);
  auto state = decodeAppleAuthState(value("state"));
  if (!state) return writeTextError(w, 400, state.error().Message());

  ::iam::Authentication::AppleRedirectUrlReq req;
  req.set_service_name(state->ServiceName);
  req.set_platform(applePlatformToProto(state->Platform));
  // A missing id_token or code is sent as an empty string; it is not rejected here.
  req.set_id_token(value("id_token"));
  req.set_code(value("code"));
  req.set_nonce(state->Nonce);
  req.set_callback_port(state->Port);
  auto reply = invoke(&Stub::AppleRedirectUrl, req);
  // A failed call is answered with 400 as well, with the call's own message as the text.
  if (!reply) return writeTextError(w, 400, reply.error().Message());
  writeRedirect(w, r, reply->redirect_url());
}

}  // namespace zerra::iamdriver
