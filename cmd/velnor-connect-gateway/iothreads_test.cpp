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

namespace gatewaycmd {
namespace {

namespace asio = boost::asio;

// What the teardown looked like from the inside.
struct Seen {
  std::atomic<bool> kept_destroyed{false};
  std::atomic<bool> ran_after_kept{false};
  bool services_gone = false;
  bool waiting_destroyed = false;
  bool kept_alive_when_waiting_destroyed = false;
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
    seen.waiting_destroyed = true;
    seen.kept_alive_when_waiting_destroyed = !seen.kept_destroyed;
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
  std::promise<void> waiting, spinning;
  std::atomic<bool> spun{false};
  std::function<void()> spin;
  {
    IoThreads threads;
    asio::io_context& io = threads.io();
    asio::use_service<Witness>(io).gone = &seen.services_gone;
    threads.Keep(std::make_unique<Kept>(io, seen));
    asio::co_spawn(io, Waiting(seen, waiting), asio::detached);
    // Busy handlers until the end: none may run once kept objects go.
    spin = [&] {
      if (seen.kept_destroyed) seen.ran_after_kept = true;
      if (!spun.exchange(true)) spinning.set_value();
      asio::post(io, spin);
    };
    asio::post(io, spin);
    waiting.get_future().wait();
    spinning.get_future().wait();
  }
  EXPECT_FALSE(seen.ran_after_kept);
  EXPECT_TRUE(seen.waiting_destroyed);
  EXPECT_TRUE(seen.kept_alive_when_waiting_destroyed);
  EXPECT_TRUE(seen.kept_destroyed);
  EXPECT_FALSE(seen.services_gone_when_kept_destroyed);
  EXPECT_TRUE(seen.services_gone);
}

}  // namespace
}  // namespace gatewaycmd
