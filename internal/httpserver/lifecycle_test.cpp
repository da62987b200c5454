// The listener, the accept loop and graceful shutdown.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/testing/netns.h"
#include "internal/testing/rawconn.h"
#include "internal/testing/server.h"

namespace httpserver {
namespace {

using testing_support::Answer;
using testing_support::Get;
using testing_support::RawConn;

// ---- Listen ----

std::string DeviceOf(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

bool KernelHasMultipath() {
  std::ifstream f("/proc/sys/net/mptcp/enabled");
  int enabled = 0;
  return f >> enabled && enabled == 1;
}

TEST(Listen, BindsToTheDeviceOnAllAddresses) {
  asio::io_context io;
  auto a = Listen(io, "lo", 0);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  int fd = a->native_handle();
  EXPECT_EQ(DeviceOf(fd), "lo");
  EXPECT_EQ(a->local_endpoint().address().to_string(), "0.0.0.0");
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL),
            KernelHasMultipath() ? 262 : IPPROTO_TCP);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // Reachable on every address of the device.
  RawConn(a->local_endpoint().port(), testing_support::kHubAddress);
}

// The backlog of a listening socket, as the kernel reports it.
unsigned Backlog(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_sacked;  // the maximum backlog, for a listener
}

TEST(Listen, TakesTheSystemsDefaultBacklog) {
  // The setting is per network namespace, and this one is the test's own.
  const char* path = "/proc/sys/net/core/somaxconn";
  std::string saved;
  std::ifstream(path) >> saved;
  for (unsigned somaxconn : {128u, 8000u}) {
    SCOPED_TRACE(somaxconn);
    std::ofstream(path) << somaxconn;
    asio::io_context io;
    auto a = Listen(io, "lo", 0);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(Backlog(a->native_handle()), somaxconn);
  }
  std::ofstream(path) << saved;
}

TEST(Listen, FallsBackToPlainTCPWithoutMultipath) {
  // The switch is per network namespace, and this one is the test's own.
  const char* path = "/proc/sys/net/mptcp/enabled";
  if (!KernelHasMultipath()) GTEST_SKIP() << "no Multipath TCP here";
  std::ofstream(path) << "0";
  asio::io_context io;
  auto a = Listen(io, "lo", 0);
  std::ofstream(path) << "1";
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(IntOption(a->native_handle(), SOL_SOCKET, SO_PROTOCOL),
            IPPROTO_TCP);
  EXPECT_EQ(DeviceOf(a->native_handle()), "lo");
}

TEST(Listen, ErrorsNameTheOperationAndTheReason) {
  asio::io_context io;
  auto first = Listen(io, "", 0);
  ASSERT_TRUE(first.has_value());
  uint16_t port = first->local_endpoint().port();
  const std::string prefix = "listen tcp4 :" + std::to_string(port) + ": ";
  auto again = Listen(io, "", port);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), prefix + "bind: address already in use");
  auto nodev = Listen(io, "vn-missing0", port);
  ASSERT_FALSE(nodev.has_value());
  EXPECT_EQ(nodev.error().text(), prefix + "no such device");
}

// ---- Accept loop and shutdown ----

class LifecycleTest : public testing_support::ServerFixture {
 protected:
  // Serves "/slow" after `slow_` and anything else at once.
  void StartSlow(std::chrono::milliseconds slow) {
    Start([slow](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      if (r.target == "/slow") {
        asio::steady_timer t(co_await asio::this_coro::executor, slow);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_await Answer(w, 200, r.target);
    });
  }
};

TEST_F(LifecycleTest, ShutdownClosesIdleConnectionsAndLetsRequestsFinish) {
  StartSlow(std::chrono::milliseconds(300));
  RawConn idle(port_);
  idle.Send(Get("/"));
  EXPECT_EQ(idle.ReadReply().status, 200u);
  RawConn busy(port_);
  busy.Send(Get("/slow"));
  // Wait until the slow request is in the handler.
  RawConn probe(port_);
  probe.Send(Get("/"));
  EXPECT_EQ(probe.ReadReply().status, 200u);

  auto done = Shutdown(std::chrono::milliseconds(5000));
  EXPECT_TRUE(done.has_value()) << done.error().text();
  EXPECT_TRUE(idle.WaitClosed());
  auto r = busy.ReadReply();
  EXPECT_EQ(r.body, "/slow");
  EXPECT_EQ(r.headers[http::field::connection], "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_EQ(WaitEnd().text(), "http: Server closed");
  // The listener is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(LifecycleTest, ShutdownReportsTheDeadlineWhenARequestOutlastsIt) {
  StartSlow(std::chrono::milliseconds(1500));
  RawConn busy(port_);
  busy.Send(Get("/slow"));
  RawConn probe(port_);
  probe.Send(Get("/"));
  EXPECT_EQ(probe.ReadReply().status, 200u);
  auto done = Shutdown(std::chrono::milliseconds(100));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "context deadline exceeded");
  // The request is not cut off.
  EXPECT_EQ(busy.ReadReply().body, "/slow");
}

TEST_F(LifecycleTest, ShutdownWaitsForNewConnectionsToSendOrTimeOut) {
  Limits l = TestLimits();
  l.read_header = std::chrono::milliseconds(300);
  Start(
      [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        co_await Answer(w, 200, "ok");
      },
      l);
  RawConn fresh(port_);
  RawConn probe(port_);  // accepted after `fresh`
  probe.Send(Get("/"));
  EXPECT_EQ(probe.ReadReply().status, 200u);
  auto done = Shutdown(std::chrono::milliseconds(5000));
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(fresh.WaitClosed());
}

// Redirects standard error into a pipe for the life of the object.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Waits up to 10 s for `text` to appear; returns what was read.
  std::string WaitFor(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[0], POLLIN, 0};
      poll(&p, 1, 50);
      char buf[512];
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string got_;
};

TEST_F(LifecycleTest, AcceptRetriesWhileOutOfDescriptors) {
  StartSlow(std::chrono::milliseconds(0));
  StderrPipe err;
  // A client socket made before the descriptors run out; connecting takes
  // no new one.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  int lowest_free = dup(client);
  close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string log = err.WaitFor("retrying in 10ms");
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  EXPECT_NE(log.find("http: Accept error: accept tcp4 0.0.0.0:" +
                     std::to_string(port_) +
                     ": accept4: too many open files; retrying in 5ms\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; retrying in 10ms\n"), std::string::npos) << log;
  // Once descriptors are back, the waiting connection is served.
  std::string request = Get("/late");
  ASSERT_EQ(send(client, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  char buf[512];
  timeval tv{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(
      std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200 OK", 0), 0u);
  close(client);
}

// Both contexts' loops fail; the end is reported once.
TEST(AcceptLoop, EndsOnceOnAPermanentFailure) {
  asio::io_context io(1), io2(1);
  // A bound socket that was never put to listening: accept fails with
  // EINVAL, which no retry can mend.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::v4());
  a.bind({asio::ip::address_v4::loopback(), 0});
  a.native_non_blocking(true);
  uint16_t port = a.local_endpoint().port();
  int fd = a.native_handle();
  Server server(
      {&io, &io2},
      [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
  std::mutex mu;
  std::vector<std::string> ends;
  server.Serve(std::move(a), [&](Error e) {
    std::lock_guard lock(mu);
    ends.push_back(e.text());
  });
  std::thread second([&] { io2.run(); });
  io.run();
  second.join();
  EXPECT_EQ(ends, std::vector<std::string>{
                      "accept tcp4 127.0.0.1:" + std::to_string(port) +
                      ": accept4: invalid argument"});
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the listener is closed
}

TEST(AcceptLoop, EndsWhenTheServerGoesAway) {
  asio::io_context io;
  auto a = Listen(io, "", 0);
  ASSERT_TRUE(a.has_value());
  int fd = a->native_handle();
  std::vector<std::string> ends;
  {
    Server server(
        {&io},
        [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
    server.Serve(std::move(*a), [&](Error e) { ends.push_back(e.text()); });
  }
  io.run();
  EXPECT_EQ(ends, std::vector<std::string>{"http: Server closed"});
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Every context accepts on its own, and serves what it accepted there: with
// only the second context running, connections are still accepted, and
// every handler runs on that context.
TEST(AcceptLoop, EveryContextAcceptsAndKeepsItsConnections) {
  asio::io_context other, first(1), second(1);
  // The listener may come from any context.
  auto a = Listen(other, "", 0);
  ASSERT_TRUE(a.has_value());
  uint16_t port = a->local_endpoint().port();
  std::mutex mu;
  std::vector<const asio::execution_context*> ran_on;
  Server server(
      {&first, &second},
      [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
          std::lock_guard lock(mu);
          ran_on.push_back(&asio::query(ex, asio::execution::context));
        }
        co_await Answer(w, 200, "ok");
      });
  server.Serve(std::move(*a), [](Error) {});
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  auto run = [&](asio::io_context* c) {
    work.push_back(asio::make_work_guard(*c));
    threads.emplace_back([c] { c->run(); });
  };
  run(&second);
  for (int i = 0; i < 4; ++i) {
    RawConn client(port);
    client.Send(Get("/"));
    EXPECT_EQ(client.ReadReply().status, 200u);
  }
  run(&first);  // the shutdown closes the first context's copy too
  auto [stop, release] =
      ctx::WithTimeout(ctx::Context(), std::chrono::seconds(5));
  EXPECT_TRUE(server.Shutdown(stop).has_value());
  for (auto& w : work) w.reset();
  for (asio::io_context* c : {&first, &second}) c->stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran_on, (std::vector<const asio::execution_context*>(4, &second)));
}

}  // namespace
}  // namespace httpserver
