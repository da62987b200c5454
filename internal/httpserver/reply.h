// The reply to one request, the ResponseWriter the handler writes. It
// lives in the session's frame for one request and runs on the
// connection's strand.
#ifndef VELNOR_INTERNAL_HTTPSERVER_REPLY_H_
#define VELNOR_INTERNAL_HTTPSERVER_REPLY_H_

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>

#include "internal/httpserver/body.h"
#include "internal/httpserver/peer_connection.h"

namespace httpserver::detail {

// What the reply needs to know of its request.
struct RequestInfo {
  unsigned version = 11;         // 10 or 11
  bool head = false;             // method "HEAD": the reply has no body
  bool keep_alive = true;        // the request allows another after it
  bool expect_continue = false;  // HTTP/1.1 "Expect: 100-continue", body
};

class Reply final : public ResponseWriter {
 public:
  Reply(PeerConnection& conn, Body& body, const RequestInfo& info);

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

  PeerConnection& conn_;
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

}  // namespace httpserver::detail

#endif  // VELNOR_INTERNAL_HTTPSERVER_REPLY_H_
