// The supervision loop with requests in flight, and the stop context's
// signal watching. Runs in a network namespace of its own, so the service's
// port is free and "lo" stands for the tunnel interface.
#include "cmd/velnor-connect-gateway/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <future>
#include <thread>

#include "cmd/velnor-connect-gateway/iothreads.h"
#include "cmd/velnor-connect-gateway/signals.h"

namespace gatewaycmd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kPort = 9081;  // free: the namespace is the test's own
constexpr auto kGiveUp = seconds(30);

// Waits until `ready` holds, checking every millisecond; false when it still
// does not after kGiveUp (a fault: the test fails instead of hanging).
bool Eventually(const std::function<bool()>& ready) {
  auto until = std::chrono::steady_clock::now() + kGiveUp;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Holds every request in the handler until opened.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
};

asio::awaitable<void> HeldHandler(Gate& gate, httpserver::ResponseWriter& w,
                                  httpserver::Request& r) {
  ++gate.entered;
  auto ex = co_await asio::this_coro::executor;
  while (!gate.open) {
    asio::steady_timer pause(ex, milliseconds(2));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::string body = "done " + r.target;
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  auto started = co_await w.WriteHeader(200);
  if (started) (void)co_await w.Write(asio::buffer(body));
  ++gate.finished;
}

struct Reply {
  bool ok = false;  // a whole reply arrived
  unsigned status = 0;
  std::string body;
  bool keep_alive = true;
};

asio::awaitable<void> Exchange(beast::tcp_stream& stream, Reply& out) {
  stream.expires_after(kGiveUp);
  co_await stream.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), kPort),
      asio::use_awaitable);
  http::request<http::string_body> req{http::verb::post, "/exchange/session",
                                       11};
  req.set(http::field::host, "g");
  req.body() = "{}";
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  co_await http::async_read(stream, buf, res, asio::use_awaitable);
  out = {true, res.result_int(), res.body(), res.keep_alive()};
}

// One exchange with the service, from a client thread.
Reply Post() {
  asio::io_context io;
  beast::tcp_stream stream(io);
  Reply out;
  asio::co_spawn(io, Exchange(stream, out), [](std::exception_ptr) {});
  io.run();
  return out;
}

// True when nothing accepts connections on the service's port any more.
bool ListenerClosed() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// serve() on a thread of its own, which stands for the main task, with
// handlers held by `gate` and a pass that records how it was called.
class Supervised {
 public:
  Supervised(Gate& gate, IoThreads& io, milliseconds shutdown_timeout) {
    std::tie(stop_, cancel_) = ctx::WithCancel(ctx::Context());
    ServeSettings s;
    s.device = "lo";
    s.port = kPort;
    s.tick = milliseconds(10);
    s.shutdown_timeout = shutdown_timeout;
    s.on_listening = [this] { listening_.set_value(); };
    s.on_stopping = [this] { stopping_.set_value(); };
    result_ = std::async(std::launch::async, [this, &gate, &io, s] {
      loop_thread_ = std::this_thread::get_id();
      auto r = serve(
          stop_, io.io(),
          [&gate](httpserver::ResponseWriter& w, httpserver::Request& r) {
            return HeldHandler(gate, w, r);
          },
          [this](const ctx::Context&) { return Pass(); }, s);
      finished_at_return = gate.finished.load();
      return r;
    });
  }
  ~Supervised() { cancel_(); }

  bool Listening() {
    return listening_future_.wait_for(kGiveUp) == std::future_status::ready;
  }
  bool Stopping() {
    return stopping_future_.wait_for(kGiveUp) == std::future_status::ready;
  }
  void Stop() { cancel_(); }
  Result<void> Wait() { return result_.get(); }

  std::atomic<int> passes{0};
  std::atomic<int> overlapping{0};   // passes begun while one ran
  std::atomic<int> off_the_loop{0};  // passes on another thread
  int finished_at_return = -1;       // handlers done when serve returned

 private:
  Result<void> Pass() {
    if (in_pass_.exchange(true)) ++overlapping;
    if (std::this_thread::get_id() != loop_thread_) ++off_the_loop;
    std::this_thread::sleep_for(milliseconds(1));
    ++passes;
    in_pass_ = false;
    return {};
  }

  ctx::Context stop_;
  ctx::Cancel cancel_;
  std::promise<void> listening_, stopping_;
  std::future<void> listening_future_ = listening_.get_future();
  std::future<void> stopping_future_ = stopping_.get_future();
  std::atomic<bool> in_pass_{false};
  std::thread::id loop_thread_;
  std::future<Result<void>> result_;
};

TEST(Serve, StopWaitsForRequestsInFlightAndEndsCleanly) {
  constexpr int kClients = 4;
  Gate gate;
  IoThreads io;
  Supervised run(gate, io, kGiveUp);
  ASSERT_TRUE(run.Listening());

  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(std::async(std::launch::async, Post));
  }
  // Every request is in the handler and passes go on meanwhile.
  ASSERT_TRUE(Eventually([&] { return gate.entered == kClients; }));
  int passes_before = run.passes;
  ASSERT_TRUE(Eventually([&] { return run.passes >= passes_before + 3; }));

  run.Stop();
  ASSERT_TRUE(run.Stopping());
  // The shutdown has closed the listener while the requests still run.
  ASSERT_TRUE(Eventually(ListenerClosed));
  EXPECT_EQ(gate.finished.load(), 0);
  gate.open = true;

  auto result = run.Wait();
  EXPECT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(run.finished_at_return, kClients);
  for (auto& f : replies) {
    Reply r = f.get();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "done /exchange/session");
    EXPECT_FALSE(r.keep_alive);  // closed after the reply, not kept
  }
  EXPECT_EQ(run.overlapping.load(), 0);
  EXPECT_EQ(run.off_the_loop.load(), 0);
}

TEST(Serve, StopEndsWithTheDeadlineWhileARequestOutlastsIt) {
  Gate gate;
  IoThreads io;
  Supervised run(gate, io, milliseconds(100));
  ASSERT_TRUE(run.Listening());
  auto reply = std::async(std::launch::async, Post);
  ASSERT_TRUE(Eventually([&] { return gate.entered == 1; }));

  run.Stop();
  auto result = run.Wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context deadline exceeded");
  EXPECT_EQ(run.finished_at_return, 0);
  // The run does not cut the request off; it ends with the process.
  gate.open = true;
  reply.wait();
}

TEST(Serve, AHostChangeIsMendedOnceAfterTheDelayAndItsErrorEndsTheRun) {
  Gate gate;
  IoThreads io;
  auto [stop, cancel] = ctx::WithCancel(ctx::Context());
  std::promise<std::function<void()>> wake_given;
  std::atomic<int> mends{0};
  ServeSettings s;
  s.device = "lo";
  s.port = kPort;
  s.tick = seconds(60);  // the mend must not wait for a tick
  s.mend_delay = milliseconds(50);
  s.watch = [&wake_given](std::function<void()> wake) {
    wake_given.set_value(std::move(wake));
  };
  s.mend = [&mends](const ctx::Context&) -> Result<void> {
    if (++mends == 2) return Fail("CONNECT_LINK_SETUP_FAILED");
    return {};
  };
  auto result = std::async(std::launch::async, [&] {
    return serve(
        stop, io.io(),
        [&gate](httpserver::ResponseWriter& w, httpserver::Request& r) {
          return HeldHandler(gate, w, r);
        },
        [](const ctx::Context&) -> Result<void> { return {}; }, s);
  });
  auto wake = wake_given.get_future().get();

  // A burst of changes is one mend, after the delay and long before a tick.
  const auto woken = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) wake();
  ASSERT_TRUE(Eventually([&] { return mends == 1; }));
  const auto took = std::chrono::steady_clock::now() - woken;
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, seconds(5));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(mends.load(), 1);

  wake();
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "CONNECT_LINK_SETUP_FAILED");
  EXPECT_EQ(mends.load(), 2);
}

// ---- The stop context ----

bool HasDefaultAction(int sig) {
  struct sigaction sa = {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(StopContext, EndsOnTheFirstSignalAndGivesTheDefaultsBack) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(HasDefaultAction(sig));
    {
      StopContext stop;
      const ctx::Context& c = stop.context();
      EXPECT_FALSE(c.Done());
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      ASSERT_TRUE(c.WaitUntil(std::chrono::steady_clock::now() + kGiveUp));
      EXPECT_EQ(c.Err()->text(), ctx::kCanceled);
      // A second signal is caught as well: the process lives on.
      ASSERT_EQ(::kill(::getpid(), sig), 0);
    }
    EXPECT_TRUE(HasDefaultAction(SIGINT));
    EXPECT_TRUE(HasDefaultAction(SIGTERM));
  }
}

TEST(StopContext, EndsWhenReleasedWithoutASignal) {
  ctx::Context c;
  {
    StopContext stop;
    c = stop.context();
    EXPECT_FALSE(c.Done());
  }
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace gatewaycmd
