// A plain description of an HTTP exchange for plug-in web interfaces, so no HTTP
// library's types cross the plug-in boundary: the server turns its request into an
// HttpRequest, calls the plug-in's handler and writes the HttpResponse back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerra::commonapi {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string Method{};    // "GET", "POST", ...
  std::string Path{};      // as received, without the query
  std::string RawQuery{};  // the text after "?", still encoded
  std::vector<Header> Headers{};
  std::string Body{};
  std::string RemoteAddr{};  // "host:port" of the client

  // The first value of a header; the name in any letter case. Empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

struct HttpResponse {
  int Status = 200;
  std::vector<Header> Headers{};
  std::string Body{};

  // Replaces every value of the header (name in any letter case).
  void SetHeader(std::string_view name, std::string_view value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace zerra::commonapi
