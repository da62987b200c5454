// Test support: a blocking client that sends exact bytes and reads replies
// with Beast's response parser, and a fixture running a Server on two io
// threads with short limits.
#ifndef VELNOR_INTERNAL_HTTPSERVER_TESTCLIENT_H_
#define VELNOR_INTERNAL_HTTPSERVER_TESTCLIENT_H_

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"

namespace httpserver::testing {

struct Response {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  http::fields trailers;
  bool complete = false;  // the whole reply arrived
};

class RawClient {
 public:
  // Connects to `host`:`port`; every read gives up after `timeout`.
  explicit RawClient(
      uint16_t port, const char* host = "127.0.0.1",
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view bytes);
  // One reply (interim answers count as replies). `head`: the reply to a
  // HEAD request, which has no body.
  Response Read(bool head = false);
  // Reads until the server closes; true when it did within the timeout.
  bool WaitClosed();
  // Everything until the server closes, as raw bytes; nullopt when it did
  // not close within the timeout.
  std::optional<std::string> ReadUntilClosed();
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  // Reads more into buf_; false on close, error or timeout.
  bool Fill();

  int fd_ = -1;
  std::string buf_;
};

// "GET <target> HTTP/1.1" with Host and `extra` header lines (each ending
// in CRLF) and `body`.
std::string Get(std::string_view target, std::string_view extra = "");

class ServerFixture : public ::testing::Test {
 protected:
  static Limits TestLimits();
  ~ServerFixture() override;

  // Listens on a free port of all addresses and serves with `handler`.
  void Start(Handler handler, Limits limits = TestLimits());
  // Serves `acceptor`, listening on a context of the fixture, instead.
  void Start(Handler handler, asio::ip::tcp::acceptor acceptor,
             Limits limits = TestLimits());
  // Shuts the server down with `timeout` and returns the result.
  Result<void> Shutdown(std::chrono::milliseconds timeout);
  // The accept loop's end, once it came.
  Error WaitEnd();

  // Two contexts, each run by one thread, as the service runs them; they
  // outlive the server.
  asio::io_context first_{1}, second_{1};
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;

 private:
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      work_;
  std::vector<std::thread> threads_;
  std::promise<Error> end_;
  std::shared_future<Error> end_future_{end_.get_future().share()};
  bool shut_ = false;
};

// Writes a complete reply: `status`, the body, the content type text/plain.
asio::awaitable<void> Answer(ResponseWriter& w, unsigned status,
                             std::string body);

// Reads the whole request body; an error text instead when reading fails.
asio::awaitable<Result<std::string>> ReadBody(Request& r);

}  // namespace httpserver::testing

#endif  // VELNOR_INTERNAL_HTTPSERVER_TESTCLIENT_H_
