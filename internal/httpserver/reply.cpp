// Reply: the ResponseWriter of one request.
#include "internal/httpserver/reply.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "internal/httpfields/fields.h"
#include "internal/httpfields/wire.h"
#include "internal/httpserver/body.h"

namespace httpserver::detail {
namespace {

// Body bytes held back before they go out; a finished reply that fits gets
// a Content-Length instead of chunks.
constexpr size_t kBufferSize = 4096;
// At most this much of a request body the handler left unread is read and
// dropped to keep the connection; beyond it the connection is closed.
constexpr uint64_t kMaxDiscard = 256 << 10;

// Room reserved for a reply head: most fit, and the string grows once
// instead of doubling its way up from empty.
constexpr size_t kHeadRoom = 512;

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<uint64_t> ParseLength(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// The status line and fields of `m`, ending with the blank line. The
// reason is always the server's: the standard one, or "status code N" for
// a code without one. (Beast keeps a reason with the fields, so fields
// moved in from a hub's answer would bring the hub's along.)
std::string Serialize(http::response<http::empty_body>& m) {
  if (http::int_to_status(m.result_int()) == http::status::unknown) {
    m.reason("status code " + std::to_string(m.result_int()));
  } else if (!m.reason().empty()) {
    m.reason({});
  }
  std::string out;
  out.reserve(kHeadRoom);
  httpfields::AppendHeader(out, m);
  return out;
}

}  // namespace

Reply::Reply(PeerConnection& conn, Body& body, const RequestInfo& info)
    : conn_(conn), body_(body), info_(info) {
  res_.version(11);
}

http::fields& Reply::Header() {
  if (committed_) return late_;
  return res_;
}

Result<void> Reply::Unusable() const {
  if (err_) return std::unexpected(*err_);
  if (hijacked_) return Fail("http: connection has been hijacked");
  if (aborted_) return Fail("http: reply aborted");
  return {};
}

Result<void> Reply::Broken(error_code ec) {
  err_ = IoError(ec);
  close_ = true;
  return std::unexpected(*err_);
}

bool Reply::Bodyless() const {
  return info_.head || status_ == 204 || status_ == 304 || status_ < 200;
}

void Reply::Commit(unsigned status) {
  committed_ = true;
  status_ = status;
  res_.result(status);
  auto it = res_.find(http::field::content_length);
  if (it != res_.end()) declared_ = ParseLength(it->value());
}

asio::awaitable<Result<void>> Reply::WriteInterim(unsigned status) {
  if (auto u = Unusable(); !u) co_return u;
  if (committed_) co_return Fail("http: interim reply after the final header");
  if (status < 100 || status > 199 || status == 101) {
    co_return Fail("http: invalid interim status " + std::to_string(status));
  }
  // An HTTP/1.0 client does not know interim answers.
  if (info_.version < 11) co_return Result<void>{};
  http::response<http::empty_body> interim;
  interim.version(11);
  interim.result(status);
  for (const auto& f : res_) {
    if (f.name() == http::field::content_length ||
        f.name() == http::field::transfer_encoding) {
      continue;
    }
    interim.insert(f.name_string(), f.value());
  }
  if (status == 100) continue_sent_ = true;
  std::string text = Serialize(interim);
  error_code ec = co_await conn_.WriteAll(asio::buffer(text));
  if (ec) co_return Broken(ec);
  co_return Result<void>{};
}

asio::awaitable<void> Reply::SendContinue() {
  if (!info_.expect_continue || continue_sent_ || committed_ || err_ ||
      Abandoned()) {
    co_return;
  }
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec = co_await conn_.WriteAll(asio::buffer(kContinue));
  if (ec) Broken(ec);
}

asio::awaitable<Result<void>> Reply::WriteHeader(unsigned status) {
  if (auto u = Unusable(); !u) co_return u;
  if (committed_) co_return Fail("http: superfluous WriteHeader call");
  if (status < 100 || status > 999) {
    co_return Fail("http: invalid status code " + std::to_string(status));
  }
  if (status < 200 && status != 101) co_return co_await WriteInterim(status);
  Commit(status);
  if (status != 101) co_return Result<void>{};
  // The switch: from here on the stream belongs to the handler, so the
  // server's own read of it stops before the answer leaves.
  close_ = true;
  co_await conn_.StopBackgroundRead();
  header_prepared_ = true;
  std::string text = Serialize(res_);
  error_code ec = co_await conn_.WriteAll(asio::buffer(text));
  if (ec) co_return Broken(ec);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Reply::Write(asio::const_buffer data) {
  if (auto u = Unusable(); !u) co_return u;
  if (!committed_) Commit(200);
  if (status_ == 101) co_return Fail("http: body after a protocol switch");
  if (Bodyless()) {
    if (info_.head) co_return Result<void>{};  // dropped, as for any HEAD
    co_return Fail(
        "http: request method or response status code does not allow body");
  }
  if (declared_ && written_ + data.size() > *declared_) {
    co_return Fail("http: wrote more than the declared Content-Length");
  }
  written_ += data.size();
  out_.append(static_cast<const char*>(data.data()), data.size());
  if (out_.size() < kBufferSize) co_return Result<void>{};
  co_return co_await Send(false, false);
}

asio::awaitable<Result<void>> Reply::Flush() {
  if (auto u = Unusable(); !u) co_return u;
  if (!committed_) Commit(200);
  if (status_ == 101) co_return Result<void>{};
  flushed_ = true;
  co_return co_await Send(false, false);
}

void Reply::Abort() {
  if (hijacked_) return;
  aborted_ = true;
  close_ = true;
  out_.clear();
  conn_.CloseNow();
}

Result<Hijacked> Reply::Hijack() {
  if (auto u = Unusable(); !u) return std::unexpected(u.error());
  if (status_ != 101) return Fail("http: Hijack needs a 101 reply first");
  hijacked_ = true;
  conn_.ClearDeadlines();
  auto& in = conn_.In();
  Hijacked h;
  h.socket = &conn_.Socket();
  h.buffered = boost::beast::buffers_to_string(in.data());
  in.consume(in.size());
  return h;
}

// Decides the framing and the connection headers and serializes the header;
// runs once, when the first bytes of the final reply are about to leave.
asio::awaitable<void> Reply::PrepareHeader(bool handler_done) {
  header_prepared_ = true;
  // A client may send its whole request before reading the reply: read
  // what is left of the body first, up to a bound, or give up the
  // connection rather than parse leftover body as the next request.
  if (!body_.Done() && !close_) {
    auto remaining = body_.Remaining();
    if ((info_.expect_continue && !continue_sent_) || body_.Failed() ||
        body_.Busy() || (remaining && *remaining >= kMaxDiscard)) {
      close_ = true;
    } else if (!co_await body_.Discard(kMaxDiscard)) {
      close_ = true;
    }
  }
  res_.erase(http::field::transfer_encoding);
  if (Bodyless()) {
    framing_ = Framing::kNone;
  } else if (declared_) {
    framing_ = Framing::kLength;
  } else if (handler_done && !flushed_) {
    declared_ = out_.size();
    res_.set(http::field::content_length, std::to_string(out_.size()));
    framing_ = Framing::kLength;
  } else if (info_.version >= 11) {
    res_.set(http::field::transfer_encoding, "chunked");
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kClose;
    close_ = true;
  }
  if (!info_.keep_alive || conn_.ShuttingDown() ||
      httpfields::HasToken(res_, http::field::connection, "close")) {
    close_ = true;
  }
  if (close_) {
    if (info_.version >= 11 &&
        !httpfields::HasToken(res_, http::field::connection, "close")) {
      res_.set(http::field::connection, "close");
    }
  } else if (info_.version < 11) {
    res_.set(http::field::connection, "keep-alive");
  }
  if (res_.find(http::field::date) == res_.end()) {
    res_.set(http::field::date, HttpDate());
  }
  head_ = Serialize(res_);
}

// Sends the header (once) and the buffered body bytes; `last` ends the body.
asio::awaitable<Result<void>> Reply::Send(bool handler_done, bool last) {
  if (!header_prepared_) co_await PrepareHeader(handler_done);
  if (auto u = Unusable(); !u) co_return u;
  WriteBuffers bufs;
  if (!head_.empty()) bufs.push_back(asio::buffer(head_));
  std::optional<http::chunk_body<asio::const_buffer>> chunk;
  std::optional<http::chunk_last<http::fields>> chunk_last;
  switch (framing_) {
    case Framing::kNone:
      out_.clear();
      break;
    case Framing::kLength:
    case Framing::kClose:
      if (!out_.empty()) bufs.push_back(asio::buffer(out_));
      break;
    case Framing::kChunked:
      if (!out_.empty()) {
        chunk.emplace(asio::buffer(out_));
        for (auto b : *chunk) bufs.push_back(b);
      }
      if (last) {
        chunk_last.emplace(trailer_);
        for (auto b : *chunk_last) bufs.push_back(b);
      }
      break;
  }
  if (bufs.empty()) co_return Result<void>{};
  error_code ec = co_await conn_.WriteAll(std::move(bufs));
  head_.clear();
  out_.clear();
  if (ec) co_return Broken(ec);
  co_return Result<void>{};
}

asio::awaitable<void> Reply::Finish() {
  if (err_ || Abandoned()) co_return;
  if (!committed_) Commit(200);
  if (status_ == 101) co_return;  // switched but never taken over: closed
  co_await Send(true, true);
  if (framing_ == Framing::kLength && !Bodyless() && declared_ &&
      written_ < *declared_) {
    // Short of its declared length: the peer must see the reply cut off.
    close_ = true;
  }
}

bool Reply::Reusable() const {
  return !close_ && !err_ && !Abandoned() && status_ != 101;
}

}  // namespace httpserver::detail
