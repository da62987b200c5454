// The session of one connection: requests read one after another, each
// checked, handed to the handler, and answered, until the connection ends.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>

#include "internal/httpserver/body.h"
#include "internal/httpserver/framing.h"
#include "internal/httpserver/reply.h"
#include "internal/httpserver/sockets.h"
#include "internal/logline/logline.h"

namespace httpserver::detail {
namespace {

// A lingering close drains the peer for at most this long and this much.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 << 10;

size_t PutHeader(Parser& parser, asio::const_buffer in, error_code& ec) {
  try {
    return parser.put(in, ec);
  } catch (const std::exception&) {
    ec = http::error::bad_value;
    return 0;
  }
}

std::string StatusText(unsigned status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 431:
      return "431 Request Header Fields Too Large";
    case 505:
      return "505 HTTP Version Not Supported";
  }
  return std::to_string(status);
}

}  // namespace

asio::awaitable<void> PeerConnection::Run(
    std::shared_ptr<PeerConnection> self) {
  PeerConnection& c = *self;
  const Limits& limits = c.limits();
  Clock::time_point start = c.created_;
  // The first request is read at once: a new peer has usually sent it
  // with its connection.
  for (bool first = true;; first = false) {
    if (!first && c.in_.size() == 0) {
      c.state_ = ConnState::kIdle;
      if (c.ShuttingDown()) break;
      c.in_.shrink_to_fit();  // an idle connection holds no buffer
      c.SetDeadline(c.read_, Clock::now() + limits.idle);
      // The wait for the next request's first bytes: the background read,
      // started here unless it runs on from the last request. Nothing
      // came when the peer left, broke the connection or the limit passed.
      // (Written out here: a connection waiting holds no further frame.)
      if (!c.bg_pending_) c.StartBackgroundRead();
      while (c.bg_pending_) co_await c.WaitWake();
      if (c.in_.size() == 0) break;
    }
    if (!first) start = Clock::now();
    if (!co_await c.ServeOne(start)) break;
  }
  co_await c.Close();
}

template <class P>
asio::awaitable<PeerConnection::HeaderOutcome> PeerConnection::ReadHeader(
    P& parser, std::string& raw) {
  const size_t limit = limits().max_header_bytes;
  for (;;) {
    if (in_.size() > 0) {
      error_code ec;
      size_t n = PutHeader(parser, in_.data(), ec);
      // The parser takes the request line as soon as it is complete: keep
      // what it took, the rules below look at the header as sent.
      raw.append(static_cast<const char*>(in_.data().data()), n);
      in_.consume(n);
      if (!ec && parser.is_header_done()) co_return HeaderOutcome::kOk;
      if (ec == http::error::header_limit) co_return HeaderOutcome::kTooLarge;
      if (ec == http::error::bad_version) co_return HeaderOutcome::kBadVersion;
      if (ec != http::error::need_more) co_return HeaderOutcome::kMalformed;
    }
    if (raw.size() + in_.size() >= limit) co_return HeaderOutcome::kTooLarge;
    if (co_await Fill(
            std::min(kHeaderReadSize, limit - raw.size() - in_.size()))) {
      // Timed out or gone: nobody is waiting for an answer.
      co_return HeaderOutcome::kGone;
    }
  }
}

asio::awaitable<bool> PeerConnection::ServeOne(Clock::time_point start) {
  Parser parser;
  std::string raw;
  const bool arrived = co_await Read(parser, start, raw);
  if (!arrived) co_return false;
  Request req;
  const RequestInfo info = Describe(parser, req);
  auto [request_ctx, cancel] = ctx::WithCancel(ctx::Context());
  request_cancel_ = std::move(cancel);
  req.context = request_ctx;
  Body body(*this, parser, limits().max_header_bytes - raw.size());
  Reply reply(*this, body, info);
  body.SetReply(&reply);
  req.body = &body;
  co_await Handle(reply, req);
  co_return co_await Finish(reply, body);
}

asio::awaitable<bool> PeerConnection::Read(Parser& parser,
                                           Clock::time_point start,
                                           std::string& raw) {
  const Limits& lim = limits();
  parser.header_limit(static_cast<uint32_t>(lim.max_header_bytes));
  parser.body_limit(boost::none);  // the handler bounds what it reads
  const auto whole = start + lim.read;
  SetDeadline(read_, std::min(start + lim.read_header, whole));
  switch (co_await ReadHeader(parser, raw)) {
    case HeaderOutcome::kOk:
      break;
    case HeaderOutcome::kGone:
      co_return false;
    case HeaderOutcome::kTooLarge:
      co_await Refuse(431, "");
      co_return false;
    case HeaderOutcome::kMalformed:
      co_await Refuse(400, "malformed request");
      co_return false;
    case HeaderOutcome::kBadVersion:
      co_await Refuse(505, "unsupported protocol version");
      co_return false;
  }
  state_ = ConnState::kActive;
  SetDeadline(read_, whole);
  SetDeadline(write_, Clock::now() + lim.write);
  if (auto refusal = CheckFraming(raw, parser.get())) {
    co_await Refuse(refusal->status, refusal->reason);
    co_return false;
  }
  parser.eager(true);
  co_return true;
}

RequestInfo PeerConnection::Describe(Parser& parser, Request& req) const {
  auto& msg = parser.get();
  req.method = msg.method_string();
  req.target = msg.target();
  req.version = msg.version() == 10 ? 10 : 11;
  req.chunked = parser.chunked();
  if (auto n = parser.content_length(); n && !req.chunked) {
    req.content_length = *n;
  }
  req.remote_addr = remote_addr_;
  req.device = share_.account();
  RequestInfo info;
  info.version = req.version;
  info.head = req.method == "HEAD";
  info.keep_alive = parser.keep_alive();
  info.expect_continue =
      req.version >= 11 &&
      boost::beast::iequals(msg[http::field::expect], "100-continue") &&
      (req.chunked || req.content_length.value_or(0) > 0);
  // From here on the parser's own fields collect only the trailers.
  req.headers = std::move(static_cast<http::fields&>(msg));
  static_cast<http::fields&>(msg).clear();
  return info;
}

asio::awaitable<void> PeerConnection::Handle(Reply& reply, Request& req) {
  if (req.method == "OPTIONS" && req.target == "*") {
    reply.Header().set(http::field::content_length, "0");
    co_return;
  }
  std::exception_ptr thrown;
  try {
    co_await server_->handler(reply, req);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown) co_return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logline::Diagnostic("http: panic serving " + remote_addr_ + ": " + what);
  reply.Abort();
}

asio::awaitable<bool> PeerConnection::Finish(Reply& reply, Body& body) {
  co_await reply.Finish();
  request_cancel_();
  SetDeadline(write_, Clock::time_point::max());
  bool keep = reply.Reusable() && body.Done() && !broken_ && !ShuttingDown() &&
              socket_.is_open();
  // The watch of a connection kept alive goes on as the wait for its next
  // request: one readiness wait per request instead of two.
  if (!keep) {
    co_await StopBackgroundRead();
    if (!reply.Abandoned() && !body.Done()) linger_ = true;
  }
  co_return keep;
}

// Answers a request the server will not serve, and ends the connection.
asio::awaitable<void> PeerConnection::Refuse(unsigned status,
                                             std::string_view reason) {
  SetDeadline(write_, Clock::now() + limits().write);
  std::string text = StatusText(status);
  std::string body = text;
  if (!reason.empty()) body.append(": ").append(reason);
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8"
                      "\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await WriteAll(asio::buffer(reply));
  linger_ = true;
}

asio::awaitable<void> PeerConnection::Close() {
  if (linger_ && socket_.is_open()) {
    // The peer may still be sending what we will never read; closing now
    // would reset the connection and could destroy our last reply in
    // flight. Stop sending, and drain for a short while.
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    SetDeadline(read_, Clock::now() + kLingerTime);
    size_t drained = 0;
    while (!ec && drained < kLingerBytes) {
      in_.consume(in_.size());
      ec = co_await Fill(kHeaderReadSize);
      drained += in_.size();
    }
  }
  CloseNow();
  SetDeadline(read_, Clock::time_point::max());
  SetDeadline(write_, Clock::time_point::max());
}

}  // namespace httpserver::detail
