// Helpers of the tests that reach nodes and plug-ins.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "base/err.h"
#include "controller/server/server.h"
#include "modules/errors/errors.h"

namespace zerra::server::test {

// An error record's code, metadata and reason, comparable in one expectation.
struct ErrorParts {
  std::string code;
  std::map<std::string, std::string> meta;
  std::string reason;
  friend bool operator==(const ErrorParts&, const ErrorParts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ErrorParts& p) {
    os << p.code << " {";
    for (const auto& [k, v] : p.meta) os << k << "=" << v << ",";
    return os << "} " << p.reason;
  }
};

inline ErrorParts PartsOf(const Err& e) {
  auto r = e.As<errors::Error>();
  if (!r) return {.code = "(no record)", .meta = {}, .reason = e.Message()};
  return {r->Code, r->Meta, r->Reason};
}

// No error, as an ErrorParts; Outcome compares a result the same way.
inline const ErrorParts kOK{};
inline ErrorParts Outcome(const Err& e) {
  return e ? PartsOf(e) : kOK;
}
template <class T>
ErrorParts Outcome(const Result<T>& r) {
  return r ? kOK : PartsOf(r.error());
}

inline structs::Node MakeNode(std::string id, std::map<std::string, structs::NodeService> services = {}) {
  structs::Node n;
  n.ID = std::move(id);
  n.Name = "name-" + n.ID;
  n.Type = "server";
  n.Services = std::move(services);
  return n;
}

inline structs::NodeService WithConfig(std::string config) {
  return {.Config = std::move(config)};
}

// Until every task handed to the server's pool has run. The queue is read first: a
// task leaves it and counts as busy in one step.
inline void WaitPoolIdle(ZERRAServer& srv) {
  for (;;) {
    const size_t queued = srv.taskPool().Queued();
    if (queued == 0 && srv.taskPool().Busy() == 0) return;
    std::this_thread::yield();
  }
}

}  // namespace zerra::server::test
