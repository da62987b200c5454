// The request body as the handler reads it, decoded by the parser that
// read the header. It lives in the session's frame for one request and
// runs on the connection's strand.
#ifndef VELNOR_INTERNAL_HTTPSERVER_BODY_H_
#define VELNOR_INTERNAL_HTTPSERVER_BODY_H_

#include <functional>
#include <optional>
#include <string>

#include "internal/httpserver/peer_connection.h"

namespace httpserver::detail {

class Reply;

// Reads the body through the parser that read the header: bytes come from
// the connection's buffer and socket, and the parser copies the decoded
// payload into the caller's buffer.
class Body final : public RequestBody {
 public:
  // `framing_budget`: bytes of the header cap left over by the request's
  // header, which its trailers may still use.
  Body(PeerConnection& conn, Parser& parser, size_t framing_budget);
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

  PeerConnection& conn_;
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

// Go-style texts for what a failed socket operation means to the handler.
Error IoError(error_code ec);

}  // namespace httpserver::detail

#endif  // VELNOR_INTERNAL_HTTPSERVER_BODY_H_
