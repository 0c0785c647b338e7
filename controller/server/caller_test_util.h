// A management call's context for tests of caller identity: its metadata alone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/proto/management/call_context.h"

namespace zerra::server::test {

class FakeCall final : public management::CallContext {
 public:
  // Key -> its values, in order.
  explicit FakeCall(std::map<std::string, std::vector<std::string>> md = {}) : md_(std::move(md)) {}
  // The token becomes the whole header value, with no scheme put before it; a test that needs one
  // must include it.
  static FakeCall WithToken(std::string token) { return FakeCall({{"authorization", {std::move(token)}}}); }

  std::string_view FullMethod() const override { return "/zerra_management.Management/GetInfo"; }
  // Keys match exactly, including case. A key with an empty list counts as absent, and of several
  // values only the first is returned, so {"k", {"a", "b"}} gives "a".
  std::optional<std::string> Metadata(std::string_view key) const override {
    auto it = md_.find(std::string(key));
    if (it == md_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  std::string Peer() const override { return "ipv4:127.0.0.1:1"; }
  bool IsCancelled() const override { return false; }

 private:
  std::map<std::string, std::vector<std::string>> md_;
};

}  // namespace zerra::server::test
