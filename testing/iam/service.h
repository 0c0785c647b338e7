// The stand-in's gRPC service: one override per call of the list in calls.h,
// all going through one path that counts and records the request, applies a
// scripted answer or hold, and otherwise serves the call from the realm (or
// answers UNIMPLEMENTED). The client-information streams are reactors kept in a
// registry; nothing here ever waits on a callback thread.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "modules/errors/errors.h"
#include "testing/iam/calls.h"
#include "testing/iam/realm.h"

namespace zerra::testing::iam_standin {

// A scripted answer for the next `times` calls of one call (-1: until cleared).
// A reply (of the call's reply type; for ClientConnect, the first message) or an
// error record is answered instead of serving the call; `hold` makes the call
// wait until released, then answer as scripted, or as served when neither is set.
struct Script {
  std::shared_ptr<const google::protobuf::Message> reply{};
  std::shared_ptr<const errors::Error> error{};
  bool hold = false;
  int times = -1;
};

class InfoStream;
class HeldCall;

class IamService final : public ::iam::Iam::CallbackService {
 public:
  using Message = google::protobuf::Message;
  using Handler = std::function<Err(const Message& request, Message* reply)>;

  explicit IamService(Realm& realm);
  ~IamService() override;

  // Serves call C with f(const Request&, Reply*) -> Err; the follow-up families register theirs here.
  template <Call C, class F>
  void Serve(F f) {
    using Types = CallTypes<C>;
    handlers_[Index(C)] = [f = std::move(f)](const Message& req, Message* rep) {
      return f(static_cast<const typename Types::Request&>(req), static_cast<typename Types::Reply*>(rep));
    };
  }

  grpc::ServerWriteReactor<::iam::ClientInfo>* ClientConnect(grpc::CallbackServerContext* context,
                                                             const ::iam::Empty* request) override;
#define ZERRA_IAM_DECLARE_UNARY(name, req, rep)                                                   \
  grpc::ServerUnaryReactor* name(grpc::CallbackServerContext* context, const ::iam::req* request, \
                                 ::iam::rep* reply) override {                                    \
    return Unary(Call::name, context, *request, reply);                                           \
  }
#define ZERRA_IAM_SKIP(name, req, rep)
  ZERRA_IAM_CALLS(ZERRA_IAM_SKIP, ZERRA_IAM_DECLARE_UNARY)
#undef ZERRA_IAM_SKIP
#undef ZERRA_IAM_DECLARE_UNARY

  // ---- controls ----
  uint64_t Count(Call c) const;
  std::shared_ptr<const Message> LastRequest(Call c) const;
  void SetScript(Call c, Script s);
  void ClearScript(Call c);
  // Answers every held call of `c` (for ClientConnect: sends the held first messages).
  void Release(Call c);
  size_t OpenStreams() const;
  // Wait for events on the server side (a real-time bound: the client is another thread).
  bool WaitForCount(Call c, uint64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForStreams(size_t n, std::chrono::milliseconds timeout) const;
  // Ends every open stream with UNAVAILABLE.
  void DropStreams();
  // While held, pushes wait; releasing sends them in order.
  void HoldPushes(bool hold);
  // Sends `info` to every open stream (held while pushes are held).
  void Push(const ::iam::ClientInfo& info);
  // Sends `info` to every open stream now, whatever the hold.
  void PushNow(const ::iam::ClientInfo& info);
  // The bytes of pushes one stream may leave unread before it is dropped.
  void SetUnreadPushLimit(size_t bytes) { unread_push_limit_ = bytes; }
  size_t UnreadPushLimit() const { return unread_push_limit_; }
  // Ends every stream and held call with UNAVAILABLE and refuses new ones.
  void Close();
  // Accepts calls again after Close (a restart).
  void Reopen();

  // The gRPC status of an error: UNKNOWN with the JSON form of its record.
  grpc::Status StatusOf(const Err& e) const;

 private:
  friend class InfoStream;
  friend class HeldCall;

  grpc::ServerUnaryReactor* Unary(Call c, grpc::CallbackServerContext* context, const Message& request,
                                  Message* reply);
  // Records the request; returns the script entry this call uses.
  std::optional<Script> Record(Call c, const Message& request);
  // Counts the call once it is where Release finds it, so waiting for the count
  // and then releasing never misses it.
  void Counted(Call c);
  grpc::Status Answer(Call c, const Message& request, Message* reply, const Script* script) const;
  void Forget(const InfoStream* s);
  void Forget(const HeldCall* h);

  Realm& realm_;
  std::array<Handler, kCallCount> handlers_;

  mutable std::mutex calls_mu_;  // counts, requests, scripts
  std::array<uint64_t, kCallCount> counts_{};
  std::array<std::shared_ptr<const Message>, kCallCount> requests_;
  std::array<std::optional<Script>, kCallCount> scripts_;
  mutable std::condition_variable calls_cv_;

  mutable std::mutex streams_mu_;  // streams, held calls, pushes
  mutable std::condition_variable streams_cv_;
  bool closed_ = false;
  std::map<const InfoStream*, std::shared_ptr<InfoStream>> streams_;
  std::map<const HeldCall*, std::shared_ptr<HeldCall>> held_;
  bool pushes_held_ = false;
  std::vector<::iam::ClientInfo> held_pushes_;
  std::atomic<size_t> unread_push_limit_ = 4 << 20;
};

// Registers the account calls (accounts.cpp).
void ServeAccountCalls(IamService& s, Realm& r);
// Registers the group, access-rule, device, MFA and TOTP calls (groups.cpp).
void ServeGroupCalls(IamService& s, Realm& r);
// Registers the login, logout and Apple redirect calls (login.cpp).
void ServeLoginCalls(IamService& s, Realm& r);

}  // namespace zerra::testing::iam_standin
