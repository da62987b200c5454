// Test support: the HTTP server on two io contexts, each run by one thread,
// as the service runs it; a fixture around it for the server's own tests;
// and small handler pieces.
#ifndef VELNOR_INTERNAL_TESTING_SERVER_H_
#define VELNOR_INTERNAL_TESTING_SERVER_H_

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace testing_support {

namespace asio = boost::asio;

// The server on all addresses of an ephemeral port. The io threads run from
// construction to Stop; the contexts outlive the server, so objects with
// sockets on them can be destroyed after Stop. Used from the test thread.
class TestServer {
 public:
  TestServer();
  ~TestServer();  // Stop()
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The first context's executor.
  asio::any_io_executor executor() { return contexts_[0]->get_executor(); }
  // Starts serving with `handler` (counting each peer's connections in
  // `ledger`, when given) and returns the port; 0, and a test failure, when
  // no listener could be opened. Call once.
  uint16_t Start(httpserver::Handler handler, httpserver::Limits limits = {},
                 std::shared_ptr<fairshare::Ledger> ledger = nullptr);
  // The same on `acceptor` (non-blocking, on a context of this server).
  uint16_t Start(httpserver::Handler handler, asio::ip::tcp::acceptor acceptor,
                 httpserver::Limits limits = {},
                 std::shared_ptr<fairshare::Ledger> ledger = nullptr);
  // Shuts the server down, giving it `timeout`; the shutdown's result.
  Result<void> Shutdown(std::chrono::milliseconds timeout);
  // The accept loop's end, once it came.
  Error WaitEnd();
  // Shuts the server down unless that was done, stops the contexts and
  // joins their threads.
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::promise<Error> end_;
  std::shared_future<Error> end_future_{end_.get_future().share()};
  std::unique_ptr<httpserver::Server> server_;  // before end_ goes
  bool shut_ = false;
  std::vector<std::thread> threads_;
};

// A fixture for the server's own tests: one TestServer with short limits.
// Unless a test shut it down itself, the fixture does, and expects that to
// succeed within 5 seconds.
class ServerFixture : public ::testing::Test {
 protected:
  static httpserver::Limits TestLimits();
  ~ServerFixture() override;

  // Serves with `handler`; sets port_.
  void Start(httpserver::Handler handler,
             httpserver::Limits limits = TestLimits());
  void Start(httpserver::Handler handler, asio::ip::tcp::acceptor acceptor,
             httpserver::Limits limits = TestLimits());
  // The executor of the server's first context.
  asio::any_io_executor executor() { return server_.executor(); }
  Result<void> Shutdown(std::chrono::milliseconds timeout);
  Error WaitEnd() { return server_.WaitEnd(); }

  uint16_t port_ = 0;

 private:
  TestServer server_;
  bool shut_ = false;
};

// Writes a complete reply: `status`, the body, the content type text/plain.
asio::awaitable<void> Answer(httpserver::ResponseWriter& w, unsigned status,
                             std::string body);

// Reads the whole request body; its error instead when reading fails.
asio::awaitable<Result<std::string>> ReadBody(httpserver::Request& r);

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_SERVER_H_
