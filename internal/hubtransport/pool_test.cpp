// The pool's hand-over of a returned connection to a waiting claim, on a
// context run by several threads.
#include "internal/hubtransport/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "internal/hubtransport/hub_connection.h"

namespace hubtransport::detail {
namespace {

using namespace std::chrono_literals;

// A connection given back between the moment a claim is queued as a waiter
// and the return of the call that queued it: another thread of the claim's
// context resumes the claim, which finishes and frees its coroutine frame
// (where the queueing call's own object lives) before that call returns.
// The call must touch nothing of it any more (AddressSanitizer and
// ThreadSanitizer report it if it does), nor arm the claim's time limit
// after the claim's own cancel.
TEST(PoolTest, ClaimServedAndFinishedBeforeItsQueueingReturns) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // Set by the claim's completion, on the thread that resumed it. The
  // queueing thread polls it relaxed, on purpose: the flag orders nothing,
  // so ThreadSanitizer sees a later read of the freed frame as racing with
  // its release.
  std::atomic<bool> finished{false};
  std::atomic<int> queued{0};
  std::shared_ptr<Pool> pool;
  std::shared_ptr<HubConnection> held;  // the connection an exchange gives back
  pool = std::make_shared<Pool>(0, 60s, [&] {
    ++queued;
    EXPECT_TRUE(pool->Put(std::move(held)));
    while (!finished.load(std::memory_order_relaxed)) {
      std::this_thread::yield();
    }
  });
  held = std::make_shared<HubConnection>(io.get_executor(), pool);
  const HubConnection* handed = held.get();
  // A connection came back just now (not kept: no idle place), and one is
  // in use: the claim waits for a return.
  EXPECT_FALSE(
      pool->Put(std::make_shared<HubConnection>(io.get_executor(), pool)));

  std::shared_ptr<HubConnection> got;
  asio::co_spawn(io, pool->AwaitReturn(),
                 [&](std::exception_ptr e, std::shared_ptr<HubConnection> c) {
                   EXPECT_FALSE(e);
                   got = std::move(c);
                   finished.store(true, std::memory_order_relaxed);
                   work.reset();
                 });
  // Far below the claim's own limit: a time limit armed after the claim
  // was resumed would keep the context busy until then.
  constexpr auto kRun = 10s;
  std::thread other([&] { io.run_for(kRun); });
  io.run_for(kRun);
  other.join();
  EXPECT_EQ(queued.load(), 1);
  EXPECT_EQ(got.get(), handed);
  EXPECT_TRUE(io.stopped()) << "work left on the context after the claim";
}

}  // namespace
}  // namespace hubtransport::detail
