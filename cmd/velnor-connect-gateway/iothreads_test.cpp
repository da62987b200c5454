#include "cmd/velnor-connect-gateway/iothreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace gatewaycmd {
namespace {

namespace asio = boost::asio;

// What the teardown looked like from the inside.
struct Seen {
  std::atomic<bool> kept_destroyed{false};
  std::atomic<bool> ran_after_kept{false};
  bool services_gone = false;
  std::atomic<int> waiting_destroyed{0};
  std::atomic<bool> kept_alive_when_waiting_destroyed{true};
  bool services_gone_when_kept_destroyed = true;
};

// A service of the io_context whose deletion marks that of them all: it is
// the newest, so the first to go.
class Witness : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Witness(asio::execution_context& c) : service(c) {}
  ~Witness() override {
    if (gone != nullptr) *gone = true;
  }
  bool* gone = nullptr;

 private:
  void shutdown() override {}
};
asio::execution_context::id Witness::id;

// Like the Gateway: holds a socket of the io_context and, when destroyed,
// posts its close to a strand, as the hub transport does with its idle
// connections.
struct Kept {
  Kept(asio::io_context& io, Seen& seen)
      : seen(seen),
        strand(asio::make_strand(io)),
        socket(std::make_shared<asio::ip::tcp::socket>(strand)) {
    socket->open(asio::ip::tcp::v4());
  }
  ~Kept() {
    seen.services_gone_when_kept_destroyed = seen.services_gone;
    seen.kept_destroyed = true;
    asio::post(strand, [s = socket] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }
  Seen& seen;
  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<asio::ip::tcp::socket> socket;
};

struct WaitingGuard {
  Seen& seen;
  ~WaitingGuard() {
    ++seen.waiting_destroyed;
    if (seen.kept_destroyed) seen.kept_alive_when_waiting_destroyed = false;
  }
};

// Like a connection left in the middle of an exchange when the run ends.
asio::awaitable<void> Waiting(Seen& seen, std::promise<void>& started) {
  WaitingGuard guard{seen};
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  started.set_value();
  co_await never.async_wait(asio::use_awaitable);
}

TEST(IoThreads, TeardownStopsThreadsThenHandlersThenKeptObjectsThenContext) {
  Seen seen;
  std::vector<std::promise<void>> waiting(2);
  std::promise<void> spinning;
  std::atomic<bool> spun{false};
  std::function<void()> spin;
  size_t contexts = 0;
  {
    IoThreads threads;
    asio::io_context& io = threads.io();
    auto all = threads.contexts();
    contexts = all.size();
    ASSERT_GE(contexts, 2u);
    EXPECT_EQ(all.front(), &io);
    asio::use_service<Witness>(io).gone = &seen.services_gone;
    waiting.resize(contexts);
    // Every context holds a kept object's socket and a coroutine left
    // waiting, as connections spread over them do.
    for (size_t i = 0; i < contexts; ++i) {
      threads.Keep(std::make_unique<Kept>(*all[i], seen));
      asio::co_spawn(*all[i], Waiting(seen, waiting[i]), asio::detached);
    }
    // Busy handlers until the end: none may run once kept objects go.
    spin = [&] {
      if (seen.kept_destroyed) seen.ran_after_kept = true;
      if (!spun.exchange(true)) spinning.set_value();
      asio::post(io, spin);
    };
    asio::post(io, spin);
    for (auto& w : waiting) w.get_future().wait();
    spinning.get_future().wait();
  }
  EXPECT_FALSE(seen.ran_after_kept);
  EXPECT_EQ(seen.waiting_destroyed.load(), static_cast<int>(contexts));
  EXPECT_TRUE(seen.kept_alive_when_waiting_destroyed);
  EXPECT_TRUE(seen.kept_destroyed);
  EXPECT_FALSE(seen.services_gone_when_kept_destroyed);
  EXPECT_TRUE(seen.services_gone);
}

// Each context is run by exactly one thread of its own.
TEST(IoThreads, EachContextRunsOnOneThreadOfItsOwn) {
  IoThreads threads;
  auto all = threads.contexts();
  std::vector<std::thread::id> ids(all.size());
  std::vector<std::promise<void>> ran(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Several handlers per context: all must run on the same thread.
    for (int k = 0; k < 8; ++k) {
      asio::post(*all[i], [&, i, k] {
        if (k == 0) ids[i] = std::this_thread::get_id();
        EXPECT_EQ(ids[i], std::this_thread::get_id());
        if (k == 7) ran[i].set_value();
      });
    }
  }
  for (auto& r : ran) r.get_future().wait();
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

}  // namespace
}  // namespace gatewaycmd
