// Helpers shared by the transport's tests: running coroutines to their end,
// body sources, fetching an answer whole. The scripted hub they talk to is
// internal/testing/hub.h.
#ifndef VELNOR_INTERNAL_HUBTRANSPORT_TEST_SUPPORT_H_
#define VELNOR_INTERNAL_HUBTRANSPORT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/hubtransport/transport.h"
#include "internal/testing/netns.h"

namespace hubtransport::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

inline Endpoint HubAt(uint16_t port) {
  return {asio::ip::make_address(testing_support::kHubAddress), port};
}

inline std::string HostOf(uint16_t port) {
  return std::string(testing_support::kHubAddress) + ":" + std::to_string(port);
}

// Runs the coroutines on `io` until all have returned, then runs whatever
// they left ready (closes they posted). The io_context is stopped rather
// than run dry: idle connections keep reads pending on it. `threads` > 1
// runs it on that many threads.
template <class T>
std::vector<T> RunAll(asio::io_context& io, std::vector<asio::awaitable<T>> all,
                      int threads = 1) {
  std::vector<T> out(all.size());
  std::exception_ptr error;
  std::mutex mu;
  size_t left = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    asio::co_spawn(io, std::move(all[i]), [&, i](std::exception_ptr e, T v) {
      std::lock_guard lock(mu);
      if (e) error = e;
      out[i] = std::move(v);
      if (--left == 0) io.stop();
    });
  }
  io.restart();
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  io.restart();
  io.poll();
  if (error) std::rethrow_exception(error);
  return out;
}

template <class T>
T RunOne(asio::io_context& io, asio::awaitable<T> a) {
  std::vector<asio::awaitable<T>> one;
  one.push_back(std::move(a));
  return std::move(RunAll(io, std::move(one))[0]);
}

// A body given in fixed pieces, with optional trailers.
class PiecesBody : public BodySource {
 public:
  explicit PiecesBody(std::vector<std::string> pieces,
                      http::fields trailers = {})
      : pieces_(std::move(pieces)), trailers_(std::move(trailers)) {}
  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    ++reads;
    if (next_ == pieces_.size()) co_return 0;
    const std::string& p = pieces_[next_++];
    if (p.size() > buf.size()) throw std::logic_error("piece too large");
    std::memcpy(buf.data(), p.data(), p.size());
    co_return p.size();
  }
  const http::fields* Trailers() const override { return &trailers_; }
  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  http::fields trailers_;
};

inline OutgoingRequest Request(uint16_t port, std::string method = "POST") {
  OutgoingRequest req;
  req.method = std::move(method);
  req.target = "/exchange/session";
  req.headers.set(http::field::host, HostOf(port));
  return req;
}

// What a caller saw of one round trip.
struct Got {
  std::optional<Error> error;  // of the round trip or of a body read
  unsigned status = 0;
  http::fields headers;
  std::optional<uint64_t> length;
  bool uncompressed = false;
  std::string body;
  http::fields trailers;
};

// Reads a body to its end in small pieces, so that pieces cross chunk and
// gzip boundaries.
inline asio::awaitable<void> ReadAll(Response& r, Got& got) {
  char buf[5];
  for (;;) {
    auto n = co_await r.ReadSome(asio::buffer(buf));
    if (!n) {
      got.error = n.error();
      co_return;
    }
    if (*n == 0) break;
    got.body.append(buf, *n);
  }
  got.trailers = r.Trailers();
}

inline asio::awaitable<Got> Fetch(Transport& t, OutgoingRequest req,
                                  ctx::Context ctx = {}) {
  Got got;
  auto r = co_await t.RoundTrip(std::move(req), ctx);
  if (!r) {
    got.error = r.error();
    co_return got;
  }
  got.status = (*r)->status;
  got.headers = (*r)->headers;
  got.length = (*r)->content_length;
  got.uncompressed = (*r)->uncompressed;
  co_await ReadAll(**r, got);
  co_return got;
}

class TransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<Transport> Make(uint16_t port, Options o = {}) {
    return std::make_unique<Transport>(HubAt(port), o);
  }
  // Destroys the transport and lets its idle connections close, so scripts
  // waiting for them return.
  void Close(std::unique_ptr<Transport>& t) {
    t.reset();
    io.restart();
    io.poll();
  }
  asio::io_context io;
};

}  // namespace hubtransport::testing

#endif  // VELNOR_INTERNAL_HUBTRANSPORT_TEST_SUPPORT_H_
