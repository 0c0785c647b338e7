// The ordered writer of a node's stream against a recording write starter: one
// write in flight, sends in order with a result each, deadlines, and the close.
#include "controller/api/grpc/node_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "base/clock.h"
#include "common/timer_queue.h"

namespace zerra::grpcapi {
namespace {

using namespace std::chrono_literals;

zerra::Payload Command(const std::string& name) {
  zerra::Payload p;
  p.mutable_notification()->set_zerra_command(name);
  return p;
}

class Writer : public ::testing::Test {
 protected:
  // What each send answered so far ("" for success), by name.
  server::NodeStream::SendDone Result(const std::string& name) {
    return [this, name](const Err& e) {
      std::lock_guard g(mu);
      results[name] = e ? e.Message() : "";
      answered.notify_all();
    };
  }
  // The answer of a send that the timer thread gives.
  std::string Await(const std::string& name) {
    std::unique_lock lk(mu);
    answered.wait_for(lk, 30s, [&] { return results.contains(name); });
    return results.contains(name) ? results[name] : "(no answer)";
  }
  std::map<std::string, std::string> Results() {
    std::lock_guard g(mu);
    return results;
  }
  std::vector<std::string> Started() {
    std::lock_guard g(mu);
    return started;
  }

  FakeClock clock;
  common::TimerQueue timers{clock};
  std::mutex mu;
  std::condition_variable answered;
  std::vector<std::string> started;
  std::map<std::string, std::string> results;
  std::shared_ptr<NodeStreamWriter> writer =
      std::make_shared<NodeStreamWriter>(timers, [this](const zerra::Payload* p) {
        std::lock_guard g(mu);
        started.push_back(p->notification().zerra_command());
      });
  const Duration later = clock.DeadlineAfter(10s);
};

TEST_F(Writer, WritesOneAtATimeInOrderAndAnswersEachSendWithItsOwnWrite) {
  writer->SendAsync(Command("A"), later, Result("A"));
  writer->SendBatchAsync({Command("B1"), Command("B2")}, later, Result("B"));
  writer->SendAsync(Command("C"), later, Result("C"));
  EXPECT_EQ(Started(), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(Results().empty());

  writer->WriteDone(true);
  EXPECT_EQ(Results(), (std::map<std::string, std::string>{{"A", ""}}));
  writer->WriteDone(true);
  EXPECT_EQ(Started(), (std::vector<std::string>{"A", "B1", "B2"}));
  EXPECT_FALSE(Results().contains("B"));  // a batch answers after its last payload
  writer->WriteDone(true);
  EXPECT_EQ(Results()["B"], "");

  writer->WriteDone(false);  // C's write broke: the stream is gone for every later send
  EXPECT_EQ(Results()["C"], "node stream broken");
  writer->SendAsync(Command("D"), later, Result("D"));
  EXPECT_EQ(Results()["D"], "node stream broken");
  EXPECT_EQ(Started().size(), 4u);
}

TEST_F(Writer, ASendFailsAtItsDeadlineAndTheNextWaitsForTheWriteInFlight) {
  writer->SendAsync(Command("A"), later, Result("A"));
  writer->SendAsync(Command("B"), clock.DeadlineAfter(20s), Result("B"));
  clock.Advance(10s);
  EXPECT_EQ(Await("A"), "send deadline exceeded");
  EXPECT_FALSE(Results().contains("B"));
  EXPECT_EQ(Started(), (std::vector<std::string>{"A"}));  // A's write is still with the stream

  writer->WriteDone(true);  // it ends late: answered already, B goes next
  EXPECT_EQ(Started(), (std::vector<std::string>{"A", "B"}));
  writer->WriteDone(true);
  EXPECT_EQ(Results()["B"], "");
  EXPECT_EQ(Results()["A"], "send deadline exceeded");
}

// Sends that finish in time leave the writer's one deadline entry in place; when it
// fires for them it must still arm for the send that is left.
TEST_F(Writer, ADeadlineCheckFiringForFinishedSendsStillCutsOffALaterOne) {
  auto gridded = std::make_shared<NodeStreamWriter>(
      timers, [this](const zerra::Payload* p) {
        std::lock_guard g(mu);
        started.push_back(p->notification().zerra_command());
      },
      50ms);
  for (const char* name : {"A1", "A2", "A3"}) {
    gridded->SendAsync(Command(name), later, Result(name));
    gridded->WriteDone(true);
    EXPECT_EQ(Results()[name], "");
  }
  gridded->SendAsync(Command("B"), clock.DeadlineAfter(20s), Result("B"));  // its write never ends
  EXPECT_EQ(timers.Pending(), 1u);  // one entry for the writer, not one per send

  clock.Advance(10s);  // the A sends' check: nothing is due
  clock.Advance(10s + 50ms);
  EXPECT_EQ(Await("B"), "send deadline exceeded");
  EXPECT_TRUE(gridded->Close({}));  // B's write is still in flight
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST_F(Writer, CloseFailsWhatWaitsAndEverySendAfter) {
  writer->SendAsync(Command("A"), later, Result("A"));
  writer->SendAsync(Command("B"), later, Result("B"));
  EXPECT_TRUE(writer->Close(Err::New("node stream ended")));  // A is in flight
  EXPECT_EQ(Results()["A"], "node stream ended");
  EXPECT_EQ(Results()["B"], "node stream ended");
  EXPECT_EQ(writer->Send(Command("C"), later).Message(), "node stream ended");
  EXPECT_EQ(Started(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(timers.Pending(), 0u);
}

}  // namespace
}  // namespace zerra::grpcapi
