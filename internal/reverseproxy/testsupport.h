// Test support for the proxy and the gateway: the HTTP server on an io
// context of its own, a scripted hub that sees the exact bytes it is sent,
// and a peer that talks raw HTTP from a chosen loopback address. For test
// binaries that run in their own network namespace only.
//
// Every blocking operation here fails after 20 seconds, so a fault makes a
// test fail instead of hanging.
#ifndef VELNOR_INTERNAL_REVERSEPROXY_TESTSUPPORT_H_
#define VELNOR_INTERNAL_REVERSEPROXY_TESTSUPPORT_H_

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"

namespace proxytest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The HTTP server on all addresses of an ephemeral port, on two io
// contexts each run by one thread, as the service runs it.
class ServerHarness {
 public:
  ServerHarness();
  ~ServerHarness();  // Stop()

  // Shuts the server down, stops the io contexts and joins their threads;
  // the contexts themselves stay, so objects with sockets on them can be
  // destroyed.
  void Stop();

  // The first context's executor.
  asio::any_io_executor executor() { return contexts_[0]->get_executor(); }
  // Starts serving with `handler`; returns the port.
  uint16_t Start(httpserver::Handler handler, httpserver::Limits limits = {});

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      work_;
  std::unique_ptr<httpserver::Server> server_;
  std::vector<std::thread> threads_;
};

// A request as the hub received it.
struct HubRequest {
  std::string method;
  std::string target;
  http::fields headers;  // trailers follow the header fields
  std::string body;
  bool complete = false;  // false when the connection ended mid-message
  bool closed = false;    // the other side closed (end of file or reset)
};

// A reply as the peer received it.
struct PeerReply {
  unsigned status = 0;
  http::fields headers;  // trailers follow the header fields
  std::string body;
  bool ok = false;  // false when no complete reply could be read
};

// One blocking TCP connection, for a test thread: each operation runs on
// the connection's own io context and fails after 20 seconds.
class Conn {
 public:
  Conn();
  // Connects from `source` (a loopback address) to 127.0.0.1:`port`.
  static std::unique_ptr<Conn> Dial(const std::string& source, uint16_t port);

  tcp::socket& socket();
  asio::io_context& io() { return io_; }

  // Writes all of `bytes`; false when the connection failed.
  bool Write(std::string_view bytes);
  HubRequest ReadRequest();
  // Reads one reply; an interim (1xx) reply is a reply of its own.
  PeerReply ReadReply();
  // Reads up to `n` bytes as they come (at least one); empty on failure.
  std::string ReadSome(size_t n);
  // True when the other side closed the connection (end of file or reset)
  // in time; whatever arrives before is dropped.
  bool WaitClosed();

 private:
  template <class Start>
  boost::system::error_code Run(Start start);

  asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
  bool closed_ = false;  // a read saw the end of the connection
};

// A hub stand-in on `address`: each accepted connection runs the next
// queued script on a thread of its own; a connection with no script queued
// is closed at once.
class ScriptedHub {
 public:
  using Script = std::function<void(Conn&)>;
  explicit ScriptedHub(const std::string& address = "10.20.0.5");
  ~ScriptedHub();  // closes the listener and joins every script

  uint16_t port() const { return port_; }
  std::string authority() const;  // "10.20.0.5:port"
  void Expect(Script script);
  int accepted() const;

 private:
  void Loop();

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::string address_;
  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  int accepted_ = 0;
  std::vector<std::thread> running_;
  std::thread loop_;
};

// A reply writer that records what the handler did, for tests without
// sockets.
class FakeWriter : public httpserver::ResponseWriter {
 public:
  http::fields header;
  http::fields trailer;
  std::vector<unsigned> interims;
  unsigned status = 0;  // 0 until WriteHeader
  std::string body;
  bool close_after = false;
  bool aborted = false;

  http::fields& Header() override { return header; }
  asio::awaitable<Result<void>> WriteInterim(unsigned s) override;
  asio::awaitable<Result<void>> WriteHeader(unsigned s) override;
  asio::awaitable<Result<void>> Write(asio::const_buffer data) override;
  asio::awaitable<Result<void>> Flush() override;
  http::fields& Trailer() override { return trailer; }
  void CloseAfterReply() override { close_after = true; }
  void Abort() override { aborted = true; }
  Result<httpserver::Hijacked> Hijack() override;
  bool HeaderWritten() const override { return status != 0; }
};

// A request body of `size` bytes of 'x', handed out at most `piece` bytes
// at a time, with the trailers a test puts in trailers().
class FakeBody : public httpserver::RequestBody {
 public:
  FakeBody(uint64_t size, size_t piece) : left_(size), piece_(piece) {}
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  const http::fields& Trailers() const override { return trailers_; }
  http::fields& trailers() { return trailers_; }

 private:
  uint64_t left_;
  size_t piece_;
  http::fields trailers_;
};

// Runs `task` to its end on a fresh io context.
void RunTask(asio::awaitable<void> task);

// The value of `f`; a test failure and a default value when it is not
// ready within 30 seconds.
template <class T>
T Await(std::future<T> f) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "gave up waiting";
    if constexpr (!std::is_void_v<T>)
      return T{};
    else
      return;
  }
  return f.get();
}

// All values of `name` in `h`, in order.
std::vector<std::string> Values(const http::fields& h, std::string_view name);

// The names of all fields of `h`, in order.
std::vector<std::string> Names(const http::fields& h);

// `data` compressed in the gzip format.
std::string Gzip(std::string_view data);

}  // namespace proxytest

#endif  // VELNOR_INTERNAL_REVERSEPROXY_TESTSUPPORT_H_
