// The two sides of one request as the handler sees them: Body (the decoded
// request body) and Reply (the ResponseWriter). Both live in the session's
// frame for the duration of one exchange and run on the connection's strand.
#ifndef VELNOR_INTERNAL_HTTPSERVER_EXCHANGE_H_
#define VELNOR_INTERNAL_HTTPSERVER_EXCHANGE_H_

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <optional>
#include <string>

#include "internal/httpserver/conn.h"

namespace httpserver::detail {

// What the reply needs to know of its request.
struct RequestInfo {
  unsigned version = 11;         // 10 or 11
  bool head = false;             // method "HEAD": the reply has no body
  bool keep_alive = true;        // the request allows another after it
  bool expect_continue = false;  // HTTP/1.1 "Expect: 100-continue", body
};

class Reply;

// Reads the body through the parser that read the header: bytes come from
// the connection's buffer and socket, and the parser copies the decoded
// payload into the caller's buffer.
class Body final : public RequestBody {
 public:
  // `framing_budget`: bytes of the header cap left over by the request's
  // header, which its trailers may still use.
  Body(Conn& conn, Parser& parser, size_t framing_budget);
  void SetReply(Reply* reply) { reply_ = reply; }

  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  const http::fields& Trailers() const override;

  bool Done() const { return done_; }
  bool Failed() const { return err_.has_value(); }
  bool Busy() const { return busy_; }
  // Declared bytes not yet read; nullopt for a chunked body.
  std::optional<uint64_t> Remaining() const;
  // Reads and drops up to `limit` bytes; true when the body ended.
  asio::awaitable<bool> Discard(size_t limit);

 private:
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf);
  Result<size_t> Broken(Error e);
  void OnChunkHeader(uint64_t size, std::string_view ext, error_code& ec);

  Conn& conn_;
  Parser& parser_;
  Reply* reply_ = nullptr;
  const size_t budget_;
  std::function<void(uint64_t, std::string_view, error_code&)> on_chunk_;
  // Where the last-chunk line starts in the buffer being parsed; set by
  // OnChunkHeader when the final chunk is seen, to measure the trailers.
  const char* last_chunk_ = nullptr;
  std::optional<Error> err_;
  bool done_ = false;
  bool busy_ = false;
  bool continue_checked_ = false;
};

class Reply final : public ResponseWriter {
 public:
  Reply(Conn& conn, Body& body, const RequestInfo& info);

  http::fields& Header() override;
  asio::awaitable<Result<void>> WriteInterim(unsigned status) override;
  asio::awaitable<Result<void>> WriteHeader(unsigned status) override;
  asio::awaitable<Result<void>> Write(asio::const_buffer data) override;
  asio::awaitable<Result<void>> Flush() override;
  http::fields& Trailer() override { return trailer_; }
  void CloseAfterReply() override { close_ = true; }
  void Abort() override;
  Result<Hijacked> Hijack() override;
  bool HeaderWritten() const override { return committed_; }

  // ---- The server's side. ----
  // Completes the reply after the handler returned: commits 200 when
  // nothing was committed, sends what is buffered and ends the body.
  asio::awaitable<void> Finish();
  // Sends "100 Continue" when the request asked for it and the reply has
  // not begun; called on the first body read.
  asio::awaitable<void> SendContinue();
  // The connection may carry another request as far as the reply goes.
  bool Reusable() const;
  bool Abandoned() const { return aborted_ || hijacked_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  void Commit(unsigned status);
  bool Bodyless() const;
  asio::awaitable<void> PrepareHeader(bool handler_done);
  asio::awaitable<Result<void>> Send(bool handler_done, bool last);
  Result<void> Broken(error_code ec);
  Result<void> Unusable() const;

  Conn& conn_;
  Body& body_;
  const RequestInfo info_;
  http::response<http::empty_body> res_;
  http::fields late_;  // what Header() edits after the commit go to
  http::fields trailer_;
  std::string head_;                  // serialized header not yet written
  std::string out_;                   // body bytes not yet written
  std::optional<uint64_t> declared_;  // Content-Length set by the handler
  uint64_t written_ = 0;
  unsigned status_ = 0;
  Framing framing_ = Framing::kNone;
  bool committed_ = false;
  bool header_prepared_ = false;
  bool flushed_ = false;  // Flush was called: no computed Content-Length
  bool continue_sent_ = false;
  bool close_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  std::optional<Error> err_;  // a write failed; the reply cannot go on
};

// Go-style texts for what a failed socket operation means to the handler.
Error IoError(error_code ec);

}  // namespace httpserver::detail

#endif  // VELNOR_INTERNAL_HTTPSERVER_EXCHANGE_H_
