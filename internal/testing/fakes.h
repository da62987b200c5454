// Test support for handlers run without sockets: a reply writer that
// records what the handler did, a request body of a chosen size, and a
// runner that takes a coroutine to its end.
#ifndef VELNOR_INTERNAL_TESTING_FAKES_H_
#define VELNOR_INTERNAL_TESTING_FAKES_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A reply writer that records what the handler did.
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

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_FAKES_H_
