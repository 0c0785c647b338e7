// The certificate-serial index under concurrent publishing and deletion: every
// look-up answers a record that was published with that serial, and nodes that
// nobody changes are always found.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "controller/server/cert_test_util.h"
#include "controller/server/server.h"
#include "modules/locker/locker.h"

namespace zerra::server {
namespace {

constexpr int kStable = 8;
constexpr int kChurned = 32;
constexpr int kWrites = 20000;

std::shared_ptr<const structs::Node> NodeWith(const std::string& id, const std::string& serial,
                                              Time notAfter) {
  structs::Node n;
  n.ID = id;
  n.CurrentCertSerial = serial;
  n.CertNotAfter = notAfter;
  return std::make_shared<const structs::Node>(std::move(n));
}

TEST(NodeAuthRace, LookUpsMatchPublishedRecords) {
  ASSERT_FALSE(locker::Init("standalone"));
  FakeClock clock;
  ZERRAServer srv(std::make_shared<const config::Conf>(), Options{.clock = &clock});
  const Time later = clock.Now().Add(std::chrono::hours(1));
  for (int i = 0; i < kStable; ++i)
    srv.nodes.Set("s" + std::to_string(i), NodeWith("s" + std::to_string(i), "9" + std::to_string(i), later));
  for (int i = 0; i < kChurned; ++i)
    srv.nodes.Set("c" + std::to_string(i),
                  NodeWith("c" + std::to_string(i), std::to_string(i) + "00", later));

  // Pre-made peers: churned serials are "<node><version>"; stable ones "9<node>".
  test::TestPKI pki;
  std::vector<CallPeer> stablePeers;
  for (int i = 0; i < kStable; ++i)
    stablePeers.push_back(pki.Peer("9" + std::to_string(i), "s" + std::to_string(i)));

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, found{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int k = 0; k < kWrites; ++k) {
        const int i = static_cast<int>(rng() % kChurned);
        const std::string id = "c" + std::to_string(i);
        const std::string serial = std::to_string(i) + std::to_string(rng() % 10) + "0";
        if (rng() % 5 == 0) {
          srv.nodes.Remove(id);
        } else {
          srv.nodes.Set(id, NodeWith(id, serial, later));
        }
      }
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (!stop) {
        const int i = static_cast<int>(rng() % kChurned);
        const std::string serial = std::to_string(i) + std::to_string(rng() % 10) + "0";
        if (auto n = srv.findNodeByCertSerial(serial)) {
          found++;
          if (n->CurrentCertSerial != serial || n->ID != "c" + std::to_string(i)) wrong++;
        }
        const int s = static_cast<int>(rng() % kStable);
        auto a = srv.AuthenticateNodeBySerial(stablePeers[s]);
        if (!a || (*a)->ID != "s" + std::to_string(s)) wrong++;
      }
    });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0);

  // What is left: each churned node is found by its published serial alone.
  for (int i = 0; i < kChurned; ++i) {
    const std::string id = "c" + std::to_string(i);
    auto n = srv.nodes.Get(id);
    for (int v = 0; v < 10; ++v) {
      const std::string serial = std::to_string(i) + std::to_string(v) + "0";
      auto got = srv.findNodeByCertSerial(serial);
      const bool owns = n && (*n)->CurrentCertSerial == serial;
      EXPECT_EQ(got != nullptr, owns) << serial;
    }
  }
}

}  // namespace
}  // namespace zerra::server
