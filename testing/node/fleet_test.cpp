// Many nodes in one process, the bundle file, and the program driven on its
// standard input, all against the in-test server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>

#include "base/text.h"
#include "testing/fixture/tempdir.h"
#include "testing/node/test_server.h"

namespace zerra::testing::node {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Linux lists one directory entry per thread of the process there.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

std::string WriteBundle(const TempDir& dir, const TestPki& pki, size_t n) {
  // The comment and the blank line make every test that uses this file also pass through the
  // skipping in ReadBundle.
  std::string text = "# node bundle\n\n";
  for (size_t i = 0; i < n; ++i) text += BundleLine(pki.Node("node-" + std::to_string(i))) + "\n";
  return dir.Write("nodes.bundle", text);
}

class Fleets : public ::testing::Test {
 protected:
  // Made once before the first test and deleted after the last, so the tests of the suite share
  // one set of certificates.
  static void SetUpTestSuite() { pki_ = new TestPki; }
  static void TearDownTestSuite() { delete pki_; }
  static TestPki* pki_;
};

TestPki* Fleets::pki_ = nullptr;

TEST_F(Fleets, BundleReadsWhatItWrote) {
  TempDir dir;
  BundleEntry e{.id = "node-1", .cert_pem = "-----BEGIN X-----\nAAAA\n-----END X-----\n", .key_pem = "k\0y"};
  // The first entry has blanks in front and a tab behind, which must be trimmed away; the second
  // is plain. Both have to be counted, and the PEM's line ends must survive the trip.
  std::string path =
      dir.Write("ok.bundle", "# comment\n\n  " + BundleLine(e) + "\t\n" + BundleLine(e) + "\n");
  auto read = ReadBundle(path);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].id, e.id);
  EXPECT_EQ((*read)[1].cert_pem, e.cert_pem);
  EXPECT_EQ((*read)[1].key_pem, e.key_pem);

  struct Case {
    std::string line;
    std::string error;
  };
  // Each line breaks a different rule: too few fields, too many, a length that is no multiple of 4
  // ("a2V5!" and "a2V"), a lone "=", and four padding characters. In the last one, the leading
  // blank does not stand for an empty first field, so two remain.
  const std::vector<Case> bad = {
      {"bm9kZQ== Y2VydA==", "line 1: want three base64 fields"},
      {"bm9kZQ== Y2VydA== a2V5 extra", "got 4"},
      {"bm9kZQ== Y2VydA== a2V5!", "not valid base64"},
      {"bm9kZQ== Y2VydA== a2V", "not valid base64"},
      {"= Y2VydA== a2V5", "not valid base64"},
      {"==== Y2VydA== a2V5", "not valid base64"},
      {std::string(" Y2VydA== a2V5 "), "want three"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    auto r = ReadBundle(dir.Write("bad.bundle", c.line + "\n"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  EXPECT_THAT(ReadBundle(dir.File("missing")).error().Message(), HasSubstr("cannot read the bundle"));
}

TEST_F(Fleets, ThousandNodesAreThousandPeersWithoutAThreadEach) {
  constexpr size_t kNodes = 1000;
  std::string warning;
  // Every connection takes two descriptors here, one at each end. That makes 2000 for 1000 nodes
  // and leaves 1000 for everything else.
  uint64_t limit = RaiseOpenFileLimit(3 * kNodes, warning);  // both ends live in this process
  // A low hard limit belongs to the machine and says nothing about the code, so the test is
  // skipped.
  if (!warning.empty()) GTEST_SKIP() << warning;
  ASSERT_GE(limit, 3 * kNodes);

  TestController server(*pki_);
  ASSERT_TRUE(server.ok());
  TempDir dir;
  auto bundle = ReadBundle(WriteBundle(dir, *pki_, kNodes));
  ASSERT_TRUE(bundle) << bundle.error().Message();
  Timer timer;
  FleetOptions opts{.target = server.target(), .server_ca_pem = pki_->server_ca_pem, .server_name = "zerrac"};
  (*opts.registration.mutable_services())["alpha"] = "v1.0";
  Fleet fleet(opts, std::move(*bundle), timer);
  size_t threads_before = ThreadCount();
  fleet.Start();
  // Waits for both sides: the server has seen all streams, and then each node has had its answer
  // or its end. Reading the counters earlier could find them incomplete.
  ASSERT_TRUE(server.WaitStreams(kNodes, 120s));
  ASSERT_TRUE(fleet.WaitSettled(120s));
  // Taken while all the streams are open, which is when a thread per node would show.
  size_t threads = ThreadCount();

  Seen s = server.seen();
  // Sets drop duplicates, so reaching kNodes proves that all names differ and that each node has a
  // connection of its own.
  std::set<std::string> names, addresses;
  for (const auto& st : s.streams) {
    EXPECT_EQ(st.peer.common_name, st.request.node_name());
    names.insert(st.peer.common_name);
    addresses.insert(st.peer.address);
  }
  EXPECT_EQ(names.size(), kNodes);
  EXPECT_EQ(addresses.size(), kNodes) << "nodes shared a connection";
  EXPECT_EQ(fleet.counters().registered, kNodes);
  // The bound leaves room for gRPC's own threads but lies far below one per node.
  EXPECT_LT(threads, 100u) << "before the start: " << threads_before;

  // Success means that every stream has ended, so the count by code below is complete.
  ASSERT_TRUE(fleet.Disconnect(60s));
  EXPECT_EQ(fleet.counters().ended_by_code[grpc::StatusCode::CANCELLED], kNodes);
}

TEST_F(Fleets, ConnectRatePacesTheStartOnTheTimer) {
  TestController server(*pki_);
  ASSERT_TRUE(server.ok());
  // Only the pacing follows this clock. Connections and the waits with a timeout run in real time.
  FakeClock clock;
  Timer timer(clock);
  std::vector<BundleEntry> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(pki_->Node("paced-" + std::to_string(i)));
  Fleet fleet({.target = server.target(),
               .server_ca_pem = pki_->server_ca_pem,
               .server_name = "zerrac",
               .connect_rate = 2},
              std::move(nodes), timer);
  // At rate 2 the three connects are due at 0, 500 and 1000 ms. Settle is needed before each
  // count, because even the first connect is run by the timer.
  fleet.Start();
  timer.Settle();
  EXPECT_EQ(fleet.counters().started, 1u);
  clock.Advance(500ms);
  timer.Settle();
  EXPECT_EQ(fleet.counters().started, 2u);
  clock.Advance(500ms);
  timer.Settle();
  EXPECT_EQ(fleet.counters().started, 3u);
  EXPECT_TRUE(fleet.WaitSettled(30s));

  // A disconnect stops a paced start still under way; a reconnect paces anew.
  ASSERT_TRUE(fleet.Reconnect(30s));
  // The new start has connected its first node, the fourth connect in all. The other two are
  // queued, as the clock has not moved.
  timer.Settle();
  ASSERT_TRUE(fleet.Disconnect(30s));
  // Makes both queued connects due. They carry the start number from before the Disconnect, so the
  // gate turns them away and the count stays at 4.
  clock.Advance(1s);
  timer.Settle();
  EXPECT_EQ(fleet.counters().started, 4u);
  for (size_t i = 0; i < fleet.size(); ++i) EXPECT_FALSE(fleet.node(i).streaming()) << i;
}

// The program as a child process with its standard input and output on pipes.
class Program {
 public:
  // Starts the child at once. If a pipe cannot be made, `pid_` stays -1 and there is no child.
  explicit Program(const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. Otherwise it would hold the
    // write end of its own input and never see that input end when Wait closes it. The copies made
    // by dup2 do not carry the flag, so descriptors 0 and 1 survive execv.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      std::string program = ZERRA_NODE_STANDIN_PROGRAM;
      argv.push_back(program.data());
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit leaves out the exit handlers and buffered output that
      // the child copied from the test process.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy of the write end closed, reading reports the end of the output once
    // the child is gone.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    // Still positive only if Wait was not called, as when an assertion left the test early. The
    // child is then killed and reaped, so it does not outlive the test.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    // A partial write fails the test. ASSERT_EQ returns from Send only, so the calling test goes
    // on after it.
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next line that starts with `prefix`; "" when none comes in time.
  std::string Line(const std::string& prefix, std::chrono::milliseconds timeout = 60s) {
    // One deadline covers the whole search, however many other lines come in between.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        // Lines that do not match are used up as well: they go to `output_` and a later call
        // cannot find them. Tests must therefore ask for lines in the order in which they are
        // printed.
        buffer_.erase(0, nl + 1);
        output_ += line + "\n";
        if (line.starts_with(prefix)) return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // A timeout, a poll error and an interrupted poll all end the search with "".
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      // At the end of the output, text without a line end stays in `buffer_` and is not returned.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closes its input and waits for the exit status.
  int Wait() {
    // The child sees the end of its input. The waitpid below has no time limit, so the program
    // must exit on its own.
    close(in_);
    in_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    // Tells the destructor that the child is already reaped, so it does not signal a number that
    // may belong to another process by now.
    pid_ = -1;
    // Death by a signal is reported as in a shell: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string output_;
};

// Percentiles of merged buckets stay within one bucket (9%) above the true value,
// and a malformed text is refused without counting any of it.
TEST(LatencyBuckets, MergedQuantilesAndRefusals) {
  LatencyBuckets a, b;
  // With 90 short and 10 long durations, the 90th of 100 is still 100 µs and the 91st is already
  // 50 ms, so the shares 0.90 and 0.91 below fall on either side of the step.
  for (int i = 1; i <= 90; ++i) a.Add(std::chrono::microseconds(100));
  for (int i = 1; i <= 10; ++i) b.Add(std::chrono::milliseconds(50));
  std::vector<uint64_t> counts;
  ASSERT_TRUE(LatencyBuckets::Merge(a.Text(), counts));
  ASSERT_TRUE(LatencyBuckets::Merge(b.Text(), counts));
  // Empty buckets print as "-", which must merge as nothing added.
  ASSERT_TRUE(LatencyBuckets::Merge(LatencyBuckets().Text(), counts));
  const struct {
    double q, low, high;
  } cases[] = {{0.50, 100, 109}, {0.90, 100, 109}, {0.91, 50000, 54600}, {0.99, 50000, 54600}, {1.0, 50000, 54600}};
  for (const auto& c : cases) {
    const double v = LatencyBuckets::Quantile(counts, c.q);
    EXPECT_GE(v, c.low) << c.q;
    EXPECT_LE(v, c.high) << c.q;
  }
  EXPECT_EQ(LatencyBuckets::Quantile(std::vector<uint64_t>(LatencyBuckets::kBuckets), 0.5), 0);
  // In order: nothing after the comma, an index that is no number, a missing count, an index
  // beyond the 320 buckets, and a wrong separator.
  for (const char* bad : {"1:2,", "x:1", "1:", "999:1", "3:1;4:1"}) {
    std::vector<uint64_t> none;
    EXPECT_FALSE(LatencyBuckets::Merge(bad, none)) << bad;
  }
}

TEST_F(Fleets, ProgramDrivenOnStandardInput) {
  TestController server(*pki_);
  ASSERT_TRUE(server.ok());
  TempDir dir;
  std::string bundle = WriteBundle(dir, *pki_, 50);
  std::string ca = dir.Write("server-ca.pem", pki_->server_ca_pem);
  Program p({"--target", server.target(), "--server-ca", ca, "--server-name", "zerrac", "--bundle", bundle,
             "--service", "alpha=v1.0", "--reply", "error:not today"});
  ASSERT_THAT(p.Line("zerra-node-standin"), HasSubstr("for development and tests only"));
  // The blank after the number keeps "registered=500" from matching.
  ASSERT_THAT(p.Line("ready "), HasSubstr("registered=50 "));
  ASSERT_TRUE(server.WaitStreams(50));
  Notification op;
  op.set_zerra_command("OPERATIONS");
  op.set_id("op-1");
  // Streams are counted in the server's order, which need not be that of the bundle. The expected
  // node id is therefore taken from the certificate of stream 7 and not written as "node-7".
  server.Push(7, op);
  ASSERT_TRUE(server.WaitFor([](const Seen& s) { return !s.replies.empty(); }));
  EXPECT_EQ(server.seen().replies[0].request.service_error(), "not today");
  EXPECT_EQ(server.seen().replies[0].request.node_id(), server.seen().streams[7].peer.common_name);

  p.Send("stats");
  std::string stats = p.Line("stats ");
  EXPECT_THAT(stats, HasSubstr("registered=50 "));
  EXPECT_THAT(stats, HasSubstr("ended=0"));
  // Every registration answer was timed, in buckets another process can merge.
  p.Send("latency");
  const std::string latency = p.Line("latency registration=");
  std::vector<uint64_t> counts;
  // Cuts off everything up to the first "=", leaving the text that Merge reads.
  ASSERT_TRUE(LatencyBuckets::Merge(TrimSpace(latency.substr(latency.find('=') + 1)), counts)) << latency;
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), uint64_t{0}), 50u);
  p.Send("disconnect");
  // Sent without waiting in between: the check relies on the program finishing the disconnect
  // before it answers the next command.
  p.Send("stats");
  stats = p.Line("stats ");
  EXPECT_THAT(stats, HasSubstr("ended=50"));
  EXPECT_THAT(stats, HasSubstr("ended.CANCELLED=50"));
  // An unknown command must not end the program: the quit after it still has to give an exit line
  // and status 0.
  p.Send("nonsense");
  p.Send("quit");
  EXPECT_THAT(p.Line("exit "), HasSubstr("ended=50"));
  EXPECT_EQ(p.Wait(), 0) << p.output();
  // The server may notice a cancelled stream later than the client that closed it, so this waits
  // instead of checking once.
  EXPECT_TRUE(server.WaitFor([](const Seen& s) {
    size_t cancelled = 0;
    for (const auto& st : s.streams) cancelled += st.cancelled;
    return cancelled == 50;
  }));
}

TEST_F(Fleets, ProgramWithOneCertificateTakesItsIdFromTheAnswer) {
  TestController server(*pki_);
  ASSERT_TRUE(server.ok());
  // Set before the program starts, since the node registers as soon as it runs. The id differs
  // from the certificate's name "single", so the checks below can tell which of the two the reply
  // carries.
  server.SetAnswer([](const SnRegistrationRequest&, const Peer&) {
    SnRegistrationResponse r;
    r.set_node_id("id-from-answer");
    return r;
  });
  TempDir dir;
  BundleEntry one = pki_->Node("single");
  Program p({"--target", server.target(), "--server-ca", dir.Write("ca.pem", pki_->server_ca_pem),
             "--server-name", "zerrac", "--cert", dir.Write("node.pem", one.cert_pem), "--key",
             dir.Write("node.key", one.key_pem), "--reply-delay", "10ms"});
  ASSERT_THAT(p.Line("ready "), HasSubstr("registered=1 "));
  Notification op;
  op.set_zerra_command("ADD_OPS");
  op.set_id("a1");
  server.Push(0, op);
  ASSERT_TRUE(server.WaitFor([](const Seen& s) { return !s.replies.empty(); }));
  EXPECT_EQ(server.seen().replies[0].request.node_id(), "id-from-answer");
  EXPECT_EQ(server.seen().replies[0].peer.common_name, "single");
  p.Send("quit");
  EXPECT_THAT(p.Line("exit "), HasSubstr("replies=1 "));
  EXPECT_EQ(p.Wait(), 0) << p.output();
}

TEST_F(Fleets, ProgramRefusesBadArguments) {
  TempDir dir;
  std::string ca = dir.Write("ca.pem", "x");
  // The first case names neither a bundle nor a certificate, the second a bundle that does not
  // exist.
  const std::vector<std::vector<std::string>> cases = {
      {"--target", "127.0.0.1:1", "--server-ca", ca},
      {"--target", "127.0.0.1:1", "--server-ca", ca, "--bundle", dir.File("missing")},
      {"--target", "127.0.0.1:1", "--server-ca", ca, "--bundle", ca, "--reply", "maybe"},
      {"--target", "127.0.0.1:1", "--server-ca", ca, "--bundle", ca, "--service", "=v1"},
  };
  for (const auto& args : cases) {
    Program p(args);
    // The last argument identifies the case in a failure message.
    EXPECT_NE(p.Wait(), 0) << args.back();
  }
}

TEST_F(Fleets, ProgramHelpSaysWhatItIsFor) {
  Program p({"--help"});
  // A prefix that never matches makes Line collect the whole output in `output_`, which is checked
  // after the exit.
  p.Line("no such line");  // reads to the end
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.output(), HasSubstr("for development and tests only"));
}

}  // namespace
}  // namespace zerra::testing::node
