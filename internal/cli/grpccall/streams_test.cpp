// The generic caller on a service with every streaming kind, served in process.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/grpccall/grpccall.h"
#include "streams.grpc.pb.h"

namespace zerra::grpccall {
namespace {

using ::testing::HasSubstr;
namespace tpb = zerra_grpccall_test;

// Output that becomes visible only when it is flushed, so a test sees what the
// command has written out so far.
class FlushedText : public std::streambuf {
 public:
  // Returns a copy taken under the lock, since the command may be flushing from another thread at
  // that moment.
  std::string Visible() {
    std::lock_guard lock(mu_);
    return visible_;
  }
  // Waits (up to 10 s) until the visible text holds `part` `count` times.
  bool AwaitCount(const std::string& part, int count) {
    std::unique_lock lock(mu_);
    // The condition is checked before the first wait, so text flushed earlier counts too. The
    // result is false when the time runs out first.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return Count(visible_, part) >= count; });
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }

 protected:
  // No put area is ever set, so what the stream writes comes through here or through `xsputn` and
  // lands in `pending_`, where the test cannot see it yet.
  int overflow(int c) override {
    if (c != EOF) pending_ += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    return n;
  }
  // Reached when the stream is flushed. It moves the pending text over in one step under the lock,
  // so a waiting test sees whole flushes and never half of one.
  int sync() override {
    std::lock_guard lock(mu_);
    visible_ += pending_;
    pending_.clear();
    cv_.notify_all();
    return 0;
  }

 private:
  std::string pending_;  // the writer's only
  std::mutex mu_;
  std::condition_variable cv_;
  std::string visible_;
};

// Watch answers ticks 1 and 2, then waits for the test's release before tick 3;
// with count -1 it fails after tick 2 instead.
class StreamsService final : public tpb::Streams::Service {
 public:
  grpc::Status Watch(grpc::ServerContext*, const tpb::WatchReq* req,
                     grpc::ServerWriter<tpb::Tick>* w) override {
    // Counted on entry, as in the other handlers, so even a call that fails later shows up in
    // `calls`.
    calls++;
    for (int n = 1; n <= 2; n++) {
      tpb::Tick t;
      t.set_n(n);
      w->Write(t);
    }
    if (req->count() == -1) return grpc::Status(grpc::StatusCode::ABORTED, "broken after two");
    {
      std::unique_lock lock(mu_);
      // The time limit keeps the handler from blocking forever when no release comes; tick 3 is
      // then sent anyway.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    tpb::Tick t;
    t.set_n(3);
    w->Write(t);
    return grpc::Status::OK;
  }
  grpc::Status Upload(grpc::ServerContext*, grpc::ServerReader<tpb::Tick>*, tpb::Tick*) override {
    calls++;
    return grpc::Status::OK;
  }
  grpc::Status Chat(grpc::ServerContext*, grpc::ServerReaderWriter<tpb::Tick, tpb::Tick>*) override {
    calls++;
    return grpc::Status::OK;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set, so a release that comes before the handler starts waiting is not lost, and a
    // second one changes nothing.
    released_ = true;
    cv_.notify_all();
  }

  // Atomic because the server's threads add to it while the test thread reads it.
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Starts a real gRPC server on the loopback interface for each test and runs the command tree
// against it. The service belongs to the fixture, so the call count and the release flag start
// fresh every time.
class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free one, which is stored in `port_` once the server has
    // started. Tests running side by side therefore do not collide.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
  }
  void TearDown() override {
    // Must come before the shutdown, which waits for running handlers: a Watch still waiting for
    // its release would hold it up until its own time limit.
    service_.Release();
    server_->Shutdown();
  }

  // Builds a new command tree for each run, so no flag value carries over from an earlier one. The
  // words are given without the leading `rpc`, which is added here.
  Err Exec(std::vector<std::string> words, std::ostream& out) {
    cmdline::Command root("zerractl");
    root.silence_errors = true;
    CommandConfig cfg;
    cfg.Use = "rpc";
    cfg.ServiceName = "zerra_grpccall_test.Streams";
    cfg.Endpoint = [this] { return "127.0.0.1:" + std::to_string(port_); };
    root.AddCommand(NewCommand(std::move(cfg)));
    root.SetOut(out);
    words.insert(words.begin(), "rpc");
    return root.Execute(words).err;
  }
  // Returns only when the command has ended. A Watch that is to go past tick 2 would sit out the
  // handler's wait here, so that test uses a thread and `Exec` instead.
  std::string Run(std::vector<std::string> words, Err* err = nullptr) {
    std::ostringstream out;
    Err e = Exec(std::move(words), out);
    if (err) *err = e;
    return out.str();
  }

  // Declared before the server so that it is destroyed after it; the server keeps a plain pointer
  // to the service.
  StreamsService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(StreamsTest, ServerStreamWritesEachAnswerAsItArrives) {
  FlushedText text;
  std::ostream out(&text);
  Err err;
  std::thread run([&] { err = Exec({"call", "Watch"}, out); });
  const bool two = text.AwaitCount("\"n\": ", 2);
  // An EXPECT and not an ASSERT: returning from the test here would destroy a thread that has not
  // been joined, which ends the whole program.
  EXPECT_TRUE(two);
  EXPECT_EQ(text.Visible(), "{\n  \"n\": \"1\"\n}\n{\n  \"n\": \"2\"\n}\n") << "the third is not sent yet";
  service_.Release();
  // `err` is written by the thread, so it may be read only after the join.
  run.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(text.Visible(), "{\n  \"n\": \"1\"\n}\n{\n  \"n\": \"2\"\n}\n{\n  \"n\": \"3\"\n}\n");
}

TEST_F(StreamsTest, StreamFailingAfterTwoAnswersKeepsThemWritten) {
  Err err;
  // A count of -1 makes the handler return before its wait, so no release is needed and `Run` can
  // be used.
  std::string out = Run({"call", "Watch", "--json", R"({"count": -1})"}, &err);
  EXPECT_EQ(out, "{\n  \"n\": \"1\"\n}\n{\n  \"n\": \"2\"\n}\n");
  EXPECT_THAT(err.Message(), HasSubstr("broken after two"));
}

// The body file does not exist, so getting the streaming message and not a file error shows that
// the method's kind is checked before the body is read. The zero call count shows that nothing
// reached the server.
TEST_F(StreamsTest, ClientStreamingIsRefusedBeforeAnythingIsSent) {
  for (const char* method : {"Upload", "Chat"}) {
    Err err;
    Run({"call", method, "--json-file", "/nonexistent/body.json"}, &err);
    EXPECT_EQ(err.Message(),
              std::string(method) + " uses client streaming, which this CLI does not support yet");
  }
  EXPECT_EQ(service_.calls.load(), 0);
}

TEST_F(StreamsTest, ListAndDescribeShowTheKinds) {
  EXPECT_EQ(Run({"list"}),
            "Watch\tserver-stream\tzerra_grpccall_test.WatchReq -> zerra_grpccall_test.Tick\n"
            "Upload\tclient-stream\tzerra_grpccall_test.Tick -> zerra_grpccall_test.Tick\n"
            "Chat\tbidi-stream\tzerra_grpccall_test.Tick -> zerra_grpccall_test.Tick\n");
  // The lower-case names here also check that a method is found whatever its case.
  EXPECT_THAT(Run({"describe", "watch"}), HasSubstr("\nstream: client=false server=true\n"));
  EXPECT_THAT(Run({"describe", "upload"}), HasSubstr("\nstream: client=true server=false\n"));
  EXPECT_THAT(Run({"describe", "chat"}), HasSubstr("\nstream: client=true server=true\n"));
  // The template leaves the oneof's members out and names every other kind.
  EXPECT_THAT(Run({"describe", "Watch"}), HasSubstr("json_template:\n"
                                                    "{\n"
                                                    "  \"count\": 0,\n"
                                                    "  \"first\": null,\n"
                                                    "  \"weights\": {},\n"
                                                    "  \"ticks\": [],\n"
                                                    "  \"blob\": \"\",\n"
                                                    "  \"ratio\": 0,\n"
                                                    "  \"big\": \"0\"\n"
                                                    "}\n"));
}

}  // namespace
}  // namespace zerra::grpccall
