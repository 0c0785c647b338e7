// The pieces of the Apple sign-in callback: reading the form of the request and
// the sign-in state that came back through Apple, and the redirection answer.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/err.h"
#include "iamdriver/structs/login.h"
#include "proto/iam.pb.h"
#include "service-api/common/http.h"

namespace zerra::iamdriver {

// A form body larger than this is refused.
inline constexpr size_t kMaxFormBody = 10 << 20;

// Undoes URL query escaping: "%XX" becomes the byte, "+" a blank. Nothing for a
// malformed escape.
std::optional<std::string> queryUnescape(std::string_view text);

// The first value of each name of the request's form: the URL-encoded body of a
// POST, then the query string, so a body value wins. Fails on a malformed escape
// or a body over kMaxFormBody; a body of another type adds nothing.
Result<std::map<std::string, std::string>> parseForm(const commonapi::HttpRequest& r);

// The state as the browser brought it back: escaped once more, padded URL-safe
// base64 of a JSON object. The error text is the answer to send.
Result<structs::AppleAuthState> decodeAppleAuthState(std::string_view formValue);

// Exact texts; anything else is UNKNOWN.
::iam::Authentication::AppleRedirectUrlReq::Platform applePlatformToProto(
    const structs::AppleRedirectPlatformType& platform);

// A plain-text answer: the text and a line end.
void writeTextError(commonapi::HttpResponse& w, int status, std::string_view text);
// 302 to `target`: bytes outside ASCII escaped, a target without scheme and host
// made absolute against the request's path. No body.
void writeRedirect(commonapi::HttpResponse& w, const commonapi::HttpRequest& r, std::string_view target);

}  // namespace zerra::iamdriver
