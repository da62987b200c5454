#include "internal/fairshare/fairshare.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace fairshare {
namespace {

using Clock = Ledger::Clock;

constexpr uint32_t kA = 0x0AF00005;  // 10.240.0.5
constexpr uint32_t kB = 0x0AF00006;  // 10.240.0.6

// A ledger with small bounds, a clock the test moves, the lines it would
// have written and the refusals it counted.
struct Fixture {
  explicit Fixture(Bounds bounds = {2, 3})
      : ledger(
            bounds, [this](const std::string& l) { lines.push_back(l); },
            [this] { return now; }, [this] { ++refused; }) {}
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::string> lines;
  int refused = 0;
  Ledger ledger;
};

TEST(Ledger, ConnectionsBeyondTheBoundAreRefusedPerDevice) {
  Fixture f;
  std::vector<Connection> held;
  held.push_back(f.ledger.Open(kA));
  held.push_back(f.ledger.Open(kA));
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(f.ledger.Open(kA)) << "a third connection from one device";
  // Another device has a share of its own.
  Connection other = f.ledger.Open(kB);
  EXPECT_TRUE(other);
  // One closed, one more may come.
  held.pop_back();
  EXPECT_TRUE(f.ledger.Open(kA));
  EXPECT_EQ(f.lines, std::vector<std::string>{
                         "device 10.240.0.5: more than 2 connections open at "
                         "once; the further ones are closed"});
}

TEST(Ledger, ADeviceCountsWhileItHasAConnection) {
  Fixture f;
  {
    Connection a1 = f.ledger.Open(kA);
    Connection a2 = std::move(a1);  // a move counts nothing twice
    EXPECT_FALSE(a1);
    Connection b = f.ledger.Open(kB);
    EXPECT_EQ(f.ledger.Devices(), 2u);
  }
  EXPECT_EQ(f.ledger.Devices(), 0u);
  // A refusal counts no device either.
  Fixture none({0, 0});
  EXPECT_FALSE(none.ledger.Open(kA));
  EXPECT_EQ(none.ledger.Devices(), 0u);
}

// Devices that come and go leave no more than a bounded number of idle
// accounts behind, however many there were.
TEST(Ledger, AccountsOfGoneDevicesAreDroppedOnceThereAreMany) {
  Fixture f;
  Connection stays = f.ledger.Open(kA);
  for (uint32_t i = 0; i < 20000; ++i) {
    Connection c = f.ledger.Open(0x0B000000 + i);
    ASSERT_TRUE(c);
  }
  EXPECT_LE(f.ledger.AccountsHeld(), Ledger::kKeptAccounts + 1);
  EXPECT_EQ(f.ledger.Devices(), 1u);
  // The device still connected kept its account and its count.
  EXPECT_EQ(f.ledger.Connections(kA), 1u);
  Connection second = f.ledger.Open(kA);
  EXPECT_FALSE(f.ledger.Open(kA)) << "its bound of 2 still holds";
}

TEST(InFlight, ExchangesBeyondTheBoundAreRefusedUntilOneEnds) {
  Fixture f;
  Connection c1 = f.ledger.Open(kA), c2 = f.ledger.Open(kA);
  std::vector<InFlight> running;
  // The bound is the device's, over all its connections.
  for (Account* a : {c1.account(), c2.account(), c1.account()}) {
    running.push_back(InFlight::Begin(a));
    EXPECT_TRUE(running.back());
  }
  EXPECT_FALSE(InFlight::Begin(c2.account()));
  // A refused one counts nothing when it goes.
  { InFlight refused = InFlight::Begin(c1.account()); }
  running.pop_back();
  EXPECT_TRUE(InFlight::Begin(c1.account()));
  // Another device's exchanges are its own.
  Connection b = f.ledger.Open(kB);
  EXPECT_TRUE(InFlight::Begin(b.account()));
  // Without a ledger nothing is refused.
  EXPECT_TRUE(InFlight::Begin(nullptr));
}

TEST(Ledger, EachDeviceIsReportedAtMostOnceAMinuteAndEveryRefusalCounted) {
  Fixture f({1, 0});
  Connection a = f.ledger.Open(kA), b = f.ledger.Open(kB);
  int refusals = 0;
  struct Step {
    std::chrono::seconds advance;
    int refusals_of_a, refusals_of_b;
    size_t lines;  // written so far
  };
  for (const Step& s : std::vector<Step>{
           {std::chrono::seconds(0), 3, 0, 1},    // the first one only
           {std::chrono::seconds(30), 1, 2, 2},   // b's first; a still quiet
           {std::chrono::seconds(29), 5, 0, 2},   // 59 s after a's line
           {std::chrono::seconds(1), 1, 1, 3},    // a again; b's 30 s old
           {std::chrono::seconds(30), 0, 1, 4},   // b again
       }) {
    f.now += s.advance;
    for (int i = 0; i < s.refusals_of_a; ++i) {
      // Both kinds of refusal share the device's minute.
      if (i % 2 == 0) {
        EXPECT_FALSE(f.ledger.Open(kA));
      } else {
        EXPECT_FALSE(InFlight::Begin(a.account()));
      }
    }
    for (int i = 0; i < s.refusals_of_b; ++i) EXPECT_FALSE(f.ledger.Open(kB));
    EXPECT_EQ(f.lines.size(), s.lines) << s.advance.count();
    refusals += s.refusals_of_a + s.refusals_of_b;
    // Reported or not, each refusal is counted as it happens.
    EXPECT_EQ(f.refused, refusals) << s.advance.count();
  }
  EXPECT_EQ(f.lines[0].rfind("device 10.240.0.5: ", 0), 0u);
  EXPECT_EQ(f.lines[1].rfind("device 10.240.0.6: ", 0), 0u);
  EXPECT_EQ(f.lines[2].rfind("device 10.240.0.5: ", 0), 0u);
  EXPECT_EQ(f.lines[3].rfind("device 10.240.0.6: ", 0), 0u);
}

// Many threads opening, beginning and closing at once never let a device
// over its bounds and leave nothing counted behind.
TEST(Ledger, CountsStayExactUnderConcurrentUse) {
  Fixture f({8, 4});
  std::atomic<int> max_connections{0}, max_exchanges{0};
  std::atomic<int> connections{0}, exchanges{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Connection c = f.ledger.Open(kA);
        if (!c) continue;
        int open = ++connections;
        max_connections = std::max(max_connections.load(), open);
        {
          InFlight x = InFlight::Begin(c.account());
          if (x) {
            int n = ++exchanges;
            max_exchanges = std::max(max_exchanges.load(), n);
            --exchanges;
          }
        }
        --connections;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(max_connections.load(), 8);
  EXPECT_LE(max_exchanges.load(), 4);
  EXPECT_EQ(f.ledger.Devices(), 0u);
}

}  // namespace
}  // namespace fairshare
